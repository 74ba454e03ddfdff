// The file list's batch work, as pure functions: which media files a choice
// of rows, a folder or a workspace's new files stand for, the Shift-click
// range over the rows in view, and a batch's share done.
import type { WorkspaceTreeNode } from "./generated/bindings";
import { isMedia } from "./tree";

// The media files (not folders) below `nodes`, in the tree's order.
export function mediaFiles(nodes: WorkspaceTreeNode[]): WorkspaceTreeNode[] {
  return nodes.flatMap((n) => (n.isDirectory ? mediaFiles(n.children) : isMedia(n.name) ? [n] : []));
}

// The media files a choice of rows stands for: each chosen file, and every
// media file below each chosen folder, once each, in the tree's order.
export function chosenMedia(nodes: WorkspaceTreeNode[], chosen: Set<string>): WorkspaceTreeNode[] {
  const out: WorkspaceTreeNode[] = [];
  const walk = (list: WorkspaceTreeNode[], inside: boolean) => {
    for (const n of list) {
      const on = inside || chosen.has(n.relativePath);
      if (n.isDirectory) walk(n.children, on);
      else if (on && isMedia(n.name)) out.push(n);
    }
  };
  walk(nodes, false);
  return out;
}

// The rows from `anchor` to `target` (both included) in the order shown;
// only `target` when the anchor is not in view.
export function rangeOfRows(rows: string[], anchor: string | null, target: string): string[] {
  const a = anchor === null ? -1 : rows.indexOf(anchor);
  const b = rows.indexOf(target);
  if (b < 0) return [];
  if (a < 0) return [target];
  return rows.slice(Math.min(a, b), Math.max(a, b) + 1);
}

// The media files the index does not know yet (no index record at all), to
// be indexed lightly when the workspace opens.
export function notIndexed(nodes: WorkspaceTreeNode[], indexed: Set<string>, failed: Set<string> = new Set()): string[] {
  return mediaFiles(nodes)
    .map((n) => n.relativePath)
    .filter((p) => !indexed.has(p) && !failed.has(p));
}

// A batch's share done, 0..1: the files finished plus the share of the one
// under way.
export function batchShare(done: number, count: number, current = 0): number {
  if (count <= 0) return 1;
  return Math.min(1, Math.max(0, (done + Math.min(1, Math.max(0, current))) / count));
}
