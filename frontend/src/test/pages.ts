// The pages against a stand-in shell: the shell's answers a window needs
// to start, opening a page's module afresh, and the dialogs answered as a
// user would.
import { afterEach, beforeEach, vi } from "vitest";
import type { WorkspaceTreeNode } from "../generated/bindings";
import { FakeBridge, settle } from "./fake-bridge";

export const prefs = (language: string | null) => ({ theme: "system", quick_pane_shortcut: null, language });
export const ws = { id: 4, name: "Interviews", localPath: "/media/interviews", description: null, createdAt: 1, updatedAt: 2 };

export function file(relativePath: string): WorkspaceTreeNode {
  return { id: relativePath, name: relativePath.split("/").pop()!, relativePath, absolutePath: `/media/interviews/${relativePath}`, isDirectory: false, size: 2048, modifiedAt: null, children: [] };
}

// The main window's commands over a workspace holding a.mp4 alone, beside
// `handlers`.
export function oneFileBridge(handlers: ConstructorParameters<typeof FakeBridge>[0]): FakeBridge {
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

// `module` names a page's script in src/pages ("./main", "./selector").
export async function openPage(module: string, bridge: FakeBridge): Promise<HTMLElement> {
  vi.resetModules();
  document.body.innerHTML = '<div id="root"></div>';
  (globalThis as Record<string, unknown>).__BRELVO__ = bridge;
  await import(`../pages/${module.slice("./".length)}.ts`);
  await settle();
  return document.getElementById("root")!;
}

export function button(root: ParentNode, text: string): HTMLButtonElement {
  const b = [...root.querySelectorAll("button")].find((x) => x.textContent === text);
  if (!b) throw new Error(`no button ${text}`);
  return b;
}

export async function answerDialog(value?: string): Promise<void> {
  const overlay = document.querySelector(".overlay")!;
  const input = overlay.querySelector("input");
  if (input && value !== undefined) input.value = value;
  overlay.querySelector<HTMLButtonElement>("button.primary")!.click();
  await settle();
}

export const key = (target: EventTarget, k: string) => target.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true }));

// The storage a page keeps between tests goes, and so does the shell.
export function pageHooks(): void {
  beforeEach(() => (localStorage.clear(), sessionStorage.clear()));
  afterEach(() => delete (globalThis as Record<string, unknown>).__BRELVO__);
}

// The main window over a workspace of a.mp4 and b.wav with a running task.
export function mainBridge() {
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

export const names = (root: HTMLElement) => [...root.querySelectorAll(".tree .node-name")].map((n) => n.textContent);

export const row = (root: HTMLElement, id: string) => root.querySelector<HTMLElement>(`[data-task='${id}']`)!;
