// Batch work on the file list, the exports' one save dialog and the file
// manager's absence.
import { describe, expect, it, vi } from "vitest";
import type { WorkspaceTreeNode } from "../../generated/bindings";
import { FakeBridge, settle } from "../../test/fake-bridge";
import { answerDialog, button, file, openPage, pageHooks, prefs, ws } from "../../test/pages";

pageHooks();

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

  // A file renamed while the light index runs fails under its old name, as
  // gone; under its new one it is indexed lightly in the same row. A file
  // whose record went with its rename is not indexed again, and the tree
  // reads its record under the new name.
  it("indexes lightly a file renamed while the light index ran, in the same row", async () => {
    let indexed = ["day1/a.mp4"];
    let nodes = shoot;
    const b = bridge()
      .on("list_indexed_workspace_media_paths", () => indexed)
      .on("get_workspace_media_index_asset", (a) => ({ mediaFileId: 1, relativePath: a.relativePath, mediaType: "audio", durationMs: 3000, derivedAudioPath: null, peaksJsonPath: null, metadata: {} }))
      .on("list_workspace_tree", () => ({ rootName: "interviews", rootPath: ws.localPath, generatedAt: 0, nodes }))
      .on("create_workspace_lightweight_indexes", (a) => {
        const paths = a.relativePaths as string[];
        const gone = paths.includes("c.mov") ? 1 : 0;
        indexed = [...indexed, ...paths.filter((p) => p !== "c.mov")];
        const failures = gone ? [{ filePath: "/media/interviews/c.mov", message: "Media file does not exist: /media/interviews/c.mov" }] : [];
        return { workspaceId: 4, discoveredCount: paths.length, indexedCount: paths.length - gone, createdCount: paths.length - gone, updatedCount: 0, failedCount: gone, failures, items: [] };
      });
    const root = await openPage("./main", b);
    await vi.waitFor(() => expect(root.querySelector("#batch-task .task-file")!.textContent).toBe("3 of 3 files"));
    const rename = async (from: string, to: string) => {
      nodes = nodes.map((n) => (n.relativePath === from ? file(to) : n));
      b.on("rename_workspace_tree_entry", () => ({ rootName: "interviews", rootPath: ws.localPath, generatedAt: 0, nodes }));
      click(rowOf(root, from));
      await settle();
      root.querySelector<HTMLButtonElement>("#rename")!.click();
      await settle();
      await answerDialog(to);
      await settle();
    };
    // d.mp3 was indexed: its record goes with it.
    indexed = indexed.map((p) => (p === "d.mp3" ? "d-1.mp3" : p));
    await rename("d.mp3", "d-1.mp3");
    expect(b.named("create_workspace_lightweight_indexes")).toHaveLength(1);
    await vi.waitFor(() => expect(rowOf(root, "d-1.mp3").querySelector(".file-duration")?.textContent).toBe("0:03"));
    await rename("c.mov", "c-1.mov");
    await vi.waitFor(() => expect(b.named("create_workspace_lightweight_indexes")).toHaveLength(2));
    expect(b.named("create_workspace_lightweight_indexes")[1].args).toEqual({ workspaceId: 4, relativePaths: ["c-1.mov"] });
    await vi.waitFor(() => expect(root.querySelector("#batch-task .task-file")!.textContent).toBe("4 of 4 files"));
    expect(root.querySelector("#batch-task .task-error")!.textContent).toBe("1 failed");
    expect([...root.querySelectorAll("#batch-task .batch-failures li")].map((e) => (e as HTMLElement).dataset.path)).toEqual(["/media/interviews/c.mov"]);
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
