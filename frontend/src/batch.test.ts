import { describe, expect, it } from "vitest";
import type { WorkspaceTreeNode } from "./generated/bindings";
import { batchShare, chosenMedia, notIndexed, rangeOfRows } from "./batch";

const file = (relativePath: string): WorkspaceTreeNode => ({ id: relativePath, name: relativePath.split("/").pop()!, relativePath, absolutePath: `/ws/${relativePath}`, isDirectory: false, size: 1, modifiedAt: 0, children: [] }) as unknown as WorkspaceTreeNode;
const dir = (relativePath: string, children: WorkspaceTreeNode[]): WorkspaceTreeNode => ({ ...file(relativePath), isDirectory: true, children }) as WorkspaceTreeNode;

const tree = [dir("day1", [file("day1/a.mp4"), file("day1/notes.txt"), dir("day1/b", [file("day1/b/c.wav")])]), file("d.mov"), file("e.mp3")];

describe("batch work on the file list", () => {
  it.each([
    ["one file", ["d.mov"], ["d.mov"]],
    ["a folder stands for its media files, deep", ["day1"], ["day1/a.mp4", "day1/b/c.wav"]],
    ["a folder and a file inside it count the file once", ["day1", "day1/a.mp4"], ["day1/a.mp4", "day1/b/c.wav"]],
    ["files other than media are left out", ["day1/notes.txt", "e.mp3"], ["e.mp3"]],
    ["nothing chosen", [], []],
  ])("%s", (_, chosen, want) => {
    expect(chosenMedia(tree, new Set(chosen)).map((n) => n.relativePath)).toEqual(want);
  });

  it("takes the rows between the anchor and the Shift-clicked row, either way", () => {
    const rows = ["a", "b", "c", "d"];
    expect(rangeOfRows(rows, "b", "d")).toEqual(["b", "c", "d"]);
    expect(rangeOfRows(rows, "d", "a")).toEqual(["a", "b", "c", "d"]);
    expect(rangeOfRows(rows, null, "c")).toEqual(["c"]);
    expect(rangeOfRows(rows, "gone", "c")).toEqual(["c"]);
    expect(rangeOfRows(rows, "a", "gone")).toEqual([]);
  });

  it("lists the media files the index does not know, leaving out those whose index failed", () => {
    expect(notIndexed(tree, new Set(["day1/a.mp4"]), new Set(["e.mp3"]))).toEqual(["day1/b/c.wav", "d.mov"]);
  });

  it("counts a batch's share done", () => {
    expect(batchShare(0, 4)).toBe(0);
    expect(batchShare(1, 4, 0.5)).toBe(0.375);
    expect(batchShare(4, 4, 1)).toBe(1);
    expect(batchShare(0, 0)).toBe(1);
  });
});
