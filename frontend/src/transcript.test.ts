import { describe, expect, it } from "vitest";
import type { StoredTranscriptRecord, StoredTranscriptSegment } from "./generated/bindings";
import { findInText, gapDeleted, gaps, isDeleted, placeWords, rangesForWords, smartRemovalKeys, storedGapKeys } from "./transcript";

function segment(id: number, text: string, words: [string, number, number][], startMs: number, endMs: number): StoredTranscriptSegment {
  return {
    id,
    segmentIndex: id,
    speakerId: null,
    speakerName: null,
    startMs,
    endMs,
    text,
    words: words.map(([word, s, e], i) => ({ id: id * 100 + i, word, startMs: s, endMs: e, confidence: null })),
    deletedRanges: [],
    highlightedRanges: [],
  };
}

const s1 = segment(1, "so um we start", [["so", 0, 200], ["um", 900, 1100], ["we", 1150, 1300], ["start", 1300, 1700]], 0, 1700);
const s2 = segment(2, "再见", [["再", 2600, 2800], ["见", 2800, 3000]], 2600, 3000);
const record: StoredTranscriptRecord = {
  transcriptId: 1, mediaFileId: 1, language: "en", status: "completed", plainText: "", speakers: [], segments: [s1, s2], updatedAt: 0,
};

describe("transcript words", () => {
  it("places each word at its offsets in the text", () => {
    expect(placeWords(s1).map((p) => [p.start, p.end])).toEqual([[0, 2], [3, 5], [6, 8], [9, 14]]);
    expect(placeWords(s2).map((p) => [p.start, p.end])).toEqual([[0, 1], [1, 2]]);
  });

  it("joins neighbouring chosen words into one range and keeps others apart", () => {
    expect(rangesForWords(s1, [2, 1, 3])).toEqual([{ segmentId: 1, startOffset: 3, endOffset: 14, text: "um we start" }]);
    expect(rangesForWords(s1, [0, 2])).toEqual([
      { segmentId: 1, startOffset: 0, endOffset: 2, text: "so" },
      { segmentId: 1, startOffset: 6, endOffset: 8, text: "we" },
    ]);
  });

  it("a word missing from the text gives no range", () => {
    const odd = segment(3, "hello", [["bye", 0, 10]], 0, 10);
    expect(rangesForWords(odd, [0])).toEqual([]);
  });

  it("tells a deleted word by the segment's deleted ranges", () => {
    const s = { ...s1, deletedRanges: [{ id: 1, segmentId: 1, startOffset: 3, endOffset: 5, text: "um" }] };
    expect(isDeleted(s, 3, 5)).toBe(true);
    expect(isDeleted(s, 6, 8)).toBe(false);
  });
});

describe("pauses", () => {
  it("finds the pauses between words and between segments under smart removal's keys", () => {
    expect(gaps(record).map(({ key, startMs, endMs, alias }) => ({ key, startMs, endMs, alias }))).toEqual([
      { key: "1:100", startMs: 200, endMs: 900, alias: undefined },
      { key: "1-2", startMs: 1700, endMs: 2600, alias: "1:103" },
    ]);
  });

  it("keeps the pauses at least the given length, and the one before the first segment", () => {
    const late = { ...record, segments: [{ ...s1, startMs: 1200, words: s1.words!.map((w) => ({ ...w, startMs: w.startMs + 1200, endMs: w.endMs + 1200 })) }, s2] };
    expect(gaps(late, 800).map((g) => g.key)).toEqual(["start-1"]);
    expect(gaps(record, 800).map((g) => g.key)).toEqual(["1-2"]);
  });

  it("a pause stored under its old key still reads as deleted", () => {
    const between = gaps(record)[1];
    expect(gapDeleted(between, new Set(["1:103"]))).toBe(true);
    expect(storedGapKeys(between, new Set(["1:103", "1-2", "x"]))).toEqual(["1-2", "1:103"]);
  });

  it("smart removal takes the long pauses not yet deleted", () => {
    expect(smartRemovalKeys(gaps(record), [], 700)).toEqual(["1:100", "1-2"]);
    expect(smartRemovalKeys(gaps(record), ["1:103"], 800)).toEqual([]);
  });
});

describe("finding in a transcript", () => {
  it.each([
    ["a word, whatever its case", "So we START and start", "start", [[6, 11], [16, 21]]],
    ["a phrase across words", "hello big world", "big wo", [[6, 12]]],
    ["Chinese text without spaces", "我们再见吧再见", "再见", [[2, 4], [5, 7]]],
    ["nothing", "hello", "bye", []],
    ["an empty needle finds nothing", "hello", "", []],
  ] as const)("%s", (_, text, needle, want) => {
    expect(findInText(text, needle)).toEqual(want);
  });
});
