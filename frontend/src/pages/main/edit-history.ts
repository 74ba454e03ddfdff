// The editor's history: each edit as its undo and redo steps, run against
// the stored transcript, kept in the window's session storage and in the
// emergency copy a killed window leaves.
import type { StoredTranscriptRecord, StoredTranscriptSegment } from "../../generated/bindings";
import { loadStacks, renameInStacks, renameSegment, runSteps, saveStacks, stacksFit, type Entry, type Stacks, type Step } from "../../history";
import { t, type TextKey } from "../../i18n/texts";
import type { EditorSession } from "../../recovery";
import { emptySelection } from "../../selection";
import { editorRecovery, type EditorRecovery } from "../recovery";
import { storeTextEdit } from "../word-correction";
import { editArgs, editor } from "./editor";
import { reveal } from "./file-tree";
import { renderTranscript } from "./transcript-view";
import { call, page, win, wsId } from "./window-state";

// The undo and redo stacks of the shown transcript (kept in the window's
// session storage, so a reload keeps them).
export let history: Stacks | null = null;
let historyWorkspace: number | null = null;

export function openHistory(): void {
  const had = historyWorkspace === wsId() ? history : null;
  const edited = (s: Stacks | null) => !!s && (s.undo.length > 0 || s.redo.length > 0);
  const tr = editor.transcript;
  const stored = tr && editor.transcriptPath ? loadStacks(wsId(), editor.transcriptPath, tr) : null;
  // The same transcript read again at another path (its file renamed or
  // moved) keeps the history it had.
  history = stored && !edited(stored) && edited(had) && tr && stacksFit(had!, tr) ? had : stored;
  historyWorkspace = history ? wsId() : null;
  // A history kept through a reload of the page gets its emergency copy
  // again; one the transcript no longer fits (stored anew by a
  // transcription) goes, its copy with it.
  if (edited(history) || (edited(had) && had!.transcriptId === history?.transcriptId)) keepHistory();
}

function keepHistory(): void {
  if (!history || !editor.transcript || !editor.transcriptPath || !win.selected) return;
  saveStacks(wsId(), editor.transcriptPath, history, editor.transcript);
  const edited = history.undo.length > 0 || history.redo.length > 0;
  recovery?.keep(edited ? { workspaceId: wsId(), relativePath: win.selected, mediaFilePath: editor.transcriptPath, stacks: history, savedAt: Date.now() } : null);
}

// The emergency copy of the history that a killed window left: its
// transcript opened again, and its stacks put back when the transcript is
// still the one they were made for.
let recovery: EditorRecovery | null = null;
export async function restoreSession(s: EditorSession): Promise<boolean> {
  // A workspace removed since is not opened in place of the shown one.
  const known = (await page.client.invoke("list_workspaces").catch(() => [])).some((w) => w.id === s.workspaceId);
  if (!known) return false;
  await reveal(s.workspaceId, s.relativePath);
  if (editor.transcriptPath !== s.mediaFilePath || !editor.transcript || !stacksFit(s.stacks, editor.transcript)) return false;
  history = s.stacks;
  historyWorkspace = wsId();
  keepHistory();
  renderTranscript();
  return true;
}

// A new edit of the user's: undone with `undo`, done again with `redo`.
export function record(label: TextKey, undo: Step[], redo: Step[]): void {
  if (!history || !undo.length) return;
  history.undo.push({ label, undo, redo });
  history.redo = [];
  keepHistory();
}

// One step against the stored transcript; the transcript it answers is shown.
export async function exec(step: Step): Promise<StoredTranscriptRecord | null> {
  const a = editArgs();
  const c = page.client;
  let tr: StoredTranscriptRecord | null = null;
  switch (step.t) {
    case "mark":
      tr = await c.invoke("mark_transcript_text_ranges_deleted", { ...a, ranges: step.ranges });
      break;
    case "unmark":
      tr = await c.invoke("unmark_transcript_text_ranges_deleted", { ...a, ranges: step.ranges });
      break;
    case "highlight":
      tr = await c.invoke("mark_transcript_text_ranges_highlighted", { ...a, ranges: step.ranges });
      break;
    case "unhighlight":
      tr = await c.invoke("unmark_transcript_text_ranges_highlighted", { ...a, ranges: step.ranges });
      break;
    case "gaps":
      editor.deletedGaps = await c.invoke(step.deleted ? "mark_transcript_gaps_deleted" : "unmark_transcript_gaps_deleted", { ...a, gapKeys: step.keys });
      return null;
    case "split":
      tr = await c.invoke("split_transcript_segment_at_word", { ...a, wordId: step.wordId });
      void reloadGaps(a);
      break;
    case "merge":
      tr = await c.invoke("merge_transcript_segments", { ...a, leftSegmentId: step.left, rightSegmentId: step.right });
      void reloadGaps(a);
      break;
    case "speaker":
      tr = await c.invoke("assign_transcript_segment_speaker", {
        ...a,
        segmentId: step.segment,
        speakerName: step.name,
        setByHand: step.byHand === false ? false : null,
      });
      break;
    case "text":
      if (!editor.transcript) return null;
      tr = await storeTextEdit(c, a, editor.transcript, step, exec);
      break;
  }
  if (tr) editor.transcript = tr;
  return tr;
}

// The stored pause keys read again after a split or a merge, which renames
// those of the segments it changes.
async function reloadGaps(a: ReturnType<typeof editArgs>): Promise<void> {
  const keys = await call(() => page.client.invoke("get_transcript_deleted_gap_keys", a));
  if (keys === undefined || editor.transcriptPath !== a.mediaFilePath) return;
  editor.deletedGaps = keys;
  renderTranscript();
}

async function runEntry(stacks: Stacks, entry: Entry, steps: Step[]): Promise<boolean> {
  const ok = await call(() =>
    runSteps(steps, exec, (from, to) => {
      renameInStacks(stacks, from, to);
      entry.undo = entry.undo.map((s) => renameSegment(s, from, to));
      entry.redo = entry.redo.map((s) => renameSegment(s, from, to));
    }).then(() => true),
  );
  return ok === true;
}

// Undo and redo run one after another in the order they were pressed: a
// press while the step before is still with the store (or not yet drawn)
// waits its turn, so no key press is lost and none runs on a stale stack.
// An undo pressed while an edit is still with the store waits for that
// edit too, and so takes back the edit just made.
let historySteps: Promise<void> = Promise.resolve();
const editsOut = new Set<Promise<unknown>>();
export function storing<T>(edit: Promise<T>): Promise<T> {
  editsOut.add(edit);
  void edit.then(
    () => editsOut.delete(edit),
    () => editsOut.delete(edit),
  );
  return edit;
}

export function undoRedo(which: "undo" | "redo"): Promise<void> {
  const next = historySteps.then(async () => {
    await Promise.allSettled([...editsOut]);
    await undoRedoNow(which);
  });
  historySteps = next.catch(() => undefined);
  return next;
}

async function undoRedoNow(which: "undo" | "redo"): Promise<void> {
  const stacks = history;
  if (!stacks || !editor.transcriptPath) return;
  const entry = stacks[which].pop();
  if (!entry) return;
  const done = await runEntry(stacks, entry, which === "undo" ? entry.undo : entry.redo);
  (done ? stacks[which === "undo" ? "redo" : "undo"] : stacks[which]).push(entry);
  // Another transcript shown meanwhile keeps its own history and selection.
  if (history !== stacks) return;
  keepHistory();
  editor.selection = emptySelection();
  if (done) page.status.show(t(which === "undo" ? "editor.undone" : "editor.redone", { edit: t(entry.label as TextKey) }));
  renderTranscript();
}

// The speakers that changed between two states of the transcript, as one
// edit: undone, each segment gets back the speaker it had, set by hand or by
// a recognition run as it was, so a later run treats it as before.
export function recordSpeakers(label: TextKey, before: StoredTranscriptRecord, after: StoredTranscriptRecord): void {
  const was = new Map(before.segments.map((s) => [s.id, s]));
  const changed = after.segments.filter((s) => was.has(s.id) && (was.get(s.id)!.speakerName ?? "") !== (s.speakerName ?? ""));
  const step = (s: StoredTranscriptSegment): Step => ({ t: "speaker", segment: s.id, name: s.speakerName ?? "", byHand: s.speakerSetByHand ?? true });
  record(
    label,
    changed.map((s) => step(was.get(s.id)!)),
    changed.map(step),
  );
}

export function openRecovery(): EditorRecovery {
  recovery = editorRecovery(page);
  return recovery;
}

export function closeHistory(): void {
  history = null;
  historyWorkspace = null;
}
