#!/usr/bin/python3
"""Numpy forward pass of the Voxtral audio encoder and projector, the
reference of the engine's graph.

    reference_voxtral.py encoder DIR

DIR holds config.json (sizes and the shapes of the tensors), one raw float32
file per tensor named NAME.bin in ggml memory order and the mel input in.bin
([n_mels][3000]). out.bin receives the audio rows [375][llm width].
"""
import json
import math
import os
import sys

import numpy as np


def erf(x):
    return np.vectorize(math.erf)(x)


def gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def conv1d(x, w, b, stride):
    # x [in, T], w [out, in, 3], one cell of zero border
    xp = np.pad(x, ((0, 0), (1, 1)))
    t_out = (x.shape[1] - 1) // stride + 1
    cols = np.stack([xp[:, k: k + stride * (t_out - 1) + 1: stride] for k in range(3)], axis=-1)  # [in, T, 3]
    return np.einsum("oik,itk->ot", w, cols) + b[:, None]


def encoder(d):
    cfg = json.load(open(os.path.join(d, "config.json")))
    shapes = cfg["shapes"]

    def t(name):
        v = np.fromfile(os.path.join(d, name + ".bin"), dtype=np.float32)
        return v.reshape(list(reversed(shapes[name]))).astype(np.float64)

    n_mels, heads, layers = cfg["n_mels"], cfg["heads"], cfg["layers"]
    mel = np.fromfile(os.path.join(d, "in.bin"), dtype=np.float32).astype(np.float64).reshape(n_mels, 3000)
    x = gelu(conv1d(mel, t("audio.conv.1.weight"), t("audio.conv.1.bias"), 1))
    x = gelu(conv1d(x, t("audio.conv.2.weight"), t("audio.conv.2.bias"), 2))
    x = x.T + t("audio.embed_positions")  # [1500, D]
    D = x.shape[1]
    hd = D // heads
    for i in range(layers):
        p = "audio.blk.%d." % i
        h = layer_norm(x, t(p + "attn_norm.weight"), t(p + "attn_norm.bias"))
        q = h @ t(p + "attn_q.weight").T + t(p + "attn_q.bias")
        k = h @ t(p + "attn_k.weight").T
        v = h @ t(p + "attn_v.weight").T + t(p + "attn_v.bias")
        out = np.zeros_like(q)
        for hh in range(heads):
            s = slice(hh * hd, (hh + 1) * hd)
            sc = q[:, s] @ k[:, s].T / math.sqrt(hd)
            sc -= sc.max(axis=1, keepdims=True)
            pr = np.exp(sc)
            pr /= pr.sum(axis=1, keepdims=True)
            out[:, s] = pr @ v[:, s]
        x = x + out @ t(p + "attn_out.weight").T + t(p + "attn_out.bias")
        h = layer_norm(x, t(p + "ffn_norm.weight"), t(p + "ffn_norm.bias"))
        u = gelu(h @ t(p + "ffn_up.weight").T + t(p + "ffn_up.bias"))
        x = x + u @ t(p + "ffn_down.weight").T + t(p + "ffn_down.bias")
    x = layer_norm(x, t("audio.ln_post.weight"), t("audio.ln_post.bias"))
    x = x.reshape(x.shape[0] // 4, 4 * D)
    y = gelu(x @ t("proj1.weight").T) @ t("proj2.weight").T
    y.astype(np.float32).tofile(os.path.join(d, "out.bin"))


if __name__ == "__main__":
    if sys.argv[1] == "encoder":
        encoder(sys.argv[2])
    else:
        sys.exit("unknown reference " + sys.argv[1])
