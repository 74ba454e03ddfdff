#!/usr/bin/python3
"""Numpy passes of the SANM block and of Paraformer's CIF predictor, the
references of the engine's graph and host code.

    reference_sanm.py block DIR IN_DIM D HEADS KERNEL T RESIDUAL
    reference_sanm.py cif DIR D T

DIR holds the inputs as raw float32 files: for a block x.f32 (T x IN_DIM,
frame after frame) and norm1_w, norm1_b, norm2_w, norm2_b, qkv_w, out_w,
fsmn_w, ffn1_w, ffn2_w, with the biases qkv_b, out_b, ffn1_b, ffn2_b when
the block has them; matrices in ggml order (OUT rows of IN values). For the
predictor H.f32 (T x D), conv_w (D x D x 3), conv_b, out_w, out_b. The
block writes out.f32 (T x D); the predictor alphas.f32 and emb.f32 (N x D).
"""
import os
import sys

import numpy as np


def load(d, name, shape=None):
    p = os.path.join(d, name + ".f32")
    if not os.path.exists(p):
        return None
    a = np.fromfile(p, dtype=np.float32).astype(np.float64)
    return a.reshape(shape) if shape is not None else a


def layer_norm(x, w, b, eps=1e-5):
    m = x.mean(axis=1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=1, keepdims=True)
    return (x - m) / np.sqrt(v + eps) * w + b


def linear(x, w, b):
    y = x @ w.T
    return y + b if b is not None else y


def block(d, in_dim, D, heads, K, T, residual):
    x = load(d, "x", (T, in_dim))
    a = layer_norm(x, load(d, "norm1_w"), load(d, "norm1_b"))
    p = linear(a, load(d, "qkv_w", (3 * D, in_dim)), load(d, "qkv_b"))
    q, k, v = p[:, :D], p[:, D:2 * D], p[:, 2 * D:]
    w = load(d, "fsmn_w", (D, K))
    pad = (K - 1) // 2
    vp = np.concatenate([np.zeros((pad, D)), v, np.zeros((pad, D))], axis=0)
    f = np.zeros_like(v)
    for j in range(K):
        f += vp[j:j + T] * w[:, j]
    mem = v + f
    hd = D // heads
    o = np.zeros_like(v)
    for h in range(heads):
        s = slice(h * hd, (h + 1) * hd)
        sc = q[:, s] @ k[:, s].T / np.sqrt(hd)
        sc = np.exp(sc - sc.max(axis=1, keepdims=True))
        sc /= sc.sum(axis=1, keepdims=True)
        o[:, s] = sc @ v[:, s]
    y = linear(o, load(d, "out_w", (D, D)), load(d, "out_b")) + mem
    if residual:
        y = x + y
    z = layer_norm(y, load(d, "norm2_w"), load(d, "norm2_b"))
    w1 = load(d, "ffn1_w")
    F = w1.size // D
    hdn = np.maximum(linear(z, w1.reshape(F, D), load(d, "ffn1_b")), 0.0)
    out = y + linear(hdn, load(d, "ffn2_w", (D, F)), load(d, "ffn2_b"))
    out.astype(np.float32).tofile(os.path.join(d, "out.f32"))


def cif(d, D, T):
    H = load(d, "H", (T, D))
    W = load(d, "conv_w", (D, D, 3))
    b = load(d, "conv_b")
    u = load(d, "out_w")
    c = load(d, "out_b")[0]
    Hp = np.concatenate([np.zeros((1, D)), H, np.zeros((1, D))], axis=0)
    g = np.maximum(b + Hp[0:T] @ W[:, :, 0].T + Hp[1:T + 1] @ W[:, :, 1].T + Hp[2:T + 2] @ W[:, :, 2].T, 0.0)
    alphas = 1.0 / (1.0 + np.exp(-(c + g @ u)))
    acc = 0.0
    f = np.zeros(D)
    emb = []
    for t in range(T):
        acc += alphas[t]
        if acc >= 1.0:
            p = alphas[t] - acc + 1.0
            emb.append(f + p * H[t])
            acc -= 1.0
            f = acc * H[t]
        else:
            f = f + alphas[t] * H[t]
    if acc > 0.45:
        emb.append(f)
    alphas.astype(np.float32).tofile(os.path.join(d, "alphas.f32"))
    np.array(emb, dtype=np.float32).reshape(-1).tofile(os.path.join(d, "emb.f32"))


def main():
    mode, d = sys.argv[1], sys.argv[2]
    n = [int(v) for v in sys.argv[3:]]
    if mode == "block":
        block(d, *n)
    elif mode == "cif":
        cif(d, *n)
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
