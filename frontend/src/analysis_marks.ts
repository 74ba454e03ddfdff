// A file's sound events and the speakers' emotions along its waveform strip:
// one mark per event or emotion clip at its place on the time line, named in
// the user's language; a click plays from there.
import type { WorkspaceEmotionClip, WorkspaceSoundEvent } from "./generated/bindings";
import { hasText, t } from "./i18n/texts";
import { h } from "./view";

export interface AnalysisMarks {
  events: WorkspaceSoundEvent[];
  emotions: WorkspaceEmotionClip[];
}

// The emotion labels the analysis stores ("eu" is how some files name
// neutral).
export function emotionName(label: string): string {
  const l = label.trim();
  const key = `editor.emotion.${l === "eu" ? "neu" : l}`;
  return hasText(key) ? t(key) : l;
}

// A sound event's name: the page's own name of its AudioSet id when it has
// one, else the label the analysis stored, tidied ("Music", not "music").
export function soundEventName(e: { eventId: string; label: string }): string {
  const key = `editor.sound.${e.eventId}`;
  if (hasText(key)) return t(key);
  const l = e.label.trim().replace(/_/g, " ");
  return l ? l[0].toLocaleUpperCase() + l.slice(1) : e.eventId;
}

// Where a mark sits: its start and width as percentages of the media.
export function markPlace(startSeconds: number, endSeconds: number, durationMs: number): { left: number; width: number } | null {
  if (!(durationMs > 0) || !Number.isFinite(startSeconds)) return null;
  const total = durationMs / 1000;
  const a = Math.max(0, Math.min(total, startSeconds));
  const b = Math.max(a, Math.min(total, Number.isFinite(endSeconds) ? endSeconds : a));
  return { left: (a / total) * 100, width: Math.max(0.6, ((b - a) / total) * 100) };
}

export function analysisMarksView(marks: AnalysisMarks | null, durationMs: number, play: (ms: number) => void): HTMLElement | null {
  if (!marks || (!marks.events.length && !marks.emotions.length)) return null;
  const lane = (cls: string, label: string, items: { start: number; end: number; name: string; key: string }[]) =>
    h(
      "div",
      { class: `mark-lane ${cls}`, role: "group", "aria-label": label },
      items.map((m) => {
        const at = markPlace(m.start, m.end, durationMs);
        if (!at) return null;
        const text = `${m.name} · ${clockOf(m.start)}`;
        return h(
          "button",
          { class: "mark", "data-key": m.key, title: text, "aria-label": text, style: `left:${at.left}%;width:${at.width}%`, on: { click: () => play(m.start * 1000) } },
          h("span", null, m.name),
        );
      }),
    );
  return h(
    "div",
    { class: "analysis-marks", id: "analysis-marks" },
    marks.events.length ? lane("sound-events", t("editor.soundEvents"), marks.events.map((e) => ({ start: e.startTime, end: e.endTime, name: soundEventName(e), key: `se:${e.id}` }))) : null,
    marks.emotions.length ? lane("emotions", t("editor.emotions"), marks.emotions.map((e) => ({ start: e.startTime, end: e.endTime, name: emotionName(e.emotion), key: `em:${e.id}` }))) : null,
  );
}

function clockOf(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}
