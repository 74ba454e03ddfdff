// Search by meaning inside one transcript. The stored subtitle vectors are
// those of the transcript as it was transcribed; once a split or a merge has
// changed the segments' texts, the texts as they stand now are embedded
// afresh (nothing is stored) and ranked here against the query's vector.
import type { Stacks } from "./history";

export interface MeaningHit {
  segmentId: number;
  distance: number; // cosine distance, 0 for the same direction
}

// Whether the session changed the texts that the stored vectors were made of.
export function textsEdited(stacks: Stacks | null): boolean {
  return !!stacks && stacks.undo.some((e) => e.redo.some((s) => s.t === "split" || s.t === "merge"));
}

export function cosineDistance(a: number[], b: number[]): number {
  let dot = 0;
  let na = 0;
  let nb = 0;
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (!na || !nb || a.length !== b.length) return 1;
  return 1 - dot / Math.sqrt(na * nb);
}

// The segments nearest to the query, at most `limit`, nearest first (the
// earlier segment first between equals); blank texts have no vector and
// never match.
export function rankByMeaning(query: number[], segments: { id: number; text: string; embedding: number[] }[], limit: number): MeaningHit[] {
  return segments
    .filter((s) => s.text.trim() && s.embedding.length)
    .map((s, order) => ({ segmentId: s.id, distance: cosineDistance(query, s.embedding), order }))
    .sort((x, y) => x.distance - y.distance || x.order - y.order)
    .slice(0, Math.max(0, limit))
    .map(({ segmentId, distance }) => ({ segmentId, distance }));
}
