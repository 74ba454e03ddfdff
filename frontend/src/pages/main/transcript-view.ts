// The transcript as the editor draws it: words, pauses and segments, the
// toolbar, the waveform strip, choosing by click and by drag.
import { analysisMarksView } from "../../analysis_marks";
import { formatMs } from "../../format";
import type { StoredTranscriptRecord } from "../../generated/bindings";
import { t, type TextKey } from "../../i18n/texts";
import { waveformPath } from "../../media";
import { extendTo, toggle } from "../../selection";
import { mediaDurationMs } from "../../timeline";
import { findInText, gapDeleted, isDeleted, placeWords, type Gap } from "../../transcript";
import { h, mount } from "../../view";
import { duplicateReviewView } from "../ai-review";
import { meaningSearchBox } from "../meaning-search";
import { waveformMarks, type WaveformMarks } from "../waveform-marks";
import { history, undoRedo } from "./edit-history";
import { chosenWordIds, editor, shownGaps } from "./editor";
import { correctChosen, deleteChosen, editing, mergeWithNext, openSpeakerMenu, restoreChosen, splitAt, startEdit, wordField } from "./edits";
import { mediaExport, renderTimeline } from "./exports";
import { isMediaNode, selectedNode } from "./file-tree";
import { detailsPane, detailsScroll, exportBox, transcriptBox, transcriptCol } from "./frame";
import { details } from "./media-details";
import { cutOf, goToFindHit, markPlayhead, player, playheadMs } from "./playhead";
import { openSmartRemoval, removalForm, removalView, smart } from "./removal";
import { aiCorrections, aiDuplicates, aiDuplicatesTask, aiHighlights, applyDuplicateReview, dismissDuplicateReview, duplicateReview, speakerRecognition } from "./reviews";
import { call, page, redraw, win, wsId } from "./window-state";

// The speech ranges and the stored timeline regions along the waveform,
// and the search by meaning beside the word search.
export let marks: WaveformMarks | null = null;
let meaningSearch: ReturnType<typeof meaningSearchBox> | null = null;

// A press on a word or pause and a move onto another choose the run between
// them, across segments, as text is chosen in a document.
let drag: { anchor: string; to: string } | null = null;
let dragged = false;
const itemUnder = (e: Event) => (e.target instanceof Element ? e.target.closest<HTMLElement>(".word, .gap") : null);
transcriptBox.addEventListener("pointerdown", (e) => {
  dragged = false;
  const key = itemUnder(e)?.dataset.key;
  drag = key && e.button === 0 && !e.shiftKey && !e.ctrlKey && !e.metaKey ? { anchor: key, to: key } : null;
});
transcriptBox.addEventListener("pointermove", (e) => {
  if (!drag) return;
  if (!(e.buttons & 1)) return void (drag = null);
  const key = itemUnder(e)?.dataset.key;
  if (!key || key === drag.to) return;
  drag.to = key;
  dragged = true;
  editor.selection = extendTo({ chosen: new Set(), anchor: drag.anchor }, itemKeys(), key);
  renderTranscript();
});
document.addEventListener("pointerup", () => {
  if (drag && dragged) focusItem(drag.to);
  drag = null;
});

// The selectable items in reading order.
function itemKeys(): string[] {
  return [...transcriptBox.querySelectorAll<HTMLElement>(".word, .gap")].map((e) => e.dataset.key!).filter(Boolean);
}

function clickItem(e: MouseEvent, key: string, seekMs: number): void {
  // The click that ends a drag has chosen its run already.
  if (dragged) return void (dragged = false);
  editor.selection = e.shiftKey ? extendTo(editor.selection, itemKeys(), key) : toggle(editor.selection, key);
  renderTranscript();
  if (!e.shiftKey) void player?.seekMs(seekMs);
}

function waveformView() {
  const peaks = details.waveform?.peaks ?? [];
  if (!peaks.length) return null;
  const width = 600;
  const height = 48;
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("viewBox", `0 0 ${width} ${height}`);
  svg.setAttribute("preserveAspectRatio", "none");
  svg.setAttribute("class", "waveform");
  svg.setAttribute("id", "waveform");
  svg.setAttribute("role", "img");
  svg.setAttribute("aria-label", t("main.waveform"));
  const path = document.createElementNS("http://www.w3.org/2000/svg", "path");
  path.setAttribute("d", waveformPath(peaks, width, height));
  svg.append(path);
  const durationMs = mediaDurationMs(details.mediaPath === win.selected ? details.media?.durationMs : null, editor.transcript);
  marks?.draw(svg, width, height, durationMs);
  return h("div", { class: "waveform-strip" }, svg, marks?.labels(durationMs) ?? null, analysisMarksView(details.analysis, durationMs, (ms) => void player?.playFrom(ms)));
}

function gapButton(gap: Gap, deletedGaps: Set<string>) {
  const gone = gapDeleted(gap, deletedGaps);
  const key = `g:${gap.key}`;
  const chosen = editor.selection.chosen.has(key);
  return h(
    "button",
    {
      class: `gap${gone ? " deleted" : ""}${chosen ? " chosen" : ""}`,
      title: gone ? t("main.restorePause") : t("main.deletePause"),
      "aria-pressed": chosen ? "true" : "false",
      "data-key": key,
      "data-gap": gap.key,
      on: { click: (e: Event) => clickItem(e as MouseEvent, key, gap.startMs) },
    },
    t("main.pause.gap", { seconds: ((gap.endMs - gap.startMs) / 1000).toFixed(1) }),
  );
}

function transcriptView(tr: StoredTranscriptRecord) {
  const deletedGaps = new Set(editor.deletedGaps);
  const all = shownGaps(tr);
  const afterWord = new Map(all.filter((g) => g.afterWord !== null).map((g) => [g.afterWord!, g]));
  const afterSegment = new Map(all.filter((g) => g.afterWord === null && g.afterSegment !== null).map((g) => [g.afterSegment!, g]));
  const leading = all.find((g) => g.afterSegment === null);
  const needle = editor.find.trim();
  const chosenIds = chosenWordIds();
  const findField = h("input", {
    type: "search",
    id: "transcript-find",
    "data-key": "transcript-find",
    value: editor.find,
    placeholder: t("main.findInTranscript"),
    "aria-label": t("main.findInTranscript"),
    on: {
      input: (e: Event) => {
        editor.find = (e.target as HTMLInputElement).value;
        renderTranscript();
      },
      // Enter goes to the next hit (Shift+Enter the one before): the
      // playhead moves to its word, and the word comes into view.
      keydown: (e: Event) => {
        const k = e as KeyboardEvent;
        if (k.key !== "Enter") return;
        k.preventDefault();
        void goToFindHit(k.shiftKey ? -1 : 1);
      },
    },
  });
  let hits = 0;
  const segments = tr.segments.map((seg, si) => {
    const placed = placeWords(seg);
    const found = findInText(seg.text, needle);
    hits += found.length;
    const next = tr.segments[si + 1];
    const words = placed.length
      ? placed.map((p) => {
          const gap = afterWord.get(p.word.id);
          // A word that is only a space has nothing to show or select.
          if (!p.word.word.trim()) return gap ? gapButton(gap, deletedGaps) : null;
          const gone = isDeleted(seg, p.start, p.end);
          const hit = found.some(([a, b]) => p.start < b && p.end > a);
          const key = `w:${seg.id}:${p.index}`;
          const chosen = editor.selection.chosen.has(key);
          if (editing?.key === key) return [wordField(key), gap ? gapButton(gap, deletedGaps) : null];
          return [
            h(
              "button",
              {
                class: `word${gone ? " deleted" : ""}${chosen ? " chosen" : ""}${hit ? " hit" : ""}`,
                title: `${formatMs(p.word.startMs)} – ${formatMs(p.word.endMs)}${gone ? ` · ${t("editor.deleted")}` : ""}`,
                "aria-pressed": chosen ? "true" : "false",
                "data-key": key,
                "data-word": p.word.id,
                on: { click: (e: Event) => clickItem(e as MouseEvent, key, p.word.startMs), dblclick: () => startEdit(seg.id, p.index) },
              },
              p.word.word,
            ),
            gap ? gapButton(gap, deletedGaps) : null,
          ];
        })
      : h("span", { class: isDeleted(seg, 0, seg.text.length) ? "deleted" : "" }, seg.text);
    const between = afterSegment.get(seg.id);
    return [
      h(
        "div",
        { class: "segment", "data-segment": seg.id },
        h(
          "div",
          { class: "segment-head" },
          h("span", { class: "time" }, formatMs(seg.startMs), h("span", { class: "time-end" }, ` – ${formatMs(seg.endMs)}`)),
          h("button", { class: "small play-segment", "data-key": `p:${seg.id}`, title: t("player.playSegment"), "aria-label": t("player.playSegment"), on: { click: () => void player?.playRange(seg.startMs, seg.endMs) } }, "▶"),
          h("button", { class: "speaker small", "data-key": `s:${seg.id}`, "aria-haspopup": "menu", on: { click: (e: Event) => void openSpeakerMenu(seg.id, e.currentTarget as HTMLElement) } }, seg.speakerName ?? t("main.noSpeaker")),
          next
            ? h("button", { class: "small merge", "data-key": `m:${seg.id}`, title: t("main.mergeNext"), on: { click: () => void mergeWithNext(seg.id, next.id) } }, t("main.mergeNext"))
            : null,
        ),
        h("div", { class: "segment-text" }, words),
      ),
      between ? h("div", { class: "segment-gap" }, gapButton(between, deletedGaps)) : null,
    ];
  });
  const undoEntry = history?.undo[history.undo.length - 1];
  const redoEntry = history?.redo[history.redo.length - 1];
  return h(
    "section",
    { class: "transcript", "aria-label": t("main.transcript") },
    h(
      "div",
      { class: "row buttons edit-toolbar", id: "edit-toolbar", role: "toolbar", "aria-label": t("editor.toolbar") },
      h("button", { id: "undo", disabled: !undoEntry, title: undoEntry ? t("editor.undoThis", { edit: t(undoEntry.label as TextKey) }) : t("editor.nothingToUndo"), on: { click: () => void undoRedo("undo") } }, t("editor.undo")),
      h("button", { id: "redo", disabled: !redoEntry, title: redoEntry ? t("editor.redoThis", { edit: t(redoEntry.label as TextKey) }) : t("editor.nothingToRedo"), on: { click: () => void undoRedo("redo") } }, t("editor.redo")),
      h("button", { id: "delete-words", on: { click: () => void deleteChosen() } }, t("main.deleteWords")),
      h("button", { id: "restore-words", on: { click: () => void restoreChosen() } }, t("main.restoreWords")),
      h("button", { id: "split", disabled: chosenIds.length !== 1, on: { click: () => void splitAt(chosenIds[0]) } }, t("main.split")),
      h("button", { id: "correct-word", disabled: chosenIds.length !== 1, title: t("editor.correctHint"), on: { click: () => correctChosen() } }, t("editor.correct")),
      h("button", { id: "smart-removal", title: t("main.smartRemovalHint"), "aria-expanded": removalForm ? "true" : "false", on: { click: () => void openSmartRemoval() } }, t("main.smartRemoval")),
      h("button", { id: "ai-duplicates", title: t("main.aiDuplicatesHint"), on: { click: () => void aiDuplicates() } }, t("main.aiDuplicates")),
      h("button", { id: "ai-duplicates-task", title: t("main.aiDuplicatesTaskHint"), on: { click: () => void aiDuplicatesTask() } }, t("main.aiDuplicatesTask")),
    ),
    removalForm,
    smart.removal ? removalView(smart.removal) : null,
    duplicateReview ? duplicateReviewView(duplicateReview, tr, () => void applyDuplicateReview(), () => dismissDuplicateReview()) : null,
    waveformView(),
    h("div", { class: "row find" }, findField, needle ? h("span", { class: "muted", id: "find-count" }, t("main.findCount", { count: hits })) : null, meaningSearch?.el ?? null),
    leading ? h("div", { class: "segment-gap" }, gapButton(leading, deletedGaps)) : null,
    segments,
  );
}

// The edit toolbar stays at the top of the scrolling column: a word or a
// button scrolled into view (the playing word, a key's move, a search hit)
// lands beneath it, not under it. Its height changes as it wraps.
const toolbarWatch = typeof ResizeObserver === "function" ? new ResizeObserver(() => keepClearOfToolbar()) : null;
let watchedBar: HTMLElement | null = null;
export function keepClearOfToolbar(): void {
  const bar = transcriptBox.querySelector<HTMLElement>("#edit-toolbar");
  const column = detailsPane.classList.contains("wide") ? transcriptCol : detailsScroll;
  const other = column === transcriptCol ? detailsScroll : transcriptCol;
  other.style.scrollPaddingTop = "";
  column.style.scrollPaddingTop = bar ? `${bar.offsetHeight}px` : "";
  if (bar === watchedBar) return;
  if (watchedBar) toolbarWatch?.unobserve(watchedBar);
  watchedBar = bar;
  if (bar) toolbarWatch?.observe(bar);
}

export function renderTranscript(): void {
  const node = selectedNode();
  const highlightFocus = aiHighlights?.el.contains(document.activeElement) ? (document.activeElement as HTMLElement) : null;
  redraw(transcriptBox, () =>
    mount(
      transcriptBox,
      isMediaNode(node)
        ? [
            h("h2", null, t("main.transcript")),
            editor.transcript ? transcriptView(editor.transcript) : h("p", { class: "muted", id: "no-transcript" }, t("main.noTranscript")),
            editor.transcript ? speakerRecognition?.el ?? null : null,
            editor.transcript ? aiCorrections?.el ?? null : null,
          ]
        : null,
    ),
  );
  player?.setCut(editor.transcript ? cutOf(editor.transcript) : null);
  keepClearOfToolbar();
  markPlayhead(playheadMs, false);
  // The AI highlights sit below the corrections while a transcript is shown.
  if (aiHighlights) (editor.transcript && aiCorrections?.el.isConnected ? aiCorrections.el.after(aiHighlights.el) : aiHighlights.el.remove());
  highlightFocus?.focus();
  meaningSearch?.render();
  if (editor.transcript && editor.transcriptPath) {
    const durationMs = mediaDurationMs(details.mediaPath === win.selected ? details.media?.durationMs : null, editor.transcript);
    marks?.transcriptChanged({ workspaceId: wsId(), mediaFilePath: editor.transcriptPath }, editor.transcript, editor.deletedGaps, durationMs);
  }
  renderTimeline();
  mediaExport.render(exportBox, isMediaNode(node));
}

// The segment of a transcript item (a word's or a pause's element).
export function segmentOf(target: HTMLElement): number | null {
  const seg = target.closest<HTMLElement>("[data-segment]");
  const id = seg ? Number(seg.dataset.segment) : NaN;
  return Number.isFinite(id) ? id : null;
}

export function focusItem(key: string): void {
  transcriptBox.querySelector<HTMLElement>(`[data-key="${CSS.escape(key)}"]`)?.focus();
}

export function openMarks(): void {
  marks = waveformMarks(page, () => renderTranscript());
  meaningSearch = meaningSearchBox(
    page,
    call,
    () => (editor.transcript && editor.transcriptPath ? { workspaceId: wsId(), mediaFilePath: editor.transcriptPath, transcript: editor.transcript, history, query: editor.find } : null),
    (startMs, endMs) => void player?.playRange(startMs, endMs),
  );
}
