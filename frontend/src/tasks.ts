// Task rows as the task list shows them: the file a task works on, whether
// anything in it failed, and the error to show. Pure functions over the
// stored row; the texts come from the caller's language.
import type { TaskExecutionListItem } from "./generated/bindings";

export interface TaskSummary {
  // The file or folder the task works on, relative to the workspace when
  // possible; null for a task over the whole workspace.
  target: string | null;
  // "failed" whenever the task or any file in its result failed.
  state: string;
  // The error of the task, else the first failure of its result.
  error: string | null;
  // How many files of the result failed (0 when the result has no list).
  failedCount: number;
  // The messages of the steps the run skipped for want of their model.
  skipped: string[];
}

function parse(text: string | null): Record<string, unknown> | null {
  if (!text) return null;
  try {
    const v: unknown = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function str(v: unknown): string | null {
  return typeof v === "string" && v.trim() ? v : null;
}

// A path inside `root` as a relative path; any other path as it is.
export function relativeTo(path: string, root: string | null | undefined): string {
  if (!root) return path;
  const base = root.endsWith("/") ? root : `${root}/`;
  return path.startsWith(base) ? path.slice(base.length) : path;
}

export function summarizeTask(task: TaskExecutionListItem, workspaceRoot?: string | null): TaskSummary {
  const params = parse(task.parametersJson);
  const result = parse(task.resultJson);
  // An export's file sits in its request.
  const request = params?.request && typeof params.request === "object" ? (params.request as Record<string, unknown>) : null;
  const raw = str(params?.relativePath) ?? str(params?.mediaFilePath) ?? str(request?.mediaFilePath) ?? str(result?.relativePath) ?? str(result?.mediaFilePath);
  const target = raw === null ? null : relativeTo(raw, workspaceRoot);
  const failures = Array.isArray(result?.failures) ? (result!.failures as unknown[]) : [];
  const counted = typeof result?.failedCount === "number" ? (result.failedCount as number) : 0;
  const failedCount = Math.max(counted, failures.length);
  const status = task.status.toLowerCase();
  const state = status === "completed" && failedCount > 0 ? "failed" : status;
  let error = str(task.errorMessage);
  if (!error && failures.length) {
    const first = failures[0] as Record<string, unknown> | null;
    error = str(first?.message) ?? null;
  }
  const notes = Array.isArray(result?.skippedSteps) ? (result!.skippedSteps as unknown[]) : [];
  const skipped = notes.map((n) => str((n as Record<string, unknown> | null)?.message)).filter((m): m is string => m !== null);
  return { target, state, error, failedCount, skipped };
}

// The rows that changed between two lists, the ids gone, and the ids new.
export function diffTasks(before: TaskExecutionListItem[], after: TaskExecutionListItem[]) {
  const old = new Map(before.map((t) => [t.id, t]));
  const next = new Set(after.map((t) => t.id));
  const changed = after.filter((t) => {
    const o = old.get(t.id);
    return o !== undefined && (o.status !== t.status || o.progress !== t.progress || o.updatedAt !== t.updatedAt || o.errorMessage !== t.errorMessage || o.resultJson !== t.resultJson);
  });
  const added = after.filter((t) => !old.has(t.id));
  const removed = before.filter((t) => !next.has(t.id)).map((t) => t.id);
  return { changed, added, removed };
}
