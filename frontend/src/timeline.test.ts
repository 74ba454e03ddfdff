import { describe, expect, it } from "vitest";
import type { StoredTranscriptRecord, StoredTranscriptSegment } from "./generated/bindings";
import { hasText, t } from "./i18n/texts";
import { chosenRanges, deletedRanges, highlightedRanges, keptHighlights, keptRanges, mediaDurationMs, mergeRanges, secondsText, timelineFormats, timelineOutput, timelineRequest, workspaceRelative } from "./timeline";

function segment(id: number, text: string, words: [string, number, number][], startMs: number, endMs: number): StoredTranscriptSegment {
  return {
    id, segmentIndex: id, speakerId: null, speakerName: null, speakerSetByHand: false, startMs, endMs, text,
    words: words.map(([word, s, e], i) => ({ id: id * 100 + i, word, startMs: s, endMs: e, confidence: null })),
    deletedRanges: [], highlightedRanges: [],
  };
}

const s1 = segment(1, "so um we start", [["so", 0, 200], ["um", 900, 1100], ["we", 1150, 1300], ["start", 1300, 1700]], 0, 1700);
const s2 = segment(2, "再见", [["再", 2600, 2800], ["见", 2800, 3000]], 2600, 3000);
const record = (segments: StoredTranscriptSegment[]): StoredTranscriptRecord => ({
  transcriptId: 1, mediaFileId: 1, language: "en", status: "completed", plainText: "", speakers: [], segments, updatedAt: 0,
});

describe("timeline ranges", () => {
  it.each([
    ["unsorted and overlapping", [[3000, 4000], [500, 1500], [1000, 2000]], 10000, [[500, 2000], [3000, 4000]]],
    ["touching ranges join", [[0, 1000], [1000, 1500]], 10000, [[0, 1500]]],
    ["one inside another", [[0, 5000], [1000, 2000]], 10000, [[0, 5000]]],
    ["clamped to the media", [[-500, 300], [9000, 12000]], 10000, [[0, 300], [9000, 10000]]],
    ["empty, reversed and outside dropped", [[400, 400], [800, 600], [11000, 12000]], 10000, []],
  ])("%s", (_name, given, duration, want) => {
    const ranges = (given as number[][]).map(([startMs, endMs]) => ({ startMs, endMs }));
    expect(mergeRanges(ranges, duration as number).map((r) => [r.startMs, r.endMs])).toEqual(want);
  });

  it.each([
    ["a word and a pause cut", [[1400, 2900], [10100, 12600]], 15000, [[0, 1400], [2900, 10100], [12600, 15000]]],
    ["cuts at both ends", [[0, 500], [14000, 16000]], 15000, [[500, 14000]]],
    ["a sliver between two cuts goes with them", [[1000, 2000], [2020, 3000]], 5000, [[0, 1000], [3000, 5000]]],
    ["nothing cut: the whole media", [], 5000, [[0, 5000]]],
    ["everything cut", [[0, 5000]], 5000, []],
    ["no duration known", [[0, 100]], 0, []],
  ])("kept of the cut: %s", (_name, removed, duration, want) => {
    const ranges = (removed as number[][]).map(([startMs, endMs]) => ({ startMs, endMs }));
    expect(keptRanges(ranges, duration as number).map((r) => [r.startMs, r.endMs])).toEqual(want);
  });

  it("does not change the ranges it was given", () => {
    const given = [{ startMs: 0, endMs: 1000 }, { startMs: 500, endMs: 2000 }];
    mergeRanges(given, 5000);
    expect(given[0]).toEqual({ startMs: 0, endMs: 1000 });
  });

  it("takes the deleted words, deleted pauses and whole deleted segments without words", () => {
    const a = { ...s1, deletedRanges: [{ id: 1, segmentId: 1, startOffset: 3, endOffset: 8, text: "um we" }] };
    const bare = { ...segment(3, "applause", [], 3200, 4000), deletedRanges: [{ id: 2, segmentId: 3, startOffset: 0, endOffset: 8, text: "applause" }] };
    const kept = segment(4, "kept", [], 4000, 4500);
    const got = deletedRanges(record([a, s2, bare, kept]), ["1:103", "nope"]);
    expect(mergeRanges(got, 5000)).toEqual([
      { startMs: 900, endMs: 1300 },
      { startMs: 1700, endMs: 2600 },
      { startMs: 3200, endMs: 4000 },
    ]);
  });

  // A word without text (the blank a recogniser keeps between words, or
  // what a correction emptied) has a time of its own and goes with the words
  // beside it in its segment when every one of them is marked.
  const blanks = segment(5, "so we go", [[" ", 0, 300], ["so", 300, 600], [" ", 600, 900], ["we", 900, 1200], ["", 1200, 1500], ["go", 1500, 1800], ["  ", 1800, 2400]], 0, 2400);
  const emptied = segment(6, "x go", [["", 3000, 3400], ["", 3400, 3800], ["x", 3800, 4000], [" ", 4000, 4100], ["go", 4100, 4500]], 3000, 4500);
  it.each([
    ["every word: the whole segment", blanks, [[0, 8]], [[0, 2400]]],
    ["two words: the blank between them and the one before the first", blanks, [[0, 5]], [[0, 1200]]],
    ["the last word: the blank after it", blanks, [[6, 8]], [[1500, 2400]]],
    ["a word between kept ones: no blank", blanks, [[3, 5]], [[900, 1200]]],
    ["a word and the one two on: the kept one's blanks stay", blanks, [[0, 2], [6, 8]], [[0, 600], [1500, 2400]]],
    ["a corrected word: the words the correction emptied before it", emptied, [[0, 1]], [[3000, 4000]]],
  ])("the deleted times of %s", (_name, seg, marks, want) => {
    const marked = { ...seg, deletedRanges: (marks as number[][]).map(([startOffset, endOffset], i) => ({ id: i, segmentId: seg.id, startOffset, endOffset, text: seg.text.slice(startOffset, endOffset) })) };
    const lit = { ...seg, highlightedRanges: marked.deletedRanges };
    const times = (ranges: { startMs: number; endMs: number }[]) => mergeRanges(ranges, 10000).map((r) => [r.startMs, r.endMs]);
    expect(times(deletedRanges(record([marked]), []))).toEqual(want);
    expect(times(highlightedRanges(record([lit])))).toEqual(want);
  });

  it("takes the blanks between chosen words along", () => {
    const picked = new Map([[5, new Set([1, 3, 5])]]);
    expect(mergeRanges(chosenRanges(record([blanks]), picked), 10000)).toEqual([{ startMs: 0, endMs: 2400 }]);
    expect(mergeRanges(chosenRanges(record([blanks]), new Map([[5, new Set([3])]])), 10000)).toEqual([{ startMs: 900, endMs: 1200 }]);
  });

  it("keeps the chosen words, else the transcript's highlighted words", () => {
    const lit = { ...s2, highlightedRanges: [{ id: 1, segmentId: 2, startOffset: 1, endOffset: 2, text: "见" }] } as StoredTranscriptSegment;
    const tr = record([s1, lit]);
    expect(keptHighlights(tr, new Map([[1, new Set([3, 0])]])).sort((x, y) => x.startMs - y.startMs)).toEqual([
      { startMs: 0, endMs: 200 },
      { startMs: 1300, endMs: 1700 },
    ]);
    expect(keptHighlights(tr, new Map())).toEqual([{ startMs: 2800, endMs: 3000 }]);
  });

  it("writes seconds as the export reads them", () => {
    expect([0, 1500, 4000, 125, 61999.6].map(secondsText)).toEqual(["0", "1.5", "4", "0.125", "62"]);
  });

  it("falls back to the transcript's end when the media length is unknown", () => {
    expect(mediaDurationMs(9000, record([s1]))).toBe(9000);
    expect(mediaDurationMs(null, record([s1, s2]))).toBe(3000);
    expect(mediaDurationMs(0, null)).toBe(0);
  });

  it("builds the request with sorted, merged ranges as texts and the output beside the media", () => {
    const req = timelineRequest("/m/a.mp4", "  Cut 1 ", "delete", "fcpxml", [{ startMs: 3000, endMs: 5000 }, { startMs: 1500, endMs: 4000 }, { startMs: 0, endMs: 100 }], 4500);
    expect(req).toEqual({
      mediaFilePath: "/m/a.mp4",
      outputFilePath: null,
      timelineName: "Cut 1",
      mode: "delete",
      segments: [{ start: "0", end: "0.1" }, { start: "1.5", end: "4.5" }],
      format: "fcpxml",
    });
  });
});

describe("timeline formats", () => {
  it("offers the native side's formats in its order, each with its label in both languages", () => {
    expect([...timelineFormats]).toEqual(["otio", "fcpxml", "xml", "drt", "jianying"]);
    for (const f of timelineFormats) {
      const key = `main.timelineFormat.${f}`;
      expect(hasText(key)).toBe(true);
      if (!hasText(key)) continue;
      expect(t(key, {}, "en")).not.toBe(key);
      expect(t(key, {}, "zh")).not.toBe(t(key, {}, "en"));
    }
  });

  it.each([
    ["otio", "/m/a.mp4", "/m/a.otio"],
    ["fcpxml", "/m/a.b.mp4", "/m/a.b.fcpxml"],
    ["xml", "/m/...mov", "/m/timeline.xml"],
    ["drt", "a.mov", "a.drt"],
    ["jianying", "/m/clip.mp4", "/m/clip.zip"],
  ] as const)("writes %s beside the media under its extension", (format, media, output) => {
    expect(timelineOutput(media, format)).toBe(output);
  });
});

describe("workspace paths", () => {
  it.each([
    ["/media/ws", "/media/ws/a.fcpxml", "a.fcpxml"],
    ["/media/ws/", "/media/ws/sub/a.otio", "sub/a.otio"],
    ["/media/ws", "/media/ws2/a.otio", null],
    ["/media/ws", "/media/ws", null],
    ["/media/ws", "/media/ws/../x.otio", null],
    ["", "/a.otio", null],
  ])("%s + %s", (root, path, want) => {
    expect(workspaceRelative(root, path)).toBe(want);
  });
});
