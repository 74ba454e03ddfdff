// Transcript view logic: where each word sits in its segment's text, which
// words are deleted, the pauses between words and the ranges sent back when
// the user deletes words or pauses.
import type {
  StoredTranscriptRecord,
  StoredTranscriptSegment,
  StoredTranscriptWord,
  TranscriptTextRangeInput,
} from "./generated/bindings";

export interface PlacedWord {
  word: StoredTranscriptWord;
  index: number;
  start: number; // offsets in the segment's text (UTF-16 code units)
  end: number;
}

// The words of a segment with their offsets, found in order in the text; a
// word the text does not hold is placed at the cursor with no length.
export function placeWords(segment: StoredTranscriptSegment): PlacedWord[] {
  const out: PlacedWord[] = [];
  let cursor = 0;
  (segment.words ?? []).forEach((word, index) => {
    const token = word.word.trim();
    const at = token ? segment.text.indexOf(token, cursor) : -1;
    if (at < 0) {
      out.push({ word, index, start: cursor, end: cursor });
      return;
    }
    out.push({ word, index, start: at, end: at + token.length });
    cursor = at + token.length;
  });
  return out;
}

export function isDeleted(segment: StoredTranscriptSegment, start: number, end: number): boolean {
  return end > start && segment.deletedRanges.some((r) => r.startOffset < end && r.endOffset > start);
}

// The ranges for the chosen words of one segment: neighbouring words (by
// index) join into one range over the text between them.
export function rangesForWords(segment: StoredTranscriptSegment, indices: number[]): TranscriptTextRangeInput[] {
  const placed = placeWords(segment);
  const chosen = [...new Set(indices)].sort((a, b) => a - b).map((i) => placed[i]).filter((p) => p && p.end > p.start);
  const ranges: TranscriptTextRangeInput[] = [];
  let run: PlacedWord[] = [];
  const flush = () => {
    if (run.length === 0) return;
    const start = run[0].start;
    const end = run[run.length - 1].end;
    ranges.push({ segmentId: segment.id, startOffset: start, endOffset: end, text: segment.text.slice(start, end) });
    run = [];
  };
  for (const p of chosen) {
    if (run.length > 0 && p.index !== run[run.length - 1].index + 1) flush();
    run.push(p);
  }
  flush();
  return ranges;
}

export interface Gap {
  key: string;
  startMs: number;
  endMs: number;
  // Another key the same pause was stored under earlier (a pause after a
  // segment's last word was keyed by that word).
  alias?: string;
  // The segment the pause follows (null: before the first segment) and the
  // word it follows inside it (null: after the segment).
  afterSegment: number | null;
  afterWord: number | null;
}

// The pauses of a transcript at least `minMs` long: before the first
// segment ("start-{id}"), between two segments ("{left}-{right}", the keys
// smart removal stores) and between two words of a segment
// ("{segment}:{word}").
export function gaps(transcript: StoredTranscriptRecord, minMs = 200): Gap[] {
  const out: Gap[] = [];
  const segs = transcript.segments;
  const first = segs[0];
  if (first && first.startMs >= Math.max(1, minMs)) {
    out.push({ key: `start-${first.id}`, startMs: 0, endMs: first.startMs, afterSegment: null, afterWord: null });
  }
  segs.forEach((seg, si) => {
    const words = seg.words ?? [];
    words.forEach((w, wi) => {
      if (wi + 1 < words.length && words[wi + 1].startMs - w.endMs >= minMs) {
        out.push({ key: `${seg.id}:${w.id}`, startMs: w.endMs, endMs: words[wi + 1].startMs, afterSegment: seg.id, afterWord: w.id });
      }
    });
    const next = segs[si + 1];
    if (!next) return;
    const last = words[words.length - 1];
    const endMs = last ? Math.max(seg.endMs, last.endMs) : seg.endMs;
    const startMs = endMs;
    if (next.startMs - startMs >= minMs && next.startMs - seg.endMs >= 0) {
      out.push({ key: `${seg.id}-${next.id}`, startMs, endMs: next.startMs, alias: last ? `${seg.id}:${last.id}` : undefined, afterSegment: seg.id, afterWord: null });
    }
  });
  return out;
}

// Whether a pause is stored as deleted (under its key or its old one).
export function gapDeleted(gap: Gap, deleted: Set<string>): boolean {
  return deleted.has(gap.key) || (gap.alias !== undefined && deleted.has(gap.alias));
}

// The stored keys of a pause (to unmark all of them).
export function storedGapKeys(gap: Gap, deleted: Set<string>): string[] {
  return [gap.key, gap.alias].filter((k): k is string => k !== undefined && deleted.has(k));
}

// Smart removal: the keys of the pauses at least `thresholdMs` long that are
// not deleted yet.
export function smartRemovalKeys(all: Gap[], deleted: Iterable<string>, thresholdMs: number): string[] {
  const done = new Set(deleted);
  return all.filter((g) => g.endMs - g.startMs >= thresholdMs && !gapDeleted(g, done)).map((g) => g.key);
}

// A text folded for matching without regard to case, one character for
// one so that offsets in it are offsets in the text: "Σ", "σ" and the final
// "ς" all become "σ", Turkish "İ" becomes "i", and a character whose
// lower case is longer than itself stays as it is.
export function foldCase(text: string): string {
  let out = "";
  for (const ch of text) {
    if (ch === "\u0130") {
      out += "i";
      continue;
    }
    const lower = ch.toLowerCase();
    const one = lower.length === ch.length && [...lower].length === 1 ? lower : ch;
    out += one === "\u03c2" ? "\u03c3" : one;
  }
  return out;
}

// Where `needle` occurs in a segment's text, ignoring case (both folded as
// `foldCase` folds): [start, end) offsets in UTF-16 code units of the text.
// A word is a hit when its placed range overlaps one, so a search finds
// words of a language written without spaces and phrases across words
// alike.
export function findInText(text: string, needle: string): [number, number][] {
  const want = foldCase(needle);
  if (!want) return [];
  const hay = foldCase(text);
  const out: [number, number][] = [];
  for (let at = hay.indexOf(want); at >= 0; at = hay.indexOf(want, at + want.length)) out.push([at, at + want.length]);
  return out;
}

// Where a search's words stand in the transcript: for every match of
// `needle` (any case) in reading order, the first word it covers, by its
// key ("w:<segment>:<index>") and start. `segmentId` narrows it to one
// segment.
export function wordHits(tr: StoredTranscriptRecord, needle: string, segmentId?: number): { key: string; segmentId: number; startMs: number }[] {
  const out: { key: string; segmentId: number; startMs: number }[] = [];
  for (const seg of tr.segments) {
    if (segmentId !== undefined && seg.id !== segmentId) continue;
    const placed = placeWords(seg).filter((p) => p.word.word.trim());
    for (const [a, b] of findInText(seg.text, needle)) {
      const p = placed.find((w) => w.start < b && w.end > a);
      if (p) out.push({ key: `w:${seg.id}:${p.index}`, segmentId: seg.id, startMs: p.word.startMs });
    }
  }
  return out;
}

// [start, end) of the segment's text (UTF-16 units), which holds `was`,
// becomes `text`.
export interface TextEdit {
  segment: number;
  start: number;
  end: number;
  was: string;
  text: string;
}

export function inverseEdit(e: TextEdit): TextEdit {
  return { segment: e.segment, start: e.start, end: e.start + e.text.length, was: e.text, text: e.was };
}

// What a user may type as a word: no line breaks or other control
// characters, no blanks around it.
export function cleanWordText(typed: string): string {
  return typed.replace(/[\u0000-\u001f\u007f]/g, " ").trim();
}

// A typed correction of a segment's text as the store's correction takes it:
// the exact source text to replace and its replacement. The source text must
// occur once in the segment (the store refuses an ambiguous one), so a word
// that occurs more often takes the fewest neighbouring characters along that
// make it unique, unchanged on both sides. Offsets count UTF-16 code units.
export function correctionPair(text: string, start: number, end: number, replacement: string): { wrong: string; correct: string } {
  const chars = Array.from(text);
  const at = (utf16: number) => Array.from(text.slice(0, utf16)).length;
  const a = at(start);
  const b = at(end);
  const piece = (l: number, r: number) => chars.slice(l, r).join("");
  let l = a;
  let r = b;
  // Every start position of a match counts, overlapping ones too.
  const count = (needle: string) => {
    let n = 0;
    for (let i = text.indexOf(needle); i >= 0; i = text.indexOf(needle, i + 1)) n++;
    return n;
  };
  for (let right = true; count(piece(l, r)) > 1; right = !right) {
    if ((right && r < chars.length) || l === 0) r++;
    else l--;
  }
  return { wrong: piece(l, r), correct: piece(l, a) + replacement + piece(b, r) };
}

export interface MarkRange {
  startOffset: number;
  endOffset: number;
}

// Where a mark of a segment lies after [start, end) of its text became
// `length` units long: before the edit it stays, after it it moves along, a
// boundary inside the edit goes to the replacement's start (a mark's start)
// or end (a mark's end). Null: the mark is empty afterwards.
export function shiftMark(mark: MarkRange, start: number, end: number, length: number): MarkRange | null {
  const delta = length - (end - start);
  const place = (o: number, isEnd: boolean) => (o <= start ? o : o < end ? (isEnd ? start + length : start) : o + delta);
  const s = place(mark.startOffset, false);
  const e = place(mark.endOffset, true);
  return e > s ? { startOffset: s, endOffset: e } : null;
}

// The marks to take away and to add so that a segment's `stored` marks are
// the `wanted` ones (each compared by its offsets).
export function markChanges(stored: MarkRange[], wanted: MarkRange[]): { drop: MarkRange[]; add: MarkRange[] } {
  const k = (m: MarkRange) => `${m.startOffset}:${m.endOffset}`;
  const has = (list: MarkRange[]) => new Set(list.map(k));
  const s = has(stored);
  const w = has(wanted);
  const once = (list: MarkRange[]) => list.filter((m, i) => list.findIndex((x) => k(x) === k(m)) === i);
  return { drop: once(stored.filter((m) => !w.has(k(m)))), add: once(wanted.filter((m) => !s.has(k(m)))) };
}
