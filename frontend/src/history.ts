// Undo and redo of the transcript editor's edits. Every edit is kept as the
// commands that do it again and the commands that take it back (restore for
// a deletion, merge for a split, a split with the right half's speaker and
// marks for a merge, the previous speaker, unmarking for smart removal, the
// old text for a typed correction), so
// that both run against the stored transcript as the user's own edits do.
// The history of each transcript is kept in the window's session storage,
// so a reload of the page keeps it while the window stays open.
import type { StoredTranscriptRecord, TranscriptTextRangeInput } from "./generated/bindings";
import type { TextEdit } from "./transcript";

export type Step =
  | { t: "mark" | "unmark" | "highlight" | "unhighlight"; ranges: TranscriptTextRangeInput[] }
  | { t: "gaps"; keys: string[]; deleted: boolean }
  // Splits after the word; the right half is new, its id takes the place of `right`.
  | { t: "split"; wordId: number; right: number }
  | { t: "merge"; left: number; right: number }
  // `byHand` false gives a speaker back as a recognition run had set it.
  | { t: "speaker"; segment: number; name: string; byHand?: boolean }
  | ({ t: "text" } & TextEdit);

export interface Entry {
  label: string; // a text key naming the edit
  undo: Step[];
  redo: Step[];
}

export interface Stacks {
  transcriptId: number;
  // The transcript's segment ids (ascending) when the stacks were last kept.
  // A transcription run again stores the same transcript with segments of
  // new ids, and steps naming the old ones would then do nothing and still
  // read as undone.
  segmentIds?: number[];
  undo: Entry[];
  redo: Entry[];
}

export function segmentIdsOf(tr: StoredTranscriptRecord): number[] {
  return tr.segments.map((s) => s.id).sort((a, b) => a - b);
}

// Whether stacks were made on the transcript as it is stored now: the same
// transcript, with the segments it had when they were last kept (stacks
// kept before the ids were noted are taken as they are).
export function stacksFit(stacks: Stacks, tr: StoredTranscriptRecord): boolean {
  if (stacks.transcriptId !== tr.transcriptId) return false;
  const kept = stacks.segmentIds;
  if (kept === undefined) return true;
  const now = segmentIdsOf(tr);
  return Array.isArray(kept) && kept.length === now.length && now.every((id, i) => kept[i] === id);
}

// A segment id that changed (a split made the right half anew): every step
// of every entry that names `from` names `to` afterwards, gap keys too.
export function renameSegment(step: Step, from: number, to: number): Step {
  const id = (v: number) => (v === from ? to : v);
  switch (step.t) {
    case "mark":
    case "unmark":
    case "highlight":
    case "unhighlight":
      return { ...step, ranges: step.ranges.map((r) => ({ ...r, segmentId: id(r.segmentId) })) };
    case "gaps":
      return { ...step, keys: step.keys.map((k) => renameGapKey(k, from, to)) };
    case "split":
      return { ...step, right: id(step.right) };
    case "merge":
      return { ...step, left: id(step.left), right: id(step.right) };
    case "speaker":
    case "text":
      return { ...step, segment: id(step.segment) };
  }
}

// "start-{id}", "{left}-{right}" and "{segment}:{word}" name segments.
export function renameGapKey(key: string, from: number, to: number): string {
  const swap = (v: string) => (v === String(from) ? String(to) : v);
  let m = /^start-(\d+)$/.exec(key);
  if (m) return `start-${swap(m[1])}`;
  m = /^(\d+)-(\d+)$/.exec(key);
  if (m) return `${swap(m[1])}-${swap(m[2])}`;
  m = /^(\d+):(.+)$/.exec(key);
  if (m) return `${swap(m[1])}:${m[2]}`;
  return key;
}

// The segment that follows the one holding `wordId` (the right half of a
// split after that word).
export function rightOfWord(tr: StoredTranscriptRecord, wordId: number): number | null {
  const at = tr.segments.findIndex((s) => (s.words ?? []).some((w) => w.id === wordId));
  return at >= 0 && at + 1 < tr.segments.length ? tr.segments[at + 1].id : null;
}

const key = (r: { segmentId: number; startOffset: number; endOffset: number }) => `${r.segmentId}:${r.startOffset}:${r.endOffset}`;

// The deleted (or highlighted) ranges of `after` that `before` did not hold,
// as the exact triples the store keeps.
export function addedRanges(before: StoredTranscriptRecord | null, after: StoredTranscriptRecord, which: "deletedRanges" | "highlightedRanges" = "deletedRanges"): TranscriptTextRangeInput[] {
  const had = new Set((before?.segments ?? []).flatMap((s) => (s[which] ?? []).map(key)));
  return after.segments.flatMap((s) =>
    (s[which] ?? []).filter((r) => !had.has(key(r))).map((r) => ({ segmentId: r.segmentId, startOffset: r.startOffset, endOffset: r.endOffset, text: r.text })),
  );
}

// The merge of two segments, taken back: a split after the left one's last
// word, then the right one's speaker and marks (the merge dropped them).
export function unmergeSteps(tr: StoredTranscriptRecord, left: number, right: number): Step[] | null {
  const l = tr.segments.find((s) => s.id === left);
  const r = tr.segments.find((s) => s.id === right);
  const last = l?.words?.[l.words.length - 1];
  if (!l || !r || !last) return null;
  const strip = (x: { startOffset: number; endOffset: number; text: string }) => ({ segmentId: right, startOffset: x.startOffset, endOffset: x.endOffset, text: x.text });
  const steps: Step[] = [{ t: "split", wordId: last.id, right }];
  if ((r.speakerName ?? "") !== (l.speakerName ?? "")) steps.push({ t: "speaker", segment: right, name: r.speakerName ?? "", byHand: r.speakerSetByHand ?? true });
  if (r.deletedRanges.length) steps.push({ t: "mark", ranges: r.deletedRanges.map(strip) });
  if ((r.highlightedRanges ?? []).length) steps.push({ t: "highlight", ranges: r.highlightedRanges!.map(strip) });
  return steps;
}

// Runs the steps of an entry one by one; `exec` answers the transcript after
// a step that returns one. A split names its right half anew in the steps
// after it and through `renamed`.
export async function runSteps(
  steps: Step[],
  exec: (step: Step) => Promise<StoredTranscriptRecord | null>,
  renamed: (from: number, to: number) => void,
): Promise<void> {
  let rest = [...steps];
  while (rest.length) {
    const step = rest.shift()!;
    const tr = await exec(step);
    if (step.t === "split" && tr) {
      const right = rightOfWord(tr, step.wordId);
      if (right !== null && right !== step.right) {
        const from = step.right;
        rest = rest.map((s) => renameSegment(s, from, right));
        renamed(from, right);
      }
    }
  }
}

const storageKey = (workspaceId: number, mediaPath: string) => `brelvo.history:${workspaceId}:${mediaPath}`;

// The kept stacks of the transcript `tr`, or empty ones when none were kept
// for it as it is stored now.
export function loadStacks(workspaceId: number, mediaPath: string, tr: StoredTranscriptRecord): Stacks {
  try {
    const raw = sessionStorage.getItem(storageKey(workspaceId, mediaPath));
    const s = raw ? (JSON.parse(raw) as Stacks) : null;
    if (s && Array.isArray(s.undo) && Array.isArray(s.redo) && stacksFit(s, tr)) return s;
  } catch {
    // an unreadable history is no history
  }
  return { transcriptId: tr.transcriptId, segmentIds: segmentIdsOf(tr), undo: [], redo: [] };
}

// Keeps the stacks of `tr` as it is stored after their last step.
export function saveStacks(workspaceId: number, mediaPath: string, stacks: Stacks, tr: StoredTranscriptRecord): void {
  stacks.segmentIds = segmentIdsOf(tr);
  try {
    sessionStorage.setItem(storageKey(workspaceId, mediaPath), JSON.stringify(stacks));
  } catch {
    // storage full or refused: the history lasts as long as the page
  }
}

// Every step of both stacks with a segment named anew.
export function renameInStacks(stacks: Stacks, from: number, to: number): void {
  const fix = (e: Entry) => ({ ...e, undo: e.undo.map((s) => renameSegment(s, from, to)), redo: e.redo.map((s) => renameSegment(s, from, to)) });
  stacks.undo = stacks.undo.map(fix);
  stacks.redo = stacks.redo.map(fix);
}
