#!/usr/bin/python3
"""Numpy forward pass of the vision-language model's files, in double
precision, written from the networks' definitions: the hybrid language
model (RMS norms, short gated causal convolutions, grouped-query attention
with per-head RMS norms of Q and K and half-split rotary positions, gated
SiLU feed-forward, a final RMS norm) and the SigLIP-style vision encoder
(patches with bias, learned positions, pre-norm layers with tanh GELU, a
final layer norm) with its projector (s x s neighbours side by side, layer
norm, linear, erf GELU, linear).

    lfm2_reference.py MODEL lm IDS OUT             logits after every id
    lfm2_reference.py MMPROJ vision PIXELS W H OUT  the projected image rows

IDS are comma-separated integers; PIXELS a file of W*H*3 bytes (RGB rows,
top first, the shorter side at the encoder's image size). OUT receives
float32 values, row after row.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reference_forward import attention, dense, gelu_erf, layer_norm, read_gguf, softmax  # noqa: E402


def rms(x, w, eps):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * w


def rope(x, pos, theta):
    # x [T, heads, d]: the first and second halves of each head rotate together
    d = x.shape[-1]
    half = d // 2
    inv = theta ** (-np.arange(half) * 2.0 / d)
    ang = pos[:, None] * inv[None, :]
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, b * cos + a * sin], axis=-1)


def lm(kv, t, ids):
    eps = kv.get("lfm2.attention.layer_norm_rms_epsilon", 1e-5)
    theta = kv.get("lfm2.rope.freq_base", 1e6)
    heads = kv["lfm2.attention.head_count"]
    kv_heads = kv["lfm2.attention.head_count_kv"]
    emb = t["token_embd.weight"]
    x = emb[ids]
    n, dm = x.shape
    hd = dm // heads
    pos = np.arange(n, dtype=np.float64)
    for i in range(kv["lfm2.block_count"]):
        p = f"blk.{i}."
        h = rms(x, t[p + "attn_norm.weight"], eps)
        if kv_heads[i] == 0:
            bcx = h @ t[p + "shortconv.in_proj.weight"].T
            b, c, xx = bcx[:, :dm], bcx[:, dm:2 * dm], bcx[:, 2 * dm:]
            bx = b * xx
            w = t[p + "shortconv.conv.weight"]  # [D, L]
            L = w.shape[1]
            padded = np.concatenate([np.zeros((L - 1, dm)), bx])
            y = np.zeros((n, dm))
            for k in range(L):
                y += padded[k:k + n] * w[:, k]
            out = (c * y) @ t[p + "shortconv.out_proj.weight"].T
        else:
            g = kv_heads[i]
            q = (h @ t[p + "attn_q.weight"].T).reshape(n, heads, hd)
            k = (h @ t[p + "attn_k.weight"].T).reshape(n, g, hd)
            v = (h @ t[p + "attn_v.weight"].T).reshape(n, g, hd)
            q = rope(rms(q, t[p + "attn_q_norm.weight"], eps), pos, theta)
            k = rope(rms(k, t[p + "attn_k_norm.weight"], eps), pos, theta)
            o = np.zeros((n, heads, hd))
            mask = np.triu(np.full((n, n), -np.inf), 1)
            for hh in range(heads):
                kh = hh // (heads // g)
                s = q[:, hh] @ k[:, kh].T / math.sqrt(hd) + mask
                o[:, hh] = softmax(s) @ v[:, kh]
            out = o.reshape(n, dm) @ t[p + "attn_output.weight"].T
        x = x + out
        h = rms(x, t[p + "ffn_norm.weight"], eps)
        gate = h @ t[p + "ffn_gate.weight"].T
        up = h @ t[p + "ffn_up.weight"].T
        x = x + (gate / (1.0 + np.exp(-gate)) * up) @ t[p + "ffn_down.weight"].T
    x = rms(x, t["token_embd_norm.weight"], eps)
    out = t.get("output.weight", emb)
    return x @ out.T


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def vision(kv, t, pixels, w, h):
    pre = "siglip-vision."
    size = kv[pre + "image_size"]
    patch = kv[pre + "patch_size"]
    s = kv.get(pre + "projector.scale_factor", 2)
    eps = kv.get(pre + "attention.layer_norm_epsilon", 1e-6)
    heads = kv[pre + "attention.head_count"]
    mean = np.array(kv.get(pre + "image_mean", [0.5, 0.5, 0.5]))
    std = np.array(kv.get(pre + "image_std", [0.5, 0.5, 0.5]))
    img = np.frombuffer(pixels, dtype=np.uint8).reshape(h, w, 3).astype(np.float64)
    assert min(w, h) == size
    y0, x0 = (h - size) // 2, (w - size) // 2
    img = (img[y0:y0 + size, x0:x0 + size] / 255.0 - mean) / std
    chw = img.transpose(2, 0, 1)
    g = size // patch
    rows = []
    for gy in range(g):
        for gx in range(g):
            rows.append(chw[:, gy * patch:(gy + 1) * patch, gx * patch:(gx + 1) * patch].reshape(-1))
    x = dense(np.stack(rows), t, "v.patch_embd") + t["v.position_embd.weight"]
    for i in range(kv[pre + "block_count"]):
        p = f"blk.{i}."
        x = x + attention(layer_norm(x, t[p + "ln1.weight"], t[p + "ln1.bias"], eps), t, p, heads, False)
        hh = layer_norm(x, t[p + "ln2.weight"], t[p + "ln2.bias"], eps)
        x = x + dense(gelu_tanh(dense(hh, t, p + "ffn_up")), t, p + "ffn_down")
    x = layer_norm(x, t["v.post_ln.weight"], t["v.post_ln.bias"], eps)
    width = x.shape[1]
    grid = x.reshape(g, g, width)
    r = g // s
    merged = []
    for gy in range(r):
        for gx in range(r):
            parts = [grid[gy * s + dy, gx * s + dx] for dy in range(s) for dx in range(s)]
            merged.append(np.concatenate(parts))
    m = np.stack(merged)
    m = layer_norm(m, t["mm.ln.weight"], t["mm.ln.bias"], 1e-5)
    return dense(gelu_erf(dense(m, t, "mm.1")), t, "mm.2")


def main():
    path, mode = sys.argv[1], sys.argv[2]
    kv, t = read_gguf(path)
    if mode == "lm":
        out = lm(kv, t, np.array([int(v) for v in sys.argv[3].split(",")]))
        dest = sys.argv[4]
    else:
        out = vision(kv, t, open(sys.argv[3], "rb").read(), int(sys.argv[4]), int(sys.argv[5]))
        dest = sys.argv[6]
    np.asarray(out, dtype="<f4").tofile(dest)


if __name__ == "__main__":
    main()
