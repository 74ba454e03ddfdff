// The exports of the shown file: the timeline form, the DaVinci Resolve
// panel beside it and the media export's panel.
import { saveFilters, withExtension } from "../../export";
import { t, type TextKey } from "../../i18n/texts";
import { deletedRanges, keptHighlights, mediaDurationMs, timelineFormats, timelineOutput, timelineRequest, workspaceRelative, type TimelineFormat, type TimelineMode } from "../../timeline";
import { h, mount } from "../../view";
import { createDavinciPanel, type DavinciCut, type DavinciPanel } from "../davinci";
import { exportPanel } from "../export-panel";
import { chosenWordsMap, editor } from "./editor";
import { isMediaNode, selectedNode } from "./file-tree";
import { timelineBox } from "./frame";
import { details } from "./media-details";
import { call, page, showInFileManager, win, wsId } from "./window-state";

// The last timeline export of the shown file.
const lastExport = { timelineWritten: null as { path: string; media: string } | null };

// The form is built once and only changed in place, so what the user chose
// stays through redraws of the transcript.
const timelineTitle = h("h2", null);
const timelineFormatLabel = h("label", { for: "timeline-format" });
const timelineFormat = h("select", { id: "timeline-format" }, timelineFormats.map((f) => h("option", { value: f })));
timelineFormat.value = "fcpxml";
const timelineModeLabel = h("label", { for: "timeline-mode" });
const timelineMode = h("select", { id: "timeline-mode" }, h("option", { value: "delete" }), h("option", { value: "highlight" }));
const timelineNameLabel = h("label", { for: "timeline-name" });
const timelineName = h("input", { type: "text", id: "timeline-name" });
const timelineButton = h("button", { class: "primary", id: "export-timeline", on: { click: () => void exportTimeline() } });
const timelineResult = h("p", { id: "timeline-written", class: "muted" });
const timelineReveal = h("button", {
  id: "reveal-timeline",
  class: "small",
  on: { click: () => void revealTimeline() },
});
const timelineForm = h(
  "section",
  { class: "timeline-export" },
  timelineTitle,
  h("div", { class: "row" }, h("span", null, timelineFormatLabel, timelineFormat), h("span", null, timelineModeLabel, timelineMode), h("span", null, timelineNameLabel, timelineName)),
  h("div", { class: "row buttons" }, timelineButton, h("button", { id: "export-kept", on: { click: () => mediaExport.choose(timelineMode.value === "delete" ? "kept" : "chosen") } }, h("span", { "data-text": "export.keptButton" }))),
  h("div", { class: "row" }, timelineResult, timelineReveal),
);

export async function exportTimeline(): Promise<void> {
  const tr = editor.transcript;
  const media = editor.transcriptPath;
  if (!tr || !media) return;
  const mode = timelineMode.value as TimelineMode;
  const duration = mediaDurationMs(details.mediaPath === win.selected ? details.media?.durationMs : null, tr);
  const ranges = mode === "delete" ? deletedRanges(tr, editor.deletedGaps) : keptHighlights(tr, chosenWordsMap());
  const format = timelineFormat.value as TimelineFormat;
  const request = timelineRequest(media, timelineName.value, mode, format, ranges, duration);
  // A new export: the last one's line goes, whatever this one gives.
  lastExport.timelineWritten = null;
  renderTimeline();
  // Where it goes, asked in the system's save dialog (beside the media first).
  const extension = timelineOutput(media, format).split(".").pop()!;
  const chosen = await call(() => page.client.invoke("plugin:dialog|save" as never, { options: { defaultPath: timelineOutput(media, format), title: t("main.exportTimeline"), filters: saveFilters(extension) } } as never));
  if (typeof chosen !== "string" || !chosen) return;
  request.outputFilePath = withExtension(chosen, extension);
  timelineButton.disabled = true;
  const r = await call(() => page.client.invoke("export_timeline", { request }));
  timelineButton.disabled = false;
  if (!r || editor.transcriptPath !== media) return;
  lastExport.timelineWritten = { path: r.outputFilePath, media };
  renderTimeline();
  page.status.show(t("main.timelineWritten", { path: r.outputFilePath }));
}

// The written file shown in the file manager, when it lies in the
// workspace (the file manager command reveals workspace entries only).
function writtenInWorkspace(): string | null {
  const w = lastExport.timelineWritten;
  return w && win.workspace ? workspaceRelative(win.workspace.localPath, w.path) : null;
}

async function revealTimeline(): Promise<void> {
  const rel = writtenInWorkspace();
  if (rel) await showInFileManager(rel, () => page.client.invoke("open_workspace_in_file_manager", { workspaceId: wsId(), relativePath: rel }));
}

// The DaVinci Resolve panel beside the export: the same kept ranges.
let davinci: DavinciPanel | null = null;
function davinciCut(): DavinciCut | null {
  const tr = editor.transcript;
  const media = editor.transcriptPath;
  if (!tr || !media) return null;
  const mode = timelineMode.value as TimelineMode;
  const durationMs = mediaDurationMs(details.mediaPath === win.selected ? details.media?.durationMs : null, tr);
  const ranges = mode === "delete" ? deletedRanges(tr, editor.deletedGaps) : keptHighlights(tr, chosenWordsMap());
  return { mediaPath: media, transcript: tr, mode, ranges, durationMs, name: timelineName.value };
}

export function renderTimeline(): void {
  const shown = isMediaNode(selectedNode()) && editor.transcript !== null;
  if (!shown) {
    if (timelineBox.firstChild) mount(timelineBox);
    return;
  }
  timelineTitle.textContent = t("main.exportTimeline");
  timelineFormatLabel.textContent = t("main.timelineFormat");
  for (const o of timelineFormat.options) o.textContent = t(`main.timelineFormat.${o.value}` as TextKey);
  timelineModeLabel.textContent = t("main.timelineMode");
  for (const o of timelineMode.options) o.textContent = t(`main.timelineMode.${o.value}` as TextKey);
  timelineNameLabel.textContent = t("main.timelineName");
  timelineButton.textContent = t("main.exportTimeline");
  timelineReveal.textContent = t("main.reveal");
  for (const e of timelineForm.querySelectorAll<HTMLElement>("[data-text]")) e.textContent = t(e.dataset.text as TextKey);
  const written = lastExport.timelineWritten && lastExport.timelineWritten.media === editor.transcriptPath ? lastExport.timelineWritten.path : null;
  timelineResult.textContent = written ? t("main.timelineWritten", { path: written }) : "";
  timelineResult.hidden = !written;
  timelineReveal.hidden = !written || !writtenInWorkspace();
  davinci ??= createDavinciPanel(page.client, davinciCut);
  davinci.render();
  if (timelineBox.firstChild !== timelineForm) mount(timelineBox, timelineForm, davinci.el);
}

export const mediaExport = exportPanel({
  page: () => page,
  call,
  workspaceId: wsId,
  media: () => {
    const node = selectedNode();
    return isMediaNode(node) ? node.absolutePath : null;
  },
  durationMs: () => mediaDurationMs(details.mediaPath === win.selected ? details.media?.durationMs : null, editor.transcript),
  transcript: () => editor.transcript,
  deleted: () => (editor.transcript ? deletedRanges(editor.transcript, editor.deletedGaps) : []),
  chosen: () => (editor.transcript ? keptHighlights(editor.transcript, chosenWordsMap()) : []),
  shots: () => details.shots,
});
