// The DaVinci Resolve link's view logic: the transcript's kept ranges as a
// new timeline or as clips with their subtitles for the connected plug-in.
import type { DavinciCreateTimelineRequest, DavinciInsertClipsRequest, StoredTranscriptRecord } from "./generated/bindings";
import { mergeRanges, type MsRange, type TimelineMode } from "./timeline";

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

// One clip per kept range; its text and subtitles are the transcript's
// segments that overlap it, cut to the range.
export function insertClipsRequest(
  mediaPath: string,
  tr: StoredTranscriptRecord | null,
  kept: MsRange[],
  autoAddSubtitles: boolean,
): DavinciInsertClipsRequest {
  const clips = kept.map((r) => {
    const subtitles = (tr?.segments ?? [])
      .filter((s) => s.text.trim() && s.startMs < r.endMs && s.endMs > r.startMs)
      .map((s) => ({ startSeconds: seconds(Math.max(s.startMs, r.startMs)), endSeconds: seconds(Math.min(s.endMs, r.endMs)), text: s.text.trim() }))
      .filter((s) => s.endSeconds > s.startSeconds);
    return {
      startSeconds: seconds(r.startMs),
      endSeconds: seconds(r.endMs),
      text: subtitles.map((s) => s.text).join(" "),
      subtitles,
    };
  });
  return { sourceFilePath: mediaPath, clips, compactTimeline: true, autoAddSubtitles };
}
