// Batch work on several files or a folder: the index of the chosen files,
// of every video, the light index of new files as a workspace opens, and
// the transcription of many files; the batch's own row above the queue's.
import { batchShare, chosenMedia, notIndexed } from "../../batch";
import { errorText } from "../../client";
import { failedIndexPaths } from "../../file_info";
import type { WorkspaceTreeNode } from "../../generated/bindings";
import { errorMessage, statusText, t } from "../../i18n/texts";
import { ask, h, mount } from "../../view";
import { loadFileInfo, renderTree, tree } from "./file-tree";
import { batchList, tasksEmpty } from "./frame";
import { loadTasks, queue, taskRows } from "./task-list";
import { call, page, win, wsId } from "./window-state";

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
  before: { done: number; failed: number }; // what the row held before its run (a light run going on in an earlier one's row)
  workspace: number | null;
}
export let batch: Batch | null = null;
let batchRow: HTMLLIElement | null = null;
let batchSeq = 0;
let batchChain: Promise<void> = Promise.resolve();
export let lightRun: Promise<void> = Promise.resolve(); // the light index of a workspace's new files
let lightTried: { workspace: number | null; paths: Set<string> } = { workspace: null, paths: new Set() };

export function drawBatch(): void {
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

// Runs batches one after another, each with its row. With `join`, a run of
// the kind of the ended row still in view goes on in that row: its files
// and failures are added to those shown.
function runBatch(kind: Batch["kind"], label: string, count: number, work: (b: Batch) => Promise<void>, join = false): Promise<void> {
  const next = batchChain.then(async () => {
    const workspace = win.workspace?.id ?? null;
    const earlier = join && batch?.kind === kind && batch.over && batch.workspace === workspace ? batch : null;
    const done = earlier?.done ?? 0;
    const failed = earlier?.failed ?? 0;
    batch = { key: `batch:${++batchSeq}`, kind, label, count: count + (earlier?.count ?? 0), done, failed, failures: [...(earlier?.failures ?? [])], current: 0, over: false, before: { done, failed }, workspace };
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
export function batchProgress(p: { workspaceId: number; phase: string; totalSteps: number; completedSteps: number; discoveredCount: number; indexedCount: number; failedCount: number }): void {
  if (!batch || batch.over || !win.workspace || p.workspaceId !== win.workspace.id) return;
  if (batch.kind !== "files") {
    const { before } = batch;
    batch.count = Math.max(batch.count, before.done + p.discoveredCount);
    batch.done = before.done + p.indexedCount + p.failedCount;
    batch.failed = before.failed + p.failedCount;
    batch.current = p.totalSteps > 0 ? Math.max(0, (p.completedSteps / p.totalSteps) * p.discoveredCount - p.indexedCount - p.failedCount) : 0;
  } else if (p.phase === "file_progress" || p.phase === "file_started") {
    batch.current = p.totalSteps > 0 ? p.completedSteps / p.totalSteps : 0;
  }
  drawBatch();
}

// Indexes the files in full, one after another, each through the index
// command of one file; a file that fails does not stop the others.
export function indexFiles(files: WorkspaceTreeNode[]): Promise<void> {
  if (!files.length) return Promise.resolve(page.status.show(t("batch.noMedia")));
  const id = wsId();
  return runBatch("files", t("batch.task", { count: files.length }), files.length, async (b) => {
    for (const f of files) {
      if (win.workspace?.id !== id) break;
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
// kinds and durations without a click. Again after a rename or a move in
// the tree, once the run before has ended: a file renamed while that run
// was under way is new under its new name (its old one failed as gone); a
// file that kept its record through the rename is not. One run at a time;
// a run after a rename goes on in the row of the run before. Each opening
// of the workspace tries every file the index does not know again.
export function lightIndexNewFiles(opening = false): Promise<void> {
  const next = lightRun.catch(() => undefined).then(() => lightIndexNow(opening));
  lightRun = next;
  return next;
}

async function lightIndexNow(opening: boolean): Promise<void> {
  if (!win.workspace) return;
  const id = wsId();
  const paths = await page.client.invoke("list_indexed_workspace_media_paths", { workspaceId: id }).catch(() => null);
  if (!paths || win.workspace?.id !== id) return;
  // A file a light run has tried since the workspace opened is not tried
  // again (one that failed stays for its own actions).
  if (opening || lightTried.workspace !== id) lightTried = { workspace: id, paths: new Set() };
  const tried = lightTried.paths;
  const fresh = notIndexed(tree.nodes, new Set(paths), failedIndexPaths(queue.tasks, win.workspace.localPath)).filter((p) => !tried.has(p));
  if (!fresh.length) return;
  for (const p of fresh) tried.add(p);
  // An index the user asks for meanwhile waits for this one (see
  // enqueueIndex), so the light record never lands over a full one.
  await runBatch(
    "light",
    t("batch.lightTask"),
    fresh.length,
    async (b) => {
      // A run that could not start says so on its row; the files stay as
      // they were, to be indexed from their own actions.
      const r = await page.client.invoke("create_workspace_lightweight_indexes", { workspaceId: id, relativePaths: fresh }).catch((e) => (console.warn("light index:", e), null));
      b.done = b.before.done + (r ? r.indexedCount + r.failedCount : fresh.length);
      b.failed = b.before.failed + (r ? r.failedCount : fresh.length);
      b.failures.push(...(r ? r.failures.map((f) => ({ file: f.filePath, message: errorMessage(f.message) })) : []));
    },
    !opening,
  );
}

// A transcription task for each file (each one's row in the task list).
export async function transcribeFiles(files: WorkspaceTreeNode[]): Promise<void> {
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
  return chosenMedia(tree.nodes, tree.chosen);
}

function clearChoice(): void {
  tree.chosen = new Set();
  renderTree();
}

// A folder's own actions (its context menu and its details).
export async function folderMenu(node: WorkspaceTreeNode): Promise<void> {
  const choice = await ask(t("batch.menu"), {
    choices: [
      { value: "index", label: t("batch.indexFolder") },
      { value: "transcribe", label: t("batch.transcribeFolder") },
    ],
    value: "index",
    ok: t("common.ok"),
    cancel: t("common.cancel"),
  });
  const files = chosenMedia(tree.nodes, new Set([node.relativePath]));
  if (choice === "index") void indexFiles(files);
  else if (choice === "transcribe") void transcribeFiles(files);
}

// A file whose index failed (cut off, damaged, no media) warns with the
// reason where one is known, instead of reading as not indexed yet.
export const indexFailures = new Map<string, string>(); // relative path → why, from this window's batches

// The choice's actions above the list, and the workspace's "Index all".
export function batchBar() {
  const files = tree.chosen.size ? chosenFiles() : [];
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

// A batch that is over leaves the list with the finished tasks.
export function dropEndedBatch(): void {
  if (!batch?.over) return;
  batch = null;
  drawBatch();
}
