// The transcript editor's edits: deleting and restoring words and pauses,
// splitting and merging segments, a word corrected by typing, and the
// speaker menu of a segment.
import type { RegisteredSpeakerProfile, StoredTranscriptSegment, WorkspaceSpeakerRecord } from "../../generated/bindings";
import { addedRanges, rightOfWord, unmergeSteps, type Step } from "../../history";
import { t } from "../../i18n/texts";
import { emptySelection } from "../../selection";
import { cleanWordText, gapDeleted, inverseEdit, placeWords, rangesForWords, storedGapKeys, type Gap, type TextEdit } from "../../transcript";
import { ask, h } from "../../view";
import { speakerMenu } from "../speaker-menu";
import { exec, record, recordSpeakers, storing } from "./edit-history";
import { chosenGaps, chosenRanges, chosenWordsMap, editArgs, editor } from "./editor";
import { transcriptBox } from "./frame";
import { focusItem, renderTranscript } from "./transcript-view";
import { call, page, win, wsId } from "./window-state";

// Deletes the chosen words and pauses (or `only`), as one edit. Each edit
// below is `storing` until its answer is recorded: an undo pressed meanwhile
// waits for it.
async function deleteChosenNow(only?: { gap?: Gap; word?: [number, number] }): Promise<void> {
  const tr = editor.transcript;
  if (!tr || !editor.transcriptPath) return;
  const seg = only?.word ? tr.segments.find((s) => s.id === only.word![0]) : null;
  const ranges = only ? (seg ? rangesForWords(seg, [only.word![1]]) : []) : chosenRanges();
  const had = new Set(editor.deletedGaps);
  const keys = (only ? (only.gap ? [only.gap] : []) : chosenGaps()).filter((g) => !gapDeleted(g, had)).map((g) => g.key);
  if (!ranges.length && !keys.length) return;
  const after = ranges.length ? await call(() => exec({ t: "mark", ranges })) : tr;
  if (!after) return renderTranscript();
  const added = addedRanges(tr, after);
  if (keys.length && (await call(() => exec({ t: "gaps", keys, deleted: true }))) === undefined) keys.length = 0;
  const undo: Step[] = [];
  const redo: Step[] = [];
  if (added.length) (undo.push({ t: "unmark", ranges: added }), redo.push({ t: "mark", ranges: added }));
  if (keys.length) (undo.push({ t: "gaps", keys, deleted: false }), redo.push({ t: "gaps", keys, deleted: true }));
  record(keys.length && !added.length ? "editor.edit.deletePause" : "editor.edit.delete", undo, redo);
  editor.selection = emptySelection();
  renderTranscript();
}
export const deleteChosen = (only?: { gap?: Gap; word?: [number, number] }): Promise<void> => storing(deleteChosenNow(only));

// Restores the chosen words and pauses (or `only`): the stored deletions
// under them go as a whole.
async function restoreChosenNow(only?: { gap?: Gap }): Promise<void> {
  const tr = editor.transcript;
  if (!tr || !editor.transcriptPath) return;
  const words = only ? new Map<number, Set<number>>() : chosenWordsMap();
  const ranges = tr.segments.flatMap((s) => {
    const placed = placeWords(s).filter((p) => words.get(s.id)?.has(p.index));
    return s.deletedRanges
      .filter((r) => placed.some((p) => r.startOffset < p.end && r.endOffset > p.start))
      .map((r) => ({ segmentId: s.id, startOffset: r.startOffset, endOffset: r.endOffset, text: r.text }));
  });
  const had = new Set(editor.deletedGaps);
  const keys = (only?.gap ? [only.gap] : only ? [] : chosenGaps()).flatMap((g) => storedGapKeys(g, had));
  if (!ranges.length && !keys.length) return;
  if (ranges.length && (await call(() => exec({ t: "unmark", ranges }))) === undefined) return renderTranscript();
  if (keys.length && (await call(() => exec({ t: "gaps", keys, deleted: false }))) === undefined) keys.length = 0;
  const undo: Step[] = [];
  const redo: Step[] = [];
  if (ranges.length) (undo.push({ t: "mark", ranges }), redo.push({ t: "unmark", ranges }));
  if (keys.length) (undo.push({ t: "gaps", keys, deleted: true }), redo.push({ t: "gaps", keys, deleted: false }));
  record(keys.length && !ranges.length ? "editor.edit.restorePause" : "editor.edit.restore", undo, redo);
  editor.selection = emptySelection();
  renderTranscript();
}
export const restoreChosen = (only?: { gap?: Gap }): Promise<void> => storing(restoreChosenNow(only));

// The one chosen word, corrected by typing.
export function correctChosen(): void {
  const [only, ...more] = [...chosenWordsMap()].flatMap(([seg, set]) => [...set].map((i) => [seg, i] as const));
  if (only && !more.length) startEdit(only[0], only[1]);
}

async function splitAtNow(wordId: number): Promise<void> {
  if (!editor.transcriptPath || !editor.transcript) return;
  const left = editor.transcript.segments.find((s) => (s.words ?? []).some((w) => w.id === wordId))?.id;
  const tr = await call(() => exec({ t: "split", wordId, right: -1 }));
  if (tr && left !== undefined) {
    const right = rightOfWord(tr, wordId);
    if (right !== null) record("editor.edit.split", [{ t: "merge", left, right }], [{ t: "split", wordId, right }]);
    editor.selection = emptySelection();
  }
  renderTranscript();
}
export const splitAt = (wordId: number): Promise<void> => storing(splitAtNow(wordId));

async function mergeWithNextNow(leftSegmentId: number, rightSegmentId: number): Promise<void> {
  if (!editor.transcriptPath || !editor.transcript) return;
  const undo = unmergeSteps(editor.transcript, leftSegmentId, rightSegmentId);
  const tr = await call(() => exec({ t: "merge", left: leftSegmentId, right: rightSegmentId }));
  if (tr) {
    if (undo) record("editor.edit.merge", undo, [{ t: "merge", left: leftSegmentId, right: rightSegmentId }]);
    editor.selection = emptySelection();
  }
  renderTranscript();
}
export const mergeWithNext = (leftSegmentId: number, rightSegmentId: number): Promise<void> => storing(mergeWithNextNow(leftSegmentId, rightSegmentId));

async function setSpeakerNow(segmentId: number, name: string): Promise<void> {
  const seg = editor.transcript?.segments.find((s) => s.id === segmentId);
  if (!seg || !editor.transcriptPath) return;
  const before = seg.speakerName ?? "";
  const byHand = seg.speakerSetByHand ?? true;
  const tr = await call(() => exec({ t: "speaker", segment: segmentId, name }));
  if (tr && before !== name) record("editor.edit.speaker", [{ t: "speaker", segment: segmentId, name: before, byHand }], [{ t: "speaker", segment: segmentId, name }]);
  renderTranscript();
  transcriptBox.querySelector<HTMLElement>(`[data-key="s:${segmentId}"]`)?.focus();
}
const setSpeaker = (segmentId: number, name: string): Promise<void> => storing(setSpeakerNow(segmentId, name));

// A word corrected by typing: the word's place in the text shows a field
// (double-click or F2), Enter stores what was typed (nothing: the word is
// deleted), Escape leaves the word.
export let editing: { key: string; segment: number; index: number; value: string } | null = null;

export function startEdit(segmentId: number, index: number): void {
  const seg = editor.transcript?.segments.find((s) => s.id === segmentId);
  const p = seg ? placeWords(seg)[index] : undefined;
  if (!seg || !p || p.end <= p.start) return;
  editing = { key: `w:${segmentId}:${index}`, segment: segmentId, index, value: seg.text.slice(p.start, p.end) };
  renderTranscript();
  const field = transcriptBox.querySelector<HTMLInputElement>(".word-edit");
  field?.focus();
  field?.select();
}

async function finishEditNow(keep: boolean): Promise<void> {
  const field = transcriptBox.querySelector<HTMLInputElement>(".word-edit");
  if (field && editing) editing.value = field.value;
  const e = editing;
  editing = null;
  const seg = e && editor.transcript?.segments.find((s) => s.id === e.segment);
  const p = seg ? placeWords(seg)[e!.index] : undefined;
  const text = e ? cleanWordText(e.value) : "";
  // A word typed away is the word deleted, as the Delete key does it: the
  // correction road takes no empty replacement, and a cut word must leave
  // the export too, which only a deletion mark does.
  if (keep && e && seg && p && !text) {
    await deleteChosenNow({ word: [seg.id, e.index] });
    focusItem(e.key);
    return;
  }
  if (!keep || !e || !seg || !p || text === seg.text.slice(p.start, p.end)) {
    renderTranscript();
    if (e) focusItem(e.key);
    return;
  }
  const edit: TextEdit = { segment: seg.id, start: p.start, end: p.end, was: seg.text.slice(p.start, p.end), text };
  // The word is back in its place while the store takes the new text.
  renderTranscript();
  const tr = await call(() => exec({ t: "text", ...edit }));
  if (tr) record("editor.edit.correct", [{ t: "text", ...inverseEdit(edit) }], [{ t: "text", ...edit }]);
  renderTranscript();
  focusItem(e.key);
}
const finishEdit = (keep: boolean): Promise<void> => storing(finishEditNow(keep));

export function wordField(key: string) {
  const field = h("input", {
    type: "text",
    class: "word-edit",
    "data-key": `e:${key}`,
    value: editing!.value,
    size: Math.max(2, editing!.value.length + 1),
    spellcheck: "false",
    "aria-label": t("editor.correctWord"),
    on: {
      input: (e: Event) => {
        const v = (e.target as HTMLInputElement).value;
        if (editing) editing.value = v;
        (e.target as HTMLInputElement).size = Math.max(2, v.length + 1);
      },
      keydown: (e: Event) => {
        const k = (e as KeyboardEvent).key;
        if (k !== "Enter" && k !== "Escape") return;
        e.preventDefault();
        e.stopPropagation();
        void finishEdit(k === "Enter");
      },
      // Focus gone elsewhere keeps what was typed; a redraw of the
      // transcript gives the focus back to the field instead.
      blur: () =>
        setTimeout(() => {
          if (editing?.key === key && !transcriptBox.querySelector(".word-edit:focus")) void finishEdit(true);
        }, 0),
    },
  });
  return field;
}

// The speaker menu of a segment: the workspace's and the registered
// speakers, then "New speaker…".
export async function openSpeakerMenu(segmentId: number, anchor: HTMLElement): Promise<void> {
  const seg = editor.transcript?.segments.find((s) => s.id === segmentId);
  if (!seg || !win.workspace) return;
  const id = wsId();
  const [workspace, registered, workspaceVoices] = await Promise.all([
    page.client.invoke("list_workspace_speakers", { workspaceId: id }).catch(() => [] as WorkspaceSpeakerRecord[]),
    page.client.invoke("list_registered_speaker_profiles", { speakerModel: null }).catch(() => [] as RegisteredSpeakerProfile[]),
    page.client.invoke("list_workspace_registered_speaker_profiles", { workspaceId: id, speakerModel: null }).catch(() => [] as RegisteredSpeakerProfile[]),
  ]);
  const choice = await speakerMenu(anchor, {
    current: seg.speakerName,
    workspace: workspace.map((s) => s.displayName),
    registered: [...registered, ...workspaceVoices].map((v) => v.name),
  });
  if (choice === null) return void anchor.focus();
  if (choice.action === "register") return void registerVoice(seg);
  if (choice.action === "later") return void assignFromSegment(seg);
  let name = choice.name;
  if (choice.isNew) {
    const typed = await ask(t("main.newSpeakerPrompt"), { input: true, value: "", ok: t("common.ok"), cancel: t("common.cancel") });
    if (typed === null || !typed.trim()) return void anchor.focus();
    name = typed.trim();
  }
  await setSpeaker(segmentId, name);
}

// The segment's voice as the voiceprint of a workspace speaker (new or
// known by that name), which later speaker recognition matches.
async function registerVoice(seg: StoredTranscriptSegment): Promise<void> {
  const name = await ask(t("main.registerVoicePrompt"), { input: true, value: seg.speakerName ?? "", ok: t("common.ok"), cancel: t("common.cancel") });
  if (name === null || !name.trim()) return;
  const tr = await call(() => page.client.invoke("create_workspace_speaker_from_segment", { ...editArgs(), segmentId: seg.id, displayName: name.trim() }));
  if (!tr) return;
  editor.transcript = tr;
  page.status.show(t("main.voiceRegistered", { name: name.trim() }));
  renderTranscript();
}

// A name for the speaker recognised in this segment, from it on: this
// segment and every later one of the same speaker (one edit, undone as one).
async function assignFromSegment(seg: StoredTranscriptSegment): Promise<void> {
  const before = editor.transcript;
  const name = await ask(t("main.assignFromSegmentPrompt", { name: seg.speakerName ?? t("main.noSpeaker") }), { input: true, value: seg.speakerName ?? "", ok: t("common.ok"), cancel: t("common.cancel") });
  if (name === null || !before) return;
  const tr = await call(() => page.client.invoke("assign_transcript_speaker_from_segment", { ...editArgs(), segmentId: seg.id, speakerName: name.trim() }));
  if (!tr) return;
  editor.transcript = tr;
  recordSpeakers("editor.edit.speaker", before, tr);
  renderTranscript();
}
