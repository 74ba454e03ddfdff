// The window's keys: the transcript editor's while a word or pause has the
// focus, the file keys on the tree, the help panel and the key bar.
import { t, type TextKey } from "../../i18n/texts";
import { editorKeys, fileKeys, windowKeys, type KeyHelp } from "../../keys";
import { emptySelection, extendTo, toggle } from "../../selection";
import { h, mount } from "../../view";
import { undoRedo } from "./edit-history";
import { editor, loadTranscript, shownGaps } from "./editor";
import { deleteChosen, mergeWithNext, openSpeakerMenu, restoreChosen, splitAt, startEdit } from "./edits";
import { exportTimeline, mediaExport } from "./exports";
import { deleteSelected, focusTree, isMediaNode, moveSelected, moveSelection, renameSelected, renderTree, search, selectedNode, tree } from "./file-tree";
import { keysHint, transcriptBox, treePane } from "./frame";
import { toggleView } from "./layout";
import { player } from "./playhead";
import { openSmartRemoval } from "./removal";
import { clearFinished } from "./task-list";
import { focusItem, renderTranscript, segmentOf } from "./transcript-view";

// Keys of the transcript editor while a word or pause has the focus.
function transcriptKey(e: KeyboardEvent, target: HTMLElement): boolean {
  const items = [...transcriptBox.querySelectorAll<HTMLElement>(".word, .gap")];
  const at = items.indexOf(target);
  if (at < 0) return false;
  const plain = !e.ctrlKey && !e.metaKey && !e.altKey;
  const key = target.dataset.key ?? "";
  switch (e.key) {
    case "ArrowRight":
    case "ArrowLeft": {
      e.preventDefault();
      const next = items[Math.max(0, Math.min(items.length - 1, at + (e.key === "ArrowRight" ? 1 : -1)))];
      if (e.shiftKey) {
        if (editor.selection.anchor === null || !editor.selection.chosen.size) editor.selection = { chosen: new Set([key]), anchor: key };
        editor.selection = extendTo(editor.selection, items.map((i) => i.dataset.key ?? ""), next.dataset.key ?? "");
        renderTranscript();
      }
      focusItem(next.dataset.key ?? "");
      return true;
    }
    case " ":
      if (!plain) return false;
      e.preventDefault();
      editor.selection = e.shiftKey ? extendTo(editor.selection, items.map((i) => i.dataset.key ?? ""), key) : toggle(editor.selection, key);
      renderTranscript();
      return true;
    case "Delete":
    case "Backspace": {
      e.preventDefault();
      // Nothing chosen: the item with the focus goes (or comes back).
      if (editor.selection.chosen.size) {
        void deleteChosen();
        return true;
      }
      if (target.classList.contains("gap")) {
        const gap = editor.transcript ? shownGaps(editor.transcript).find((g) => g.key === target.dataset.gap) : undefined;
        if (gap) void (target.classList.contains("deleted") ? restoreChosen({ gap }) : deleteChosen({ gap }));
        return true;
      }
      const [segment, index] = key.split(":").slice(1).map(Number);
      if (Number.isFinite(segment) && Number.isFinite(index)) void deleteChosen({ word: [segment, index] });
      return true;
    }
    case "r":
    case "R": {
      if (!plain) return false;
      e.preventDefault();
      if (!editor.selection.chosen.size) editor.selection = toggle(editor.selection, key);
      void restoreChosen();
      return true;
    }
    case "Escape":
      e.preventDefault();
      if (editor.selection.chosen.size) {
        editor.selection = emptySelection();
        renderTranscript();
        focusItem(key);
      } else {
        focusTree();
      }
      return true;
    case "F2": {
      const [segment, index] = key.startsWith("w:") ? key.split(":").slice(1).map(Number) : [NaN, NaN];
      if (!Number.isFinite(segment) || !Number.isFinite(index)) return false;
      e.preventDefault();
      startEdit(segment, index);
      return true;
    }
    case "s":
    case "S": {
      const id = Number(target.dataset.word);
      if (!Number.isFinite(id) || !plain) return false;
      e.preventDefault();
      void splitAt(id);
      return true;
    }
    case "m":
    case "M": {
      const seg = segmentOf(target);
      const segs = editor.transcript?.segments ?? [];
      const i = segs.findIndex((s) => s.id === seg);
      if (!plain || i < 0 || i + 1 >= segs.length) return false;
      e.preventDefault();
      void mergeWithNext(segs[i].id, segs[i + 1].id);
      return true;
    }
    case "n":
    case "N": {
      const seg = segmentOf(target);
      const button = seg === null ? null : transcriptBox.querySelector<HTMLElement>(`[data-key="s:${seg}"]`);
      if (!plain || !button || seg === null) return false;
      e.preventDefault();
      void openSpeakerMenu(seg, button);
      return true;
    }
    case "p":
    case "P": {
      const seg = editor.transcript?.segments.find((s) => s.id === segmentOf(target));
      if (!plain || !seg) return false;
      e.preventDefault();
      void player?.playRange(seg.startMs, seg.endMs);
      return true;
    }
    default:
      return false;
  }
}

// The help panel: every key of the window, by place.
function toggleHelp(): void {
  const open = document.getElementById("help-panel");
  if (open) {
    open.remove();
    return;
  }
  const section = (title: TextKey, list: KeyHelp[]) => [
    h("h3", null, t(title)),
    h("dl", { class: "key-list" }, list.map((k) => [h("dt", null, h("kbd", null, k.keys)), h("dd", null, t(k.action))])),
  ];
  const back = document.activeElement as HTMLElement | null;
  const close = h("button", { id: "help-close", on: { click: () => (panel.remove(), back?.focus()) } }, t("common.close"));
  const panel = h(
    "aside",
    {
      id: "help-panel",
      class: "help-panel",
      role: "dialog",
      "aria-label": t("keys.title"),
      on: { keydown: (e: Event) => (e as KeyboardEvent).key === "Escape" && (e.stopPropagation(), panel.remove(), back?.focus()) },
    },
    h("h2", null, t("keys.title")),
    section("keys.files", fileKeys),
    section("keys.editor", editorKeys),
    section("keys.window", windowKeys),
    close,
  );
  document.body.append(panel);
  close.focus();
}

// The key bar: the keys of the place that has the focus.
export function renderKeyBar(): void {
  const inEditor = transcriptBox.contains(document.activeElement);
  const list = inEditor ? editorKeys : fileKeys;
  mount(
    keysHint,
    list.slice(0, inEditor ? 9 : 6).map((k) => h("span", { class: "key" }, h("kbd", null, k.keys), " ", t(k.action))),
    h("button", { class: "small link", id: "help", on: { click: () => toggleHelp() } }, h("kbd", null, "F1"), " ", t("keys.allKeys")),
  );
  keysHint.dataset.place = inEditor ? "editor" : "files";
}
document.addEventListener("focusin", () => {
  const place = transcriptBox.contains(document.activeElement) ? "editor" : "files";
  if (keysHint.dataset.place !== place) renderKeyBar();
});

document.addEventListener("keydown", (e) => {
  if (document.querySelector(".overlay")) return;
  const target = e.target as HTMLElement;
  const inField = target instanceof HTMLInputElement || target instanceof HTMLSelectElement || target instanceof HTMLTextAreaElement;
  const ctrl = e.ctrlKey || e.metaKey;
  const k = e.key.toLowerCase();
  if (ctrl && k === "f") {
    e.preventDefault();
    search.focus();
    search.select();
    return;
  }
  if (ctrl && e.key === ",") {
    e.preventDefault();
    toggleView("settings");
    return;
  }
  if (e.key === "F1" || (e.key === "?" && !inField)) {
    e.preventDefault();
    toggleHelp();
    return;
  }
  if (inField) return;
  if (ctrl && k === "z") {
    e.preventDefault();
    void undoRedo(e.shiftKey ? "redo" : "undo");
    return;
  }
  if (ctrl && k === "y") {
    e.preventDefault();
    void undoRedo("redo");
    return;
  }
  if (ctrl && k === "e") {
    e.preventDefault();
    if (e.shiftKey) void exportTimeline();
    else mediaExport.choose("whole");
    return;
  }
  if (ctrl && e.shiftKey && k === "x") {
    e.preventDefault();
    void clearFinished();
    return;
  }
  if (e.altKey && k === "r" && editor.transcript) {
    e.preventDefault();
    void openSmartRemoval();
    return;
  }
  if (transcriptBox.contains(target) && transcriptKey(e, target)) return;
  if (!ctrl && !e.altKey && ["j", "k", "l"].includes(k) && player && !(target instanceof HTMLButtonElement && target.closest(".speaker-menu"))) {
    e.preventDefault();
    if (k === "k") void player.togglePlay();
    else void player.shuttle(k === "j" ? -1 : 1);
    return;
  }
  // The file keys act on the tree, or when nothing in particular has focus.
  const nowhere = (target as Node) === document || target === document.body || target === document.documentElement;
  if (!treePane.contains(target) && !nowhere) return;
  const node = selectedNode();
  switch (e.key) {
    case "ArrowDown":
      e.preventDefault();
      moveSelection(1);
      break;
    case "ArrowUp":
      e.preventDefault();
      moveSelection(-1);
      break;
    case "ArrowRight":
    case "ArrowLeft":
      if (node?.isDirectory) {
        if (e.key === "ArrowRight") tree.expanded.add(node.id);
        else tree.expanded.delete(node.id);
        renderTree();
        focusTree();
      }
      break;
    case "F2":
      e.preventDefault();
      void renameSelected();
      break;
    case "Delete":
      e.preventDefault();
      void deleteSelected();
      break;
    case "Enter":
      if (isMediaNode(node)) {
        e.preventDefault();
        void loadTranscript(node).then(() => transcriptBox.querySelector<HTMLElement>(".word")?.focus());
      }
      break;
    default:
      if (ctrl && k === "m") {
        e.preventDefault();
        void moveSelected();
      }
  }
});
