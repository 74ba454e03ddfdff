// Speaker recognition on a transcript that exists: which audio the voices
// are read from, then the segments as they stand now (edits included)
// labelled at once, or the same work queued as a task with its progress in
// the task list. Text marks and deleted pauses are the store's to keep.
import type { StoredTranscriptRecord } from "../generated/bindings";
import { t } from "../i18n/texts";
import { h, mount } from "../view";
import type { Page } from "./common";

type Run = <T>(work: () => Promise<T>) => Promise<T | undefined>;

export interface RecognitionTarget {
  workspaceId: number;
  mediaFilePath: string;
  transcript: StoredTranscriptRecord;
}

export interface SpeakerRecognitionBox {
  el: HTMLElement;
  // The audio of the shown transcript read again (another file, a new index).
  refresh(): Promise<void>;
  render(): void;
}

export function speakerRecognitionBox(
  page: Page,
  run: Run,
  target: () => RecognitionTarget | null,
  recognized: (tr: StoredTranscriptRecord) => void,
  queued: () => void,
): SpeakerRecognitionBox {
  const c = page.client;
  const el = h("section", { class: "speaker-recognition", id: "speaker-recognition" });
  let audio: { key: string; path: string } | null = null;
  let busy = false;

  const keyOf = (x: RecognitionTarget) => `${x.workspaceId}\n${x.mediaFilePath}`;

  async function refresh(): Promise<void> {
    const x = target();
    if (!x) return void ((audio = null), render());
    const key = keyOf(x);
    const context = await run(() => c.invoke("get_transcript_speaker_recognition_context", { workspaceId: x.workspaceId, mediaFilePath: x.mediaFilePath }));
    const now = target();
    if (!now || keyOf(now) !== key) return;
    audio = context ? { key, path: context.audioPath } : null;
    render();
  }

  async function recognizeNow(): Promise<void> {
    const x = target();
    if (!x || busy || !audio || audio.key !== keyOf(x)) return;
    busy = true;
    render();
    try {
      const tr = await run(() =>
        c.invoke("recognize_transcript_speakers", { workspaceId: x.workspaceId, mediaFilePath: x.mediaFilePath, audioPath: audio!.path, segments: x.transcript.segments }),
      );
      if (tr) {
        page.status.show(t("main.speakersRecognized", { count: tr.speakers.length }));
        recognized(tr);
      }
    } finally {
      busy = false;
      render();
    }
  }

  async function queue(): Promise<void> {
    const x = target();
    if (!x) return;
    const id = await run(() => c.invoke("enqueue_speaker_recognition_task", { workspaceId: x.workspaceId, mediaFilePath: x.mediaFilePath }));
    if (id !== undefined) queued();
  }

  function render(): void {
    const x = target();
    const shown = x && audio?.key === keyOf(x) ? audio.path : null;
    mount(
      el,
      h("h3", null, t("main.speakerRecognition")),
      shown ? h("p", { class: "muted", id: "speaker-audio", title: shown }, t("main.speakerAudio", { name: shown.split("/").pop() ?? shown })) : null,
      h(
        "div",
        { class: "row buttons" },
        h("button", { id: "recognize-speakers", disabled: busy || !shown, title: t("main.recognizeSpeakersHint"), on: { click: () => void recognizeNow() } }, busy ? t("main.recognizingSpeakers") : t("main.recognizeSpeakers")),
        h("button", { id: "queue-speaker-recognition", disabled: busy || !x, on: { click: () => void queue() } }, t("main.queueSpeakerRecognition")),
      ),
    );
  }

  render();
  return { el, refresh, render };
}
