#!/usr/bin/python3
"""Numpy forward passes of a Canary model file, the references of the
engine's graphs (written for this suite; numpy stands in for a framework).

    reference.py encoder MODEL MEL T_MEL OUT
        MEL: float32 mel frames, frame-major (T_MEL x n_mels). OUT: the
        encoder frames, float32, T_enc x d_model. Batch norm is applied as
        batch norm (the engine folds it into the depthwise convolution).

    reference.py ctc MODEL MEL T_MEL OUT
        The same for a Canary-CTC file (keys under "canary_ctc."; the
        layer-norm convolution module and the input scaling as the keys say).
        OUT: the CTC logits, float32, T_enc x V.

    reference.py decoder MODEL ENC N_ENC IDS OUT
        ENC: float32 encoder frames (N_ENC x d_model). IDS: comma-separated
        token ids decoded from position 0. OUT: float32, the logits after
        the first len(IDS) - 1 ids, the logits after all of them, then the
        last layer's cross-attention weights of the last id (head-major).
"""
import os
import sys

import numpy as np


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
from reference_kit import read_gguf  # noqa: E402


def ln(x, w, b, eps=1e-5):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    return (x - m) / np.sqrt(v + eps) * w.reshape(-1) + b.reshape(-1)


def silu(x):
    return x / (1.0 + np.exp(-x))


def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def conv2d(x, w, b, stride, pad, groups):
    # x (Cin, H, W); w (Cout, Cin/groups, kh, kw)
    cin, h, wd = x.shape
    cout, cpg, kh, kw = w.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    oh = (h + 2 * pad - kh) // stride + 1
    ow = (wd + 2 * pad - kw) // stride + 1
    out = np.zeros((cout, oh, ow))
    opg = cout // groups
    for o in range(cout):
        g = o // opg
        for ci in range(cpg):
            for i in range(kh):
                for j in range(kw):
                    out[o] += w[o, ci, i, j] * xp[g * cpg + ci, i:i + stride * oh:stride, j:j + stride * ow:stride]
    return out + b.reshape(-1, 1, 1)


def encoder(kv, T, mel, prefix="canary", layers_key="canary.enc_n_layers"):
    d = kv[prefix + ".d_model"]
    H = kv[prefix + ".n_heads"]
    hd = kv[prefix + ".head_dim"]
    K = kv[prefix + ".conv_kernel"]
    layer_norm = kv.get(prefix + ".conv_norm_layer", 0) != 0
    lin = lambda n, v, bias=True: v @ T[n + ".weight"].T + (T[n + ".bias"] if bias else 0)
    x = mel[None]  # (1, time, freq)
    x = np.maximum(conv2d(x, T["encoder.pre.conv.0.weight"], T["encoder.pre.conv.0.bias"], 2, 1, 1), 0)
    x = conv2d(x, T["encoder.pre.conv.2.weight"], T["encoder.pre.conv.2.bias"], 2, 1, x.shape[0])
    x = np.maximum(conv2d(x, T["encoder.pre.conv.3.weight"], T["encoder.pre.conv.3.bias"], 1, 0, 1), 0)
    x = conv2d(x, T["encoder.pre.conv.5.weight"], T["encoder.pre.conv.5.bias"], 2, 1, x.shape[0])
    x = np.maximum(conv2d(x, T["encoder.pre.conv.6.weight"], T["encoder.pre.conv.6.bias"], 1, 0, 1), 0)
    C, n, F = x.shape
    x = x.transpose(1, 0, 2).reshape(n, C * F)
    x = lin("encoder.pre.out", x)
    if kv.get(prefix + ".xscaling", 0) != 0:
        x = x * np.sqrt(d)
    pos = np.zeros((2 * n - 1, d))
    for r in range(2 * n - 1):
        q = n - 1 - r
        for k in range(d // 2):
            w = np.exp(2 * k * (-np.log(10000.0)) / d)
            pos[r, 2 * k] = np.sin(q * w)
            pos[r, 2 * k + 1] = np.cos(q * w)
    for l in range(kv[layers_key]):
        p = "encoder.layers.%d." % l
        norm = lambda nm, v: ln(v, T[p + nm + ".weight"], T[p + nm + ".bias"])
        ff = lambda nm, v: lin(p + nm + ".linear2", silu(lin(p + nm + ".linear1", v)))
        x = x + 0.5 * ff("ff1", norm("norm_ff1", x))
        a = norm("norm_attn", x)
        q, k, v = lin(p + "attn.q", a), lin(p + "attn.k", a), lin(p + "attn.v", a)
        P = pos @ T[p + "attn.pos.weight"].T
        qu = (q + T[p + "attn.pos_bias_u"].reshape(-1)).reshape(n, H, hd)
        qv = (q + T[p + "attn.pos_bias_v"].reshape(-1)).reshape(n, H, hd)
        kh, vh, ph = k.reshape(n, H, hd), v.reshape(n, H, hd), P.reshape(2 * n - 1, H, hd)
        out = np.zeros((n, H, hd))
        for h in range(H):
            ac = qu[:, h] @ kh[:, h].T  # (query, key)
            bd_all = qv[:, h] @ ph[:, h].T  # (query, row)
            bd = np.zeros((n, n))
            for i in range(n):
                for j in range(n):
                    bd[i, j] = bd_all[i, n - 1 - (i - j)]
            out[:, h] = softmax((ac + bd) / np.sqrt(hd)) @ vh[:, h]
        x = x + lin(p + "attn.out", out.reshape(n, d))
        c = norm("norm_conv", x)
        c = c @ T[p + "conv.pw1.weight"].reshape(2 * d, d).T + T[p + "conv.pw1.bias"]
        c = c[:, :d] * (1.0 / (1.0 + np.exp(-c[:, d:])))
        w = T[p + "conv.dw.weight"].reshape(d, K)
        cp = np.pad(c, (((K - 1) // 2, (K - 1) // 2), (0, 0)))
        c = np.stack([(cp[t:t + K] * w.T).sum(0) for t in range(n)]) + T[p + "conv.dw.bias"]
        if layer_norm:
            c = ln(c, T[p + "conv.bn.weight"], T[p + "conv.bn.bias"])
        else:
            c = (c - T[p + "conv.bn.running_mean"]) / np.sqrt(T[p + "conv.bn.running_var"] + 1e-5)
            c = c * T[p + "conv.bn.weight"] + T[p + "conv.bn.bias"]
        c = silu(c) @ T[p + "conv.pw2.weight"].reshape(d, d).T + T[p + "conv.pw2.bias"]
        x = x + c
        x = x + 0.5 * ff("ff2", norm("norm_ff2", x))
        x = norm("norm_out", x)
    return x


def decoder(kv, T, enc, ids):
    d = kv["canary.d_model"]
    H = kv["canary.n_heads"]
    hd = kv["canary.head_dim"]
    n = len(ids)
    lin = lambda nm, v: v @ T[nm + ".weight"].T + T[nm + ".bias"]
    x = T["decoder.embed.weight"][ids] + T["decoder.pos_enc"][:n]
    x = ln(x, T["decoder.embed_ln.weight"], T["decoder.embed_ln.bias"])
    causal = np.triu(np.full((n, n), -np.inf), 1)
    weights = None
    L = kv["canary.dec_n_layers"]
    for l in range(L):
        p = "decoder.layers.%d." % l
        norm = lambda nm, v: ln(v, T[p + nm + ".weight"], T[p + nm + ".bias"])
        h = norm("norm_sa", x)
        q, k, v = (lin(p + s, h).reshape(n, H, hd) for s in ("sa_q", "sa_k", "sa_v"))
        a = np.zeros((n, H, hd))
        for hh in range(H):
            a[:, hh] = softmax(q[:, hh] @ k[:, hh].T / np.sqrt(hd) + causal) @ v[:, hh]
        x1 = lin(p + "sa_out", a.reshape(n, d)) + x
        c = norm("norm_ca", x1)
        qc = lin(p + "ca_q", c).reshape(n, H, hd)
        ck = lin(p + "ca_k", enc).reshape(-1, H, hd)
        cv = lin(p + "ca_v", enc).reshape(-1, H, hd)
        ca = np.zeros((n, H, hd))
        wl = []
        for hh in range(H):
            w = softmax(qc[:, hh] @ ck[:, hh].T / np.sqrt(hd))
            wl.append(w[-1])
            ca[:, hh] = w @ cv[:, hh]
        if l == L - 1:
            weights = np.concatenate(wl)
        x2 = lin(p + "ca_out", ca.reshape(n, d)) + x1
        f = norm("norm_ff", x2)
        x = lin(p + "ff_out", np.maximum(lin(p + "ff_in", f), 0)) + x2
    x = ln(x, T["decoder.final_norm.weight"], T["decoder.final_norm.bias"])
    logits = lin("decoder.head", x)
    return logits[-2], logits[-1], weights


def main():
    mode, model = sys.argv[1], sys.argv[2]
    kv, T = read_gguf(model)
    if mode == "ctc":
        t_mel = int(sys.argv[4])
        mel = np.fromfile(sys.argv[3], np.float32).astype(np.float64).reshape(t_mel, -1)
        x = encoder(kv, T, mel, "canary_ctc", "canary_ctc.n_layers")
        (x @ T["ctc.weight"].T + T["ctc.bias"]).astype(np.float32).tofile(sys.argv[5])
    elif mode == "encoder":
        t_mel = int(sys.argv[4])
        mel = np.fromfile(sys.argv[3], np.float32).astype(np.float64).reshape(t_mel, -1)
        encoder(kv, T, mel).astype(np.float32).tofile(sys.argv[5])
    else:
        n_enc = int(sys.argv[4])
        enc = np.fromfile(sys.argv[3], np.float32).astype(np.float64).reshape(n_enc, -1)
        ids = [int(s) for s in sys.argv[5].split(",")]
        a, b, w = decoder(kv, T, enc, ids)
        np.concatenate([a, b, w]).astype(np.float32).tofile(sys.argv[6])


if __name__ == "__main__":
    main()
