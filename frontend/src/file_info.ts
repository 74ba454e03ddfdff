// What the file list shows of each media file beside its name: its kind
// (video, audio, or a file the index could not read), its duration once it
// is indexed, and for a fully indexed video the key frame of its first shot.
import type { IndexedMediaAsset, TaskExecutionListItem, WorkspaceCategoryVideo } from "./generated/bindings";
import { hasPicture } from "./player";
import { summarizeTask } from "./tasks";

export type FileKind = "video" | "audio" | "unreadable";

export interface FileInfo {
  kind: FileKind;
  indexed: boolean;
  durationMs: number | null;
  thumbnail: string | null;
}

// The kind from the index when it has read the file, else from the name; a
// file whose last index run failed and that the index does not hold is
// unreadable.
export function fileInfo(name: string, asset: IndexedMediaAsset | null | undefined, video: WorkspaceCategoryVideo | undefined, lastIndexFailed: boolean): FileInfo {
  if (asset) {
    const duration = asset.durationMs ?? (asset.metadata?.duration_ms ? Number(asset.metadata.duration_ms) : null);
    return {
      kind: asset.mediaType === "video" ? "video" : "audio",
      indexed: true,
      durationMs: duration !== null && Number.isFinite(duration) ? duration : null,
      thumbnail: video?.thumbnailPath ?? null,
    };
  }
  return { kind: lastIndexFailed ? "unreadable" : hasPicture(name) ? "video" : "audio", indexed: false, durationMs: null, thumbnail: null };
}

// The files whose newest index task failed (newest first, as the list is).
export function failedIndexPaths(tasks: TaskExecutionListItem[], root: string | undefined): Set<string> {
  const seen = new Set<string>();
  const failed = new Set<string>();
  for (const task of tasks) {
    if (task.taskType !== "workspace_index" && task.taskType !== "index") continue;
    const sum = summarizeTask(task, root);
    if (!sum.target || seen.has(sum.target)) continue;
    if (sum.state === "running" || sum.state === "pending" || sum.state === "queued") continue;
    seen.add(sum.target);
    if (sum.state === "failed" || sum.failedCount > 0) failed.add(sum.target);
  }
  return failed;
}

export const kindIcon: Record<FileKind, string> = { video: "▶", audio: "♪", unreadable: "⚠" };
