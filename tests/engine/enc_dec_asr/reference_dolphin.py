#!/usr/bin/python3
"""Numpy passes of Dolphin's encoder and attention decoder, the references
of the engine's graphs.

    reference_dolphin.py encoder DIR D HEADS UNITS KC KM LAYERS C NMELS T
    reference_dolphin.py decoder DIR D HEADS LAYERS V L TENC

DIR holds every tensor of the model as NAME.f32 (raw float32 in ggml
order: a matrix of IN x OUT in ggml is OUT rows of IN values). The encoder
reads feats.f32 (T x NMELS, already normalised) and writes out.f32
(T' x D); the decoder reads ids.i32 (L) and mem.f32 (TENC x D) and writes
out.f32 (L x V log-probabilities).
"""
import math
import os
import sys

import numpy as np


def load(d, name, shape=None):
    a = np.fromfile(os.path.join(d, name + ".f32"), dtype=np.float32).astype(np.float64)
    return a.reshape(shape) if shape is not None else a


def layer_norm(x, w, b, eps=1e-5):
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    return (x - m) / np.sqrt(v + eps) * w + b


def lin(d, x, name, n_in, n_out):
    return x @ load(d, name + ".weight", (n_out, n_in)).T + load(d, name + ".bias")


def ln(d, x, name):
    return layer_norm(x, load(d, name + ".weight"), load(d, name + ".bias"))


def silu(x):
    return x / (1.0 + np.exp(-x))


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def softmax(s):
    s = s - s.max(axis=-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(axis=-1, keepdims=True)


def conv2d(x, w, b):
    oc, ic, kh, kw = w.shape
    ho = (x.shape[1] - kh) // 2 + 1
    wo = (x.shape[2] - kw) // 2 + 1
    y = np.zeros((oc, ho, wo))
    for i in range(kh):
        for j in range(kw):
            patch = x[:, i:i + 2 * (ho - 1) + 1:2, j:j + 2 * (wo - 1) + 1:2]
            y += np.einsum("oc,chw->ohw", w[:, :, i, j], patch)
    return y + b[:, None, None]


def causal_dw(xp, w, b, T):
    # xp: (K - 1 + T) x C padded frames, w: C x K taps
    K = w.shape[1]
    y = np.zeros((T, w.shape[0]))
    for i in range(K):
        y += xp[i:i + T] * w[:, i]
    return y + b


def encoder(d, D, H, U, KC, KM, NL, C, NM, T):
    x = load(d, "feats", (T, NM))[None]
    k0 = load(d, "enc.sub.conv0.weight")
    kw = kh = int(round(math.sqrt(k0.size // C)))
    y = np.maximum(conv2d(x, k0.reshape(C, 1, kh, kw), load(d, "enc.sub.conv0.bias")), 0)
    y = np.maximum(conv2d(y, load(d, "enc.sub.conv1.weight").reshape(C, C, kh, kw), load(d, "enc.sub.conv1.bias")), 0)
    _, t2, fp = y.shape
    x = y.transpose(1, 0, 2).reshape(t2, C * fp)
    x = lin(d, x, "enc.sub.out", C * fp, D) * math.sqrt(D)
    P = load(d, "enc.pe").reshape(-1, D)[:t2]
    hd = D // H
    hu = U // 2
    for l in range(NL):
        p = "enc.blk.%d." % l
        fe = load(d, p + "ffm.w1.bias").size
        x = x + 0.5 * lin(d, silu(lin(d, ln(d, x, p + "norm_ff_macaron"), p + "ffm.w1", D, fe)), p + "ffm.w2", fe, D)
        h = ln(d, x, p + "norm_mha")
        q = lin(d, h, p + "attn.q", D, D).reshape(t2, H, hd)
        k = lin(d, h, p + "attn.k", D, D).reshape(t2, H, hd)
        v = lin(d, h, p + "attn.v", D, D).reshape(t2, H, hd)
        pp = (P @ load(d, p + "attn.pos.weight", (D, D)).T).reshape(t2, H, hd)
        u = load(d, p + "attn.pos_bias_u", (H, hd))
        w = load(d, p + "attn.pos_bias_v", (H, hd))
        o = np.zeros((t2, H, hd))
        for hh in range(H):
            s = ((q[:, hh] + u[hh]) @ k[:, hh].T + (q[:, hh] + w[hh]) @ pp[:, hh].T) / math.sqrt(hd)
            o[:, hh] = softmax(s) @ v[:, hh]
        a = lin(d, o.reshape(t2, D), p + "attn.o", D, D)
        g = gelu(lin(d, ln(d, x, p + "norm_mlp"), p + "cgmlp.proj1", D, U))
        r, z = g[:, :hu], g[:, hu:]
        zp = ln(d, np.concatenate([np.zeros((KC - 1, hu)), z]), p + "cgmlp.csgu_norm")
        z2 = causal_dw(zp, load(d, p + "cgmlp.csgu_conv.weight", (hu, KC)), load(d, p + "cgmlp.csgu_conv.bias"), t2)
        m = lin(d, r * z2, p + "cgmlp.proj2", hu, D)
        c = np.concatenate([a, m], axis=1)
        cp = np.concatenate([np.zeros((KM - 1, 2 * D)), c])
        c = c + causal_dw(cp, load(d, p + "merge_conv.weight", (2 * D, KM)), load(d, p + "merge_conv.bias"), t2)
        x = x + lin(d, c, p + "merge_proj", 2 * D, D)
        fe = load(d, p + "ff.w1.bias").size
        x = x + 0.5 * lin(d, silu(lin(d, ln(d, x, p + "norm_ff"), p + "ff.w1", D, fe)), p + "ff.w2", fe, D)
        x = ln(d, x, p + "norm_final")
    return ln(d, x, "enc.norm_out")


def decoder(d, D, H, NL, V, L, TE):
    ids = np.fromfile(os.path.join(d, "ids.i32"), dtype=np.int32)
    mem = load(d, "mem", (TE, D))
    x = load(d, "dec.embed.weight", (V, D))[ids] * math.sqrt(D) + load(d, "dec.pe").reshape(-1, D)[:L]
    hd = D // H
    causal = np.triu(np.full((L, L), -np.inf), 1)
    for l in range(NL):
        p = "dec.blk.%d." % l
        for name, src, mask in (("self_attn", None, causal), ("src_attn", mem, None)):
            h = ln(d, x, p + ("norm1" if src is None else "norm2"))
            kv = h if src is None else src
            q = lin(d, h, p + name + ".q", D, D).reshape(L, H, hd)
            k = lin(d, kv, p + name + ".k", D, D).reshape(len(kv), H, hd)
            v = lin(d, kv, p + name + ".v", D, D).reshape(len(kv), H, hd)
            o = np.zeros((L, H, hd))
            for hh in range(H):
                s = q[:, hh] @ k[:, hh].T
                if mask is not None:
                    s = s + mask
                o[:, hh] = softmax(s / math.sqrt(hd)) @ v[:, hh]
            x = x + lin(d, o.reshape(L, D), p + name + ".o", D, D)
        fd = load(d, p + "ff.w1.bias").size
        x = x + lin(d, np.maximum(lin(d, ln(d, x, p + "norm3"), p + "ff.w1", D, fd), 0), p + "ff.w2", fd, D)
    y = lin(d, ln(d, x, "dec.norm_out"), "dec.out", D, V)
    m = y.max(axis=1, keepdims=True)
    return y - m - np.log(np.exp(y - m).sum(axis=1, keepdims=True))


def main():
    mode, d = sys.argv[1], sys.argv[2]
    a = [int(v) for v in sys.argv[3:]]
    out = encoder(d, *a) if mode == "encoder" else decoder(d, *a)
    out.astype(np.float32).tofile(os.path.join(d, "out.f32"))


if __name__ == "__main__":
    main()
