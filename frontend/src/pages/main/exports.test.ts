// The exports of the shown file: the timeline, the chosen words, the kept
// ranges as a task, highlight mode and an export's error in Chinese.
import { describe, expect, it } from "vitest";
import { settle } from "../../test/fake-bridge";
import { key, pageHooks } from "../../test/pages";
import { editor } from "../../test/editor-page";

pageHooks();

describe("transcript editor", () => {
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
});
