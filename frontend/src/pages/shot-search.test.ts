import { describe, expect, it } from "vitest";
import { Client } from "../client";
import type { RequiredModelStatus } from "../generated/bindings";
import { FakeBridge, settle } from "../test/fake-bridge";
import { StatusLine } from "../view";
import { servedBy, shotSearchBox } from "./shot-search";

const row = (kind: string, found: boolean): RequiredModelStatus => ({
  feature: "video_scenes", kind, fileName: `${kind}.gguf`, required: false, path: found ? `/m/${kind}.gguf` : null, folder: "/m", searched: ["/m"],
});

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
});
