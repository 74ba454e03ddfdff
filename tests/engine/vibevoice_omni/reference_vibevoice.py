#!/usr/bin/env python3
"""An independent numpy pass of VibeVoice's speech features.

usage: reference_vibevoice.py TENSOR_DIR SAMPLES STAGES RATIOS DEPTHS OUT

TENSOR_DIR holds manifest.txt (name and ggml shape per line) and one
<name>.f32 file per tensor; SAMPLES raw float32 audio at 24 kHz; RATIOS and
DEPTHS comma lists. Writes the T x d_lm features (acoustic and semantic
encoders, each through its connector, summed) as raw float32.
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
            t[name] = v.reshape(list(reversed(shape)))
    return t


def rms_norm(x, w, eps):
    # x [T, C]: each frame to unit root mean square
    y = x / np.sqrt((x * x).mean(axis=1, keepdims=True) + eps)
    return y * w if w is not None else y


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def causal_conv(x, w, b, s):
    # x [T, C_in], w [C_out, C_in, K]
    c_out, c_in, k = w.shape
    T = x.shape[0]
    p = max(k - s, 0)
    e = 0
    if s > 1:
        e = max(0, math.ceil((p + T - k) / s) * s + k - T - p)
    xp = np.concatenate([np.zeros((p, c_in)), x, np.zeros((e, c_in))])
    n = (xp.shape[0] - k) // s + 1
    y = np.zeros((n, c_out))
    for i in range(n):
        win = xp[i * s:i * s + k]  # [K, C_in]
        y[i] = np.einsum("oik,ki->o", w, win)
    return y + b if b is not None else y


def depthwise(x, w, b):
    # x [T, C], w [C, 1, K]: causal, stride 1
    c, _, k = w.shape
    xp = np.concatenate([np.zeros((k - 1, c)), x])
    y = np.zeros_like(x)
    for i in range(x.shape[0]):
        y[i] = np.einsum("ck,kc->c", w[:, 0, :], xp[i:i + k])
    return y + b if b is not None else y


def encoder(t, prefix, x, stages, ratios, depths):
    g = t.get
    rev = list(reversed(ratios))
    h = x[:, None]  # [n, 1]
    for s in range(stages):
        w = g(f"{prefix}.ds.{s}.0.conv.weight")
        if w is not None:
            stride = 1 if s == 0 else rev[s - 1]
            h = causal_conv(h, w, g(f"{prefix}.ds.{s}.0.conv.bias"), stride)
        depth = depths[s] if s < len(depths) else 3
        for j in range(depth):
            p = f"{prefix}.s.{s}.{j}"
            y = rms_norm(h, g(p + ".norm.weight"), 1e-5)
            if g(p + ".dw_conv.weight") is not None:
                y = depthwise(y, t[p + ".dw_conv.weight"], g(p + ".dw_conv.bias"))
            if g(p + ".gamma") is not None:
                y = y * t[p + ".gamma"]
            h = h + y
            y = rms_norm(h, g(p + ".ffn_ln.weight"), 1e-5)
            y = y @ t[p + ".ffn.up.weight"].T
            if g(p + ".ffn.up.bias") is not None:
                y = y + t[p + ".ffn.up.bias"]
            y = gelu(y) @ t[p + ".ffn.down.weight"].T
            if g(p + ".ffn.down.bias") is not None:
                y = y + t[p + ".ffn.down.bias"]
            if g(p + ".ffn_gamma") is not None:
                y = y * t[p + ".ffn_gamma"]
            h = h + y
    if g(f"{prefix}.norm.weight") is not None:
        h = rms_norm(h, t[f"{prefix}.norm.weight"], 1e-5)
    if g(f"{prefix}.head.weight") is not None:
        h = causal_conv(h, t[f"{prefix}.head.weight"], g(f"{prefix}.head.bias"), 1)
    return h


def connector(t, prefix, x):
    g = t.get
    y = x @ t[prefix + ".fc1.weight"].T
    if g(prefix + ".fc1.bias") is not None:
        y = y + t[prefix + ".fc1.bias"]
    y = rms_norm(y, g(prefix + ".norm.weight"), 1e-6)
    y = y @ t[prefix + ".fc2.weight"].T
    if g(prefix + ".fc2.bias") is not None:
        y = y + t[prefix + ".fc2.bias"]
    return y


def main():
    t = load(sys.argv[1])
    x = np.fromfile(sys.argv[2], dtype=np.float32).astype(np.float64)
    stages = int(sys.argv[3])
    ratios = [int(v) for v in sys.argv[4].split(",") if v]
    depths = [int(v) for v in sys.argv[5].split(",") if v]
    # Loudness normalisation to -25 dBFS, peaks kept below 1.
    rms = math.sqrt((x * x).mean())
    x = x * (0.056234132 / (rms + 1e-6))
    peak = np.abs(x).max()
    if peak > 1.0:
        x = x / (peak + 1e-6)
    a = connector(t, "at_conn", encoder(t, "at_enc", x, stages, ratios, depths))
    s = connector(t, "se_conn", encoder(t, "st_enc", x, stages, ratios, depths))
    (a + s).astype(np.float32).tofile(sys.argv[6])


if __name__ == "__main__":
    main()
