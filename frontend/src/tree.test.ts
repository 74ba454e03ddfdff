import { describe, expect, it } from "vitest";
import type { WorkspaceTreeNode } from "./generated/bindings";
import { applyTreeChange, findNode, isMedia, moveTargets, visibleRows } from "./tree";

function node(relativePath: string, children?: WorkspaceTreeNode[]): WorkspaceTreeNode {
  const name = relativePath.split("/").pop()!;
  return {
    id: relativePath,
    name,
    relativePath,
    absolutePath: `/ws/${relativePath}`,
    isDirectory: children !== undefined,
    size: children ? null : 10,
    modifiedAt: null,
    children: children ?? [],
  };
}

const tree = () => [node("clips", [node("clips/a.mp4"), node("clips/c.mp4")]), node("b.wav")];

describe("applyTreeChange", () => {
  it("adds a new file in its folder in name order", () => {
    const next = applyTreeChange(tree(), { workspaceId: 1, changeType: "upsert", relativePath: "clips/b.mov", node: node("clips/b.mov"), generatedAt: 0 });
    expect(findNode(next, "clips")!.children.map((n) => n.name)).toEqual(["a.mp4", "b.mov", "c.mp4"]);
  });

  it("replaces an entry that is there and keeps folders before files", () => {
    const updated = { ...node("b.wav"), size: 99 };
    const next = applyTreeChange(tree(), { workspaceId: 1, changeType: "upsert", relativePath: "b.wav", node: updated, generatedAt: 0 });
    expect(next.map((n) => [n.name, n.size])).toEqual([["clips", null], ["b.wav", 99]]);
  });

  it("removes an entry and leaves the input untouched", () => {
    const before = tree();
    const next = applyTreeChange(before, { workspaceId: 1, changeType: "remove", relativePath: "clips/a.mp4", node: null, generatedAt: 0 });
    expect(findNode(next, "clips/a.mp4")).toBeNull();
    expect(findNode(before, "clips/a.mp4")).not.toBeNull();
  });

  it("ignores an upsert below a folder it does not know", () => {
    const next = applyTreeChange(tree(), { workspaceId: 1, changeType: "upsert", relativePath: "gone/x.mp4", node: node("gone/x.mp4"), generatedAt: 0 });
    expect(next).toEqual(tree());
  });
});

describe("visibleRows", () => {
  it("shows a folder's children only when it is open", () => {
    expect(visibleRows(tree(), new Set()).map((r) => r.node.relativePath)).toEqual(["clips", "b.wav"]);
    expect(visibleRows(tree(), new Set(["clips"])).map((r) => [r.node.relativePath, r.depth])).toEqual([
      ["clips", 0], ["clips/a.mp4", 1], ["clips/c.mp4", 1], ["b.wav", 0],
    ]);
  });

  it("with a filter shows the matches and the folders above them", () => {
    expect(visibleRows(tree(), new Set(), new Set(["clips/c.mp4"])).map((r) => r.node.relativePath)).toEqual(["clips", "clips/c.mp4"]);
  });
});

it("knows media files by their suffix", () => {
  expect(isMedia("A.MP4")).toBe(true);
  expect(isMedia("notes.txt")).toBe(false);
  expect(isMedia(".wav")).toBe(false);
});

describe("moveTargets", () => {
  const folders = () => [
    node("clips", [node("clips/day1", [node("clips/day1/a.mp4")]), node("clips/b.mp4")]),
    node("sound", [node("sound/c.wav")]),
    node("d.wav"),
  ];
  it.each([
    ["a file at the top level goes into any folder", "d.wav", ["clips", "clips/day1", "sound"]],
    ["a file in a folder goes to the top level or another folder", "clips/b.mp4", ["", "clips/day1", "sound"]],
    ["a folder never goes into itself or below itself", "clips", ["sound"]],
    ["a nested folder goes up or across", "clips/day1", ["", "sound"]],
  ])("%s", (_, path, expected) => {
    const nodes = folders();
    expect(moveTargets(nodes, findNode(nodes, path)!)).toEqual(expected);
  });
});
