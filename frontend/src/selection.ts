// The transcript editor's selection: the words and pauses in reading order,
// each named by a key ("w:{segment}:{index}" for a word, "g:{gapKey}" for a
// pause); a click toggles one item, Shift-click and Shift+arrows choose the
// whole run from the anchor to the item.
export interface Selection {
  chosen: Set<string>;
  anchor: string | null;
}

export function emptySelection(): Selection {
  return { chosen: new Set(), anchor: null };
}

export function toggle(sel: Selection, key: string): Selection {
  const chosen = new Set(sel.chosen);
  if (chosen.has(key)) chosen.delete(key);
  else chosen.add(key);
  return { chosen, anchor: key };
}

// The run from the anchor (or `to` itself without one) to `to`, in the
// order of `items`; what was chosen outside it is let go.
export function extendTo(sel: Selection, items: string[], to: string): Selection {
  const anchor = sel.anchor !== null && items.includes(sel.anchor) ? sel.anchor : to;
  const a = items.indexOf(anchor);
  const b = items.indexOf(to);
  if (b < 0) return sel;
  const [lo, hi] = a <= b ? [a, b] : [b, a];
  return { chosen: new Set(items.slice(lo, hi + 1)), anchor };
}

// The chosen words of each segment (segment id to word indices) and the
// chosen pauses' gap keys.
export function splitChosen(chosen: Iterable<string>): { words: Map<number, Set<number>>; gaps: string[] } {
  const words = new Map<number, Set<number>>();
  const gaps: string[] = [];
  for (const k of chosen) {
    if (k.startsWith("g:")) {
      gaps.push(k.slice(2));
      continue;
    }
    const m = /^w:(-?\d+):(\d+)$/.exec(k);
    if (!m) continue;
    const seg = Number(m[1]);
    const set = words.get(seg) ?? new Set<number>();
    set.add(Number(m[2]));
    words.set(seg, set);
  }
  return { words, gaps };
}
