// The remote transcription form's logic: the languages the service knows,
// and the user's entries read into the options of
// `enqueue_remote_transcription_task`, checked as the back end checks them
// so that a mistake shows before anything is queued.
import type { RemoteTranscriptionOptions } from "./generated/bindings";

export const remoteLanguages = ["zh", "en", "ja", "ko", "de", "fr", "es", "it", "pt", "ru"] as const;
export type RemoteLanguage = (typeof remoteLanguages)[number];

export const defaultMaxLineLength = 20;
export const minLineLength = 5;
export const maxLineLength = 100;

export interface RemoteForm {
  language: string;
  maxLineLength: string;
  hotwords: boolean;
  speakers: boolean;
  // Seconds as typed; both blank: the whole file.
  start: string;
  end: string;
}

export type RemoteFormError = "lineLength" | "language" | "range";
export type ReadForm = { ok: RemoteTranscriptionOptions } | { error: RemoteFormError };

// A blank field is none; anything else must be a finite number.
function seconds(text: string): number | null | undefined {
  const s = text.trim();
  if (!s) return null;
  const v = Number(s);
  return Number.isFinite(v) ? v : undefined;
}

// `durationMs`: the media's probed length; without it no range fits.
export function readRemoteForm(form: RemoteForm, durationMs: number | null): ReadForm {
  const language = form.language.trim();
  if (!language) return { error: "language" };
  const lineText = form.maxLineLength.trim();
  const line = Number(lineText);
  if (!/^\d+$/.test(lineText) || line < minLineLength || line > maxLineLength) return { error: "lineLength" };
  const start = seconds(form.start);
  const end = seconds(form.end);
  if (start === undefined || end === undefined || (start === null) !== (end === null)) return { error: "range" };
  if (start !== null && end !== null) {
    const duration = (durationMs ?? 0) / 1000;
    if (start < 0 || end <= start || end > duration) return { error: "range" };
  }
  return {
    ok: { language, maxLineLength: line, hotwordsEnabled: form.hotwords, recognizeSpeakers: form.speakers, startTime: start, endTime: end },
  };
}

// The language of the form at first: the interface's when the service knows it.
export function initialRemoteLanguage(uiLanguage: string): RemoteLanguage {
  const code = uiLanguage.trim().toLowerCase().split(/[-_]/)[0];
  return (remoteLanguages as readonly string[]).includes(code) ? (code as RemoteLanguage) : "zh";
}
