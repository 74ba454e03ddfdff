// The file tree as the main window keeps it: the snapshot from the native
// side, changed in place by "workspace-tree-changed" events.
import type { WorkspaceTreeNode } from "./generated/bindings";
import type { WorkspaceTreeChangeEvent } from "./events";

function parentOf(relativePath: string): string {
  const i = relativePath.lastIndexOf("/");
  return i < 0 ? "" : relativePath.slice(0, i);
}

function sortNodes(nodes: WorkspaceTreeNode[]): void {
  nodes.sort((a, b) =>
    a.isDirectory !== b.isDirectory ? (a.isDirectory ? -1 : 1) : a.name.localeCompare(b.name, undefined, { numeric: true }),
  );
}

export function findNode(nodes: WorkspaceTreeNode[], relativePath: string): WorkspaceTreeNode | null {
  for (const n of nodes) {
    if (n.relativePath === relativePath) return n;
    if (n.isDirectory && relativePath.startsWith(n.relativePath + "/")) return findNode(n.children, relativePath);
  }
  return null;
}

// The tree after one change event; the input is left as it was. An upsert
// whose parent folder is not in the tree is ignored (a snapshot reload
// brings it).
export function applyTreeChange(nodes: WorkspaceTreeNode[], change: WorkspaceTreeChangeEvent): WorkspaceTreeNode[] {
  const next = structuredClone(nodes);
  const parentPath = parentOf(change.relativePath);
  let siblings: WorkspaceTreeNode[];
  if (parentPath === "") {
    siblings = next;
  } else {
    const parent = findNode(next, parentPath);
    if (!parent) return next;
    siblings = parent.children;
  }
  const at = siblings.findIndex((n) => n.relativePath === change.relativePath);
  if (change.changeType === "remove") {
    if (at >= 0) siblings.splice(at, 1);
    return next;
  }
  if (!change.node) return next;
  if (at >= 0) siblings[at] = change.node;
  else siblings.push(change.node);
  sortNodes(siblings);
  return next;
}

// The folders `source` may be moved into, in tree order: the workspace's top
// level ("") and every folder of the tree, less the one it is in (a move
// there changes nothing) and, for a folder, itself and what lies below it.
// The tree never holds the folders the workspace hides, so none is offered.
export function moveTargets(nodes: WorkspaceTreeNode[], source: WorkspaceTreeNode): string[] {
  const here = parentOf(source.relativePath);
  const out: string[] = here === "" ? [] : [""];
  const walk = (list: WorkspaceTreeNode[]) => {
    for (const n of list) {
      if (!n.isDirectory || n.relativePath === source.relativePath) continue;
      if (n.relativePath !== here) out.push(n.relativePath);
      walk(n.children);
    }
  };
  walk(nodes);
  return out;
}

export interface TreeRow {
  node: WorkspaceTreeNode;
  depth: number;
}

// The rows shown: folders open when their id is in `expanded`; with a
// filter, only the matched nodes and the folders above them.
export function visibleRows(nodes: WorkspaceTreeNode[], expanded: Set<string>, matched?: Set<string>): TreeRow[] {
  const rows: TreeRow[] = [];
  const keep = (n: WorkspaceTreeNode): boolean =>
    !matched || matched.has(n.id) || (n.isDirectory && n.children.some(keep));
  const walk = (list: WorkspaceTreeNode[], depth: number) => {
    for (const n of list) {
      if (!keep(n)) continue;
      rows.push({ node: n, depth });
      if (n.isDirectory && (expanded.has(n.id) || matched)) walk(n.children, depth + 1);
    }
  };
  walk(nodes, 0);
  return rows;
}

const mediaSuffixes = new Set([
  "mp4", "mov", "mkv", "avi", "webm", "m4v", "mxf", "mts", "wmv", "flv",
  "wav", "mp3", "m4a", "aac", "flac", "ogg", "opus", "wma", "aif", "aiff",
]);

export function isMedia(name: string): boolean {
  const dot = name.lastIndexOf(".");
  return dot > 0 && mediaSuffixes.has(name.slice(dot + 1).toLowerCase());
}
