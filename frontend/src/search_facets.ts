// The file facet of the workspace subtitle search: the files the hits come
// from, in the order of their best hit, and the hits of one of them. A file
// name that two folders share is told apart by its relative path.

export interface FacetHit {
  relativePath: string;
  fileName: string;
}

export interface FileChoice {
  value: string; // the relative path
  label: string;
}

export function fileChoices(hits: readonly FacetHit[]): FileChoice[] {
  const seen = new Map<string, string>();
  for (const h of hits) if (!seen.has(h.relativePath)) seen.set(h.relativePath, h.fileName);
  const names = new Map<string, number>();
  for (const name of seen.values()) names.set(name, (names.get(name) ?? 0) + 1);
  return [...seen].map(([value, name]) => ({ value, label: (names.get(name) ?? 0) > 1 ? value : name }));
}

// Every hit when `file` is empty.
export function hitsInFile<T extends FacetHit>(hits: readonly T[], file: string): T[] {
  return file ? hits.filter((h) => h.relativePath === file) : [...hits];
}
