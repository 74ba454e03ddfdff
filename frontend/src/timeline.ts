// The timeline export's view logic: the ranges the transcript editor sends
// (what is deleted, or what the user chose), merged and clamped to the
// media, and the request built from them.
import { timelineFormatValues, type StoredTranscriptRecord, type TimelineFormat } from "./generated/bindings";
import { gapDeleted, gaps, isDeleted, placeWords } from "./transcript";

// The formats the native side declares, in its order.
export const timelineFormats = timelineFormatValues;
export type { TimelineFormat };
export type TimelineMode = "highlight" | "delete";

export interface MsRange {
  startMs: number;
  endMs: number;
}

// One range per run of neighbouring marked words, from the first word's
// start to the last one's end, so the short breath between two marked words
// goes (or stays) with them.
function wordRuns(words: { startMs: number; endMs: number }[], marked: (index: number) => boolean): MsRange[] {
  const out: MsRange[] = [];
  let run: MsRange | null = null;
  words.forEach((w, i) => {
    if (!marked(i)) {
      run = null;
      return;
    }
    if (run) run.endMs = Math.max(run.endMs, w.endMs);
    else out.push((run = { startMs: w.startMs, endMs: w.endMs }));
  });
  return out;
}

// Sorted, clamped to [0, durationMs], empty ranges dropped, touching and
// overlapping ranges joined.
export function mergeRanges(ranges: MsRange[], durationMs: number): MsRange[] {
  const clamped = ranges
    .map((r) => ({ startMs: Math.max(0, Math.min(r.startMs, durationMs)), endMs: Math.max(0, Math.min(r.endMs, durationMs)) }))
    .filter((r) => Number.isFinite(r.startMs) && Number.isFinite(r.endMs) && r.endMs > r.startMs)
    .sort((a, b) => a.startMs - b.startMs || a.endMs - b.endMs);
  const out: MsRange[] = [];
  for (const r of clamped) {
    const last = out[out.length - 1];
    if (last && r.startMs <= last.endMs) last.endMs = Math.max(last.endMs, r.endMs);
    else out.push({ ...r });
  }
  return out;
}

// What plays of the cut: [0, durationMs] without the removed ranges. A
// piece between two cuts shorter than `minMs` goes with them (no player
// makes a sound of it, and a jump to it and away would only click).
export function keptRanges(removed: MsRange[], durationMs: number, minMs = 40): MsRange[] {
  if (!(durationMs > 0)) return [];
  const out: MsRange[] = [];
  let from = 0;
  for (const r of mergeRanges(removed, durationMs)) {
    if (r.startMs - from >= minMs) out.push({ startMs: from, endMs: r.startMs });
    from = Math.max(from, r.endMs);
  }
  if (durationMs - from >= minMs) out.push({ startMs: from, endMs: durationMs });
  return out;
}

// The times of the deleted words and pauses (a segment without words counts
// as a whole when its text is deleted).
export function deletedRanges(tr: StoredTranscriptRecord, deletedGapKeys: Iterable<string>): MsRange[] {
  const out: MsRange[] = [];
  for (const seg of tr.segments) {
    const placed = placeWords(seg);
    if (placed.length === 0) {
      if (isDeleted(seg, 0, seg.text.length)) out.push({ startMs: seg.startMs, endMs: seg.endMs });
      continue;
    }
    out.push(...wordRuns(placed.map((p) => p.word), (i) => isDeleted(seg, placed[i].start, placed[i].end)));
  }
  // Every stored pause counts, whatever its length: smart removal's keys
  // and the editor's alike.
  const keys = new Set(deletedGapKeys);
  for (const g of gaps(tr, 0)) if (gapDeleted(g, keys)) out.push({ startMs: g.startMs, endMs: g.endMs });
  return out;
}

// The times of the words the transcript holds as highlighted.
export function highlightedRanges(tr: StoredTranscriptRecord): MsRange[] {
  const out: MsRange[] = [];
  for (const seg of tr.segments) {
    const marked = seg.highlightedRanges ?? [];
    const hit = (start: number, end: number) => end > start && marked.some((r) => r.startOffset < end && r.endOffset > start);
    const placed = placeWords(seg);
    if (placed.length === 0) {
      if (hit(0, seg.text.length)) out.push({ startMs: seg.startMs, endMs: seg.endMs });
      continue;
    }
    out.push(...wordRuns(placed.map((p) => p.word), (i) => hit(placed[i].start, placed[i].end)));
  }
  return out;
}

// The times of the chosen words (segment id -> word indices).
export function chosenRanges(tr: StoredTranscriptRecord, chosen: Map<number, Set<number>>): MsRange[] {
  const out: MsRange[] = [];
  for (const seg of tr.segments) {
    const picked = chosen.get(seg.id);
    if (picked?.size) out.push(...wordRuns(seg.words ?? [], (i) => picked.has(i)));
  }
  return out;
}

// Seconds as the export reads them: "1.5", "4", "0.125".
export function secondsText(ms: number): string {
  return String(Math.round(ms) / 1000);
}

// The ranges kept in highlight mode: the chosen words when the user chose
// any, else the transcript's highlighted words.
export function keptHighlights(tr: StoredTranscriptRecord, chosen: Map<number, Set<number>>): MsRange[] {
  const picked = chosenRanges(tr, chosen);
  return picked.length ? picked : highlightedRanges(tr);
}

// The media's length: the indexed duration, else the transcript's end.
export function mediaDurationMs(durationMs: number | null | undefined, tr: StoredTranscriptRecord | null): number {
  if (durationMs && durationMs > 0) return durationMs;
  return Math.max(0, ...(tr?.segments ?? []).map((s) => s.endMs));
}

export interface TimelineRequest {
  mediaFilePath: string;
  outputFilePath: string | null;
  timelineName: string;
  mode: TimelineMode;
  segments: { start: string; end: string }[];
  format: TimelineFormat;
}

// The request of `export_timeline`; the output goes next to the media file.
export function timelineRequest(
  mediaFilePath: string,
  timelineName: string,
  mode: TimelineMode,
  format: TimelineFormat,
  ranges: MsRange[],
  durationMs: number,
): TimelineRequest {
  return {
    mediaFilePath,
    outputFilePath: null,
    timelineName: timelineName.trim(),
    mode,
    segments: mergeRanges(ranges, durationMs).map((r) => ({ start: secondsText(r.startMs), end: secondsText(r.endMs) })),
    format,
  };
}

// `path` relative to the workspace folder `root` ("/"-separated), or null
// when it lies outside it.
export function workspaceRelative(root: string, path: string): string | null {
  const base = root.replace(/[\\/]+$/, "");
  if (!base || !path.startsWith(base) || !/^[\\/]/.test(path.slice(base.length))) return null;
  const rest = path.slice(base.length).replace(/^[\\/]+/, "").replace(/\\/g, "/");
  if (!rest || rest.split("/").includes("..")) return null;
  return rest;
}

// Each format's file extension (a JianYing draft is a ZIP archive); a
// format the native side adds fails the type check until it has one here.
const timelineExtensions: Record<TimelineFormat, string> = {
  otio: "otio",
  fcpxml: "fcpxml",
  xml: "xml",
  drt: "drt",
  jianying: "zip",
};

// Where a timeline goes unless the user says otherwise: beside the media,
// under its name ("timeline" for a name of dots only), with the format's
// extension.
export function timelineOutput(mediaFilePath: string, format: TimelineFormat): string {
  const slash = mediaFilePath.lastIndexOf("/");
  const dir = slash >= 0 ? mediaFilePath.slice(0, slash + 1) : "";
  const name = mediaFilePath.slice(slash + 1);
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  return `${dir}${stem.replace(/\./g, "").trim() ? stem : "timeline"}.${timelineExtensions[format]}`;
}
