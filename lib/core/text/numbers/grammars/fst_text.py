"""Weighted transducers over byte labels, built by combinators and written in
OpenFst's text form (one "source target input output weight" line per arc,
one "state weight" line per final state; label 0 is the empty string).

The grammars of make_grammars.py are written with these; OpenFst's own tools
then compile, shrink and sort them.
"""


class Fst:
    """A transducer with start state 0; arcs are (source, target, in, out, weight)."""

    def __init__(self, states=1, arcs=None, finals=None):
        self.states = states
        self.arcs = arcs if arcs is not None else []
        self.finals = finals if finals is not None else {}

    def shifted(self, by):
        return [(s + by, t + by, i, o, w) for (s, t, i, o, w) in self.arcs], {f + by: w for f, w in self.finals.items()}

    def text(self):
        lines = [f"{s} {t} {i} {o} {w:g}" for (s, t, i, o, w) in self.arcs]
        lines += [f"{f} {w:g}" for f, w in sorted(self.finals.items())]
        return "\n".join(lines) + "\n"


def _labels(text):
    return list(text.encode("utf-8")) if isinstance(text, str) else list(text)


def cross(inp, out, weight=0.0):
    """Reads `inp` and writes `out` (strings or byte lists)."""
    i, o = _labels(inp), _labels(out)
    n = max(len(i), len(o), 1)
    arcs = []
    for k in range(n):
        arcs.append((k, k + 1, i[k] if k < len(i) else 0, o[k] if k < len(o) else 0, weight if k == 0 else 0.0))
    return Fst(n + 1, arcs, {n: 0.0})


def accept(text):
    return cross(text, text)


def insert(text):
    return cross("", text)


def delete(text):
    return cross(text, "")


def byte_set(labels):
    """Any one of the bytes, copied."""
    return Fst(2, [(0, 1, b, b, 0.0) for b in sorted(labels)], {1: 0.0})


def union(*parts):
    states, arcs, finals = 1, [], {}
    for p in parts:
        a, f = p.shifted(states)
        arcs.append((0, states, 0, 0, 0.0))
        arcs += a
        finals.update(f)
        states += p.states
    return Fst(states, arcs, finals)


def concat(*parts):
    out = parts[0]
    for p in parts[1:]:
        a, f = p.shifted(out.states)
        arcs = list(out.arcs) + [(s, out.states, 0, 0, w) for s, w in out.finals.items()] + a
        out = Fst(out.states + p.states, arcs, f)
    return out


def star(part):
    a, f = part.shifted(1)
    arcs = [(0, 1, 0, 0, 0.0)] + a + [(s, 0, 0, 0, w) for s, w in f.items()]
    return Fst(part.states + 1, arcs, {0: 0.0})


def plus(part):
    return concat(part, star(part))


def optional(part):
    return union(part, insert(""))


def weighted(part, weight):
    """The part with `weight` added to each of its paths."""
    return concat(cross("", "", weight), part)


def cross_pairs(pairs):
    """One of the (input, output) pairs."""
    return union(*(cross(i, o) for i, o in pairs))
