// The pages against a stand-in shell: what the user sees and which commands
// their actions send.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { WorkspaceTreeNode } from "../generated/bindings";
import { FakeBridge, settle } from "../test/fake-bridge";

const prefs = (language: string | null) => ({ theme: "system", quick_pane_shortcut: null, language });
const ws = { id: 4, name: "Interviews", localPath: "/media/interviews", description: null, createdAt: 1, updatedAt: 2 };

function file(relativePath: string): WorkspaceTreeNode {
  return { id: relativePath, name: relativePath.split("/").pop()!, relativePath, absolutePath: `/media/interviews/${relativePath}`, isDirectory: false, size: 2048, modifiedAt: null, children: [] };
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

beforeEach(() => localStorage.clear());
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
});
