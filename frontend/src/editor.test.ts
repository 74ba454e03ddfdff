// The editor's view logic: the history's steps and segment renames, the
// selection's ranges, the removal settings as the run reads them, the file
// list's kinds, the analysis marks' names and places, the timeline's output.
import { describe, expect, it } from "vitest";
import type { IndexedMediaAsset, StoredTranscriptRecord, StoredTranscriptSegment, TaskExecutionListItem } from "./generated/bindings";
import { addedRanges, renameGapKey, renameSegment, rightOfWord, runSteps, unmergeSteps, type Step } from "./history";
import { extendTo, splitChosen, toggle, emptySelection } from "./selection";
import { cleanWords, fillerKey, readRemovalSettings, defaultRemovalSettings } from "./pages/smart-removal";
import { failedIndexPaths, fileInfo } from "./file_info";
import { emotionName, markPlace, soundEventName } from "./analysis_marks";
import { timelineOutput } from "./timeline";
import { setLanguage } from "./i18n/texts";

function seg(id: number, words: string[], speakerName: string | null = null): StoredTranscriptSegment {
  return {
    id, segmentIndex: id, speakerId: null, speakerName, speakerSetByHand: false, startMs: id * 1000, endMs: id * 1000 + 900, text: words.join(" "),
    words: words.map((w, i) => ({ id: id * 10 + i, word: w, startMs: id * 1000 + i * 100, endMs: id * 1000 + i * 100 + 90, confidence: null })),
    deletedRanges: [], highlightedRanges: [],
  };
}
const tr = (...segments: StoredTranscriptSegment[]): StoredTranscriptRecord => ({ transcriptId: 1, mediaFileId: 1, language: "en", status: "completed", plainText: "", speakers: [], updatedAt: 0, segments });

describe("history", () => {
  it.each([
    ["start-7", "start-9"],
    ["7-8", "9-8"],
    ["6-7", "6-9"],
    ["7:71", "9:71"],
    ["17-8", "17-8"],
    ["start-77", "start-77"],
    ["other", "other"],
  ])("renames segment 7 to 9 in the gap key %s", (key, want) => {
    expect(renameGapKey(key, 7, 9)).toBe(want);
  });

  it("renames a segment in every kind of step", () => {
    const steps: Step[] = [
      { t: "mark", ranges: [{ segmentId: 7, startOffset: 0, endOffset: 2, text: "hi" }, { segmentId: 3, startOffset: 0, endOffset: 1, text: "a" }] },
      { t: "gaps", keys: ["7-8"], deleted: true },
      { t: "split", wordId: 70, right: 7 },
      { t: "merge", left: 6, right: 7 },
      { t: "speaker", segment: 7, name: "Ann" },
    ];
    expect(steps.map((x) => renameSegment(x, 7, 9))).toEqual([
      { t: "mark", ranges: [{ segmentId: 9, startOffset: 0, endOffset: 2, text: "hi" }, { segmentId: 3, startOffset: 0, endOffset: 1, text: "a" }] },
      { t: "gaps", keys: ["9-8"], deleted: true },
      { t: "split", wordId: 70, right: 9 },
      { t: "merge", left: 6, right: 9 },
      { t: "speaker", segment: 9, name: "Ann" },
    ]);
  });

  it("takes a merge back: a split after the left one's last word, then the right one's speaker and marks", () => {
    const right = { ...seg(2, ["again"], "Bob"), deletedRanges: [{ id: 1, segmentId: 2, startOffset: 0, endOffset: 5, text: "again" }] };
    expect(unmergeSteps(tr(seg(1, ["hello", "world"], "Ann"), right), 1, 2)).toEqual([
      { t: "split", wordId: 11, right: 2 },
      { t: "speaker", segment: 2, name: "Bob", byHand: false },
      { t: "mark", ranges: [{ segmentId: 2, startOffset: 0, endOffset: 5, text: "again" }] },
    ]);
    // The same speaker needs no step; a left segment without words cannot be split.
    expect(unmergeSteps(tr(seg(1, ["a"], "Ann"), seg(2, ["b"], "Ann")), 1, 2)).toEqual([{ t: "split", wordId: 10, right: 2 }]);
    expect(unmergeSteps(tr({ ...seg(1, []), words: [] }, seg(2, ["b"])), 1, 2)).toBeNull();
  });

  it("finds the ranges an edit added as the store keeps them", () => {
    const before = tr({ ...seg(1, ["a", "b"]), deletedRanges: [{ id: 1, segmentId: 1, startOffset: 0, endOffset: 1, text: "a" }] });
    const after = tr({ ...seg(1, ["a", "b"]), deletedRanges: [{ id: 1, segmentId: 1, startOffset: 0, endOffset: 1, text: "a" }, { id: 2, segmentId: 1, startOffset: 2, endOffset: 3, text: "b", removalType: "filler" }] });
    expect(addedRanges(before, after)).toEqual([{ segmentId: 1, startOffset: 2, endOffset: 3, text: "b" }]);
    expect(addedRanges(after, after)).toEqual([]);
  });

  it("runs the steps after a split with its new right half", async () => {
    const renamed: [number, number][] = [];
    const sent: Step[] = [];
    const split = tr(seg(1, ["a"]), seg(55, ["b"]));
    await runSteps(
      [{ t: "split", wordId: 10, right: 2 }, { t: "speaker", segment: 2, name: "Bob" }],
      async (st) => (sent.push(st), st.t === "split" ? split : null),
      (from, to) => renamed.push([from, to]),
    );
    expect(sent[1]).toEqual({ t: "speaker", segment: 55, name: "Bob" });
    expect(renamed).toEqual([[2, 55]]);
    expect(rightOfWord(split, 10)).toBe(55);
    expect(rightOfWord(split, 550)).toBe(null);
  });
});

describe("selection", () => {
  const items = ["w:1:0", "g:1:10", "w:1:1", "w:2:0", "g:2-3"];
  it("toggles one item and chooses runs from the anchor either way", () => {
    let sel = toggle(emptySelection(), "g:1:10");
    sel = extendTo(sel, items, "w:2:0");
    expect([...sel.chosen]).toEqual(["g:1:10", "w:1:1", "w:2:0"]);
    sel = extendTo(sel, items, "w:1:0");
    expect([...sel.chosen]).toEqual(["w:1:0", "g:1:10"]);
    expect(toggle(sel, "w:1:0").chosen.has("w:1:0")).toBe(false);
    // Without an anchor the run is the item alone.
    expect([...extendTo(emptySelection(), items, "w:1:1").chosen]).toEqual(["w:1:1"]);
  });
  it("splits the chosen items into words per segment and pauses", () => {
    const { words, gaps } = splitChosen(["w:1:0", "g:1:10", "w:1:2", "w:2:0", "g:2-3"]);
    expect([...words].map(([k, v]) => [k, [...v]])).toEqual([[1, [0, 2]], [2, [0]]]);
    expect(gaps).toEqual(["1:10", "2-3"]);
  });
});

describe("removal settings", () => {
  it("reads a whole stored record, clamped, and falls back to the defaults otherwise", () => {
    const d = defaultRemovalSettings();
    expect(readRemovalSettings(null)).toEqual(d);
    expect(readRemovalSettings({ pause: { minDurationMs: 100 } })).toEqual(d);
    const stored = {
      pause: { minDurationMs: -5, prefixPaddingMs: 0, suffixPaddingMs: 9000 },
      filler: { words: [" Um ", "um", ""], prefixOffset: 0, suffixOffset: 0 },
      duplicate: { minLength: 1, maxFrequency: 50, prefixOffset: 0, suffixOffset: 0 },
    };
    expect(readRemovalSettings(stored)).toEqual({
      pause: { minDurationMs: 0, prefixPaddingMs: 0, suffixPaddingMs: 3000 },
      filler: { words: ["Um"], prefixOffset: 0, suffixOffset: 0 },
      duplicate: { minLength: 2, maxFrequency: 20, prefixOffset: 0, suffixOffset: 0 },
    });
    expect(cleanWords([" ", ""])).toEqual(d.filler.words);
    expect(fillerKey("Um,")).toBe("um");
    expect(fillerKey("那个，")).toBe("那个");
  });
});

describe("file list", () => {
  const asset = (mediaType: string, durationMs: number | null): IndexedMediaAsset => ({ mediaFileId: 1, relativePath: "x", mediaType, durationMs, derivedAudioPath: null, peaksJsonPath: null, metadata: {} });
  it("names each file's kind, duration and key frame", () => {
    expect(fileInfo("a.mov", asset("video", 3000), { thumbnailPath: "/w/.brelvo/t.png" } as never, false)).toEqual({ kind: "video", indexed: true, durationMs: 3000, thumbnail: "/w/.brelvo/t.png" });
    expect(fileInfo("a.mp4", asset("audio", 1200), undefined, false)).toEqual({ kind: "audio", indexed: true, durationMs: 1200, thumbnail: null });
    expect(fileInfo("b.mov", null, undefined, true)).toEqual({ kind: "unreadable", indexed: false, durationMs: null, thumbnail: null });
    expect(fileInfo("c.mp4", null, undefined, false).kind).toBe("video");
    expect(fileInfo("c.wav", null, undefined, false).kind).toBe("audio");
  });
  it("knows the files whose newest index run failed", () => {
    const task = (id: string, status: string, path: string): TaskExecutionListItem =>
      ({ id, projectSpaceId: 1, taskType: "workspace_index", status, engineName: null, parametersJson: JSON.stringify({ relativePath: path }), resultJson: null, errorMessage: status === "failed" ? "no" : null, progress: 1, queuedAt: null, startedAt: null, completedAt: null, createdAt: 0, updatedAt: 0 }) as TaskExecutionListItem;
    // Newest first: b failed last, a was indexed again after a failure.
    expect([...failedIndexPaths([task("3", "failed", "b.mov"), task("2", "completed", "a.mov"), task("1", "failed", "a.mov")], "/w")]).toEqual(["b.mov"]);
  });
});

describe("analysis marks", () => {
  it("names emotions and sound events in the user's language", () => {
    setLanguage("zh");
    expect([emotionName(" hap "), emotionName("eu"), emotionName("xyz")]).toEqual(["开心", "平静", "xyz"]);
    expect(soundEventName({ eventId: "/m/04rlf", label: "music" })).toBe("音乐");
    setLanguage("en");
    expect(soundEventName({ eventId: "/m/04rlf", label: "music" })).toBe("Music");
    expect(soundEventName({ eventId: "/m/zzz", label: "door_knock" })).toBe("Door knock");
  });
  it("places a mark on the strip by its times", () => {
    expect(markPlace(1, 2, 4000)).toEqual({ left: 25, width: 25 });
    expect(markPlace(3, 9, 4000)).toEqual({ left: 75, width: 25 }); // cut at the end
    expect(markPlace(1, 1, 4000)).toEqual({ left: 25, width: 0.6 });
    expect(markPlace(1, 2, 0)).toBeNull();
  });
});

describe("timeline output", () => {
  it.each([
    ["/w/a.mp4", "fcpxml", "/w/a.fcpxml"],
    ["/w/take.one.mov", "otio", "/w/take.one.otio"],
    ["/w/a.mp4", "jianying", "/w/a.zip"],
    ["/w/..mp4", "xml", "/w/timeline.xml"],
  ] as const)("%s as %s goes to %s", (media, format, want) => {
    expect(timelineOutput(media, format)).toBe(want);
  });
});
