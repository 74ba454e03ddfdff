// Smart removal's form: what to remove (fillers, pauses of at least a
// length, repeated takes) and the thresholds of the removal settings
// ("settings.remove_words"), which the run reads. The whole settings record
// is written back, since a record missing any field reads as the defaults.
import type { StoredTranscriptRecord, TranscriptTextRangeInput } from "../generated/bindings";
import { t } from "../i18n/texts";
import { h } from "../view";

export interface RemovalSettings {
  pause: { minDurationMs: number; prefixPaddingMs: number; suffixPaddingMs: number };
  filler: { words: string[]; prefixOffset: number; suffixOffset: number };
  duplicate: { minLength: number; maxFrequency: number; prefixOffset: number; suffixOffset: number };
}

export type RemovalKind = "filler" | "pause" | "retake";

export interface RemovalChoice {
  kinds: Set<RemovalKind>;
  settings: RemovalSettings;
}

export const defaultFillers = ["嗯", "啊", "呃", "额", "唉", "那个", "这个", "就是说", "其实", "you know", "i mean", "kind of", "sort of", "um", "uh", "ah", "er", "erm", "hmm", "mm"];

export function defaultRemovalSettings(): RemovalSettings {
  return {
    pause: { minDurationMs: 800, prefixPaddingMs: 0, suffixPaddingMs: 0 },
    filler: { words: [...defaultFillers], prefixOffset: 0, suffixOffset: 0 },
    duplicate: { minLength: 2, maxFrequency: 6, prefixOffset: 0, suffixOffset: 0 },
  };
}

const clamp = (v: unknown, lo: number, hi: number, fallback: number) => {
  const n = typeof v === "number" && Number.isFinite(v) ? Math.trunc(v) : fallback;
  return Math.min(hi, Math.max(lo, n));
};

// The stored value as the run reads it: the defaults unless every field is
// there, numbers clamped into their ranges, the words cleaned.
export function readRemovalSettings(stored: unknown): RemovalSettings {
  const d = defaultRemovalSettings();
  const o = stored as { pause?: Record<string, unknown>; filler?: Record<string, unknown>; duplicate?: Record<string, unknown> } | null;
  const has = (x: Record<string, unknown> | undefined, keys: string[]) => !!x && typeof x === "object" && keys.every((k) => k in x);
  if (
    !o ||
    !has(o.pause, ["minDurationMs", "prefixPaddingMs", "suffixPaddingMs"]) ||
    !has(o.filler, ["words", "prefixOffset", "suffixOffset"]) ||
    !has(o.duplicate, ["minLength", "maxFrequency", "prefixOffset", "suffixOffset"]) ||
    !Array.isArray(o.filler!.words)
  ) {
    return d;
  }
  const p = o.pause!, f = o.filler!, u = o.duplicate!;
  return {
    pause: { minDurationMs: clamp(p.minDurationMs, 0, 10000, 800), prefixPaddingMs: clamp(p.prefixPaddingMs, 0, 3000, 0), suffixPaddingMs: clamp(p.suffixPaddingMs, 0, 3000, 0) },
    filler: { words: cleanWords((f.words as unknown[]).filter((w): w is string => typeof w === "string")), prefixOffset: clamp(f.prefixOffset, 0, 3000, 0), suffixOffset: clamp(f.suffixOffset, 0, 3000, 0) },
    duplicate: { minLength: clamp(u.minLength, 2, 40, 2), maxFrequency: clamp(u.maxFrequency, 2, 20, 6), prefixOffset: clamp(u.prefixOffset, 0, 3000, 0), suffixOffset: clamp(u.suffixOffset, 0, 3000, 0) },
  };
}

// Trimmed, blanks dropped, the first of words equal but for case kept; none
// left: the default list.
export function cleanWords(words: string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const raw of words) {
    const w = raw.trim();
    if (!w || seen.has(w.toLowerCase())) continue;
    seen.add(w.toLowerCase());
    out.push(w);
  }
  return out.length ? out : [...defaultFillers];
}

// A text's letters and digits, lower-cased: how a filler is recognised.
export function fillerKey(text: string): string {
  return [...text].filter((c) => /[\p{L}\p{N}]/u.test(c)).join("").toLowerCase();
}

// What kind of finding a range the run stored is: the store's removal type,
// else whether its text is one of the filler words.
export function removalKind(range: TranscriptTextRangeInput, tr: StoredTranscriptRecord, settings: RemovalSettings): RemovalKind {
  const stored = tr.segments.find((s) => s.id === range.segmentId)?.deletedRanges.find((r) => r.startOffset === range.startOffset && r.endOffset === range.endOffset);
  if (stored?.removalType === "filler") return "filler";
  if (stored?.removalType === "duplicate") return "retake";
  const k = fillerKey(range.text);
  return settings.filler.words.some((w) => fillerKey(w) === k) ? "filler" : "retake";
}

export function smartRemovalForm(settings: RemovalSettings, on: { run: (choice: RemovalChoice) => void; cancel: () => void }): HTMLElement {
  const check = (id: string, text: string) => {
    const box = h("input", { type: "checkbox", id, checked: true });
    return { box, label: h("label", { class: "check", for: id }, box, text) };
  };
  const fillers = check("removal-fillers", t("editor.removal.fillers"));
  const pauses = check("removal-pauses", t("editor.removal.pauses"));
  const retakes = check("removal-retakes", t("editor.removal.retakes"));
  const pauseMs = h("input", { type: "number", id: "removal-pause-ms", min: "0", max: "10000", step: "100", value: String(settings.pause.minDurationMs) });
  const words = h("input", { type: "text", id: "removal-words", value: settings.filler.words.join(", "), spellcheck: "false" });
  const minLength = h("input", { type: "number", id: "removal-min-length", min: "2", max: "40", step: "1", value: String(settings.duplicate.minLength) });
  const maxCopies = h("input", { type: "number", id: "removal-max-copies", min: "2", max: "20", step: "1", value: String(settings.duplicate.maxFrequency) });
  const run = () => {
    const kinds = new Set<RemovalKind>();
    if (fillers.box.checked) kinds.add("filler");
    if (pauses.box.checked) kinds.add("pause");
    if (retakes.box.checked) kinds.add("retake");
    const next: RemovalSettings = {
      pause: { ...settings.pause, minDurationMs: clamp(Number(pauseMs.value), 0, 10000, settings.pause.minDurationMs) },
      filler: { ...settings.filler, words: cleanWords(words.value.split(/[,，\n]/)) },
      duplicate: { ...settings.duplicate, minLength: clamp(Number(minLength.value), 2, 40, settings.duplicate.minLength), maxFrequency: clamp(Number(maxCopies.value), 2, 20, settings.duplicate.maxFrequency) },
    };
    on.run({ kinds, settings: next });
  };
  const form = h(
    "form",
    {
      class: "removal removal-form",
      id: "removal-form",
      "aria-label": t("main.smartRemoval"),
      on: {
        submit: (e: Event) => (e.preventDefault(), run()),
        keydown: (e: Event) => (e as KeyboardEvent).key === "Escape" && (e.preventDefault(), e.stopPropagation(), on.cancel()),
      },
    },
    h("p", null, t("editor.removal.what")),
    h("div", { class: "row removal-kind" }, fillers.label, h("label", { class: "muted", for: "removal-words" }, t("editor.removal.words")), words),
    h("div", { class: "row removal-kind" }, pauses.label, h("label", { class: "muted", for: "removal-pause-ms" }, t("editor.removal.pauseMs")), pauseMs),
    h(
      "div",
      { class: "row removal-kind" },
      retakes.label,
      h("label", { class: "muted", for: "removal-min-length" }, t("editor.removal.minLength")),
      minLength,
      h("label", { class: "muted", for: "removal-max-copies" }, t("editor.removal.maxCopies")),
      maxCopies,
    ),
    h(
      "div",
      { class: "row buttons" },
      h("button", { class: "primary", id: "removal-run", type: "submit" }, t("editor.removal.run")),
      h("button", { id: "removal-cancel", type: "button", on: { click: () => on.cancel() } }, t("common.cancel")),
    ),
  );
  return form;
}
