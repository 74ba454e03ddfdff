// The shown transcript and what the editor has chosen in it: loaded with the
// file, its deleted pauses, the selection and the find field's text.
import type { StoredTranscriptRecord, WorkspaceTreeNode } from "../../generated/bindings";
import { emptySelection, splitChosen, type Selection } from "../../selection";
import { gaps, rangesForWords, type Gap } from "../../transcript";
import { closeHistory, openHistory } from "./edit-history";
import { resetPlayhead } from "./playhead";
import { closeRemoval } from "./removal";
import { aiCorrections, aiHighlights, speakerRecognition } from "./reviews";
import { marks, renderTranscript } from "./transcript-view";
import { call, newestOnly, page, win, wsId } from "./window-state";

export const editor = {
  transcript: null as StoredTranscriptRecord | null,
  transcriptPath: null as string | null,
  deletedGaps: [] as string[],
  selection: emptySelection() as Selection, // the chosen words and pauses of the transcript
  pauseMs: 800, // pauses at least this long stand in the text (the removal setting)
  find: "",
};

const transcriptLoad = newestOnly();

export async function loadTranscript(node: WorkspaceTreeNode): Promise<void> {
  const newest = transcriptLoad();
  const current = () => newest() && win.selected === node.relativePath;
  const args = { workspaceId: wsId(), mediaFilePath: node.absolutePath };
  const tr = await page.client.invoke("get_media_transcript", args).catch((e) => (page.fail(e), undefined));
  if (tr === undefined || !current()) return;
  editor.transcriptPath = node.absolutePath;
  editor.transcript = tr;
  const gaps = tr ? ((await call(() => page.client.invoke("get_transcript_deleted_gap_keys", args))) ?? []) : [];
  if (!current()) return;
  editor.deletedGaps = gaps;
  void marks?.openTranscript(tr ? args : null);
  openHistory();
  renderTranscript();
  void speakerRecognition?.refresh();
  void aiCorrections?.refresh();
  void aiHighlights?.refresh();
}

export function editArgs() {
  return { workspaceId: wsId(), mediaFilePath: editor.transcriptPath! };
}

export function chosenWordsMap(): Map<number, Set<number>> {
  return splitChosen(editor.selection.chosen).words;
}

export function chosenRanges() {
  if (!editor.transcript) return [];
  const words = chosenWordsMap();
  return editor.transcript.segments.flatMap((s) => rangesForWords(s, [...(words.get(s.id) ?? [])]));
}

// The pauses the editor shows: longer than the pause setting.
export function shownGaps(tr: StoredTranscriptRecord): Gap[] {
  return gaps(tr, editor.pauseMs);
}

export function chosenGaps(): Gap[] {
  if (!editor.transcript) return [];
  const keys = new Set(splitChosen(editor.selection.chosen).gaps);
  return shownGaps(editor.transcript).filter((g) => keys.has(g.key));
}

export function chosenWordIds(): number[] {
  if (!editor.transcript) return [];
  const words = chosenWordsMap();
  return editor.transcript.segments.flatMap((s) => [...(words.get(s.id) ?? [])].map((i) => s.words?.[i]?.id).filter((x): x is number => x !== undefined));
}

// The transcript gone from view (another file, workspace or none): its
// history, smart removal's form and list and the playhead with it.
export function closeTranscript(): void {
  editor.transcript = null;
  editor.transcriptPath = null;
  editor.deletedGaps = [];
  editor.selection = emptySelection();
  closeHistory();
  closeRemoval();
  void marks?.openTranscript(null);
  resetPlayhead();
}
