// Smart removal from the editor: its form, the run with what the user
// chose, the list of what it marked and its own undo.
import type { TranscriptTextRangeInput } from "../../generated/bindings";
import { addedRanges, type Step } from "../../history";
import { t } from "../../i18n/texts";
import { clock } from "../../player";
import { gaps, type Gap } from "../../transcript";
import { h } from "../../view";
import { readRemovalSettings, removalKind, smartRemovalForm, type RemovalChoice } from "../smart-removal";
import { exec, history, record, undoRedo } from "./edit-history";
import { editArgs, editor } from "./editor";
import { transcriptBox } from "./frame";
import { renderTranscript } from "./transcript-view";
import { call, page } from "./window-state";

// What the last run marked, listed until it is kept or taken back.
interface RemovalShown {
  texts: string[];
  gaps: string[];
  ranges: TranscriptTextRangeInput[];
}
export const smart = { removal: null as RemovalShown | null };

// Smart removal: what to remove and its thresholds in a small form (from
// the removal settings); what it marked is listed to be kept or taken back.
export let removalForm: HTMLElement | null = null;
export async function openSmartRemoval(): Promise<void> {
  if (!editor.transcriptPath) return;
  if (removalForm) {
    removalForm = null;
    return renderTranscript();
  }
  const stored = await page.client.invoke("get_config_value", { key: "settings.remove_words" }).catch(() => null);
  removalForm = smartRemovalForm(readRemovalSettings(stored), {
    run: (choice) => void smartRemoval(choice),
    cancel: () => {
      removalForm = null;
      renderTranscript();
      transcriptBox.querySelector<HTMLElement>("#smart-removal")?.focus();
    },
  });
  renderTranscript();
  removalForm.querySelector<HTMLElement>("input")?.focus();
}

async function smartRemoval(choice: RemovalChoice): Promise<void> {
  const before = editor.transcript;
  if (!editor.transcriptPath || !before) return;
  if ((await call(() => page.client.invoke("set_config_value", { key: "settings.remove_words", value: choice.settings as never }))) === undefined) return;
  editor.pauseMs = choice.settings.pause.minDurationMs;
  const r = await call(() => page.client.invoke("smart_remove_transcript_words", editArgs()));
  if (!r) return;
  editor.transcript = r.record;
  editor.deletedGaps = r.persistedDeletedGapKeys;
  // What the user did not ask for is taken back at once.
  let added = addedRanges(before, r.record);
  let keys = r.deletedGapKeys;
  const drop = added.filter((x) => !choice.kinds.has(removalKind(x, r.record, choice.settings)));
  if (drop.length) {
    await call(() => exec({ t: "unmark", ranges: drop }));
    added = added.filter((x) => !drop.includes(x));
  }
  if (!choice.kinds.has("pause") && keys.length) {
    await call(() => exec({ t: "gaps", keys, deleted: false }));
    keys = [];
  }
  const undo: Step[] = [];
  const redo: Step[] = [];
  if (added.length) (undo.push({ t: "unmark", ranges: added }), redo.push({ t: "mark", ranges: added }));
  if (keys.length) (undo.push({ t: "gaps", keys, deleted: false }), redo.push({ t: "gaps", keys, deleted: true }));
  record("editor.edit.smartRemoval", undo, redo);
  removalForm = null;
  smart.removal = { texts: added.map((x) => x.text), gaps: keys, ranges: added };
  renderTranscript();
  transcriptBox.querySelector<HTMLElement>("#removal-keep")?.focus();
}

// The smart removal's own undo: the last edit, taken back.
async function undoSmartRemoval(): Promise<void> {
  smart.removal = null;
  if (history?.undo[history.undo.length - 1]?.label === "editor.edit.smartRemoval") return undoRedo("undo");
  renderTranscript();
}

// Each pause the run marked, with its length and where it starts.
function removedPauses(keys: string[]): string[] {
  const all = editor.transcript ? new Map(gaps(editor.transcript, 0).map((g) => [g.key, g])) : new Map<string, Gap>();
  return keys.flatMap((k) => {
    const g = all.get(k);
    if (!g) return [];
    const pause = t("main.pause.gap", { seconds: ((g.endMs - g.startMs) / 1000).toFixed(1) });
    return [t("editor.removalPauseAt", { pause, at: clock(g.startMs / 1000) })];
  });
}

export function removalView(removal: RemovalShown) {
  const count = removal.texts.length + removal.gaps.length;
  return h(
    "div",
    { class: "removal", id: "removal-preview" },
    h("p", null, count ? t("main.smartRemovalPreview", { count }) : t("main.smartRemovalNothing")),
    removal.texts.length ? h("ul", null, removal.texts.map((x) => h("li", null, x))) : null,
    removal.gaps.length ? h("p", { class: "muted" }, t("editor.removalPauses", { count: removal.gaps.length })) : null,
    removal.gaps.length ? h("ul", { id: "removal-pauses" }, removedPauses(removal.gaps).map((x) => h("li", null, x))) : null,
    h(
      "div",
      { class: "row buttons" },
      h("button", { class: "primary", id: "removal-keep", on: { click: () => { smart.removal = null; renderTranscript(); } } }, t("main.apply")),
      h("button", { id: "removal-undo", on: { click: () => void undoSmartRemoval() } }, t("main.undoRemoval")),
    ),
  );
}

export function closeRemoval(): void {
  removalForm = null;
  smart.removal = null;
}
