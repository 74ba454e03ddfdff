#!/usr/bin/python3
"""Numpy forward pass of the grouped-query decoder stack, the reference of the
engine's shared decoder step.

    reference_llm_decoder.py DIR

DIR holds config.json (shapes, eps, rope base, the tensor names of each
layer), one raw float32 file per tensor named NAME.bin in ggml memory order,
and embeds.bin (n_rows x d_model). out.bin receives the logits of every row
as float32, n_rows x n_vocab.

The engine keeps keys and values in 16-bit floats and its fused attention
reads the queries at 16 bits; the reference rounds at the same places.
"""
import json
import os
import sys

import numpy as np


def h(x):
    return x.astype(np.float16).astype(np.float32)


def rms(x, w, eps):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * w


def rope_halves(x, positions, base):
    # x [T, heads, hd]: value i turns with value i + hd/2
    hd = x.shape[-1]
    half = hd // 2
    inv = base ** (-np.arange(half, dtype=np.float64) * 2.0 / hd)
    ang = positions[:, None].astype(np.float64) * inv[None, :]
    cos = np.cos(ang)[:, None, :].astype(np.float32)
    sin = np.sin(ang)[:, None, :].astype(np.float32)
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)


def main():
    d = sys.argv[1]
    cfg = json.load(open(os.path.join(d, "config.json")))
    shapes = cfg["shapes"]

    def t(name):
        v = np.fromfile(os.path.join(d, name + ".bin"), dtype=np.float32)
        ne = shapes[name]
        return v.reshape(list(reversed(ne)))

    D, H, Hkv, hd = cfg["d_model"], cfg["n_heads"], cfg["n_kv_heads"], cfg["head_dim"]
    eps, base = cfg["eps"], cfg["rope_theta"]
    x = np.fromfile(os.path.join(d, "embeds.bin"), dtype=np.float32).reshape(-1, D)
    T = x.shape[0]
    pos = np.arange(T)
    group = H // Hkv
    for layer in cfg["layers"]:
        a = rms(x, t(layer["attn_norm"]), eps)
        q = a @ t(layer["q"]).T
        k = a @ t(layer["k"]).T
        v = a @ t(layer["v"]).T
        if "q_bias" in layer:
            q = q + t(layer["q_bias"])
            k = k + t(layer["k_bias"])
            v = v + t(layer["v_bias"])
        q = q.reshape(T, H, hd)
        k = k.reshape(T, Hkv, hd)
        v = v.reshape(T, Hkv, hd)
        if "q_norm" in layer:
            q = rms(q, t(layer["q_norm"]), eps)
            k = rms(k, t(layer["k_norm"]), eps)
        q = h(rope_halves(q, pos, base))
        k = h(rope_halves(k, pos, base))
        v = h(v)
        out = np.zeros((T, H, hd), dtype=np.float32)
        causal = np.triu(np.full((T, T), -np.inf, dtype=np.float32), 1)
        for head in range(H):
            kv = head // group
            s = q[:, head, :] @ k[:, kv, :].T / np.sqrt(hd) + causal
            s = np.exp(s - s.max(axis=-1, keepdims=True))
            s = s / s.sum(axis=-1, keepdims=True)
            out[:, head, :] = s @ v[:, kv, :]
        x = x + out.reshape(T, H * hd) @ t(layer["out"]).T
        f = rms(x, t(layer["ffn_norm"]), eps)
        g = f @ t(layer["gate"]).T
        u = f @ t(layer["up"]).T
        x = x + ((g / (1.0 + np.exp(-g))) * u) @ t(layer["down"]).T
    logits = rms(x, t("output_norm.weight"), eps) @ t("output.weight").T
    logits.astype(np.float32).tofile(os.path.join(d, "out.bin"))


if __name__ == "__main__":
    main()
