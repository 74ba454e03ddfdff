#!/usr/bin/python3
"""Numpy forward pass of a Parakeet model file's FastConformer encoder, the
reference of the engine's encoder graph.

    reference_encoder.py MODEL MEL T_MEL LEFT RIGHT OUT

MODEL is the GGUF file (F32 and F16 tensors); MEL the mel frames as float32,
frame-major (T_MEL x n_mels); LEFT and RIGHT the attention context in encoder
frames (negative: unlimited). OUT receives the encoder frames as float32,
T_enc x d_model. Batch norm is applied as batch norm (the engine folds it
into the depthwise convolution at load).
"""
import struct
import sys

import numpy as np


def read_gguf(path):
    data = open(path, "rb").read()
    at = [4]

    def take(fmt):
        v = struct.unpack_from("<" + fmt, data, at[0])
        at[0] += struct.calcsize("<" + fmt)
        return v[0]

    def string():
        n = take("Q")
        s = data[at[0]:at[0] + n].decode("utf-8")
        at[0] += n
        return s

    scalar = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}

    def value(t):
        if t in scalar:
            return take(scalar[t])
        if t == 8:
            return string()
        if t == 9:
            et = take("I")
            n = take("Q")
            return [value(et) for _ in range(n)]
        raise ValueError("gguf type %d" % t)

    assert data[:4] == b"GGUF"
    take("I")
    n_tensors = take("Q")
    n_kv = take("Q")
    kv = {}
    for _ in range(n_kv):
        k = string()
        kv[k] = value(take("I"))
    infos = []
    for _ in range(n_tensors):
        name = string()
        nd = take("I")
        ne = [take("Q") for _ in range(nd)]
        t = take("I")
        off = take("Q")
        infos.append((name, ne, t, off))
    align = kv.get("general.alignment", 32)
    base = (at[0] + align - 1) // align * align
    tensors = {}
    for name, ne, t, off in infos:
        n = int(np.prod(ne))
        if t == 0:
            a = np.frombuffer(data, np.float32, n, base + off)
        elif t == 1:
            a = np.frombuffer(data, np.float16, n, base + off).astype(np.float32)
        else:
            raise ValueError("tensor %s of type %d" % (name, t))
        tensors[name] = a.reshape(list(reversed(ne))).astype(np.float64)
    return kv, tensors


def conv2d(x, w, b, stride, pad, groups):
    # x (C, H, W); w (O, C/groups, kh, kw)
    C, H, W = x.shape
    O, cg, kh, kw = w.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    Ho = (H + 2 * pad - kh) // stride + 1
    Wo = (W + 2 * pad - kw) // stride + 1
    out = np.zeros((O, Ho, Wo))
    og = O // groups
    for o in range(O):
        g = o // og
        for c in range(cg):
            for i in range(kh):
                for j in range(kw):
                    out[o] += w[o, c, i, j] * xp[g * cg + c, i:i + stride * Ho:stride, j:j + stride * Wo:stride]
    return out + b.reshape(-1, 1, 1)


def ln(x, w, b, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def silu(x):
    return x / (1.0 + np.exp(-x))


def lin(t, x, name):
    y = x @ t[name + ".weight"].reshape(-1, x.shape[-1]).T
    if name + ".bias" in t:
        y = y + t[name + ".bias"].reshape(-1)
    return y


def main():
    model, mel_path, t_mel, left, right, out_path = sys.argv[1:7]
    kv, t = read_gguf(model)
    t_mel, left, right = int(t_mel), int(left), int(right)
    n_mels = kv["parakeet.n_mels"]
    d = kv["parakeet.d_model"]
    H = kv["parakeet.n_heads"]
    hd = kv["parakeet.head_dim"]
    K = kv["parakeet.conv_kernel"]
    g_tok = kv.get("parakeet.global_tokens", 0)
    mel = np.fromfile(mel_path, np.float32).astype(np.float64).reshape(t_mel, n_mels)
    x = mel[None, :, :]  # (1, T, F)
    p = "encoder.pre.conv."
    C = t[p + "0.weight"].shape[0]
    x = np.maximum(conv2d(x, t[p + "0.weight"], t[p + "0.bias"], 2, 1, 1), 0)
    x = conv2d(x, t[p + "2.weight"], t[p + "2.bias"], 2, 1, C)
    x = np.maximum(conv2d(x, t[p + "3.weight"], t[p + "3.bias"], 1, 0, 1), 0)
    x = conv2d(x, t[p + "5.weight"], t[p + "5.bias"], 2, 1, C)
    x = np.maximum(conv2d(x, t[p + "6.weight"], t[p + "6.bias"], 1, 0, 1), 0)
    Cc, T, F = x.shape
    x = x.transpose(1, 0, 2).reshape(T, Cc * F)
    x = lin(t, x, "encoder.pre.out")
    if kv.get("parakeet.xscaling", True):
        x = x * np.sqrt(d)
    # relative positions: row i stands for position T-1-i
    pos = np.arange(T - 1, -T, -1, dtype=np.float64)
    pe = np.zeros((2 * T - 1, d))
    for k in range(0, d // 2):
        if 2 * k + 1 >= d:
            break
        f = np.exp(2 * k * (-9.2103405) / d)
        pe[:, 2 * k] = np.sin(pos * f)
        pe[:, 2 * k + 1] = np.cos(pos * f)
    mask = np.zeros((T, T))
    if left >= 0 and right >= 0 and left + right + 1 < T:
        for i in range(T):
            for j in range(T):
                ok = (i - left <= j <= i + right) or j < g_tok or i < g_tok
                mask[i, j] = 0 if ok else -1e9
    s = 1.0 / np.sqrt(hd)
    for l in range(kv["parakeet.n_layers"]):
        q = "encoder.layers.%d." % l
        def norm(n, v):
            return ln(v, t[q + n + ".weight"], t[q + n + ".bias"])
        def ff(n, v):
            h = norm("norm_" + n, v)
            return lin(t, silu(lin(t, h, q + n + ".linear1")), q + n + ".linear2")
        x = x + 0.5 * ff("ff1", x)
        a = norm("norm_attn", x)
        Q = lin(t, a, q + "attn.q").reshape(T, H, hd)
        Kt = lin(t, a, q + "attn.k").reshape(T, H, hd)
        Vt = lin(t, a, q + "attn.v").reshape(T, H, hd)
        P = (pe @ t[q + "attn.pos.weight"].T).reshape(2 * T - 1, H, hd)
        qu = Q + t[q + "attn.pos_bias_u"].reshape(H, hd)
        qv = Q + t[q + "attn.pos_bias_v"].reshape(H, hd)
        out = np.zeros((T, H, hd))
        for h in range(H):
            ac = qu[:, h] @ Kt[:, h].T
            pm = qv[:, h] @ P[:, h].T  # (T, 2T-1)
            bd = np.zeros((T, T))
            for i in range(T):
                for j in range(T):
                    bd[i, j] = pm[i, T - 1 - i + j]
            sc = (ac + bd) * s + mask
            sc = sc - sc.max(-1, keepdims=True)
            w = np.exp(sc)
            w = w / w.sum(-1, keepdims=True)
            out[:, h] = w @ Vt[:, h]
        x = x + lin(t, out.reshape(T, d), q + "attn.out")
        c = norm("norm_conv", x)
        c = lin(t, c, q + "conv.pw1")
        c = c[:, :d] * (1.0 / (1.0 + np.exp(-c[:, d:])))
        dw = t[q + "conv.dw.weight"].reshape(d, K)
        cp = np.pad(c, (((K - 1) // 2, (K - 1) // 2), (0, 0)))
        y = np.zeros((T, d))
        for k in range(K):
            y += cp[k:k + T] * dw[:, k]
        y = y + t[q + "conv.dw.bias"]
        y = (y - t[q + "conv.bn.running_mean"]) / np.sqrt(t[q + "conv.bn.running_var"] + 1e-5) * \
            t[q + "conv.bn.weight"] + t[q + "conv.bn.bias"]
        y = silu(y)
        x = x + lin(t, y, q + "conv.pw2")
        x = x + 0.5 * ff("ff2", x)
        x = norm("norm_out", x)
    x.astype(np.float32).tofile(out_path)


main()
