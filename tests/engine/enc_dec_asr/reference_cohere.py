#!/usr/bin/python3
"""Numpy passes of a Cohere model file, the references of the engine's
graphs (written for this suite; numpy stands in for a framework).

    reference_cohere.py encoder MODEL MEL T_MEL OUT
        MEL: float32 mel frames, frame-major (T_MEL x n_mels). OUT: float32,
        the encoder output before the projection (T_enc x d), then the
        projected output (T_enc x D). The convolution module applies its
        batch norm as a batch norm after the depthwise convolution (the
        engine folds it into the convolution at load).

    reference_cohere.py decoder MODEL ENC N_ENC IDS OUT
        ENC: float32 projected encoder frames (N_ENC x D). IDS: comma-separated
        token ids from position 0. OUT: float32 logits after the last id.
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


def conv2d(x, w, b, stride, pad, depthwise):
    # x (Cin, H, W); w (Cout, Cin or 1, kh, kw)
    cin, h, wd = x.shape
    cout, _, kh, kw = w.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    oh = (h + 2 * pad - kh) // stride + 1
    ow = (wd + 2 * pad - kw) // stride + 1
    out = np.zeros((cout, oh, ow))
    for i in range(kh):
        for j in range(kw):
            s = xp[:, i:i + stride * oh:stride, j:j + stride * ow:stride]
            if depthwise:
                out += w[:, 0, i, j][:, None, None] * s
            else:
                out += np.einsum("oc,chw->ohw", w[:, :, i, j], s)
    return out + b.reshape(-1, 1, 1)


def encoder(kv, T, mel):
    p0 = "cohere_transcribe.encoder."
    d, H, hd, K = kv[p0 + "d_model"], kv[p0 + "n_heads"], kv[p0 + "head_dim"], kv[p0 + "conv_kernel"]
    lin = lambda n, v: v @ T[n + ".weight"].reshape(-1, v.shape[-1]).T + T[n + ".bias"].reshape(-1)
    x = mel[None]  # (1, time, freq)
    x = np.maximum(conv2d(x, T["enc.pre.conv.0.weight"], T["enc.pre.conv.0.bias"], 2, 1, False), 0)
    x = conv2d(x, T["enc.pre.conv.2.weight"], T["enc.pre.conv.2.bias"], 2, 1, True)
    x = np.maximum(conv2d(x, T["enc.pre.conv.3.weight"], T["enc.pre.conv.3.bias"], 1, 0, False), 0)
    x = conv2d(x, T["enc.pre.conv.5.weight"], T["enc.pre.conv.5.bias"], 2, 1, True)
    x = np.maximum(conv2d(x, T["enc.pre.conv.6.weight"], T["enc.pre.conv.6.bias"], 1, 0, False), 0)
    C, n, F = x.shape
    x = lin("enc.pre.out", x.transpose(1, 0, 2).reshape(n, C * F))
    pos = np.zeros((2 * n - 1, d))
    for r in range(2 * n - 1):
        dist = n - 1 - r
        for j in range(d // 2):
            a = dist / 10000.0 ** (2.0 * j / d)
            pos[r, 2 * j], pos[r, 2 * j + 1] = np.sin(a), np.cos(a)
    for l in range(kv[p0 + "n_layers"]):
        p = "enc.blk.%d." % l
        norm = lambda nm, v: ln(v, T[p + nm + ".weight"], T[p + nm + ".bias"])
        ff = lambda nm, v: lin(p + nm + ".down", silu(lin(p + nm + ".up", norm(nm + ".norm", v))))
        x = x + 0.5 * ff("ff1", x)
        a = norm("attn.norm", x)
        q, k, v = lin(p + "attn.q", a), lin(p + "attn.k", a), lin(p + "attn.v", a)
        P = pos @ T[p + "attn.pos.weight"].reshape(d, d).T
        qu = (q + T[p + "attn.pos_bias_u"].reshape(-1)).reshape(n, H, hd)
        qv = (q + T[p + "attn.pos_bias_v"].reshape(-1)).reshape(n, H, hd)
        kh, vh, ph = k.reshape(n, H, hd), v.reshape(n, H, hd), P.reshape(2 * n - 1, H, hd)
        out = np.zeros((n, H, hd))
        for h in range(H):
            ac = qu[:, h] @ kh[:, h].T
            bd_all = qv[:, h] @ ph[:, h].T
            bd = np.zeros((n, n))
            for i in range(n):
                for j in range(n):
                    bd[i, j] = bd_all[i, n - 1 - i + j]
            out[:, h] = softmax((ac + bd) / np.sqrt(hd)) @ vh[:, h]
        x = x + lin(p + "attn.out", out.reshape(n, d))
        c = norm("conv.norm", x)
        c = c @ T[p + "conv.pw1.weight"].reshape(2 * d, d).T + T[p + "conv.pw1.bias"].reshape(-1)
        c = c[:, :d] * (1.0 / (1.0 + np.exp(-c[:, d:])))
        w = T[p + "conv.dw.weight"].reshape(d, K)
        cp = np.pad(c, (((K - 1) // 2, (K - 1) // 2), (0, 0)))
        c = np.stack([(cp[t:t + K] * w.T).sum(0) for t in range(n)]) + T[p + "conv.dw.bias"].reshape(-1)
        c = (c - T[p + "conv.bn.mean"]) / np.sqrt(T[p + "conv.bn.var"] + 1e-5) * T[p + "conv.bn.weight"]
        c = c + T[p + "conv.bn.bias"]
        x = x + lin(p + "conv.pw2", silu(c))
        x = x + 0.5 * ff("ff2", x)
        x = norm("out_norm", x)
    return x, lin("enc.proj", x)


def decoder(kv, T, enc, ids):
    p0 = "cohere_transcribe.decoder."
    D, H, hd = kv[p0 + "d_model"], kv[p0 + "n_heads"], kv[p0 + "head_dim"]
    n = len(ids)
    lin = lambda nm, v: v @ T[nm + ".weight"].T + T[nm + ".bias"]
    x = T["dec.emb.weight"][ids] + T["dec.pos.weight"][:n]
    x = ln(x, T["dec.emb_ln.weight"], T["dec.emb_ln.bias"])
    causal = np.triu(np.full((n, n), -np.inf), 1)
    for l in range(kv[p0 + "n_layers"]):
        p = "dec.blk.%d." % l
        norm = lambda nm, v: ln(v, T[p + nm + ".weight"], T[p + nm + ".bias"])
        h = norm("attn_ln", x)
        q, k, v = (lin(p + s, h).reshape(n, H, hd) for s in ("attn_q", "attn_k", "attn_v"))
        a = np.zeros((n, H, hd))
        for hh in range(H):
            a[:, hh] = softmax(q[:, hh] @ k[:, hh].T / np.sqrt(hd) + causal) @ v[:, hh]
        x = lin(p + "attn_o", a.reshape(n, D)) + x
        c = norm("cross_ln", x)
        qc = lin(p + "cross_q", c).reshape(n, H, hd)
        ck = lin(p + "cross_k", enc).reshape(-1, H, hd)
        cv = lin(p + "cross_v", enc).reshape(-1, H, hd)
        ca = np.zeros((n, H, hd))
        for hh in range(H):
            ca[:, hh] = softmax(qc[:, hh] @ ck[:, hh].T / np.sqrt(hd)) @ cv[:, hh]
        x = lin(p + "cross_o", ca.reshape(n, D)) + x
        f = norm("ffn_ln", x)
        x = lin(p + "ffn_down", np.maximum(lin(p + "ffn_up", f), 0)) + x
    x = ln(x, T["dec.out_ln.weight"], T["dec.out_ln.bias"])
    return lin("dec.head", x)[-1]


def main():
    mode, model = sys.argv[1], sys.argv[2]
    kv, T = read_gguf(model)
    if mode == "encoder":
        t_mel = int(sys.argv[4])
        mel = np.fromfile(sys.argv[3], np.float32).astype(np.float64).reshape(t_mel, -1)
        pre, out = encoder(kv, T, mel)
        np.concatenate([pre.reshape(-1), out.reshape(-1)]).astype(np.float32).tofile(sys.argv[5])
    else:
        n_enc = int(sys.argv[4])
        enc = np.fromfile(sys.argv[3], np.float32).astype(np.float64).reshape(n_enc, -1)
        ids = [int(s) for s in sys.argv[5].split(",")]
        decoder(kv, T, enc, ids).astype(np.float32).tofile(sys.argv[6])


if __name__ == "__main__":
    main()
