// The task list: rows drawn from the queue's list and its events, one row
// at a time; finished tasks folded away; what a task's end refreshes.
import { percent } from "../../format";
import type { TaskExecutionListItem } from "../../generated/bindings";
import { statusText, t, taskErrorMessage, taskTypeText } from "../../i18n/texts";
import { diffTasks, summarizeTask } from "../../tasks";
import { isMedia } from "../../tree";
import { h } from "../../view";
import type { Page } from "../common";
import { noticeTaskEnd } from "../notices";
import { batch, drawBatch, dropEndedBatch } from "./batch-work";
import { loadTranscript } from "./editor";
import { mediaExport } from "./exports";
import { loadFileInfo, selectedNode } from "./file-tree";
import { taskList, tasksEmpty } from "./frame";
import { details, loadMedia } from "./media-details";
import { marks } from "./transcript-view";
import { call, coalesced, page, win, wsId } from "./window-state";

export const queue = {
  tasks: [] as TaskExecutionListItem[],
  skipped: new Map<string, string[]>(), // task id -> the messages of the stages it skipped
};

export const taskRows = new Map<string, HTMLLIElement>();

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
export const loadTasks = coalesced(async () => {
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
  const { changed, added, removed } = diffTasks(queue.tasks, list);
  queue.tasks = list;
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
  const at = queue.tasks.findIndex((x) => x.id === taskId);
  if (at >= 0) {
    const task = endedView(queue.tasks[at], { status, errorMessage });
    queue.tasks[at] = task;
    drawTask(task);
  }
  void loadTasks();
}

async function taskAction(cmd: "pause_task_execution" | "resume_task_execution" | "abort_task_execution" | "delete_task_execution", id: string) {
  await call(() => page.client.invoke(cmd, { taskId: id }));
  await loadTasks();
}

function taskRow(task: TaskExecutionListItem) {
  const sum = summarizeTask(task, win.workspace?.localPath);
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
    [...new Set([...(queue.skipped.get(task.id) ?? []), ...sum.skipped])].map((m) => h("span", { class: "task-notice", title: m }, `${t("main.stageSkipped")}: ${m}`)),
    s === "running" && pausableWhileRunning(task) ? h("button", { class: "small", "data-key": `tp:${task.id}`, on: { click: () => void taskAction("pause_task_execution", task.id) } }, t("main.pause")) : null,
    s === "paused" ? h("button", { class: "small", "data-key": `tr:${task.id}`, on: { click: () => void taskAction("resume_task_execution", task.id) } }, t("main.resume")) : null,
    live || s === "paused" ? h("button", { class: "small", "data-key": `ta:${task.id}`, on: { click: () => void taskAction("abort_task_execution", task.id) } }, t("main.abort")) : null,
    !live && s !== "paused" ? h("button", { class: "small", "data-key": `td:${task.id}`, on: { click: () => void taskAction("delete_task_execution", task.id) } }, t("main.remove")) : null,
  );
}

// An index that has begun runs to its end whatever a pause asks (it looks
// at the pause only before it starts), so its row offers abort alone.
function pausableWhileRunning(task: TaskExecutionListItem): boolean {
  return task.taskType !== "workspace_index";
}

// A finished task (completed without a failed file) folds away with the
// others; running, waiting, paused and failed tasks stay in view.
function isFinished(task: TaskExecutionListItem): boolean {
  const sum = summarizeTask(task, null);
  return sum.state === "completed" && sum.failedCount === 0 && !sum.error;
}

let finishedOpen = false;
export const finishedToggle = h("button", { class: "small link", id: "tasks-finished", "aria-expanded": "false", on: { click: () => ((finishedOpen = !finishedOpen), renderTaskFold()) } });
export const clearButton = h("button", { class: "small", id: "clear-finished", on: { click: () => void clearFinished() } });
export const finishedList = h("ul", { id: "finished-tasks", hidden: true });

function renderTaskFold(): void {
  const done = queue.tasks.filter(isFinished).length;
  const ended = queue.tasks.filter(hasEnded).length;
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
export async function clearFinished(): Promise<void> {
  const done = queue.tasks.filter(hasEnded);
  dropEndedBatch();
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
    for (const task of queue.tasks) {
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

export function renderTasks(): void {
  taskList.replaceChildren();
  finishedList.replaceChildren();
  taskRows.clear();
  for (const task of queue.tasks) drawTask(task);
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
    if (p.taskType !== "ai_duplicate_detection" && details.media) void marks?.openMedia({ workspaceId: wsId(), relativePath: node.relativePath });
  } else void loadMedia(node);
}

// The queue's events: each changes only its task's row.
export function listenTasks(c: Page["client"]): Promise<unknown>[] {
  return [
    c.listen("task-execution-updated", (p) => {
      const task = queue.tasks.find((x) => x.id === p.taskId);
      if (!task) return void loadTasks();
      if (ended.has(p.taskId)) return; // a late progress report of a task that ended
      if (task.progress === p.progress && task.status === p.status) return;
      const next = { ...task, progress: p.progress, status: p.status };
      queue.tasks[queue.tasks.indexOf(task)] = next;
      drawTask(next);
    }),
    c.listen("transcription-stage-skipped", (p) => {
      if (!p.taskId) return page.status.show(p.message);
      const list = queue.skipped.get(p.taskId) ?? [];
      if (list.includes(p.message)) return;
      queue.skipped.set(p.taskId, [...list, p.message]);
      const task = queue.tasks.find((x) => x.id === p.taskId);
      if (task) drawTask(task);
      else void loadTasks();
    }),
    c.listen("task-execution-completed", (p) => {
      noticeTaskEnd(page, queue.tasks.find((x) => x.id === p.taskId), "completed", win.workspace?.localPath ?? null);
      taskEnded(p.taskId, "completed", null);
      void mediaExport.finished(p.taskId);
      refreshAfterTask(p);
    }),
    c.listen("task-execution-failed", (p) => {
      noticeTaskEnd(page, queue.tasks.find((x) => x.id === p.taskId), "failed", win.workspace?.localPath ?? null);
      taskEnded(p.taskId, "failed", p.errorMessage);
      // A transcription can fail after its transcript was stored (a later
      // stage had no model): show what is there.
      void loadTasks().then(() => {
        const task = queue.tasks.find((x) => x.id === p.taskId);
        if (!task) return;
        const params = summarizeTask(task, null).target;
        refreshAfterTask({ taskType: task.taskType, mediaFilePath: params, relativePath: params });
      });
    }),
  ];
}
