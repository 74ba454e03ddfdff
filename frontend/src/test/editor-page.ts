// The transcript editor against a stand-in shell: a transcript of two
// segments, the editor opened on it, and a stand-in store that keeps what
// the editing commands change.
import type { StoredTranscriptRecord, StoredTranscriptSegment } from "../generated/bindings";
import { FakeBridge, settle } from "./fake-bridge";
import { shiftMark } from "../transcript";
import { file, key, openPage, prefs, ws } from "./pages";

export function seg(id: number, text: string, words: [string, number, number][], speakerName: string | null = null): StoredTranscriptSegment {
  return { id, segmentIndex: id, speakerId: null, speakerName, speakerSetByHand: false, startMs: words[0][1], endMs: words[words.length - 1][2], text, deletedRanges: [], highlightedRanges: [], words: words.map(([word, s, e], i) => ({ id: id * 10 + i, word, startMs: s, endMs: e, confidence: null })) };
}
export const record = (): StoredTranscriptRecord => ({
  transcriptId: 1, mediaFileId: 1, language: "en", status: "completed", plainText: "", speakers: [], updatedAt: 0,
  segments: [seg(1, "hello big world", [["hello", 0, 400], ["big", 1400, 1600], ["world", 1600, 2000]], "Ann"), seg(2, "again", [["again", 3000, 3400]])],
});

// The choice's own read can still be out when a task of the file ends, and
// the shell answers in any order: its late answer does not put back what
// the task replaced.
export const audio = { mediaFileId: 1, relativePath: "a.mp4", mediaType: "audio", durationMs: 3400, derivedAudioPath: null, peaksJsonPath: null, metadata: {} };

export async function editor(lang = "en") {
  const b = new FakeBridge({
    load_preferences: () => prefs(lang),
    list_workspaces: () => [ws],
    list_workspace_tree: () => ({ rootName: "interviews", rootPath: ws.localPath, generatedAt: 0, nodes: [file("a.mp4")] }),
    list_task_executions: () => [],
    get_app_version: () => "2.7.1",
    get_default_quick_pane_shortcut: () => "Command+Shift+.",
    complete_workspace_selection: () => null,
    get_workspace_media_index_asset: () => ({ mediaFileId: 1, relativePath: "a.mp4", mediaType: "audio", durationMs: 3400, derivedAudioPath: "/d.wav", peaksJsonPath: "/p.json", metadata: {} }),
    get_workspace_media_waveform: () => ({ peaks: [0.1, 0.9, 0.4], durationSeconds: 3.4 }),
    get_media_transcript: () => record(),
    // A video the player decodes is played as it is.
    get_workspace_video_playback_path: (a) => `${ws.localPath}/${a.relativePath}`,
    get_transcript_deleted_gap_keys: () => [],
    mark_transcript_text_ranges_deleted: () => record(),
    split_transcript_segment_at_word: () => record(),
    merge_transcript_segments: () => record(),
    assign_transcript_segment_speaker: () => record(),
    mark_transcript_gaps_deleted: (a) => a.gapKeys,
    smart_remove_transcript_words: () => ({ record: record(), deletedTextRanges: [{ segmentId: 1, startOffset: 6, endOffset: 9, text: "big" }], deletedGapKeys: ["1:10"], persistedDeletedGapKeys: ["1:10"] }),
    unmark_transcript_text_ranges_deleted: () => record(),
    unmark_transcript_gaps_deleted: () => [],
    identify_duplicate_segments: () => ({ duplicateSentenceIndexes: [1], duplicateTextRanges: [{ sentenceIndex: 1, startOffset: 0, endOffset: 5, text: "again" }], chunkCount: 1, tokens: 3, inputTokens: 2, outputTokens: 1 }),
  });
  const root = await openPage("./main", b);
  root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
  await settle();
  return { b, root, args: { workspaceId: 4, mediaFilePath: "/media/interviews/a.mp4" } };
}

// A stand-in transcript store that keeps what the editor's commands change
// (marks, pauses, splits, merges, speakers), as the real one does.
export function store(b: FakeBridge) {
  let tr = record();
  let gapKeys: string[] = [];
  let nextSegment = 100;
  let settings: unknown = null;
  const clone = () => structuredClone(tr);
  const same = (a: { segmentId: number; startOffset: number; endOffset: number }, r: { segmentId: number; startOffset: number; endOffset: number }) =>
    a.segmentId === r.segmentId && a.startOffset === r.startOffset && a.endOffset === r.endOffset;
  const textOf = (words: { word: string }[]) => words.map((w) => w.word).join(" ");
  type R = { segmentId: number; startOffset: number; endOffset: number; text: string };
  const mark = (ranges: R[], removalType: string | null = null) => {
    for (const r of ranges) {
      const seg = tr.segments.find((x) => x.id === r.segmentId)!;
      if (!seg.deletedRanges.some((x) => same(x, r))) seg.deletedRanges.push({ id: seg.deletedRanges.length + 1, ...r, ...(removalType ? { removalType } : {}) });
    }
    return clone();
  };
  b.on("get_media_transcript", () => clone())
    .on("get_transcript_deleted_gap_keys", () => [...gapKeys])
    .on("mark_transcript_text_ranges_deleted", (a) => mark(a.ranges as R[]))
    .on("unmark_transcript_text_ranges_deleted", (a) => {
      for (const seg of tr.segments) seg.deletedRanges = seg.deletedRanges.filter((x) => !(a.ranges as R[]).some((r) => same(x, r)));
      return clone();
    })
    .on("mark_transcript_gaps_deleted", (a) => (gapKeys = [...gapKeys, ...(a.gapKeys as string[]).filter((k) => !gapKeys.includes(k))]))
    .on("unmark_transcript_gaps_deleted", (a) => (gapKeys = gapKeys.filter((k) => !(a.gapKeys as string[]).includes(k))))
    .on("split_transcript_segment_at_word", (a) => {
      const at = tr.segments.findIndex((x) => x.words!.some((w) => w.id === a.wordId));
      const seg = tr.segments[at];
      const p = seg.words!.findIndex((w) => w.id === a.wordId);
      if (p + 1 >= seg.words!.length) throw "The selected word is already at the end of this segment";
      const left = seg.words!.slice(0, p + 1);
      const right = seg.words!.slice(p + 1);
      const r = { ...seg, id: nextSegment++, words: right, text: textOf(right), startMs: right[0].startMs, deletedRanges: [], highlightedRanges: [] };
      tr.segments.splice(at, 1, { ...seg, words: left, text: textOf(left), endMs: left[left.length - 1].endMs }, r);
      // The pause keys follow their segments, as the store renames them.
      gapKeys = gapKeys.map((k) => {
        if (k === `${seg.id}:${a.wordId}`) return `${seg.id}-${r.id}`;
        if (right.some((w) => k === `${seg.id}:${w.id}`)) return `${r.id}:${k.split(":")[1]}`;
        return k.startsWith(`${seg.id}-`) ? `${r.id}-${k.split("-")[1]}` : k;
      });
      return clone();
    })
    .on("merge_transcript_segments", (a) => {
      const at = tr.segments.findIndex((x) => x.id === a.leftSegmentId);
      const [l, r] = [tr.segments[at], tr.segments[at + 1]];
      if (!r || r.id !== a.rightSegmentId) throw "Only adjacent transcript segments can be merged";
      const words = [...l.words!, ...r.words!];
      tr.segments.splice(at, 2, { ...l, words, text: textOf(words), endMs: r.endMs });
      gapKeys = gapKeys.map((k) => (k === `${l.id}-${r.id}` ? `${l.id}:${l.words!.at(-1)!.id}` : k.replace(new RegExp(`^${r.id}([-:])`), `${l.id}$1`)));
      return clone();
    })
    .on("assign_transcript_segment_speaker", (a) => {
      const s = tr.segments.find((x) => x.id === a.segmentId)!;
      s.speakerName = String(a.speakerName).trim() || null;
      s.speakerSetByHand = s.speakerName !== null && a.setByHand !== false;
      return clone();
    })
    .on("list_workspace_speakers", () => [{ id: 1, displayName: "Ann", segmentCount: 1 }])
    .on("list_registered_speaker_profiles", () => [])
    .on("list_workspace_registered_speaker_profiles", () => [])
    .on("get_config_value", (a) => (a.key === "settings.remove_words" ? settings : null))
    .on("set_config_value", (a) => ((settings = a.value), null))
    // Smart removal finds the filler "big" and the pause between the segments.
    .on("smart_remove_transcript_words", () => {
      const found = { segmentId: 1, startOffset: 6, endOffset: 9, text: "big" };
      const fresh = !tr.segments[0].deletedRanges.some((x) => same(x, found));
      mark([found], "filler");
      const added = gapKeys.includes("1-2") ? [] : ["1-2"];
      gapKeys = [...gapKeys, ...added];
      return { record: clone(), deletedTextRanges: fresh ? [found] : [], deletedGapKeys: added, persistedDeletedGapKeys: [...gapKeys] };
    });
  return { get: () => tr, gaps: () => gapKeys, settings: () => settings };
}

// The editor opened on a.mp4 over the stand-in store, the file chosen and
// opened from the keyboard as a user does.
export async function openedEditor() {
  const opened = await editor();
  const st = store(opened.b);
  opened.root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
  key(opened.root.querySelector("[data-path='a.mp4']")!, "Enter");
  await settle();
  return { ...opened, st };
}

export const ctrl = (k: string, shift = false) => document.dispatchEvent(new KeyboardEvent("keydown", { key: k, ctrlKey: true, shiftKey: shift, bubbles: true }));
export const deletedTexts = (tr: StoredTranscriptRecord) => tr.segments.flatMap((x) => x.deletedRanges.map((r) => r.text));

// Pointer events as the window sends them while a button is held.
export const pointer = (type: string, target: Element, buttons = 1) => target.dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0, buttons }));

// The store's correction road played here: a session of the transcript,
// an answer whose source text must occur once in its segment, and the
// review applied to the text with the marks moved as the store moves them
// (a boundary inside the replaced text goes to its start or end).
export function correctionRoad(b: FakeBridge, st: ReturnType<typeof store>) {
  let review: { taskId: string; rows: { key: string; segmentId: number; wrong: string; correct: string }[] } | null = null;
  b.on("prepare_agent_correction", () => "/data/ai-corrections/agent_bridge/7.json")
    .on("read_agent_correction", () => JSON.stringify({ ai_result: null, hot_words: [], manuscript: "", schema_version: 1, segments: st.get().segments.map((x) => ({ id: x.id, text: x.text })), session_id: "7" }))
    .on("cancel_agent_correction", () => null)
    .on("import_agent_correction", (a) => {
      const doc = JSON.parse(String(a.content));
      if (doc.session_id !== "7") throw "Invalid AI correction parameters or result";
      const rows = (doc.ai_result.corrections as { segment_id: number; wrong: string; correct: string }[]).filter((c) => {
        const text = st.get().segments.find((x) => x.id === c.segment_id)?.text ?? "";
        return text.indexOf(c.wrong) >= 0 && text.indexOf(c.wrong, text.indexOf(c.wrong) + 1) < 0;
      });
      if (!rows.length) throw "The model returned corrections, but none matched the source subtitles. Retry or check the correction logs.";
      review = { taskId: "7", rows: rows.map((c, i) => ({ key: `${c.segment_id}:${i}`, segmentId: c.segment_id, wrong: c.wrong, correct: c.correct })) };
      return { ...review, workspaceId: 4, mediaFilePath: "/media/interviews/a.mp4", relativePath: "a.mp4", inputTokens: 0, outputTokens: 0 };
    })
    .on("apply_ai_correction", (a) => {
      for (const row of review?.rows.filter((r) => (a.selectedKeys as string[]).includes(r.key)) ?? []) {
        const seg = st.get().segments.find((x) => x.id === row.segmentId)!;
        const old = seg.text;
        const at = old.indexOf(row.wrong);
        seg.text = old.slice(0, at) + row.correct + old.slice(at + row.wrong.length);
        const move = (m: { startOffset: number; endOffset: number }) => shiftMark(m, at, at + row.wrong.length, row.correct.length);
        seg.deletedRanges = seg.deletedRanges.flatMap((m) => {
          const n = move(m);
          return n ? [{ ...m, ...n, text: seg.text.slice(n.startOffset, n.endOffset) }] : [];
        });
        // The word holding the change takes it (the texts differ in one place).
        let p = 0;
        while (p < old.length && old[p] === seg.text[p]) p++;
        let q = 0;
        while (q < old.length - p && old[old.length - 1 - q] === seg.text[seg.text.length - 1 - q]) q++;
        let pos = 0;
        for (const w of seg.words!) {
          const [from, to] = [pos, pos + w.word.length];
          if (p >= from && p < to) w.word = old.slice(from, p) + seg.text.slice(p, seg.text.length - q) + old.slice(old.length - q, to);
          pos = to;
        }
      }
      review = null;
      return null;
    });
}

