// A desktop notification when a task ends while the main window is not the
// one the user is looking at: long work (indexing, transcription) finishing
// in the background. Without a notification service nothing is shown and
// nothing is said: the task list has the same news.
import type { TaskExecutionListItem } from "../generated/bindings";
import { t, taskTypeText } from "../i18n/texts";
import { summarizeTask } from "../tasks";
import type { Page } from "./common";

export function noticeTaskEnd(
  page: Page,
  task: TaskExecutionListItem | undefined,
  outcome: "completed" | "failed",
  workspaceRoot: string | null,
  focused: boolean = document.hasFocus(),
): void {
  if (focused || !task) return;
  const type = taskTypeText(task.taskType);
  const title = outcome === "completed" ? t("notice.taskCompleted", { type }) : t("notice.taskFailed", { type });
  const body = summarizeTask(task, workspaceRoot).target;
  page.client.invoke("send_native_notification", { title, body }).catch(() => {});
}
