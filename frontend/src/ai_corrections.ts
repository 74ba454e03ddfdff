// View logic of the AI correction reviews: the pending reviews of one media
// file and the rows a person kept selected.
import type { CorrectionReview, CorrectionReviewRow } from "./generated/bindings";

export function reviewsForFile(reviews: CorrectionReview[], mediaFilePath: string | null): CorrectionReview[] {
  return mediaFilePath ? reviews.filter((r) => r.mediaFilePath === mediaFilePath) : [];
}

// The keys to apply, in the review's order: every row unless unticked.
export function selectedKeys(rows: CorrectionReviewRow[], unticked: ReadonlySet<string>): string[] {
  return rows.filter((r) => !unticked.has(r.key)).map((r) => r.key);
}

// The row's segment text split around the edit (offsets count characters).
export function rowParts(row: CorrectionReviewRow): { before: string; wrong: string; after: string } {
  const chars = Array.from(row.originalText);
  return {
    before: chars.slice(0, row.start).join(""),
    wrong: chars.slice(row.start, row.end).join(""),
    after: chars.slice(row.end).join(""),
  };
}
