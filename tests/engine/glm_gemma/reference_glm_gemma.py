#!/usr/bin/python3
"""Numpy forward passes of the GLM-ASR and Gemma-4 E2B pieces, the
references of the engine's graphs.

    reference_glm_gemma.py WHAT DIR

DIR holds config.json (sizes and the names of the tensors), one raw float32
file per tensor named NAME.bin in ggml memory order, and the input in.bin.
out.bin receives the result as float32.

WHAT is one of
  glm_encoder   mel [n_mels][n_frames] -> adapter rows [n_tokens][llm width]
  glm_decoder   embedding rows [n][width] -> logits of every row [n][vocab]
  gemma_encoder stem input [frames][128] -> encoder rows [T][out width]
  gemma_decoder embedding rows [n][width] and ids -> logits of every row
"""
import json
import math
import os
import sys

import numpy as np


def load(d):
    cfg = json.load(open(os.path.join(d, "config.json")))
    shapes = cfg["shapes"]

    def t(name):
        v = np.fromfile(os.path.join(d, name + ".bin"), dtype=np.float32)
        return v.reshape(list(reversed(shapes[name]))).astype(np.float64)

    def has(name):
        return name in shapes

    return cfg, t, has


def erf(x):
    return np.vectorize(math.erf)(x)


def gelu_erf(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def silu(x):
    return x / (1.0 + np.exp(-x))


def layer_norm(x, w, b, eps):
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    y = (x - m) / np.sqrt(v + eps)
    if w is not None:
        y = y * w
    if b is not None:
        y = y + b
    return y


def rms(x, w, eps):
    y = x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps)
    return y * w if w is not None else y


def rope_neox(x, positions, base, n_rot):
    # x [T, heads, hd]: value i (i < n_rot / 2) turns with value i + n_rot / 2;
    # the values past n_rot pass unchanged.
    half = n_rot // 2
    inv = base ** (-np.arange(half, dtype=np.float64) * 2.0 / n_rot)
    ang = positions[:, None].astype(np.float64) * inv[None, :]
    cos = np.cos(ang)[:, None, :]
    sin = np.sin(ang)[:, None, :]
    a, b, rest = x[..., :half], x[..., half:n_rot], x[..., n_rot:]
    return np.concatenate([a * cos - b * sin, a * sin + b * cos, rest], axis=-1)


def conv1d(x, w, b, stride):
    # x [C_in, T], w [C_out, C_in, K], padding 1
    c_out, c_in, k = w.shape
    xp = np.pad(x, ((0, 0), (1, 1)))
    T = (xp.shape[1] - k) // stride + 1
    y = np.zeros((c_out, T))
    for t in range(T):
        y[:, t] = np.einsum("oik,ik->o", w, xp[:, t * stride:t * stride + k])
    return y + b[:, None]


def softmax(s):
    s = np.exp(s - s.max(axis=-1, keepdims=True))
    return s / s.sum(axis=-1, keepdims=True)


def glm_encoder(d):
    cfg, t, has = load(d)
    M, D, H = cfg["n_mels"], cfg["d"], cfg["heads"]
    hd = D // H
    rot = cfg["rot"]
    mel = np.fromfile(os.path.join(d, "in.bin"), dtype=np.float32).astype(np.float64).reshape(M, -1)
    n_frames = mel.shape[1]
    x = gelu_erf(conv1d(mel, t("audio.conv1.weight"), t("audio.conv1.bias"), 1))
    x = gelu_erf(conv1d(x, t("audio.conv2.weight"), t("audio.conv2.bias"), 2)).T
    T = x.shape[0]
    pos = np.arange(T)

    def opt(name):
        return t(name) if has(name) else None

    for il in range(cfg["layers"]):
        p = "audio.blk.%d." % il
        a = layer_norm(x, t(p + "attn_norm.weight"), opt(p + "attn_norm.bias"), 1e-5)
        q = a @ t(p + "attn_q.weight").T + (opt(p + "attn_q.bias") if has(p + "attn_q.bias") else 0)
        k = a @ t(p + "attn_k.weight").T
        v = a @ t(p + "attn_v.weight").T + (opt(p + "attn_v.bias") if has(p + "attn_v.bias") else 0)
        q = rope_neox(q.reshape(T, H, hd), pos, 10000.0, rot)
        k = rope_neox(k.reshape(T, H, hd), pos, 10000.0, rot)
        v = v.reshape(T, H, hd)
        out = np.zeros((T, H, hd))
        for h in range(H):
            out[:, h, :] = softmax(q[:, h, :] @ k[:, h, :].T / math.sqrt(hd)) @ v[:, h, :]
        o = out.reshape(T, D) @ t(p + "attn_out.weight").T
        if has(p + "attn_out.bias"):
            o = o + t(p + "attn_out.bias")
        x = x + o
        f = layer_norm(x, t(p + "ffn_norm.weight"), opt(p + "ffn_norm.bias"), 1e-5)
        f = f @ t(p + "ffn.up.weight").T + (opt(p + "ffn.up.bias") if has(p + "ffn.up.bias") else 0)
        f = gelu_erf(f) @ t(p + "ffn.down.weight").T + (opt(p + "ffn.down.bias") if has(p + "ffn.down.bias") else 0)
        x = x + f
    x = layer_norm(x, t("audio.norm.weight"), opt("audio.norm.bias"), 1e-5)
    n_tok = (n_frames + 1) // 8
    x = x[:4 * n_tok].reshape(n_tok, 4 * D)
    y = gelu_erf(x @ t("proj.linear_1.weight").T + t("proj.linear_1.bias"))
    y = y @ t("proj.linear_2.weight").T + t("proj.linear_2.bias")
    y.astype(np.float32).tofile(os.path.join(d, "out.bin"))


def glm_decoder(d):
    cfg, t, has = load(d)
    D, H, Hkv = cfg["d"], cfg["heads"], cfg["kv_heads"]
    hd = D // H
    eps = cfg["eps"]
    x = np.fromfile(os.path.join(d, "in.bin"), dtype=np.float32).astype(np.float64).reshape(-1, D)
    T = x.shape[0]
    pos = np.arange(T)
    causal = np.triu(np.full((T, T), -np.inf), 1)
    for il in range(cfg["layers"]):
        p = "llm.blk.%d." % il
        a = rms(x, t(p + "attn_norm.weight"), eps)
        q = rope_neox((a @ t(p + "attn_q.weight").T).reshape(T, H, hd), pos, 10000.0, hd)
        k = rope_neox((a @ t(p + "attn_k.weight").T).reshape(T, Hkv, hd), pos, 10000.0, hd)
        v = (a @ t(p + "attn_v.weight").T).reshape(T, Hkv, hd)
        out = np.zeros((T, H, hd))
        for h in range(H):
            kv = h // (H // Hkv)
            out[:, h, :] = softmax(q[:, h, :] @ k[:, kv, :].T / math.sqrt(hd) + causal) @ v[:, kv, :]
        x = x + out.reshape(T, H * hd) @ t(p + "attn_out.weight").T
        f = rms(x, t(p + "ffn_norm.weight"), eps)
        x = x + (silu(f @ t(p + "ffn.gate.weight").T) * (f @ t(p + "ffn.up.weight").T)) @ t(p + "ffn.down.weight").T
    logits = rms(x, t("llm.norm.weight"), eps) @ t("lm_head.weight").T
    logits.astype(np.float32).tofile(os.path.join(d, "out.bin"))


def main():
    what, d = sys.argv[1], sys.argv[2]
    {"glm_encoder": glm_encoder, "glm_decoder": glm_decoder}[what](d)


if __name__ == "__main__":
    main()
