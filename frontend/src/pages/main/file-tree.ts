// The workspace's file tree: opening a workspace, the live tree and its
// search, the index's view of each file (kind, duration, key frame), the
// selected entry and its rename, move and delete, and the tree's own keys.
import { rangeOfRows } from "../../batch";
import { failedIndexPaths, fileInfo, kindIcon, type FileInfo } from "../../file_info";
import { formatDuration } from "../../format";
import type { IndexedMediaAsset, WorkspaceCategoryVideo, WorkspaceTreeNode } from "../../generated/bindings";
import { t, type TextKey } from "../../i18n/texts";
import { hasPicture } from "../../player";
import { workspaceImageUrl } from "../../thumbnails";
import { findNode, isMedia, moveTargets, visibleRows } from "../../tree";
import { ask, h, mount } from "../../view";
import { batchBar, folderMenu, lightIndexNewFiles } from "./batch-work";
import { editor } from "./editor";
import { treePane } from "./frame";
import { renderAll, renderDetails, renderDetailsPane } from "./layout";
import { clearFile, loadFile } from "./media-details";
import { loadFacets, subtitles } from "./subtitle-search";
import { queue } from "./task-list";
import { call, coalesced, page, redraw, win, wsId } from "./window-state";

export const tree = {
  nodes: [] as WorkspaceTreeNode[], // the whole tree
  found: null as WorkspaceTreeNode[] | null, // the search's tree while a query is on
  expanded: new Set<string>(),
  chosen: new Set<string>(), // the rows chosen for a batch (Ctrl/Shift-click), relative paths
  anchor: null as string | null, // where a Shift-click range starts
  query: "",
  matched: null as Set<string> | null,
  matchCount: 0,
  files: new Map<string, FileInfo>(), // relative path -> what the file list shows of it
};

export const search = h("input", { type: "search", id: "tree-search", autocomplete: "off" });
export const matches = h("span", { class: "muted", id: "tree-matches" });

// Openings run one after another: the shell's word that a workspace was
// chosen can arrive while the window's own first opening is still reading
// the list, and a second opening of the same workspace would then clear a
// file the user has just picked in its tree.
let opening: Promise<void> = Promise.resolve();

export function openWorkspace(id: number | null): Promise<void> {
  const open = () => (id !== null && win.workspace?.id === id ? undefined : openNow(id));
  opening = opening.then(open, open);
  return opening;
}

async function openNow(id: number | null): Promise<void> {
  const list = await call(() => page.client.invoke("list_workspaces"));
  if (!list) return;
  list.sort((a, b) => b.updatedAt - a.updatedAt);
  win.workspace = (id === null ? list[0] : list.find((w) => w.id === id)) ?? null;
  win.selected = null;
  clearFile();
  tree.query = "";
  search.value = "";
  tree.matched = null;
  tree.found = null;
  subtitles.facets = { speakers: [], emotions: [], audioEvents: [] };
  subtitles.hits = null;
  subtitles.error = null;
  tree.chosen = new Set();
  tree.anchor = null;
  if (win.workspace) {
    document.title = `${win.workspace.name} — Brelvo`;
    await loadTree();
    void lightIndexNewFiles(true);
    if (win.view === "subtitles") void loadFacets();
  } else {
    tree.nodes = [];
  }
  renderAll();
}

async function loadTree(): Promise<void> {
  if (!win.workspace) return;
  const snap = await call(() => page.client.invoke("list_workspace_tree", { workspaceId: wsId() }));
  if (snap) tree.nodes = snap.nodes;
  if (tree.query) await runSearch();
  renderTree();
  void loadFileInfo();
}

// The index's view of the workspace's files: durations and kinds of the
// indexed ones, the key frames of fully indexed videos, the files whose
// index failed. Read again whenever an index task ends.
const assets = new Map<string, IndexedMediaAsset | null>();
export function loadFileInfo(changed?: string | null): Promise<void> {
  if (changed !== undefined) {
    if (changed === null) assets.clear();
    else assets.delete(changed);
  }
  return readFileInfo();
}
const readFileInfo = coalesced(async () => {
  if (!win.workspace) return;
  const id = wsId();
  const [paths, videos] = await Promise.all([
    page.client.invoke("list_indexed_workspace_media_paths", { workspaceId: id }).catch(() => [] as string[]),
    page.client.invoke("list_workspace_category_videos", { workspaceId: id }).catch(() => [] as WorkspaceCategoryVideo[]),
  ]);
  const indexed = new Set(paths);
  for (const p of [...assets.keys()]) if (!indexed.has(p)) assets.delete(p);
  await Promise.all(
    paths.filter((p) => !assets.has(p)).map(async (p) => assets.set(p, await page.client.invoke("get_workspace_media_index_asset", { workspaceId: id, relativePath: p }).catch(() => null))),
  );
  if (win.workspace?.id !== id) return;
  const byPath = new Map(videos.map((v) => [v.relativePath, v]));
  const failed = failedIndexPaths(queue.tasks, win.workspace.localPath);
  const next = new Map<string, FileInfo>();
  const walk = (nodes: WorkspaceTreeNode[]) => {
    for (const n of nodes) {
      if (n.isDirectory) walk(n.children);
      else if (isMedia(n.name)) next.set(n.relativePath, fileInfo(n.name, assets.get(n.relativePath), byPath.get(n.relativePath), failed.has(n.relativePath)));
    }
  };
  walk(tree.nodes);
  const same = next.size === tree.files.size && [...next].every(([k, v]) => JSON.stringify(tree.files.get(k)) === JSON.stringify(v));
  tree.files = next;
  if (!same) renderTree();
});

export async function runSearch(): Promise<void> {
  if (!win.workspace) return;
  const query = search.value.trim();
  tree.query = query;
  if (!query) {
    // Back to the whole tree, which live changes kept up to date.
    tree.matched = null;
    tree.found = null;
    renderTree();
    return;
  }
  const r = await call(() => page.client.invoke("search_workspace_tree", { workspaceId: wsId(), query }));
  if (!r || search.value.trim() !== query) return; // a later keystroke wins
  tree.found = r.snapshot.nodes;
  tree.matched = new Set(r.matchedIds);
  tree.matchCount = r.matchCount;
  renderTree();
}

function shownNodes(): WorkspaceTreeNode[] {
  return tree.found ?? tree.nodes;
}

export function selectedNode(): WorkspaceTreeNode | null {
  return win.selected === null ? null : findNode(tree.nodes, win.selected) ?? findNode(shownNodes(), win.selected);
}

export async function renameSelected(): Promise<void> {
  const node = selectedNode();
  if (!node) return;
  const next = await ask(t("main.renamePrompt"), { input: true, value: node.name, ok: t("common.ok"), cancel: t("common.cancel") });
  if (next === null || !next.trim() || next.trim() === node.name) return focusTree();
  const snap = await call(() =>
    page.client.invoke("rename_workspace_tree_entry", { workspaceId: wsId(), relativePath: node.relativePath, nextName: next.trim() }),
  );
  if (snap) {
    tree.nodes = snap.nodes;
    const parent = node.relativePath.includes("/") ? node.relativePath.slice(0, node.relativePath.lastIndexOf("/") + 1) : "";
    win.selected = parent + next.trim();
    if (tree.query) await runSearch();
  }
  renderTree();
  renderDetails();
  focusTree();
  if (snap) await followRenamed();
}

// After a rename or a move in the tree: the index's view under the new
// names (a record that went along shows there; a file renamed while the
// light index ran is indexed anew), and the shown file read again at its
// new place (its record and transcript went with it), so that the editor's
// edits reach it there.
async function followRenamed(): Promise<void> {
  void loadFileInfo();
  void lightIndexNewFiles();
  const node = selectedNode();
  if (node && !node.isDirectory && isMedia(node.name) && editor.transcriptPath !== node.absolutePath) await loadFile(node);
}

export async function moveSelected(): Promise<void> {
  const node = selectedNode();
  if (!node) return;
  // The workspace's folders to choose from: no typed path can lead into a
  // folder the tree hides.
  const targets = moveTargets(tree.nodes, node);
  if (!targets.length) {
    page.status.show(t("main.moveNowhere"));
    return focusTree();
  }
  const choices = targets.map((p) => ({ value: p, label: p === "" ? t("main.moveTopLevel") : p }));
  const dir = await ask(t("main.movePrompt"), { choices, value: targets[0], ok: t("main.move"), cancel: t("common.cancel") });
  if (dir === null) return focusTree();
  const snap = await call(() =>
    page.client.invoke("move_workspace_tree_entry", {
      workspaceId: wsId(),
      sourceRelativePath: node.relativePath,
      targetDirectoryRelativePath: dir,
      targetName: null,
    }),
  );
  if (snap) {
    tree.nodes = snap.nodes;
    win.selected = dir ? `${dir}/${node.name}` : node.name;
    // The moved entry stays in sight: the folders above its new place open.
    const parts = dir ? dir.split("/") : [];
    parts.forEach((_, i) => tree.expanded.add(parts.slice(0, i + 1).join("/")));
  }
  renderTree();
  renderDetails();
  focusTree();
  if (snap) await followRenamed();
}

export async function deleteSelected(): Promise<void> {
  const node = selectedNode();
  if (!node) return;
  // The safe choice has the focus: Delete then Enter keeps the file.
  const yes = await ask(t("main.deleteConfirm", { path: node.relativePath }), { ok: t("main.delete"), cancel: t("common.cancel"), danger: true });
  if (yes === null) return focusTree();
  const snap = await call(() => page.client.invoke("delete_workspace_tree_entry", { workspaceId: wsId(), relativePath: node.relativePath }));
  if (snap) {
    tree.nodes = snap.nodes;
    win.selected = null;
    clearFile();
    if (tree.query) await runSearch();
  }
  renderTree();
  renderDetails();
  focusTree();
}

async function select(node: WorkspaceTreeNode, focus = true): Promise<void> {
  const changed = win.selected !== node.relativePath;
  win.selected = node.relativePath;
  // A new choice starts clean: an error of an earlier action is over.
  if (page.status.el.classList.contains("error")) page.status.clear();
  if (changed) clearFile();
  const away = win.view !== "details";
  if (away) win.view = "details";
  renderTree();
  // Back from another page the details pane is put in place again.
  if (away) void renderDetailsPane();
  else renderDetails();
  if (focus) focusTree();
  if (changed && !node.isDirectory && isMedia(node.name)) await loadFile(node);
}

export function focusTree(): void {
  const el = treePane.querySelector<HTMLElement>(".tree [aria-selected='true']") ?? treePane.querySelector<HTMLElement>(".tree [role='treeitem']");
  el?.focus();
}

function treeView() {
  const rows = visibleRows(shownNodes(), tree.expanded, tree.matched ?? undefined);
  if (rows.length === 0) return h("p", { class: "muted" }, tree.matched ? t("quick.noResults") : t("main.empty"));
  const focusable = rows.some((r) => r.node.relativePath === win.selected) ? win.selected : rows[0].node.relativePath;
  return h(
    "ul",
    { class: "tree", role: "tree", "aria-label": t("main.files") },
    rows.map(({ node, depth }) =>
      h(
        "li",
        {
          role: "treeitem",
          tabIndex: focusable === node.relativePath ? 0 : -1,
          class: `tree-row${node.isDirectory ? " dir" : ""}${tree.matched?.has(node.id) ? " match" : ""}`,
          "aria-selected": win.selected === node.relativePath || tree.chosen.has(node.relativePath) ? "true" : "false",
          "data-chosen": tree.chosen.has(node.relativePath) ? "true" : undefined,
          "aria-expanded": node.isDirectory ? (tree.expanded.has(node.id) || tree.matched ? "true" : "false") : undefined,
          "data-path": node.relativePath,
          "data-key": `n:${node.relativePath}`,
          style: `padding-left:${0.6 + depth * 1.1}rem`,
          on: {
            contextmenu: (e: Event) => {
              if (!node.isDirectory) return;
              e.preventDefault();
              void folderMenu(node);
            },
            click: (ev: Event) => {
              const e = ev as MouseEvent;
              if (e.ctrlKey || e.metaKey || e.shiftKey) {
                // A choice of several rows for a batch; the shown file stays.
                const next = new Set(tree.chosen);
                if (!next.size && win.selected) next.add(win.selected);
                if (e.shiftKey) {
                  for (const p of rangeOfRows(rows.map((r) => r.node.relativePath), tree.anchor ?? win.selected, node.relativePath)) next.add(p);
                } else if (next.has(node.relativePath)) next.delete(node.relativePath);
                else next.add(node.relativePath);
                if (!e.shiftKey) tree.anchor = node.relativePath;
                tree.chosen = next;
                renderTree();
                return;
              }
              tree.anchor = node.relativePath;
              if (tree.chosen.size) tree.chosen = new Set();
              if (node.isDirectory) {
                if (tree.expanded.has(node.id)) tree.expanded.delete(node.id);
                else tree.expanded.add(node.id);
              }
              void select(node);
            },
          },
        },
        fileIcon(node),
        h("span", { class: "node-name" }, node.name),
        fileExtras(node),
      ),
    ),
  );
}

// A row's icon: open or closed folder, or the file's kind.
function fileIcon(node: WorkspaceTreeNode) {
  if (node.isDirectory) return h("span", { class: "icon", "aria-hidden": "true" }, tree.expanded.has(node.id) || tree.matched ? "▾" : "▸");
  const info = tree.files.get(node.relativePath);
  if (!info) return h("span", { class: "icon", "aria-hidden": "true" }, isMedia(node.name) ? "♪" : "·");
  return h("span", { class: `icon kind-${info.kind}${info.indexed ? "" : " not-indexed"}`, "data-kind": info.kind, title: t(`files.kind.${info.kind}` as TextKey), role: "img", "aria-label": t(`files.kind.${info.kind}` as TextKey) }, kindIcon[info.kind]);
}

// The duration and the key frame of an indexed file.
function fileExtras(node: WorkspaceTreeNode) {
  const info = node.isDirectory ? undefined : tree.files.get(node.relativePath);
  if (!info || (!info.durationMs && !info.thumbnail)) return null;
  return [
    info.thumbnail ? h("img", { class: "file-thumb", src: workspaceImageUrl(info.thumbnail), alt: "", loading: "lazy", width: 32, height: 18 }) : null,
    info.durationMs ? h("span", { class: "file-duration", "data-duration": info.durationMs }, formatDuration(info.durationMs)) : null,
  ];
}

// A press on the tree holds its rows in place until the click it makes has
// been dispatched: a row drawn again between the button's going down and up
// (a task's end redraws the list) would take the click with it. The hold
// lasts as long as the button is down: on a busy machine the release can
// reach the page seconds after the press. A release the page never hears
// (the button let go outside the window) ends it at the pointer's next move
// without the button, or when the window loses the focus.
let treePressed = false;
let treeWanted = false;

function endTreePress(): void {
  if (!treePressed) return;
  treePressed = false;
  // After the click, which follows the button's release in the same turn.
  if (treeWanted) setTimeout(() => !treePressed && treeWanted && renderTree());
}
treePane.addEventListener("pointerdown", (e) => {
  if (e.button === 0) treePressed = true;
});
for (const type of ["pointerup", "pointercancel"]) window.addEventListener(type, endTreePress, true);
window.addEventListener("pointermove", (e) => (e.buttons & 1) === 0 && endTreePress(), true);
window.addEventListener("blur", endTreePress);

export function renderTree(): void {
  if (treePressed) {
    treeWanted = true;
    return;
  }
  treeWanted = false;
  treePane.setAttribute("aria-label", t("main.files"));
  redraw(treePane, () => mount(treePane, win.workspace ? batchBar() : null, treeView()));
  matches.textContent = tree.matched ? t("main.matches", { count: tree.matchCount }) : "";
}

// The videos of a tree by relative path, in its order.
export function videoPaths(nodes: WorkspaceTreeNode[]): string[] {
  return nodes.flatMap((n) => (n.isDirectory ? videoPaths(n.children) : isMedia(n.name) && hasPicture(n.name) ? [n.relativePath] : []));
}

export function isMediaNode(node: WorkspaceTreeNode | null): node is WorkspaceTreeNode {
  return !!node && !node.isDirectory && isMedia(node.name);
}

export async function reveal(workspaceId: number, relativePath: string): Promise<void> {
  if (win.workspace?.id !== workspaceId) await openWorkspace(workspaceId);
  const parts = relativePath.split("/");
  for (let i = 1; i < parts.length; i++) {
    const dir = findNode(tree.nodes, parts.slice(0, i).join("/"));
    if (dir) tree.expanded.add(dir.id);
  }
  const node = findNode(tree.nodes, relativePath);
  if (node) await select(node);
}

export function moveSelection(step: number): void {
  const rows = visibleRows(shownNodes(), tree.expanded, tree.matched ?? undefined);
  if (!rows.length) return;
  const at = rows.findIndex((r) => r.node.relativePath === win.selected);
  const next = rows[Math.max(0, Math.min(rows.length - 1, at < 0 ? 0 : at + step))];
  void select(next.node);
}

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
