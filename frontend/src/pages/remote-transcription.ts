// The "Transcribe online" form in a file's details, beside the local
// transcription: language, line length, hot words, speakers and an optional
// time range, checked before the task is queued. The account token is not
// asked for here: the task reads it from the secret store when it runs.
import { t, language as uiLanguage, type TextKey } from "../i18n/texts";
import { defaultMaxLineLength, initialRemoteLanguage, readRemoteForm, remoteLanguages } from "../remote_transcription";
import { h } from "../view";
import type { Page } from "./common";

type Run = <T>(f: () => Promise<T>) => Promise<T | undefined>;

// The languages by their own names, so that they read the same in any interface.
const languageNames: Record<(typeof remoteLanguages)[number], string> = {
  zh: "中文",
  en: "English",
  ja: "日本語",
  ko: "한국어",
  de: "Deutsch",
  fr: "Français",
  es: "Español",
  it: "Italiano",
  pt: "Português",
  ru: "Русский",
};

export interface RemoteTarget {
  workspaceId: number;
  mediaFilePath: string;
  durationMs: number | null;
}

export function remoteTranscriptionPanel(page: Page, run: Run, target: RemoteTarget, onQueued: () => void): HTMLElement {
  const field = (id: string, key: TextKey, input: HTMLElement) =>
    h("label", { for: id }, h("span", null, t(key)), " ", input);
  const lang = h(
    "select",
    { id: "remote-language" },
    remoteLanguages.map((code) => h("option", { value: code }, languageNames[code])),
  );
  lang.value = initialRemoteLanguage(uiLanguage());
  const lineLength = h("input", { type: "number", id: "remote-max-line", min: 5, max: 100, step: 1, value: String(defaultMaxLineLength) });
  const hotwords = h("input", { type: "checkbox", id: "remote-hotwords" });
  const speakers = h("input", { type: "checkbox", id: "remote-speakers" });
  const start = h("input", { type: "number", id: "remote-start", min: 0, step: "any" });
  const end = h("input", { type: "number", id: "remote-end", min: 0, step: "any" });
  const problem = h("p", { class: "error", id: "remote-error", hidden: true });

  const submit = async () => {
    const read = readRemoteForm(
      { language: lang.value, maxLineLength: lineLength.value, hotwords: hotwords.checked, speakers: speakers.checked, start: start.value, end: end.value },
      target.durationMs,
    );
    if ("error" in read) {
      problem.textContent = t(`main.remote.error.${read.error}` as TextKey);
      problem.hidden = false;
      return;
    }
    problem.hidden = true;
    const id = await run(() =>
      page.client.invoke("enqueue_remote_transcription_task", {
        workspaceId: target.workspaceId,
        mediaFilePath: target.mediaFilePath,
        options: read.ok,
        authToken: "",
      }),
    );
    if (id !== undefined) onQueued();
  };

  return h(
    "details",
    { class: "remote-transcription", id: "remote-transcription" },
    h("summary", null, t("main.remote.title")),
    h("p", { class: "muted" }, t("main.remote.intro")),
    h(
      "div",
      { class: "form" },
      field("remote-language", "main.remote.language", lang),
      field("remote-max-line", "main.remote.maxLineLength", lineLength),
      field("remote-hotwords", "main.remote.hotwords", hotwords),
      field("remote-speakers", "main.remote.speakers", speakers),
      field("remote-start", "main.remote.start", start),
      field("remote-end", "main.remote.end", end),
    ),
    h("p", { class: "muted" }, t("main.remote.rangeHint")),
    problem,
    h("div", { class: "row buttons" }, h("button", { id: "remote-transcribe", on: { click: () => void submit() } }, t("main.remote.submit"))),
  );
}
