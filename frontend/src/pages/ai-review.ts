// The transcript editor's AI review of duplicate takes: the LLM (the user's
// own endpoint, its key kept by the application) proposes the passages to
// cut; the page lists them, and the user applies them as deletion marks or
// dismisses them. Offsets are UTF-16 units of each segment's text, the unit
// of the mark commands.
import type { AiDuplicateTextRange, StoredTranscriptRecord } from "../generated/bindings";
import { t } from "../i18n/texts";
import { h } from "../view";
import type { Page } from "./common";

type Run = <T>(work: () => Promise<T>) => Promise<T | undefined>;

export interface DuplicateReview {
  // Segment ids in request order: a range's sentenceIndex names one.
  segmentIds: number[];
  ranges: AiDuplicateTextRange[];
}

// Whether a proposed range may be applied: the text the reply named is the
// segment's text at that range, in the transcript as it stands now.
export function rangeMatches(review: DuplicateReview, r: AiDuplicateTextRange, transcript: StoredTranscriptRecord | null): boolean {
  if (r.sentenceIndex >= review.segmentIds.length || r.startOffset >= r.endOffset || !r.text) return false;
  const seg = transcript?.segments.find((s) => s.id === review.segmentIds[r.sentenceIndex]);
  return !!seg && seg.text.slice(r.startOffset, r.endOffset) === r.text;
}

// The ranges of a review as the mark commands take them: only those that
// match the text (the others are shown as left out).
export function reviewMarks(review: DuplicateReview, transcript: StoredTranscriptRecord | null) {
  return review.ranges
    .filter((r) => rangeMatches(review, r, transcript))
    .map((r) => ({ segmentId: review.segmentIds[r.sentenceIndex], startOffset: r.startOffset, endOffset: r.endOffset, text: r.text }));
}

// Asks for a review of the transcript's segments.
export async function findDuplicateTakes(page: Page, run: Run, transcript: StoredTranscriptRecord): Promise<DuplicateReview | undefined> {
  const segments = transcript.segments.map((s) => ({ text: s.text, startMs: s.startMs, endMs: s.endMs }));
  const result = await run(() =>
    page.client.invoke("identify_duplicate_segments", {
      request: { segments, endpoint: "", apiKey: "", model: "", useCustomLlmEndpoint: true },
    }),
  );
  if (!result) return undefined;
  return { segmentIds: transcript.segments.map((s) => s.id), ranges: result.duplicateTextRanges };
}

// The same detection as a task of the queue, run with the user's own
// endpoint: what it finds is stored as deletion marks when it ends, with
// no review first.
export function queueDuplicateTakes(page: Page, workspaceId: number, mediaFilePath: string): Promise<string> {
  return page.client.invoke("enqueue_ai_duplicate_detection_task", { workspaceId, mediaFilePath, authToken: "", customRules: "" });
}

// The review panel: what the LLM proposes, with apply and dismiss.
export function duplicateReviewView(review: DuplicateReview, transcript: StoredTranscriptRecord | null, apply: () => void, dismiss: () => void): HTMLElement {
  const fits = review.ranges.filter((r) => rangeMatches(review, r, transcript));
  const off = review.ranges.filter((r) => !rangeMatches(review, r, transcript));
  const count = fits.length;
  return h(
    "div",
    { class: "removal ai-review", id: "duplicate-review" },
    h("p", null, count ? t("main.aiDuplicates.preview", { count }) : t("main.aiDuplicates.nothing")),
    count ? h("ul", null, fits.map((r) => h("li", null, r.text))) : null,
    off.length
      ? h(
          "div",
          { class: "ai-mismatch", id: "duplicate-mismatch" },
          h("p", { class: "muted" }, t("main.aiDuplicates.mismatch", { count: off.length })),
          h("ul", null, off.map((r) => h("li", { class: "muted" }, r.text))),
        )
      : null,
    h(
      "div",
      { class: "row buttons" },
      count ? h("button", { class: "primary", id: "duplicate-apply", on: { click: apply } }, t("main.aiDuplicates.apply")) : null,
      h("button", { id: "duplicate-dismiss", on: { click: dismiss } }, t("main.aiDuplicates.dismiss")),
    ),
  );
}
