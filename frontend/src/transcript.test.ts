import { describe, expect, it } from "vitest";
import type { StoredTranscriptRecord, StoredTranscriptSegment } from "./generated/bindings";
import { cleanWordText, correctionPair, findInText, gapDeleted, gaps, inverseEdit, isDeleted, markChanges, placeWords, rangesForWords, shiftMark, smartRemovalKeys, storedGapKeys } from "./transcript";

function segment(id: number, text: string, words: [string, number, number][], startMs: number, endMs: number): StoredTranscriptSegment {
  return {
    id,
    segmentIndex: id,
    speakerId: null,
    speakerName: null,
    speakerSetByHand: false,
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
    ["Latin with diacritics", "Bis ÜBERMORGEN", "übermorgen", [[4, 14]]],
    ["Greek, a final sigma typed", "στην ΑΘΗΝΑΣ", "αθηνας", [[5, 11]]],
    ["Greek, a final sigma in the text", "στην αθηνας", "ΑΘΗΝΑΣ", [[5, 11]]],
    ["Cyrillic after a character whose lower case is longer", "İzmir и Москва", "москва", [[8, 14]]],
    ["Armenian", "Երևան", "երևան", [[0, 5]]],
    ["Turkish dotted capital I", "in İSTANBUL", "istanbul", [[3, 11]]],
    ["German capital sharp s", "STRAẞE", "straße", [[0, 6]]],
    ["CJK unchanged", "東京タワー", "京タ", [[1, 3]]],
    ["digits", "Take 2024", "2024", [[5, 9]]],
    ["outside the BMP, offsets in UTF-16 units", "😀 ΑΘΗΝΑ", "αθηνα", [[3, 8]]],
  ] as const)("%s", (_, text, needle, want) => {
    expect(findInText(text, needle)).toEqual(want);
  });
});

describe("a typed correction", () => {
  // The source text must occur once in the segment: a repeated word takes
  // the fewest neighbouring characters along, right first, then left.
  it.each([
    ["a word that occurs once", "we met in the studeo today", [14, 20], "studio", "studeo", "studio"],
    ["a repeated word takes the next characters along, then those before it", "check the levels and check the mics", [21, 26], "test", " check ", " test "],
    ["the first of two takes the characters after it", "check the levels and check the mics", [0, 5], "test", "check the l", "test the l"],
    ["a repeated word at the end takes the characters before it", "set it and set", [11, 14], "sit", " set", " sit"],
    ["overlapping matches count", "aaa", [1, 2], "b", "aaa", "aba"],
    ["Chinese text without spaces", "在达芬楚中在达芬楚中", [6, 9], "达芬奇", "中在达芬楚中", "中在达芬奇中"],
    ["characters outside the BMP count as one", "😀 ab 😀 ab", [9, 11], "cd", " 😀 ab", " 😀 cd"],
  ] as const)("%s", (_, text, [start, end], replacement, wrong, correct) => {
    const pair = correctionPair(text, start, end, replacement);
    expect(pair).toEqual({ wrong, correct });
    // The store finds it exactly once, where the word is.
    const at = text.indexOf(pair.wrong);
    expect(text.indexOf(pair.wrong, at + 1)).toBe(-1);
    expect(at).toBeLessThanOrEqual(start);
    expect(at + pair.wrong.length).toBeGreaterThanOrEqual(end);
  });

  it("takes the typed text without control characters or blanks around it", () => {
    expect(cleanWordText("  New\tYork\n")).toBe("New York");
    expect(cleanWordText(" \u0007 ")).toBe("");
  });

  it("undoes an edit with the old text over the new one's place", () => {
    expect(inverseEdit({ segment: 3, start: 4, end: 9, was: "check", text: "test" })).toEqual({ segment: 3, start: 4, end: 8, was: "test", text: "check" });
  });

  // "check the levels and check the mics": the second "check" [21, 26)
  // becomes "test", one unit shorter.
  it.each([
    ["a mark before the word stays", [4, 9], [4, 9]],
    ["a mark ending where the word begins stays", [17, 21], [17, 21]],
    ["a mark after the word moves along", [31, 35], [30, 34]],
    ["a mark starting where the word ends moves along", [26, 30], [25, 29]],
    ["a mark over the word covers the new text", [21, 26], [21, 25]],
    ["a mark over more than the word keeps its ends", [17, 35], [17, 34]],
    ["a mark starting inside the word starts with the new text", [23, 30], [21, 29]],
    ["a mark ending inside the word ends with the new text", [17, 24], [17, 25]],
  ] as const)("%s", (_, [a, b], [c, d]) => {
    expect(shiftMark({ startOffset: a, endOffset: b }, 21, 26, 4)).toEqual({ startOffset: c, endOffset: d });
  });

  it("a mark inside a word that becomes nothing is gone", () => {
    expect(shiftMark({ startOffset: 22, endOffset: 24 }, 21, 26, 0)).toBeNull();
  });

  it("lists the marks to take away and to add, each once", () => {
    const m = (a: number, b: number) => ({ startOffset: a, endOffset: b });
    expect(markChanges([m(1, 2), m(21, 31), m(21, 31)], [m(1, 2), m(30, 34), m(30, 34)])).toEqual({ drop: [m(21, 31)], add: [m(30, 34)] });
    expect(markChanges([m(1, 2)], [m(1, 2)])).toEqual({ drop: [], add: [] });
  });
});
