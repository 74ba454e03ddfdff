#!/usr/bin/python3
"""Numpy forward passes of the Nemotron, GigaAM and LFM2 audio encoders and
of the LFM2 hybrid language model, the references of the engine's graphs.

    reference_layers.py nemotron MODEL MEL T_MEL LEFT RIGHT OUT
    reference_layers.py gigaam MODEL MEL T_MEL OUT
    reference_layers.py lfm2 MODEL MEL T_MEL OUT
    reference_layers.py lfm2lm MODEL ROWS N OUT

MODEL is the GGUF file (F32 tensors); MEL the mel features as float32:
frame-major (T_MEL x n_mels) for Nemotron, band-major (n_mels x T_MEL) for
GigaAM, frame-major for LFM2 audio. LEFT and RIGHT are Nemotron's attention context (chunks of RIGHT + 1
frames; LEFT < 0 disables the mask). OUT receives the encoder frames as
float32, T_enc x d_model (LFM2 audio: followed by the adapter's T_enc rows).
For lfm2lm, ROWS holds N input rows of the language model's width and OUT
receives the last row's logits followed by its final-normed hidden row.
"""
import struct
import sys

import numpy as np


def read_gguf(path):
    data = open(path, "rb").read()
    pos = [4]

    def take(fmt):
        v = struct.unpack_from("<" + fmt, data, pos[0])
        pos[0] += struct.calcsize("<" + fmt)
        return v[0]

    def text():
        n = take("Q")
        s = data[pos[0]:pos[0] + n].decode("utf-8")
        pos[0] += n
        return s

    kinds = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}

    def value(kind):
        if kind in kinds:
            return take(kinds[kind])
        if kind == 8:
            return text()
        if kind == 9:
            inner = take("I")
            return [value(inner) for _ in range(take("Q"))]
        raise ValueError("gguf value kind %d" % kind)

    take("I")
    n_tensors, n_kv = take("Q"), take("Q")
    kv = {}
    for _ in range(n_kv):
        key = text()
        kv[key] = value(take("I"))
    infos = []
    for _ in range(n_tensors):
        name = text()
        ne = [take("Q") for _ in range(take("I"))]
        kind = take("I")
        infos.append((name, ne, kind, take("Q")))
    align = kv.get("general.alignment", 32)
    base = (pos[0] + align - 1) // align * align
    tensors = {}
    for name, ne, kind, off in infos:
        if kind != 0:
            raise ValueError("tensor %s is not F32" % name)
        a = np.frombuffer(data, np.float32, int(np.prod(ne)), base + off)
        tensors[name] = a.reshape(list(reversed(ne))).astype(np.float64)
    return kv, tensors


def conv2d(x, w, b, stride, before, after, groups):
    # x (C, H, W); w (O, C / groups, kh, kw); zeros `before` and `after` on both axes
    xp = np.pad(x, ((0, 0), (before, after), (before, after)))
    O, cg, kh, kw = w.shape
    Ho = (xp.shape[1] - kh) // stride + 1
    Wo = (xp.shape[2] - kw) // stride + 1
    out = np.zeros((O, Ho, Wo))
    og = O // groups
    for o in range(O):
        g = o // og
        for c in range(cg):
            for i in range(kh):
                for j in range(kw):
                    out[o] += w[o, c, i, j] * xp[g * cg + c, i:i + stride * Ho:stride, j:j + stride * Wo:stride]
    return out + b.reshape(-1, 1, 1)


def conv1d(x, w, b, stride, pad):
    # x (C, T); w (O, C, K)
    xp = np.pad(x, ((0, 0), (pad, pad)))
    O, C, K = w.shape
    To = (xp.shape[1] - K) // stride + 1
    out = np.zeros((O, To))
    for k in range(K):
        out += w[:, :, k] @ xp[:, k:k + stride * To:stride]
    return out + b.reshape(-1, 1)


def ln(x, w, b, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def silu(x):
    return x / (1.0 + np.exp(-x))


def softmax(s):
    s = s - s.max(-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(-1, keepdims=True)


def lin(t, x, name):
    y = x @ t[name + ".weight"].reshape(-1, x.shape[-1]).T
    if name + ".bias" in t:
        y = y + t[name + ".bias"].reshape(-1)
    return y


def feed_forward(t, q, n, x):
    h = ln(x, t[q + "norm_" + n + ".weight"], t[q + "norm_" + n + ".bias"])
    return lin(t, silu(lin(t, h, q + n + ".linear1")), q + n + ".linear2")


def conv_module(t, q, x, d, K, causal, dw_bias):
    c = ln(x, t[q + "norm_conv.weight"], t[q + "norm_conv.bias"])
    c = lin(t, c, q + "conv.pw1")
    c = c[:, :d] / (1.0 + np.exp(-c[:, d:]))
    T = c.shape[0]
    dw = t[q + "conv.dw.weight"].reshape(d, K)
    cp = np.pad(c, ((K - 1, 0) if causal else ((K - 1) // 2, (K - 1) // 2), (0, 0)))
    y = np.zeros((T, d))
    for k in range(K):
        y += cp[k:k + T] * dw[:, k]
    if dw_bias:
        y = y + t[q + "conv.dw.bias"]
    if q + "conv.ln.weight" in t:
        y = ln(y, t[q + "conv.ln.weight"], t[q + "conv.ln.bias"])
    return lin(t, silu(y), q + "conv.pw2")


def nemotron(kv, t, mel, left, right):
    d, H, hd, K = kv["nemotron.d_model"], kv["nemotron.n_heads"], kv["nemotron.head_dim"], kv["nemotron.conv_kernel"]
    p = "encoder.pre.conv."
    C = t[p + "0.weight"].shape[0]
    x = mel[None, :, :]
    x = np.maximum(conv2d(x, t[p + "0.weight"], t[p + "0.bias"], 2, 2, 1, 1), 0)
    x = conv2d(x, t[p + "2.weight"], t[p + "2.bias"], 2, 2, 1, C)
    x = np.maximum(conv2d(x, t[p + "3.weight"], t[p + "3.bias"], 1, 0, 0, 1), 0)
    x = conv2d(x, t[p + "5.weight"], t[p + "5.bias"], 2, 2, 1, C)
    x = np.maximum(conv2d(x, t[p + "6.weight"], t[p + "6.bias"], 1, 0, 0, 1), 0)
    Cc, T, F = x.shape
    x = lin(t, x.transpose(1, 0, 2).reshape(T, Cc * F), "encoder.pre.out")
    rel = np.arange(T - 1, -T, -1, dtype=np.float64)
    pe = np.zeros((2 * T - 1, d))
    for e in range(0, d - 1, 2):
        f = np.exp(e * (-9.2103405) / d)
        pe[:, e] = np.sin(rel * f)
        pe[:, e + 1] = np.cos(rel * f)
    mask = np.zeros((T, T))
    if left >= 0:
        c = right + 1
        n_left = left // c
        for i in range(T):
            for j in range(T):
                delta = i // c - j // c
                mask[i, j] = 0.0 if 0 <= delta <= n_left else -1e9
    s = 1.0 / np.sqrt(hd)
    for l in range(kv["nemotron.n_layers"]):
        q = "encoder.layers.%d." % l
        x = x + 0.5 * feed_forward(t, q, "ff1", x)
        a = ln(x, t[q + "norm_attn.weight"], t[q + "norm_attn.bias"])
        Q = lin(t, a, q + "attn.q").reshape(T, H, hd)
        Kt = lin(t, a, q + "attn.k").reshape(T, H, hd)
        V = lin(t, a, q + "attn.v").reshape(T, H, hd)
        P = (pe @ t[q + "attn.pos.weight"].T).reshape(2 * T - 1, H, hd)
        qu = Q + t[q + "attn.pos_bias_u"].reshape(H, hd)
        qv = Q + t[q + "attn.pos_bias_v"].reshape(H, hd)
        out = np.zeros((T, H, hd))
        for h in range(H):
            pm = qv[:, h] @ P[:, h].T
            bd = np.array([[pm[i, T - 1 - i + j] for j in range(T)] for i in range(T)])
            out[:, h] = softmax((qu[:, h] @ Kt[:, h].T + bd) * s + mask) @ V[:, h]
        x = x + lin(t, out.reshape(T, d), q + "attn.out")
        x = x + conv_module(t, q, x, d, K, True, False)
        x = x + 0.5 * feed_forward(t, q, "ff2", x)
        x = ln(x, t[q + "norm_out.weight"], t[q + "norm_out.bias"])
    return x


def gigaam(kv, t, mel):
    d, H, hd = kv["gigaam.d_model"], kv["gigaam.n_heads"], kv["gigaam.head_dim"]
    K = kv["gigaam.conv_kernel"]
    pad = (kv["gigaam.subs_kernel"] - 1) // 2
    base = kv.get("gigaam.rope_base", 5000.0)
    x = np.maximum(conv1d(mel, t["encoder.pre.conv.0.weight"], t["encoder.pre.conv.0.bias"], 2, pad), 0)
    x = np.maximum(conv1d(x, t["encoder.pre.conv.2.weight"], t["encoder.pre.conv.2.bias"], 2, pad), 0)
    x = x.T
    T = x.shape[0]
    half = hd // 2
    theta = np.arange(T)[:, None] * base ** (-2.0 * np.arange(half) / hd)[None, :]
    cos, sin = np.cos(theta)[:, None, :], np.sin(theta)[:, None, :]
    s = 1.0 / np.sqrt(hd)
    for l in range(kv["gigaam.n_layers"]):
        q = "encoder.layers.%d." % l
        x = x + 0.5 * feed_forward(t, q, "ff1", x)
        a = ln(x, t[q + "norm_attn.weight"], t[q + "norm_attn.bias"])
        r = a.reshape(T, H, hd)
        r = np.concatenate([r[..., :half] * cos - r[..., half:] * sin, r[..., :half] * sin + r[..., half:] * cos], -1)
        r = r.reshape(T, d)
        Q = lin(t, r, q + "attn.q").reshape(T, H, hd)
        Kt = lin(t, r, q + "attn.k").reshape(T, H, hd)
        V = lin(t, a, q + "attn.v").reshape(T, H, hd)
        out = np.zeros((T, H, hd))
        for h in range(H):
            out[:, h] = softmax(Q[:, h] @ Kt[:, h].T * s) @ V[:, h]
        x = x + lin(t, out.reshape(T, d), q + "attn.out")
        x = x + conv_module(t, q, x, d, K, False, True)
        x = x + 0.5 * feed_forward(t, q, "ff2", x)
        x = ln(x, t[q + "norm_out.weight"], t[q + "norm_out.bias"])
    return x


def rel_pos_encoder(t, x, d, H, hd, K, layers, causal, dw_bias, mask=None):
    T = x.shape[0]
    rel = np.arange(T - 1, -T, -1, dtype=np.float64)
    pe = np.zeros((2 * T - 1, d))
    for e in range(0, d - 1, 2):
        f = np.exp(e * (-9.2103405) / d)
        pe[:, e] = np.sin(rel * f)
        pe[:, e + 1] = np.cos(rel * f)
    if mask is None:
        mask = np.zeros((T, T))
    s = 1.0 / np.sqrt(hd)
    for l in range(layers):
        q = "encoder.layers.%d." % l
        x = x + 0.5 * feed_forward(t, q, "ff1", x)
        a = ln(x, t[q + "norm_attn.weight"], t[q + "norm_attn.bias"])
        Q = lin(t, a, q + "attn.q").reshape(T, H, hd)
        Kt = lin(t, a, q + "attn.k").reshape(T, H, hd)
        V = lin(t, a, q + "attn.v").reshape(T, H, hd)
        P = (pe @ t[q + "attn.pos.weight"].T).reshape(2 * T - 1, H, hd)
        qu = Q + t[q + "attn.pos_bias_u"].reshape(H, hd)
        qv = Q + t[q + "attn.pos_bias_v"].reshape(H, hd)
        out = np.zeros((T, H, hd))
        for h in range(H):
            pm = qv[:, h] @ P[:, h].T
            bd = np.array([[pm[i, T - 1 - i + j] for j in range(T)] for i in range(T)])
            out[:, h] = softmax((qu[:, h] @ Kt[:, h].T + bd) * s + mask) @ V[:, h]
        x = x + lin(t, out.reshape(T, d), q + "attn.out")
        x = x + conv_module(t, q, x, d, K, causal, dw_bias)
        x = x + 0.5 * feed_forward(t, q, "ff2", x)
        x = ln(x, t[q + "norm_out.weight"], t[q + "norm_out.bias"])
    return x


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(0.7978845608 * (x + 0.044715 * x ** 3)))


def lfm2(kv, t, mel):
    d, H, K = kv["lfm2audio.enc_d_model"], kv["lfm2audio.enc_n_heads"], kv["lfm2audio.enc_conv_kernel"]
    p = "encoder.pre.conv."
    C = t[p + "0.weight"].shape[0]
    x = mel[None, :, :]
    x = np.maximum(conv2d(x, t[p + "0.weight"], t[p + "0.bias"], 2, 1, 1, 1), 0)
    x = conv2d(x, t[p + "2.weight"], t[p + "2.bias"], 2, 1, 1, C)
    x = np.maximum(conv2d(x, t[p + "3.weight"], t[p + "3.bias"], 1, 0, 0, 1), 0)
    x = conv2d(x, t[p + "5.weight"], t[p + "5.bias"], 2, 1, 1, C)
    x = np.maximum(conv2d(x, t[p + "6.weight"], t[p + "6.bias"], 1, 0, 0, 1), 0)
    Cc, T, F = x.shape
    x = lin(t, x.transpose(1, 0, 2).reshape(T, Cc * F), "encoder.pre.out")
    x = rel_pos_encoder(t, x, d, H, d // H, K, kv["lfm2audio.enc_n_layers"], False, True)
    a = ln(x, t["adapter.norm.weight"], t["adapter.norm.bias"])
    a = lin(t, gelu_tanh(lin(t, a, "adapter.linear0")), "adapter.linear1")
    return np.concatenate([x, a], 0)


def rms(x, w, eps=1e-5):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * w


def lfm2lm(kv, t, x):
    h = kv["lfm2audio.lfm_hidden_size"]
    nq, nkv, hd = kv["lfm2audio.lfm_n_heads"], kv["lfm2audio.lfm_n_kv_heads"], kv["lfm2audio.lfm_head_dim"]
    Kc, base = kv["lfm2audio.lfm_conv_kernel"], kv["lfm2audio.lfm_rope_theta"]
    types = kv["lfm2audio.lfm_layer_types"]
    n = x.shape[0]
    half = hd // 2
    theta = np.arange(n)[:, None] * base ** (-2.0 * np.arange(half) / hd)[None, :]
    cos, sin = np.cos(theta)[:, None, :], np.sin(theta)[:, None, :]

    def rope(r):
        return np.concatenate([r[..., :half] * cos - r[..., half:] * sin, r[..., :half] * sin + r[..., half:] * cos], -1)

    causal = np.where(np.arange(n)[None, :] <= np.arange(n)[:, None], 0.0, -np.inf)
    for l in range(kv["lfm2audio.lfm_n_layers"]):
        q = "lfm.layers.%d." % l
        a = rms(x, t[q + "operator_norm.weight"])
        if l < len(types) and types[l] == "a":
            Q = rms((a @ t[q + "attn.q_proj.weight"].T).reshape(n, nq, hd), t[q + "attn.q_layernorm.weight"])
            Kt = rms((a @ t[q + "attn.k_proj.weight"].T).reshape(n, nkv, hd), t[q + "attn.k_layernorm.weight"])
            V = (a @ t[q + "attn.v_proj.weight"].T).reshape(n, nkv, hd)
            Q, Kt = rope(Q), rope(Kt)
            out = np.zeros((n, nq, hd))
            for g in range(nq):
                j = g // (nq // nkv)
                out[:, g] = softmax(Q[:, g] @ Kt[:, j].T / np.sqrt(hd) + causal) @ V[:, j]
            o = out.reshape(n, nq * hd) @ t[q + "attn.out_proj.weight"].T
        else:
            u = a @ t[q + "conv.in_proj.weight"].T
            B, Cg, X = u[:, :h], u[:, h:2 * h], u[:, 2 * h:]
            bx = np.pad(B * X, ((Kc - 1, 0), (0, 0)))
            w = t[q + "conv.conv.weight"].reshape(h, Kc)
            y = np.zeros((n, h))
            for s in range(Kc):
                y += bx[s:s + n] * w[:, s]
            o = (Cg * y) @ t[q + "conv.out_proj.weight"].T
        x = x + o
        f = rms(x, t[q + "ffn_norm.weight"])
        x = x + (silu(f @ t[q + "ff.w1.weight"].T) * (f @ t[q + "ff.w3.weight"].T)) @ t[q + "ff.w2.weight"].T
    last = rms(x, t["lfm.embedding_norm.weight"])[-1]
    return np.concatenate([t["lfm.embed_tokens.weight"] @ last, last])


def main():
    family, model, mel_path, t_mel = sys.argv[1:5]
    kv, t = read_gguf(model)
    t_mel = int(t_mel)
    raw = np.fromfile(mel_path, np.float32).astype(np.float64)
    if family == "nemotron":
        left, right, out_path = int(sys.argv[5]), int(sys.argv[6]), sys.argv[7]
        y = nemotron(kv, t, raw.reshape(t_mel, kv["nemotron.n_mels"]), left, right)
    elif family == "lfm2":
        out_path = sys.argv[5]
        y = lfm2(kv, t, raw.reshape(t_mel, kv["lfm2audio.n_mels"]))
    elif family == "lfm2lm":
        out_path = sys.argv[5]
        y = lfm2lm(kv, t, raw.reshape(t_mel, kv["lfm2audio.lfm_hidden_size"]))
    else:
        out_path = sys.argv[5]
        y = gigaam(kv, t, raw.reshape(kv["gigaam.n_mels"], t_mel))
    y.astype(np.float32).tofile(out_path)


main()
