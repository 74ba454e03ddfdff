// The main window's task list: live rows, end events, the finished fold,
// the notices and the stages a run skipped.
import { describe, expect, it, vi } from "vitest";
import { settle } from "../../test/fake-bridge";
import { button, mainBridge, openPage, pageHooks, row } from "../../test/pages";

pageHooks();

describe("main window", () => {
  it("shows task progress live and pauses a running task", async () => {
    const b = mainBridge();
    const root = await openPage("./main", b);
    expect(root.querySelector(".task-percent")!.textContent).toBe("25%");
    b.fire("task-execution-updated", { taskId: "t1", progress: 0.8, status: "running" });
    expect(root.querySelector(".task-percent")!.textContent).toBe("80%");
    button(root, "Pause").click();
    await settle();
    expect(b.named("pause_task_execution")[0].args).toEqual({ taskId: "t1" });
  });

  it.each([
    ["workspace_index", false],
    ["local_transcription", true],
    ["speaker_recognition", true],
  ])("offers pause on a running %s task only where the task can stop for it (%s)", async (taskType, pausable) => {
    const task = { id: "t5", projectSpaceId: 4, taskType, status: "running", engineName: null, parametersJson: null, resultJson: null, errorMessage: null, progress: 0.5, queuedAt: null, startedAt: null, completedAt: null, createdAt: 0, updatedAt: 0 };
    const root = await openPage("./main", mainBridge().on("list_task_executions", () => [task]));
    const r = row(root, "t5");
    const labels = [...r.querySelectorAll("button")].map((e) => e.textContent);
    expect(labels.includes("Pause")).toBe(pausable);
    expect(labels).toContain("Abort");
  });

  it("sends a desktop notification when a task ends while the window is in the background", async () => {
    const task = { id: "t7", projectSpaceId: 4, taskType: "local_transcription", status: "running", engineName: null, parametersJson: '{"mediaFilePath":"/media/interviews/a.mp4"}', resultJson: null, errorMessage: null, progress: 0.5, queuedAt: null, startedAt: null, completedAt: null, createdAt: 0, updatedAt: 0 };
    const b = mainBridge().on("list_task_executions", () => [task]).on("send_native_notification", () => {
      throw "Failed to send notification: no notification service is running on the session bus";
    });
    const root = await openPage("./main", b);
    const focus = vi.spyOn(document, "hasFocus");
    try {
      focus.mockReturnValue(true);
      b.fire("task-execution-completed", { taskId: "t7", taskType: "local_transcription", workspaceId: 4, mediaFilePath: null, relativePath: null, outcome: null });
      await settle();
      expect(b.named("send_native_notification")).toHaveLength(0);
      focus.mockReturnValue(false);
      b.fire("task-execution-failed", { taskId: "t7", errorMessage: "no model" });
      await settle();
      expect(b.named("send_native_notification")[0].args).toEqual({ title: "Transcription failed", body: "a.mp4" });
      // Without a notification service nothing else happens.
      expect(root.querySelector(".status.error")?.textContent ?? "").not.toContain("notification");
    } finally {
      focus.mockRestore();
    }
  });

  it("draws a task event into its row alone and never polls", async () => {
    vi.useFakeTimers({ toFake: ["setInterval"] });
    try {
      const b = mainBridge();
      const root = await openPage("./main", b);
      const tree = root.querySelector(".tree");
      const before = row(root, "t1");
      b.fire("task-execution-updated", { taskId: "t1", progress: 0.5, status: "running" });
      expect(root.querySelector(".tree")).toBe(tree);
      expect(row(root, "t1").querySelector(".task-percent")!.textContent).toBe("50%");
      expect(before.isConnected).toBe(false); // only that row was drawn again
      vi.advanceTimersByTime(60_000);
      await settle();
      expect(b.named("list_task_executions")).toHaveLength(1);
      // A task the list does not know yet brings the list once.
      b.fire("task-execution-updated", { taskId: "t9", progress: 0.1, status: "running" });
      await settle();
      expect(b.named("list_task_executions")).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it("keeps failed and running tasks in view, folds finished ones and clears them", async () => {
    const task = (id: string, status: string, path: string, progress: number) => ({ id, projectSpaceId: 4, taskType: "workspace_index", status, engineName: null, parametersJson: JSON.stringify({ relativePath: path }), resultJson: null, errorMessage: status === "failed" ? "Media file is unsupported, corrupt, or incomplete: /media/interviews/b.wav" : null, progress, queuedAt: null, startedAt: null, completedAt: null, createdAt: 0, updatedAt: 0 });
    let list = [task("t3", "running", "a.mp4", 0.4), task("t2", "failed", "b.wav", 1), task("t1", "completed", "a.mp4", 1), task("t0", "completed", "b.wav", 1)];
    const b = mainBridge()
      .on("list_task_executions", () => list)
      .on("delete_task_execution", (a) => ((list = list.filter((x) => x.id !== a.taskId)), null));
    const root = await openPage("./main", b);
    const inView = () => [...root.querySelectorAll("#task-list .task")].map((r) => (r as HTMLElement).dataset.task);
    expect(inView()).toEqual(["t3", "t2"]);
    expect(root.querySelector<HTMLElement>("#finished-tasks")!.hidden).toBe(true);
    // A failed task's bar says failed, not 100 %.
    expect(row(root, "t2").querySelector(".task-bar")!.textContent).toBe("Failed");
    expect(row(root, "t2").querySelector("progress")).toBeNull();
    expect(row(root, "t2").querySelector(".task-percent")!.textContent).toBe("");
    const toggle = root.querySelector<HTMLButtonElement>("#tasks-finished")!;
    expect(toggle.textContent).toBe("2 finished");
    toggle.click();
    expect(root.querySelector<HTMLElement>("#finished-tasks")!.hidden).toBe(false);
    expect(toggle.textContent).toBe("Hide 2 finished");
    // "Clear finished" takes the failed row in view too (and from the store);
    // the running one stays.
    button(root, "Clear finished").click();
    await settle();
    expect(b.named("delete_task_execution").map((c) => c.args.taskId).sort()).toEqual(["t0", "t1", "t2"]);
    expect([...root.querySelectorAll(".task")].map((r) => (r as HTMLElement).dataset.task)).toEqual(["t3"]);
    expect(toggle.hidden).toBe(true);
    expect(root.querySelector<HTMLButtonElement>("#clear-finished")!.hidden).toBe(true);
    // A task that finishes folds away.
    b.fire("task-execution-completed", { taskId: "t3", taskType: "workspace_index", workspaceId: 4, mediaFilePath: null, relativePath: "a.mp4", outcome: null });
    list = [{ ...list[0], status: "completed", progress: 1 }];
    await vi.waitFor(() => expect(inView()).toEqual([]), { timeout: 60_000 });
  });

  it("shows an end event at once and reads the row again until the stored row catches up", async () => {
    const running = { id: "t5", projectSpaceId: 4, taskType: "workspace_index", status: "running", engineName: null, parametersJson: '{"relativePath":"a.mp4"}', resultJson: null as string | null, errorMessage: null, progress: 0.5, queuedAt: null, startedAt: null, completedAt: null, createdAt: 0, updatedAt: 0 };
    let stored = [running];
    const b = mainBridge().on("list_task_executions", () => stored);
    const root = await openPage("./main", b);
    const status = () => row(root, "t5").querySelector(".task-status")!.textContent;
    expect(status()).toBe("Running");
    // The handler announces the end before the runner has stored it.
    b.fire("task-execution-completed", { taskId: "t5", taskType: "workspace_index", workspaceId: 4, mediaFilePath: null, relativePath: "a.mp4", outcome: null });
    await settle();
    const percentText = () => row(root, "t5").querySelector(".task-percent")!.textContent;
    expect(percentText()).toBe("100%");
    b.fire("task-execution-updated", { taskId: "t5", progress: 0.9, status: "running" });
    expect(percentText()).toBe("100%");
    stored = [{ ...running, status: "completed", progress: 1, resultJson: '{"failedCount":1,"indexedCount":0}', updatedAt: 1 }];
    await new Promise((r) => setTimeout(r, 700));
    await settle();
    expect(status()).toBe("Failed");
  });

  it("shows the file, a translated type, failed for failures and errors in the user's language", async () => {
    const b = mainBridge().on("list_task_executions", () => [
      { id: "t2", projectSpaceId: 4, taskType: "workspace_index", status: "completed", engineName: null, parametersJson: '{"workspaceId":4,"relativePath":"a.mp4","lightweight":true}', resultJson: '{"failedCount":1,"indexedCount":0,"relativePath":"a.mp4","workspaceId":4}', errorMessage: null, progress: 1, queuedAt: null, startedAt: null, completedAt: null, createdAt: 0, updatedAt: 0 },
      { id: "t3", projectSpaceId: 4, taskType: "local_transcription", status: "failed", engineName: null, parametersJson: '{"mediaFilePath":"/media/interviews/b.wav"}', resultJson: null, errorMessage: "音频文件不存在：/media/interviews/b.wav", progress: 0.3, queuedAt: null, startedAt: null, completedAt: null, createdAt: 0, updatedAt: 0 },
    ]);
    const root = await openPage("./main", b);
    const cells = (id: string) => [".task-type", ".task-file", ".task-status", ".task-error"].map((c) => row(root, id).querySelector(c)?.textContent);
    expect(cells("t2")).toEqual(["Index", "a.mp4", "Failed", "1 file(s) failed"]);
    expect(cells("t3")).toEqual(["Transcription", "b.wav", "Failed", "Audio file does not exist: /media/interviews/b.wav"]);
  });

  it("shows a skipped stage's message on its task's row", async () => {
    const b = mainBridge();
    const root = await openPage("./main", b);
    const payload = { taskId: "t1", stage: "audio_analysis", mediaFilePath: "/media/interviews/a.mp4", modelFile: "ced-base.gguf", message: "没有找到模型 ced-base.gguf" };
    b.fire("transcription-stage-skipped", payload);
    b.fire("transcription-stage-skipped", payload);
    await settle();
    expect([...root.querySelectorAll("[data-task='t1'] .task-notice")].map((n) => n.textContent)).toEqual(["Skipped: 没有找到模型 ced-base.gguf"]);
    b.fire("task-execution-updated", { taskId: "t1", progress: 0.5, status: "running" });
    await settle();
    expect(root.querySelectorAll("[data-task='t1'] .task-notice").length).toBe(1);
    b.fire("transcription-stage-skipped", { ...payload, taskId: null, message: "Model missing" });
    await settle();
    expect(root.querySelector(".status")!.textContent).toBe("Model missing");
  });
});
