import { describe, expect, it } from "vitest";
import type { CorrectionReview, CorrectionReviewRow } from "./generated/bindings";
import { reviewsForFile, rowParts, selectedKeys } from "./ai_corrections";

const row = (key: string, originalText: string, start: number, end: number): CorrectionReviewRow => ({
  key,
  segmentId: Number(key.split(":")[0]),
  originalText,
  wrong: Array.from(originalText).slice(start, end).join(""),
  correct: "X",
  start,
  end,
});

const review = (taskId: string, mediaFilePath: string, rows: CorrectionReviewRow[]): CorrectionReview => ({
  taskId,
  workspaceId: 1,
  mediaFilePath,
  relativePath: mediaFilePath.slice(1),
  rows,
  inputTokens: 0,
  outputTokens: 0,
});

describe("AI correction reviews", () => {
  it("keeps the reviews of the open file only", () => {
    const all = [review("1", "/a.mp4", []), review("2", "/b.mp4", []), review("3", "/a.mp4", [])];
    expect(reviewsForFile(all, "/a.mp4").map((r) => r.taskId)).toEqual(["1", "3"]);
    expect(reviewsForFile(all, null)).toEqual([]);
  });

  it("applies every row a person did not untick, in review order", () => {
    const rows = [row("1:0", "abc", 0, 1), row("1:1", "abc", 2, 3), row("2:0", "xyz", 1, 2)];
    expect(selectedKeys(rows, new Set())).toEqual(["1:0", "1:1", "2:0"]);
    expect(selectedKeys(rows, new Set(["1:1"]))).toEqual(["1:0", "2:0"]);
  });

  it("splits the text around the edit by characters, not UTF-16 units", () => {
    expect(rowParts(row("1:0", "用😀酷打跑", 2, 4))).toEqual({ before: "用😀", wrong: "酷打", after: "跑" });
  });
});
