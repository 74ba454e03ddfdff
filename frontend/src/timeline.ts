// The timeline export's view logic: the ranges the transcript editor sends
// (what is deleted, or what the user chose), merged and clamped to the
// media, and the request built from them.
import { timelineFormatValues, type StoredTranscriptRecord, type StoredTranscriptSegment, type TimelineFormat } from "./generated/bindings";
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

// The times of a segment's marked words: `marked` says it of a word with
// text, by its offsets in the segment's text (a segment with no word placed
// in its text counts as a whole, over the whole text). A word without text
// (the blank a recogniser keeps between words, or what a correction emptied)
// has a time but nothing to mark: it goes with the words beside it in its
// segment when every one of them that it has is marked, so a cut through
// whole words leaves no breath of theirs behind.
function markedTimes(seg: StoredTranscriptSegment, marked: (start: number, end: number, index: number) => boolean): MsRange[] {
  const placed = placeWords(seg);
  const spoken = placed.filter((p) => p.end > p.start).map((p) => p.index);
  if (spoken.length === 0 && marked(0, seg.text.length, -1)) return [{ startMs: seg.startMs, endMs: seg.endMs }];
  const hit = (i: number) => marked(placed[i].start, placed[i].end, i);
  const blankGoes = (i: number) => {
    const before = spoken.filter((j) => j < i).at(-1);
    const after = spoken.find((j) => j > i);
    return spoken.length > 0 && (before === undefined || hit(before)) && (after === undefined || hit(after));
  };
  return wordRuns(
    placed.map((p) => p.word),
    (i) => hit(i) || (placed[i].end === placed[i].start && blankGoes(i)),
  );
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
  for (const seg of tr.segments) out.push(...markedTimes(seg, (start, end) => isDeleted(seg, start, end)));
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
    out.push(...markedTimes(seg, (start, end) => end > start && marked.some((r) => r.startOffset < end && r.endOffset > start)));
  }
  return out;
}

// The times of the chosen words (segment id -> word indices).
export function chosenRanges(tr: StoredTranscriptRecord, chosen: Map<number, Set<number>>): MsRange[] {
  const out: MsRange[] = [];
  for (const seg of tr.segments) {
    const picked = chosen.get(seg.id);
    if (picked?.size) out.push(...markedTimes(seg, (_start, _end, index) => picked.has(index)));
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
