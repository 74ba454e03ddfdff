import { describe, expect, it } from "vitest";
import { fileChoices, hitsInFile } from "./search_facets";

const hit = (relativePath: string, text = "") => ({ relativePath, fileName: relativePath.split("/").pop()!, text });

describe("the file facet of the subtitle search", () => {
  it("lists each file once, in the order of its best hit", () => {
    const hits = [hit("b/talk.wav"), hit("a/intro.mp4"), hit("b/talk.wav")];
    expect(fileChoices(hits)).toEqual([
      { value: "b/talk.wav", label: "talk.wav" },
      { value: "a/intro.mp4", label: "intro.mp4" },
    ]);
  });

  it("tells files of the same name apart by their path", () => {
    expect(fileChoices([hit("day1/take.wav"), hit("day2/take.wav"), hit("notes.wav")]).map((c) => c.label)).toEqual([
      "day1/take.wav",
      "day2/take.wav",
      "notes.wav",
    ]);
  });

  it.each([
    ["", 3],
    ["b/talk.wav", 2],
    ["gone.wav", 0],
  ])("keeps the hits of %j (%i)", (file, count) => {
    const hits = [hit("b/talk.wav", "one"), hit("a/intro.mp4", "two"), hit("b/talk.wav", "three")];
    expect(hitsInFile(hits, file)).toHaveLength(count);
  });
});
