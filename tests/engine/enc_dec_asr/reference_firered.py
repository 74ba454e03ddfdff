#!/usr/bin/python3
"""Numpy pass of FireRed ASR's encoder after the subsampling, the reference
of the engine's graphs.

    reference_firered.py DIR D HEADS LAYERS KERNEL T

DIR holds every tensor of the model as NAME.f32 (raw float32 in ggml
order) and sub.f32 (T x 608 subsampled rows); writes out.f32 (T x D).
"""
import math
import os
import sys

import numpy as np


def load(d, name, shape=None):
    a = np.fromfile(os.path.join(d, name + ".f32"), dtype=np.float32).astype(np.float64)
    return a.reshape(shape) if shape is not None else a


def has(d, name):
    return os.path.exists(os.path.join(d, name + ".f32"))


def ln(d, x, name, eps=1e-5):
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    y = (x - m) / np.sqrt(v + eps) * load(d, name + ".weight")
    return y + load(d, name + ".bias") if has(d, name + ".bias") else y


def lin(d, x, name, n_in, bias=True):
    w = load(d, name + ".weight")
    y = x @ w.reshape(-1, n_in).T
    return y + load(d, name + ".bias") if bias and has(d, name + ".bias") else y


def silu(x):
    return x / (1.0 + np.exp(-x))


def macaron(d, x, p, D):
    h = ln(d, x, p + ".net.0")
    f = load(d, p + ".net.1.bias").size
    return x + 0.5 * lin(d, silu(lin(d, h, p + ".net.1", D)), p + ".net.4", f)


def main():
    d = sys.argv[1]
    D, H, NL, K, T = (int(v) for v in sys.argv[2:7])
    hd = D // H
    x = lin(d, load(d, "sub", (T, 608)), "enc.preproc.out", 608)
    pe = load(d, "enc.pe.pe").reshape(-1, D)
    R = pe.shape[0]
    P0 = pe[R // 2 - (T - 1):R // 2 + T]
    for l in range(NL):
        p = "enc.%d." % l
        x = macaron(d, x, p + "ffn1", D)
        q = lin(d, ln(d, x, p + "mhsa.ln_q"), p + "mhsa.w_qs", D).reshape(T, H, hd)
        k = lin(d, ln(d, x, p + "mhsa.ln_k"), p + "mhsa.w_ks", D).reshape(T, H, hd)
        v = lin(d, ln(d, x, p + "mhsa.ln_v"), p + "mhsa.w_vs", D).reshape(T, H, hd)
        P = lin(d, P0, p + "mhsa.lin_pos", D).reshape(2 * T - 1, H, hd)
        u = load(d, p + "mhsa.pos_bias_u", (H, hd))
        w = load(d, p + "mhsa.pos_bias_v", (H, hd))
        o = np.zeros((T, H, hd))
        for h in range(H):
            s = np.zeros((T, T))
            for i in range(T):
                for j in range(T):
                    s[i, j] = (q[i, h] + u[h]) @ k[j, h] + (q[i, h] + w[h]) @ P[T - 1 - i + j, h]
            s = s / math.sqrt(hd)
            s = np.exp(s - s.max(axis=1, keepdims=True))
            o[:, h] = (s / s.sum(axis=1, keepdims=True)) @ v[:, h]
        r = x + lin(d, o.reshape(T, D), p + "mhsa.fc", D)
        y = lin(d, ln(d, r, p + "conv.pre_ln"), p + "conv.pw1", D, bias=False)
        C = y.shape[1] // 2
        g = y[:, :C] / (1.0 + np.exp(-y[:, C:]))
        pad = (K - 1) // 2
        gp = np.concatenate([np.zeros((pad, C)), g, np.zeros((pad, C))])
        dw = load(d, p + "conv.dw.weight", (C, K))
        cv = np.zeros((T, C))
        for i in range(K):
            cv += gp[i:i + T] * dw[:, i]
        cv = silu(ln(d, cv, p + "conv.bn"))
        r = r + lin(d, cv, p + "conv.pw2", C, bias=False)
        r = macaron(d, r, p + "ffn2", D)
        x = ln(d, r, p + "ln")
    x.astype(np.float32).tofile(os.path.join(d, "out.f32"))


if __name__ == "__main__":
    main()
