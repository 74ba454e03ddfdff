// The speakers page: the persons found in the videos, and the faces looked
// for from a video's details and the online transcription form kept.
import { describe, expect, it } from "vitest";
import { settle } from "../../test/fake-bridge";
import { button, oneFileBridge, openPage, pageHooks } from "../../test/pages";

pageHooks();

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
