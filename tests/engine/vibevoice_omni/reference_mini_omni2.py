#!/usr/bin/env python3
"""An independent numpy pass of Mini-Omni2's front end and audio encoder.

usage: reference_mini_omni2.py TENSOR_DIR mel SAMPLES OUT
       reference_mini_omni2.py TENSOR_DIR encoder FEATURES N_MELS N_FRAMES HEADS LAYERS OUT

TENSOR_DIR holds manifest.txt (name and ggml shape per line) and one
<name>.f32 file per tensor. "mel" writes the band-major log-mel of the raw
float32 samples; "encoder" writes the frame-major encoder output of
band-major features.
"""
import math
import sys

import numpy as np


def load(tdir):
    t = {}
    with open(f"{tdir}/manifest.txt") as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            name, shape = parts[0], [int(x) for x in parts[1:]]
            v = np.fromfile(f"{tdir}/{name}.f32", dtype=np.float32).astype(np.float64)
            t[name] = v.reshape(list(reversed(shape)))  # numpy order: slowest first
    return t


def mel(t, x):
    fb = t["audio.mel_filters"]  # [n_mels, 201]
    win = t["audio.mel_window"]
    n_fft, hop = 400, 160
    pad = np.pad(x.astype(np.float64), (n_fft // 2, n_fft // 2), mode="reflect")
    frames = (len(pad) - n_fft) // hop + 1
    w = np.zeros(n_fft)
    off = (n_fft - len(win)) // 2
    w[off:off + len(win)] = win
    spec = np.empty((frames, n_fft // 2 + 1))
    for i in range(frames):
        seg = pad[i * hop:i * hop + n_fft] * w
        spec[i] = np.abs(np.fft.rfft(seg)) ** 2
    m = np.log10(np.maximum(spec @ fb.T, 1e-10))  # [frames, n_mels]
    m = (np.maximum(m, m.max() - 8.0) + 4.0) / 4.0
    keep = min(frames, len(x) // hop)
    return m[:keep].T  # band-major


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    y = (x - mu) / np.sqrt(var + eps) * w
    return y + b if b is not None else y


def conv1d(x, w, b, stride):
    # x [C_in, T], w [C_out, C_in, K], padding 1
    c_out, c_in, k = w.shape
    xp = np.pad(x, ((0, 0), (1, 1)))
    t_out = (xp.shape[1] - k) // stride + 1
    y = np.zeros((c_out, t_out))
    for i in range(t_out):
        y[:, i] = np.einsum("oik,ik->o", w, xp[:, i * stride:i * stride + k])
    return y + b[:, None]


def encoder(t, feats, heads, layers):
    x = gelu(conv1d(feats, t["audio.conv1.weight"], t["audio.conv1.bias"], 1))
    x = gelu(conv1d(x, t["audio.conv2.weight"], t["audio.conv2.bias"], 2))
    x = x.T  # [T, d]
    pos = t["audio.positional_embedding"]
    x = x[:pos.shape[0]]
    x = x + pos[:x.shape[0]]
    T, d = x.shape
    hd = d // heads
    g = t.get
    for i in range(layers):
        p = f"audio.blk.{i}."
        h = layer_norm(x, t[p + "attn_norm.weight"], g(p + "attn_norm.bias"))
        q = h @ t[p + "attn_q.weight"].T + (g(p + "attn_q.bias") if g(p + "attn_q.bias") is not None else 0)
        k = h @ t[p + "attn_k.weight"].T
        v = h @ t[p + "attn_v.weight"].T + (g(p + "attn_v.bias") if g(p + "attn_v.bias") is not None else 0)
        out = np.zeros_like(q)
        for hh in range(heads):
            s = slice(hh * hd, (hh + 1) * hd)
            sc = q[:, s] @ k[:, s].T / math.sqrt(hd)
            sc = np.exp(sc - sc.max(axis=1, keepdims=True))
            sc /= sc.sum(axis=1, keepdims=True)
            out[:, s] = sc @ v[:, s]
        o = out @ t[p + "attn_out.weight"].T
        if g(p + "attn_out.bias") is not None:
            o = o + t[p + "attn_out.bias"]
        x = x + o
        h = layer_norm(x, t[p + "ffn_norm.weight"], g(p + "ffn_norm.bias"))
        u = h @ t[p + "ffn.up.weight"].T
        if g(p + "ffn.up.bias") is not None:
            u = u + t[p + "ffn.up.bias"]
        f = gelu(u) @ t[p + "ffn.down.weight"].T
        if g(p + "ffn.down.bias") is not None:
            f = f + t[p + "ffn.down.bias"]
        x = x + f
    return layer_norm(x, t["audio.norm.weight"], g("audio.norm.bias"))


def main():
    t = load(sys.argv[1])
    mode = sys.argv[2]
    if mode == "mel":
        x = np.fromfile(sys.argv[3], dtype=np.float32)
        out = mel(t, x)
        out.astype(np.float32).tofile(sys.argv[4])
    else:
        n_mels, n_frames = int(sys.argv[4]), int(sys.argv[5])
        feats = np.fromfile(sys.argv[3], dtype=np.float32).astype(np.float64).reshape(n_mels, n_frames)
        out = encoder(t, feats, int(sys.argv[6]), int(sys.argv[7]))
        out.astype(np.float32).tofile(sys.argv[8])


if __name__ == "__main__":
    main()
