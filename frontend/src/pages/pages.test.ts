// The pages against a stand-in shell: what the user sees and which commands
// their actions send.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { StoredTranscriptRecord, StoredTranscriptSegment, WorkspaceTreeNode } from "../generated/bindings";
import { FakeBridge, settle } from "../test/fake-bridge";
import { shiftMark } from "../transcript";

const prefs = (language: string | null) => ({ theme: "system", quick_pane_shortcut: null, language });
const ws = { id: 4, name: "Interviews", localPath: "/media/interviews", description: null, createdAt: 1, updatedAt: 2 };

function file(relativePath: string): WorkspaceTreeNode {
  return { id: relativePath, name: relativePath.split("/").pop()!, relativePath, absolutePath: `/media/interviews/${relativePath}`, isDirectory: false, size: 2048, modifiedAt: null, children: [] };
}

// The main window's commands over a workspace holding a.mp4 alone, beside
// `handlers`.
function oneFileBridge(handlers: ConstructorParameters<typeof FakeBridge>[0]): FakeBridge {
  return new FakeBridge({
    load_preferences: () => prefs("en"),
    list_workspaces: () => [ws],
    list_workspace_tree: () => ({ rootName: "interviews", rootPath: ws.localPath, generatedAt: 0, nodes: [file("a.mp4")] }),
    list_task_executions: () => [],
    get_app_version: () => "2.7.1",
    get_default_quick_pane_shortcut: () => "CommandOrControl+Shift+.",
    ...handlers,
  });
}

async function openPage(module: string, bridge: FakeBridge): Promise<HTMLElement> {
  vi.resetModules();
  document.body.innerHTML = '<div id="root"></div>';
  (globalThis as Record<string, unknown>).__BRELVO__ = bridge;
  await import(module);
  await settle();
  return document.getElementById("root")!;
}

function button(root: ParentNode, text: string): HTMLButtonElement {
  const b = [...root.querySelectorAll("button")].find((x) => x.textContent === text);
  if (!b) throw new Error(`no button ${text}`);
  return b;
}

async function answerDialog(value?: string): Promise<void> {
  const overlay = document.querySelector(".overlay")!;
  const input = overlay.querySelector("input");
  if (input && value !== undefined) input.value = value;
  overlay.querySelector<HTMLButtonElement>("button.primary")!.click();
  await settle();
}

const key = (target: EventTarget, k: string) => target.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true }));

beforeEach(() => (localStorage.clear(), sessionStorage.clear()));
afterEach(() => delete (globalThis as Record<string, unknown>).__BRELVO__);

describe("workspace selector", () => {
  it("lists the workspaces and creates one from a folder", async () => {
    const b = new FakeBridge({
      load_preferences: () => prefs("en"),
      list_workspaces: () => [ws],
      create_workspace: (a) => ({ workspace: { ...ws, id: 5, name: a.name, localPath: a.parentPath }, openedExisting: false }),
      activate_workspace: (a) => ({ ...ws, id: a.workspaceId }),
      complete_workspace_selection: () => null,
    }, "workspace-selector");
    const root = await openPage("./selector", b);
    expect(root.querySelector(".ws-name")!.textContent).toBe("Interviews");
    root.querySelector<HTMLInputElement>("#folder")!.value = "/media/new-shoot";
    button(root, "Create workspace").click();
    await settle();
    expect(b.named("create_workspace")[0].args).toEqual({ name: "new-shoot", parentPath: "/media/new-shoot" });
    expect(b.named("activate_workspace")[0].args).toEqual({ workspaceId: 5 });
    expect(b.named("complete_workspace_selection")[0].args).toEqual({ workspaceId: 5, openFirstMedia: false });
  });

  it("fills the folder from the system's folder chooser", async () => {
    const b = new FakeBridge({
      load_preferences: () => prefs("en"),
      list_workspaces: () => [],
      "plugin:dialog|open": () => "/media/chosen",
    }, "workspace-selector");
    const root = await openPage("./selector", b);
    button(root, "Browse…").click();
    await settle();
    expect(b.named("plugin:dialog|open")[0].args).toEqual({ options: { directory: true, multiple: false, title: "Folder" } });
    expect(root.querySelector<HTMLInputElement>("#folder")!.value).toBe("/media/chosen");
  });

  it("shows a command's error in Chinese", async () => {
    const b = new FakeBridge({
      load_preferences: () => prefs("zh"),
      list_workspaces: () => [],
      open_workspace: () => {
        throw "Workspace data directory /ro is not writable: Permission denied";
      },
    }, "workspace-selector");
    const root = await openPage("./selector", b);
    expect(root.querySelector("h1")!.textContent).toBe("选择工作区");
    root.querySelector<HTMLInputElement>("#folder")!.value = "/ro";
    button(root, "打开文件夹").click();
    await settle();
    expect(root.querySelector(".status.error")!.textContent).toBe("工作区数据目录 /ro 不可写：Permission denied");
  });

  it("asks before archiving, then offers to reopen", async () => {
    let list = [ws];
    const b = new FakeBridge({
      load_preferences: () => prefs("en"),
      list_workspaces: () => list,
      delete_workspace: () => {
        list = [];
        return null;
      },
      open_workspace: () => ws,
      activate_workspace: () => ws,
      complete_workspace_selection: () => null,
    }, "workspace-selector");
    const root = await openPage("./selector", b);
    button(root, "Archive").click();
    await settle();
    expect(b.named("delete_workspace")).toHaveLength(0);
    await answerDialog();
    expect(b.named("delete_workspace")[0].args).toEqual({ workspaceId: 4 });
    button(root, "Reopen").click();
    await settle();
    expect(b.named("open_workspace")[0].args).toEqual({ localPath: "/media/interviews" });
    expect(b.named("complete_workspace_selection")).toHaveLength(1);
  });
});

describe("main window", () => {
  function mainBridge() {
    return new FakeBridge({
      load_preferences: () => prefs("en"),
      list_workspaces: () => [ws],
      list_workspace_tree: () => ({ rootName: "interviews", rootPath: ws.localPath, generatedAt: 0, nodes: [file("a.mp4"), file("b.wav")] }),
      list_task_executions: () => [
        { id: "t1", projectSpaceId: 4, taskType: "index", status: "running", engineName: null, parametersJson: null, resultJson: null, errorMessage: null, progress: 0.25, queuedAt: null, startedAt: null, completedAt: null, createdAt: 0, updatedAt: 0 },
      ],
      get_app_version: () => "2.7.1",
      get_default_quick_pane_shortcut: () => "CommandOrControl+Shift+.",
      get_media_transcript: () => null,
      rename_workspace_tree_entry: (a) => ({ rootName: "interviews", rootPath: ws.localPath, generatedAt: 1, nodes: [file(String(a.nextName)), file("b.wav")] }),
      pause_task_execution: () => null,
    });
  }

  const names = (root: HTMLElement) => [...root.querySelectorAll(".tree .node-name")].map((n) => n.textContent);

  it("shows the tree and follows live changes", async () => {
    const b = mainBridge();
    const root = await openPage("./main", b);
    expect(root.querySelector("#workspace-name")!.textContent).toBe("Interviews");
    expect(names(root)).toEqual(["a.mp4", "b.wav"]);
    b.fire("workspace-tree-changed", { workspaceId: 4, changeType: "upsert", relativePath: "c.mov", node: file("c.mov"), generatedAt: 2 });
    b.fire("workspace-tree-changed", { workspaceId: 4, changeType: "remove", relativePath: "a.mp4", node: null, generatedAt: 3 });
    b.fire("workspace-tree-changed", { workspaceId: 99, changeType: "remove", relativePath: "b.wav", node: null, generatedAt: 3 });
    expect(names(root)).toEqual(["b.wav", "c.mov"]);
  });

  it("says at once when the disk holding the application's data is full", async () => {
    const notice = "The disk holding /data is full: stored data can be read, but nothing new can be saved until space is freed";
    const full = await openPage("./main", mainBridge().on("get_storage_notice", () => notice));
    expect(full.querySelector("#storage-notice")!.textContent).toBe(notice);
    const room = await openPage("./main", mainBridge().on("get_storage_notice", () => null));
    expect(room.querySelector("#storage-notice")!.textContent).toBe("");
  });

  it("renames the selected file with F2", async () => {
    const b = mainBridge();
    const root = await openPage("./main", b);
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    await settle();
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "F2", bubbles: true }));
    await settle();
    await answerDialog("take-1.mp4");
    expect(b.named("rename_workspace_tree_entry")[0].args).toEqual({ workspaceId: 4, relativePath: "a.mp4", nextName: "take-1.mp4" });
    expect(names(root)).toEqual(["take-1.mp4", "b.wav"]);
    expect(root.querySelector("#details-name")!.textContent).toBe("take-1.mp4");
  });

  it("keeps the file picked while the shell's word of the same workspace is still on its way", async () => {
    const gates: (() => void)[] = [];
    const b = mainBridge().on("list_workspaces", () => new Promise((r) => gates.push(() => r([ws]))));
    const root = await openPage("./main", b);
    b.fire("workspace-selection-completed", { workspaceId: 4 });
    await settle();
    gates.shift()!();
    await settle();
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    await settle();
    while (gates.length) {
      gates.shift()!();
      await settle();
    }
    expect(root.querySelector("#details-name")!.textContent).toBe("a.mp4");
    expect(b.named("list_workspaces")).toHaveLength(1);
  });

  // A row drawn again while the button is down would take the click with
  // it: the browser sends no click where the press and the release met
  // different elements.
  it("holds the rows in place while one is pressed, so a redraw of the list does not take the click", async () => {
    const b = mainBridge();
    const root = await openPage("./main", b);
    const upsert = (name: string) => b.fire("workspace-tree-changed", { workspaceId: 4, changeType: "upsert", relativePath: name, node: file(name), generatedAt: 2 });
    const a = root.querySelector<HTMLElement>("[data-path='a.mp4']")!;
    a.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true, button: 0 }));
    upsert("c.mov");
    expect(a.isConnected).toBe(true);
    expect(names(root)).toEqual(["a.mp4", "b.wav"]);
    a.dispatchEvent(new MouseEvent("pointerup", { bubbles: true, button: 0 }));
    a.click();
    await settle();
    expect(root.querySelector("#details-name")!.textContent).toBe("a.mp4");
    expect(names(root)).toEqual(["a.mp4", "b.wav", "c.mov"]);
    // A release that never comes (let go outside the window) holds them a
    // second at most.
    root.querySelector<HTMLElement>("[data-path='b.wav']")!.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true, button: 0 }));
    upsert("d.mov");
    expect(names(root)).toEqual(["a.mp4", "b.wav", "c.mov"]);
    await vi.waitFor(() => expect(names(root)).toEqual(["a.mp4", "b.wav", "c.mov", "d.mov"]), { timeout: 5000 });
  });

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

  const row = (root: HTMLElement, id: string) => root.querySelector<HTMLElement>(`[data-task='${id}']`)!;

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

  it("shows each media file's kind, duration and key frame from the index", async () => {
    const b = mainBridge()
      .on("list_workspace_tree", () => ({ rootName: "interviews", rootPath: ws.localPath, generatedAt: 0, nodes: [file("a.mp4"), file("b.wav"), file("c.mov")] }))
      .on("list_indexed_workspace_media_paths", () => ["a.mp4", "b.wav"])
      .on("list_workspace_category_videos", () => [{ mediaFileId: 1, relativePath: "a.mp4", fileName: "a.mp4", thumbnailPath: "/media/interviews/.brelvo/indexes/video-shots/1/0.png", fileSizeBytes: 1, durationMs: 61000, contentType: null, categories: [], scenes: [] }])
      .on("get_workspace_media_index_asset", (a) => ({ mediaFileId: 1, relativePath: a.relativePath, mediaType: a.relativePath === "a.mp4" ? "video" : "audio", durationMs: a.relativePath === "a.mp4" ? 61000 : 4000, derivedAudioPath: null, peaksJsonPath: null, metadata: {} }))
      .on("list_task_executions", () => [{ id: "t2", projectSpaceId: 4, taskType: "workspace_index", status: "failed", engineName: null, parametersJson: '{"relativePath":"c.mov"}', resultJson: null, errorMessage: "Media file is unsupported", progress: 1, queuedAt: null, startedAt: null, completedAt: null, createdAt: 0, updatedAt: 0 }]);
    const root = await openPage("./main", b);
    const rowOf = (p: string) => root.querySelector<HTMLElement>(`[data-path='${p}']`)!;
    await vi.waitFor(() => expect(rowOf("a.mp4").querySelector(".file-duration")?.textContent).toBe("1:01"), { timeout: 60_000 });
    expect(["a.mp4", "b.wav", "c.mov"].map((p) => rowOf(p).querySelector<HTMLElement>(".icon")!.dataset.kind)).toEqual(["video", "audio", "unreadable"]);
    expect(rowOf("b.wav").querySelector(".file-duration")!.textContent).toBe("0:04");
    expect(rowOf("c.mov").querySelector(".file-duration")).toBeNull();
    expect(rowOf("a.mp4").querySelector("img.file-thumb")!.getAttribute("src")).toBe("/workspace-image?path=%2Fmedia%2Finterviews%2F.brelvo%2Findexes%2Fvideo-shots%2F1%2F0.png");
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

  it("keeps the file search's focus and brings the whole tree back when it is cleared", async () => {
    const b = mainBridge().on("search_workspace_tree", () => ({
      snapshot: { rootName: "interviews", rootPath: ws.localPath, generatedAt: 0, nodes: [file("b.wav")] },
      matchedIds: ["b.wav"],
      expandedIds: [],
      matchCount: 1,
    }));
    const root = await openPage("./main", b);
    const search = root.querySelector<HTMLInputElement>("#tree-search")!;
    search.focus();
    search.value = "b";
    key(search, "Enter");
    await settle();
    expect(names(root)).toEqual(["b.wav"]);
    expect(document.activeElement).toBe(search);
    b.fire("workspace-tree-changed", { workspaceId: 4, changeType: "upsert", relativePath: "c.mov", node: file("c.mov"), generatedAt: 2 });
    await settle();
    key(search, "Escape");
    await settle();
    expect(names(root)).toEqual(["a.mp4", "b.wav", "c.mov"]);
    expect(document.activeElement).toBe(search);
  });

  it("moves a file into a folder chosen from the workspace's folders, never a typed path", async () => {
    const folder = { ...file("clips"), isDirectory: true, size: null, children: [file("clips/c.mov")] };
    const tree = { rootName: "interviews", rootPath: ws.localPath, generatedAt: 0, nodes: [folder, file("a.mp4"), file("b.wav")] };
    const b = mainBridge()
      .on("list_workspace_tree", () => tree)
      .on("move_workspace_tree_entry", () => ({ ...tree, generatedAt: 1, nodes: [{ ...folder, children: [file("clips/a.mp4"), file("clips/c.mov")] }, file("b.wav")] }));
    const root = await openPage("./main", b);
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    await settle();
    button(root, "Move").click();
    await settle();
    const overlay = document.querySelector(".overlay")!;
    expect(overlay.querySelector("input")).toBeNull();
    const list = overlay.querySelector<HTMLSelectElement>("select")!;
    expect([...list.options].map((o) => [o.value, o.textContent])).toEqual([["clips", "clips"]]);
    expect(document.activeElement).toBe(list);
    key(list, "Enter");
    await settle();
    expect(b.named("move_workspace_tree_entry")[0].args).toEqual({ workspaceId: 4, sourceRelativePath: "a.mp4", targetDirectoryRelativePath: "clips", targetName: null });
    expect(root.querySelector("[data-path='clips/a.mp4']")).not.toBeNull();
  });

  it("says so when there is no folder to move a file to", async () => {
    const b = mainBridge();
    const root = await openPage("./main", b);
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    await settle();
    button(root, "Move").click();
    await settle();
    expect(document.querySelector(".overlay")).toBeNull();
    expect(root.querySelector(".status")!.textContent).toBe("There is no other folder in this workspace to move it to");
    expect(b.named("move_workspace_tree_entry")).toHaveLength(0);
  });

  it("asks before deleting with the focus on Cancel, so Enter keeps the file", async () => {
    const b = mainBridge().on("delete_workspace_tree_entry", () => ({ rootName: "interviews", rootPath: ws.localPath, generatedAt: 1, nodes: [file("b.wav")] }));
    const root = await openPage("./main", b);
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    await settle();
    key(document.activeElement!, "Delete");
    await settle();
    const cancel = document.querySelector<HTMLButtonElement>(".overlay .dialog-cancel")!;
    expect(document.activeElement).toBe(cancel);
    key(cancel, "Enter");
    await settle();
    expect(b.named("delete_workspace_tree_entry")).toHaveLength(0);
    cancel.click();
    await settle();
    expect(document.querySelector(".overlay")).toBeNull();
    expect(names(root)).toEqual(["a.mp4", "b.wav"]);
  });

  it("keeps the settings page under the user's hands and saves what was chosen", async () => {
    const saved: Record<string, unknown> = {};
    const b = mainBridge()
      .on("get_config_value", (a) => (a.key === "settings.local_transcription" ? { model: "qwen3-asr-0.6b", language: "auto", hotwords: ["Brelvo"], maxSubtitleLength: 25 } : null))
      .on("set_config_value", (a) => ((saved[String(a.key)] = a.value), null))
      .on("update_quick_pane_shortcut", () => null)
      .on("save_preferences", () => null)
      .on("allow_local_model_directory", () => null);
    const root = await openPage("./main", b);
    root.querySelector<HTMLButtonElement>("#settings")!.click();
    await settle();
    const page = root.querySelector("#settings-page")!;
    // The stand-in's default is "CommandOrControl+Shift+.", on a desktop that is not a Mac.
    expect(root.querySelector("#shortcut-default")!.textContent).toBe("Default: Ctrl+Shift+.");
    const shortcut = root.querySelector<HTMLInputElement>("#shortcut")!;
    const lang = root.querySelector<HTMLSelectElement>("#language")!;
    shortcut.value = "Ctrl+Alt+K";
    lang.value = "zh";
    root.querySelector<HTMLInputElement>("#model-folder")!.value = "/models";
    root.querySelector<HTMLTextAreaElement>("#hotwords")!.value = "Brelvo\nQuornit";
    b.fire("task-execution-updated", { taskId: "t1", progress: 0.9, status: "running" });
    b.fire("workspace-tree-changed", { workspaceId: 4, changeType: "upsert", relativePath: "c.mov", node: file("c.mov"), generatedAt: 2 });
    await settle();
    expect(root.querySelector("#settings-page")).toBe(page);
    expect([shortcut.value, lang.value]).toEqual(["Ctrl+Alt+K", "zh"]);
    root.querySelector<HTMLButtonElement>("#save-settings")!.click();
    await settle();
    expect(b.named("update_quick_pane_shortcut")[0].args).toEqual({ shortcut: "Ctrl+Alt+K" });
    expect(b.named("allow_local_model_directory")[0].args).toEqual({ path: "/models" });
    expect(saved["settings.local_model_directory"]).toBe("/models");
    expect(saved["settings.local_transcription"]).toEqual({
      model: "qwen3-asr-0.6b",
      language: "auto",
      hotwords: ["Brelvo", "Quornit"],
      maxSubtitleLength: 25,
      recognizeSpeakers: true,
      recognizeEmotions: true,
      recognizeAudioEvents: true,
    });
    expect(b.named("save_preferences")[0].args).toEqual({ preferences: { theme: "system", quick_pane_shortcut: "Ctrl+Alt+K", language: "zh" } });
    expect(root.querySelector("#settings")!.textContent).toBe("设置");
    expect(root.querySelector<HTMLInputElement>("#shortcut")!.value).toBe("Ctrl+Alt+K");
  });

  it("builds the settings page once when the window redraws while it is being built", async () => {
    // Each read of the models waits until the test lets it answer.
    const answers: (() => void)[] = [];
    const b = mainBridge()
      .on("get_config_value", () => null)
      .on("set_config_value", () => null)
      .on("list_local_speech_models", () => [])
      .on("list_required_models", () => new Promise((r) => answers.push(() => r([]))));
    const root = await openPage("./main", b);
    root.querySelector<HTMLButtonElement>("#settings")!.click();
    await settle();
    // The window redraws (here for a language change) while the page waits for the models.
    b.fire("brelvo-language-changed", { language: "en" });
    await settle();
    answers.shift()!();
    await settle();
    const clicked = root.querySelector<HTMLInputElement>("#switch-autoAnalyzeSoundEvents")!;
    clicked.click();
    await settle();
    for (const answer of answers.splice(0)) answer();
    await settle();
    expect(b.named("list_required_models")).toHaveLength(1);
    expect(root.querySelector("#switch-autoAnalyzeSoundEvents")).toBe(clicked);
    const mark = root.querySelector<HTMLElement>("[data-saved-for='switch-autoAnalyzeSoundEvents']")!;
    expect(mark.hidden).toBe(false);
    expect(b.named("set_config_value").at(-1)!.args).toMatchObject({ key: "settings.indexing", value: { autoAnalyzeSoundEvents: clicked.checked } });
  });

  it("lists the models the features need with where each belongs", async () => {
    const b = mainBridge()
      .on("get_config_value", () => null)
      .on("list_required_models", () => [
        { feature: "transcription", kind: "recognizer", fileName: "asr.gguf", required: true, path: "/models/asr.gguf", folder: "/models", searched: ["/models"] },
        { feature: "sound_events", kind: "sound_events", fileName: "ced-base.gguf", required: false, path: null, folder: "/models", searched: ["/models", "/app/models"] },
      ]);
    const root = await openPage("./main", b);
    root.querySelector<HTMLButtonElement>("#settings")!.click();
    await settle();
    const rows = () => [...root.querySelectorAll(".required-models li")].map((li) => [...li.children].map((c) => c.textContent));
    expect(rows()).toEqual([
      ["speech recognition", "asr.gguf", "Found", "Delete", "Belongs in /models"],
      ["sound event", "ced-base.gguf", "Missing", "optional", "Download", "Add a file…", "Belongs in /models"],
    ]);
    root.querySelector<HTMLSelectElement>("#language")!.value = "zh";
    b.on("update_quick_pane_shortcut", () => null).on("save_preferences", () => null).on("set_config_value", () => null);
    root.querySelector<HTMLButtonElement>("#save-settings")!.click();
    await settle();
    expect(rows()[0]).toEqual(["语音识别", "asr.gguf", "已找到", "删除", "应放在 /models"]);
    expect(rows()[1]).toEqual(["声音事件", "ced-base.gguf", "缺少", "可选", "下载", "添加文件…", "应放在 /models"]);
  });

  it("opens the signed download address of a missing model", async () => {
    const b = mainBridge()
      .on("get_config_value", () => null)
      .on("list_required_models", () => [
        { feature: "sound_events", kind: "sound_events", fileName: "ced-base.gguf", required: false, path: null, folder: "/models", searched: ["/models"] },
      ])
      .on("get_signed_model_download_url", () => "https://cdn.example.com/model/ced-base.gguf?sig=1")
      .on("plugin:opener|open_url", () => null);
    const root = await openPage("./main", b);
    root.querySelector<HTMLButtonElement>("#settings")!.click();
    await settle();
    root.querySelector<HTMLButtonElement>(".required-models .model-download")!.click();
    await settle();
    expect(b.named("get_signed_model_download_url")[0].args).toEqual({ filePath: "/model/ced-base.gguf", apiToken: "" });
    expect(b.named("plugin:opener|open_url")[0].args).toEqual({ url: "https://cdn.example.com/model/ced-base.gguf?sig=1" });
  });

  it("saves the own LLM endpoint and never shows its key back", async () => {
    const stored = { apiUrl: "http://127.0.0.1:11434/v1", model: "llama3", enabled: true, hasApiKey: false };
    const b = mainBridge()
      .on("get_config_value", () => null)
      .on("list_required_models", () => [])
      .on("get_llm_endpoint_settings", () => stored)
      .on("save_llm_endpoint_settings", (a) => {
        const s = a.settings as { apiUrl: string; model: string; enabled: boolean };
        return { ...s, hasApiKey: a.apiKey === null ? true : a.apiKey !== "" };
      })
      .on("check_llm_endpoint", () => ({ reply: "OK", totalTokens: 3 }));
    const root = await openPage("./main", b);
    root.querySelector<HTMLButtonElement>("#settings")!.click();
    await settle();
    const field = (id: string) => root.querySelector<HTMLInputElement>(`#${id}`)!;
    expect([field("llm-url").value, field("llm-model").value, field("llm-key").value]).toEqual(["http://127.0.0.1:11434/v1", "llama3", ""]);
    expect(field("llm-key").type).toBe("password");
    expect(root.querySelector("#llm-key-state")!.textContent).toBe("No key is stored.");
    field("llm-model").value = "qwen3";
    field("llm-key").value = "sk-local-1";
    root.querySelector<HTMLButtonElement>("#llm-save")!.click();
    await settle();
    expect(b.named("save_llm_endpoint_settings")[0].args).toEqual({
      settings: { apiUrl: "http://127.0.0.1:11434/v1", model: "qwen3", enabled: true },
      apiKey: "sk-local-1",
    });
    expect(field("llm-key").value).toBe("");
    expect(root.querySelector("#llm-key-state")!.textContent).toBe("A key is stored. Leave the field empty to keep it.");
    expect(root.innerHTML).not.toContain("sk-local-1");
    // An empty field keeps the stored key; "Remove key" removes it.
    root.querySelector<HTMLButtonElement>("#llm-save")!.click();
    await settle();
    expect(b.named("save_llm_endpoint_settings")[1].args.apiKey).toBeNull();
    root.querySelector<HTMLButtonElement>("#llm-remove-key")!.click();
    await settle();
    expect(b.named("save_llm_endpoint_settings")[2].args.apiKey).toBe("");
    expect(root.querySelector<HTMLButtonElement>("#llm-remove-key")!.hidden).toBe(true);
    root.querySelector<HTMLButtonElement>("#llm-check")!.click();
    await settle();
    expect(root.querySelector("#llm-check-result")!.textContent).toBe("The endpoint answered: OK");
    // The save's refusal shows in the user's language.
    b.on("save_llm_endpoint_settings", () => {
      throw "An endpoint that is not on this computer must use https to carry an API key";
    });
    root.querySelector<HTMLSelectElement>("#language")!.value = "zh";
    b.on("update_quick_pane_shortcut", () => null).on("save_preferences", () => null).on("set_config_value", () => null);
    root.querySelector<HTMLButtonElement>("#save-settings")!.click();
    await settle();
    expect(root.querySelector("#llm-endpoint h2")!.textContent).toBe("自己的 LLM 端点");
    field("llm-key").value = "sk-2";
    root.querySelector<HTMLButtonElement>("#llm-save")!.click();
    await settle();
    expect(document.querySelector(".status.error")!.textContent).toBe("不在本机上的端点必须使用 https 才能携带 API 密钥");
  });

  it("takes ZebOne's hot words into the field", async () => {
    const b = mainBridge()
      .on("get_config_value", (a) => (a.key === "settings.local_transcription" ? { hotwords: ["Brelvo"] } : null))
      .on("list_required_models", () => [])
      .on("get_llm_endpoint_settings", () => ({ apiUrl: "", model: "", enabled: false, hasApiKey: false }))
      .on("load_zebone_hotwords", () => ({ filePath: "/home/u/.config/com.zebone/hot_words.json", hotwords: ["Brelvo", "剪辑"] }));
    const root = await openPage("./main", b);
    root.querySelector<HTMLButtonElement>("#settings")!.click();
    await settle();
    root.querySelector<HTMLButtonElement>("#import-zebone-hotwords")!.click();
    await settle();
    expect(root.querySelector<HTMLTextAreaElement>("#hotwords")!.value).toBe("Brelvo\n剪辑");
    expect(document.querySelector(".status")!.textContent).toBe("1 hot words taken from /home/u/.config/com.zebone/hot_words.json");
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

  it("shows each shot's key frame through the workspace image route", async () => {
    const shot = (i: number, thumbnailPath: string | null) => ({ id: i + 1, shotIndex: i, startMs: i * 1600, endMs: (i + 1) * 1600, asrText: null, isHighlighted: false, segmentSource: "scene", summary: null, scenePrimary: null, primaryAction: null, shotSize: null, ocrText: null, schemaVersion: null, visualModel: null, thumbnailPath, faceClusterIds: [] });
    const b = mainBridge()
      .on("get_workspace_media_index_asset", () => ({ mediaFileId: 1, relativePath: "a.mp4", mediaType: "video", durationMs: 3200, derivedAudioPath: null, peaksJsonPath: null, metadata: {} }))
      .on("list_workspace_video_shots", () => [shot(0, "/media/interviews/.brelvo/indexes/video-shots/1-a/scene_00001 x.png"), shot(1, null)]);
    const root = await openPage("./main", b);
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    await settle();
    const items = [...root.querySelectorAll("#shot-list li")];
    expect(items.length).toBe(2);
    expect(items[0].querySelector("img")!.getAttribute("src")).toBe("/workspace-image?path=%2Fmedia%2Finterviews%2F.brelvo%2Findexes%2Fvideo-shots%2F1-a%2Fscene_00001%20x.png");
    expect(items[1].querySelector("img")).toBeNull();
  });

  it("shows duration, streams and codecs once an index of the file completes", async () => {
    let indexed = false;
    const b = mainBridge()
      .on("get_workspace_media_index_asset", () => (indexed ? { mediaFileId: 1, relativePath: "a.mp4", mediaType: "video", durationMs: 61_000, derivedAudioPath: null, peaksJsonPath: null, metadata: { video_codec: "h264", width: "1920", height: "1080" } } : null))
      .on("enqueue_workspace_index_task", () => "7")
      .on("list_workspace_video_shots", () => []);
    const root = await openPage("./main", b);
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    await settle();
    expect(root.querySelector("#media-not-indexed")).not.toBeNull();
    expect(root.querySelector<HTMLButtonElement>("#transcribe")!.disabled).toBe(true);
    button(root, "Index (light)").click();
    await settle();
    expect(b.named("enqueue_workspace_index_task")[0].args).toEqual({ workspaceId: 4, relativePath: "a.mp4", lightweight: true });
    indexed = true;
    b.fire("task-execution-completed", { taskId: "7", taskType: "workspace_index", workspaceId: 4, mediaFilePath: null, relativePath: "a.mp4", outcome: null });
    await settle();
    const dd = Object.fromEntries([...root.querySelectorAll("#media-details dd")].map((d) => [(d as HTMLElement).dataset.field, d.textContent]));
    expect(dd).toEqual({ duration: "1:01", streams: "video", videoCodec: "h264", resolution: "1920 × 1080" });
    expect(root.querySelector<HTMLButtonElement>("#transcribe")!.disabled).toBe(false);
    b.on("enqueue_speaker_emotion_recognition_task", () => "8");
    root.querySelector<HTMLButtonElement>("#analyze-audio")!.click();
    await settle();
    expect(b.named("enqueue_speaker_emotion_recognition_task")[0].args).toEqual({ workspaceId: 4, mediaFilePath: "/media/interviews/a.mp4", relativePath: "a.mp4" });
  });
});

describe("persons", () => {
  const faces = [
    { videoId: 3, clusterId: 0, thumbnailPath: "/media/interviews/.brelvo/face/3-cluster-0000.png", occurrenceCount: 4, personId: 9 },
    { videoId: 3, clusterId: 1, thumbnailPath: "", occurrenceCount: 3, personId: null },
  ];
  function personsBridge() {
    return oneFileBridge({
      get_media_transcript: () => null,
      list_workspace_speakers: () => [{ id: 9, displayName: "Ada", segmentCount: 2 }, { id: 10, displayName: "Lin", segmentCount: 0 }],
      list_workspace_face_clusters: () => faces,
      list_workspace_registered_speaker_profiles: () => [],
      assign_face_cluster_speaker: () => 4,
      get_workspace_media_index_asset: () => ({ mediaFileId: 3, relativePath: "a.mp4", mediaType: "video", durationMs: 3000, derivedAudioPath: null, peaksJsonPath: null, metadata: {} }),
      list_workspace_video_shots: () => [],
      enqueue_face_recognition_task: () => "12",
    });
  }

  it("lists each person with its face thumbnail, count and speaker, and assigns a speaker", async () => {
    const b = personsBridge();
    const root = await openPage("./main", b);
    root.querySelector<HTMLButtonElement>("#speakers")!.click();
    await settle();
    const items = [...root.querySelectorAll("#face-list li")];
    expect(items.map((li) => (li as HTMLElement).dataset.cluster)).toEqual(["3:0", "3:1"]);
    const img = items[0].querySelector("img")!;
    expect(img.getAttribute("src")).toBe("/workspace-image?path=%2Fmedia%2Finterviews%2F.brelvo%2Fface%2F3-cluster-0000.png");
    expect(img.getAttribute("alt")).toBe("Face of person #0");
    expect(items[1].querySelector("img")).toBeNull();
    expect(items[0].textContent).toContain("seen 4 times");
    const select = items[1].querySelector("select")!;
    expect(items[0].querySelector("select")!.value).toBe("9");
    expect(select.value).toBe("");
    select.value = "10";
    select.dispatchEvent(new Event("change"));
    await settle();
    expect(b.named("assign_face_cluster_speaker")[0].args).toEqual({ workspaceId: 4, videoId: 3, clusterId: 1, speakerId: 10 });
    expect(b.named("list_workspace_face_clusters").length).toBeGreaterThan(1);
  });

  it("looks for faces in an indexed video from its details", async () => {
    const b = personsBridge();
    const root = await openPage("./main", b);
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    await settle();
    button(root, "Find faces").click();
    await settle();
    expect(b.named("enqueue_face_recognition_task")[0].args).toEqual({ workspaceId: 4, relativePath: "a.mp4" });
  });

  it("keeps the online transcription form as the user left it when a task redraws the details", async () => {
    const b = personsBridge();
    const root = await openPage("./main", b);
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    await settle();
    root.querySelector<HTMLDetailsElement>("#remote-transcription")!.open = true;
    root.querySelector<HTMLInputElement>("#remote-start")!.value = "1.5";
    b.fire("task-execution-completed", { taskId: "7", taskType: "workspace_index", workspaceId: 4, mediaFilePath: null, relativePath: "a.mp4", outcome: null });
    await settle();
    expect(b.named("get_workspace_media_index_asset").length).toBeGreaterThan(1);
    expect(root.querySelector<HTMLDetailsElement>("#remote-transcription")!.open).toBe(true);
    expect(root.querySelector<HTMLInputElement>("#remote-start")!.value).toBe("1.5");
  });
});

describe("transcript editor", () => {
  function seg(id: number, text: string, words: [string, number, number][], speakerName: string | null = null): StoredTranscriptSegment {
    return { id, segmentIndex: id, speakerId: null, speakerName, startMs: words[0][1], endMs: words[words.length - 1][2], text, deletedRanges: [], highlightedRanges: [], words: words.map(([word, s, e], i) => ({ id: id * 10 + i, word, startMs: s, endMs: e, confidence: null })) };
  }
  const record = (): StoredTranscriptRecord => ({
    transcriptId: 1, mediaFileId: 1, language: "en", status: "completed", plainText: "", speakers: [], updatedAt: 0,
    segments: [seg(1, "hello big world", [["hello", 0, 400], ["big", 1400, 1600], ["world", 1600, 2000]], "Ann"), seg(2, "again", [["again", 3000, 3400]])],
  });

  // The choice's own read can still be out when a task of the file ends, and
  // the shell answers in any order: its late answer does not put back what
  // the task replaced.
  const audio = { mediaFileId: 1, relativePath: "a.mp4", mediaType: "audio", durationMs: 3400, derivedAudioPath: null, peaksJsonPath: null, metadata: {} };
  it.each([
    ["the media details of an index", "get_workspace_media_index_asset", audio, { taskType: "workspace_index", relativePath: "a.mp4", mediaFilePath: null }, "#media-details dd"],
    ["the transcript of a transcription", "get_media_transcript", record(), { taskType: "local_transcription", relativePath: null, mediaFilePath: "/media/interviews/a.mp4" }, ".segment"],
  ])("shows %s that ended while the earlier read was out", async (_, cmd, answer, ended, shown) => {
    let ready = false;
    let late: ((v: unknown) => void) | null = null;
    const b = oneFileBridge({
      get_workspace_media_index_asset: () => null,
      get_workspace_media_duration_seconds: () => 3.4,
      get_media_transcript: () => null,
      get_transcript_deleted_gap_keys: () => [],
    });
    b.on(cmd, () => (ready ? answer : new Promise((r) => (late = r))));
    const root = await openPage("./main", b);
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    await settle();
    expect(late).not.toBeNull();
    ready = true;
    b.fire("task-execution-completed", { taskId: "7", workspaceId: 4, outcome: null, ...ended });
    await settle();
    expect(root.querySelectorAll(shown).length).toBeGreaterThan(0);
    late!(null);
    await settle();
    expect(root.querySelectorAll(shown).length).toBeGreaterThan(0);
  });

  async function editor(lang = "en") {
    const b = new FakeBridge({
      load_preferences: () => prefs(lang),
      list_workspaces: () => [ws],
      list_workspace_tree: () => ({ rootName: "interviews", rootPath: ws.localPath, generatedAt: 0, nodes: [file("a.mp4")] }),
      list_task_executions: () => [],
      get_app_version: () => "2.7.1",
      get_default_quick_pane_shortcut: () => "Command+Shift+.",
      complete_workspace_selection: () => null,
      get_workspace_media_index_asset: () => ({ mediaFileId: 1, relativePath: "a.mp4", mediaType: "audio", durationMs: 3400, derivedAudioPath: "/d.wav", peaksJsonPath: "/p.json", metadata: {} }),
      get_workspace_media_waveform: () => ({ peaks: [0.1, 0.9, 0.4], durationSeconds: 3.4 }),
      get_media_transcript: () => record(),
      // A video the player decodes is played as it is.
      get_workspace_video_playback_path: (a) => `${ws.localPath}/${a.relativePath}`,
      get_transcript_deleted_gap_keys: () => [],
      mark_transcript_text_ranges_deleted: () => record(),
      split_transcript_segment_at_word: () => record(),
      merge_transcript_segments: () => record(),
      assign_transcript_segment_speaker: () => record(),
      mark_transcript_gaps_deleted: (a) => a.gapKeys,
      smart_remove_transcript_words: () => ({ record: record(), deletedTextRanges: [{ segmentId: 1, startOffset: 6, endOffset: 9, text: "big" }], deletedGapKeys: ["1:10"], persistedDeletedGapKeys: ["1:10"] }),
      unmark_transcript_text_ranges_deleted: () => record(),
      unmark_transcript_gaps_deleted: () => [],
      identify_duplicate_segments: () => ({ duplicateSentenceIndexes: [1], duplicateTextRanges: [{ sentenceIndex: 1, startOffset: 0, endOffset: 5, text: "again" }], chunkCount: 1, tokens: 3, inputTokens: 2, outputTokens: 1 }),
    });
    const root = await openPage("./main", b);
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    await settle();
    return { b, root, args: { workspaceId: 4, mediaFilePath: "/media/interviews/a.mp4" } };
  }

  it("plays a segment from its start to its end, then seeks to a clicked word", async () => {
    const { b, root } = await editor();
    // A stand-in player: each read while playing moves on by 0.25 s, and a
    // range stops at its end by itself, as the native player does.
    const player = { time: 0, playing: false, stop: Infinity };
    b.on("init_av_player", () => null)
      .on("load_av_player_media", () => null)
      .on("set_av_player_margin_ratio", () => null)
      .on("seek_av_player", (a) => ((player.time = Number(a.seconds)), (player.stop = Infinity), null))
      .on("play_av_player_range", (a) => ((player.time = Number(a.startSeconds)), (player.stop = Number(a.endSeconds)), (player.playing = true), null))
      .on("set_av_player_playing", (a) => ((player.playing = !!a.playing), null))
      .on("get_av_player_state", () => {
        if (player.playing) player.time += 0.25;
        if (player.time >= player.stop) (player.time = player.stop), (player.playing = false);
        return { isReadyToPlay: true, durationSeconds: 3.4, currentTimeSeconds: player.time, isPlaying: player.playing, volume: 0.75, playbackRate: 1, naturalWidth: 0, naturalHeight: 0 };
      });
    // Before the file is in the player a word click only chooses the word.
    root.querySelector<HTMLElement>("[data-word='12']")!.click();
    await settle();
    expect(b.named("seek_av_player")).toHaveLength(0);
    root.querySelector<HTMLElement>("[data-key='p:1']")!.click();
    // The page asks for the range; the player itself stops at its end.
    await vi.waitFor(() => expect(root.querySelector("#player-position")!.textContent).toMatch(/^0:02\.0 \/ 0:03\.4$/), { timeout: 60_000 });
    expect(b.named("init_av_player")[0].args).toEqual({ windowLabel: "main" });
    expect(b.named("load_av_player_media")[0].args).toEqual({ windowLabel: "main", filePath: "/media/interviews/a.mp4" });
    expect(b.named("play_av_player_range").map((c) => c.args)).toEqual([{ windowLabel: "main", startSeconds: 0, endSeconds: 2 }]);
    expect(b.named("set_av_player_playing")).toHaveLength(0);
    expect(player.time).toBe(2);
    root.querySelector<HTMLElement>("[data-word='20']")!.click();
    await settle();
    expect(b.named("seek_av_player").at(-1)!.args).toEqual({ windowLabel: "main", seconds: 3 });
    // A file the player cannot play: the reason in the user's language.
    b.fire("av-player-error", { windowLabel: "main", filePath: "/media/interviews/a.mp4", message: "Resource not found." });
    expect(root.querySelector(".status.error")!.textContent).toBe("This file cannot be played: Resource not found.");
  });

  it("keeps the player to the cut, marks the word under the playhead, shuttles with J and merges with M", async () => {
    const { b, root, args } = await editor();
    const cut = record();
    cut.segments[0].deletedRanges = [{ id: 1, segmentId: 1, startOffset: 6, endOffset: 9, text: "big" }];
    const player = { time: 0, playing: false };
    b.on("mark_transcript_text_ranges_deleted", () => cut)
      .on("init_av_player", () => null)
      .on("load_av_player_media", () => null)
      .on("set_av_player_margin_ratio", () => null)
      .on("set_av_player_ranges", () => null)
      .on("seek_av_player", (a) => ((player.time = Number(a.seconds)), null))
      .on("set_av_player_playing", (a) => ((player.playing = !!a.playing), null))
      .on("get_av_player_state", () => ({ isReadyToPlay: true, durationSeconds: 3.4, currentTimeSeconds: player.time, isPlaying: player.playing, volume: 0.75, playbackRate: 1, naturalWidth: 0, naturalHeight: 0 }));
    const big = root.querySelector<HTMLElement>("[data-word='11']")!;
    big.focus();
    key(big, "Delete");
    await settle();
    root.querySelector<HTMLElement>("#player-play")!.click();
    await vi.waitFor(() => expect(b.named("set_av_player_playing")).toHaveLength(1), { timeout: 60_000 });
    // The whole file but the deleted word, on to the file's end.
    expect(b.named("set_av_player_ranges").at(-1)!.args).toEqual({ windowLabel: "main", ranges: [{ startSeconds: 0, endSeconds: 1.4 }, { startSeconds: 1.6, endSeconds: 1e7 }] });
    // The transcript follows the playing word.
    const followed: string[] = [];
    const scroll = HTMLElement.prototype.scrollIntoView;
    HTMLElement.prototype.scrollIntoView = function (this: HTMLElement) {
      followed.push(this.textContent ?? "");
    };
    // While it plays the reports are drawn on the next frame, the newest winning.
    b.fire("av-player-position", { windowLabel: "main", seconds: 0.6, playing: true, rate: 1 });
    b.fire("av-player-position", { windowLabel: "main", seconds: 1.7, playing: true, rate: 1 });
    await vi.waitFor(() => expect([...root.querySelectorAll(".word.playing")].map((w) => w.textContent)).toEqual(["world"]));
    HTMLElement.prototype.scrollIntoView = scroll;
    expect(followed).toEqual(["world"]);
    b.fire("av-player-position", { windowLabel: "main", seconds: 0.1, playing: true, rate: 1 });
    await vi.waitFor(() => expect([...root.querySelectorAll(".word.playing")].map((w) => w.textContent)).toEqual(["hello"]));
    // J on a word goes back (no merge); M merges its segment with the next.
    player.playing = false;
    player.time = 3.2;
    const world = root.querySelector<HTMLElement>("[data-word='12']")!;
    key(world, "j");
    await vi.waitFor(() => expect(b.named("seek_av_player").at(-1)?.args).toEqual({ windowLabel: "main", seconds: 0 }));
    expect(b.named("merge_transcript_segments")).toHaveLength(0);
    key(root.querySelector<HTMLElement>("[data-word='12']")!, "m");
    await settle();
    expect(b.named("merge_transcript_segments")[0].args).toEqual({ ...args, leftSegmentId: 1, rightSegmentId: 2 });
  });

  it("shows why a file cannot be played when the player says so before the load has answered", async () => {
    const { b, root } = await editor();
    b.on("init_av_player", () => null)
      .on("load_av_player_media", (a) => {
        b.fire("av-player-error", { windowLabel: "main", filePath: a.filePath, message: "Resource not found." });
        return null;
      })
      .on("set_av_player_margin_ratio", () => null)
      .on("set_av_player_playing", () => null)
      .on("get_av_player_state", () => ({ isReadyToPlay: false, durationSeconds: 0, currentTimeSeconds: 0, isPlaying: false, volume: 0.75, playbackRate: 1, naturalWidth: 0, naturalHeight: 0 }));
    root.querySelector<HTMLElement>("#player-play")!.click();
    await vi.waitFor(() => expect(root.querySelector<HTMLElement>("#player-failed")!.hidden).toBe(false), { timeout: 60_000 });
    expect(root.querySelector("#player-failed")!.textContent).toBe("This file cannot be played: Resource not found.");
  });

  it("gives the player the workspace's playable copy of a video, and hears the player's errors about it", async () => {
    const { b, root } = await editor();
    const proxy = "/media/interviews/.brelvo/proxy/v2/a.mp4.mp4";
    let give: (path: string) => void = () => {};
    b.on("get_workspace_video_playback_path", (a) => {
      b.fire("workspace-proxy-video-progress", { workspaceId: 4, relativePath: a.relativePath, progressPercent: 40, phase: "progress" });
      return new Promise<string>((r) => (give = r));
    })
      .on("init_av_player", () => null)
      .on("load_av_player_media", (a) => {
        b.fire("av-player-error", { windowLabel: "main", filePath: a.filePath, message: "Resource not found." });
        return null;
      })
      .on("set_av_player_margin_ratio", () => null)
      .on("get_av_player_state", () => ({ isReadyToPlay: false, durationSeconds: 0, currentTimeSeconds: 0, isPlaying: false, volume: 0.75, playbackRate: 1, naturalWidth: 0, naturalHeight: 0 }));
    // The video was shown, and tried once, before these answers were set.
    const asked = b.named("get_workspace_video_playback_path").length;
    const loads = b.named("load_av_player_media").length;
    root.querySelector<HTMLElement>("#player-play")!.click();
    await settle();
    expect(root.querySelector(".status")!.textContent).toBe("Making a playable copy of a.mp4… 40 %");
    // Play pressed again while the copy is made asks for no second one.
    root.querySelector<HTMLElement>("#player-play")!.click();
    await settle();
    give(proxy);
    await vi.waitFor(() => expect(root.querySelector<HTMLElement>("#player-failed")!.hidden).toBe(false), { timeout: 60_000 });
    expect(asked).toBeLessThanOrEqual(1);
    expect(b.named("get_workspace_video_playback_path").slice(asked).map((c) => c.args)).toEqual([{ workspaceId: 4, relativePath: "a.mp4" }]);
    expect(b.named("load_av_player_media").slice(loads).map((c) => c.args)).toEqual([{ windowLabel: "main", filePath: proxy }]);
  });

  it("searches the transcript by meaning: the stored vectors, and after a split the texts as they stand", async () => {
    const { b, root, args } = await editor();
    const vectors: Record<string, number[]> = { "hello big world": [1, 0], again: [0, 1], greeting: [1, 0.1] };
    b.on("search_subtitle_segments_by_embedding", () => [{ segmentId: 2, distance: 0.1 }, { segmentId: 1, distance: 0.4 }])
      .on("vectorize_subtitle_texts", (a) => ({ modelPath: "/m/e5.gguf", dimension: 2, elapsedMs: 1, embeddings: (a.subtitleTexts as string[]).map((text) => ({ text, embedding: vectors[text] })) }));
    const find = root.querySelector<HTMLInputElement>("#transcript-find")!;
    find.value = "greeting";
    find.dispatchEvent(new Event("input"));
    root.querySelector<HTMLButtonElement>("#meaning-go")!.click();
    await settle();
    const hits = () => [...root.querySelectorAll<HTMLElement>("#meaning-hits .meaning-hit")].map((e) => e.dataset.segmentHit);
    expect(b.named("search_subtitle_segments_by_embedding").map((c) => c.args)).toEqual([{ ...args, query: "greeting", limit: 10 }]);
    expect(hits()).toEqual(["2", "1"]);
    // A split changes the texts the stored vectors were made of.
    root.querySelector<HTMLElement>("[data-word='10']")!.focus();
    key(root.querySelector<HTMLElement>("[data-word='10']")!, "s");
    await settle();
    expect(b.named("split_transcript_segment_at_word")).toHaveLength(1);
    root.querySelector<HTMLButtonElement>("#meaning-go")!.click();
    await settle();
    expect(b.named("vectorize_subtitle_texts").map((c) => c.args)).toEqual([{ subtitleTexts: ["greeting", "hello big world", "again"] }]);
    expect(b.named("search_subtitle_segments_by_embedding")).toHaveLength(1);
    expect(hits()).toEqual(["1", "2"]);
  });

  it("shows where the hits would be that the stored vectors were made by another model", async () => {
    const { b, root } = await editor();
    const refused = "The subtitles of this file were embedded by another model, not e5: index the workspace again to search them by meaning.";
    b.on("search_subtitle_segments_by_embedding", () => {
      throw refused;
    });
    const find = root.querySelector<HTMLInputElement>("#transcript-find")!;
    find.value = "greeting";
    find.dispatchEvent(new Event("input"));
    root.querySelector<HTMLButtonElement>("#meaning-go")!.click();
    await settle();
    expect(root.querySelector("#meaning-search #meaning-refused")!.textContent).toBe(refused);
    expect(root.querySelector("#meaning-hits")).toBeNull();
  });

  it("transcribes the shown file at once and queues the duplicate takes as a task", async () => {
    const { b, root, args } = await editor();
    b.on("transcribe_media_file", () => record()).on("enqueue_ai_duplicate_detection_task", () => "task-9");
    const reads = b.named("get_media_transcript").length;
    root.querySelector<HTMLButtonElement>("#transcribe-now")!.click();
    await settle();
    expect(b.named("transcribe_media_file").map((c) => c.args)).toEqual([args]);
    expect(b.named("get_media_transcript").length).toBe(reads + 1);
    root.querySelector<HTMLButtonElement>("#ai-duplicates-task")!.click();
    await settle();
    expect(b.named("enqueue_ai_duplicate_detection_task").map((c) => c.args)).toEqual([{ ...args, authToken: "", customRules: "" }]);
  });

  it("shows segments with speakers, times, pauses and the waveform strip", async () => {
    const { root } = await editor();
    expect([...root.querySelectorAll(".segment .word")].map((w) => w.textContent)).toEqual(["hello", "big", "world", "again"]);
    expect([...root.querySelectorAll(".segment .speaker")].map((w) => w.textContent)).toEqual(["Ann", "No speaker"]);
    // Pauses of at least the removal setting's length (800 ms by default):
    // inside a segment, and between two under smart removal's key.
    expect([...root.querySelectorAll(".gap")].map((g) => (g as HTMLElement).dataset.gap)).toEqual(["1:10", "1-2"]);
    expect([...root.querySelectorAll(".gap")].map((g) => g.textContent)).toEqual(["pause 1.0 s", "pause 1.0 s"]);
    expect(root.querySelector("#waveform path")!.getAttribute("d")).toMatch(/^M0\.5 /);
  });

  it("works from the keyboard alone: move, delete a word, delete a pause, split", async () => {
    const { b, root, args } = await editor();
    const words = () => [...root.querySelectorAll<HTMLButtonElement>(".word")];
    words()[0].focus();
    key(words()[0], "ArrowRight");
    expect(document.activeElement!.classList.contains("gap")).toBe(true); // the pause after "hello"
    key(document.activeElement!, "Delete");
    await settle();
    expect(b.named("mark_transcript_gaps_deleted")[0].args).toEqual({ ...args, gapKeys: ["1:10"] });
    expect((document.activeElement as HTMLElement).dataset.gap).toBe("1:10"); // the focus stays
    key(document.activeElement!, "ArrowRight");
    words()[1].click(); // Space on a button is a click
    await settle();
    key(document.activeElement!, "Delete");
    await settle();
    expect(b.named("mark_transcript_text_ranges_deleted")[0].args).toEqual({ ...args, ranges: [{ segmentId: 1, startOffset: 6, endOffset: 9, text: "big" }] });
    words()[0].focus();
    key(words()[0], "s"); // after "hello"
    await settle();
    expect(b.named("split_transcript_segment_at_word")[0].args).toEqual({ ...args, wordId: 10 });
    // Delete with nothing chosen takes the word with the focus; Escape goes
    // back to the files.
    words()[3].focus();
    key(words()[3], "Delete");
    await settle();
    expect(b.named("mark_transcript_text_ranges_deleted")[1].args).toEqual({ ...args, ranges: [{ segmentId: 2, startOffset: 0, endOffset: 5, text: "again" }] });
    key(document.activeElement!, "Escape");
    expect(document.activeElement!.getAttribute("data-path")).toBe("a.mp4");
  });

  it("merges with the next segment and assigns a speaker from the menu", async () => {
    const { b, root, args } = await editor();
    b.on("list_workspace_speakers", () => [{ id: 1, displayName: "Ann", segmentCount: 1 }, { id: 2, displayName: "Cleo", segmentCount: 0 }])
      .on("list_registered_speaker_profiles", () => [{ name: "Dee", samplePath: null, speakerModel: "titanet" }, { name: "Ann", samplePath: null, speakerModel: "titanet" }])
      .on("list_workspace_registered_speaker_profiles", () => [{ name: "Eve", samplePath: null, speakerModel: "titanet" }]);
    button(root, "Merge with next").click();
    await settle();
    expect(b.named("merge_transcript_segments")[0].args).toEqual({ ...args, leftSegmentId: 1, rightSegmentId: 2 });
    button(root, "No speaker").click();
    await settle();
    // The workspace's speakers, the registered voices, "New speaker…", then the segment's voice actions.
    const items = () => [...document.querySelectorAll<HTMLButtonElement>(".speaker-menu .menu-item")];
    expect(items().map((i) => i.textContent)).toEqual(["Ann", "Cleo", "Dee", "Eve", "New speaker…", "Name this speaker from here on…", "Register this voice…"]);
    expect(document.activeElement).toBe(items()[0]);
    key(document.activeElement!, "ArrowDown");
    expect(document.activeElement).toBe(items()[1]);
    items()[1].click();
    await settle();
    expect(b.named("assign_transcript_segment_speaker")[0].args).toEqual({ ...args, segmentId: 2, speakerName: "Cleo" });
    expect(document.querySelector(".speaker-menu")).toBeNull();
    button(root, "No speaker").click();
    await settle();
    document.querySelector<HTMLButtonElement>(".speaker-menu [data-group='new']")!.click();
    await settle();
    await answerDialog("Bob");
    expect(b.named("assign_transcript_segment_speaker")[1].args).toEqual({ ...args, segmentId: 2, speakerName: "Bob" });
    // Escape closes the menu without a change.
    button(root, "No speaker").click();
    await settle();
    key(document.activeElement!, "Escape");
    await settle();
    expect(document.querySelector(".speaker-menu")).toBeNull();
    expect(b.named("assign_transcript_segment_speaker")).toHaveLength(2);
  });

  // A stand-in transcript store that keeps what the editor's commands change
  // (marks, pauses, splits, merges, speakers), as the real one does.
  function store(b: FakeBridge) {
    let tr = record();
    let gapKeys: string[] = [];
    let nextSegment = 100;
    let settings: unknown = null;
    const clone = () => structuredClone(tr);
    const same = (a: { segmentId: number; startOffset: number; endOffset: number }, r: { segmentId: number; startOffset: number; endOffset: number }) =>
      a.segmentId === r.segmentId && a.startOffset === r.startOffset && a.endOffset === r.endOffset;
    const textOf = (words: { word: string }[]) => words.map((w) => w.word).join(" ");
    type R = { segmentId: number; startOffset: number; endOffset: number; text: string };
    const mark = (ranges: R[], removalType: string | null = null) => {
      for (const r of ranges) {
        const seg = tr.segments.find((x) => x.id === r.segmentId)!;
        if (!seg.deletedRanges.some((x) => same(x, r))) seg.deletedRanges.push({ id: seg.deletedRanges.length + 1, ...r, ...(removalType ? { removalType } : {}) });
      }
      return clone();
    };
    b.on("get_media_transcript", () => clone())
      .on("get_transcript_deleted_gap_keys", () => [...gapKeys])
      .on("mark_transcript_text_ranges_deleted", (a) => mark(a.ranges as R[]))
      .on("unmark_transcript_text_ranges_deleted", (a) => {
        for (const seg of tr.segments) seg.deletedRanges = seg.deletedRanges.filter((x) => !(a.ranges as R[]).some((r) => same(x, r)));
        return clone();
      })
      .on("mark_transcript_gaps_deleted", (a) => (gapKeys = [...gapKeys, ...(a.gapKeys as string[]).filter((k) => !gapKeys.includes(k))]))
      .on("unmark_transcript_gaps_deleted", (a) => (gapKeys = gapKeys.filter((k) => !(a.gapKeys as string[]).includes(k))))
      .on("split_transcript_segment_at_word", (a) => {
        const at = tr.segments.findIndex((x) => x.words!.some((w) => w.id === a.wordId));
        const seg = tr.segments[at];
        const p = seg.words!.findIndex((w) => w.id === a.wordId);
        if (p + 1 >= seg.words!.length) throw "The selected word is already at the end of this segment";
        const left = seg.words!.slice(0, p + 1);
        const right = seg.words!.slice(p + 1);
        const r = { ...seg, id: nextSegment++, words: right, text: textOf(right), startMs: right[0].startMs, deletedRanges: [], highlightedRanges: [] };
        tr.segments.splice(at, 1, { ...seg, words: left, text: textOf(left), endMs: left[left.length - 1].endMs }, r);
        // The pause keys follow their segments, as the store renames them.
        gapKeys = gapKeys.map((k) => {
          if (k === `${seg.id}:${a.wordId}`) return `${seg.id}-${r.id}`;
          if (right.some((w) => k === `${seg.id}:${w.id}`)) return `${r.id}:${k.split(":")[1]}`;
          return k.startsWith(`${seg.id}-`) ? `${r.id}-${k.split("-")[1]}` : k;
        });
        return clone();
      })
      .on("merge_transcript_segments", (a) => {
        const at = tr.segments.findIndex((x) => x.id === a.leftSegmentId);
        const [l, r] = [tr.segments[at], tr.segments[at + 1]];
        if (!r || r.id !== a.rightSegmentId) throw "Only adjacent transcript segments can be merged";
        const words = [...l.words!, ...r.words!];
        tr.segments.splice(at, 2, { ...l, words, text: textOf(words), endMs: r.endMs });
        gapKeys = gapKeys.map((k) => (k === `${l.id}-${r.id}` ? `${l.id}:${l.words!.at(-1)!.id}` : k.replace(new RegExp(`^${r.id}([-:])`), `${l.id}$1`)));
        return clone();
      })
      .on("assign_transcript_segment_speaker", (a) => {
        tr.segments.find((x) => x.id === a.segmentId)!.speakerName = String(a.speakerName).trim() || null;
        return clone();
      })
      .on("list_workspace_speakers", () => [{ id: 1, displayName: "Ann", segmentCount: 1 }])
      .on("list_registered_speaker_profiles", () => [])
      .on("list_workspace_registered_speaker_profiles", () => [])
      .on("get_config_value", (a) => (a.key === "settings.remove_words" ? settings : null))
      .on("set_config_value", (a) => ((settings = a.value), null))
      // Smart removal finds the filler "big" and the pause between the segments.
      .on("smart_remove_transcript_words", () => {
        const found = { segmentId: 1, startOffset: 6, endOffset: 9, text: "big" };
        const fresh = !tr.segments[0].deletedRanges.some((x) => same(x, found));
        mark([found], "filler");
        const added = gapKeys.includes("1-2") ? [] : ["1-2"];
        gapKeys = [...gapKeys, ...added];
        return { record: clone(), deletedTextRanges: fresh ? [found] : [], deletedGapKeys: added, persistedDeletedGapKeys: [...gapKeys] };
      });
    return { get: () => tr, gaps: () => gapKeys, settings: () => settings };
  }

  const ctrl = (k: string, shift = false) => document.dispatchEvent(new KeyboardEvent("keydown", { key: k, ctrlKey: true, shiftKey: shift, bubbles: true }));
  const deletedTexts = (tr: StoredTranscriptRecord) => tr.segments.flatMap((x) => x.deletedRanges.map((r) => r.text));

  it("opens smart removal's form with the stored thresholds, runs what is chosen and lists what it marked", async () => {
    const { b, root, args } = await editor();
    const st = store(b);
    button(root, "Smart removal").click();
    await settle();
    const form = root.querySelector<HTMLFormElement>("#removal-form")!;
    // The settings' defaults: pauses of 800 ms, the filler words, retakes of two characters.
    expect(root.querySelector<HTMLInputElement>("#removal-pause-ms")!.value).toBe("800");
    expect(root.querySelector<HTMLInputElement>("#removal-words")!.value).toMatch(/^嗯, 啊, .*, um, uh/);
    expect(root.querySelector<HTMLInputElement>("#removal-min-length")!.value).toBe("2");
    expect(b.named("smart_remove_transcript_words")).toHaveLength(0);
    // Pauses not wanted, and a longer threshold: stored whole, then the run.
    root.querySelector<HTMLInputElement>("#removal-pauses")!.checked = false;
    root.querySelector<HTMLInputElement>("#removal-pause-ms")!.value = "1200";
    root.querySelector<HTMLInputElement>("#removal-words")!.value = "big, um, UM";
    form.requestSubmit();
    await settle();
    expect(st.settings()).toEqual({
      pause: { minDurationMs: 1200, prefixPaddingMs: 0, suffixPaddingMs: 0 },
      filler: { words: ["big", "um"], prefixOffset: 0, suffixOffset: 0 },
      duplicate: { minLength: 2, maxFrequency: 6, prefixOffset: 0, suffixOffset: 0 },
    });
    expect(b.named("smart_remove_transcript_words")[0].args).toEqual(args);
    // The pause it marked is taken back at once; the filler stays, listed.
    expect(b.named("unmark_transcript_gaps_deleted")[0].args).toEqual({ ...args, gapKeys: ["1-2"] });
    expect(st.gaps()).toEqual([]);
    const panel = root.querySelector("#removal-preview")!;
    expect(panel.textContent).toContain("marked 1 passages and pauses");
    expect([...panel.querySelectorAll("li")].map((l) => l.textContent)).toEqual(["big"]);
    // Its own undo puts the filler back.
    root.querySelector<HTMLButtonElement>("#removal-undo")!.click();
    await settle();
    expect(b.named("unmark_transcript_text_ranges_deleted").at(-1)!.args).toEqual({ ...args, ranges: [{ segmentId: 1, startOffset: 6, endOffset: 9, text: "big" }] });
    expect(deletedTexts(st.get())).toEqual([]);
    expect(root.querySelector("#removal-preview")).toBeNull();
    // Escape closes the form without a run.
    button(root, "Smart removal").click();
    await settle();
    root.querySelector("#removal-form")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await settle();
    expect(root.querySelector("#removal-form")).toBeNull();
    expect(b.named("smart_remove_transcript_words")).toHaveLength(1);
  });

  it("undoes and redoes every kind of edit, and keeps the history through a reload", async () => {
    const { b, root, args } = await editor();
    const st = store(b);
    // Read the transcript from the stateful store.
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    key(root.querySelector("[data-path='a.mp4']")!, "Enter");
    await settle();
    const word = (id: number) => root.querySelector<HTMLButtonElement>(`[data-word='${id}']`)!;
    const undo = async () => (ctrl("z"), await settle());
    const redo = async () => (ctrl("z", true), await settle());

    // A deleted word.
    word(11).click();
    key(word(11), "Delete");
    await settle();
    expect(deletedTexts(st.get())).toEqual(["big"]);
    await undo();
    expect(deletedTexts(st.get())).toEqual([]);
    await redo();
    expect(deletedTexts(st.get())).toEqual(["big"]);
    // A restored word comes back deleted on undo.
    word(11).click();
    key(word(11), "r");
    await settle();
    expect(deletedTexts(st.get())).toEqual([]);
    await undo();
    expect(deletedTexts(st.get())).toEqual(["big"]);
    await undo();
    expect(deletedTexts(st.get())).toEqual([]);

    // A deleted pause.
    const pause = root.querySelector<HTMLButtonElement>(".gap[data-gap='1-2']")!;
    pause.focus();
    key(pause, "Delete");
    await settle();
    expect(st.gaps()).toEqual(["1-2"]);
    await undo();
    expect(st.gaps()).toEqual([]);
    await redo();
    expect(st.gaps()).toEqual(["1-2"]);
    await undo();

    // A split, taken back by a merge; done again it names a new segment,
    // which the next undo merges.
    word(10).focus();
    key(word(10), "s");
    await settle();
    expect(st.get().segments.map((x) => x.id)).toEqual([1, 100, 2]);
    await undo();
    expect(b.named("merge_transcript_segments").at(-1)!.args).toEqual({ ...args, leftSegmentId: 1, rightSegmentId: 100 });
    expect(st.get().segments.map((x) => x.text)).toEqual(["hello big world", "again"]);
    await redo();
    expect(st.get().segments.map((x) => x.id)).toEqual([1, 101, 2]);
    await undo();
    expect(b.named("merge_transcript_segments").at(-1)!.args).toEqual({ ...args, leftSegmentId: 1, rightSegmentId: 101 });

    // A merge, taken back by a split after the left segment's last word, the
    // right one's marks restored.
    word(20).click();
    key(word(20), "Delete");
    await settle();
    button(root, "Merge with next").click();
    await settle();
    expect(st.get().segments.map((x) => x.text)).toEqual(["hello big world again"]);
    await undo();
    expect(b.named("split_transcript_segment_at_word").at(-1)!.args).toEqual({ ...args, wordId: 12 });
    expect(st.get().segments.map((x) => x.text)).toEqual(["hello big world", "again"]);
    expect(st.get().segments[1].deletedRanges.map((r) => r.text)).toEqual(["again"]);
    await redo();
    expect(st.get().segments.map((x) => x.text)).toEqual(["hello big world again"]);
    await undo();
    await undo(); // and the deleted "again"
    expect(deletedTexts(st.get())).toEqual([]);

    // A speaker change goes back to the one before (none).
    const right = st.get().segments[1].id;
    button(root, "No speaker").click();
    await settle();
    document.querySelector<HTMLButtonElement>(".speaker-menu [data-speaker='Ann']")!.click();
    await settle();
    expect(st.get().segments[1].speakerName).toBe("Ann");
    await undo();
    expect(b.named("assign_transcript_segment_speaker").at(-1)!.args).toEqual({ ...args, segmentId: right, speakerName: "" });
    expect(st.get().segments[1].speakerName).toBeNull();
    await redo();
    expect(st.get().segments[1].speakerName).toBe("Ann");

    // Smart removal, with its pause, taken back as one edit.
    button(root, "Smart removal").click();
    await settle();
    root.querySelector<HTMLFormElement>("#removal-form")!.requestSubmit();
    await settle();
    expect([deletedTexts(st.get()), st.gaps()]).toEqual([["big"], ["1-2"]]);
    await undo();
    expect([deletedTexts(st.get()), st.gaps()]).toEqual([[], []]);

    // The buttons say what they undo and redo.
    expect(root.querySelector<HTMLButtonElement>("#undo")!.title).toBe("Undo: change the speaker (Ctrl+Z)");
    expect(root.querySelector<HTMLButtonElement>("#redo")!.title).toBe("Redo: smart removal (Ctrl+Shift+Z)");

    // A reload of the page keeps the history of the window.
    const again = await openPage("./main", b);
    again.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    await settle();
    again.querySelector<HTMLButtonElement>("#redo")!.click();
    await settle();
    expect([deletedTexts(st.get()), st.gaps()]).toEqual([["big"], ["1-2"]]);
    again.querySelector<HTMLButtonElement>("#undo")!.click();
    await settle();
    again.querySelector<HTMLButtonElement>("#undo")!.click();
    await settle();
    expect(st.get().segments[1].speakerName).toBeNull();
  });

  // Pointer events as the window sends them while a button is held.
  const pointer = (type: string, target: Element, buttons = 1) => target.dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0, buttons }));

  it("chooses a run of words and pauses by dragging across segments", async () => {
    const { b, root, args } = await editor();
    const item = (k: string) => root.querySelector<HTMLElement>(`[data-key='${k}']`)!;
    const chosen = () => [...root.querySelectorAll<HTMLElement>(".transcript .chosen")].map((e) => e.dataset.key);
    pointer("pointerdown", item("w:1:1")); // "big"
    pointer("pointermove", item("w:1:1"));
    expect(chosen()).toEqual([]); // a press alone chooses nothing yet
    for (const k of ["w:1:2", "g:1-2", "w:2:0"]) pointer("pointermove", item(k));
    pointer("pointerup", item("w:2:0"), 0);
    // The click that ends the drag chooses nothing more.
    item("w:2:0").click();
    await settle();
    expect(chosen()).toEqual(["w:1:1", "w:1:2", "g:1-2", "w:2:0"]);
    expect((document.activeElement as HTMLElement).dataset.key).toBe("w:2:0");
    // Back over the start, the run shrinks to it; a move without the button does nothing.
    pointer("pointerdown", item("w:1:2"));
    pointer("pointermove", item("w:2:0"));
    pointer("pointermove", item("w:1:2"));
    pointer("pointerup", item("w:1:2"), 0);
    expect(chosen()).toEqual(["w:1:2"]);
    pointer("pointermove", item("w:2:0"), 0);
    expect(chosen()).toEqual(["w:1:2"]);
    // Dragged again over both segments, Delete takes the run as one edit.
    pointer("pointerdown", item("w:1:1"));
    pointer("pointermove", item("w:2:0"));
    pointer("pointerup", item("w:2:0"), 0);
    key(document.activeElement!, "Delete");
    await settle();
    expect(b.named("mark_transcript_text_ranges_deleted")[0].args).toEqual({
      ...args,
      ranges: [{ segmentId: 1, startOffset: 6, endOffset: 15, text: "big world" }, { segmentId: 2, startOffset: 0, endOffset: 5, text: "again" }],
    });
    expect(b.named("mark_transcript_gaps_deleted")[0].args).toEqual({ ...args, gapKeys: ["1-2"] });
  });

  // The store's correction road played here: a session of the transcript,
  // an answer whose source text must occur once in its segment, and the
  // review applied to the text with the marks moved as the store moves them
  // (a boundary inside the replaced text goes to its start or end).
  function correctionRoad(b: FakeBridge, st: ReturnType<typeof store>) {
    let review: { taskId: string; rows: { key: string; segmentId: number; wrong: string; correct: string }[] } | null = null;
    b.on("prepare_agent_correction", () => "/data/ai-corrections/agent_bridge/7.json")
      .on("read_agent_correction", () => JSON.stringify({ ai_result: null, hot_words: [], manuscript: "", schema_version: 1, segments: st.get().segments.map((x) => ({ id: x.id, text: x.text })), session_id: "7" }))
      .on("cancel_agent_correction", () => null)
      .on("import_agent_correction", (a) => {
        const doc = JSON.parse(String(a.content));
        if (doc.session_id !== "7") throw "Invalid AI correction parameters or result";
        const rows = (doc.ai_result.corrections as { segment_id: number; wrong: string; correct: string }[]).filter((c) => {
          const text = st.get().segments.find((x) => x.id === c.segment_id)?.text ?? "";
          return text.indexOf(c.wrong) >= 0 && text.indexOf(c.wrong, text.indexOf(c.wrong) + 1) < 0;
        });
        if (!rows.length) throw "The model returned corrections, but none matched the source subtitles. Retry or check the correction logs.";
        review = { taskId: "7", rows: rows.map((c, i) => ({ key: `${c.segment_id}:${i}`, segmentId: c.segment_id, wrong: c.wrong, correct: c.correct })) };
        return { ...review, workspaceId: 4, mediaFilePath: "/media/interviews/a.mp4", relativePath: "a.mp4", inputTokens: 0, outputTokens: 0 };
      })
      .on("apply_ai_correction", (a) => {
        for (const row of review?.rows.filter((r) => (a.selectedKeys as string[]).includes(r.key)) ?? []) {
          const seg = st.get().segments.find((x) => x.id === row.segmentId)!;
          const old = seg.text;
          const at = old.indexOf(row.wrong);
          seg.text = old.slice(0, at) + row.correct + old.slice(at + row.wrong.length);
          const move = (m: { startOffset: number; endOffset: number }) => shiftMark(m, at, at + row.wrong.length, row.correct.length);
          seg.deletedRanges = seg.deletedRanges.flatMap((m) => {
            const n = move(m);
            return n ? [{ ...m, ...n, text: seg.text.slice(n.startOffset, n.endOffset) }] : [];
          });
          // The word holding the change takes it (the texts differ in one place).
          let p = 0;
          while (p < old.length && old[p] === seg.text[p]) p++;
          let q = 0;
          while (q < old.length - p && old[old.length - 1 - q] === seg.text[seg.text.length - 1 - q]) q++;
          let pos = 0;
          for (const w of seg.words!) {
            const [from, to] = [pos, pos + w.word.length];
            if (p >= from && p < to) w.word = old.slice(from, p) + seg.text.slice(p, seg.text.length - q) + old.slice(old.length - q, to);
            pos = to;
          }
        }
        review = null;
        return null;
      });
  }

  it("corrects a word by typing: stored through the correction road, the marks kept, undone and done again", async () => {
    const { b, root, args } = await editor();
    const st = store(b);
    correctionRoad(b, st);
    // 在 达芬楚 中 在 达芬楚 中: the second 达芬楚 is not unique alone.
    const parts: [string, number, number][] = [["在", 0, 100], ["达芬楚", 100, 400], ["中", 400, 500], ["在", 500, 600], ["达芬楚", 600, 900], ["中", 900, 1000]];
    st.get().segments[0] = { ...st.get().segments[0], text: parts.map((x) => x[0]).join(""), words: parts.map(([word, s, e], i) => ({ id: 10 + i, word, startMs: s, endMs: e, confidence: null })) };
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    key(root.querySelector("[data-path='a.mp4']")!, "Enter");
    await settle();
    const word = (i: number) => root.querySelector<HTMLButtonElement>(`[data-key='w:1:${i}']`)!;
    const marks = () => st.get().segments[0].deletedRanges.map((r) => [r.startOffset, r.endOffset, r.text]);
    // The first 中 deleted: the correction's source text takes it along.
    word(2).click();
    key(word(2), "Delete");
    await settle();
    expect(marks()).toEqual([[4, 5, "中"]]);

    word(4).dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    await settle();
    const field = root.querySelector<HTMLInputElement>(".word-edit")!;
    expect(document.activeElement).toBe(field);
    expect([field.value, field.selectionStart, field.selectionEnd]).toEqual(["达芬楚", 0, 3]);
    field.value = " 达芬奇 ";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    key(field, "Enter");
    await settle();
    expect(b.named("prepare_agent_correction")[0].args).toEqual({ ...args, manuscript: "" });
    const answer = JSON.parse(String(b.named("import_agent_correction")[0].args.content));
    expect([answer.session_id, answer.ai_result]).toEqual(["7", { corrections: [{ segment_id: 1, wrong: "中在达芬楚中", correct: "中在达芬奇中" }] }]);
    expect(b.named("apply_ai_correction")[0].args).toEqual({ taskId: "7", selectedKeys: ["1:0"] });
    expect(st.get().segments[0].text).toBe("在达芬楚中在达芬奇中");
    // The store stretched the 中 mark over the whole replacement; it is put back.
    expect(b.named("unmark_transcript_text_ranges_deleted").at(-1)!.args).toEqual({ ...args, ranges: [{ segmentId: 1, startOffset: 4, endOffset: 10, text: "中在达芬奇中" }] });
    expect(marks()).toEqual([[4, 5, "中"]]);
    expect(word(4).textContent).toBe("达芬奇");
    expect(document.activeElement).toBe(word(4));
    expect(root.querySelector<HTMLButtonElement>("#undo")!.title).toBe("Undo: correct a word (Ctrl+Z)");

    ctrl("z");
    await settle();
    expect([st.get().segments[0].text, marks()]).toEqual(["在达芬楚中在达芬楚中", [[4, 5, "中"]]]);
    expect(JSON.parse(String(b.named("import_agent_correction").at(-1)!.args.content)).ai_result.corrections).toEqual([{ segment_id: 1, wrong: "达芬奇", correct: "达芬楚" }]);
    ctrl("z", true);
    await settle();
    expect([st.get().segments[0].text, marks()]).toEqual(["在达芬楚中在达芬奇中", [[4, 5, "中"]]]);

    // F2 opens the field too; Escape, or nothing new typed, stores nothing.
    const before = b.calls.length;
    word(0).focus();
    key(word(0), "F2");
    root.querySelector<HTMLInputElement>(".word-edit")!.value = "再";
    key(root.querySelector(".word-edit")!, "Escape");
    await settle();
    expect(root.querySelector(".word-edit")).toBeNull();
    expect(document.activeElement).toBe(word(0));
    key(word(0), "F2");
    key(root.querySelector(".word-edit")!, "Enter");
    await settle();
    expect(b.calls.slice(before).map((c) => c.cmd)).toEqual([]);
  });

  it("a correction the store refuses leaves no session or review behind and no edit to undo", async () => {
    const { b, root } = await editor();
    const st = store(b);
    correctionRoad(b, st);
    b.on("apply_ai_correction", (a) => {
      if ((a.selectedKeys as string[]).length) throw "Subtitles have changed. Run AI correction again.";
      return null;
    });
    const word = root.querySelector<HTMLButtonElement>("[data-key='w:1:2']")!; // "world"
    word.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    const field = root.querySelector<HTMLInputElement>(".word-edit")!;
    field.value = "word";
    key(field, "Enter");
    await settle();
    // The review made for it is dismissed (applied with no rows).
    expect(b.named("apply_ai_correction").map((c) => c.args.selectedKeys)).toEqual([["1:0"], []]);
    expect(root.querySelector(".status.error")!.textContent).toBe("Subtitles have changed. Run AI correction again.");
    expect(root.querySelector<HTMLButtonElement>("#undo")!.disabled).toBe(true);
    // An answer the store cannot match ends the session.
    b.on("import_agent_correction", () => {
      throw "Invalid AI correction parameters or result";
    });
    root.querySelector<HTMLElement>("[data-key='w:1:2']")!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    root.querySelector<HTMLInputElement>(".word-edit")!.value = "word";
    key(root.querySelector(".word-edit")!, "Enter");
    await settle();
    expect(b.named("cancel_agent_correction").map((c) => c.args)).toEqual([{ filePath: "/data/ai-corrections/agent_bridge/7.json" }]);
    expect(st.get().segments[0].text).toBe("hello big world");
  });

  it("shows a deleted pause as deleted after a split and a merge renamed its key", async () => {
    const { b, root } = await editor();
    const st = store(b);
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    key(root.querySelector("[data-path='a.mp4']")!, "Enter");
    await settle();
    const gap = (k: string) => root.querySelector<HTMLButtonElement>(`.gap[data-gap='${k}']`);
    for (const k of ["1:10", "1-2"]) {
      gap(k)!.focus();
      key(gap(k)!, "Delete");
      await settle();
    }
    expect(st.gaps()).toEqual(["1:10", "1-2"]);
    // Split after "hello": the pause after it now lies between the halves,
    // the one after the segment follows the right half.
    const hello = root.querySelector<HTMLButtonElement>("[data-word='10']")!;
    hello.focus();
    key(hello, "s");
    await settle();
    expect(st.gaps()).toEqual(["1-100", "100-2"]);
    expect(gap("1-100")!.classList.contains("deleted")).toBe(true);
    expect(gap("100-2")!.classList.contains("deleted")).toBe(true);
    // Merged back, both are where they were, still deleted.
    button(root, "Merge with next").click();
    await settle();
    expect(st.gaps()).toEqual(["1:10", "1-2"]);
    expect(gap("1:10")!.classList.contains("deleted")).toBe(true);
    expect(gap("1-2")!.classList.contains("deleted")).toBe(true);
  });

  it("chooses a range with Shift-click and Shift+arrows, pauses included, and deletes it as one edit", async () => {
    const { b, root, args } = await editor();
    const st = store(b);
    key(root.querySelector("[data-path='a.mp4']")!, "Enter");
    await settle();
    const item = (k: string) => root.querySelector<HTMLButtonElement>(`[data-key='${k}']`)!;
    item("w:1:0").click();
    item("w:1:2").dispatchEvent(new MouseEvent("click", { bubbles: true, shiftKey: true }));
    await settle();
    const chosen = () => [...root.querySelectorAll(".chosen")].map((e) => (e as HTMLElement).dataset.key);
    expect(chosen()).toEqual(["w:1:0", "g:1:10", "w:1:1", "w:1:2"]);
    // Shift+Right goes on over the pause between the segments.
    item("w:1:2").focus();
    document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", shiftKey: true, bubbles: true }));
    await settle();
    expect(chosen()).toEqual(["w:1:0", "g:1:10", "w:1:1", "w:1:2", "g:1-2"]);
    expect((document.activeElement as HTMLElement).dataset.key).toBe("g:1-2");
    document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft", shiftKey: true, bubbles: true }));
    document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft", shiftKey: true, bubbles: true }));
    await settle();
    expect(chosen()).toEqual(["w:1:0", "g:1:10", "w:1:1"]);
    key(document.activeElement!, "Delete");
    await settle();
    expect(b.named("mark_transcript_text_ranges_deleted").at(-1)!.args).toEqual({ ...args, ranges: [{ segmentId: 1, startOffset: 0, endOffset: 9, text: "hello big" }] });
    expect(st.gaps()).toEqual(["1:10"]);
    // Deleted words and pauses are struck and dimmed.
    expect([...root.querySelectorAll(".word.deleted, .gap.deleted")].map((e) => e.textContent)).toEqual(["hello", "pause 1.0 s", "big"]);
    ctrl("z");
    await settle();
    expect([deletedTexts(st.get()), st.gaps()]).toEqual([[], []]);
  });

  it("reviews the AI's duplicate takes: applied as deletion marks of the named segments, or dismissed", async () => {
    const { b, root, args } = await editor();
    button(root, "AI duplicate takes").click();
    await settle();
    const request = b.named("identify_duplicate_segments")[0].args as { request: { segments: { text: string }[]; useCustomLlmEndpoint: boolean } };
    expect(request.request.segments.map((s) => s.text)).toEqual(["hello big world", "again"]);
    expect(request.request.useCustomLlmEndpoint).toBe(true);
    const panel = root.querySelector("#duplicate-review")!;
    expect(panel.textContent).toContain("cutting 1 passages");
    root.querySelector<HTMLButtonElement>("#duplicate-apply")!.click();
    await settle();
    expect(b.named("mark_transcript_text_ranges_deleted").at(-1)!.args).toEqual({ ...args, ranges: [{ segmentId: 2, startOffset: 0, endOffset: 5, text: "again" }] });
    expect(root.querySelector("#duplicate-review")).toBeNull();
    button(root, "AI duplicate takes").click();
    await settle();
    const marks = b.named("mark_transcript_text_ranges_deleted").length;
    root.querySelector<HTMLButtonElement>("#duplicate-dismiss")!.click();
    await settle();
    expect(b.named("mark_transcript_text_ranges_deleted").length).toBe(marks);
    expect(root.querySelector("#duplicate-review")).toBeNull();
  });

  it("lists the AI's highlights after their task: one applied as highlighted text, one dismissed; an agent's result applied", async () => {
    const { b, root, args } = await editor();
    const hl = (id: number, startMs: number, endMs: number, title: string) => ({ id, startMs, endMs, score: 0.8, highlightType: "quote", title, reason: "llm_highlight", contentScore: null, emotionScore: null, audioScore: null, visualScore: null, noveltyScore: null, contextScore: null, socialScore: null, reactionScore: null, source: "llm" });
    let stored = [hl(7, 0, 2000, "hello big world"), hl(8, 3000, 3400, "again")];
    b.on("list_workspace_video_highlights", () => stored)
      .on("enqueue_ai_highlight_detection_task", () => "12")
      .on("mark_transcript_text_ranges_highlighted", () => record())
      .on("delete_workspace_video_highlights", (a) => ((stored = stored.filter((x) => !(a.highlightIds as number[]).includes(x.id))), 1))
      .on("prepare_agent_highlights", () => "/media/interviews/.brelvo/agent_bridge/1-2.json")
      .on("read_agent_highlights", () => '{"session_id":"1-2","highlight_result":[]}')
      .on("apply_agent_highlights", () => 0)
      .on("cancel_agent_highlights", () => null);
    root.querySelector<HTMLInputElement>("#ai-highlight-rules")!.value = "jokes";
    button(root, "Find highlights").click();
    await settle();
    expect(b.named("enqueue_ai_highlight_detection_task")[0].args).toEqual({ ...args, authToken: "", customHighlightRules: "jokes" });
    b.fire("task-execution-completed", { taskId: "12", taskType: "ai_highlight_detection", workspaceId: 4, mediaFilePath: args.mediaFilePath, relativePath: null, outcome: null });
    await settle();
    expect(b.named("list_workspace_video_highlights").at(-1)!.args).toEqual({ workspaceId: 4, relativePath: "a.mp4" });
    const rows = [...root.querySelectorAll<HTMLElement>("#ai-highlight-list .ai-highlight")];
    expect(rows.map((r) => r.querySelector(".ai-highlight-title")!.textContent)).toEqual(["hello big world", "again"]);
    rows[0].querySelector<HTMLButtonElement>(".highlight-apply")!.click();
    await settle();
    expect(b.named("mark_transcript_text_ranges_highlighted")[0].args).toEqual({ ...args, ranges: [{ segmentId: 1, startOffset: 0, endOffset: 15, text: "hello big world" }] });
    expect(root.querySelector("[data-highlight='7']")!.classList.contains("applied")).toBe(true);
    root.querySelector<HTMLButtonElement>("[data-highlight='8'] .highlight-dismiss")!.click();
    await settle();
    expect(b.named("delete_workspace_video_highlights")[0].args).toEqual({ workspaceId: 4, relativePath: "a.mp4", highlightIds: [8] });
    expect(root.querySelector("[data-highlight='8']")).toBeNull();
    // The agent's road: the bridge file's path is shown and its text applied.
    button(root, "Hand the highlights to an AI agent").click();
    await settle();
    expect(root.querySelector("#agent-highlights-path")!.textContent).toBe("/media/interviews/.brelvo/agent_bridge/1-2.json");
    root.querySelector<HTMLButtonElement>("#agent-highlights-apply")!.click();
    await settle();
    expect(b.named("apply_agent_highlights")[0].args).toEqual({ filePath: "/media/interviews/.brelvo/agent_bridge/1-2.json", resultContent: '{"session_id":"1-2","highlight_result":[]}' });
    // Duplicate takes by the same road: the ranges come back as marks, and the
    // transcript is read again.
    b.on("prepare_agent_duplicates", () => "/media/interviews/.brelvo/agent_bridge/1-3.json").on("apply_agent_duplicates", () => 1);
    const reads = b.named("get_media_transcript").length;
    button(root, "Hand the duplicate takes to an AI agent").click();
    await settle();
    expect(b.named("prepare_agent_duplicates")[0].args).toEqual({ ...args, customRules: "jokes" });
    root.querySelector<HTMLButtonElement>("#agent-highlights-apply")!.click();
    await settle();
    expect(b.named("apply_agent_duplicates")[0].args).toEqual({ filePath: "/media/interviews/.brelvo/agent_bridge/1-3.json", resultContent: '{"session_id":"1-2","highlight_result":[]}' });
    expect(b.named("get_media_transcript").length).toBe(reads + 1);
  });

  it("exports a timeline of what is not deleted and reveals the written file", async () => {
    const { b, root } = await editor();
    b.on("export_timeline", (a) => ({ outputFilePath: "/media/interviews/a.fcpxml", format: (a.request as { format: string }).format }))
      .on("open_workspace_in_file_manager", () => null)
      .on("plugin:dialog|save", (a) => (a.options as { defaultPath: string }).defaultPath.replace("a.fcpxml", "cut.fcpxml"));
    root.querySelector<HTMLButtonElement>(".gap[data-gap='1:10']")!.click();
    key(root.querySelector(".gap[data-gap='1:10']")!, "Delete");
    await settle();
    const format = root.querySelector<HTMLSelectElement>("#timeline-format")!;
    format.value = "fcpxml";
    root.querySelector<HTMLInputElement>("#timeline-name")!.value = "Rough cut";
    // A redraw of the transcript keeps the choices.
    const find = root.querySelector<HTMLInputElement>("#transcript-find")!;
    find.value = "big";
    find.dispatchEvent(new Event("input"));
    expect(root.querySelector<HTMLSelectElement>("#timeline-format")).toBe(format);
    root.querySelector<HTMLButtonElement>("#export-timeline")!.click();
    await settle();
    // Where it goes is asked first, beside the media.
    expect(b.named("plugin:dialog|save")[0].args).toEqual({ options: { defaultPath: "/media/interviews/a.fcpxml", title: "Export timeline", filters: [{ name: "FCPXML", extensions: ["fcpxml"] }] } });
    expect(b.named("export_timeline")[0].args).toEqual({
      request: { mediaFilePath: "/media/interviews/a.mp4", outputFilePath: "/media/interviews/cut.fcpxml", timelineName: "Rough cut", mode: "delete", segments: [{ start: "0.4", end: "1.4" }], format: "fcpxml" },
    });
    expect(root.querySelector("#timeline-written")!.textContent).toBe("Timeline written to /media/interviews/a.fcpxml");
    const reveal = root.querySelector<HTMLButtonElement>("#reveal-timeline")!;
    expect(reveal.hidden).toBe(false);
    reveal.click();
    await settle();
    expect(b.named("open_workspace_in_file_manager")[0].args).toEqual({ workspaceId: 4, relativePath: "a.fcpxml" });
    // The next export clears the line at once; one left unanswered in the
    // dialog exports nothing.
    b.on("plugin:dialog|save", () => null);
    root.querySelector<HTMLButtonElement>("#export-timeline")!.click();
    await settle();
    expect(root.querySelector<HTMLElement>("#timeline-written")!.hidden).toBe(true);
    expect(b.named("export_timeline")).toHaveLength(1);
  });

  it("exports the chosen words at once, with their progress on the panel", async () => {
    const { b, root } = await editor();
    let finish: (v: unknown) => void = () => {};
    b.on("plugin:dialog|save", (a) => (a.options as { defaultPath: string }).defaultPath).on("export_media", () => new Promise((r) => (finish = r)));
    root.querySelector<HTMLElement>("[data-key='w:1:0']")!.click();
    await settle();
    const what = root.querySelector<HTMLSelectElement>("#export-what")!;
    what.value = "chosen";
    what.dispatchEvent(new Event("change"));
    root.querySelector<HTMLButtonElement>("#export-media")!.click();
    await settle();
    const request = b.named("export_media")[0].args.request as { mode: string; outputFilePath: string; segments: unknown[] };
    expect(request.mode).toBe("highlight");
    expect(request.outputFilePath).toBe("/media/interviews/a-cut.mp4");
    expect(request.segments).toHaveLength(1);
    b.fire("media-export-progress", { progressPercent: 55, phase: "rendering", message: "", outputFilePath: null });
    await settle();
    expect(root.querySelector("#export-written")!.textContent).toBe("Exporting… 55%");
    finish({ outputFilePath: "/media/interviews/a-cut.mp4", format: "mp4" });
    await settle();
    expect(root.querySelector("#export-written")!.textContent).toBe("Exported to /media/interviews/a-cut.mp4");
    expect(b.named("enqueue_transcript_selection_export_task")).toHaveLength(0);
  });

  it("exports the kept ranges as a task and reveals the written file", async () => {
    const { b, root } = await editor();
    let stored = false;
    b.on("enqueue_transcript_selection_export_task", () => "9")
      .on("list_task_executions", () =>
        stored ? [{ id: "9", taskType: "transcript_selection_export", status: "completed", progress: 1, resultJson: '{"format":"wav","outputFilePath":"/media/interviews/a-cut.wav"}' }] : [],
      )
      .on("reveal_exported_file_in_file_manager", () => null)
      .on("plugin:dialog|save", (a) => (a.options as { defaultPath: string }).defaultPath);
    root.querySelector<HTMLButtonElement>(".gap[data-gap='1:10']")!.click();
    key(root.querySelector(".gap[data-gap='1:10']")!, "Delete");
    await settle();
    // From the transcript editor to the export panel, the kept ranges chosen.
    root.querySelector<HTMLButtonElement>("#export-kept")!.click();
    expect(root.querySelector<HTMLSelectElement>("#export-what")!.value).toBe("kept");
    const format = root.querySelector<HTMLSelectElement>("#export-format")!;
    format.value = "wav";
    format.dispatchEvent(new Event("change"));
    expect(root.querySelector<HTMLInputElement>("#export-output")!.value).toBe("/media/interviews/a-cut.wav");
    root.querySelector<HTMLButtonElement>("#export-media")!.click();
    await settle();
    expect(b.named("enqueue_transcript_selection_export_task")[0].args).toEqual({
      workspaceId: 4,
      request: { mediaFilePath: "/media/interviews/a.mp4", outputFilePath: "/media/interviews/a-cut.wav", mode: "delete", segments: [{ start: "0.4", end: "1.4" }], resolution: null, bitrate: null, format: "wav" },
    });
    expect(root.querySelector("#export-written")!.textContent).toBe("Export started: its progress is in the task list");
    stored = true;
    await b.emit("task-execution-completed", { taskId: "9", taskType: "transcript_selection_export", workspaceId: 4, mediaFilePath: "/media/interviews/a.mp4", relativePath: null, outcome: null });
    await settle();
    expect(root.querySelector("#export-written")!.textContent).toBe("Exported to /media/interviews/a-cut.wav");
    const reveal = root.querySelector<HTMLButtonElement>("#reveal-export")!;
    expect(reveal.hidden).toBe(false);
    reveal.click();
    await settle();
    expect(b.named("reveal_exported_file_in_file_manager")[0].args).toEqual({ path: "/media/interviews/a-cut.wav" });
    expect(b.named("plugin:dialog|save")[0].args).toEqual({ options: { defaultPath: "/media/interviews/a-cut.wav", title: "Output file", filters: [{ name: "WAV", extensions: ["wav"] }] } });
    // A new export: the last one's line goes before the dialog answers.
    b.on("plugin:dialog|save", () => null);
    root.querySelector<HTMLButtonElement>("#export-media")!.click();
    await settle();
    expect(root.querySelector<HTMLElement>("#export-written")!.hidden).toBe(true);
    expect(b.named("enqueue_transcript_selection_export_task")).toHaveLength(1);
  });

  it("sends highlight mode with nothing chosen and shows the export's error in Chinese", async () => {
    const { b, root } = await editor("zh");
    expect(root.querySelector("#export-timeline")!.textContent).toBe("导出时间线");
    root.querySelector<HTMLSelectElement>("#timeline-mode")!.value = "highlight";
    b.on("export_timeline", () => {
      throw "Highlight mode requires at least one segment";
    }).on("plugin:dialog|save", (a) => (a.options as { defaultPath: string }).defaultPath);
    root.querySelector<HTMLButtonElement>("#export-timeline")!.click();
    await settle();
    expect(b.named("export_timeline").at(-1)!.args).toMatchObject({ request: { mode: "highlight", segments: [] } });
    expect(root.querySelector(".status.error")!.textContent).toBe("高光模式至少需要一个片段");
    expect(root.querySelector<HTMLElement>("#timeline-written")!.hidden).toBe(true);
  });

  it("finds a word in the transcript", async () => {
    const { root } = await editor();
    const find = root.querySelector<HTMLInputElement>("#transcript-find")!;
    find.focus();
    find.value = "WOR";
    find.dispatchEvent(new Event("input"));
    expect([...root.querySelectorAll(".word.hit")].map((w) => w.textContent)).toEqual(["world"]);
    expect(root.querySelector("#find-count")!.textContent).toBe("Hits: 1");
    expect(document.activeElement).toBe(root.querySelector("#transcript-find"));
  });
});

describe("subtitle search", () => {
  const hit = { segmentId: 2, mediaFileId: 1, relativePath: "a.mp4", fileName: "a.mp4", startMs: 3000, endMs: 3400, text: "again and again", speakerId: 7, speakerName: "Ann", emotions: [], audioEvents: [], vectorDistance: 0.2, rerankScore: 1.5 };
  const transcript = (): StoredTranscriptRecord => ({
    transcriptId: 1, mediaFileId: 1, language: "en", status: "completed", plainText: "", speakers: [], updatedAt: 0,
    segments: [1, 2].map((id) => ({ id, segmentIndex: id, speakerId: null, speakerName: null, startMs: id * 1000, endMs: id * 1000 + 400, text: `s${id}`, deletedRanges: [], highlightedRanges: [], words: [] })),
  });

  const answer = (results: unknown[], searchKind = "words_and_meaning_reranked") => ({ searchKind, results });
  async function searchPage(lang = "en", search: (a: Record<string, unknown>) => unknown = () => answer([hit])) {
    const b = new FakeBridge({
      load_preferences: () => prefs(lang),
      list_workspaces: () => [ws],
      list_workspace_tree: () => ({ rootName: "interviews", rootPath: ws.localPath, generatedAt: 0, nodes: [file("a.mp4"), file("b.wav")] }),
      list_task_executions: () => [],
      get_app_version: () => "2.7.1",
      get_default_quick_pane_shortcut: () => "Command+Shift+.",
      get_workspace_media_index_asset: () => null,
      get_media_transcript: () => transcript(),
      get_transcript_deleted_gap_keys: () => [],
      get_workspace_subtitle_search_facets: () => ({
        speakers: [{ id: 7, label: "Ann" }],
        emotions: [{ value: "happy", label: "Happy" }],
        audioEvents: [{ value: "laughter", label: "Laughter" }],
      }),
      search_workspace_subtitles: search,
    });
    const root = await openPage("./main", b);
    root.querySelector<HTMLButtonElement>("#subtitle-search")!.click();
    await settle();
    return { b, root };
  }
  const options = (root: HTMLElement, id: string) => [...root.querySelectorAll<HTMLOptionElement>(`#${id} option`)].map((o) => [o.value, o.textContent]);

  it("fills the filters from the facets and sends the chosen filters with their types", async () => {
    const { b, root } = await searchPage();
    expect(b.named("get_workspace_subtitle_search_facets")[0].args).toEqual({ workspaceId: 4 });
    expect(options(root, "subtitle-speaker")).toEqual([["", "Any"], ["7", "Ann"]]);
    expect(options(root, "subtitle-emotion")).toEqual([["", "Any"], ["happy", "Happy"]]);
    expect(options(root, "subtitle-event")).toEqual([["", "Any"], ["laughter", "Laughter"]]);
    const query = root.querySelector<HTMLInputElement>("#subtitle-query")!;
    query.value = "  again ";
    button(root, "Search").click();
    await settle();
    expect(b.named("search_workspace_subtitles")[0].args).toEqual({
      request: { workspaceId: 4, query: "again", speakerId: null, emotion: null, audioEventId: null, onlyHighlights: false, limit: null },
    });
    root.querySelector<HTMLSelectElement>("#subtitle-speaker")!.value = "7";
    root.querySelector<HTMLSelectElement>("#subtitle-emotion")!.value = "happy";
    root.querySelector<HTMLSelectElement>("#subtitle-event")!.value = "laughter";
    root.querySelector<HTMLInputElement>("#subtitle-highlights")!.checked = true;
    key(query, "Enter");
    await settle();
    expect(b.named("search_workspace_subtitles")[1].args).toEqual({
      request: { workspaceId: 4, query: "again", speakerId: 7, emotion: "happy", audioEventId: "laughter", onlyHighlights: true, limit: null },
    });
    // A blank query sends nothing.
    query.value = "  ";
    key(query, "Enter");
    await settle();
    expect(b.named("search_workspace_subtitles")).toHaveLength(2);
  });

  it("lists the hits and opens the file's transcript at the hit", async () => {
    const { b, root } = await searchPage();
    root.querySelector<HTMLInputElement>("#subtitle-query")!.value = "again";
    button(root, "Search").click();
    await settle();
    const row = root.querySelector<HTMLElement>("#subtitle-hits .subtitle-hit")!;
    expect([".hit-text", ".hit-file", ".hit-time"].map((c) => row.querySelector(c)!.textContent)).toEqual(["again and again", "a.mp4", "0:03.0 – 0:03.4"]);
    row.click();
    await settle();
    expect(b.named("get_media_transcript").at(-1)!.args).toEqual({ workspaceId: 4, mediaFilePath: "/media/interviews/a.mp4" });
    expect(root.querySelector("#details-name")!.textContent).toBe("a.mp4");
    expect([...root.querySelectorAll(".segment.current")].map((s) => (s as HTMLElement).dataset.segment)).toEqual(["2"]);
  });

  it("narrows the hits to one file with the file facet", async () => {
    const other = { ...hit, segmentId: 9, relativePath: "b.wav", fileName: "b.wav", text: "again later" };
    const { b, root } = await searchPage("en", () => answer([hit, other]));
    root.querySelector<HTMLInputElement>("#subtitle-query")!.value = "again";
    button(root, "Search").click();
    await settle();
    expect(options(root, "subtitle-file")).toEqual([["", "Any"], ["a.mp4", "a.mp4"], ["b.wav", "b.wav"]]);
    const file = root.querySelector<HTMLSelectElement>("#subtitle-file")!;
    file.value = "b.wav";
    file.dispatchEvent(new Event("change"));
    await settle();
    expect([...root.querySelectorAll("#subtitle-hits .hit-text")].map((e) => e.textContent)).toEqual(["again later"]);
    expect(b.named("search_workspace_subtitles")).toHaveLength(1);
  });

  it("shows the word-and-vector order at once and the reranked order when it is ready", async () => {
    const first = { ...hit, segmentId: 5, text: "again at first", rerankScore: null };
    const reranked = { ...hit, segmentId: 6, text: "again, reranked" };
    let answerNow: (v: unknown) => void = () => {};
    let fire: () => void = () => {};
    const { b, root } = await searchPage("en", (a) => {
      const request = a.request as { workspaceId: number; query: string };
      fire = () => {
        // Another search's order, then this one's.
        b.fire("workspace-subtitle-search-preliminary", { workspaceId: request.workspaceId, query: "other", searchKind: "words_and_meaning_reranked", results: [hit] });
        b.fire("workspace-subtitle-search-preliminary", { workspaceId: request.workspaceId, query: request.query, searchKind: "words_and_meaning_reranked", results: [first] });
      };
      return new Promise((resolve) => (answerNow = resolve));
    });
    root.querySelector<HTMLInputElement>("#subtitle-query")!.value = "again";
    button(root, "Search").click();
    await settle();
    expect(root.querySelector("#subtitle-hits")).toBeNull();
    fire();
    await settle();
    const texts = () => [...root.querySelectorAll("#subtitle-hits .hit-text")].map((e) => e.textContent);
    expect(texts()).toEqual(["again at first"]);
    expect(root.querySelector("#subtitle-reranking")!.textContent).toBe("Found by words and meaning; the reranker is ordering them…");
    answerNow(answer([reranked]));
    await settle();
    expect(texts()).toEqual(["again, reranked"]);
    expect(root.querySelector("#subtitle-reranking")).toBeNull();
    expect(root.querySelector("#subtitle-search-kind")!.textContent).toBe("Searched by words and meaning, ranked by the reranker.");
    // A late first order of a search that already answered changes nothing.
    fire();
    await settle();
    expect(texts()).toEqual(["again, reranked"]);
  });

  it("says where the hits would be that some subtitles were embedded by another model", async () => {
    const notice = "Some subtitles of this workspace were embedded by another model, not e5: the search by meaning leaves them out until the workspace is indexed again.";
    const { root } = await searchPage("en", () => ({ ...answer([hit]), otherModel: notice }));
    root.querySelector<HTMLInputElement>("#subtitle-query")!.value = "again";
    root.querySelector<HTMLButtonElement>("#subtitle-go")!.click();
    await settle();
    expect(root.querySelector("#subtitles-box #subtitle-other-model")!.textContent).toBe(notice);
    expect(root.querySelector("#subtitle-hits")).not.toBeNull();
  });

  it("says when nothing matched", async () => {
    const { root } = await searchPage("en", () => answer([]));
    root.querySelector<HTMLInputElement>("#subtitle-query")!.value = "nothing";
    button(root, "Search").click();
    await settle();
    expect(root.querySelector("#no-subtitle-hits")!.textContent).toBe("No subtitle matches.");
  });

  it.each([
    ["en", "words", "Searched by words only: the search models are not installed."],
    ["en", "words_reranked", "Searched by words, ranked by the reranker."],
    ["en", "words_and_meaning", "Searched by words and meaning."],
    ["en", "words_and_meaning_reranked", "Searched by words and meaning, ranked by the reranker."],
    ["zh", "words", "仅按字词搜索：未安装搜索模型。"],
    ["zh", "words_and_meaning_reranked", "按字词和语义搜索，并由重排序模型排序。"],
  ])("says which kind of search answered (%s, %s)", async (lang, kind, shown) => {
    const { root } = await searchPage(lang, () => answer([hit], kind));
    expect(root.querySelector("#subtitle-search-kind")).toBeNull();
    root.querySelector<HTMLInputElement>("#subtitle-query")!.value = "again";
    root.querySelector<HTMLButtonElement>("#subtitle-go")!.click();
    await settle();
    expect(root.querySelector("#subtitles-box #subtitle-search-kind")!.textContent).toBe(shown);
  });

  it.each([
    ["en", "Subtitle vectorization failed: model missing", "Subtitle vectorization failed: model missing"],
    ["zh", "Audio file does not exist: /media/interviews/b.wav", "音频文件不存在：/media/interviews/b.wav"],
  ])("shows a failed search's error in the region (%s)", async (lang, thrown, shown) => {
    const { root } = await searchPage(lang, () => {
      throw thrown;
    });
    root.querySelector<HTMLInputElement>("#subtitle-query")!.value = "again";
    root.querySelector<HTMLButtonElement>("#subtitle-go")!.click();
    await settle();
    expect(root.querySelector("#subtitles-box #subtitle-error")!.textContent).toBe(shown);
    expect(root.querySelector("#subtitle-hits")).toBeNull();
  });
});

describe("batch work and the file manager", () => {
  function dir(relativePath: string, children: WorkspaceTreeNode[]): WorkspaceTreeNode {
    return { ...file(relativePath), isDirectory: true, children };
  }
  const shoot = [dir("day1", [file("day1/a.mp4"), file("day1/b.wav")]), file("c.mov"), file("d.mp3"), file("notes.txt")];
  function bridge(indexed: string[] = ["day1/a.mp4", "day1/b.wav", "c.mov", "d.mp3"]) {
    return new FakeBridge({
      load_preferences: () => prefs("en"),
      list_workspaces: () => [ws],
      list_workspace_tree: () => ({ rootName: "interviews", rootPath: ws.localPath, generatedAt: 0, nodes: shoot }),
      list_task_executions: () => [],
      list_indexed_workspace_media_paths: () => indexed,
      list_workspace_category_videos: () => [],
      get_workspace_media_index_asset: () => null,
      get_app_version: () => "2.7.1",
      get_default_quick_pane_shortcut: () => "CommandOrControl+Shift+.",
      get_media_transcript: () => null,
      create_workspace_file_index: (a) => ({ workspaceId: 4, discoveredCount: 1, indexedCount: 1, createdCount: 0, updatedCount: 1, failedCount: 0, failures: [], items: [{ mediaFileId: 1, relativePath: a.relativePath, mediaType: "video", status: "updated", derivedAudioPath: null }] }),
      create_workspace_lightweight_indexes: (a) => ({ workspaceId: 4, discoveredCount: (a.relativePaths as string[]).length, indexedCount: (a.relativePaths as string[]).length, createdCount: 1, updatedCount: 0, failedCount: 0, failures: [], items: [] }),
      create_workspace_indexes: () => ({ workspaceId: 4, discoveredCount: 2, indexedCount: 1, createdCount: 0, updatedCount: 1, failedCount: 1, failures: [{ filePath: "/media/interviews/c.mov", message: "bad" }], items: [] }),
      enqueue_local_transcription_task: () => "t1",
    });
  }
  // The stand-in with c.mov indexed as a video of 3 s, without shots.
  const videoBridge = (shots: unknown[] = []) =>
    bridge()
      .on("get_workspace_media_index_asset", () => ({ mediaFileId: 1, relativePath: "c.mov", mediaType: "video", durationMs: 3000, derivedAudioPath: null, peaksJsonPath: null, metadata: {} }))
      .on("list_workspace_video_shots", () => shots)
      .on("list_workspace_sound_events", () => [])
      .on("list_workspace_emotion_clips", () => []);
  const click = (el: Element, mods: MouseEventInit = {}) => el.dispatchEvent(new MouseEvent("click", { bubbles: true, ...mods }));
  const rowOf = (root: HTMLElement, path: string) => root.querySelector<HTMLElement>(`.tree [data-path='${path}']`)!;

  it("indexes the files chosen with Ctrl- and Shift-click, one after another, with the batch's row", async () => {
    const b = bridge();
    const root = await openPage("./main", b);
    const chosen = () => [...root.querySelectorAll(".tree [data-chosen='true']")].map((e) => (e as HTMLElement).dataset.path);
    click(rowOf(root, "day1"));
    await settle();
    click(rowOf(root, "day1/b.wav"));
    await settle();
    click(rowOf(root, "d.mp3"), { shiftKey: true });
    expect(chosen()).toEqual(["day1/b.wav", "c.mov", "d.mp3"]);
    click(rowOf(root, "c.mov"), { ctrlKey: true });
    expect(chosen()).toEqual(["day1/b.wav", "d.mp3"]);
    click(rowOf(root, "c.mov"), { ctrlKey: true });
    await settle();
    expect(chosen()).toEqual(["day1/b.wav", "c.mov", "d.mp3"]);
    expect(root.querySelector("#batch-count")!.textContent).toBe("3 files chosen");
    button(root, "Index 3 files").click();
    await settle();
    await vi.waitFor(() => expect(b.named("create_workspace_file_index")).toHaveLength(3));
    expect(b.named("create_workspace_file_index").map((c) => c.args)).toEqual([
      { workspaceId: 4, relativePath: "day1/b.wav" },
      { workspaceId: 4, relativePath: "c.mov" },
      { workspaceId: 4, relativePath: "d.mp3" },
    ]);
    await vi.waitFor(() => expect(root.querySelector("#batch-task .task-status")!.textContent).toBe("Completed"));
    expect(root.querySelector("#batch-task .task-file")!.textContent).toBe("3 of 3 files");
    expect(root.querySelector("#batch-task .task-percent")!.textContent).toBe("100%");
    // The choice is over once its work has started.
    expect(root.querySelector("#batch-count")).toBeNull();
  });

  it("transcribes a folder's media files from its context menu", async () => {
    const b = bridge();
    const root = await openPage("./main", b);
    rowOf(root, "day1").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
    await settle();
    const overlay = document.querySelector(".overlay")!;
    const select = overlay.querySelector("select")!;
    select.value = "transcribe";
    select.dispatchEvent(new Event("change"));
    overlay.querySelector<HTMLButtonElement>("button.primary")!.click();
    await settle();
    await vi.waitFor(() => expect(b.named("enqueue_local_transcription_task")).toHaveLength(2));
    expect(b.named("enqueue_local_transcription_task").map((c) => c.args.mediaFilePath)).toEqual(["/media/interviews/day1/a.mp4", "/media/interviews/day1/b.wav"]);
    expect(root.querySelector(".status")!.textContent).toBe("2 files added to the task list.");
  });

  it("indexes the new files lightly when the workspace opens, and every video on request", async () => {
    const b = bridge(["day1/a.mp4"]);
    const root = await openPage("./main", b);
    await vi.waitFor(() => expect(b.named("create_workspace_lightweight_indexes")).toHaveLength(1));
    expect(b.named("create_workspace_lightweight_indexes")[0].args).toEqual({ workspaceId: 4, relativePaths: ["day1/b.wav", "c.mov", "d.mp3"] });
    await vi.waitFor(() => expect(root.querySelector("#batch-task .task-file")!.textContent).toBe("3 of 3 files"));
    button(root, "Index all videos").click();
    await vi.waitFor(() => expect(b.named("create_workspace_indexes")).toHaveLength(1));
    await vi.waitFor(() => expect(root.querySelector("#batch-task .task-error")!.textContent).toBe("1 failed"));
    // "Clear finished" takes the batch's ended row too.
    button(root, "Clear finished").click();
    await settle();
    expect(root.querySelector("#batch-task")).toBeNull();
  });

  it("names the skipped steps of a completed index on its row", async () => {
    const b = bridge().on("list_task_executions", () => [
      { id: "t5", projectSpaceId: 4, taskType: "workspace_index", status: "completed", engineName: null, parametersJson: '{"relativePath":"c.mov"}', resultJson: '{"failedCount":0,"skippedSteps":[{"step":"emotions","state":"skipped","modelFile":"e.gguf","message":"Speaker emotions need the model e.gguf; they were skipped"}]}', errorMessage: null, progress: 1, queuedAt: null, startedAt: null, completedAt: null, createdAt: 0, updatedAt: 0 },
    ]);
    const root = await openPage("./main", b);
    const notice = root.querySelector("[data-task='t5'] .task-notice")!;
    expect(notice.textContent).toBe("Skipped: Speaker emotions need the model e.gguf; they were skipped");
    expect(root.querySelector("[data-task='t5'] .task-status")!.textContent).toBe("Completed");
  });

  it("asks once where an export goes and adds the format's extension to a bare name", async () => {
    const b = videoBridge()
      .on("plugin:dialog|save", () => "/media/interviews/take two")
      .on("enqueue_clip_composition_task", () => "9");
    const root = await openPage("./main", b);
    click(rowOf(root, "c.mov"));
    await settle();
    root.querySelector<HTMLButtonElement>("#export-choose")!.click();
    await settle();
    expect(root.querySelector<HTMLInputElement>("#export-output")!.value).toBe("/media/interviews/take two.mp4");
    root.querySelector<HTMLButtonElement>("#export-media")!.click();
    await settle();
    expect(b.named("plugin:dialog|save")).toHaveLength(1);
    expect((b.named("enqueue_clip_composition_task")[0].args.request as { outputFilePath: string }).outputFilePath).toBe("/media/interviews/take two.mp4");
    // The next export asks again.
    root.querySelector<HTMLButtonElement>("#export-media")!.click();
    await settle();
    expect(b.named("plugin:dialog|save")).toHaveLength(2);
  });

  it("exports one shot at once into the folder picked, with its progress on the panel", async () => {
    const shot = { id: 2, shotIndex: 1, startMs: 1600, endMs: 3200, asrText: null, isHighlighted: false, segmentSource: "scene", summary: null, scenePrimary: null, primaryAction: null, shotSize: null, ocrText: null, schemaVersion: null, visualModel: null, thumbnailPath: null, faceClusterIds: [] };
    let finish: (v: unknown) => void = () => {};
    const b = videoBridge([shot])
      .on("plugin:dialog|open", () => "/media/interviews/picked")
      .on("export_shots", () => new Promise((r) => (finish = r)));
    const root = await openPage("./main", b);
    click(rowOf(root, "c.mov"));
    await settle();
    button(root, "Export").click();
    await settle();
    expect((b.named("plugin:dialog|open")[0].args.options as { directory: boolean }).directory).toBe(true);
    expect(b.named("export_shots")[0].args).toEqual({ request: { mediaFilePath: "/media/interviews/c.mov", outputDirectory: "/media/interviews/picked", fileName: "c", mergeShots: false, shots: [{ shotIndex: 1, startMs: 1600, endMs: 3200 }] } });
    b.fire("shot-export-progress", { progressPercent: 40, currentShot: 1, totalShots: 1, message: "" });
    await settle();
    expect(root.querySelector("#export-written")!.textContent).toBe("Exporting… 40%");
    finish({ outputFilePaths: ["/media/interviews/picked/c_2.mp4"] });
    await settle();
    expect(root.querySelector("#export-written")!.textContent).toBe("Exported to /media/interviews/picked/c_2.mp4");
    expect(b.named("enqueue_clip_multiple_export_task")).toHaveLength(0);
  });

  it("saves a frame to the file named in the save dialog, a PNG", async () => {
    const b = videoBridge()
      .on("plugin:dialog|save", () => "/media/interviews/stills/cover")
      .on("export_video_frame", (a) => (a.request as { outputFilePath: string }).outputFilePath);
    const root = await openPage("./main", b);
    click(rowOf(root, "c.mov"));
    await settle();
    const at = root.querySelector<HTMLInputElement>("#frame-time")!;
    at.value = "1.5";
    root.querySelector<HTMLButtonElement>("#export-frame")!.click();
    await settle();
    expect(b.named("plugin:dialog|save")[0].args).toEqual({ options: { defaultPath: "/media/interviews/c_00-00-01-500.png", title: "Save frame as PNG", filters: [{ name: "PNG", extensions: ["png"] }] } });
    expect(b.named("export_video_frame")[0].args).toEqual({ request: { mediaFilePath: "/media/interviews/c.mov", outputDirectory: "/media/interviews/stills", timestampSeconds: 1.5, outputFilePath: "/media/interviews/stills/cover.png" } });
    expect(root.querySelector("#export-written")!.textContent).toBe("Exported to /media/interviews/stills/cover.png");
  });

  it("says plainly when no file manager can show a file", async () => {
    const b = bridge().on("open_workspace_in_file_manager", () => {
      throw "gio: file:///media/interviews/c.mov: No application is registered as handling this file";
    });
    const root = await openPage("./main", b);
    click(rowOf(root, "c.mov"));
    await settle();
    button(root, "Show in file manager").click();
    await settle();
    expect(root.querySelector(".status.error")!.textContent).toBe("No file manager could be opened to show c.mov.");
  });
});
