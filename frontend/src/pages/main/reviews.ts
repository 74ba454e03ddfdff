// The AI reviews of the shown transcript: duplicate takes (at once or as a
// task), corrections, highlights and speaker recognition, each applied as
// one step of the editor's history.
import { addedRanges } from "../../history";
import { t } from "../../i18n/texts";
import { aiCorrectionsBox, type AiCorrectionsBox } from "../ai-corrections";
import { aiHighlightsBox, type AiHighlightsBox } from "../ai-highlights";
import { findDuplicateTakes, queueDuplicateTakes, reviewMarks, type DuplicateReview } from "../ai-review";
import { speakerRecognitionBox, type SpeakerRecognitionBox } from "../speaker-recognition";
import { exec, record, recordSpeakers } from "./edit-history";
import { editor, loadTranscript } from "./editor";
import { isMediaNode, selectedNode } from "./file-tree";
import { queuedRemote } from "./media-details";
import { loadTasks } from "./task-list";
import { renderTranscript } from "./transcript-view";
import { call, page, win, wsId } from "./window-state";

// The AI's duplicate takes, reviewed before anything is marked.
export let duplicateReview: DuplicateReview | null = null;
export async function aiDuplicates(): Promise<void> {
  if (!editor.transcript) return;
  duplicateReview = (await findDuplicateTakes(page, call, editor.transcript)) ?? null;
  renderTranscript();
}
// The same detection as a task: what it finds is marked deleted when it ends.
export async function aiDuplicatesTask(): Promise<void> {
  if (!editor.transcript || !editor.transcriptPath) return;
  if ((await call(() => queueDuplicateTakes(page, wsId(), editor.transcriptPath!))) === undefined) return;
  page.status.show(t("main.queued"));
  await loadTasks();
}
export async function applyDuplicateReview(): Promise<void> {
  const review = duplicateReview;
  duplicateReview = null;
  const ranges = review ? reviewMarks(review, editor.transcript) : [];
  const before = editor.transcript;
  if (ranges.length && editor.transcriptPath && before) {
    const tr = await call(() => exec({ t: "mark", ranges }));
    const added = tr ? addedRanges(before, tr) : [];
    if (added.length) record("editor.edit.duplicates", [{ t: "unmark", ranges: added }], [{ t: "mark", ranges: added }]);
  }
  renderTranscript();
}

// The AI boxes beneath the transcript.
export let aiCorrections: AiCorrectionsBox | null = null;
export let aiHighlights: AiHighlightsBox | null = null;
export let speakerRecognition: SpeakerRecognitionBox | null = null;

export function openReviews(): void {
  aiCorrections = aiCorrectionsBox(page, call, () => (editor.transcript && editor.transcriptPath ? { workspaceId: wsId(), mediaFilePath: editor.transcriptPath, language: editor.transcript.language ?? "" } : null), () => {
    const node = selectedNode();
    if (isMediaNode(node)) void loadTranscript(node);
  });
  aiHighlights = aiHighlightsBox(
    page,
    call,
    () => (editor.transcript && editor.transcriptPath && win.selected ? { workspaceId: wsId(), mediaFilePath: editor.transcriptPath, relativePath: win.selected } : null),
    () => editor.transcript,
    (tr) => {
      editor.transcript = tr;
      renderTranscript();
    },
  );
  speakerRecognition = speakerRecognitionBox(
    page,
    call,
    () => (editor.transcript && editor.transcriptPath ? { workspaceId: wsId(), mediaFilePath: editor.transcriptPath, transcript: editor.transcript } : null),
    // The segments as they stood, labelled in place: one step of the
    // history that gives back the speakers they had.
    (tr) => {
      const before = editor.transcript;
      if (before && before.transcriptId === tr.transcriptId) {
        recordSpeakers("editor.edit.recognition", before, tr);
        editor.transcript = tr;
        renderTranscript();
        return;
      }
      const node = selectedNode();
      if (isMediaNode(node)) void loadTranscript(node);
    },
    () => void queuedRemote(),
  );
}

export function dismissDuplicateReview(): void {
  duplicateReview = null;
  renderTranscript();
}
