import { describe, expect, it } from "vitest";
import { Client } from "../client";
import type { RequiredModelStatus } from "../generated/bindings";
import { FakeBridge, settle } from "../test/fake-bridge";
import { StatusLine } from "../view";
import { servedBy, shotSearchBox } from "./shot-search";

const row = (kind: string, found: boolean): RequiredModelStatus => ({
  feature: "video_scenes", kind, fileName: `${kind}.gguf`, required: false, path: found ? `/m/${kind}.gguf` : null, folder: "/m", searched: ["/m"],
});

// The shot search box of workspace 1 on `b`, after a search for `query`.
async function searchFor(b: FakeBridge, query: string) {
  const page = { client: new Client(b), status: new StatusLine(), preferences: null, fail: () => {} };
  const run = async <T,>(work: () => Promise<T>) => work();
  const box = shotSearchBox(page, run, { workspaceId: () => 1, videos: () => ["a.mp4"], open: async () => {} });
  document.body.append(box.el);
  box.render();
  box.el.querySelector<HTMLInputElement>("#shot-query")!.value = query;
  box.el.querySelector<HTMLButtonElement>("#shot-go")!.click();
  await settle();
  return box;
}

describe("shot search", () => {
  it.each([
    ["both multimodal files", [row("clip_image", true), row("multimodal_embedding", true), row("multimodal_projector", true)], "wemm"],
    ["the model without its vision tower", [row("clip_image", true), row("multimodal_embedding", true), row("multimodal_projector", false)], "clip"],
    ["CLIP's files only", [row("clip_image", true), row("multimodal_embedding", false), row("multimodal_projector", false)], "clip"],
  ])("names the model that served with %s", (_name, models, want) => {
    expect(servedBy(models as RequiredModelStatus[])).toBe(want);
  });

  it("says under the hits which model embedded the key frames and the query", async () => {
    let wemm = true;
    const b = new FakeBridge({
      search_workspace_video_shots: () => [],
      list_workspace_highlight_files: () => [],
      list_required_models: () => [row("multimodal_embedding", wemm), row("multimodal_projector", wemm)],
    });
    const page = { client: new Client(b), status: new StatusLine(), preferences: null, fail: () => {} };
    const run = async <T,>(work: () => Promise<T>) => work();
    const box = shotSearchBox(page, run, { workspaceId: () => 1, videos: () => ["a.mp4"], open: async () => {} });
    document.body.append(box.el);
    box.render();
    const query = box.el.querySelector<HTMLInputElement>("#shot-query")!;
    const said = async () => {
      query.value = "a red car";
      box.el.querySelector<HTMLButtonElement>("#shot-go")!.click();
      await settle();
      return box.el.querySelector<HTMLElement>("#shot-model");
    };
    expect((await said())?.textContent).toBe("Searched with the WeMM multimodal embedder.");
    wemm = false;
    expect((await said())?.textContent).toBe("Searched with CLIP.");
    box.el.remove();
  });

  // An empty answer says why: no shots yet, key frames without vectors (the
  // model still missing, or back since), or nothing close enough.
  const skipped = JSON.stringify([{ step: "scene_vectors", state: "skipped", modelFile: "clip-vit-large-patch14.gguf", message: "skipped" }]);
  it.each([
    ["a video without shots", [], null, false, "No shot matches: this video has no shots yet. Index it fully first."],
    ["key frames skipped, the model still missing", [{ id: 1 }], skipped, false, "No shot matches: the key frames of this video have no vectors, and their model clip-vit-large-patch14.gguf is not installed. Add it in the settings, then index the video again."],
    ["key frames skipped, the model added since", [{ id: 1 }], skipped, true, "No shot matches: the key frames of this video have no vectors (its index skipped them for want of clip-vit-large-patch14.gguf). Index the video again."],
    ["key frames with vectors", [{ id: 1 }], null, true, "No shot is close enough to this description. Try other words."],
  ])("says why nothing was found for %s", async (_name, shots, notes, installed, want) => {
    const b = new FakeBridge({
      search_workspace_video_shots: () => [],
      list_workspace_video_shots: () => shots,
      get_workspace_media_index_asset: () => ({ metadata: notes ? { index_step_notes: notes } : {} }),
      list_workspace_highlight_files: () => [],
      list_required_models: () => [row("clip_image", installed)],
    });
    const box = await searchFor(b, "a red car");
    expect(box.el.querySelector("#no-shot-hits")?.textContent).toBe(want);
    box.el.remove();
  });

  // A refused search shows the application's reason where the hits would be.
  it("shows why the search refused the video's key frames", async () => {
    const reason = "The key frames of this video were made by another model, not clip-vit-large-patch14.gguf: index the video again to search its shots.";
    const b = new FakeBridge({
      search_workspace_video_shots: () => {
        throw reason;
      },
      list_workspace_highlight_files: () => [],
      list_required_models: () => [row("clip_image", true)],
    });
    const box = await searchFor(b, "a red car");
    expect(box.el.querySelector("#no-shot-hits")?.textContent).toBe(reason);
    expect(box.el.querySelector("#shot-hits")).toBeNull();
    box.el.remove();
  });
});
