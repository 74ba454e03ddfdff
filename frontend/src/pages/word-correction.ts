// A word corrected by typing, stored through the transcript's correction
// road: a correction session of the file, the edit as its answer, and the
// review it makes applied at once, so the store checks and re-aligns the
// words as it does for the AI's corrections. The segment's marks are then
// put where the edit itself leaves them: characters the edit took along to
// be unique must not move a neighbouring word's mark.
import type { Client } from "../client";
import type { CorrectionReview, StoredTranscriptRecord, TranscriptTextRangeInput } from "../generated/bindings";
import { t } from "../i18n/texts";
import { correctionPair, markChanges, shiftMark, type MarkRange, type TextEdit } from "../transcript";

type Args = { workspaceId: number; mediaFilePath: string };
type MarkStep = { t: "mark" | "unmark" | "highlight" | "unhighlight"; ranges: TranscriptTextRangeInput[] };

// Stores the edit against `before` (the transcript as shown) and answers
// the stored transcript afterwards. `marks` runs the mark changes that put
// the segment's marks right (the editor's own mark commands).
export async function storeTextEdit(
  client: Client,
  args: Args,
  before: StoredTranscriptRecord,
  edit: TextEdit,
  marks: (step: MarkStep) => Promise<StoredTranscriptRecord | null>,
): Promise<StoredTranscriptRecord> {
  const seg = before.segments.find((s) => s.id === edit.segment);
  if (!seg || seg.text.slice(edit.start, edit.end) !== edit.was) throw new Error(t("editor.textChanged"));
  const { wrong, correct } = correctionPair(seg.text, edit.start, edit.end, edit.text);
  const session = await client.invoke("prepare_agent_correction", { ...args, manuscript: "" });
  let review: CorrectionReview;
  try {
    const doc = JSON.parse(await client.invoke("read_agent_correction", { filePath: session })) as Record<string, unknown>;
    doc.ai_result = { corrections: [{ segment_id: seg.id, wrong, correct }] };
    review = await client.invoke("import_agent_correction", { filePath: session, content: JSON.stringify(doc) });
  } catch (e) {
    await client.invoke("cancel_agent_correction", { filePath: session }).catch(() => null);
    throw e;
  }
  try {
    await client.invoke("apply_ai_correction", { taskId: review.taskId, selectedKeys: review.rows.map((r) => r.key) });
  } catch (e) {
    // A review that could not be applied is not left among the AI's.
    await client.invoke("apply_ai_correction", { taskId: review.taskId, selectedKeys: [] }).catch(() => null);
    throw e;
  }
  let after = await client.invoke("get_media_transcript", args);
  if (!after) throw new Error(t("editor.textChanged"));
  const now = after.segments.find((s) => s.id === seg.id);
  const text = seg.text.slice(0, edit.start) + edit.text + seg.text.slice(edit.end);
  if (!now || now.text !== text) return after;
  const fix = async (which: "deletedRanges" | "highlightedRanges", drop: MarkStep["t"], add: MarkStep["t"]) => {
    const wanted = (seg[which] ?? []).map((m) => shiftMark(m, edit.start, edit.end, edit.text.length)).filter((m): m is MarkRange => m !== null);
    const change = markChanges(now[which] ?? [], wanted);
    const ranges = (list: MarkRange[]) => list.map((m) => ({ segmentId: seg.id, startOffset: m.startOffset, endOffset: m.endOffset, text: text.slice(m.startOffset, m.endOffset) }));
    if (change.drop.length) after = (await marks({ t: drop, ranges: ranges(change.drop) })) ?? after;
    if (change.add.length) after = (await marks({ t: add, ranges: ranges(change.add) })) ?? after;
  };
  await fix("deletedRanges", "unmark", "mark");
  await fix("highlightedRanges", "unhighlight", "highlight");
  return after;
}
