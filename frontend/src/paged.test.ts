import { describe, expect, it } from "vitest";
import { Client } from "./client";
import { editorRecovery } from "./pages/recovery";
import { waveformMarks } from "./pages/waveform-marks";
import { FakeBridge, settle } from "./test/fake-bridge";
import { StatusLine } from "./view";
import type { StoredTranscriptRecord, StoredTranscriptSegment } from "./generated/bindings";
import type { Stacks } from "./history";
import { cosineDistance, rankByMeaning, textsEdited } from "./meaning";
import { isMissingFile, sessionRecord, sessionToOffer, type EditorSession } from "./recovery";
import { sameRegions, subtractRanges, timelineRegions } from "./regions";

function segment(id: number, text: string, words: [string, number, number][]): StoredTranscriptSegment {
  return {
    id, segmentIndex: id, speakerId: null, speakerName: null, speakerSetByHand: false, startMs: words[0][1], endMs: words[words.length - 1][2], text,
    words: words.map(([word, s, e], i) => ({ id: id * 100 + i, word, startMs: s, endMs: e, confidence: null })),
    deletedRanges: [], highlightedRanges: [],
  };
}
const record = (segments: StoredTranscriptSegment[]): StoredTranscriptRecord => ({
  transcriptId: 7, mediaFileId: 1, language: "en", status: "completed", plainText: "", speakers: [], segments, updatedAt: 0,
});
const range = (segmentId: number, startOffset: number, endOffset: number, text: string) => ({ id: startOffset, segmentId, startOffset, endOffset, text });

describe("timeline regions", () => {
  const s1 = segment(1, "one two three four", [["one", 0, 400], ["two", 400, 800.4], ["three", 800.4, 1200], ["four", 1200, 1600]]);

  it("stores deleted runs, and highlighted runs less what is deleted, as regions that never overlap", () => {
    // "two three" highlighted, "three four" deleted: the highlight keeps only "two".
    const tr = record([{ ...s1, highlightedRanges: [range(1, 4, 13, "two three")], deletedRanges: [range(1, 8, 18, "three four")] }]);
    const regions = timelineRegions(tr, [], 1500);
    expect(regions).toEqual([
      { regionType: "deleted", regionId: "deleted-1", startMs: 800, endMs: 1500 },
      { regionType: "highlighted", regionId: "highlighted-1", startMs: 400, endMs: 800 },
    ]);
    // Whole milliseconds, clamped to the media, sorted without overlap (touching is allowed).
    const sorted = [...regions].sort((a, b) => a.startMs - b.startMs);
    sorted.forEach((r, i) => {
      expect(Number.isInteger(r.startMs) && Number.isInteger(r.endMs) && r.startMs >= 0 && r.startMs < r.endMs).toBe(true);
      if (i) expect(r.startMs).toBeGreaterThanOrEqual(sorted[i - 1].endMs);
    });
  });

  it("gives no regions for a transcript without marks", () => {
    expect(timelineRegions(record([s1]), [], 1600)).toEqual([]);
  });

  it.each([
    ["a cut in the middle splits", [[0, 1000]], [[400, 600]], [[0, 400], [600, 1000]]],
    ["a cut over the whole removes", [[100, 200]], [[0, 1000]], []],
    ["cuts at both ends trim", [[0, 1000]], [[0, 100], [900, 1200]], [[100, 900]]],
    ["a cut elsewhere keeps", [[0, 100]], [[100, 200]], [[0, 100]]],
  ])("subtracting ranges: %s", (_n, given, cut, want) => {
    const r = (l: number[][]) => l.map(([startMs, endMs]) => ({ startMs, endMs }));
    expect(subtractRanges(r(given as number[][]), r(cut as number[][])).map((x) => [x.startMs, x.endMs])).toEqual(want);
  });

  it("compares lists whatever their order and ids", () => {
    const a = [{ regionType: "deleted", regionId: "deleted-1", startMs: 0, endMs: 5 }, { regionType: "highlighted", regionId: "highlighted-1", startMs: 5, endMs: 9 }];
    expect(sameRegions(a, [{ ...a[1], regionId: "x" }, a[0]])).toBe(true);
    expect(sameRegions(a, [a[0]])).toBe(false);
    expect(sameRegions(a, [a[0], { ...a[1], endMs: 10 }])).toBe(false);
  });
});

describe("the stored timeline regions", () => {
  const target = { workspaceId: 1, mediaFilePath: "/w/clip.mp4" };
  const tr = record([{ ...segment(1, "one two", [["one", 0, 400], ["two", 400, 800]]), deletedRanges: [range(1, 0, 3, "one")] }]);
  const pageOf = (b: FakeBridge) => ({ client: new Client(b), status: new StatusLine(), preferences: null, fail: () => {} });

  it("writes the regions only when the marks give other ones than the stored list", async () => {
    const b = new FakeBridge({ get_transcript_timeline_region_times: () => [], update_transcript_timeline_region_times: (a) => a.regions });
    const marks = waveformMarks(pageOf(b), () => {});
    // Before the stored list is read nothing is compared or written.
    marks.transcriptChanged(target, tr, [], 800);
    await marks.openTranscript(target);
    marks.transcriptChanged(target, tr, [], 800);
    marks.transcriptChanged(target, tr, [], 800);
    await settle();
    expect(b.named("update_transcript_timeline_region_times").map((c) => c.args)).toEqual([{ ...target, regions: [{ regionType: "deleted", regionId: "deleted-1", startMs: 0, endMs: 400 }] }]);
    marks.transcriptChanged(target, tr, [], 800);
    await settle();
    expect(b.named("update_transcript_timeline_region_times")).toHaveLength(1);
  });

  it("does not send a list the store refused again", async () => {
    const b = new FakeBridge({
      get_transcript_timeline_region_times: () => [],
      update_transcript_timeline_region_times: () => Promise.reject("Timeline regions overlap"),
    });
    const marks = waveformMarks(pageOf(b), () => {});
    await marks.openTranscript(target);
    marks.transcriptChanged(target, tr, [], 800);
    await settle();
    marks.transcriptChanged(target, tr, [], 800);
    await settle();
    expect(b.named("update_transcript_timeline_region_times")).toHaveLength(1);
  });
});

describe("the editor's emergency copy", () => {
  const stacks: Stacks = { transcriptId: 7, undo: [{ label: "editor.edit.delete", undo: [{ t: "unmark", ranges: [] }], redo: [{ t: "mark", ranges: [] }] }], redo: [] };
  const session: EditorSession = { workspaceId: 1, relativePath: "a/clip.mp4", mediaFilePath: "/w/a/clip.mp4", stacks, savedAt: 1 };

  it("offers a stored session with edits", () => {
    expect(sessionToOffer(JSON.parse(JSON.stringify(sessionRecord(session))))).toEqual(session);
  });

  it.each([
    ["nothing kept", sessionRecord(null)],
    ["an empty history", sessionRecord({ ...session, stacks: { transcriptId: 7, undo: [], redo: [] } })],
    ["another version", { ...sessionRecord(session), version: 2 }],
    ["a damaged entry", sessionRecord({ ...session, stacks: { ...stacks, undo: [{ label: 3 } as never] } })],
    ["no media path", sessionRecord({ ...session, mediaFilePath: "" })],
    ["not a record", "text"],
    ["null", null],
  ])("offers nothing for %s", (_n, value) => {
    expect(sessionToOffer(value)).toBeNull();
  });

  const pageOf = (b: FakeBridge) => ({ client: new Client(b), status: new StatusLine(), preferences: null, fail: () => {} });
  const dialogButton = (which: "ok" | "cancel") => document.querySelector<HTMLButtonElement>(which === "ok" ? ".overlay .dialog-buttons button:last-child" : ".overlay .dialog-cancel")!;

  it.each([
    ["restored", "ok", true, "Session restored: 1 edits can be undone.", []],
    ["stale", "ok", false, "The transcript of a/clip.mp4 changed since; its editing history could not be restored.", [null]],
    ["discarded", "cancel", true, "The last session was discarded.", [null]],
  ])("prunes old copies, then offers the last session: %s", async (_n, answer, fresh, said, saved) => {
    const b = new FakeBridge({
      cleanup_old_recovery_files: () => 0,
      load_emergency_data: () => sessionRecord(session),
      save_emergency_data: () => null,
    });
    const page = pageOf(b);
    const restored: EditorSession[] = [];
    const done = editorRecovery(page).offer(async (s) => (restored.push(s), fresh));
    await settle();
    expect(b.calls.slice(0, 2).map((c) => c.cmd)).toEqual(["cleanup_old_recovery_files", "load_emergency_data"]);
    expect(document.querySelector(".overlay .dialog p")!.textContent).toContain("a/clip.mp4");
    dialogButton(answer as "ok" | "cancel").click();
    await done;
    await settle();
    expect(restored).toEqual(answer === "ok" ? [session] : []);
    expect(page.status.el.textContent).toBe(said);
    expect(b.named("save_emergency_data").map((c) => (c.args.data as { session: unknown }).session)).toEqual(saved);
  });

  it("asks nothing when there is no copy, and says why an unreadable one is not offered", async () => {
    const b = new FakeBridge({ cleanup_old_recovery_files: () => 0, load_emergency_data: () => Promise.reject({ type: "FileNotFound" }) });
    const page = pageOf(b);
    await editorRecovery(page).offer(async () => true);
    expect(document.querySelector(".overlay")).toBeNull();
    expect(page.status.el.textContent).toBe("");
    b.on("load_emergency_data", () => Promise.reject({ type: "ParseError", message: "expected value at line 1" }));
    await editorRecovery(page).offer(async () => true);
    expect(document.querySelector(".overlay")).toBeNull();
    expect(page.status.el.textContent).toBe("The emergency copy of the last session could not be read: expected value at line 1");
  });

  it("saves one copy at a time, the newest waiting", async () => {
    let release: () => void = () => {};
    const b = new FakeBridge({ save_emergency_data: () => new Promise<null>((r) => (release = () => r(null))) });
    const r = editorRecovery(pageOf(b));
    r.keep(session);
    r.keep({ ...session, savedAt: 2 });
    r.keep({ ...session, savedAt: 3 });
    await settle();
    expect(b.named("save_emergency_data")).toHaveLength(1);
    release();
    await settle();
    expect(b.named("save_emergency_data").map((c) => (c.args.data as { session: EditorSession }).session.savedAt)).toEqual([1, 3]);
    expect(b.named("save_emergency_data")[0].args.filename).toBe("editor-session");
  });

  it("tells a missing copy from other failures", () => {
    expect(isMissingFile({ value: { type: "FileNotFound" } })).toBe(true);
    expect(isMissingFile({ type: "FileNotFound" })).toBe(true);
    expect(isMissingFile({ value: { type: "IoError", message: "denied" } })).toBe(false);
    expect(isMissingFile("FileNotFound")).toBe(false);
  });
});

describe("search by meaning", () => {
  it("ranks nearest first, leaves blank texts out and keeps the limit", () => {
    const hits = rankByMeaning(
      [1, 0],
      [
        { id: 1, text: "far", embedding: [0, 1] },
        { id: 2, text: "near", embedding: [2, 0.1] },
        { id: 3, text: "  ", embedding: [1, 0] },
        { id: 4, text: "same", embedding: [1, 0] },
        { id: 5, text: "also same", embedding: [3, 0] },
      ],
      3,
    );
    expect(hits.map((h) => h.segmentId)).toEqual([4, 5, 2]);
  });

  it("counts vectors of another length or of zero as far", () => {
    expect(cosineDistance([1, 0], [1, 0, 0])).toBe(1);
    expect(cosineDistance([0, 0], [1, 0])).toBe(1);
  });

  it("embeds afresh only once splits or merges changed the texts", () => {
    const entry = (t: "mark" | "split" | "merge") => ({ label: "x", undo: [], redo: [t === "mark" ? { t, ranges: [] } : t === "split" ? { t, wordId: 1, right: 2 } : { t, left: 1, right: 2 }] });
    expect(textsEdited(null)).toBe(false);
    expect(textsEdited({ transcriptId: 1, undo: [entry("mark")], redo: [] })).toBe(false);
    expect(textsEdited({ transcriptId: 1, undo: [entry("mark"), entry("split")], redo: [] })).toBe(true);
    expect(textsEdited({ transcriptId: 1, undo: [entry("merge")], redo: [] })).toBe(true);
  });
});
