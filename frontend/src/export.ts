// The media export's view logic: what the export panel sends (the whole
// file, the kept ranges of the edited transcript, the chosen words, or the
// file's shots), where the output goes by default (beside the media, inside
// the workspace), and the written file read back from the task's result.
import { mergeRanges, secondsText, type MsRange } from "./timeline";

export const mediaFormats = ["mp4", "mov", "mkv", "webm", "mp3", "wav", "m4a", "aac", "ogg", "flac"] as const;
export type MediaFormat = (typeof mediaFormats)[number];
export type ExportWhat = "whole" | "kept" | "chosen" | "shots";

export interface MediaExportRequest {
  mediaFilePath: string;
  outputFilePath: string | null;
  mode: "highlight" | "delete";
  segments: { start: string; end: string }[];
  resolution: string | null;
  bitrate: string | null;
  format: string;
}

export interface ShotsExportRequest {
  mediaFilePath: string;
  outputDirectory: string;
  fileName: string;
  mergeShots: boolean;
  shots: { shotIndex: number; startMs: number; endMs: number }[];
}

function splitPath(path: string): { dir: string; stem: string } {
  const slash = path.lastIndexOf("/");
  const dir = slash >= 0 ? path.slice(0, slash) : ".";
  const name = slash >= 0 ? path.slice(slash + 1) : path;
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  return { dir: dir || "/", stem: stem.trim() ? stem : "export" };
}

// Beside the media: "<stem>-cut.<format>" for a cut, "<stem>-export.<format>"
// for the whole file, the folder "<stem>-shots" for shots.
export function defaultOutput(mediaPath: string, what: ExportWhat, format: MediaFormat): string {
  const { dir, stem } = splitPath(mediaPath);
  const join = (name: string) => (dir.endsWith("/") ? dir + name : `${dir}/${name}`);
  if (what === "shots") return join(`${stem}-shots`);
  return join(`${stem}-${what === "whole" ? "export" : "cut"}.${format}`);
}

// The request of one media export task. "kept" cuts out the deleted ranges,
// "chosen" keeps the chosen (or highlighted) words, "whole" keeps the whole
// file; null when there is nothing to export.
export function mediaExportRequest(
  mediaFilePath: string,
  outputFilePath: string,
  what: Exclude<ExportWhat, "shots">,
  format: MediaFormat,
  ranges: MsRange[],
  durationMs: number,
): MediaExportRequest | null {
  const base = { mediaFilePath, outputFilePath: outputFilePath.trim(), resolution: null, bitrate: null, format };
  if (what === "whole" || (what === "kept" && mergeRanges(ranges, durationMs).length === 0)) {
    if (durationMs <= 0) return null;
    return { ...base, mode: "highlight", segments: [{ start: "0", end: secondsText(durationMs) }] };
  }
  const merged = mergeRanges(ranges, durationMs);
  if (!merged.length) return null;
  return {
    ...base,
    mode: what === "kept" ? "delete" : "highlight",
    segments: merged.map((r) => ({ start: secondsText(r.startMs), end: secondsText(r.endMs) })),
  };
}

export function shotsExportRequest(
  mediaFilePath: string,
  outputDirectory: string,
  merge: boolean,
  shots: { shotIndex: number; startMs: number; endMs: number }[],
): ShotsExportRequest {
  return {
    mediaFilePath,
    outputDirectory: outputDirectory.trim(),
    fileName: splitPath(mediaFilePath).stem,
    mergeShots: merge,
    shots: shots.filter((s) => s.endMs > s.startMs).map((s) => ({ shotIndex: s.shotIndex, startMs: s.startMs, endMs: s.endMs })),
  };
}

// The first file an export task wrote, from its stored result.
export function writtenFile(resultJson: string | null | undefined): string | null {
  if (!resultJson) return null;
  try {
    const r = JSON.parse(resultJson) as { outputFilePath?: unknown; outputFilePaths?: unknown };
    if (typeof r.outputFilePath === "string") return r.outputFilePath;
    if (Array.isArray(r.outputFilePaths) && typeof r.outputFilePaths[0] === "string") return r.outputFilePaths[0];
  } catch {
    // not a result of ours
  }
  return null;
}

// A file whose name says it holds pictures (a frame can be saved from it).
export function isVideoPath(path: string): boolean {
  return /\.(mp4|mov|mkv|webm|avi|m4v|mxf|mts)$/i.test(path);
}

// The folder of a file's path.
export function folderOf(path: string): string {
  return splitPath(path).dir;
}

// A path picked in a save dialog with the format's extension: a name typed
// without one gets ".<extension>"; a name that has one keeps it.
export function withExtension(path: string, extension: string): string {
  const slash = path.lastIndexOf("/");
  const name = path.slice(slash + 1);
  if (!name || name.lastIndexOf(".") > 0) return path;
  return `${path}.${extension}`;
}

// The save dialog's filter of a format: the shell then lets the export write
// the picked name with that extension added.
export function saveFilters(extension: string): { name: string; extensions: string[] }[] {
  return [{ name: extension.toUpperCase(), extensions: [extension] }];
}

// A frame's file beside the media: "<stem>_<h>-<m>-<s>-<ms>.png", the name
// the export gives a frame saved into a folder.
export function frameOutput(mediaPath: string, seconds: number): string {
  const { dir, stem } = splitPath(mediaPath);
  const ms = Math.max(0, Math.round((Number.isFinite(seconds) ? seconds : 0) * 1000));
  const two = (n: number) => String(n).padStart(2, "0");
  const time = `${two(Math.floor(ms / 3_600_000))}-${two(Math.floor((ms % 3_600_000) / 60_000))}-${two(Math.floor((ms % 60_000) / 1000))}-${String(ms % 1000).padStart(3, "0")}`;
  return `${dir.endsWith("/") ? dir : `${dir}/`}${stem}_${time}.png`;
}
