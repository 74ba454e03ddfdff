#!/usr/bin/python3
"""Independent numpy passes for the vocoder-loader tests.

  reference.py upsample IN K COUT CIN TYPE OUT
      IN holds the K*COUT*CIN float values as written (ggml order, K fastest);
      TYPE is f32, f16 or q8_0 (what the file stores them as). OUT gets the
      [K*COUT rows, CIN columns] matrix, row j*K + t, column c = tap t of
      output channel j for input channel c.
  reference.py stored IN TYPE OUT
      the values as a file of TYPE holds them (f32, f16, q8_0, q4_0).
  reference.py bnfold W B MEAN VAR EPS SCALE_OUT SHIFT_OUT
      the batch norm folded to scale = w / sqrt(var + eps), shift = b - mean * scale.
"""
import sys

import numpy as np


def load(path):
    return np.fromfile(path, dtype="<f4")


def save(path, a):
    np.asarray(a, dtype="<f4").tofile(path)


def round_half_away(x):
    return np.sign(x) * np.floor(np.abs(x) + 0.5)


def stored(values, kind):
    v = values.astype(np.float32)
    if kind == "f32":
        return v
    if kind == "f16":
        return v.astype(np.float16).astype(np.float32)
    blocks = v.reshape(-1, 32)
    if kind == "q8_0":
        amax = np.abs(blocks).max(axis=1)
        d = (amax / 127.0).astype(np.float32)
        inv = np.where(d > 0, 1.0 / np.where(d > 0, d, 1.0), 0.0).astype(np.float32)
        q = np.clip(round_half_away(blocks * inv[:, None]), -128, 127)
        dh = d.astype(np.float16).astype(np.float32)
        return (q * dh[:, None]).reshape(-1).astype(np.float32)
    if kind == "q4_0":
        idx = np.argmax(np.abs(blocks), axis=1)
        mx = blocks[np.arange(blocks.shape[0]), idx]
        d = (mx / -8.0).astype(np.float32)
        inv = np.where(d != 0, 1.0 / np.where(d != 0, d, 1.0), 0.0).astype(np.float32)
        q = np.clip(np.floor(blocks * inv[:, None] + 8.5), 0, 15) - 8
        dh = d.astype(np.float16).astype(np.float32)
        return (q * dh[:, None]).reshape(-1).astype(np.float32)
    raise SystemExit("unknown type " + kind)


def main():
    cmd = sys.argv[1]
    if cmd == "upsample":
        src, k, c_out, c_in, kind, out = sys.argv[2:8]
        k, c_out, c_in = int(k), int(c_out), int(c_in)
        w = stored(load(src), kind).reshape(c_in, c_out, k)  # [c][o][t]
        m = np.transpose(w, (1, 2, 0)).reshape(c_out * k, c_in)
        save(out, m)
    elif cmd == "stored":
        src, kind, out = sys.argv[2:5]
        save(out, stored(load(src), kind))
    elif cmd == "bnfold":
        w, b, mean, var = (load(p) for p in sys.argv[2:6])
        eps = np.float32(float(sys.argv[6]))
        scale = (w / np.sqrt(var + eps)).astype(np.float32)
        shift = (b - mean * scale).astype(np.float32)
        save(sys.argv[7], scale)
        save(sys.argv[8], shift)
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
