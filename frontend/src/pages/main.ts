// The main window: the workspace's file tree with live updates, search,
// rename, move and delete; the selected file's details and transcript; the
// task list with live progress; settings.
import type {
  StoredTranscriptRecord,
  TaskExecutionListItem,
  WorkspaceRecord,
  WorkspaceTreeNode,
} from "../generated/bindings";
import { formatBytes, formatDate, formatMs, percent } from "../format";
import { language, setLanguage, statusText, t } from "../i18n/texts";
import { applyTreeChange, findNode, isMedia, visibleRows } from "../tree";
import { gaps, isDeleted, placeWords, rangesForWords, smartRemovalKeys } from "../transcript";
import { ask, h, mount } from "../view";
import { applyTheme, startPage, type Page } from "./common";

const root = document.getElementById("root")!;
let page: Page;

interface State {
  workspace: WorkspaceRecord | null;
  nodes: WorkspaceTreeNode[];
  expanded: Set<string>;
  selected: string | null; // relative path
  query: string;
  matched: Set<string> | null;
  matchCount: number;
  tasks: TaskExecutionListItem[];
  transcript: StoredTranscriptRecord | null;
  transcriptPath: string | null;
  deletedGaps: string[];
  chosenWords: Map<number, Set<number>>; // segment id -> word indices
  settingsOpen: boolean;
  version: string;
  defaultShortcut: string;
}

const state: State = {
  workspace: null,
  nodes: [],
  expanded: new Set(),
  selected: null,
  query: "",
  matched: null,
  matchCount: 0,
  tasks: [],
  transcript: null,
  transcriptPath: null,
  deletedGaps: [],
  chosenWords: new Map(),
  settingsOpen: false,
  version: "",
  defaultShortcut: "",
};

const search = h("input", { type: "search", id: "tree-search", autocomplete: "off" });
const smartThresholdMs = 700;

function wsId(): number {
  return state.workspace!.id;
}

async function call<T>(work: () => Promise<T>): Promise<T | undefined> {
  try {
    const v = await work();
    return v;
  } catch (e) {
    page.fail(e);
    render();
    return undefined;
  }
}

// ---- workspace and tree ---------------------------------------------------

async function openWorkspace(id: number | null): Promise<void> {
  const list = await call(() => page.client.invoke("list_workspaces"));
  if (!list) return;
  list.sort((a, b) => b.updatedAt - a.updatedAt);
  state.workspace = (id === null ? list[0] : list.find((w) => w.id === id)) ?? null;
  state.selected = null;
  state.transcript = null;
  state.query = "";
  search.value = "";
  state.matched = null;
  if (state.workspace) {
    document.title = `${state.workspace.name} — Brelvo`;
    await loadTree();
  } else {
    state.nodes = [];
    render();
  }
}

async function loadTree(): Promise<void> {
  if (!state.workspace) return;
  const snap = await call(() => page.client.invoke("list_workspace_tree", { workspaceId: wsId() }));
  if (snap) state.nodes = snap.nodes;
  if (state.query) await runSearch();
  render();
}

async function runSearch(): Promise<void> {
  if (!state.workspace) return;
  const query = search.value.trim();
  state.query = query;
  if (!query) {
    state.matched = null;
    render();
    return;
  }
  const r = await call(() => page.client.invoke("search_workspace_tree", { workspaceId: wsId(), query }));
  if (!r) return;
  state.nodes = r.snapshot.nodes;
  state.matched = new Set(r.matchedIds);
  state.matchCount = r.matchCount;
  for (const id of r.expandedIds) state.expanded.add(id);
  render();
}

function selectedNode(): WorkspaceTreeNode | null {
  return state.selected === null ? null : findNode(state.nodes, state.selected);
}

async function renameSelected(): Promise<void> {
  const node = selectedNode();
  if (!node) return;
  const next = await ask(t("main.renamePrompt"), { input: true, value: node.name, ok: t("common.ok"), cancel: t("common.cancel") });
  if (next === null || !next.trim() || next.trim() === node.name) return focusTree();
  const snap = await call(() =>
    page.client.invoke("rename_workspace_tree_entry", { workspaceId: wsId(), relativePath: node.relativePath, nextName: next.trim() }),
  );
  if (snap) {
    state.nodes = snap.nodes;
    const parent = node.relativePath.includes("/") ? node.relativePath.slice(0, node.relativePath.lastIndexOf("/") + 1) : "";
    state.selected = parent + next.trim();
    page.status.clear();
  }
  render();
  focusTree();
}

async function moveSelected(): Promise<void> {
  const node = selectedNode();
  if (!node) return;
  const target = await ask(t("main.movePrompt"), { input: true, value: "", ok: t("main.move"), cancel: t("common.cancel") });
  if (target === null) return focusTree();
  const dir = target.trim().replace(/^\/+|\/+$/g, "");
  const snap = await call(() =>
    page.client.invoke("move_workspace_tree_entry", {
      workspaceId: wsId(),
      sourceRelativePath: node.relativePath,
      targetDirectoryRelativePath: dir,
      targetName: null,
    }),
  );
  if (snap) {
    state.nodes = snap.nodes;
    state.selected = dir ? `${dir}/${node.name}` : node.name;
    page.status.clear();
  }
  render();
  focusTree();
}

async function deleteSelected(): Promise<void> {
  const node = selectedNode();
  if (!node) return;
  const yes = await ask(t("main.deleteConfirm", { path: node.relativePath }), { ok: t("main.delete"), cancel: t("common.cancel") });
  if (yes === null) return focusTree();
  const snap = await call(() => page.client.invoke("delete_workspace_tree_entry", { workspaceId: wsId(), relativePath: node.relativePath }));
  if (snap) {
    state.nodes = snap.nodes;
    state.selected = null;
    state.transcript = null;
    page.status.clear();
  }
  render();
  focusTree();
}

async function select(node: WorkspaceTreeNode): Promise<void> {
  state.selected = node.relativePath;
  if (state.transcriptPath !== node.absolutePath) {
    state.transcript = null;
    state.transcriptPath = null;
    state.chosenWords.clear();
  }
  render();
  focusTree();
  if (!node.isDirectory && isMedia(node.name)) await loadTranscript(node);
}

// ---- transcript -----------------------------------------------------------

async function loadTranscript(node: WorkspaceTreeNode): Promise<void> {
  const args = { workspaceId: wsId(), mediaFilePath: node.absolutePath };
  const tr = await call(() => page.client.invoke("get_media_transcript", args));
  if (tr === undefined) return;
  state.transcriptPath = node.absolutePath;
  state.transcript = tr;
  state.deletedGaps = tr ? ((await call(() => page.client.invoke("get_transcript_deleted_gap_keys", args))) ?? []) : [];
  render();
}

function chosenRanges() {
  if (!state.transcript) return [];
  return state.transcript.segments.flatMap((s) => rangesForWords(s, [...(state.chosenWords.get(s.id) ?? [])]));
}

async function markWords(deleted: boolean): Promise<void> {
  const ranges = chosenRanges();
  if (!ranges.length || !state.transcriptPath) return;
  const args = { workspaceId: wsId(), mediaFilePath: state.transcriptPath, ranges };
  const tr = await call(() =>
    page.client.invoke(deleted ? "mark_transcript_text_ranges_deleted" : "unmark_transcript_text_ranges_deleted", args),
  );
  if (tr) {
    state.transcript = tr;
    state.chosenWords.clear();
  }
  render();
}

async function markGaps(keys: string[], deleted: boolean): Promise<void> {
  if (!keys.length || !state.transcriptPath) return;
  const args = { workspaceId: wsId(), mediaFilePath: state.transcriptPath, gapKeys: keys };
  const r = await call(() => page.client.invoke(deleted ? "mark_transcript_gaps_deleted" : "unmark_transcript_gaps_deleted", args));
  if (r) state.deletedGaps = r;
  render();
}

function transcriptView(tr: StoredTranscriptRecord) {
  const deletedGaps = new Set(state.deletedGaps);
  const gapsAfter = new Map(gaps(tr).map((g) => [g.key, g]));
  return h(
    "section",
    { class: "transcript", "aria-label": t("main.transcript") },
    h(
      "div",
      { class: "row buttons" },
      h("button", { id: "delete-words", on: { click: () => void markWords(true) } }, t("main.deleteWords")),
      h("button", { on: { click: () => void markWords(false) } }, t("main.restoreWords")),
      h(
        "button",
        {
          id: "smart-removal",
          title: t("main.smartRemovalHint", { seconds: smartThresholdMs / 1000 }),
          on: { click: () => void markGaps(smartRemovalKeys(gaps(tr), state.deletedGaps, smartThresholdMs), true) },
        },
        t("main.smartRemoval"),
      ),
    ),
    tr.segments.map((seg) => {
      const chosen = state.chosenWords.get(seg.id) ?? new Set<number>();
      const placed = placeWords(seg);
      const words = placed.length
        ? placed.map((p) => {
            const gap = gapsAfter.get(`${seg.id}:${p.word.id}`);
            const gone = isDeleted(seg, p.start, p.end);
            return [
              h(
                "button",
                {
                  class: `word${gone ? " deleted" : ""}${chosen.has(p.index) ? " chosen" : ""}`,
                  title: `${formatMs(p.word.startMs)} – ${formatMs(p.word.endMs)}`,
                  "aria-pressed": chosen.has(p.index) ? "true" : "false",
                  on: {
                    click: () => {
                      const set = state.chosenWords.get(seg.id) ?? new Set<number>();
                      if (set.has(p.index)) set.delete(p.index);
                      else set.add(p.index);
                      state.chosenWords.set(seg.id, set);
                      render();
                    },
                  },
                },
                p.word.word,
              ),
              gap
                ? h(
                    "button",
                    {
                      class: `gap${deletedGaps.has(gap.key) ? " deleted" : ""}`,
                      title: deletedGaps.has(gap.key) ? t("main.restorePause") : t("main.deletePause"),
                      on: { click: () => void markGaps([gap.key], !deletedGaps.has(gap.key)) },
                    },
                    t("main.pause.gap", { seconds: ((gap.endMs - gap.startMs) / 1000).toFixed(1) }),
                  )
                : null,
            ];
          })
        : h("span", { class: isDeleted(seg, 0, seg.text.length) ? "deleted" : "" }, seg.text);
      return h(
        "div",
        { class: "segment", "data-segment": seg.id },
        h("div", { class: "segment-head" }, h("span", { class: "time" }, `${formatMs(seg.startMs)} – ${formatMs(seg.endMs)}`), seg.speakerName ? h("span", { class: "speaker" }, seg.speakerName) : null),
        h("div", { class: "segment-text" }, words),
      );
    }),
  );
}

// ---- tasks ----------------------------------------------------------------

async function loadTasks(): Promise<void> {
  const list = await page.client.invoke("list_task_executions").catch(() => null);
  if (list) {
    state.tasks = list;
    render();
  }
}

async function taskAction(cmd: "pause_task_execution" | "resume_task_execution" | "abort_task_execution" | "delete_task_execution", id: string) {
  await call(() => page.client.invoke(cmd, { taskId: id }));
  await loadTasks();
}

function taskRow(task: TaskExecutionListItem) {
  const p = percent(task.progress);
  const s = task.status.toLowerCase();
  const live = s === "running" || s === "queued";
  return h(
    "li",
    { class: "task", "data-task": task.id },
    h("span", { class: "task-type" }, task.taskType),
    h("span", { class: `task-status ${s}` }, statusText(task.status)),
    h("progress", { max: 100, value: p ?? 0, "aria-label": task.taskType }),
    h("span", { class: "task-percent" }, p === null ? "" : `${p}%`),
    task.errorMessage ? h("span", { class: "task-error" }, page ? task.errorMessage : "") : null,
    s === "running" ? h("button", { class: "small", on: { click: () => void taskAction("pause_task_execution", task.id) } }, t("main.pause")) : null,
    s === "paused" ? h("button", { class: "small", on: { click: () => void taskAction("resume_task_execution", task.id) } }, t("main.resume")) : null,
    live || s === "paused" ? h("button", { class: "small", on: { click: () => void taskAction("abort_task_execution", task.id) } }, t("main.abort")) : null,
    !live && s !== "paused" ? h("button", { class: "small", on: { click: () => void taskAction("delete_task_execution", task.id) } }, t("main.remove")) : null,
  );
}

// ---- settings -------------------------------------------------------------

function settingsView() {
  const prefs = page.preferences ?? { theme: "system", quick_pane_shortcut: null, language: null };
  const lang = h(
    "select",
    { id: "language" },
    h("option", { value: "en", selected: language() === "en" }, "English"),
    h("option", { value: "zh", selected: language() === "zh" }, "中文"),
  );
  const theme = h(
    "select",
    { id: "theme" },
    ["system", "light", "dark"].map((v) =>
      h("option", { value: v, selected: prefs.theme === v }, t(`main.theme.${v}` as "main.theme.system")),
    ),
  );
  const shortcut = h("input", { type: "text", id: "shortcut", value: prefs.quick_pane_shortcut ?? "", placeholder: state.defaultShortcut });
  const save = async () => {
    const next = { ...prefs, language: lang.value, theme: theme.value, quick_pane_shortcut: shortcut.value.trim() || null };
    if ((await call(() => page.client.invoke("update_quick_pane_shortcut", { shortcut: next.quick_pane_shortcut }))) === undefined) return;
    if ((await call(() => page.client.invoke("save_preferences", { preferences: next }))) === undefined) return;
    page.preferences = next;
    setLanguage(next.language);
    applyTheme(next.theme);
    void page.client.emit("brelvo-language-changed", { language: next.language }).catch(() => {});
    page.status.show(t("main.saved"));
    render();
  };
  return h(
    "section",
    { class: "settings", "aria-label": t("main.settings") },
    h("h2", null, t("main.settings")),
    h("label", { for: "language" }, t("main.language")),
    lang,
    h("label", { for: "theme" }, t("main.theme")),
    theme,
    h("label", { for: "shortcut" }, t("main.shortcut")),
    shortcut,
    h("p", { class: "muted" }, t("main.shortcutDefault", { shortcut: state.defaultShortcut })),
    h("div", { class: "row buttons" }, h("button", { class: "primary", id: "save-settings", on: { click: () => void save() } }, t("main.save")),
      h("button", { on: { click: () => { state.settingsOpen = false; render(); } } }, t("common.close"))),
    h("p", { class: "muted" }, t("main.version", { version: state.version })),
  );
}

// ---- layout ---------------------------------------------------------------

function focusTree(): void {
  const el = root.querySelector<HTMLElement>(".tree [aria-selected='true']") ?? root.querySelector<HTMLElement>(".tree [role='treeitem']");
  el?.focus();
}

function treeView() {
  const rows = visibleRows(state.nodes, state.expanded, state.matched ?? undefined);
  if (rows.length === 0) return h("p", { class: "muted" }, state.matched ? t("quick.noResults") : t("main.empty"));
  return h(
    "ul",
    { class: "tree", role: "tree", "aria-label": t("main.files") },
    rows.map(({ node, depth }) =>
      h(
        "li",
        {
          role: "treeitem",
          tabIndex: state.selected === node.relativePath ? 0 : -1,
          class: `tree-row${node.isDirectory ? " dir" : ""}${state.matched?.has(node.id) ? " match" : ""}`,
          "aria-selected": state.selected === node.relativePath ? "true" : "false",
          "aria-expanded": node.isDirectory ? (state.expanded.has(node.id) ? "true" : "false") : undefined,
          "data-path": node.relativePath,
          style: `padding-left:${0.6 + depth * 1.1}rem`,
          on: {
            click: () => {
              if (node.isDirectory) {
                if (state.expanded.has(node.id)) state.expanded.delete(node.id);
                else state.expanded.add(node.id);
              }
              void select(node);
            },
          },
        },
        h("span", { class: "icon", "aria-hidden": "true" }, node.isDirectory ? (state.expanded.has(node.id) ? "▾" : "▸") : isMedia(node.name) ? "♪" : "·"),
        h("span", { class: "node-name" }, node.name),
      ),
    ),
  );
}

function detailsView() {
  const node = selectedNode();
  if (!node) return h("p", { class: "muted" }, t("main.noSelection"));
  const rows: [string, string][] = [
    [t("main.kind"), node.isDirectory ? t("main.folder") : t("main.file")],
    [t("main.path"), node.relativePath],
  ];
  if (!node.isDirectory) rows.push([t("main.size"), formatBytes(node.size)]);
  if (node.modifiedAt) rows.push([t("main.modified"), formatDate(node.modifiedAt, language())]);
  return h(
    "div",
    null,
    h("h2", { id: "details-name" }, node.name),
    h("dl", { class: "details" }, rows.map(([k, v]) => [h("dt", null, k), h("dd", null, v)])),
    h(
      "div",
      { class: "row buttons" },
      h("button", { id: "rename", on: { click: () => void renameSelected() } }, t("main.rename")),
      h("button", { on: { click: () => void moveSelected() } }, t("main.move")),
      h("button", { class: "danger", on: { click: () => void deleteSelected() } }, t("main.delete")),
      h("button", { on: { click: () => void call(() => page.client.invoke("open_workspace_in_file_manager", { workspaceId: wsId(), relativePath: node.relativePath })) } }, t("main.reveal")),
    ),
    !node.isDirectory && isMedia(node.name)
      ? [
          h("p", { class: "muted" }, t("main.mediaDetailsUnavailable")),
          h("h2", null, t("main.transcript")),
          state.transcript ? transcriptView(state.transcript) : h("p", { class: "muted" }, t("main.noTranscript")),
        ]
      : null,
  );
}

function render(): void {
  search.placeholder = t("main.searchPlaceholder");
  search.setAttribute("aria-label", t("main.search"));
  const ws = state.workspace;
  const activeTasks = state.tasks;
  mount(
    root,
    h(
      "div",
      { class: "app" },
      h(
        "header",
        { class: "topbar" },
        h("strong", { class: "ws-title", id: "workspace-name" }, ws ? ws.name : t("app.name")),
        search,
        state.matched ? h("span", { class: "muted" }, t("main.matches", { count: state.matchCount })) : null,
        h("button", { id: "workspaces", on: { click: () => void call(() => page.client.invoke("show_workspace_selector")) } }, t("main.workspaces")),
        h("button", { id: "settings", "aria-pressed": state.settingsOpen ? "true" : "false", on: { click: () => { state.settingsOpen = !state.settingsOpen; render(); } } }, t("main.settings")),
      ),
      page.status.el,
      ws
        ? h(
            "div",
            { class: "panes" },
            h("nav", { class: "pane tree-pane", "aria-label": t("main.files") }, treeView()),
            h("section", { class: "pane details-pane" }, state.settingsOpen ? settingsView() : detailsView()),
          )
        : h(
            "div",
            { class: "empty" },
            h("p", null, t("main.noWorkspace")),
            h("button", { class: "primary", on: { click: () => void call(() => page.client.invoke("show_workspace_selector")) } }, t("main.chooseWorkspace")),
          ),
      h(
        "footer",
        { class: "tasks" },
        h("h2", null, t("main.tasks")),
        activeTasks.length === 0 ? h("p", { class: "muted" }, t("main.noTasks")) : h("ul", null, activeTasks.map(taskRow)),
        h("p", { class: "muted keys" }, t("main.keys")),
      ),
    ),
  );
}

async function reveal(workspaceId: number, relativePath: string): Promise<void> {
  if (state.workspace?.id !== workspaceId) await openWorkspace(workspaceId);
  const parts = relativePath.split("/");
  for (let i = 1; i < parts.length; i++) {
    const dir = findNode(state.nodes, parts.slice(0, i).join("/"));
    if (dir) state.expanded.add(dir.id);
  }
  const node = findNode(state.nodes, relativePath);
  if (node) await select(node);
}

// ---- keyboard -------------------------------------------------------------

function moveSelection(step: number): void {
  const rows = visibleRows(state.nodes, state.expanded, state.matched ?? undefined);
  if (!rows.length) return;
  const at = rows.findIndex((r) => r.node.relativePath === state.selected);
  const next = rows[Math.max(0, Math.min(rows.length - 1, at < 0 ? 0 : at + step))];
  void select(next.node);
}

document.addEventListener("keydown", (e) => {
  if (document.querySelector(".overlay")) return;
  const inField = e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement;
  if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "f") {
    e.preventDefault();
    search.focus();
    search.select();
    return;
  }
  if ((e.ctrlKey || e.metaKey) && e.key === ",") {
    e.preventDefault();
    state.settingsOpen = !state.settingsOpen;
    render();
    return;
  }
  if (inField) return;
  const node = selectedNode();
  switch (e.key) {
    case "ArrowDown":
      e.preventDefault();
      moveSelection(1);
      break;
    case "ArrowUp":
      e.preventDefault();
      moveSelection(-1);
      break;
    case "ArrowRight":
    case "ArrowLeft":
      if (node?.isDirectory) {
        if (e.key === "ArrowRight") state.expanded.add(node.id);
        else state.expanded.delete(node.id);
        render();
        focusTree();
      }
      break;
    case "F2":
      e.preventDefault();
      void renameSelected();
      break;
    case "Delete":
      e.preventDefault();
      void deleteSelected();
      break;
    case "Enter":
      if (node && !node.isDirectory && isMedia(node.name)) void loadTranscript(node);
      break;
    default:
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "m") {
        e.preventDefault();
        void moveSelected();
      }
  }
});

search.addEventListener("keydown", (e) => {
  if (e.key === "Enter") void runSearch();
  if (e.key === "Escape") {
    search.value = "";
    void runSearch();
  }
});
let searchTimer: ReturnType<typeof setTimeout> | undefined;
search.addEventListener("input", () => {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => void runSearch(), 200);
});

void (async () => {
  page = await startPage(render);
  render();
  const c = page.client;
  await Promise.all([
    c.listen("workspace-tree-changed", (change) => {
      if (!state.workspace || change.workspaceId !== state.workspace.id) return;
      if (state.matched) {
        void runSearch();
        return;
      }
      state.nodes = applyTreeChange(state.nodes, change);
      render();
    }),
    c.listen("workspace-selection-completed", (p) => {
      if (state.workspace?.id === p.workspaceId) return;
      void openWorkspace(p.workspaceId);
    }),
    c.listen("task-execution-updated", (p) => {
      const task = state.tasks.find((x) => x.id === p.taskId);
      if (!task) return void loadTasks();
      task.progress = p.progress;
      task.status = p.status;
      render();
    }),
    c.listen("brelvo-reveal-entry", (p) => void reveal(p.workspaceId, p.relativePath)),
    c.listen("task-execution-completed", () => void loadTasks()),
    c.listen("task-execution-failed", () => void loadTasks()),
  ]).catch((e) => page.fail(e));
  state.version = (await c.invoke("get_app_version").catch(() => "")) ?? "";
  state.defaultShortcut = (await c.invoke("get_default_quick_pane_shortcut").catch(() => "")) ?? "";
  await Promise.all([openWorkspace(null), loadTasks()]);
  // Opened straight into the last workspace: start watching its folder as
  // the selector would have.
  if (state.workspace) {
    await c.invoke("complete_workspace_selection", { workspaceId: state.workspace.id, openFirstMedia: false }).catch((e) => page.fail(e));
  }
  setInterval(() => void loadTasks(), 5000);
})();
