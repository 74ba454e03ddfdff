// The main window: the workspace's file tree with live updates, search,
// rename, move and delete, and batch work on several files or a folder
// (the light index of new files as a workspace opens); the selected file's
// details, index and transcription actions, shots, and transcript editor;
// the speakers page;
// the timeline export and the DaVinci Resolve panel; the task list with
// live progress and the stages a run skipped; the workspace subtitle
// search; settings with the models the features need.
//
// The window is built once and each region is drawn on its own: a task
// event touches only its row, a tree change only the tree, and no region is
// rebuilt while the user types in it (the settings page is built when it
// opens and then only changed in place).
import type {
  IndexedMediaAsset,
  RegisteredSpeakerProfile,
  StoredTranscriptRecord,
  StoredTranscriptSegment,
  TaskExecutionListItem,
  TranscriptTextRangeInput,
  WaveformPeaksPayload,
  WorkspaceCategoryVideo,
  WorkspaceFaceClusterRecord,
  WorkspaceRecord,
  WorkspaceSpeakerRecord,
  WorkspaceSubtitleSearchFacets,
  WorkspaceSubtitleSearchRequest,
  SubtitleSearchKind,
  WorkspaceSubtitleSearchResult,
  WorkspaceTreeNode,
  WorkspaceVideoShot,
} from "../generated/bindings";
import { remoteTranscriptionPanel } from "./remote-transcription";
import { formatBytes, formatDate, formatDuration, formatMs, percent } from "../format";
import { language, statusText, t, taskErrorMessage, taskTypeText, errorMessage, type TextKey } from "../i18n/texts";
import { indexNotes, mediaRows, waveformPath } from "../media";
import { diffTasks, summarizeTask } from "../tasks";
import { workspaceImageUrl } from "../thumbnails";
import { applyTreeChange, findNode, isMedia, moveTargets, visibleRows } from "../tree";
import { deletedRanges, keptHighlights, keptRanges, mediaDurationMs, timelineFormats, timelineOutput, timelineRequest, workspaceRelative, type TimelineFormat, type TimelineMode } from "../timeline";
import { fileChoices, hitsInFile } from "../search_facets";
import type { WorkspaceSubtitleSearchPreliminaryEvent } from "../events";
import { cleanWordText, findInText, gapDeleted, gaps, inverseEdit, isDeleted, placeWords, rangesForWords, storedGapKeys, wordHits, type Gap, type TextEdit } from "../transcript";
import { storeTextEdit } from "./word-correction";
import { addedRanges, loadStacks, renameInStacks, renameSegment, rightOfWord, runSteps, saveStacks, unmergeSteps, type Entry, type Stacks, type Step } from "../history";
import { emptySelection, extendTo, splitChosen, toggle, type Selection } from "../selection";
import { speakerMenu } from "./speaker-menu";
import { readRemovalSettings, removalKind, smartRemovalForm, type RemovalChoice } from "./smart-removal";
import { analysisMarksView, type AnalysisMarks } from "../analysis_marks";
import { editorKeys, fileKeys, windowKeys, type KeyHelp } from "../keys";
import { failedIndexPaths, fileInfo, kindIcon, type FileInfo } from "../file_info";
import { batchShare, chosenMedia, notIndexed, rangeOfRows } from "../batch";
import { ask, h, mount } from "../view";
import { CommandError, errorText } from "../client";
import { startPage, type Page } from "./common";
import { enqueueFaceRecognition, personsView } from "./persons";
import { enqueueShotUnderstanding, shotUnderstandingButtons, shotUnderstandingView } from "./shot-understanding";
import { settingsPage, settingsTexts, type SettingsHost } from "./settings";
import { type DuplicateReview, duplicateReviewView, findDuplicateTakes, queueDuplicateTakes, reviewMarks } from "./ai-review";
import { exportPanel } from "./export-panel";
import { saveFilters, withExtension } from "../export";
import { aiCorrectionsBox, type AiCorrectionsBox } from "./ai-corrections";
import { aiHighlightsBox, type AiHighlightsBox } from "./ai-highlights";
import { createDavinciPanel, type DavinciCut, type DavinciPanel } from "./davinci";
import { createPlayerPanel, type PlayerPanel } from "./player";
import { playbackPaths } from "./playback";
import { waveformMarks, type WaveformMarks } from "./waveform-marks";
import { meaningSearchBox } from "./meaning-search";
import { editorRecovery, type EditorRecovery } from "./recovery";
import type { EditorSession } from "../recovery";
import { noticeTaskEnd } from "./notices";
import { clock, hasPicture } from "../player";
import { type ShotSearchBox, shotSearchBox } from "./shot-search";
import { type SpeakerRecognitionBox, speakerRecognitionBox } from "./speaker-recognition";

const root = document.getElementById("root")!;
let page: Page;
let aiCorrections: AiCorrectionsBox | null = null;
let aiHighlights: AiHighlightsBox | null = null;
let shotSearch: ShotSearchBox | null = null;
let speakerRecognition: SpeakerRecognitionBox | null = null;

interface State {
  workspace: WorkspaceRecord | null;
  nodes: WorkspaceTreeNode[]; // the whole tree
  found: WorkspaceTreeNode[] | null; // the search's tree while a query is on
  expanded: Set<string>;
  selected: string | null; // relative path
  chosen: Set<string>; // the rows chosen for a batch (Ctrl/Shift-click), relative paths
  anchor: string | null; // where a Shift-click range starts
  query: string;
  matched: Set<string> | null;
  matchCount: number;
  tasks: TaskExecutionListItem[];
  media: IndexedMediaAsset | null;
  mediaPath: string | null; // relative path the media record belongs to
  waveform: WaveformPeaksPayload | null;
  shots: WorkspaceVideoShot[];
  transcript: StoredTranscriptRecord | null;
  transcriptPath: string | null;
  deletedGaps: string[];
  selection: Selection; // the chosen words and pauses of the transcript
  pauseMs: number; // pauses at least this long stand in the text (the removal setting)
  analysis: AnalysisMarks | null; // the shown file's sound events and emotions
  files: Map<string, FileInfo>; // relative path -> what the file list shows of it
  find: string;
  removal: { texts: string[]; gaps: string[]; ranges: TranscriptTextRangeInput[] } | null;
  timelineWritten: { path: string; media: string } | null; // the last timeline export of the shown file
  skipped: Map<string, string[]>; // task id -> the messages of the stages it skipped
  view: "details" | "settings" | "speakers" | "subtitles";
  facets: WorkspaceSubtitleSearchFacets;
  subtitleHits: WorkspaceSubtitleSearchResult[] | null; // null: no search yet
  subtitleKind: SubtitleSearchKind | null; // which search the last answer came from
  subtitleOtherModel: string | null; // why some subtitles were not searched by meaning
  subtitleError: string | null; // the last search's error, in the user's language
  subtitleBusy: boolean;
  subtitlePending: string | null; // the query being searched: its first order may come before the answer
  subtitleReranking: boolean; // the hits shown are the first order; the reranked one is coming
  version: string;
  defaultShortcut: string;
}

const state: State = {
  workspace: null,
  nodes: [],
  found: null,
  expanded: new Set(),
  selected: null,
  chosen: new Set(),
  anchor: null,
  query: "",
  matched: null,
  matchCount: 0,
  tasks: [],
  media: null,
  mediaPath: null,
  waveform: null,
  shots: [],
  transcript: null,
  transcriptPath: null,
  deletedGaps: [],
  selection: emptySelection(),
  pauseMs: 800,
  analysis: null,
  files: new Map(),
  find: "",
  removal: null,
  timelineWritten: null,
  skipped: new Map(),
  view: "details",
  facets: { speakers: [], emotions: [], audioEvents: [] },
  subtitleHits: null,
  subtitleKind: null,
  subtitleOtherModel: null,
  subtitleError: null,
  subtitleBusy: false,
  subtitlePending: null,
  subtitleReranking: false,
  version: "",
  defaultShortcut: "",
};

// ---- the window's fixed parts ----------------------------------------------

const search = h("input", { type: "search", id: "tree-search", autocomplete: "off" });
const matches = h("span", { class: "muted", id: "tree-matches" });
const title = h("strong", { class: "ws-title", id: "workspace-name" });
const workspacesButton = h("button", { id: "workspaces", on: { click: () => void call(() => page.client.invoke("show_workspace_selector")) } });
const speakersButton = h("button", { id: "speakers", on: { click: () => toggleView("speakers") } });
const settingsButton = h("button", { id: "settings", on: { click: () => toggleView("settings") } });
const subtitlesButton = h("button", { id: "subtitle-search", on: { click: () => toggleView("subtitles") } });
const treePane = h("nav", { class: "pane tree-pane" });
const detailsPane = h("section", { class: "pane details-pane" });
const panes = h("div", { class: "panes" }, treePane, detailsPane);
const emptyBox = h("div", { class: "empty" });
const body = h("div", { class: "body" });
const tasksTitle = h("h2", null);
const tasksEmpty = h("p", { class: "muted", id: "no-tasks" });
const taskList = h("ul", { id: "task-list" });
const batchList = h("ul", { id: "batch-tasks" }); // the page's own batch row, above the queue's
const keysHint = h("p", { class: "muted keys" });
// Said while the disk holding the application's data is full: what is stored
// reads, nothing new can be saved.
// Empty (no height) while there is room.
const storageNotice = h("p", { class: "storage-notice", id: "storage-notice", role: "alert" });
const taskRows = new Map<string, HTMLLIElement>();

// The details pane's regions, each drawn on its own.
const detailsHead = h("div", { id: "details-head" });
const mediaBox = h("div", { id: "media-box" });
const playerBox = h("div", { id: "player-box" });
let player: PlayerPanel | null = null;
const shotsBox = h("div", { id: "shots-box" });
const transcriptBox = h("div", { id: "transcript-box" });
// The details of a media file: the player on top, never scrolled (its
// picture lies beneath the page), the rest scrolling below it; on a wide
// window (at least 1,200 px) the transcript has a column of its own beside
// the player.
const detailsScroll = h("div", { class: "details-scroll" });
const transcriptCol = h("div", { class: "transcript-col" }, transcriptBox);
const wideWindow = typeof matchMedia === "function" ? matchMedia("(min-width: 1200px)") : null;
const timelineBox = h("div", { id: "timeline-box" });
const exportBox = h("div", { id: "export-box" });
// The settings page, built when it opens; a redraw while it is being built
// waits for the same build (a second one would replace the page under the
// user's hands, with the values read before the first one's changes).
let settingsBox: HTMLElement | null = null;
let settingsBuild: Promise<HTMLElement> | null = null;
const speakersBox = h("div", { id: "speakers-box" });
// The subtitle search: its fields are built once (never under the user's
// hands); the filters' choices and the results are drawn on their own.
const subtitleTitle = h("h2", null);
const subtitleQuery = h("input", {
  type: "search",
  id: "subtitle-query",
  autocomplete: "off",
  on: { keydown: (e: Event) => (e as KeyboardEvent).key === "Enter" && (e.preventDefault(), void searchSubtitles()) },
});
const subtitleSpeaker = h("select", { id: "subtitle-speaker" });
const subtitleEmotion = h("select", { id: "subtitle-emotion" });
const subtitleEvent = h("select", { id: "subtitle-event" });
// The file facet narrows the hits already found (drawn again, not searched again).
const subtitleFile = h("select", { id: "subtitle-file", on: { change: () => renderSubtitleSearch() } });
const subtitleHighlights = h("input", { type: "checkbox", id: "subtitle-highlights" });
const subtitleHighlightsLabel = h("span", null);
const subtitleLabels = { speaker: h("span", null), emotion: h("span", null), event: h("span", null), file: h("span", null) };
const subtitleGo = h("button", { class: "primary", id: "subtitle-go", on: { click: () => void searchSubtitles() } });
const subtitleResults = h("div", { id: "subtitle-results" });
const subtitlesBox = h(
  "div",
  { id: "subtitles-box" },
  subtitleTitle,
  h("div", { class: "row" }, subtitleQuery, subtitleGo),
  h(
    "div",
    { class: "row filters" },
    h("label", null, subtitleLabels.speaker, subtitleSpeaker),
    h("label", null, subtitleLabels.emotion, subtitleEmotion),
    h("label", null, subtitleLabels.event, subtitleEvent),
    h("label", null, subtitleLabels.file, subtitleFile),
    h("label", null, subtitleHighlights, subtitleHighlightsLabel),
  ),
  subtitleResults,
  h("div", { id: "shot-search-slot" }),
);

function wsId(): number {
  return state.workspace!.id;
}

// A loader whose call while it runs makes it run once more after it, so no
// change is missed and no two runs overlap.
function coalesced(work: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let again = false;
  return () => {
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      do {
        again = false;
        await work();
      } while (again);
    })().finally(() => (running = null));
    return running;
  };
}

// A loader whose runs may overlap and be answered in any order (a task of
// the shown file ends while the load of its choice is still out): each run
// asks whether it is still the newest before it shows what it read.
function newestOnly(): () => () => boolean {
  let newest = 0;
  return () => {
    const mine = ++newest;
    return () => mine === newest;
  };
}

// Runs a command; a failure goes to the status line in the user's language,
// a success clears an earlier error (so an old error never stays on screen
// through later actions).
async function call<T>(work: () => Promise<T>): Promise<T | undefined> {
  try {
    const v = await work();
    if (page.status.el.classList.contains("error")) page.status.clear();
    return v;
  } catch (e) {
    page.fail(e);
    return undefined;
  }
}

// Redraws a region and gives focus back to the element that had it (found
// again by its data-key or id), so a redraw never takes the user's place.
function redraw(region: HTMLElement, draw: () => void): void {
  const active = document.activeElement as HTMLElement | null;
  const inside = active && region.contains(active) ? active : null;
  const key = inside?.dataset.key ?? (inside?.id || null);
  draw();
  if (!key) return;
  const again = region.querySelector<HTMLElement>(`[data-key="${CSS.escape(key)}"]`) ?? (inside?.id ? region.querySelector<HTMLElement>(`#${CSS.escape(key)}`) : null);
  again?.focus();
}

// ---- workspace and tree ------------------------------------------------------

// Openings run one after another: the shell's word that a workspace was
// chosen can arrive while the window's own first opening is still reading
// the list, and a second opening of the same workspace would then clear a
// file the user has just picked in its tree.
let opening: Promise<void> = Promise.resolve();

function openWorkspace(id: number | null): Promise<void> {
  const open = () => (id !== null && state.workspace?.id === id ? undefined : openNow(id));
  opening = opening.then(open, open);
  return opening;
}

async function openNow(id: number | null): Promise<void> {
  const list = await call(() => page.client.invoke("list_workspaces"));
  if (!list) return;
  list.sort((a, b) => b.updatedAt - a.updatedAt);
  state.workspace = (id === null ? list[0] : list.find((w) => w.id === id)) ?? null;
  state.selected = null;
  clearFile();
  state.query = "";
  search.value = "";
  state.matched = null;
  state.found = null;
  state.facets = { speakers: [], emotions: [], audioEvents: [] };
  state.subtitleHits = null;
  state.subtitleError = null;
  state.chosen = new Set();
  state.anchor = null;
  if (state.workspace) {
    document.title = `${state.workspace.name} — Brelvo`;
    await loadTree();
    void lightIndexNewFiles();
    if (state.view === "subtitles") void loadFacets();
  } else {
    state.nodes = [];
  }
  renderAll();
}

async function loadTree(): Promise<void> {
  if (!state.workspace) return;
  const snap = await call(() => page.client.invoke("list_workspace_tree", { workspaceId: wsId() }));
  if (snap) state.nodes = snap.nodes;
  if (state.query) await runSearch();
  renderTree();
  void loadFileInfo();
}

// The index's view of the workspace's files: durations and kinds of the
// indexed ones, the key frames of fully indexed videos, the files whose
// index failed. Read again whenever an index task ends.
const assets = new Map<string, IndexedMediaAsset | null>();
function loadFileInfo(changed?: string | null): Promise<void> {
  if (changed !== undefined) {
    if (changed === null) assets.clear();
    else assets.delete(changed);
  }
  return readFileInfo();
}
const readFileInfo = coalesced(async () => {
  if (!state.workspace) return;
  const id = wsId();
  const [paths, videos] = await Promise.all([
    page.client.invoke("list_indexed_workspace_media_paths", { workspaceId: id }).catch(() => [] as string[]),
    page.client.invoke("list_workspace_category_videos", { workspaceId: id }).catch(() => [] as WorkspaceCategoryVideo[]),
  ]);
  const indexed = new Set(paths);
  for (const p of [...assets.keys()]) if (!indexed.has(p)) assets.delete(p);
  await Promise.all(
    paths.filter((p) => !assets.has(p)).map(async (p) => assets.set(p, await page.client.invoke("get_workspace_media_index_asset", { workspaceId: id, relativePath: p }).catch(() => null))),
  );
  if (state.workspace?.id !== id) return;
  const byPath = new Map(videos.map((v) => [v.relativePath, v]));
  const failed = failedIndexPaths(state.tasks, state.workspace.localPath);
  const next = new Map<string, FileInfo>();
  const walk = (nodes: WorkspaceTreeNode[]) => {
    for (const n of nodes) {
      if (n.isDirectory) walk(n.children);
      else if (isMedia(n.name)) next.set(n.relativePath, fileInfo(n.name, assets.get(n.relativePath), byPath.get(n.relativePath), failed.has(n.relativePath)));
    }
  };
  walk(state.nodes);
  const same = next.size === state.files.size && [...next].every(([k, v]) => JSON.stringify(state.files.get(k)) === JSON.stringify(v));
  state.files = next;
  if (!same) renderTree();
});

async function runSearch(): Promise<void> {
  if (!state.workspace) return;
  const query = search.value.trim();
  state.query = query;
  if (!query) {
    // Back to the whole tree, which live changes kept up to date.
    state.matched = null;
    state.found = null;
    renderTree();
    return;
  }
  const r = await call(() => page.client.invoke("search_workspace_tree", { workspaceId: wsId(), query }));
  if (!r || search.value.trim() !== query) return; // a later keystroke wins
  state.found = r.snapshot.nodes;
  state.matched = new Set(r.matchedIds);
  state.matchCount = r.matchCount;
  renderTree();
}

function shownNodes(): WorkspaceTreeNode[] {
  return state.found ?? state.nodes;
}

function selectedNode(): WorkspaceTreeNode | null {
  return state.selected === null ? null : findNode(state.nodes, state.selected) ?? findNode(shownNodes(), state.selected);
}

function clearFile(): void {
  state.media = null;
  state.mediaPath = null;
  state.waveform = null;
  state.shots = [];
  state.transcript = null;
  state.transcriptPath = null;
  state.deletedGaps = [];
  state.selection = emptySelection();
  state.removal = null;
  state.analysis = null;
  history = null;
  removalForm = null;
  void marks?.openTranscript(null);
  void marks?.openMedia(null);
  playheadMs = -1;
}

async function renameSelected(): Promise<void> {
  const node = selectedNode();
  if (!node) return;
  const next = await ask(t("main.renamePrompt"), { input: true, value: node.name, ok: t("common.ok"), cancel: t("common.cancel") });
  if (next === null || !next.trim() || next.trim() === node.name) return focusTree();
  const snap = await call(() =>
    page.client.invoke("rename_workspace_tree_entry", { workspaceId: wsId(), relativePath: node.relativePath, nextName: next.trim() }),
  );
  if (snap) {
    state.nodes = snap.nodes;
    const parent = node.relativePath.includes("/") ? node.relativePath.slice(0, node.relativePath.lastIndexOf("/") + 1) : "";
    state.selected = parent + next.trim();
    if (state.query) await runSearch();
  }
  renderTree();
  renderDetails();
  focusTree();
}

async function moveSelected(): Promise<void> {
  const node = selectedNode();
  if (!node) return;
  // The workspace's folders to choose from: no typed path can lead into a
  // folder the tree hides.
  const targets = moveTargets(state.nodes, node);
  if (!targets.length) {
    page.status.show(t("main.moveNowhere"));
    return focusTree();
  }
  const choices = targets.map((p) => ({ value: p, label: p === "" ? t("main.moveTopLevel") : p }));
  const dir = await ask(t("main.movePrompt"), { choices, value: targets[0], ok: t("main.move"), cancel: t("common.cancel") });
  if (dir === null) return focusTree();
  const snap = await call(() =>
    page.client.invoke("move_workspace_tree_entry", {
      workspaceId: wsId(),
      sourceRelativePath: node.relativePath,
      targetDirectoryRelativePath: dir,
      targetName: null,
    }),
  );
  if (snap) {
    state.nodes = snap.nodes;
    state.selected = dir ? `${dir}/${node.name}` : node.name;
    // The moved entry stays in sight: the folders above its new place open.
    const parts = dir ? dir.split("/") : [];
    parts.forEach((_, i) => state.expanded.add(parts.slice(0, i + 1).join("/")));
  }
  renderTree();
  renderDetails();
  focusTree();
}

async function deleteSelected(): Promise<void> {
  const node = selectedNode();
  if (!node) return;
  // The safe choice has the focus: Delete then Enter keeps the file.
  const yes = await ask(t("main.deleteConfirm", { path: node.relativePath }), { ok: t("main.delete"), cancel: t("common.cancel"), danger: true });
  if (yes === null) return focusTree();
  const snap = await call(() => page.client.invoke("delete_workspace_tree_entry", { workspaceId: wsId(), relativePath: node.relativePath }));
  if (snap) {
    state.nodes = snap.nodes;
    state.selected = null;
    clearFile();
    if (state.query) await runSearch();
  }
  renderTree();
  renderDetails();
  focusTree();
}

async function select(node: WorkspaceTreeNode, focus = true): Promise<void> {
  const changed = state.selected !== node.relativePath;
  state.selected = node.relativePath;
  // A new choice starts clean: an error of an earlier action is over.
  if (page.status.el.classList.contains("error")) page.status.clear();
  if (changed) clearFile();
  const away = state.view !== "details";
  if (away) state.view = "details";
  renderTree();
  // Back from another page the details pane is put in place again.
  if (away) void renderDetailsPane();
  else renderDetails();
  if (focus) focusTree();
  if (changed && !node.isDirectory && isMedia(node.name)) await loadFile(node);
}

// ---- media details -----------------------------------------------------------

async function loadFile(node: WorkspaceTreeNode): Promise<void> {
  await Promise.all([loadMedia(node), loadTranscript(node)]);
}

const mediaLoad = newestOnly();
const transcriptLoad = newestOnly();

async function loadMedia(node: WorkspaceTreeNode): Promise<void> {
  const newest = mediaLoad();
  const current = () => newest() && state.selected === node.relativePath;
  const args = { workspaceId: wsId(), relativePath: node.relativePath };
  const asset = await page.client.invoke("get_workspace_media_index_asset", args).catch((e) => (page.fail(e), null));
  if (!current()) return;
  state.media = asset;
  state.mediaPath = node.relativePath;
  const waveform = asset?.peaksJsonPath ? await page.client.invoke("get_workspace_media_waveform", args).catch(() => null) : null;
  if (!current()) return;
  state.waveform = waveform;
  void marks?.openMedia(asset ? args : null);
  if (!asset) void probeDuration(node);
  const shots = asset && asset.mediaType === "video" ? await page.client.invoke("list_workspace_video_shots", args).catch(() => []) : [];
  if (!current()) return;
  state.shots = shots;
  // Sound events and emotions along the waveform strip.
  const [events, emotions] = asset
    ? await Promise.all([
        page.client.invoke("list_workspace_sound_events", args).catch(() => []),
        page.client.invoke("list_workspace_emotion_clips", args).catch(() => []),
      ])
    : [[], []];
  if (!current()) return;
  state.analysis = { events, emotions };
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

// ---- batch work ------------------------------------------------------------------

// The batch under way (one at a time): its row in the task list, drawn by
// the page itself, since these runs are the index commands' own and not
// queued tasks.
interface Batch {
  key: string;
  kind: "files" | "all" | "light";
  label: string;
  count: number;
  done: number;
  failed: number;
  failures: { file: string; message: string }[]; // which files failed, and why
  current: number; // the share of the file under way, 0..1
  over: boolean;
}
let batch: Batch | null = null;
let batchRow: HTMLLIElement | null = null;
let batchSeq = 0;
let batchChain: Promise<void> = Promise.resolve();
let lightRun: Promise<void> = Promise.resolve(); // the light index of a workspace's new files

function drawBatch(): void {
  if (!batch) {
    batchRow?.remove();
    batchRow = null;
    tasksEmpty.hidden = taskRows.size > 0;
    return;
  }
  const b = batch;
  const p = Math.round(batchShare(b.done, b.count, b.current) * 100);
  const s = b.over ? (b.failed ? "failed" : "completed") : "running";
  const row = h(
    "li",
    { class: `task batch ${s}`, "data-task": b.key, "data-batch": b.kind, id: "batch-task" },
    h("span", { class: "task-type" }, b.label),
    h("span", { class: "task-file" }, t("batch.progress", { done: b.done, count: b.count })),
    h("span", { class: `task-status ${s}` }, statusText(s)),
    h("progress", { max: 100, value: p, "aria-label": b.label }),
    h("span", { class: "task-percent" }, `${p}%`),
    b.failed ? h("span", { class: "task-error" }, t("batch.failed", { count: b.failed })) : null,
    b.failures.length
      ? h(
          "ul",
          { class: "task-error batch-failures" },
          b.failures.map((f) => h("li", { "data-path": f.file, title: f.message }, t("batch.failedFile", { file: f.file.split(/[\\/]/).pop() ?? f.file, message: f.message }))),
        )
      : null,
    b.over ? h("button", { class: "small", "data-key": "batch-remove", on: { click: () => ((batch = null), drawBatch()) } }, t("main.remove")) : null,
  );
  if (batchRow?.isConnected) batchRow.replaceWith(row);
  else mount(batchList, row);
  batchRow = row;
  tasksEmpty.hidden = true;
}

// Runs batches one after another, each with its row.
function runBatch(kind: Batch["kind"], label: string, count: number, work: (b: Batch) => Promise<void>): Promise<void> {
  const next = batchChain.then(async () => {
    batch = { key: `batch:${++batchSeq}`, kind, label, count, done: 0, failed: 0, failures: [], current: 0, over: false };
    const b = batch;
    drawBatch();
    try {
      await work(b);
    } finally {
      b.over = true;
      b.current = 0;
      if (batch === b) drawBatch();
      void loadFileInfo(null);
      void loadTasks();
    }
  });
  batchChain = next.catch(() => undefined);
  return next;
}

// The index commands' progress: the share of the file under way.
function batchProgress(p: { workspaceId: number; phase: string; totalSteps: number; completedSteps: number; discoveredCount: number; indexedCount: number; failedCount: number }): void {
  if (!batch || batch.over || !state.workspace || p.workspaceId !== state.workspace.id) return;
  if (batch.kind !== "files") {
    batch.count = Math.max(batch.count, p.discoveredCount);
    batch.done = p.indexedCount + p.failedCount;
    batch.failed = p.failedCount;
    batch.current = p.totalSteps > 0 ? Math.max(0, p.completedSteps / p.totalSteps * batch.count - batch.done) : 0;
  } else if (p.phase === "file_progress" || p.phase === "file_started") {
    batch.current = p.totalSteps > 0 ? p.completedSteps / p.totalSteps : 0;
  }
  drawBatch();
}

// Indexes the files in full, one after another, each through the index
// command of one file; a file that fails does not stop the others.
function indexFiles(files: WorkspaceTreeNode[]): Promise<void> {
  if (!files.length) return Promise.resolve(page.status.show(t("batch.noMedia")));
  const id = wsId();
  return runBatch("files", t("batch.task", { count: files.length }), files.length, async (b) => {
    for (const f of files) {
      if (state.workspace?.id !== id) break;
      try {
        await page.client.invoke("create_workspace_file_index", { workspaceId: id, relativePath: f.relativePath });
      } catch (e) {
        b.failed++;
        b.failures.push({ file: f.relativePath, message: errorMessage(errorText(e)) });
        indexFailures.set(f.relativePath, errorMessage(errorText(e)));
        page.fail(e);
      }
      b.done++;
      b.current = 0;
      drawBatch();
      void loadFileInfo(f.relativePath);
    }
  });
}

// Every video of the workspace not yet indexed in full.
function indexAllVideos(): Promise<void> {
  const id = wsId();
  return runBatch("all", t("batch.allTask"), 0, async (b) => {
    const r = await call(() => page.client.invoke("create_workspace_indexes", { workspaceId: id }));
    if (r) {
      b.count = r.discoveredCount;
      b.done = r.indexedCount + r.failedCount;
      b.failed = r.failedCount;
      b.failures = r.failures.map((f) => ({ file: f.filePath, message: errorMessage(f.message) }));
    }
  });
}

// The light index (duration, sound, waveform) of the media files the index
// does not know yet, when a workspace opens: the file list then shows their
// kinds and durations without a click.
async function lightIndexNewFiles(): Promise<void> {
  if (!state.workspace) return;
  const id = wsId();
  const paths = await page.client.invoke("list_indexed_workspace_media_paths", { workspaceId: id }).catch(() => null);
  if (!paths || state.workspace?.id !== id) return;
  const fresh = notIndexed(state.nodes, new Set(paths), failedIndexPaths(state.tasks, state.workspace.localPath));
  if (!fresh.length) return;
  // An index the user asks for meanwhile waits for this one (see
  // enqueueIndex), so the light record never lands over a full one.
  lightRun = runBatch("light", t("batch.lightTask"), fresh.length, async (b) => {
    // A run that could not start says so on its row; the files stay as
    // they were, to be indexed from their own actions.
    const r = await page.client.invoke("create_workspace_lightweight_indexes", { workspaceId: id, relativePaths: fresh }).catch((e) => (console.warn("light index:", e), null));
    b.done = r ? r.indexedCount + r.failedCount : b.count;
    b.failed = r ? r.failedCount : b.count;
    b.failures = r ? r.failures.map((f) => ({ file: f.filePath, message: errorMessage(f.message) })) : [];
  });
  await lightRun;
}

// A transcription task for each file (each one's row in the task list).
async function transcribeFiles(files: WorkspaceTreeNode[]): Promise<void> {
  if (!files.length) return page.status.show(t("batch.noMedia"));
  let queued = 0;
  for (const f of files) {
    const id = await call(() =>
      page.client.invoke("enqueue_local_transcription_task", { workspaceId: wsId(), mediaFilePath: f.absolutePath, replaceExisting: false, runPostTranscriptionAudioAnalysis: true }),
    );
    if (id !== undefined) queued++;
  }
  if (queued) page.status.show(t("batch.queued", { count: queued }));
  await loadTasks();
}

function chosenFiles(): WorkspaceTreeNode[] {
  return chosenMedia(state.nodes, state.chosen);
}

function clearChoice(): void {
  state.chosen = new Set();
  renderTree();
}

// A folder's own actions (its context menu and its details).
async function folderMenu(node: WorkspaceTreeNode): Promise<void> {
  const choice = await ask(t("batch.menu"), {
    choices: [
      { value: "index", label: t("batch.indexFolder") },
      { value: "transcribe", label: t("batch.transcribeFolder") },
    ],
    value: "index",
    ok: t("common.ok"),
    cancel: t("common.cancel"),
  });
  const files = chosenMedia(state.nodes, new Set([node.relativePath]));
  if (choice === "index") void indexFiles(files);
  else if (choice === "transcribe") void transcribeFiles(files);
}

// Shows a file or folder in the file manager; a desktop without one gets a
// plain sentence instead of the opener's own output.
async function showInFileManager(shown: string, open: () => Promise<unknown>): Promise<void> {
  try {
    await open();
  } catch (e) {
    console.warn("file manager:", e);
    page.status.show(t("files.noFileManager", { path: shown }), "error");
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
      replaceExisting: state.transcript !== null,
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
  if (!tr || state.selected !== node.relativePath) return;
  void marks?.openMedia({ workspaceId: wsId(), relativePath: node.relativePath });
  await loadTranscript(node);
}

// The duration of a file the index has not read yet, probed from the file.
let probed: { path: string; seconds: number } | null = null;
async function probeDuration(node: WorkspaceTreeNode): Promise<void> {
  const seconds = await page.client.invoke("get_workspace_media_duration_seconds", { workspaceId: wsId(), mediaFilePath: node.absolutePath }).catch(() => null);
  if (seconds === null || !Number.isFinite(seconds) || state.selected !== node.relativePath) return;
  probed = { path: node.absolutePath, seconds };
  renderMedia();
}

async function queuedRemote(): Promise<void> {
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

// A file whose index failed (cut off, damaged, no media) warns with the
// reason where one is known, instead of reading as not indexed yet.
const indexFailures = new Map<string, string>(); // relative path → why, from this window's batches
function unreadableNote(node: WorkspaceTreeNode) {
  const why = indexFailures.get(node.relativePath);
  if (why === undefined && state.files.get(node.relativePath)?.kind !== "unreadable") return null;
  return h("p", { class: "warning", id: "media-unreadable", role: "alert" }, why ? t("main.mediaUnreadableWhy", { message: why }) : t("main.mediaUnreadable"));
}

function mediaView(node: WorkspaceTreeNode) {
  const loaded = state.mediaPath === node.relativePath;
  const asset = loaded ? state.media : null;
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
  if (!state.shots.length) return null;
  return [
    h("h2", null, t("main.shots")),
    h("div", { class: "row buttons" }, h("button", { id: "export-shots", on: { click: () => mediaExport.choose("shots") } }, t("export.shotsButton"))),
    h(
      "ol",
      { class: "shots", id: "shot-list" },
      state.shots.map((s) =>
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

// ---- transcript --------------------------------------------------------------

async function loadTranscript(node: WorkspaceTreeNode): Promise<void> {
  const newest = transcriptLoad();
  const current = () => newest() && state.selected === node.relativePath;
  const args = { workspaceId: wsId(), mediaFilePath: node.absolutePath };
  const tr = await page.client.invoke("get_media_transcript", args).catch((e) => (page.fail(e), undefined));
  if (tr === undefined || !current()) return;
  state.transcriptPath = node.absolutePath;
  state.transcript = tr;
  const gaps = tr ? ((await call(() => page.client.invoke("get_transcript_deleted_gap_keys", args))) ?? []) : [];
  if (!current()) return;
  state.deletedGaps = gaps;
  void marks?.openTranscript(tr ? args : null);
  openHistory();
  renderTranscript();
  void speakerRecognition?.refresh();
  void aiCorrections?.refresh();
  void aiHighlights?.refresh();
}

function editArgs() {
  return { workspaceId: wsId(), mediaFilePath: state.transcriptPath! };
}

// ---- the editor's history --------------------------------------------------

// The undo and redo stacks of the shown transcript (kept in the window's
// session storage, so a reload keeps them).
let history: Stacks | null = null;
let historyBusy = false;

function openHistory(): void {
  history = state.transcript && state.transcriptPath ? loadStacks(wsId(), state.transcriptPath, state.transcript.transcriptId) : null;
  // A history kept through a reload of the page gets its emergency copy again.
  if (history && (history.undo.length || history.redo.length)) keepHistory();
}

function keepHistory(): void {
  if (!history || !state.transcriptPath || !state.selected) return;
  saveStacks(wsId(), state.transcriptPath, history);
  const edited = history.undo.length > 0 || history.redo.length > 0;
  recovery?.keep(edited ? { workspaceId: wsId(), relativePath: state.selected, mediaFilePath: state.transcriptPath, stacks: history, savedAt: Date.now() } : null);
}

// The speech ranges and the stored timeline regions along the waveform,
// and the search by meaning beside the word search.
let marks: WaveformMarks | null = null;
let meaningSearch: ReturnType<typeof meaningSearchBox> | null = null;

// The emergency copy of the history that a killed window left: its
// transcript opened again, and its stacks put back when the transcript is
// still the one they were made for.
let recovery: EditorRecovery | null = null;
async function restoreSession(s: EditorSession): Promise<boolean> {
  // A workspace removed since is not opened in place of the shown one.
  const known = (await page.client.invoke("list_workspaces").catch(() => [])).some((w) => w.id === s.workspaceId);
  if (!known) return false;
  await reveal(s.workspaceId, s.relativePath);
  if (state.transcriptPath !== s.mediaFilePath || state.transcript?.transcriptId !== s.stacks.transcriptId) return false;
  history = s.stacks;
  keepHistory();
  renderTranscript();
  return true;
}

// A new edit of the user's: undone with `undo`, done again with `redo`.
function record(label: TextKey, undo: Step[], redo: Step[]): void {
  if (!history || !undo.length) return;
  history.undo.push({ label, undo, redo });
  history.redo = [];
  keepHistory();
}

// One step against the stored transcript; the transcript it answers is shown.
async function exec(step: Step): Promise<StoredTranscriptRecord | null> {
  const a = editArgs();
  const c = page.client;
  let tr: StoredTranscriptRecord | null = null;
  switch (step.t) {
    case "mark":
      tr = await c.invoke("mark_transcript_text_ranges_deleted", { ...a, ranges: step.ranges });
      break;
    case "unmark":
      tr = await c.invoke("unmark_transcript_text_ranges_deleted", { ...a, ranges: step.ranges });
      break;
    case "highlight":
      tr = await c.invoke("mark_transcript_text_ranges_highlighted", { ...a, ranges: step.ranges });
      break;
    case "unhighlight":
      tr = await c.invoke("unmark_transcript_text_ranges_highlighted", { ...a, ranges: step.ranges });
      break;
    case "gaps":
      state.deletedGaps = await c.invoke(step.deleted ? "mark_transcript_gaps_deleted" : "unmark_transcript_gaps_deleted", { ...a, gapKeys: step.keys });
      return null;
    case "split":
      tr = await c.invoke("split_transcript_segment_at_word", { ...a, wordId: step.wordId });
      void reloadGaps(a);
      break;
    case "merge":
      tr = await c.invoke("merge_transcript_segments", { ...a, leftSegmentId: step.left, rightSegmentId: step.right });
      void reloadGaps(a);
      break;
    case "speaker":
      tr = await c.invoke("assign_transcript_segment_speaker", { ...a, segmentId: step.segment, speakerName: step.name });
      break;
    case "text":
      if (!state.transcript) return null;
      tr = await storeTextEdit(c, a, state.transcript, step, exec);
      break;
  }
  if (tr) state.transcript = tr;
  return tr;
}

// The stored pause keys read again after a split or a merge, which renames
// those of the segments it changes.
async function reloadGaps(a: ReturnType<typeof editArgs>): Promise<void> {
  const keys = await call(() => page.client.invoke("get_transcript_deleted_gap_keys", a));
  if (keys === undefined || state.transcriptPath !== a.mediaFilePath) return;
  state.deletedGaps = keys;
  renderTranscript();
}

async function runEntry(entry: Entry, steps: Step[]): Promise<boolean> {
  const ok = await call(() =>
    runSteps(steps, exec, (from, to) => {
      renameInStacks(history!, from, to);
      entry.undo = entry.undo.map((s) => renameSegment(s, from, to));
      entry.redo = entry.redo.map((s) => renameSegment(s, from, to));
    }).then(() => true),
  );
  return ok === true;
}

async function undoRedo(which: "undo" | "redo"): Promise<void> {
  if (!history || historyBusy || !state.transcriptPath) return;
  const entry = history[which].pop();
  if (!entry) return;
  historyBusy = true;
  const done = await runEntry(entry, which === "undo" ? entry.undo : entry.redo);
  historyBusy = false;
  (done ? history[which === "undo" ? "redo" : "undo"] : history[which]).push(entry);
  keepHistory();
  state.selection = emptySelection();
  if (done) page.status.show(t(which === "undo" ? "editor.undone" : "editor.redone", { edit: t(entry.label as TextKey) }));
  renderTranscript();
}

// ---- edits -------------------------------------------------------------------

function chosenWordsMap(): Map<number, Set<number>> {
  return splitChosen(state.selection.chosen).words;
}

function chosenRanges() {
  if (!state.transcript) return [];
  const words = chosenWordsMap();
  return state.transcript.segments.flatMap((s) => rangesForWords(s, [...(words.get(s.id) ?? [])]));
}

// The pauses the editor shows: longer than the pause setting.
function shownGaps(tr: StoredTranscriptRecord): Gap[] {
  return gaps(tr, state.pauseMs);
}

function chosenGaps(): Gap[] {
  if (!state.transcript) return [];
  const keys = new Set(splitChosen(state.selection.chosen).gaps);
  return shownGaps(state.transcript).filter((g) => keys.has(g.key));
}

// Deletes the chosen words and pauses (or `only`), as one edit.
async function deleteChosen(only?: { gap?: Gap; word?: [number, number] }): Promise<void> {
  const tr = state.transcript;
  if (!tr || !state.transcriptPath) return;
  const seg = only?.word ? tr.segments.find((s) => s.id === only.word![0]) : null;
  const ranges = only ? (seg ? rangesForWords(seg, [only.word![1]]) : []) : chosenRanges();
  const had = new Set(state.deletedGaps);
  const keys = (only ? (only.gap ? [only.gap] : []) : chosenGaps()).filter((g) => !gapDeleted(g, had)).map((g) => g.key);
  if (!ranges.length && !keys.length) return;
  const after = ranges.length ? await call(() => exec({ t: "mark", ranges })) : tr;
  if (!after) return renderTranscript();
  const added = addedRanges(tr, after);
  if (keys.length && (await call(() => exec({ t: "gaps", keys, deleted: true }))) === undefined) keys.length = 0;
  const undo: Step[] = [];
  const redo: Step[] = [];
  if (added.length) (undo.push({ t: "unmark", ranges: added }), redo.push({ t: "mark", ranges: added }));
  if (keys.length) (undo.push({ t: "gaps", keys, deleted: false }), redo.push({ t: "gaps", keys, deleted: true }));
  record(keys.length && !added.length ? "editor.edit.deletePause" : "editor.edit.delete", undo, redo);
  state.selection = emptySelection();
  renderTranscript();
}

// Restores the chosen words and pauses (or `only`): the stored deletions
// under them go as a whole.
async function restoreChosen(only?: { gap?: Gap }): Promise<void> {
  const tr = state.transcript;
  if (!tr || !state.transcriptPath) return;
  const words = only ? new Map<number, Set<number>>() : chosenWordsMap();
  const ranges = tr.segments.flatMap((s) => {
    const placed = placeWords(s).filter((p) => words.get(s.id)?.has(p.index));
    return s.deletedRanges
      .filter((r) => placed.some((p) => r.startOffset < p.end && r.endOffset > p.start))
      .map((r) => ({ segmentId: s.id, startOffset: r.startOffset, endOffset: r.endOffset, text: r.text }));
  });
  const had = new Set(state.deletedGaps);
  const keys = (only?.gap ? [only.gap] : only ? [] : chosenGaps()).flatMap((g) => storedGapKeys(g, had));
  if (!ranges.length && !keys.length) return;
  if (ranges.length && (await call(() => exec({ t: "unmark", ranges }))) === undefined) return renderTranscript();
  if (keys.length && (await call(() => exec({ t: "gaps", keys, deleted: false }))) === undefined) keys.length = 0;
  const undo: Step[] = [];
  const redo: Step[] = [];
  if (ranges.length) (undo.push({ t: "mark", ranges }), redo.push({ t: "unmark", ranges }));
  if (keys.length) (undo.push({ t: "gaps", keys, deleted: true }), redo.push({ t: "gaps", keys, deleted: false }));
  record(keys.length && !ranges.length ? "editor.edit.restorePause" : "editor.edit.restore", undo, redo);
  state.selection = emptySelection();
  renderTranscript();
}

// The one chosen word, corrected by typing.
function correctChosen(): void {
  const [only, ...more] = [...chosenWordsMap()].flatMap(([seg, set]) => [...set].map((i) => [seg, i] as const));
  if (only && !more.length) startEdit(only[0], only[1]);
}

function chosenWordIds(): number[] {
  if (!state.transcript) return [];
  const words = chosenWordsMap();
  return state.transcript.segments.flatMap((s) => [...(words.get(s.id) ?? [])].map((i) => s.words?.[i]?.id).filter((x): x is number => x !== undefined));
}

async function splitAt(wordId: number): Promise<void> {
  if (!state.transcriptPath || !state.transcript) return;
  const left = state.transcript.segments.find((s) => (s.words ?? []).some((w) => w.id === wordId))?.id;
  const tr = await call(() => exec({ t: "split", wordId, right: -1 }));
  if (tr && left !== undefined) {
    const right = rightOfWord(tr, wordId);
    if (right !== null) record("editor.edit.split", [{ t: "merge", left, right }], [{ t: "split", wordId, right }]);
    state.selection = emptySelection();
  }
  renderTranscript();
}

async function mergeWithNext(leftSegmentId: number, rightSegmentId: number): Promise<void> {
  if (!state.transcriptPath || !state.transcript) return;
  const undo = unmergeSteps(state.transcript, leftSegmentId, rightSegmentId);
  const tr = await call(() => exec({ t: "merge", left: leftSegmentId, right: rightSegmentId }));
  if (tr) {
    if (undo) record("editor.edit.merge", undo, [{ t: "merge", left: leftSegmentId, right: rightSegmentId }]);
    state.selection = emptySelection();
  }
  renderTranscript();
}

async function setSpeaker(segmentId: number, name: string): Promise<void> {
  const seg = state.transcript?.segments.find((s) => s.id === segmentId);
  if (!seg || !state.transcriptPath) return;
  const before = seg.speakerName ?? "";
  const tr = await call(() => exec({ t: "speaker", segment: segmentId, name }));
  if (tr && before !== name) record("editor.edit.speaker", [{ t: "speaker", segment: segmentId, name: before }], [{ t: "speaker", segment: segmentId, name }]);
  renderTranscript();
  transcriptBox.querySelector<HTMLElement>(`[data-key="s:${segmentId}"]`)?.focus();
}

// A word corrected by typing: the word's place in the text shows a field
// (double-click or F2), Enter stores what was typed, Escape leaves the word.
let editing: { key: string; segment: number; index: number; value: string } | null = null;

function startEdit(segmentId: number, index: number): void {
  const seg = state.transcript?.segments.find((s) => s.id === segmentId);
  const p = seg ? placeWords(seg)[index] : undefined;
  if (!seg || !p || p.end <= p.start) return;
  editing = { key: `w:${segmentId}:${index}`, segment: segmentId, index, value: seg.text.slice(p.start, p.end) };
  renderTranscript();
  const field = transcriptBox.querySelector<HTMLInputElement>(".word-edit");
  field?.focus();
  field?.select();
}

async function finishEdit(keep: boolean): Promise<void> {
  const field = transcriptBox.querySelector<HTMLInputElement>(".word-edit");
  if (field && editing) editing.value = field.value;
  const e = editing;
  editing = null;
  const seg = e && state.transcript?.segments.find((s) => s.id === e.segment);
  const p = seg ? placeWords(seg)[e!.index] : undefined;
  const text = e ? cleanWordText(e.value) : "";
  if (!keep || !e || !seg || !p || !text || text === seg.text.slice(p.start, p.end)) {
    renderTranscript();
    if (e) focusItem(e.key);
    return;
  }
  const edit: TextEdit = { segment: seg.id, start: p.start, end: p.end, was: seg.text.slice(p.start, p.end), text };
  // The word is back in its place while the store takes the new text.
  renderTranscript();
  const tr = await call(() => exec({ t: "text", ...edit }));
  if (tr) record("editor.edit.correct", [{ t: "text", ...inverseEdit(edit) }], [{ t: "text", ...edit }]);
  renderTranscript();
  focusItem(e.key);
}

function wordField(key: string) {
  const field = h("input", {
    type: "text",
    class: "word-edit",
    "data-key": `e:${key}`,
    value: editing!.value,
    size: Math.max(2, editing!.value.length + 1),
    spellcheck: "false",
    "aria-label": t("editor.correctWord"),
    on: {
      input: (e: Event) => {
        const v = (e.target as HTMLInputElement).value;
        if (editing) editing.value = v;
        (e.target as HTMLInputElement).size = Math.max(2, v.length + 1);
      },
      keydown: (e: Event) => {
        const k = (e as KeyboardEvent).key;
        if (k !== "Enter" && k !== "Escape") return;
        e.preventDefault();
        e.stopPropagation();
        void finishEdit(k === "Enter");
      },
      // Focus gone elsewhere keeps what was typed; a redraw of the
      // transcript gives the focus back to the field instead.
      blur: () =>
        setTimeout(() => {
          if (editing?.key === key && !transcriptBox.querySelector(".word-edit:focus")) void finishEdit(true);
        }, 0),
    },
  });
  return field;
}

// The speaker menu of a segment: the workspace's and the registered
// speakers, then "New speaker…".
async function openSpeakerMenu(segmentId: number, anchor: HTMLElement): Promise<void> {
  const seg = state.transcript?.segments.find((s) => s.id === segmentId);
  if (!seg || !state.workspace) return;
  const id = wsId();
  const [workspace, registered, workspaceVoices] = await Promise.all([
    page.client.invoke("list_workspace_speakers", { workspaceId: id }).catch(() => [] as WorkspaceSpeakerRecord[]),
    page.client.invoke("list_registered_speaker_profiles", { speakerModel: null }).catch(() => [] as RegisteredSpeakerProfile[]),
    page.client.invoke("list_workspace_registered_speaker_profiles", { workspaceId: id, speakerModel: null }).catch(() => [] as RegisteredSpeakerProfile[]),
  ]);
  const choice = await speakerMenu(anchor, {
    current: seg.speakerName,
    workspace: workspace.map((s) => s.displayName),
    registered: [...registered, ...workspaceVoices].map((v) => v.name),
  });
  if (choice === null) return void anchor.focus();
  if (choice.action === "register") return void registerVoice(seg);
  if (choice.action === "later") return void assignFromSegment(seg);
  let name = choice.name;
  if (choice.isNew) {
    const typed = await ask(t("main.newSpeakerPrompt"), { input: true, value: "", ok: t("common.ok"), cancel: t("common.cancel") });
    if (typed === null || !typed.trim()) return void anchor.focus();
    name = typed.trim();
  }
  await setSpeaker(segmentId, name);
}

// The segment's voice as the voiceprint of a workspace speaker (new or
// known by that name), which later speaker recognition matches.
async function registerVoice(seg: StoredTranscriptSegment): Promise<void> {
  const name = await ask(t("main.registerVoicePrompt"), { input: true, value: seg.speakerName ?? "", ok: t("common.ok"), cancel: t("common.cancel") });
  if (name === null || !name.trim()) return;
  const tr = await call(() => page.client.invoke("create_workspace_speaker_from_segment", { ...editArgs(), segmentId: seg.id, displayName: name.trim() }));
  if (!tr) return;
  state.transcript = tr;
  page.status.show(t("main.voiceRegistered", { name: name.trim() }));
  renderTranscript();
}

// The speakers that changed between two states of the transcript, as one
// edit: undone, each segment gets back the speaker it had.
function recordSpeakers(label: TextKey, before: StoredTranscriptRecord, after: StoredTranscriptRecord): void {
  const was = new Map(before.segments.map((s) => [s.id, s.speakerName ?? ""]));
  const changed = after.segments.filter((s) => was.has(s.id) && was.get(s.id) !== (s.speakerName ?? ""));
  record(
    label,
    changed.map((s) => ({ t: "speaker", segment: s.id, name: was.get(s.id)! })),
    changed.map((s) => ({ t: "speaker", segment: s.id, name: s.speakerName ?? "" })),
  );
}

// A name for the speaker recognised in this segment, from it on: this
// segment and every later one of the same speaker (one edit, undone as one).
async function assignFromSegment(seg: StoredTranscriptSegment): Promise<void> {
  const before = state.transcript;
  const name = await ask(t("main.assignFromSegmentPrompt", { name: seg.speakerName ?? t("main.noSpeaker") }), { input: true, value: seg.speakerName ?? "", ok: t("common.ok"), cancel: t("common.cancel") });
  if (name === null || !before) return;
  const tr = await call(() => page.client.invoke("assign_transcript_speaker_from_segment", { ...editArgs(), segmentId: seg.id, speakerName: name.trim() }));
  if (!tr) return;
  state.transcript = tr;
  recordSpeakers("editor.edit.speaker", before, tr);
  renderTranscript();
}

// Smart removal: what to remove and its thresholds in a small form (from
// the removal settings); what it marked is listed to be kept or taken back.
let removalForm: HTMLElement | null = null;
async function openSmartRemoval(): Promise<void> {
  if (!state.transcriptPath) return;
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
  const before = state.transcript;
  if (!state.transcriptPath || !before) return;
  if ((await call(() => page.client.invoke("set_config_value", { key: "settings.remove_words", value: choice.settings as never }))) === undefined) return;
  state.pauseMs = choice.settings.pause.minDurationMs;
  const r = await call(() => page.client.invoke("smart_remove_transcript_words", editArgs()));
  if (!r) return;
  state.transcript = r.record;
  state.deletedGaps = r.persistedDeletedGapKeys;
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
  state.removal = { texts: added.map((x) => x.text), gaps: keys, ranges: added };
  renderTranscript();
  transcriptBox.querySelector<HTMLElement>("#removal-keep")?.focus();
}

// The AI's duplicate takes, reviewed before anything is marked.
let duplicateReview: DuplicateReview | null = null;
async function aiDuplicates(): Promise<void> {
  if (!state.transcript) return;
  duplicateReview = (await findDuplicateTakes(page, call, state.transcript)) ?? null;
  renderTranscript();
}
// The same detection as a task: what it finds is marked deleted when it ends.
async function aiDuplicatesTask(): Promise<void> {
  if (!state.transcript || !state.transcriptPath) return;
  if ((await call(() => queueDuplicateTakes(page, wsId(), state.transcriptPath!))) === undefined) return;
  page.status.show(t("main.queued"));
  await loadTasks();
}
async function applyDuplicateReview(): Promise<void> {
  const review = duplicateReview;
  duplicateReview = null;
  const ranges = review ? reviewMarks(review, state.transcript) : [];
  const before = state.transcript;
  if (ranges.length && state.transcriptPath && before) {
    const tr = await call(() => exec({ t: "mark", ranges }));
    const added = tr ? addedRanges(before, tr) : [];
    if (added.length) record("editor.edit.duplicates", [{ t: "unmark", ranges: added }], [{ t: "mark", ranges: added }]);
  }
  renderTranscript();
}

// The smart removal's own undo: the last edit, taken back.
async function undoSmartRemoval(): Promise<void> {
  state.removal = null;
  if (history?.undo[history.undo.length - 1]?.label === "editor.edit.smartRemoval") return undoRedo("undo");
  renderTranscript();
}

// ---- the transcript's items ----------------------------------------------------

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
  state.selection = extendTo({ chosen: new Set(), anchor: drag.anchor }, itemKeys(), key);
  renderTranscript();
});
document.addEventListener("pointerup", () => {
  if (drag && dragged) focusItem(drag.to);
  drag = null;
});
// What the player keeps to of the shown file: the time without the deleted
// words and pauses (null: nothing deleted, the file as it is). The last kept
// piece runs on to the file's end, whatever length is known here.
const openEndMs = 1e10;
function cutOf(tr: StoredTranscriptRecord): { startMs: number; endMs: number }[] | null {
  const removed = deletedRanges(tr, state.deletedGaps);
  if (!removed.length) return null;
  const durationMs = mediaDurationMs(state.mediaPath === state.selected ? state.media?.durationMs : null, tr);
  const kept = keptRanges(removed, durationMs);
  const last = kept[kept.length - 1];
  if (last && last.endMs >= durationMs) last.endMs = openEndMs;
  return kept;
}

// The word under the playhead: the last one started by `ms`, until a moment
// after its end (while the cut plays, a deleted word is never under it); the
// transcript follows it while it plays.
let playheadMs = -1;
function wordAt(tr: StoredTranscriptRecord, ms: number, skipDeleted: boolean): string | null {
  let best: { key: string; endMs: number } | null = null;
  for (const seg of tr.segments) {
    for (const p of placeWords(seg)) {
      if (!p.word.word.trim() || p.word.startMs > ms || (skipDeleted && isDeleted(seg, p.start, p.end))) continue;
      best = { key: `w:${seg.id}:${p.index}`, endMs: p.word.endMs };
    }
  }
  return best && ms < best.endMs + 250 ? best.key : null;
}
// Marks the word under the playhead (from the position reports, or a time
// the page moved it to) and, while playing, scrolls it into view.
function markPlayhead(ms: number, playing: boolean): void {
  playheadMs = ms;
  const key = ms >= 0 && state.transcript ? wordAt(state.transcript, ms, !!player?.playsCut()) : null;
  const el = key ? transcriptBox.querySelector<HTMLElement>(`[data-key="${CSS.escape(key)}"]`) : null;
  for (const old of transcriptBox.querySelectorAll(".word.playing")) if (old !== el) old.classList.remove("playing");
  if (!el || el.classList.contains("playing")) return;
  el.classList.add("playing");
  if (playing) el.scrollIntoView?.({ block: "nearest" });
}

// The selectable items in reading order.
function itemKeys(): string[] {
  return [...transcriptBox.querySelectorAll<HTMLElement>(".word, .gap")].map((e) => e.dataset.key!).filter(Boolean);
}

function clickItem(e: MouseEvent, key: string, seekMs: number): void {
  // The click that ends a drag has chosen its run already.
  if (dragged) return void (dragged = false);
  state.selection = e.shiftKey ? extendTo(state.selection, itemKeys(), key) : toggle(state.selection, key);
  renderTranscript();
  if (!e.shiftKey) void player?.seekMs(seekMs);
}

function waveformView() {
  const peaks = state.waveform?.peaks ?? [];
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
  const durationMs = mediaDurationMs(state.mediaPath === state.selected ? state.media?.durationMs : null, state.transcript);
  marks?.draw(svg, width, height, durationMs);
  return h("div", { class: "waveform-strip" }, svg, marks?.labels(durationMs) ?? null, analysisMarksView(state.analysis, durationMs, (ms) => void player?.playFrom(ms)));
}

function gapButton(gap: Gap, deletedGaps: Set<string>) {
  const gone = gapDeleted(gap, deletedGaps);
  const key = `g:${gap.key}`;
  const chosen = state.selection.chosen.has(key);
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
  const deletedGaps = new Set(state.deletedGaps);
  const all = shownGaps(tr);
  const afterWord = new Map(all.filter((g) => g.afterWord !== null).map((g) => [g.afterWord!, g]));
  const afterSegment = new Map(all.filter((g) => g.afterWord === null && g.afterSegment !== null).map((g) => [g.afterSegment!, g]));
  const leading = all.find((g) => g.afterSegment === null);
  const needle = state.find.trim().toLocaleLowerCase();
  const chosenIds = chosenWordIds();
  const findField = h("input", {
    type: "search",
    id: "transcript-find",
    "data-key": "transcript-find",
    value: state.find,
    placeholder: t("main.findInTranscript"),
    "aria-label": t("main.findInTranscript"),
    on: {
      input: (e: Event) => {
        state.find = (e.target as HTMLInputElement).value;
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
          const chosen = state.selection.chosen.has(key);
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
    state.removal ? removalView(state.removal) : null,
    duplicateReview ? duplicateReviewView(duplicateReview, tr, () => void applyDuplicateReview(), () => { duplicateReview = null; renderTranscript(); }) : null,
    waveformView(),
    h("div", { class: "row find" }, findField, needle ? h("span", { class: "muted", id: "find-count" }, t("main.findCount", { count: hits })) : null, meaningSearch?.el ?? null),
    leading ? h("div", { class: "segment-gap" }, gapButton(leading, deletedGaps)) : null,
    segments,
  );
}

// Each pause the run marked, with its length and where it starts.
function removedPauses(keys: string[]): string[] {
  const all = state.transcript ? new Map(gaps(state.transcript, 0).map((g) => [g.key, g])) : new Map<string, Gap>();
  return keys.flatMap((k) => {
    const g = all.get(k);
    if (!g) return [];
    const pause = t("main.pause.gap", { seconds: ((g.endMs - g.startMs) / 1000).toFixed(1) });
    return [t("editor.removalPauseAt", { pause, at: clock(g.startMs / 1000) })];
  });
}

function removalView(removal: NonNullable<State["removal"]>) {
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
      h("button", { class: "primary", id: "removal-keep", on: { click: () => { state.removal = null; renderTranscript(); } } }, t("main.apply")),
      h("button", { id: "removal-undo", on: { click: () => void undoSmartRemoval() } }, t("main.undoRemoval")),
    ),
  );
}

// ---- speakers page -----------------------------------------------------------

let speakers: WorkspaceSpeakerRecord[] = [];
let faces: WorkspaceFaceClusterRecord[] = [];
let voices: RegisteredSpeakerProfile[] = [];
let appVoices: RegisteredSpeakerProfile[] = []; // the voices registered for every workspace

async function loadSpeakers(): Promise<void> {
  if (!state.workspace) return;
  const id = wsId();
  [speakers, faces, voices, appVoices] = await Promise.all([
    page.client.invoke("list_workspace_speakers", { workspaceId: id }).catch((e) => (page.fail(e), [])),
    page.client.invoke("list_workspace_face_clusters", { workspaceId: id }).catch(() => []),
    page.client.invoke("list_workspace_registered_speaker_profiles", { workspaceId: id, speakerModel: null }).catch(() => []),
    page.client.invoke("list_registered_speaker_profiles", { speakerModel: null }).catch((e) => (page.fail(e), [])),
  ]);
  renderSpeakers();
}

async function addSpeaker(): Promise<void> {
  const name = await ask(t("main.newSpeakerPrompt"), { input: true, value: "", ok: t("common.ok"), cancel: t("common.cancel") });
  if (name === null || !name.trim()) return;
  if ((await call(() => page.client.invoke("create_workspace_speaker", { workspaceId: wsId(), displayName: name.trim() }))) !== undefined) await loadSpeakers();
}

async function renameSpeaker(s: WorkspaceSpeakerRecord): Promise<void> {
  const name = await ask(t("main.renamePrompt"), { input: true, value: s.displayName, ok: t("common.ok"), cancel: t("common.cancel") });
  if (name === null || !name.trim() || name.trim() === s.displayName) return;
  if ((await call(() => page.client.invoke("rename_workspace_speaker", { workspaceId: wsId(), speakerId: s.id, nextName: name.trim() }))) !== undefined) await loadSpeakers();
}

async function deleteSpeaker(s: WorkspaceSpeakerRecord): Promise<void> {
  const yes = await ask(t("main.deleteConfirm", { path: s.displayName }), { ok: t("main.delete"), cancel: t("common.cancel"), danger: true });
  if (yes === null) return;
  if ((await call(() => page.client.invoke("delete_workspace_speaker", { workspaceId: wsId(), speakerId: s.id }))) !== undefined) await loadSpeakers();
}

async function renameVoice(v: RegisteredSpeakerProfile): Promise<void> {
  const name = await ask(t("main.renamePrompt"), { input: true, value: v.name, ok: t("common.ok"), cancel: t("common.cancel") });
  if (name === null || name.trim() === v.name) return;
  const args = { oldName: v.name, newName: name.trim(), speakerModel: v.speakerModel };
  if ((await call(() => page.client.invoke("rename_registered_speaker", args))) !== undefined) await loadSpeakers();
}

async function deleteVoice(v: RegisteredSpeakerProfile): Promise<void> {
  const yes = await ask(t("main.deleteVoiceConfirm", { name: v.name }), { ok: t("main.delete"), cancel: t("common.cancel"), danger: true });
  if (yes === null) return;
  if ((await call(() => page.client.invoke("delete_registered_speaker", { speakerName: v.name, speakerModel: v.speakerModel }))) !== undefined) await loadSpeakers();
}

// The voiceprints registered for every workspace, each renamed or deleted in place.
function appVoicesView() {
  return [
    h("h2", null, t("main.appRegisteredSpeakers")),
    appVoices.length
      ? h(
          "ul",
          { class: "speaker-list", id: "registered-voice-list" },
          appVoices.map((v) =>
            h(
              "li",
              { "data-voice": v.name },
              h("span", { class: "speaker-name" }, v.name),
              h("button", { class: "small voice-rename", on: { click: () => void renameVoice(v) } }, t("main.rename")),
              h("button", { class: "small danger voice-delete", on: { click: () => void deleteVoice(v) } }, t("main.delete")),
            ),
          ),
        )
      : h("p", { class: "muted", id: "no-registered-voices" }, t("main.noAppRegisteredSpeakers")),
  ];
}

// A voice registered for this workspace is its speaker's: renamed with the
// speaker, and deleted with it (after asking).
function workspaceVoiceView(v: RegisteredSpeakerProfile) {
  const owner = speakers.find((s) => s.displayName === v.name);
  return h(
    "li",
    { "data-workspace-voice": v.name },
    h("span", { class: "speaker-name" }, v.name),
    owner ? h("button", { class: "small voice-rename", on: { click: () => void renameSpeaker(owner) } }, t("main.rename")) : null,
    owner ? h("button", { class: "small danger voice-delete", on: { click: () => void deleteSpeaker(owner) } }, t("main.delete")) : null,
  );
}

function renderSpeakers(): void {
  redraw(speakersBox, () =>
    mount(
      speakersBox,
      h("h2", null, t("main.workspaceSpeakers")),
      speakers.length
        ? h(
            "ul",
            { class: "speaker-list", id: "speaker-list" },
            speakers.map((s) =>
              h(
                "li",
                { "data-speaker": s.id },
                h("span", { class: "speaker-name" }, s.displayName),
                h("span", { class: "muted" }, t("main.segments", { count: s.segmentCount })),
                h("button", { class: "small", "data-key": `sr:${s.id}`, on: { click: () => void renameSpeaker(s) } }, t("main.rename")),
                h("button", { class: "small danger", "data-key": `sd:${s.id}`, on: { click: () => void deleteSpeaker(s) } }, t("main.delete")),
              ),
            ),
          )
        : h("p", { class: "muted" }, t("main.noSpeakers")),
      h("div", { class: "row buttons" }, h("button", { id: "add-speaker", on: { click: () => void addSpeaker() } }, t("main.addSpeaker"))),
      voices.length ? [h("h2", null, t("main.registeredSpeakers")), h("ul", { class: "speaker-list", id: "workspace-voice-list" }, voices.map(workspaceVoiceView))] : null,
      appVoicesView(),
      personsView(faces, speakers, { assign: (f, speakerId) => void call(() => page.client.invoke("assign_face_cluster_speaker", { workspaceId: wsId(), videoId: f.videoId, clusterId: f.clusterId, speakerId })).then(() => loadSpeakers()) }),
    ),
  );
}

// ---- tasks -------------------------------------------------------------------

// Tasks whose end event came before their stored row says so (a handler
// announces its end before the runner stores it): the row is read again a
// few times until it catches up. Meanwhile a failure shows as failed, and a
// completion as 100 % of its old state (only the stored result tells
// whether any file failed).
const ended = new Map<string, { status: string; errorMessage: string | null; tries: number }>();

function endedView(task: TaskExecutionListItem, end: { status: string; errorMessage: string | null }): TaskExecutionListItem {
  return end.status === "failed"
    ? { ...task, status: "failed", errorMessage: end.errorMessage ?? task.errorMessage }
    : { ...task, progress: 1 };
}

// Fetches the list and changes only the rows that differ. A call while a
// fetch is under way fetches once more after it, so no change is missed.
const loadTasks = coalesced(async () => {
  const list = await page.client.invoke("list_task_executions").catch(() => null);
  if (list) applyTaskList(list);
});

const isLive = (status: string) => ["running", "pending", "queued"].includes(status.toLowerCase());

function applyTaskList(list: TaskExecutionListItem[]): void {
  let behind = false;
  list = list.map((t) => ({ ...t }));
  for (const task of list) {
    const end = ended.get(task.id);
    if (!end) continue;
    if (isLive(task.status) && end.tries < 6) {
      Object.assign(task, endedView(task, end));
      end.tries++;
      behind = true;
    } else {
      ended.delete(task.id);
    }
  }
  const { changed, added, removed } = diffTasks(state.tasks, list);
  state.tasks = list;
  for (const id of removed) {
    taskRows.get(id)?.remove();
    taskRows.delete(id);
  }
  if (removed.length) renderTaskFold();
  for (const task of [...changed, ...added]) drawTask(task);
  orderTasks();
  if (behind) setTimeout(() => void loadTasks(), 250 * 2 ** Math.min(4, Math.max(...[...ended.values()].map((e) => e.tries))));
}

// An end event: the row shows it at once; the stored row follows.
function taskEnded(taskId: string, status: string, errorMessage: string | null): void {
  ended.set(taskId, { status, errorMessage, tries: 0 });
  const at = state.tasks.findIndex((x) => x.id === taskId);
  if (at >= 0) {
    const task = endedView(state.tasks[at], { status, errorMessage });
    state.tasks[at] = task;
    drawTask(task);
  }
  void loadTasks();
}

async function taskAction(cmd: "pause_task_execution" | "resume_task_execution" | "abort_task_execution" | "delete_task_execution", id: string) {
  await call(() => page.client.invoke(cmd, { taskId: id }));
  await loadTasks();
}

function taskRow(task: TaskExecutionListItem) {
  const sum = summarizeTask(task, state.workspace?.localPath);
  const s = sum.state;
  // A failed task's bar says so, whatever share of the work it had done.
  const failed = s === "failed" || s === "aborted";
  const p = failed ? null : percent(task.progress);
  const live = s === "running" || s === "queued" || s === "pending";
  const error = sum.error ? taskErrorMessage(sum.error) : sum.failedCount > 0 ? t("main.task.filesFailed", { count: sum.failedCount }) : null;
  return h(
    "li",
    { class: `task ${s}${sum.failedCount > 0 ? " partly-failed" : ""}`, "data-task": task.id },
    h("span", { class: "task-type" }, taskTypeText(task.taskType)),
    h("span", { class: "task-file", title: sum.target ?? "" }, sum.target ?? t("main.task.wholeWorkspace")),
    h("span", { class: `task-status ${s}` }, statusText(s)),
    failed
      ? h("span", { class: "task-bar failed", role: "img", "aria-label": statusText(s) }, statusText(s))
      : h("progress", { max: 100, value: p ?? 0, "aria-label": taskTypeText(task.taskType) }),
    h("span", { class: "task-percent" }, p === null ? "" : `${p}%`),
    error ? h("span", { class: "task-error", title: error }, error) : null,
    [...new Set([...(state.skipped.get(task.id) ?? []), ...sum.skipped])].map((m) => h("span", { class: "task-notice", title: m }, `${t("main.stageSkipped")}: ${m}`)),
    s === "running" ? h("button", { class: "small", "data-key": `tp:${task.id}`, on: { click: () => void taskAction("pause_task_execution", task.id) } }, t("main.pause")) : null,
    s === "paused" ? h("button", { class: "small", "data-key": `tr:${task.id}`, on: { click: () => void taskAction("resume_task_execution", task.id) } }, t("main.resume")) : null,
    live || s === "paused" ? h("button", { class: "small", "data-key": `ta:${task.id}`, on: { click: () => void taskAction("abort_task_execution", task.id) } }, t("main.abort")) : null,
    !live && s !== "paused" ? h("button", { class: "small", "data-key": `td:${task.id}`, on: { click: () => void taskAction("delete_task_execution", task.id) } }, t("main.remove")) : null,
  );
}

// A finished task (completed without a failed file) folds away with the
// others; running, waiting, paused and failed tasks stay in view.
function isFinished(task: TaskExecutionListItem): boolean {
  const sum = summarizeTask(task, null);
  return sum.state === "completed" && sum.failedCount === 0 && !sum.error;
}

let finishedOpen = false;
const finishedToggle = h("button", { class: "small link", id: "tasks-finished", "aria-expanded": "false", on: { click: () => ((finishedOpen = !finishedOpen), renderTaskFold()) } });
const clearButton = h("button", { class: "small", id: "clear-finished", on: { click: () => void clearFinished() } });
const finishedList = h("ul", { id: "finished-tasks", hidden: true });

function renderTaskFold(): void {
  const done = state.tasks.filter(isFinished).length;
  const ended = state.tasks.filter(hasEnded).length;
  finishedToggle.textContent = t(finishedOpen ? "tasks.hideFinished" : "tasks.showFinished", { count: done });
  finishedToggle.setAttribute("aria-expanded", finishedOpen ? "true" : "false");
  finishedToggle.hidden = done === 0;
  clearButton.textContent = t("tasks.clearFinished");
  clearButton.title = "Ctrl+Shift+X";
  clearButton.hidden = ended === 0;
  finishedList.hidden = !finishedOpen || done === 0;
}

// Every task that has ended goes from the list (and from the queue's
// store): the finished ones and the failed or aborted ones in view.
function hasEnded(task: TaskExecutionListItem): boolean {
  return !isLive(task.status) && task.status.toLowerCase() !== "paused";
}
async function clearFinished(): Promise<void> {
  const done = state.tasks.filter(hasEnded);
  if (batch?.over) {
    batch = null;
    drawBatch();
  }
  if (!done.length) return;
  clearButton.disabled = true;
  await Promise.all(done.map((x) => page.client.invoke("delete_task_execution", { taskId: x.id }).catch((e) => page.fail(e))));
  clearButton.disabled = false;
  finishedOpen = false;
  await loadTasks();
}

// Draws one task's row, in place of its old one.
function drawTask(task: TaskExecutionListItem): void {
  const row = taskRow(task);
  const old = taskRows.get(task.id);
  const active = document.activeElement as HTMLElement | null;
  const key = old && active && old.contains(active) ? active.dataset.key : undefined;
  const list = isFinished(task) ? finishedList : taskList;
  if (old && old.parentElement === list) old.replaceWith(row);
  else {
    old?.remove();
    list.append(row);
  }
  taskRows.set(task.id, row);
  if (key) row.querySelector<HTMLElement>(`[data-key="${CSS.escape(key)}"]`)?.focus();
  tasksEmpty.hidden = taskRows.size > 0 || !!batch;
  renderTaskFold();
}

// Newest first, as the list command gives them; only rows out of place move.
function orderTasks(): void {
  for (const list of [taskList, finishedList]) {
    let at: Element | null = list.firstElementChild;
    for (const task of state.tasks) {
      const row = taskRows.get(task.id);
      if (!row || row.parentElement !== list) continue;
      if (row !== at) list.insertBefore(row, at);
      else at = at.nextElementSibling;
      if (row === at) at = at.nextElementSibling;
    }
  }
  tasksEmpty.hidden = taskRows.size > 0;
  renderTaskFold();
}

function renderTasks(): void {
  taskList.replaceChildren();
  finishedList.replaceChildren();
  taskRows.clear();
  for (const task of state.tasks) drawTask(task);
  tasksEmpty.hidden = taskRows.size > 0;
  renderTaskFold();
  if (batch) drawBatch();
}

// A task of the shown file ended: its media record, shots or transcript may
// be new.
function refreshAfterTask(p: { taskType?: string; relativePath?: string | null; mediaFilePath?: string | null }): void {
  if (p.taskType === "workspace_index" || p.taskType === undefined) void loadTasks().then(() => loadFileInfo(p.relativePath ?? null));
  const node = selectedNode();
  if (!node || node.isDirectory || !isMedia(node.name)) return;
  const mine = p.relativePath === node.relativePath || p.mediaFilePath === node.absolutePath || (p.relativePath == null && p.mediaFilePath == null);
  if (!mine) return;
  if (p.taskType === "local_transcription" || p.taskType === "speaker_recognition" || p.taskType === "remote_transcription" || p.taskType === "ai_duplicate_detection") {
    void loadTranscript(node);
    // A transcription stores the speech it found with the file.
    if (p.taskType !== "ai_duplicate_detection" && state.media) void marks?.openMedia({ workspaceId: wsId(), relativePath: node.relativePath });
  } else void loadMedia(node);
}

// ---- subtitle search -------------------------------------------------------------

async function loadFacets(): Promise<void> {
  if (!state.workspace) return;
  void shotSearch?.refresh();
  const id = wsId();
  const facets = await page.client.invoke("get_workspace_subtitle_search_facets", { workspaceId: id }).catch((e) => (page.fail(e), null));
  if (!facets || state.workspace?.id !== id) return;
  state.facets = facets;
  renderSubtitleSearch();
}

// A select's choices drawn again, keeping the chosen value while it is still offered.
function fillSelect(select: HTMLSelectElement, anyText: string, choices: { value: string; label: string }[]): void {
  const kept = select.value;
  mount(select, h("option", { value: "" }, anyText), choices.map((c) => h("option", { value: c.value }, c.label)));
  select.value = choices.some((c) => c.value === kept) ? kept : "";
}

function subtitleRequest(): WorkspaceSubtitleSearchRequest {
  const speaker = subtitleSpeaker.value;
  return {
    workspaceId: wsId(),
    query: subtitleQuery.value.trim(),
    speakerId: speaker ? Number(speaker) : null,
    emotion: subtitleEmotion.value || null,
    audioEventId: subtitleEvent.value || null,
    onlyHighlights: subtitleHighlights.checked,
    limit: null,
  };
}

async function searchSubtitles(): Promise<void> {
  if (!state.workspace || state.subtitleBusy) return;
  const request = subtitleRequest();
  if (!request.query) {
    subtitleQuery.focus();
    return;
  }
  state.subtitleBusy = true;
  state.subtitlePending = request.query;
  state.subtitleError = null;
  renderSubtitleSearch();
  try {
    const answer = await page.client.invoke("search_workspace_subtitles", { request });
    if (state.workspace?.id !== request.workspaceId) return;
    state.subtitleHits = answer.results;
    state.subtitleKind = answer.searchKind;
    state.subtitleOtherModel = answer.otherModel ?? null;
  } catch (e) {
    state.subtitleHits = null;
    state.subtitleKind = null;
    state.subtitleOtherModel = null;
    state.subtitleError = errorMessage(e instanceof CommandError ? e.message : errorText(e));
  } finally {
    state.subtitleBusy = false;
    state.subtitlePending = null;
    state.subtitleReranking = false;
    renderSubtitleSearch();
  }
}

// The search's first order, shown while the reranker works on it.
function showPreliminaryHits(p: WorkspaceSubtitleSearchPreliminaryEvent): void {
  if (!state.subtitleBusy || state.workspace?.id !== p.workspaceId || state.subtitlePending !== p.query) return;
  state.subtitleHits = p.results;
  state.subtitleKind = p.searchKind;
  state.subtitleReranking = true;
  renderSubtitleSearch();
}

// Opens the hit's file in the details pane and brings its segment into view.
async function openSubtitleHit(hit: WorkspaceSubtitleSearchResult): Promise<void> {
  await reveal(wsId(), hit.relativePath);
  if (state.selected !== hit.relativePath) return;
  const seg = transcriptBox.querySelector<HTMLElement>(`[data-segment="${hit.segmentId}"]`);
  if (!seg) return;
  for (const old of transcriptBox.querySelectorAll(".segment.current")) old.classList.remove("current");
  seg.classList.add("current");
  seg.scrollIntoView?.({ block: "center" });
  // The playhead goes to the searched word in the hit (its segment's start
  // for a hit by meaning), and the picture shows its frame.
  const word = state.transcript ? wordHits(state.transcript, subtitleQuery.value.trim().toLocaleLowerCase(), hit.segmentId)[0] : undefined;
  await showWordAt(word?.key ?? null, word?.startMs ?? hit.startMs);
}

// The word `key` brought into view and the playhead (and the picture) at `ms`.
async function showWordAt(key: string | null, ms: number): Promise<void> {
  const el = key ? transcriptBox.querySelector<HTMLElement>(`[data-key="${CSS.escape(key)}"]`) : null;
  el?.scrollIntoView?.({ block: "center" });
  markPlayhead(ms, false);
  await player?.openAt(ms);
}

// The transcript's find: the next (or the previous) hit after the last one
// gone to, in reading order, round at the end.
let findAt = -1;
async function goToFindHit(step: 1 | -1): Promise<void> {
  const tr = state.transcript;
  const needle = state.find.trim().toLocaleLowerCase();
  if (!tr || !needle) return;
  const all = wordHits(tr, needle);
  if (!all.length) return;
  findAt = (((findAt + step) % all.length) + all.length) % all.length;
  const hit = all[findAt];
  for (const old of transcriptBox.querySelectorAll(".word.find-current")) old.classList.remove("find-current");
  transcriptBox.querySelector(`[data-key="${CSS.escape(hit.key)}"]`)?.classList.add("find-current");
  await showWordAt(hit.key, hit.startMs);
}

function subtitleHitView(hit: WorkspaceSubtitleSearchResult) {
  return h(
    "li",
    null,
    h(
      "button",
      { class: "subtitle-hit", "data-key": `sh:${hit.segmentId}`, "data-segment": hit.segmentId, on: { click: () => void openSubtitleHit(hit) } },
      h("span", { class: "hit-text" }, hit.text),
      h("span", { class: "hit-file muted", title: hit.relativePath }, hit.fileName),
      h("span", { class: "hit-time time" }, `${formatMs(hit.startMs)} – ${formatMs(hit.endMs)}`),
      hit.speakerName ? h("span", { class: "hit-speaker muted" }, hit.speakerName) : null,
    ),
  );
}

// What the page says of the search that answered.
const subtitleKindText: Record<SubtitleSearchKind, TextKey> = {
  words: "main.subtitleKindWords",
  words_reranked: "main.subtitleKindWordsReranked",
  words_and_meaning: "main.subtitleKindMeaning",
  words_and_meaning_reranked: "main.subtitleKindMeaningReranked",
};

function renderSubtitleSearch(): void {
  subtitleTitle.textContent = t("main.subtitleSearch");
  subtitleQuery.placeholder = t("main.subtitleQuery");
  subtitleQuery.setAttribute("aria-label", t("main.subtitleQuery"));
  subtitleLabels.speaker.textContent = t("main.subtitleSpeaker");
  subtitleLabels.emotion.textContent = t("main.subtitleEmotion");
  subtitleLabels.event.textContent = t("main.subtitleEvent");
  subtitleHighlightsLabel.textContent = t("main.subtitleOnlyHighlights");
  subtitleGo.textContent = t("main.subtitleGo");
  subtitleGo.disabled = state.subtitleBusy;
  fillSelect(subtitleSpeaker, t("main.subtitleAny"), state.facets.speakers.map((s) => ({ value: String(s.id), label: s.label })));
  fillSelect(subtitleEmotion, t("main.subtitleAny"), state.facets.emotions);
  fillSelect(subtitleEvent, t("main.subtitleAny"), state.facets.audioEvents);
  subtitleLabels.file.textContent = t("main.subtitleFile");
  fillSelect(subtitleFile, t("main.subtitleAny"), fileChoices(state.subtitleHits ?? []));
  const hits = state.subtitleHits && hitsInFile(state.subtitleHits, subtitleFile.value);
  redraw(subtitleResults, () =>
    mount(
      subtitleResults,
      state.subtitleBusy && !state.subtitleReranking ? h("p", { class: "muted" }, t("common.loading")) : null,
      state.subtitleReranking ? h("p", { class: "muted", id: "subtitle-reranking", role: "status" }, t("main.subtitleReranking")) : null,
      state.subtitleError ? h("p", { class: "error", id: "subtitle-error", role: "alert" }, state.subtitleError) : null,
      !state.subtitleBusy && state.subtitleHits && state.subtitleKind
        ? h("p", { class: "muted", id: "subtitle-search-kind" }, t(subtitleKindText[state.subtitleKind]))
        : null,
      !state.subtitleBusy && state.subtitleHits && state.subtitleOtherModel
        ? h("p", { class: "muted", id: "subtitle-other-model", role: "status" }, state.subtitleOtherModel)
        : null,
      hits && (!state.subtitleBusy || state.subtitleReranking) && !hits.length ? h("p", { class: "muted", id: "no-subtitle-hits" }, t("main.subtitleNoHits")) : null,
      hits && (!state.subtitleBusy || state.subtitleReranking) && hits.length ? h("ul", { class: "subtitle-hits", id: "subtitle-hits" }, hits.map(subtitleHitView)) : null,
    ),
  );
}

// ---- timeline export ------------------------------------------------------------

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

async function exportTimeline(): Promise<void> {
  const tr = state.transcript;
  const media = state.transcriptPath;
  if (!tr || !media) return;
  const mode = timelineMode.value as TimelineMode;
  const duration = mediaDurationMs(state.mediaPath === state.selected ? state.media?.durationMs : null, tr);
  const ranges = mode === "delete" ? deletedRanges(tr, state.deletedGaps) : keptHighlights(tr, chosenWordsMap());
  const format = timelineFormat.value as TimelineFormat;
  const request = timelineRequest(media, timelineName.value, mode, format, ranges, duration);
  // A new export: the last one's line goes, whatever this one gives.
  state.timelineWritten = null;
  renderTimeline();
  // Where it goes, asked in the system's save dialog (beside the media first).
  const extension = timelineOutput(media, format).split(".").pop()!;
  const chosen = await call(() => page.client.invoke("plugin:dialog|save" as never, { options: { defaultPath: timelineOutput(media, format), title: t("main.exportTimeline"), filters: saveFilters(extension) } } as never));
  if (typeof chosen !== "string" || !chosen) return;
  request.outputFilePath = withExtension(chosen, extension);
  timelineButton.disabled = true;
  const r = await call(() => page.client.invoke("export_timeline", { request }));
  timelineButton.disabled = false;
  if (!r || state.transcriptPath !== media) return;
  state.timelineWritten = { path: r.outputFilePath, media };
  renderTimeline();
  page.status.show(t("main.timelineWritten", { path: r.outputFilePath }));
}

// The written file shown in the file manager, when it lies in the
// workspace (the file manager command reveals workspace entries only).
function writtenInWorkspace(): string | null {
  const w = state.timelineWritten;
  return w && state.workspace ? workspaceRelative(state.workspace.localPath, w.path) : null;
}

async function revealTimeline(): Promise<void> {
  const rel = writtenInWorkspace();
  if (rel) await showInFileManager(rel, () => page.client.invoke("open_workspace_in_file_manager", { workspaceId: wsId(), relativePath: rel }));
}

// The DaVinci Resolve panel beside the export: the same kept ranges.
let davinci: DavinciPanel | null = null;
function davinciCut(): DavinciCut | null {
  const tr = state.transcript;
  const media = state.transcriptPath;
  if (!tr || !media) return null;
  const mode = timelineMode.value as TimelineMode;
  const durationMs = mediaDurationMs(state.mediaPath === state.selected ? state.media?.durationMs : null, tr);
  const ranges = mode === "delete" ? deletedRanges(tr, state.deletedGaps) : keptHighlights(tr, chosenWordsMap());
  return { mediaPath: media, transcript: tr, mode, ranges, durationMs, name: timelineName.value };
}

function renderTimeline(): void {
  const shown = isMediaNode(selectedNode()) && state.transcript !== null;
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
  const written = state.timelineWritten && state.timelineWritten.media === state.transcriptPath ? state.timelineWritten.path : null;
  timelineResult.textContent = written ? t("main.timelineWritten", { path: written }) : "";
  timelineResult.hidden = !written;
  timelineReveal.hidden = !written || !writtenInWorkspace();
  davinci ??= createDavinciPanel(page.client, davinciCut);
  davinci.render();
  if (timelineBox.firstChild !== timelineForm) mount(timelineBox, timelineForm, davinci.el);
}

// ---- media export ---------------------------------------------------------------

const mediaExport = exportPanel({
  page: () => page,
  call,
  workspaceId: wsId,
  media: () => {
    const node = selectedNode();
    return isMediaNode(node) ? node.absolutePath : null;
  },
  durationMs: () => mediaDurationMs(state.mediaPath === state.selected ? state.media?.durationMs : null, state.transcript),
  transcript: () => state.transcript,
  deleted: () => (state.transcript ? deletedRanges(state.transcript, state.deletedGaps) : []),
  chosen: () => (state.transcript ? keptHighlights(state.transcript, chosenWordsMap()) : []),
  shots: () => state.shots,
});

// ---- settings ----------------------------------------------------------------

const settingsHost: SettingsHost = {
  get page() {
    return page;
  },
  call,
  defaultShortcut: () => state.defaultShortcut,
  version: () => state.version,
  languageChanged: () => renderAll(),
  close: () => toggleView("settings"),
};

function toggleView(view: "settings" | "speakers" | "subtitles"): void {
  state.view = state.view === view ? "details" : view;
  if (state.view === "speakers") void loadSpeakers();
  if (state.view === "subtitles") void loadFacets();
  void renderDetailsPane().then(() => player?.relayout());
}

// ---- layout ------------------------------------------------------------------

function focusTree(): void {
  const el = treePane.querySelector<HTMLElement>(".tree [aria-selected='true']") ?? treePane.querySelector<HTMLElement>(".tree [role='treeitem']");
  el?.focus();
}

function treeView() {
  const rows = visibleRows(shownNodes(), state.expanded, state.matched ?? undefined);
  if (rows.length === 0) return h("p", { class: "muted" }, state.matched ? t("quick.noResults") : t("main.empty"));
  const focusable = rows.some((r) => r.node.relativePath === state.selected) ? state.selected : rows[0].node.relativePath;
  return h(
    "ul",
    { class: "tree", role: "tree", "aria-label": t("main.files") },
    rows.map(({ node, depth }) =>
      h(
        "li",
        {
          role: "treeitem",
          tabIndex: focusable === node.relativePath ? 0 : -1,
          class: `tree-row${node.isDirectory ? " dir" : ""}${state.matched?.has(node.id) ? " match" : ""}`,
          "aria-selected": state.selected === node.relativePath || state.chosen.has(node.relativePath) ? "true" : "false",
          "data-chosen": state.chosen.has(node.relativePath) ? "true" : undefined,
          "aria-expanded": node.isDirectory ? (state.expanded.has(node.id) || state.matched ? "true" : "false") : undefined,
          "data-path": node.relativePath,
          "data-key": `n:${node.relativePath}`,
          style: `padding-left:${0.6 + depth * 1.1}rem`,
          on: {
            contextmenu: (e: Event) => {
              if (!node.isDirectory) return;
              e.preventDefault();
              void folderMenu(node);
            },
            click: (ev: Event) => {
              const e = ev as MouseEvent;
              if (e.ctrlKey || e.metaKey || e.shiftKey) {
                // A choice of several rows for a batch; the shown file stays.
                const next = new Set(state.chosen);
                if (!next.size && state.selected) next.add(state.selected);
                if (e.shiftKey) {
                  for (const p of rangeOfRows(rows.map((r) => r.node.relativePath), state.anchor ?? state.selected, node.relativePath)) next.add(p);
                } else if (next.has(node.relativePath)) next.delete(node.relativePath);
                else next.add(node.relativePath);
                if (!e.shiftKey) state.anchor = node.relativePath;
                state.chosen = next;
                renderTree();
                return;
              }
              state.anchor = node.relativePath;
              if (state.chosen.size) state.chosen = new Set();
              if (node.isDirectory) {
                if (state.expanded.has(node.id)) state.expanded.delete(node.id);
                else state.expanded.add(node.id);
              }
              void select(node);
            },
          },
        },
        fileIcon(node),
        h("span", { class: "node-name" }, node.name),
        fileExtras(node),
      ),
    ),
  );
}

// A row's icon: open or closed folder, or the file's kind.
function fileIcon(node: WorkspaceTreeNode) {
  if (node.isDirectory) return h("span", { class: "icon", "aria-hidden": "true" }, state.expanded.has(node.id) || state.matched ? "▾" : "▸");
  const info = state.files.get(node.relativePath);
  if (!info) return h("span", { class: "icon", "aria-hidden": "true" }, isMedia(node.name) ? "♪" : "·");
  return h("span", { class: `icon kind-${info.kind}${info.indexed ? "" : " not-indexed"}`, "data-kind": info.kind, title: t(`files.kind.${info.kind}` as TextKey), role: "img", "aria-label": t(`files.kind.${info.kind}` as TextKey) }, kindIcon[info.kind]);
}

// The duration and the key frame of an indexed file.
function fileExtras(node: WorkspaceTreeNode) {
  const info = node.isDirectory ? undefined : state.files.get(node.relativePath);
  if (!info || (!info.durationMs && !info.thumbnail)) return null;
  return [
    info.thumbnail ? h("img", { class: "file-thumb", src: workspaceImageUrl(info.thumbnail), alt: "", loading: "lazy", width: 32, height: 18 }) : null,
    info.durationMs ? h("span", { class: "file-duration", "data-duration": info.durationMs }, formatDuration(info.durationMs)) : null,
  ];
}

// The choice's actions above the list, and the workspace's "Index all".
function batchBar() {
  const files = state.chosen.size ? chosenFiles() : [];
  return h(
    "div",
    { class: "row buttons batch-bar", id: "batch-bar" },
    files.length
      ? [
          h("span", { class: "muted", id: "batch-count" }, t("batch.chosen", { count: files.length })),
          h("button", { class: "small primary", id: "batch-index", on: { click: () => void indexFiles(files).then(clearChoice) } }, t("batch.index", { count: files.length })),
          h("button", { class: "small", id: "batch-transcribe", on: { click: () => void transcribeFiles(files).then(clearChoice) } }, t("batch.transcribe", { count: files.length })),
          h("button", { class: "small link", id: "batch-clear", on: { click: () => clearChoice() } }, t("batch.clear")),
        ]
      : h("button", { class: "small", id: "index-all", on: { click: () => void indexAllVideos() } }, t("batch.indexAll")),
  );
}

// A press on the tree holds its rows in place until the click it makes has
// been dispatched: a row drawn again between the button's going down and up
// (a task's end redraws the list) would take the click with it. The hold
// ends a second after the press at the latest (a button let go outside the
// window sends nothing).
const kPressHoldMs = 1000;
let treePress: ReturnType<typeof setTimeout> | null = null;
let treeWanted = false;

function endTreePress(): void {
  if (treePress === null) return;
  clearTimeout(treePress);
  treePress = null;
  // After the click, which follows the button's release in the same turn.
  if (treeWanted) setTimeout(() => treePress === null && treeWanted && renderTree());
}
treePane.addEventListener("pointerdown", (e) => {
  if (e.button !== 0) return;
  if (treePress !== null) clearTimeout(treePress);
  treePress = setTimeout(endTreePress, kPressHoldMs);
});
for (const type of ["pointerup", "pointercancel"]) window.addEventListener(type, endTreePress, true);
window.addEventListener("blur", endTreePress);

function renderTree(): void {
  if (treePress !== null) {
    treeWanted = true;
    return;
  }
  treeWanted = false;
  treePane.setAttribute("aria-label", t("main.files"));
  redraw(treePane, () => mount(treePane, state.workspace ? batchBar() : null, treeView()));
  matches.textContent = state.matched ? t("main.matches", { count: state.matchCount }) : "";
}

function renderHead(node: WorkspaceTreeNode | null): void {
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
        node.isDirectory ? h("button", { id: "folder-index", on: { click: () => void indexFiles(chosenMedia(state.nodes, new Set([node.relativePath]))) } }, t("batch.indexFolder")) : null,
        node.isDirectory ? h("button", { id: "folder-transcribe", on: { click: () => void transcribeFiles(chosenMedia(state.nodes, new Set([node.relativePath]))) } }, t("batch.transcribeFolder")) : null,
      ),
    ),
  );
}

// The videos of a tree by relative path, in its order.
function videoPaths(nodes: WorkspaceTreeNode[]): string[] {
  return nodes.flatMap((n) => (n.isDirectory ? videoPaths(n.children) : isMedia(n.name) && hasPicture(n.name) ? [n.relativePath] : []));
}

function isMediaNode(node: WorkspaceTreeNode | null): node is WorkspaceTreeNode {
  return !!node && !node.isDirectory && isMedia(node.name);
}

function renderMedia(): void {
  const node = selectedNode();
  redraw(mediaBox, () => mount(mediaBox, isMediaNode(node) ? mediaView(node) : null));
  player?.show(isMediaNode(node) ? node.absolutePath : null, isMediaNode(node) && hasPicture(node.name));
}

function renderShots(): void {
  mount(shotsBox, isMediaNode(selectedNode()) ? shotsView() : null);
  mediaExport.render(exportBox, isMediaNode(selectedNode()));
}

// The edit toolbar stays at the top of the scrolling column: a word or a
// button scrolled into view (the playing word, a key's move, a search hit)
// lands beneath it, not under it. Its height changes as it wraps.
const toolbarWatch = typeof ResizeObserver === "function" ? new ResizeObserver(() => keepClearOfToolbar()) : null;
let watchedBar: HTMLElement | null = null;
function keepClearOfToolbar(): void {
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

function renderTranscript(): void {
  const node = selectedNode();
  const highlightFocus = aiHighlights?.el.contains(document.activeElement) ? (document.activeElement as HTMLElement) : null;
  redraw(transcriptBox, () =>
    mount(
      transcriptBox,
      isMediaNode(node)
        ? [
            h("h2", null, t("main.transcript")),
            state.transcript ? transcriptView(state.transcript) : h("p", { class: "muted", id: "no-transcript" }, t("main.noTranscript")),
            state.transcript ? speakerRecognition?.el ?? null : null,
            state.transcript ? aiCorrections?.el ?? null : null,
          ]
        : null,
    ),
  );
  player?.setCut(state.transcript ? cutOf(state.transcript) : null);
  keepClearOfToolbar();
  markPlayhead(playheadMs, false);
  // The AI highlights sit below the corrections while a transcript is shown.
  if (aiHighlights) (state.transcript && aiCorrections?.el.isConnected ? aiCorrections.el.after(aiHighlights.el) : aiHighlights.el.remove());
  highlightFocus?.focus();
  meaningSearch?.render();
  if (state.transcript && state.transcriptPath) {
    const durationMs = mediaDurationMs(state.mediaPath === state.selected ? state.media?.durationMs : null, state.transcript);
    marks?.transcriptChanged({ workspaceId: wsId(), mediaFilePath: state.transcriptPath }, state.transcript, state.deletedGaps, durationMs);
  }
  renderTimeline();
  mediaExport.render(exportBox, isMediaNode(node));
}

function renderDetails(): void {
  if (state.view !== "details") return;
  renderHead(selectedNode());
  renderMedia();
  renderShots();
  renderTranscript();
}

// The details' parts in the window's arrangement: one column, or the
// transcript beside the player on a wide window.
function arrangeDetails(): void {
  const wide = !!wideWindow?.matches;
  detailsPane.classList.add("details-view");
  detailsPane.classList.toggle("wide", wide);
  const col = wide ? [detailsHead, mediaBox, shotsBox, timelineBox, exportBox] : [detailsHead, mediaBox, shotsBox, transcriptCol, timelineBox, exportBox];
  const pane = wide ? [playerBox, detailsScroll, transcriptCol] : [playerBox, detailsScroll];
  if (detailsScroll.children.length !== col.length || col.some((c, i) => detailsScroll.children[i] !== c)) mount(detailsScroll, col);
  if (detailsPane.children.length !== pane.length || pane.some((c, i) => detailsPane.children[i] !== c)) mount(detailsPane, pane);
}
wideWindow?.addEventListener?.("change", () => {
  if (state.view !== "details" || !state.workspace) return;
  const focus = document.activeElement as HTMLElement | null;
  arrangeDetails();
  keepClearOfToolbar();
  focus?.focus();
  player?.relayout();
});

async function renderDetailsPane(): Promise<void> {
  if (state.view !== "details") detailsPane.classList.remove("details-view", "wide");
  settingsButton.setAttribute("aria-pressed", state.view === "settings" ? "true" : "false");
  speakersButton.setAttribute("aria-pressed", state.view === "speakers" ? "true" : "false");
  subtitlesButton.setAttribute("aria-pressed", state.view === "subtitles" ? "true" : "false");
  if (state.view === "settings") {
    if (!settingsBox) {
      settingsBuild ??= settingsPage(settingsHost).finally(() => (settingsBuild = null));
      const built = await settingsBuild;
      if (state.view !== "settings") return;
      settingsBox ??= built;
    } else {
      settingsTexts(settingsBox, settingsHost);
    }
    if (state.view !== "settings") return;
    if (detailsPane.firstChild !== settingsBox) mount(detailsPane, settingsBox);
    return;
  }
  settingsBox = null; // built again, from the saved values, when it opens next
  if (state.view === "speakers") {
    if (detailsPane.firstChild !== speakersBox) mount(detailsPane, speakersBox);
    renderSpeakers();
    return;
  }
  if (state.view === "subtitles") {
    if (detailsPane.firstChild !== subtitlesBox) mount(detailsPane, subtitlesBox);
    renderSubtitleSearch();
    shotSearch?.render();
    return;
  }
  arrangeDetails();
  renderDetails();
  player?.relayout();
}

function renderChrome(): void {
  search.placeholder = t("main.searchPlaceholder");
  search.setAttribute("aria-label", t("main.search"));
  title.textContent = state.workspace ? state.workspace.name : t("app.name");
  workspacesButton.textContent = t("main.workspaces");
  speakersButton.textContent = t("main.speakers");
  speakersButton.hidden = !state.workspace;
  subtitlesButton.textContent = t("main.subtitleSearch");
  subtitlesButton.hidden = !state.workspace;
  settingsButton.textContent = t("main.settings");
  tasksTitle.textContent = t("main.tasks");
  tasksEmpty.textContent = t("main.noTasks");
  renderKeyBar();
  mount(
    emptyBox,
    h("p", null, t("main.noWorkspace")),
    h("button", { class: "primary", on: { click: () => void call(() => page.client.invoke("show_workspace_selector")) } }, t("main.chooseWorkspace")),
  );
  const want = state.workspace ? panes : emptyBox;
  if (body.firstChild !== want) mount(body, want);
}

// Everything again: at start, on a new workspace and on a language change.
function renderAll(): void {
  player?.render();
  renderChrome();
  renderTree();
  void renderDetailsPane();
  renderTasks();
}

function buildWindow(): void {
  mount(
    root,
    h(
      "div",
      { class: "app" },
      h("header", { class: "topbar" }, title, search, matches, workspacesButton, subtitlesButton, speakersButton, settingsButton),
      storageNotice,
      page.status.el,
      body,
      h(
        "footer",
        { class: "tasks" },
        h("div", { class: "tasks-head" }, tasksTitle, finishedToggle, clearButton),
        h("div", { class: "task-scroll" }, tasksEmpty, batchList, taskList, finishedList),
        keysHint,
      ),
    ),
  );
}

async function reveal(workspaceId: number, relativePath: string): Promise<void> {
  if (state.workspace?.id !== workspaceId) await openWorkspace(workspaceId);
  const parts = relativePath.split("/");
  for (let i = 1; i < parts.length; i++) {
    const dir = findNode(state.nodes, parts.slice(0, i).join("/"));
    if (dir) state.expanded.add(dir.id);
  }
  const node = findNode(state.nodes, relativePath);
  if (node) await select(node);
}

// ---- keyboard ----------------------------------------------------------------

function moveSelection(step: number): void {
  const rows = visibleRows(shownNodes(), state.expanded, state.matched ?? undefined);
  if (!rows.length) return;
  const at = rows.findIndex((r) => r.node.relativePath === state.selected);
  const next = rows[Math.max(0, Math.min(rows.length - 1, at < 0 ? 0 : at + step))];
  void select(next.node);
}

// The segment of a transcript item (a word's or a pause's element).
function segmentOf(target: HTMLElement): number | null {
  const seg = target.closest<HTMLElement>("[data-segment]");
  const id = seg ? Number(seg.dataset.segment) : NaN;
  return Number.isFinite(id) ? id : null;
}

function focusItem(key: string): void {
  transcriptBox.querySelector<HTMLElement>(`[data-key="${CSS.escape(key)}"]`)?.focus();
}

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
        if (state.selection.anchor === null || !state.selection.chosen.size) state.selection = { chosen: new Set([key]), anchor: key };
        state.selection = extendTo(state.selection, items.map((i) => i.dataset.key ?? ""), next.dataset.key ?? "");
        renderTranscript();
      }
      focusItem(next.dataset.key ?? "");
      return true;
    }
    case " ":
      if (!plain) return false;
      e.preventDefault();
      state.selection = e.shiftKey ? extendTo(state.selection, items.map((i) => i.dataset.key ?? ""), key) : toggle(state.selection, key);
      renderTranscript();
      return true;
    case "Delete":
    case "Backspace": {
      e.preventDefault();
      // Nothing chosen: the item with the focus goes (or comes back).
      if (state.selection.chosen.size) {
        void deleteChosen();
        return true;
      }
      if (target.classList.contains("gap")) {
        const gap = state.transcript ? shownGaps(state.transcript).find((g) => g.key === target.dataset.gap) : undefined;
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
      if (!state.selection.chosen.size) state.selection = toggle(state.selection, key);
      void restoreChosen();
      return true;
    }
    case "Escape":
      e.preventDefault();
      if (state.selection.chosen.size) {
        state.selection = emptySelection();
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
      const segs = state.transcript?.segments ?? [];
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
      const seg = state.transcript?.segments.find((s) => s.id === segmentOf(target));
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
function renderKeyBar(): void {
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
  if (e.altKey && k === "r" && state.transcript) {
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
        if (e.key === "ArrowRight") state.expanded.add(node.id);
        else state.expanded.delete(node.id);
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

search.addEventListener("keydown", (e) => {
  if (e.key === "Enter") void runSearch();
  if (e.key === "Escape") {
    search.value = "";
    void runSearch();
  }
});
let searchTimer: ReturnType<typeof setTimeout> | undefined;
search.addEventListener("input", () => {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => void runSearch(), 200);
});

void (async () => {
  page = await startPage(() => renderAll());
  // The way to the settings that an AI action without an endpoint offers.
  page.openSettings = () => {
    if (state.view !== "settings") toggleView("settings");
  };
  // A video goes into the player as the workspace's playable copy when it needs one.
  const playback = playbackPaths(page, (absolutePath) => {
    const node = selectedNode();
    return state.workspace && isMediaNode(node) && node.absolutePath === absolutePath ? { workspaceId: wsId(), relativePath: node.relativePath } : null;
  });
  player = createPlayerPanel(page, page.client.windowLabel, playback, (ms, playing) => markPlayhead(ms, playing));
  playerBox.append(player.el);
  aiCorrections = aiCorrectionsBox(page, call, () => (state.transcript && state.transcriptPath ? { workspaceId: wsId(), mediaFilePath: state.transcriptPath, language: state.transcript.language ?? "" } : null), () => {
    const node = selectedNode();
    if (isMediaNode(node)) void loadTranscript(node);
  });
  aiHighlights = aiHighlightsBox(
    page,
    call,
    () => (state.transcript && state.transcriptPath && state.selected ? { workspaceId: wsId(), mediaFilePath: state.transcriptPath, relativePath: state.selected } : null),
    () => state.transcript,
    (tr) => {
      state.transcript = tr;
      renderTranscript();
    },
  );
  speakerRecognition = speakerRecognitionBox(
    page,
    call,
    () => (state.transcript && state.transcriptPath ? { workspaceId: wsId(), mediaFilePath: state.transcriptPath, transcript: state.transcript } : null),
    // The segments as they stood, labelled in place: one step of the
    // history that gives back the speakers they had.
    (tr) => {
      const before = state.transcript;
      if (before && before.transcriptId === tr.transcriptId) {
        recordSpeakers("editor.edit.recognition", before, tr);
        state.transcript = tr;
        renderTranscript();
        return;
      }
      const node = selectedNode();
      if (isMediaNode(node)) void loadTranscript(node);
    },
    () => void queuedRemote(),
  );
  shotSearch = shotSearchBox(page, call, {
    workspaceId: () => state.workspace?.id ?? null,
    videos: () => videoPaths(state.nodes),
    open: async (relativePath, ms) => {
      await reveal(wsId(), relativePath);
      if (state.selected === relativePath) await player?.openAt(ms);
    },
  });
  subtitlesBox.querySelector("#shot-search-slot")!.replaceWith(shotSearch.el);
  buildWindow();
  renderAll();
  const c = page.client;
  await Promise.all([
    c.listen("workspace-tree-changed", (change) => {
      if (!state.workspace || change.workspaceId !== state.workspace.id) return;
      state.nodes = applyTreeChange(state.nodes, change);
      if (state.query) void runSearch();
      else renderTree();
    }),
    c.listen("workspace-subtitle-search-preliminary", (p) => showPreliminaryHits(p)),
    c.listen("workspace-selection-completed", (p) => {
      if (state.workspace?.id === p.workspaceId) return;
      void openWorkspace(p.workspaceId);
    }),
    c.listen("task-execution-updated", (p) => {
      const task = state.tasks.find((x) => x.id === p.taskId);
      if (!task) return void loadTasks();
      if (ended.has(p.taskId)) return; // a late progress report of a task that ended
      if (task.progress === p.progress && task.status === p.status) return;
      const next = { ...task, progress: p.progress, status: p.status };
      state.tasks[state.tasks.indexOf(task)] = next;
      drawTask(next);
    }),
    c.listen("workspace-index-progress", (p) => batchProgress(p)),
    c.listen("transcription-stage-skipped", (p) => {
      if (!p.taskId) return page.status.show(p.message);
      const list = state.skipped.get(p.taskId) ?? [];
      if (list.includes(p.message)) return;
      state.skipped.set(p.taskId, [...list, p.message]);
      const task = state.tasks.find((x) => x.id === p.taskId);
      if (task) drawTask(task);
      else void loadTasks();
    }),
    c.listen("brelvo-reveal-entry", (p) => void reveal(p.workspaceId, p.relativePath)),
    c.listen("task-execution-completed", (p) => {
      noticeTaskEnd(page, state.tasks.find((x) => x.id === p.taskId), "completed", state.workspace?.localPath ?? null);
      taskEnded(p.taskId, "completed", null);
      void mediaExport.finished(p.taskId);
      refreshAfterTask(p);
    }),
    c.listen("task-execution-failed", (p) => {
      noticeTaskEnd(page, state.tasks.find((x) => x.id === p.taskId), "failed", state.workspace?.localPath ?? null);
      taskEnded(p.taskId, "failed", p.errorMessage);
      // A transcription can fail after its transcript was stored (a later
      // stage had no model): show what is there.
      void loadTasks().then(() => {
        const task = state.tasks.find((x) => x.id === p.taskId);
        if (!task) return;
        const params = summarizeTask(task, null).target;
        refreshAfterTask({ taskType: task.taskType, mediaFilePath: params, relativePath: params });
      });
    }),
  ]).catch((e) => page.fail(e));
  state.version = (await c.invoke("get_app_version").catch(() => "")) ?? "";
  const full = (await c.invoke("get_storage_notice").catch(() => null)) ?? null;
  storageNotice.textContent = full ?? "";
  state.defaultShortcut = (await c.invoke("get_default_quick_pane_shortcut").catch(() => "")) ?? "";
  // Pauses at least as long as smart removal's stand in the text.
  state.pauseMs = readRemovalSettings(await c.invoke("get_config_value", { key: "settings.remove_words" }).catch(() => null)).pause.minDurationMs;
  recovery = editorRecovery(page);
  marks = waveformMarks(page, () => renderTranscript());
  meaningSearch = meaningSearchBox(
    page,
    call,
    () => (state.transcript && state.transcriptPath ? { workspaceId: wsId(), mediaFilePath: state.transcriptPath, transcript: state.transcript, history, query: state.find } : null),
    (startMs, endMs) => void player?.playRange(startMs, endMs),
  );
  // A window that closes normally leaves nothing to offer.
  window.addEventListener("pagehide", () => recovery?.keep(null));
  // The window's session storage outlives a reload of the page but not the
  // window: only a window's first page is offered the last session's copy.
  const reloaded = sessionStorage.getItem("brelvo.window-started") !== null;
  sessionStorage.setItem("brelvo.window-started", "1");
  await Promise.all([openWorkspace(null), loadTasks()]);
  if (!reloaded) await recovery.offer(restoreSession);
  // Opened straight into the last workspace: start watching its folder as
  // the selector would have.
  if (state.workspace) {
    await c.invoke("complete_workspace_selection", { workspaceId: state.workspace.id, openFirstMedia: false }).catch((e) => page.fail(e));
  }
})();
