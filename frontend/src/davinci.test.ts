import { describe, expect, it } from "vitest";
import { insertClipsRequest, keptRanges, timelineRequest } from "./davinci";
import type { StoredTranscriptRecord, StoredTranscriptSegment } from "./generated/bindings";

const seg = (id: number, text: string, startMs: number, endMs: number): StoredTranscriptSegment => ({
  id, segmentIndex: id, speakerId: null, speakerName: null, speakerSetByHand: false, startMs, endMs, text, words: null, deletedRanges: [], highlightedRanges: [],
});
const transcript: StoredTranscriptRecord = {
  transcriptId: 1, mediaFileId: 1, language: "en", status: "completed", plainText: "", speakers: [], updatedAt: 0,
  segments: [seg(1, "Hello there.", 0, 1500), seg(2, "  ", 1500, 1800), seg(3, "Second take.", 2000, 4000)],
};

describe("kept ranges", () => {
  it("keeps what is not deleted, inside the media", () => {
    const cases: [string, { startMs: number; endMs: number }[], number, { startMs: number; endMs: number }[]][] = [
      ["nothing deleted", [], 5000, [{ startMs: 0, endMs: 5000 }]],
      ["a deleted middle", [{ startMs: 1000, endMs: 2000 }], 5000, [{ startMs: 0, endMs: 1000 }, { startMs: 2000, endMs: 5000 }]],
      ["overlapping deletions at both ends", [{ startMs: 4000, endMs: 9000 }, { startMs: 0, endMs: 500 }, { startMs: 300, endMs: 800 }], 5000, [{ startMs: 800, endMs: 4000 }]],
      ["everything deleted", [{ startMs: 0, endMs: 5000 }], 5000, []],
    ];
    for (const [what, deleted, duration, kept] of cases) expect(keptRanges("delete", deleted, duration), what).toEqual(kept);
  });

  it("keeps the chosen ranges themselves in highlight mode", () => {
    expect(keptRanges("highlight", [{ startMs: 3000, endMs: 3500 }, { startMs: 100, endMs: 200 }, { startMs: 150, endMs: 400 }], 5000)).toEqual([
      { startMs: 100, endMs: 400 },
      { startMs: 3000, endMs: 3500 },
    ]);
  });
});

describe("requests", () => {
  it("names a timeline of the kept ranges in seconds", () => {
    expect(timelineRequest("  Rough cut ", "/m/a.mp4", [{ startMs: 0, endMs: 1250 }])).toEqual({
      name: "Rough cut",
      highlights: [{ clipPath: "/m/a.mp4", inSeconds: 0, outSeconds: 1.25 }],
    });
  });

  it("gives each clip the segments over it, cut to the clip, blank ones left out", () => {
    const r = insertClipsRequest("/m/a.mp4", transcript, [{ startMs: 1000, endMs: 3000 }], true);
    expect(r).toEqual({
      sourceFilePath: "/m/a.mp4",
      compactTimeline: true,
      autoAddSubtitles: true,
      clips: [
        {
          startSeconds: 1,
          endSeconds: 3,
          text: "Hello there. Second take.",
          subtitles: [
            { startSeconds: 1, endSeconds: 1.5, text: "Hello there." },
            { startSeconds: 2, endSeconds: 3, text: "Second take." },
          ],
        },
      ],
    });
    expect(insertClipsRequest("/m/a.mp4", null, [{ startMs: 0, endMs: 10 }], false).clips[0]).toEqual({ startSeconds: 0, endSeconds: 0.01, text: "", subtitles: [] });
  });

  // A segment cut in two by deleted words: each clip's subtitle holds the
  // words heard in it, not the words cut away.
  it.each([
    ["the words before the cut", { startMs: 0, endMs: 900 }, "so"],
    ["the words after it", { startMs: 1100, endMs: 1700 }, "we start"],
    ["a clip over the whole segment", { startMs: 0, endMs: 1700 }, "so um we start"],
    ["a clip past the segment's words", { startMs: 1700, endMs: 1800 }, null],
  ])("gives a clip the subtitle of %s", (_what, clip, text) => {
    const words = [["so", 0, 200], ["um", 900, 1100], ["we", 1150, 1300], ["start", 1300, 1700]] as const;
    const cut = { ...seg(1, "so um we start", 0, 1800), words: words.map(([word, startMs, endMs], i) => ({ id: i, word, startMs, endMs, confidence: null })) };
    const r = insertClipsRequest("/m/a.mp4", { ...transcript, segments: [cut] }, [clip], true);
    expect((r.clips[0].subtitles ?? []).map((x) => x.text)).toEqual(text === null ? [] : [text]);
    expect(r.clips[0].text).toBe(text ?? "");
  });
});
