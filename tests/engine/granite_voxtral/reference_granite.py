#!/usr/bin/python3
"""Numpy forward pass of the Granite Speech conformer encoder, the reference
of the engine's graph.

    reference_granite.py encoder DIR
    reference_granite.py decoder DIR

DIR holds config.json (sizes and the shapes of the tensors), one raw float32
file per tensor named NAME.bin in ggml memory order (the batch norm as the
file stores it, not folded) and the features in.bin ([T][160]). out.bin
receives the encoder frames [T][d_model]. For the decoder in.bin holds the
embedding rows [n][d_model] and out.bin receives the logits of the last row.
"""
import json
import math
import os
import sys

import numpy as np


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    y = (x - mu) / np.sqrt(var + eps)
    if w is not None:
        y = y * w
    if b is not None:
        y = y + b
    return y


def silu(x):
    return x / (1.0 + np.exp(-x))


def softmax(x):
    x = x - x.max(axis=-1, keepdims=True)
    e = np.exp(x)
    return e / e.sum(axis=-1, keepdims=True)


def encoder(d):
    cfg = json.load(open(os.path.join(d, "config.json")))
    shapes = cfg["shapes"]

    def t(name):
        if name not in shapes:
            return None
        v = np.fromfile(os.path.join(d, name + ".bin"), dtype=np.float32)
        return v.reshape(list(reversed(shapes[name]))).astype(np.float64)

    def lin(x, stem):
        w = t(stem + ".weight")
        w = w.reshape(w.shape[0], -1) if w.ndim == 3 else w  # kernels of one tap
        y = x @ w.T
        b = t(stem + ".bias")
        return y + b if b is not None else y

    H, Dh, C, P, N = cfg["heads"], cfg["head_dim"], cfg["context"], cfg["max_pos"], cfg["layers"]
    feats = np.fromfile(os.path.join(d, "in.bin"), dtype=np.float32).astype(np.float64).reshape(-1, 160)
    T = feats.shape[0]
    x = lin(feats, "enc.input")
    for l in range(N):
        p = "enc.blk.%d." % l
        h = layer_norm(x, t(p + "ff1_norm.weight"), t(p + "ff1_norm.bias"))
        x = x + 0.5 * lin(silu(lin(h, p + "ff1_up")), p + "ff1_down")
        a = layer_norm(x, t(p + "attn_norm.weight"), t(p + "attn_norm.bias"))
        q = a @ t(p + "attn_q.weight").T
        kv = a @ t(p + "attn_kv.weight").T
        D = q.shape[1]
        k, v = kv[:, :D], kv[:, D:]
        table = t(p + "attn_rel_pos.weight")
        out = np.zeros_like(q)
        for s0 in range(0, T, C):
            s1 = min(T, s0 + C)
            n = s1 - s0
            for hh in range(H):
                cs = slice(hh * Dh, (hh + 1) * Dh)
                qb, kb, vb = q[s0:s1, cs], k[s0:s1, cs], v[s0:s1, cs]
                sc = qb @ kb.T
                for i in range(n):
                    for j in range(n):
                        row = max(-C, min(C, i - j)) + P
                        sc[i, j] += table[row] @ qb[i]
                out[s0:s1, cs] = softmax(sc / math.sqrt(Dh)) @ vb
        x = x + lin(out, p + "attn_out")
        c = layer_norm(x, t(p + "conv_norm.weight"), t(p + "conv_norm.bias"))
        c = lin(c, p + "conv_up")
        E = c.shape[1] // 2
        c = c[:, :E] * (1.0 / (1.0 + np.exp(-c[:, E:])))
        kern = t(p + "conv_dw.weight").reshape(E, -1)  # [channel, tap]
        K = kern.shape[1]
        cp = np.pad(c, ((K // 2, K // 2), (0, 0)))
        c = sum(cp[k2:k2 + T] * kern[:, k2] for k2 in range(K))
        bw, bb = t(p + "conv_bn.weight"), t(p + "conv_bn.bias")
        mean, var = t(p + "conv_bn.running_mean"), t(p + "conv_bn.running_var")
        c = (c - mean) / np.sqrt(var + 1e-5) * bw + bb
        c = lin(silu(c), p + "conv_down")
        x = x + c
        h = layer_norm(x, t(p + "ff2_norm.weight"), t(p + "ff2_norm.bias"))
        x = x + 0.5 * lin(silu(lin(h, p + "ff2_up")), p + "ff2_down")
        x = layer_norm(x, t(p + "post_norm.weight"), t(p + "post_norm.bias"))
        if l == N // 2 - 1 and t("enc.ctc_out.weight") is not None and t("enc.ctc_mid.weight") is not None:
            x = x + lin(softmax(lin(x, "enc.ctc_out")), "enc.ctc_mid")
    x.astype(np.float32).tofile(os.path.join(d, "out.bin"))


def rms(x, w, eps):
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


def decoder(d):
    cfg = json.load(open(os.path.join(d, "config.json")))
    shapes = cfg["shapes"]

    def t(name):
        v = np.fromfile(os.path.join(d, name + ".bin"), dtype=np.float32)
        return v.reshape(list(reversed(shapes[name]))).astype(np.float64)

    D, H, KV, hd, L = cfg["d"], cfg["heads"], cfg["kv_heads"], cfg["head_dim"], cfg["layers"]
    eps, theta = cfg["eps"], cfg["theta"]
    em, rm, am, ls = cfg["emb_mult"], cfg["resid_mult"], cfg["attn_mult"], cfg["logits_scaling"]
    x = np.fromfile(os.path.join(d, "in.bin"), dtype=np.float32).astype(np.float64).reshape(-1, D) * em
    n = x.shape[0]
    mask = np.triu(np.full((n, n), -np.inf), 1)
    for l in range(L):
        p = "blk.%d." % l
        h = rms(x, t(p + "attn_norm.weight"), eps)
        q = rope_neox((h @ t(p + "attn_q.weight").T).reshape(n, H, hd), theta)
        k = rope_neox((h @ t(p + "attn_k.weight").T).reshape(n, KV, hd), theta)
        v = (h @ t(p + "attn_v.weight").T).reshape(n, KV, hd)
        out = np.zeros((n, H, hd))
        for hh in range(H):
            g = hh // (H // KV)
            sc = q[:, hh] @ k[:, g].T * am + mask
            out[:, hh] = softmax(sc) @ v[:, g]
        x = x + rm * (out.reshape(n, H * hd) @ t(p + "attn_output.weight").T)
        f = rms(x, t(p + "ffn_norm.weight"), eps)
        f = (silu(f @ t(p + "ffn_gate.weight").T) * (f @ t(p + "ffn_up.weight").T)) @ t(p + "ffn_down.weight").T
        x = x + rm * f
    x = rms(x, t("output_norm.weight"), eps)
    logits = x[-1] @ t("output.weight").T / ls
    logits.astype(np.float32).tofile(os.path.join(d, "out.bin"))


if __name__ == "__main__":
    if sys.argv[1] == "encoder":
        encoder(sys.argv[2])
    elif sys.argv[1] == "decoder":
        decoder(sys.argv[2])
    else:
        sys.exit("unknown reference " + sys.argv[1])
