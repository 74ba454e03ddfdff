import { describe, expect, it } from "vitest";
import { workspaceImageUrl } from "./thumbnails";

describe("workspaceImageUrl", () => {
  it.each([
    ["/home/ann/shoot/.brelvo/indexes/video-shots/1-take/scene_00001.png", "/workspace-image?path=%2Fhome%2Fann%2Fshoot%2F.brelvo%2Findexes%2Fvideo-shots%2F1-take%2Fscene_00001.png"],
    ["/媒体/a b+c#d?e&f.jpg", "/workspace-image?path=%2F%E5%AA%92%E4%BD%93%2Fa%20b%2Bc%23d%3Fe%26f.jpg"],
    ["/x/100%.png", "/workspace-image?path=%2Fx%2F100%25.png"],
  ])("encodes %s as one query value", (path, url) => {
    expect(workspaceImageUrl(path)).toBe(url);
    const parsed = new URL(url, "brelvo-app://localhost");
    expect(parsed.pathname).toBe("/workspace-image");
    expect(parsed.searchParams.get("path")).toBe(path);
  });
});
