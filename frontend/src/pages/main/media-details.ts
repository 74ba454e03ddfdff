// The selected file's details: its head, the index record and its actions,
// the online transcription form, the shots; what a new choice clears.
import type { AnalysisMarks } from "../../analysis_marks";
import { chosenMedia } from "../../batch";
import { formatBytes, formatDate, formatDuration, formatMs } from "../../format";
import type { IndexedMediaAsset, WaveformPeaksPayload, WorkspaceTreeNode, WorkspaceVideoShot } from "../../generated/bindings";
import { language, t, type TextKey } from "../../i18n/texts";
import { indexNotes, mediaRows } from "../../media";
import { hasPicture } from "../../player";
import { workspaceImageUrl } from "../../thumbnails";
import { h, mount } from "../../view";
import { enqueueFaceRecognition } from "../persons";
import { remoteTranscriptionPanel } from "../remote-transcription";
import { enqueueShotUnderstanding, shotUnderstandingButtons, shotUnderstandingView } from "../shot-understanding";
import { indexFailures, indexFiles, lightRun, transcribeFiles } from "./batch-work";
import { closeTranscript, editor, loadTranscript } from "./editor";
import { mediaExport } from "./exports";
import { deleteSelected, isMediaNode, moveSelected, renameSelected, selectedNode, tree } from "./file-tree";
import { detailsHead, exportBox, mediaBox, shotsBox } from "./frame";
import { player } from "./playhead";
import { loadTasks } from "./task-list";
import { marks, renderTranscript } from "./transcript-view";
import { call, newestOnly, page, redraw, showInFileManager, win, wsId } from "./window-state";

// The shown file's index record and what was read with it.
export const details = {
  media: null as IndexedMediaAsset | null,
  mediaPath: null as string | null, // relative path the media record belongs to
  waveform: null as WaveformPeaksPayload | null,
  shots: [] as WorkspaceVideoShot[],
  analysis: null as AnalysisMarks | null, // the shown file's sound events and emotions
};

export function clearFile(): void {
  details.media = null;
  details.mediaPath = null;
  details.waveform = null;
  details.shots = [];
  details.analysis = null;
  void marks?.openMedia(null);
  closeTranscript();
}

export async function loadFile(node: WorkspaceTreeNode): Promise<void> {
  await Promise.all([loadMedia(node), loadTranscript(node)]);
}

const mediaLoad = newestOnly();

export async function loadMedia(node: WorkspaceTreeNode): Promise<void> {
  const newest = mediaLoad();
  const current = () => newest() && win.selected === node.relativePath;
  const args = { workspaceId: wsId(), relativePath: node.relativePath };
  const asset = await page.client.invoke("get_workspace_media_index_asset", args).catch((e) => (page.fail(e), null));
  if (!current()) return;
  details.media = asset;
  details.mediaPath = node.relativePath;
  const waveform = asset?.peaksJsonPath ? await page.client.invoke("get_workspace_media_waveform", args).catch(() => null) : null;
  if (!current()) return;
  details.waveform = waveform;
  void marks?.openMedia(asset ? args : null);
  if (!asset) void probeDuration(node);
  const shots = asset && asset.mediaType === "video" ? await page.client.invoke("list_workspace_video_shots", args).catch(() => []) : [];
  if (!current()) return;
  details.shots = shots;
  // Sound events and emotions along the waveform strip.
  const [events, emotions] = asset
    ? await Promise.all([
        page.client.invoke("list_workspace_sound_events", args).catch(() => []),
        page.client.invoke("list_workspace_emotion_clips", args).catch(() => []),
      ])
    : [[], []];
  if (!current()) return;
  details.analysis = { events, emotions };
  renderMedia();
  renderShots();
  renderTranscript();
}

async function enqueueIndex(node: WorkspaceTreeNode, lightweight: boolean): Promise<void> {
  await lightRun.catch(() => undefined);
  const id = await call(() => page.client.invoke("enqueue_workspace_index_task", { workspaceId: wsId(), relativePath: node.relativePath, lightweight }));
  if (id !== undefined) {
    page.status.show(t("main.queued"));
    await loadTasks();
  }
}

async function enqueueFaces(node: WorkspaceTreeNode): Promise<void> {
  if ((await call(() => enqueueFaceRecognition(page.client, wsId(), node.relativePath))) === undefined) return;
  page.status.show(t("main.queued"));
  await loadTasks();
}

async function enqueueShots(node: WorkspaceTreeNode, mode: "light" | "deep"): Promise<void> {
  if ((await call(() => enqueueShotUnderstanding(page.client, wsId(), node.relativePath, mode))) === undefined) return;
  page.status.show(t("main.queued"));
  await loadTasks();
}

async function enqueueTranscription(node: WorkspaceTreeNode): Promise<void> {
  const id = await call(() =>
    page.client.invoke("enqueue_local_transcription_task", {
      workspaceId: wsId(),
      mediaFilePath: node.absolutePath,
      replaceExisting: editor.transcript !== null,
      runPostTranscriptionAudioAnalysis: true,
    }),
  );
  if (id !== undefined) {
    page.status.show(t("main.queued"));
    await loadTasks();
  }
}

// The transcription of the shown file run at once, outside the task queue;
// the transcript shows when it is stored (its subtitle vectors with it).
let transcribingNow: string | null = null;
async function transcribeNow(node: WorkspaceTreeNode): Promise<void> {
  if (transcribingNow) return;
  transcribingNow = node.absolutePath;
  renderMedia();
  page.status.show(t("main.transcribingNow"));
  const tr = await call(() => page.client.invoke("transcribe_media_file", { workspaceId: wsId(), mediaFilePath: node.absolutePath }));
  transcribingNow = null;
  if (tr) page.status.show(t("main.transcribedNow", { count: tr.segments.length }));
  renderMedia();
  if (!tr || win.selected !== node.relativePath) return;
  void marks?.openMedia({ workspaceId: wsId(), relativePath: node.relativePath });
  await loadTranscript(node);
}

// The duration of a file the index has not read yet, probed from the file.
let probed: { path: string; seconds: number } | null = null;
async function probeDuration(node: WorkspaceTreeNode): Promise<void> {
  const seconds = await page.client.invoke("get_workspace_media_duration_seconds", { workspaceId: wsId(), mediaFilePath: node.absolutePath }).catch(() => null);
  if (seconds === null || !Number.isFinite(seconds) || win.selected !== node.relativePath) return;
  probed = { path: node.absolutePath, seconds };
  renderMedia();
}

export async function queuedRemote(): Promise<void> {
  page.status.show(t("main.queued"));
  await loadTasks();
}

// Sound events and the speakers' emotions of an indexed file.
async function enqueueAudioAnalysis(node: WorkspaceTreeNode): Promise<void> {
  const id = await call(() =>
    page.client.invoke("enqueue_speaker_emotion_recognition_task", { workspaceId: wsId(), mediaFilePath: node.absolutePath, relativePath: node.relativePath }),
  );
  if (id !== undefined) {
    page.status.show(t("main.queued"));
    await loadTasks();
  }
}

function unreadableNote(node: WorkspaceTreeNode) {
  const why = indexFailures.get(node.relativePath);
  if (why === undefined && tree.files.get(node.relativePath)?.kind !== "unreadable") return null;
  return h("p", { class: "warning", id: "media-unreadable", role: "alert" }, why ? t("main.mediaUnreadableWhy", { message: why }) : t("main.mediaUnreadable"));
}

function mediaView(node: WorkspaceTreeNode) {
  const loaded = details.mediaPath === node.relativePath;
  const asset = loaded ? details.media : null;
  const rows = asset ? mediaRows(asset) : [];
  return [
    h("h2", null, t("main.mediaDetails")),
    !loaded
      ? h("p", { class: "muted" }, t("common.loading"))
      : rows.length
      ? h(
          "dl",
          { class: "details", id: "media-details" },
          rows.map((r) => [
            h("dt", null, t(`main.media.${r.field}` as TextKey)),
            h("dd", { "data-field": r.field }, r.field === "indexState" ? indexStateText(r.value) : r.field === "streams" ? streamsText(r.value) : r.value),
          ]),
        )
      : [
          unreadableNote(node) ?? h("p", { class: "muted", id: "media-not-indexed" }, t("main.mediaNotIndexed")),
          probed?.path === node.absolutePath ? h("p", { class: "muted", id: "media-probed-duration" }, t("main.probedDuration", { duration: formatDuration(probed.seconds * 1000) })) : null,
        ],
    asset && indexNotes(asset).length
      ? h(
          "ul",
          { class: "index-notes", id: "index-notes" },
          indexNotes(asset).map((n) => h("li", { class: `index-note ${n.state}`, "data-step": n.step }, `${t(`main.indexNote.${n.state}` as TextKey)}: ${n.message}`)),
        )
      : null,
    h(
      "div",
      { class: "row buttons" },
      h("button", { id: "index-light", on: { click: () => void enqueueIndex(node, true) } }, t("main.indexLight")),
      h("button", { id: "index-full", on: { click: () => void enqueueIndex(node, false) } }, t("main.indexFull")),
      // A transcription reuses the index's speech spans: index first.
      h("button", { id: "transcribe", disabled: !asset, title: asset ? "" : t("main.indexFirst"), on: { click: () => void enqueueTranscription(node) } }, t("main.transcribe")),
      h(
        "button",
        { id: "transcribe-now", disabled: !asset || transcribingNow !== null, title: asset ? t("main.transcribeNowHint") : t("main.indexFirst"), on: { click: () => void transcribeNow(node) } },
        transcribingNow === node.absolutePath ? t("main.transcribingNow") : t("main.transcribeNow"),
      ),
      asset?.mediaType === "video" ? h("button", { id: "find-faces", on: { click: () => void enqueueFaces(node) } }, t("main.findFaces")) : null,
      asset?.mediaType === "video" ? shotUnderstandingButtons((mode) => void enqueueShots(node, mode)) : null,
      h("button", { id: "analyze-audio", disabled: !asset, title: asset ? "" : t("main.indexFirst"), on: { click: () => void enqueueAudioAnalysis(node) } }, t("main.analyzeAudio")),
    ),
    asset ? remotePanelFor(node.absolutePath, asset.durationMs) : null,
  ];
}

// The online transcription form outlives the redraws of the file's details
// (every task's progress redraws them): what the user opened and filled in
// stays until another file, workspace or interface language is shown.
let remotePanel: { key: string; el: HTMLElement } | null = null;
function remotePanelFor(mediaFilePath: string, durationMs: number | null): HTMLElement {
  const key = JSON.stringify([wsId(), mediaFilePath, durationMs, language()]);
  if (remotePanel?.key !== key) {
    remotePanel = { key, el: remoteTranscriptionPanel(page, call, { workspaceId: wsId(), mediaFilePath, durationMs }, () => void queuedRemote()) };
  }
  return remotePanel.el;
}

function streamsText(value: string): string {
  return value.split(" + ").map((k) => t(`main.stream.${k}` as TextKey)).join(" + ");
}

function indexStateText(value: string): string {
  const key = `main.indexState.${value}` as TextKey;
  return t(key) === key ? value : t(key);
}

function shotsView() {
  if (!details.shots.length) return null;
  return [
    h("h2", null, t("main.shots")),
    h("div", { class: "row buttons" }, h("button", { id: "export-shots", on: { click: () => mediaExport.choose("shots") } }, t("export.shotsButton"))),
    h(
      "ol",
      { class: "shots", id: "shot-list" },
      details.shots.map((s) =>
        h(
          "li",
          null,
          s.thumbnailPath ? h("img", { class: "thumb", src: workspaceImageUrl(s.thumbnailPath), alt: "", loading: "lazy", width: 96, height: 54 }) : null,
          h("span", { class: "time" }, `${formatMs(s.startMs)} – ${formatMs(s.endMs)}`),
          " ",
          s.summary ?? s.asrText ?? "",
          h("button", { class: "small shot-export", "data-key": `se:${s.shotIndex}`, title: t("export.shotTitle"), on: { click: () => void mediaExport.exportOneShot(s) } }, t("export.shot")),
          shotUnderstandingView(s),
        ),
      ),
    ),
  ];
}

export function renderHead(node: WorkspaceTreeNode | null): void {
  if (!node) {
    mount(detailsHead, h("p", { class: "muted" }, t("main.noSelection")));
    return;
  }
  const rows: [string, string][] = [
    [t("main.kind"), node.isDirectory ? t("main.folder") : t("main.file")],
    [t("main.path"), node.relativePath],
  ];
  if (!node.isDirectory) rows.push([t("main.size"), formatBytes(node.size)]);
  if (node.modifiedAt) rows.push([t("main.modified"), formatDate(node.modifiedAt, language())]);
  redraw(detailsHead, () =>
    mount(
      detailsHead,
      h("h2", { id: "details-name" }, node.name),
      h("dl", { class: "details" }, rows.map(([k, v]) => [h("dt", null, k), h("dd", null, v)])),
      h(
        "div",
        { class: "row buttons" },
        h("button", { id: "rename", on: { click: () => void renameSelected() } }, t("main.rename")),
        h("button", { id: "move", on: { click: () => void moveSelected() } }, t("main.move")),
        h("button", { id: "delete", class: "danger", on: { click: () => void deleteSelected() } }, t("main.delete")),
        h("button", { id: "reveal", on: { click: () => void showInFileManager(node.relativePath, () => page.client.invoke("open_workspace_in_file_manager", { workspaceId: wsId(), relativePath: node.relativePath })) } }, t("main.reveal")),
        node.isDirectory ? h("button", { id: "folder-index", on: { click: () => void indexFiles(chosenMedia(tree.nodes, new Set([node.relativePath]))) } }, t("batch.indexFolder")) : null,
        node.isDirectory ? h("button", { id: "folder-transcribe", on: { click: () => void transcribeFiles(chosenMedia(tree.nodes, new Set([node.relativePath]))) } }, t("batch.transcribeFolder")) : null,
      ),
    ),
  );
}

export function renderMedia(): void {
  const node = selectedNode();
  redraw(mediaBox, () => mount(mediaBox, isMediaNode(node) ? mediaView(node) : null));
  player?.show(isMediaNode(node) ? node.absolutePath : null, isMediaNode(node) && hasPicture(node.name));
}

export function renderShots(): void {
  mount(shotsBox, isMediaNode(selectedNode()) ? shotsView() : null);
  mediaExport.render(exportBox, isMediaNode(selectedNode()));
}
