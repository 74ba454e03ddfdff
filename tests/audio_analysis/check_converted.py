#!/usr/bin/python3
"""Compares the tensors of converted GGUF files with what the synthetic
exports say they must hold.

    check_converted.py EXPECTED.npz TAGGER.gguf EMOTION.gguf

Prints each mismatch and exits 1 when there is one.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine", "fidelity"))
import reference_wav2vec2 as w2v  # noqa: E402


def main():
    expected = np.load(sys.argv[1])
    files = {"tagger": w2v.read_gguf(sys.argv[2]), "emotion": w2v.read_gguf(sys.argv[3])}
    bad = 0
    for key in expected.files:
        kind, name = key.split("/", 1)
        keys, tensors = files[kind]
        got = tensors.get(name)
        want = expected[key]
        if got is None or got.shape != want.shape or np.abs(got - want).max() > 1e-6:
            print("%s: %s" % (key, "missing" if got is None else "shape %s / %s or values differ" % (got.shape, want.shape)))
            bad += 1
    keys, _ = files["emotion"]
    if keys.get("emotion.labels") != ["neu", "hap", "ang", "sad"] or keys.get("wav2vec2.vocab_size") != 16:
        print("emotion keys: %s" % {k: keys.get(k) for k in ("emotion.labels", "wav2vec2.vocab_size")})
        bad += 1
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
