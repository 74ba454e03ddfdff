// The DaVinci Resolve link's view logic: the transcript's kept ranges as a
// new timeline or as clips with their subtitles for the connected plug-in.
import type { DavinciCreateTimelineRequest, DavinciInsertClipsRequest, StoredTranscriptRecord, StoredTranscriptSegment } from "./generated/bindings";
import { mergeRanges, type MsRange, type TimelineMode } from "./timeline";
import { placeWords } from "./transcript";

// What stays of the media: the chosen ranges themselves in highlight mode,
// everything outside the deleted ranges in delete mode; sorted and joined.
export function keptRanges(mode: TimelineMode, ranges: MsRange[], durationMs: number): MsRange[] {
  const merged = mergeRanges(ranges, durationMs);
  if (mode === "highlight") return merged;
  const out: MsRange[] = [];
  let at = 0;
  for (const r of merged) {
    if (r.startMs > at) out.push({ startMs: at, endMs: r.startMs });
    at = Math.max(at, r.endMs);
  }
  if (durationMs > at) out.push({ startMs: at, endMs: durationMs });
  return out;
}

const seconds = (ms: number) => Math.round(ms) / 1000;

export function timelineRequest(name: string, mediaPath: string, kept: MsRange[]): DavinciCreateTimelineRequest {
  return {
    name: name.trim(),
    highlights: kept.map((r) => ({ clipPath: mediaPath, inSeconds: seconds(r.startMs), outSeconds: seconds(r.endMs) })),
  };
}

// What of a segment is heard inside a range: the words whose middle lies
// in it, with the text between them (a segment without words counts as a
// whole), so a clip cut out of a segment does not carry the words cut away.
function textInside(s: StoredTranscriptSegment, r: MsRange): string {
  const placed = placeWords(s).filter((p) => p.end > p.start);
  if (!placed.length) return s.text.trim();
  const inside = placed.filter((p) => {
    const middle = (p.word.startMs + p.word.endMs) / 2;
    return middle >= r.startMs && middle < r.endMs;
  });
  return inside.length ? s.text.slice(inside[0].start, inside[inside.length - 1].end).trim() : "";
}

// One clip per kept range; its text and subtitles are the transcript's
// segments that overlap it, cut to the range: their times and the words
// heard in it.
export function insertClipsRequest(
  mediaPath: string,
  tr: StoredTranscriptRecord | null,
  kept: MsRange[],
  autoAddSubtitles: boolean,
): DavinciInsertClipsRequest {
  const clips = kept.map((r) => {
    const subtitles = (tr?.segments ?? [])
      .filter((s) => s.startMs < r.endMs && s.endMs > r.startMs)
      .map((s) => ({ startSeconds: seconds(Math.max(s.startMs, r.startMs)), endSeconds: seconds(Math.min(s.endMs, r.endMs)), text: textInside(s, r) }))
      .filter((s) => s.text && s.endSeconds > s.startSeconds);
    return {
      startSeconds: seconds(r.startMs),
      endSeconds: seconds(r.endMs),
      text: subtitles.map((s) => s.text).join(" "),
      subtitles,
    };
  });
  return { sourceFilePath: mediaPath, clips, compactTimeline: true, autoAddSubtitles };
}
