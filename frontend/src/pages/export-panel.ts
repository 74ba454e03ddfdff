// The export panel of a media file in the main window: the whole file, the
// kept ranges of the edited transcript, the chosen words or the file's shots,
// and the written file shown in the file manager. The whole file, the kept
// ranges and the shots are exported as a task (its progress shows in the
// task list); the chosen words, a short piece as a rule, are exported at
// once, with their progress in the panel; one shot of the shot list is
// exported at once into a folder (`exportOneShot`). The form is built once and only changed
// in place, so what the user chose stays through redraws.
import type { StoredTranscriptRecord, WorkspaceVideoShot } from "../generated/bindings";
import { defaultOutput, folderOf, frameOutput, isVideoPath, mediaExportRequest, mediaFormats, saveFilters, shotsExportRequest, withExtension, writtenFile, type ExportWhat, type MediaFormat } from "../export";
import { t, type TextKey } from "../i18n/texts";
import { type MsRange } from "../timeline";
import { h, mount } from "../view";
import type { Page } from "./common";

// What the panel reads of the main window when it is drawn or used.
export interface ExportSource {
  page: () => Page;
  call: <T>(work: () => Promise<T>) => Promise<T | undefined>;
  workspaceId: () => number;
  media: () => string | null; // the selected media file's absolute path
  durationMs: () => number;
  transcript: () => StoredTranscriptRecord | null;
  deleted: () => MsRange[]; // the transcript's deleted words and pauses
  chosen: () => MsRange[]; // the chosen (or highlighted) words
  shots: () => WorkspaceVideoShot[];
}

const whats: ExportWhat[] = ["whole", "kept", "chosen", "shots"];

export function exportPanel(src: ExportSource) {
  const title = h("h2", null);
  const whatLabel = h("label", { for: "export-what" });
  const what = h("select", { id: "export-what" }, whats.map((w) => h("option", { value: w })));
  const formatLabel = h("label", { for: "export-format" });
  const format = h("select", { id: "export-format" }, mediaFormats.map((f) => h("option", { value: f }, f.toUpperCase())));
  const outputLabel = h("label", { for: "export-output" });
  const output = h("input", { type: "text", id: "export-output", spellcheck: "false" });
  const choose = h("button", { id: "export-choose", class: "small", on: { click: () => void pick() } });
  const merge = h("input", { type: "checkbox", id: "export-merge" });
  const mergeLabel = h("span", null);
  const mergeBox = h("label", { class: "export-merge" }, merge, mergeLabel);
  const go = h("button", { class: "primary", id: "export-media", on: { click: () => void start() } });
  const frameLabel = h("label", { for: "frame-time" });
  const frameTime = h("input", { type: "number", id: "frame-time", min: "0", step: "0.1", value: "0" });
  const frameGo = h("button", { id: "export-frame", on: { click: () => void saveFrame() } });
  const frameRow = h("div", { class: "row" }, h("span", null, frameLabel, frameTime), frameGo);
  const result = h("p", { id: "export-written", class: "muted" });
  const reveal = h("button", { id: "reveal-export", class: "small", on: { click: () => void showWritten() } });
  const form = h(
    "section",
    { class: "media-export", id: "media-export" },
    title,
    h("div", { class: "row" }, h("span", null, whatLabel, what), h("span", null, formatLabel, format), mergeBox),
    h("div", { class: "row" }, h("span", { class: "grow" }, outputLabel, output), choose),
    h("div", { class: "row buttons" }, go),
    frameRow,
    h("div", { class: "row" }, result, reveal),
  );
  format.value = "mp4";
  let shownFor: string | null = null; // the media the output field was filled for
  let edited = false; // the user typed an output of their own
  let pending: { taskId: string; media: string } | null = null;
  let written: { path: string; media: string } | null = null;
  let picked: string | null = null; // the place last picked in the dialog, not yet used
  output.addEventListener("input", () => (edited = true));
  what.addEventListener("change", () => {
    edited = false;
    draw();
  });
  format.addEventListener("change", () => {
    if (!edited) output.value = defaultOutput(src.media() ?? "", what.value as ExportWhat, format.value as MediaFormat);
  });

  async function start(): Promise<void> {
    const media = src.media();
    if (!media) return;
    const w = what.value as ExportWhat;
    const page = src.page();
    let id: string | undefined;
    // A new export: the last one's line goes, whatever this one gives.
    written = null;
    pending = null;
    draw();
    // Where it goes, asked in the system's dialog (the field's path first,
    // beside the media unless the user chose another); once only: a place
    // already picked with "Choose…" and not changed since is taken as it is.
    if (picked === null || picked !== output.value) {
      if (!(await pick())) return;
    }
    picked = null;
    go.disabled = true;
    if (w === "shots") {
      const request = shotsExportRequest(media, output.value, merge.checked, src.shots());
      id = await src.call(() => page.client.invoke("enqueue_clip_multiple_export_task", { workspaceId: src.workspaceId(), request }));
    } else {
      const ranges = w === "kept" ? src.deleted() : w === "chosen" ? src.chosen() : [];
      const request = mediaExportRequest(media, output.value, w, format.value as MediaFormat, ranges, src.durationMs());
      if (!request) {
        go.disabled = false;
        page.status.show(t("export.nothing"), "error");
        return;
      }
      if (w === "chosen") {
        await exportNow(media, request);
        go.disabled = false;
        return;
      }
      const cmd = w === "whole" ? "enqueue_clip_composition_task" : "enqueue_transcript_selection_export_task";
      id = await src.call(() => page.client.invoke(cmd, { workspaceId: src.workspaceId(), request }));
    }
    go.disabled = false;
    if (!id) return;
    pending = { taskId: id, media };
    written = null;
    page.status.show(t("export.queued"));
    draw();
  }

  // The output picked in the system's dialog (the shell lets the export
  // write there): a file to save, or a folder for the shots.
  async function pick(): Promise<boolean> {
    const client = src.page().client;
    const shots = what.value === "shots";
    const options = shots
      ? { directory: true, multiple: false, title: t("export.folder"), defaultPath: output.value }
      : { defaultPath: output.value, title: t("export.output"), filters: saveFilters(format.value) };
    const chosen = await src.call(() => client.invoke((shots ? "plugin:dialog|open" : "plugin:dialog|save") as never, { options } as never));
    if (typeof chosen !== "string" || !chosen) return false;
    output.value = shots ? chosen : withExtension(chosen, format.value);
    picked = output.value;
    edited = true;
    return true;
  }

  // An export run here and now, its progress on the panel's line.
  let progress: string | null = null;
  let listening = false;
  function listenOnce(): void {
    if (listening) return;
    listening = true;
    const client = src.page().client;
    void client.listen("media-export-progress", (p) => {
      if (progress === null) return;
      progress = t("export.exporting", { percent: p.progressPercent });
      draw();
    });
    void client.listen("shot-export-progress", (p) => {
      if (progress === null) return;
      progress = t("export.exporting", { percent: p.progressPercent });
      draw();
    });
  }
  async function exportNow(media: string, request: NonNullable<ReturnType<typeof mediaExportRequest>>): Promise<void> {
    listenOnce();
    progress = t("export.exporting", { percent: 0 });
    draw();
    const r = await src.call(() => src.page().client.invoke("export_media", { request }));
    progress = null;
    if (r) written = { path: r.outputFilePath, media };
    draw();
  }

  // One shot into a folder picked in the system's folder dialog.
  async function exportOneShot(shot: WorkspaceVideoShot): Promise<void> {
    const media = src.media();
    if (!media) return;
    written = null;
    pending = null;
    const client = src.page().client;
    const folder = await src.call(() => client.invoke("plugin:dialog|open" as never, { options: { directory: true, multiple: false, defaultPath: folderOf(media), title: t("export.folder") } } as never));
    if (typeof folder !== "string" || !folder) return draw();
    listenOnce();
    progress = t("export.exporting", { percent: 0 });
    draw();
    const request = shotsExportRequest(media, folder, false, [shot]);
    const r = await src.call(() => client.invoke("export_shots", { request }));
    progress = null;
    const path = r?.outputFilePaths[0];
    if (path) written = { path, media };
    draw();
  }

  // One frame of a video as a PNG beside it.
  async function saveFrame(): Promise<void> {
    const media = src.media();
    if (!media) return;
    written = null;
    pending = null;
    draw();
    // The file it goes to, asked in the system's save dialog (beside the
    // media first); a name typed without an extension becomes a PNG's.
    const seconds = Number(frameTime.value) || 0;
    const chosen = await src.call(() => src.page().client.invoke("plugin:dialog|save" as never, { options: { defaultPath: frameOutput(media, seconds), title: t("export.frame"), filters: saveFilters("png") } } as never));
    if (typeof chosen !== "string" || !chosen) return;
    const file = withExtension(chosen, "png");
    const request = { mediaFilePath: media, outputDirectory: folderOf(file), timestampSeconds: seconds, outputFilePath: file };
    frameGo.disabled = true;
    const path = await src.call(() => src.page().client.invoke("export_video_frame", { request }));
    frameGo.disabled = false;
    if (!path) return;
    written = { path, media };
    draw();
  }

  async function showWritten(): Promise<void> {
    if (!written) return;
    const path = written.path;
    try {
      await src.page().client.invoke("reveal_exported_file_in_file_manager", { path });
    } catch (e) {
      // A desktop without a file manager: a plain sentence, never the
      // opener's own output.
      console.warn("file manager:", e);
      src.page().status.show(t("files.noFileManager", { path }), "error");
    }
  }

  // A finished task of this panel: the written file read from its row.
  async function finished(taskId: string): Promise<void> {
    if (!pending || pending.taskId !== taskId) return;
    const done = pending;
    pending = null;
    // The end event comes before the row is stored: read it until it is.
    let path: string | null = null;
    for (let i = 0; i < 40 && !path; i++) {
      if (i) await new Promise((r) => setTimeout(r, 150));
      const rows = await src.call(() => src.page().client.invoke("list_task_executions"));
      path = writtenFile(rows?.find((r) => r.id === taskId)?.resultJson);
    }
    if (path) written = { path, media: done.media };
    draw();
  }

  function draw(): void {
    const media = src.media();
    title.textContent = t("export.title");
    whatLabel.textContent = t("export.what");
    for (const o of what.options) {
      o.textContent = t(`export.what.${o.value}` as TextKey);
      o.disabled = (o.value === "kept" || o.value === "chosen") && !src.transcript() ? true : o.value === "shots" && !src.shots().length;
    }
    if (what.selectedOptions[0]?.disabled) what.value = "whole";
    const w = what.value as ExportWhat;
    formatLabel.textContent = t("export.format");
    outputLabel.textContent = w === "shots" ? t("export.folder") : t("export.output");
    mergeLabel.textContent = t("export.merge");
    mergeBox.hidden = w !== "shots";
    format.parentElement!.hidden = w === "shots";
    go.textContent = t("export.start");
    choose.textContent = t("export.choose");
    frameLabel.textContent = t("export.frameAt");
    frameGo.textContent = t("export.frame");
    frameRow.hidden = !media || !isVideoPath(media);
    reveal.textContent = t("main.reveal");
    if (media && (media !== shownFor || !edited)) {
      if (media !== shownFor) edited = false;
      shownFor = media;
      if (!edited) output.value = defaultOutput(media, w, format.value as MediaFormat);
    }
    const mine = written && written.media === media ? written.path : null;
    result.textContent = progress ?? (mine ? t("export.written", { path: mine }) : pending && pending.media === media ? t("export.queued") : "");
    result.hidden = !result.textContent;
    reveal.hidden = !mine;
  }

  return {
    // Draws the panel into `box` for a media file, or empties it.
    render(box: HTMLElement, shown: boolean): void {
      if (!shown) {
        if (box.firstChild) mount(box);
        return;
      }
      draw();
      if (box.firstChild !== form) mount(box, form);
    },
    finished,
    exportOneShot,
    // Chooses what to export (from the shot list or the transcript editor).
    choose(w: ExportWhat): void {
      what.value = w;
      edited = false;
      draw();
      form.scrollIntoView({ block: "nearest" });
      what.focus();
    },
  };
}
