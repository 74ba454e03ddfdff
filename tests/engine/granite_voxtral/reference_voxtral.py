#!/usr/bin/python3
"""Numpy forward passes of the Voxtral audio encoders and projectors, the
references of the engine's graphs.

    reference_voxtral.py encoder DIR
    reference_voxtral.py causal_encoder DIR
    reference_voxtral.py ada DIR

DIR holds config.json (sizes and the shapes of the tensors), one raw float32
file per tensor named NAME.bin in ggml memory order and the mel input in.bin
([n_mels][3000]). out.bin receives the audio rows [375][llm width].

The causal encoder of the streaming model reads in.bin [128][T] (T a
multiple of 8) and writes T / 8 audio rows: left-padded convolutions, RMS
norms, rotary sliding-window attention over cfg["window"] frames, gated
feed-forward blocks. ada writes the delay scales [layers][d_model] of
cfg["delay"] audio tokens.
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


def loader(d):
    cfg = json.load(open(os.path.join(d, "config.json")))
    shapes = cfg["shapes"]

    def t(name):
        if name not in shapes:
            return None
        v = np.fromfile(os.path.join(d, name + ".bin"), dtype=np.float32)
        return v.reshape(list(reversed(shapes[name]))).astype(np.float64)

    return cfg, t


def causal_conv(x, w, b, stride, left):
    # x [in, T], w [out, in, 3], `left` zero columns before, none after
    xp = np.pad(x, ((0, 0), (left, 0)))
    t_out = (xp.shape[1] - 3) // stride + 1
    cols = np.stack([xp[:, k: k + stride * (t_out - 1) + 1: stride] for k in range(3)], axis=-1)
    return np.einsum("oik,itk->ot", w, cols) + b[:, None]


def rms(x, w, eps=1e-5):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * w


def rope_neox(x, theta):
    # x [n, heads, d]; dimension i pairs with i + d/2
    n, _, d = x.shape
    half = d // 2
    inv = theta ** (-np.arange(half) * 2.0 / d)
    ang = np.arange(n)[:, None] * inv[None, :]
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)


def silu(x):
    return x / (1.0 + np.exp(-x))


def causal_encoder(d):
    cfg, t = loader(d)
    heads, layers, W, theta = cfg["heads"], cfg["layers"], cfg["window"], cfg["theta"]
    mel = np.fromfile(os.path.join(d, "in.bin"), dtype=np.float32).astype(np.float64).reshape(128, -1)
    x = gelu(causal_conv(mel, t("audio.conv.1.weight"), t("audio.conv.1.bias"), 1, 2))
    x = gelu(causal_conv(x, t("audio.conv.2.weight"), t("audio.conv.2.bias"), 2, 1))
    x = x.T  # [N, D]
    N, D = x.shape
    hd = D // heads
    i = np.arange(N)
    mask = np.where((i[None, :] <= i[:, None]) & (i[None, :] > i[:, None] - W), 0.0, -np.inf)
    for l in range(layers):
        p = "audio.blk.%d." % l
        h = rms(x, t(p + "attn_norm.weight"))
        q = h @ t(p + "attn_q.weight").T
        if t(p + "attn_q.bias") is not None:
            q = q + t(p + "attn_q.bias")
        k = h @ t(p + "attn_k.weight").T
        v = h @ t(p + "attn_v.weight").T
        if t(p + "attn_v.bias") is not None:
            v = v + t(p + "attn_v.bias")
        q = rope_neox(q.reshape(N, heads, hd), theta)
        k = rope_neox(k.reshape(N, heads, hd), theta)
        v = v.reshape(N, heads, hd)
        out = np.zeros((N, heads, hd))
        for hh in range(heads):
            sc = q[:, hh] @ k[:, hh].T / math.sqrt(hd) + mask
            sc -= sc.max(axis=1, keepdims=True)
            pr = np.exp(sc)
            pr /= pr.sum(axis=1, keepdims=True)
            out[:, hh] = pr @ v[:, hh]
        o = out.reshape(N, D) @ t(p + "attn_out.weight").T
        if t(p + "attn_out.bias") is not None:
            o = o + t(p + "attn_out.bias")
        x = x + o
        h = rms(x, t(p + "ffn_norm.weight"))
        f = (silu(h @ t(p + "ffn_gate.weight").T) * (h @ t(p + "ffn_up.weight").T)) @ t(p + "ffn_down.weight").T
        if t(p + "ffn_down.bias") is not None:
            f = f + t(p + "ffn_down.bias")
        x = x + f
    x = rms(x, t("audio.ln_post.weight"))
    x = x.reshape(N // 4, 4 * D)
    y = gelu(x @ t("proj1.weight").T) @ t("proj2.weight").T
    y.astype(np.float32).tofile(os.path.join(d, "out.bin"))


def ada(d):
    cfg, t = loader(d)
    L, D, delay = cfg["layers"], cfg["d"], cfg["delay"]
    h = D // 2
    f = np.exp(np.arange(h) * (-math.log(10000.0)) / h)
    e = np.concatenate([np.cos(delay * f), np.sin(delay * f)])
    rows = []
    for l in range(L):
        down, up = t("blk.%d.ada_norm_down.weight" % l), t("blk.%d.ada_norm_up.weight" % l)
        if down is None or up is None:
            rows.append(np.ones(D))
            continue
        rows.append(1.0 + up @ gelu(down @ e))
    np.array(rows).astype(np.float32).tofile(os.path.join(d, "out.bin"))


if __name__ == "__main__":
    if sys.argv[1] == "encoder":
        encoder(sys.argv[2])
    elif sys.argv[1] in ("causal_encoder", "ada"):
        globals()[sys.argv[1]](sys.argv[2])
    else:
        sys.exit("unknown reference " + sys.argv[1])
