// What the editor takes from an AI reply and from a search: a proposed range
// is applied only where the reply's text is the transcript's text at that
// range (the others are shown as left out), and a search's words lead to
// the word that holds them, in reading order.
import { describe, expect, it } from "vitest";
import type { StoredTranscriptRecord, StoredTranscriptSegment } from "../generated/bindings";
import { wordHits } from "../transcript";
import { duplicateReviewView, rangeMatches, reviewMarks, type DuplicateReview } from "./ai-review";

function segment(id: number, text: string, startMs: number): StoredTranscriptSegment {
  const words = text.split(" ").map((w, i) => ({ id: id * 100 + i, word: i ? ` ${w}` : w, startMs: startMs + i * 400, endMs: startMs + i * 400 + 350, confidence: null }));
  return { id, segmentIndex: id, speakerId: null, speakerName: null, speakerSetByHand: false, startMs, endMs: startMs + words.length * 400, text, words, deletedRanges: [], highlightedRanges: [] };
}

const transcript: StoredTranscriptRecord = {
  transcriptId: 1,
  mediaFileId: 1,
  language: "en",
  status: "completed",
  plainText: "",
  speakers: [],
  segments: [segment(7, "hello world hello world and more", 14_600), segment(8, "so today we are in the studio", 30_000), segment(9, "the studio is ready", 40_000)],
  updatedAt: 0,
};

describe("AI duplicate proposals", () => {
  const range = (sentenceIndex: number, startOffset: number, endOffset: number, text: string) => ({ sentenceIndex, startOffset, endOffset, text });
  const review: DuplicateReview = {
    segmentIds: [7, 8, 9],
    ranges: [
      range(0, 0, 12, "hello world "), // the text at its place
      range(1, 0, 29, "hello world "), // 12 characters named, a whole segment struck
      range(0, 1, 13, "hello world "), // one place off
      range(2, 0, 0, ""), // nothing
      range(5, 0, 3, "the"), // no such segment
    ],
  };

  it.each([
    [0, true],
    [1, false],
    [2, false],
    [3, false],
    [4, false],
  ])("range %i applies: %s", (i, want) => {
    expect(rangeMatches(review, review.ranges[i], transcript)).toBe(want);
  });

  it("marks only the ranges whose text is there, in the transcript as it stands", () => {
    expect(reviewMarks(review, transcript)).toEqual([{ segmentId: 7, startOffset: 0, endOffset: 12, text: "hello world " }]);
    // A segment changed since the reply: its range no longer fits.
    const edited = { ...transcript, segments: [{ ...transcript.segments[0], text: "hullo world hello world and more" }, ...transcript.segments.slice(1)] };
    expect(reviewMarks(review, edited)).toEqual([]);
    expect(reviewMarks(review, null)).toEqual([]);
  });

  it("shows the proposals it leaves out", () => {
    const el = duplicateReviewView(review, transcript, () => {}, () => {});
    expect([...el.querySelectorAll(":scope > ul li")].map((li) => li.textContent)).toEqual(["hello world "]);
    expect([...el.querySelectorAll("#duplicate-mismatch li")].length).toBe(4);
    expect(el.querySelector("#duplicate-mismatch p")?.textContent).toContain("4");
  });
});

describe("search hits in the transcript", () => {
  it.each([
    ["studio", undefined, [["w:8:6", 32_400], ["w:9:1", 40_400]]],
    ["studio", 9, [["w:9:1", 40_400]]],
    ["hello world", 7, [["w:7:0", 14_600], ["w:7:2", 15_400]]],
    ["tudi", undefined, [["w:8:6", 32_400], ["w:9:1", 40_400]]],
    ["harbour", undefined, []],
    ["", undefined, []],
  ])("%s in segment %s", (needle, seg, want) => {
    expect(wordHits(transcript, needle as string, seg as number | undefined).map((h) => [h.key, h.startMs])).toEqual(want);
  });
});
