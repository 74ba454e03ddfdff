// The main window: the workspace's file tree with live updates, search,
// rename, move and delete, and batch work on several files or a folder
// (the light index of new files as a workspace opens); the selected file's
// details, index and transcription actions, shots, and transcript editor;
// the speakers page;
// the timeline export and the DaVinci Resolve panel; the task list with
// live progress and the stages a run skipped; the workspace subtitle
// search; settings with the models the features need.
//
// The window is built once and each region is drawn on its own: a task
// event touches only its row, a tree change only the tree, and no region is
// rebuilt while the user types in it (the settings page is built when it
// opens and then only changed in place). Each region is a module of
// main/ that owns its state; this shell starts them and wires the shell's
// events to them.
import { applyTreeChange } from "../tree";
import { startPage } from "./common";
import { batchProgress } from "./main/batch-work";
import { openRecovery, restoreSession } from "./main/edit-history";
import { editor } from "./main/editor";
import { openWorkspace, renderTree, reveal, runSearch, tree } from "./main/file-tree";
import { storageNotice } from "./main/frame";
import { about, buildWindow, renderAll, toggleView } from "./main/layout";
import { openPlayer } from "./main/playhead";
import { openReviews } from "./main/reviews";
import { openShotSearch, showPreliminaryHits } from "./main/subtitle-search";
import { listenTasks, loadTasks } from "./main/task-list";
import { openMarks } from "./main/transcript-view";
import { page, setPage, win } from "./main/window-state";
import { readRemovalSettings } from "./smart-removal";

void (async () => {
  setPage(await startPage(() => renderAll()));
  // The way to the settings that an AI action without an endpoint offers.
  page.openSettings = () => {
    if (win.view !== "settings") toggleView("settings");
  };
  openPlayer();
  openReviews();
  openShotSearch();
  buildWindow();
  renderAll();
  const c = page.client;
  await Promise.all([
    c.listen("workspace-tree-changed", (change) => {
      if (!win.workspace || change.workspaceId !== win.workspace.id) return;
      tree.nodes = applyTreeChange(tree.nodes, change);
      if (tree.query) void runSearch();
      else renderTree();
    }),
    c.listen("workspace-subtitle-search-preliminary", (p) => showPreliminaryHits(p)),
    c.listen("workspace-selection-completed", (p) => {
      if (win.workspace?.id === p.workspaceId) return;
      void openWorkspace(p.workspaceId);
    }),
    c.listen("workspace-index-progress", (p) => batchProgress(p)),
    c.listen("brelvo-reveal-entry", (p) => void reveal(p.workspaceId, p.relativePath)),
    ...listenTasks(c),
  ]).catch((e) => page.fail(e));
  about.version = (await c.invoke("get_app_version").catch(() => "")) ?? "";
  const full = (await c.invoke("get_storage_notice").catch(() => null)) ?? null;
  storageNotice.textContent = full ?? "";
  about.defaultShortcut = (await c.invoke("get_default_quick_pane_shortcut").catch(() => "")) ?? "";
  // Pauses at least as long as smart removal's stand in the text.
  editor.pauseMs = readRemovalSettings(await c.invoke("get_config_value", { key: "settings.remove_words" }).catch(() => null)).pause.minDurationMs;
  const emergency = openRecovery();
  openMarks();
  // A window that closes normally leaves nothing to offer.
  window.addEventListener("pagehide", () => emergency.keep(null));
  // The window's session storage outlives a reload of the page but not the
  // window: only a window's first page is offered the last session's copy.
  const reloaded = sessionStorage.getItem("brelvo.window-started") !== null;
  sessionStorage.setItem("brelvo.window-started", "1");
  await Promise.all([openWorkspace(null), loadTasks()]);
  if (!reloaded) await emergency.offer(restoreSession);
  // Opened straight into the last workspace: start watching its folder as
  // the selector would have.
  if (win.workspace) {
    await c.invoke("complete_workspace_selection", { workspaceId: win.workspace.id, openFirstMedia: false }).catch((e) => page.fail(e));
  }
})();
