#!/usr/bin/env python3
"""Independent numpy passes of the text encoders, for the engine's tests.

Weights come as raw float32 files "<tensor name>.f32" in DIR (ggml order:
a [in, out] matrix is `out` rows of `in` values). The result is written as
raw float32 values, token-major.

  reference_text.py bert DIR H HEADS EPS LAYERS IDS OUT
  reference_text.py t5 DIR D DKV HEADS LAYERS BUCKETS MAXDIST IDS OUT
"""
import math
import sys

import numpy as np


def load(d, name, rows, cols):
    return np.fromfile(f"{d}/{name}.f32", dtype=np.float32).reshape(rows, cols)


def vec(d, name):
    return np.fromfile(f"{d}/{name}.f32", dtype=np.float32)


def layer_norm(x, w, b, eps):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def softmax(s):
    s = s - s.max(axis=-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(axis=-1, keepdims=True)


def gelu_erf(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def gelu_tanh_half(x):
    # The CPU kernel reads its tanh GELU from a half-precision table.
    x = x.astype(np.float32)
    xh = x.astype(np.float16).astype(np.float32)
    y = 0.5 * xh * (1.0 + np.tanh(np.float32(math.sqrt(2.0 / math.pi)) * xh * (1.0 + np.float32(0.044715) * xh * xh)))
    y = y.astype(np.float16).astype(np.float32)
    return np.where(x <= -10.0, 0.0, np.where(x >= 10.0, x, y)).astype(np.float32)


def bert(d, h, heads, eps, layers, ids):
    n = len(ids)
    tok = vec(d, "tok").reshape(-1, h)
    pos = vec(d, "pos").reshape(-1, h)
    typ = vec(d, "type").reshape(-1, h)
    x = tok[ids] + pos[np.arange(n)] + typ[np.zeros(n, dtype=int)]
    x = layer_norm(x.astype(np.float64), vec(d, "norm_w"), vec(d, "norm_b"), eps)
    hd = h // heads
    for i in range(layers):
        p = f"l{i}."
        def lin(name, inp, out, v):
            return v @ load(d, p + name + "_w", out, inp).T.astype(np.float64) + vec(d, p + name + "_b")
        q = lin("q", h, h, x).reshape(n, heads, hd).transpose(1, 0, 2)
        k = lin("k", h, h, x).reshape(n, heads, hd).transpose(1, 0, 2)
        v = lin("v", h, h, x).reshape(n, heads, hd).transpose(1, 0, 2)
        att = softmax(q @ k.transpose(0, 2, 1) / math.sqrt(hd)) @ v
        att = att.transpose(1, 0, 2).reshape(n, h)
        a = layer_norm(lin("o", h, h, att) + x, vec(d, p + "ln1_w"), vec(d, p + "ln1_b"), eps)
        ff = load(d, p + "up_w", -1, h).shape[0]
        f = lin("down", ff, h, gelu_erf(lin("up", h, ff, a)))
        x = layer_norm(f + a, vec(d, p + "ln2_w"), vec(d, p + "ln2_b"), eps)
    return x


def bucket(r, nb, md):
    half = nb // 2
    exact = nb // 4
    a = abs(r)
    if a < exact:
        base = a
    else:
        ra = np.float32(a) / np.float32(exact)
        rd = np.float32(md) / np.float32(exact)
        ratio = np.float32(np.log(ra, dtype=np.float32)) / np.float32(np.log(rd, dtype=np.float32))
        v = np.float32(float(ratio) * float(half - exact) + float(exact))
        base = min(half - 1, int(v))
    return base + half if r > 0 else base


def rms(x, w):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + 1e-6) * w


def t5(dr, d, dkv, heads, layers, nb, md, ids):
    n = len(ids)
    emb = vec(dr, "embed").reshape(-1, d)
    rel = vec(dr, "rel").reshape(nb, heads)
    x = emb[ids].astype(np.float32)
    b = np.array([[bucket(j - i, nb, md) for j in range(n)] for i in range(n)])
    bias = rel[b].transpose(2, 0, 1)  # head, query, key
    inner = dkv * heads
    for i in range(layers):
        p = f"l{i}."
        hn = rms(x, vec(dr, p + "attn_rms"))
        q = (hn @ load(dr, p + "q", inner, d).T).reshape(n, heads, dkv).transpose(1, 0, 2)
        k = (hn @ load(dr, p + "k", inner, d).T).reshape(n, heads, dkv).transpose(1, 0, 2)
        v = (hn @ load(dr, p + "v", inner, d).T).reshape(n, heads, dkv).transpose(1, 0, 2)
        att = softmax(q @ k.transpose(0, 2, 1) + bias) @ v
        x = att.transpose(1, 0, 2).reshape(n, inner) @ load(dr, p + "o", d, inner).T + x
        hn = rms(x, vec(dr, p + "ffn_rms"))
        ff = load(dr, p + "gate", -1, d).shape[0]
        g = gelu_tanh_half(hn @ load(dr, p + "gate", ff, d).T)
        u = hn @ load(dr, p + "up", ff, d).T
        x = (g * u) @ load(dr, p + "down", d, ff).T + x
        x = x.astype(np.float32)
    return rms(x, vec(dr, "final_rms"))


def main():
    a = sys.argv
    if a[1] == "bert":
        d, h, heads, eps, layers, ids, out = a[2], int(a[3]), int(a[4]), float(a[5]), int(a[6]), a[7], a[8]
        y = bert(d, h, heads, eps, layers, [int(t) for t in ids.split(",")])
    else:
        d, dm, dkv, heads, layers, nb, md, ids, out = (a[2], int(a[3]), int(a[4]), int(a[5]), int(a[6]), int(a[7]),
                                                       int(a[8]), a[9], a[10])
        y = t5(d, dm, dkv, heads, layers, nb, md, [int(t) for t in ids.split(",")])
    np.asarray(y, dtype=np.float32).tofile(out)


if __name__ == "__main__":
    main()
