// The transcript's marked stretches as regions of the media timeline: the
// deleted words and pauses, and the highlighted words that are not deleted,
// each run joined and clamped to the media. Deleted time wins where both
// marks meet, so no two regions overlap (they may touch). The list is stored
// with the transcript and drawn along the waveform.
import type { StoredTranscriptRecord, TranscriptTimelineRegionTime } from "./generated/bindings";
import { deletedRanges, highlightedRanges, mergeRanges, type MsRange } from "./timeline";

// `ranges` less every part that `cut` covers (both sorted and joined).
export function subtractRanges(ranges: MsRange[], cut: MsRange[]): MsRange[] {
  const out: MsRange[] = [];
  for (const r of ranges) {
    let start = r.startMs;
    for (const c of cut) {
      if (c.endMs <= start || c.startMs >= r.endMs) continue;
      if (c.startMs > start) out.push({ startMs: start, endMs: c.startMs });
      start = Math.max(start, c.endMs);
    }
    if (start < r.endMs) out.push({ startMs: start, endMs: r.endMs });
  }
  return out;
}

export function timelineRegions(tr: StoredTranscriptRecord, deletedGapKeys: Iterable<string>, durationMs: number): TranscriptTimelineRegionTime[] {
  const whole = (ms: number) => Math.round(ms);
  const clampedWhole = (list: MsRange[]) =>
    mergeRanges(list.map((r) => ({ startMs: whole(r.startMs), endMs: whole(r.endMs) })), whole(durationMs));
  const deleted = clampedWhole(deletedRanges(tr, deletedGapKeys));
  const highlighted = subtractRanges(clampedWhole(highlightedRanges(tr)), deleted);
  const region = (regionType: "deleted" | "highlighted") => (r: MsRange, i: number): TranscriptTimelineRegionTime => ({
    regionType,
    regionId: `${regionType}-${i + 1}`,
    startMs: r.startMs,
    endMs: r.endMs,
  });
  return [...deleted.map(region("deleted")), ...highlighted.map(region("highlighted"))];
}

// Whether two lists hold the same regions (the store answers its own order).
export function sameRegions(a: TranscriptTimelineRegionTime[], b: TranscriptTimelineRegionTime[]): boolean {
  const key = (r: TranscriptTimelineRegionTime) => `${r.regionType}|${r.startMs}|${r.endMs}`;
  const ka = a.map(key).sort();
  const kb = b.map(key).sort();
  return ka.length === kb.length && ka.every((k, i) => k === kb[i]);
}
