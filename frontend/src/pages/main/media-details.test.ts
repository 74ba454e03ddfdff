// The selected file's details: the shots, the index record once an index
// completes, a task's end read while the earlier read was out, the faces,
// the online transcription form.
import { describe, expect, it } from "vitest";
import { settle } from "../../test/fake-bridge";
import { button, mainBridge, oneFileBridge, openPage, pageHooks } from "../../test/pages";
import { audio, record } from "../../test/editor-page";

pageHooks();

describe("main window", () => {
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
});
