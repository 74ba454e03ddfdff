import { describe, expect, it } from "vitest";
import { workspaceImageUrl } from "./thumbnails";

describe("workspace images", () => {
  it("names the file on the application origin's image route, encoded", () => {
    expect(workspaceImageUrl("/media/ws/.brelvo/face/3-cluster-0000.png")).toBe("/workspace-image?path=%2Fmedia%2Fws%2F.brelvo%2Fface%2F3-cluster-0000.png");
    expect(workspaceImageUrl("/a b/人物&x=1#y.png")).toBe("/workspace-image?path=%2Fa%20b%2F%E4%BA%BA%E7%89%A9%26x%3D1%23y.png");
  });
});
