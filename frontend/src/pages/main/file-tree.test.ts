// The main window's file tree: live changes, rename, move and delete, the
// search, the index's view of each file, a press held through a redraw.
import { describe, expect, it, vi } from "vitest";
import { settle } from "../../test/fake-bridge";
import { answerDialog, button, file, key, mainBridge, names, openPage, pageHooks, ws } from "../../test/pages";

pageHooks();

describe("main window", () => {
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
  // different elements. On a busy machine the release can reach the page
  // seconds after the press.
  it("holds the rows in place while one is pressed, however long, so a redraw of the list does not take the click", async () => {
    const b = mainBridge();
    const root = await openPage("./main", b);
    const upsert = (name: string) => b.fire("workspace-tree-changed", { workspaceId: 4, changeType: "upsert", relativePath: name, node: file(name), generatedAt: 2 });
    const pointer = (el: Element, type: string, buttons: number) => el.dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0, buttons }));
    const a = root.querySelector<HTMLElement>("[data-path='a.mp4']")!;
    vi.useFakeTimers();
    try {
      pointer(a, "pointerdown", 1);
      upsert("c.mov");
      vi.advanceTimersByTime(10_000);
      // A move with the button down (the hand shakes) keeps the hold.
      pointer(a, "pointermove", 1);
      vi.advanceTimersByTime(10_000);
      expect(a.isConnected).toBe(true);
      expect(names(root)).toEqual(["a.mp4", "b.wav"]);
      pointer(a, "pointerup", 0);
      a.click();
    } finally {
      vi.useRealTimers();
    }
    await settle();
    expect(root.querySelector("#details-name")!.textContent).toBe("a.mp4");
    expect(names(root)).toEqual(["a.mp4", "b.wav", "c.mov"]);
    // A release that never comes (let go outside the window): the pointer's
    // next move without the button ends the hold, and so does the window's
    // losing the focus.
    for (const [i, [what, end]] of ([
      ["a move without the button", (el: Element) => pointer(el, "pointermove", 0)],
      ["the window's blur", () => window.dispatchEvent(new Event("blur"))],
    ] as const).entries()) {
      const name = `z${i}.mov`;
      const before = names(root);
      const row = root.querySelector<HTMLElement>("[data-path='b.wav']")!;
      pointer(row, "pointerdown", 1);
      upsert(name);
      await settle();
      expect(names(root), what).toEqual(before);
      end(row);
      await settle();
      expect(names(root), what).toEqual([...before, name]);
    }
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
});
