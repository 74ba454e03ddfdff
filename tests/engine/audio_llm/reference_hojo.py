#!/usr/bin/python3
"""Numpy forward passes of the Hojo ASR encoder and conformer adapter, the
references of the engine's graphs.

    reference_hojo.py DIR encoder|adapter|layer

DIR holds config.json (the widths, epsilons, chunking and layer counts),
one raw float32 file per tensor named NAME.bin in ggml memory order, and
the input: for "encoder" mel.bin (n_mels x n_frames, band-major), for
"adapter" enc.bin (T x output_dim). out.bin receives the encoder rows
(T_enc x output_dim) or the speech embeddings (T x hidden), and for the
adapter after.bin the state before the final LayerNorm.
"""
import json
import math
import os
import sys

import numpy as np


def load(d, name, shape):
    """A tensor of ggml shape `shape` (fastest first) as a numpy array of the
    reversed shape."""
    a = np.fromfile(os.path.join(d, name + ".bin"), dtype=np.float32)
    return a.reshape(tuple(reversed(shape))).astype(np.float64)


def ln(x, w, b, eps):
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    return (x - m) / np.sqrt(v + eps) * w + b


def gelu(x):
    erf = np.vectorize(math.erf)
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def silu(x):
    return x / (1.0 + np.exp(-x))


def softmax(x):
    x = x - x.max(axis=-1, keepdims=True)
    e = np.exp(x)
    return e / e.sum(axis=-1, keepdims=True)


def conv_s2(x, w, b):
    """x [IC, H(bands), W(time)], w [OC, IC, 3(band), 3(time)]: stride 2, padding 1."""
    ic, h, wd = x.shape
    oh, ow = (h - 1) // 2 + 1, (wd - 1) // 2 + 1
    xp = np.zeros((ic, h + 2, wd + 2))
    xp[:, 1:h + 1, 1:wd + 1] = x
    out = np.zeros((w.shape[0], oh, ow))
    for kb in range(3):
        for kt in range(3):
            patch = xp[:, kb:kb + 2 * oh:2, kt:kt + 2 * ow:2]  # [IC, oh, ow]
            out += np.einsum("oi,ihw->ohw", w[:, :, kb, kt], patch)
    return gelu(out + b[:, None, None])


def sinusoids(rows, d):
    half = d // 2
    inv = np.exp(-math.log(10000.0) / (half - 1) * np.arange(half))
    ang = np.arange(rows)[:, None] * inv[None, :]
    return np.concatenate([np.sin(ang), np.cos(ang)], axis=1)


def encoder(d, c):
    M, D, C, O = c["n_mels"], c["d_model"], c["conv_ch"], c["output_dim"]
    H = c["heads"]
    hd = D // H
    eps = c["eps"]
    n_frames = c["n_frames"]
    mel = np.fromfile(os.path.join(d, "mel.bin"), dtype=np.float32).reshape(M, n_frames).astype(np.float64)
    L, w = 2 * c["n_window"], c["n_window_infer"]
    chunks = [(s, min(L, n_frames - s)) for s in range(0, n_frames, L)]
    longest = max(n for _, n in chunks)
    cap = (longest + 7) // 8
    bands = (M + 7) // 8
    convs = []
    for i, ic in enumerate([1, C, C]):
        convs.append((load(d, "enc.conv%d.weight" % (i + 1), [3, 3, ic, C]), load(d, "enc.conv%d.bias" % (i + 1), [C])))
    conv_out = load(d, "enc.conv_out.weight", [C * bands, D])
    pos = sinusoids(c["max_pos"], D)
    rows = []
    for s, n in chunks:
        e = min((n // w) * ((w + 7) // 8) + ((n % w) + 7) // 8, cap)
        img = np.zeros((1, M, longest))
        img[0, :, :n] = mel[:, s:s + n]
        x = img
        for cw, cb in convs:
            x = conv_s2(x, cw, cb)
        # [C, F', T'] -> per frame: channel-major blocks of the band positions
        feat = x.transpose(2, 0, 1).reshape(x.shape[2], C * x.shape[1])
        y = feat @ conv_out.T
        y = y[:e] + pos[:e]
        for l in range(c["layers"]):
            p = "enc.blk.%d." % l
            g = lambda n, shp: load(d, p + n, shp)
            F = c["ffn"]
            h = ln(y, g("attn_norm.weight", [D]), g("attn_norm.bias", [D]), eps)
            q = h @ g("attn.q.weight", [D, D]).T + g("attn.q.bias", [D])
            k = h @ g("attn.k.weight", [D, D]).T + g("attn.k.bias", [D])
            v = h @ g("attn.v.weight", [D, D]).T + g("attn.v.bias", [D])
            q, k, v = (t.reshape(e, H, hd).transpose(1, 0, 2) for t in (q, k, v))
            a = softmax(q @ k.transpose(0, 2, 1) / math.sqrt(hd)) @ v
            a = a.transpose(1, 0, 2).reshape(e, D)
            y = y + a @ g("attn.o.weight", [D, D]).T + g("attn.o.bias", [D])
            h = ln(y, g("ffn_norm.weight", [D]), g("ffn_norm.bias", [D]), eps)
            h = gelu(h @ g("ffn.fc1.weight", [D, F]).T + g("ffn.fc1.bias", [F]))
            y = y + h @ g("ffn.fc2.weight", [F, D]).T + g("ffn.fc2.bias", [D])
        y = ln(y, load(d, "enc.ln_post.weight", [D]), load(d, "enc.ln_post.bias", [D]), eps)
        P = c["proj"]
        y = gelu(y @ load(d, "enc.proj1.weight", [D, P]).T + load(d, "enc.proj1.bias", [P]))
        y = y @ load(d, "enc.proj2.weight", [P, O]).T + load(d, "enc.proj2.bias", [O])
        rows.append(y)
    np.concatenate(rows).astype(np.float32).tofile(os.path.join(d, "out.bin"))


def adapter(d, c):
    O, A, H, K, U = c["output_dim"], c["hidden"], c["ad_heads"], c["kernel"], c["units"]
    dh = A // H
    eps, fs = c["ad_eps"], c["ff_scale"]
    T = c["T"]
    x = np.fromfile(os.path.join(d, "enc.bin"), dtype=np.float32).reshape(T, O).astype(np.float64)
    g = lambda n, shp: load(d, n, shp)
    x = x @ g("adapter.embed.proj.weight", [O, A]).T + g("adapter.embed.proj.bias", [A])
    x = ln(x, g("adapter.embed.norm.weight", [A]), g("adapter.embed.norm.bias", [A]), eps) * math.sqrt(A)
    pe = g("adapter.pe", [A, c["pe_rows"]])[:T]
    for bi in range(c["blocks"]):
        p = "adapter.blk.%d." % bi
        b = lambda n, shp: load(d, p + n, shp)
        lin = lambda h, n, i, o: h @ b(n + ".weight", [i, o]).T + b(n + ".bias", [o])
        h = ln(x, b("norm_ff_macaron.weight", [A]), b("norm_ff_macaron.bias", [A]), eps)
        h = lin(silu(lin(h, "ff_macaron.w1", A, U)), "ff_macaron.w2", U, A)
        x = x + fs * h
        h = ln(x, b("norm_mha.weight", [A]), b("norm_mha.bias", [A]), eps)
        q = lin(h, "attn.q", A, A).reshape(T, H, dh)
        k = lin(h, "attn.k", A, A).reshape(T, H, dh)
        v = lin(h, "attn.v", A, A).reshape(T, H, dh)
        pp = (pe @ b("attn.pos.weight", [A, A]).T).reshape(T, H, dh)
        u = b("attn.pos_bias_u", [dh, H])
        vb = b("attn.pos_bias_v", [dh, H])
        out = np.zeros((T, H, dh))
        for hh in range(H):
            s = (q[:, hh] + u[hh]) @ k[:, hh].T + (q[:, hh] + vb[hh]) @ pp[:, hh].T
            out[:, hh] = softmax(s / math.sqrt(dh)) @ v[:, hh]
        x = x + lin(out.reshape(T, A), "attn.o", A, A)
        h = ln(x, b("norm_conv.weight", [A]), b("norm_conv.bias", [A]), eps)
        h = h @ b("conv.pw1.weight", [1, A, 2 * A]).reshape(2 * A, A).T + b("conv.pw1.bias", [2 * A])
        h = h[:, :A] * (1.0 / (1.0 + np.exp(-h[:, A:])))
        kern = b("conv.dw.weight", [K, A])  # [A, K]
        hp = np.zeros((T + K - 1, A))
        hp[K // 2:K // 2 + T] = h
        h = np.stack([(hp[t:t + K] * kern.T).sum(axis=0) for t in range(T)])
        h = h + b("conv.dw.bias", [A])
        h = h * b("conv.norm.scale", [A]) + b("conv.norm.shift", [A])
        h = silu(h)
        h = h @ b("conv.pw2.weight", [1, A, A]).reshape(A, A).T + b("conv.pw2.bias", [A])
        x = x + h
        h = ln(x, b("norm_ff.weight", [A]), b("norm_ff.bias", [A]), eps)
        h = lin(silu(lin(h, "ff.w1", A, U)), "ff.w2", U, A)
        x = x + fs * h
        x = ln(x, b("norm_final.weight", [A]), b("norm_final.bias", [A]), eps)
    a = ln(x, g("adapter.after_norm.weight", [A]), g("adapter.after_norm.bias", [A]), eps)
    s = ln(a, g("ln_speech.weight", [A]), g("ln_speech.bias", [A]), eps)
    s.astype(np.float32).tofile(os.path.join(d, "out.bin"))
    a.astype(np.float32).tofile(os.path.join(d, "after.bin"))


def rope_pairs(x, rot_dim, base):
    # x [T, heads, hd]: values 2i and 2i + 1 turn together, i < rot_dim / 2
    T = x.shape[0]
    out = x.copy()
    for i in range(rot_dim // 2):
        theta = np.arange(T)[:, None] * base ** (-2.0 * i / rot_dim)
        a, b = x[:, :, 2 * i], x[:, :, 2 * i + 1]
        out[:, :, 2 * i] = a * np.cos(theta) - b * np.sin(theta)
        out[:, :, 2 * i + 1] = a * np.sin(theta) + b * np.cos(theta)
    return out


def layer(d, c):
    D, H, F, T = c["d_model"], c["heads"], c["ffn"], c["T"]
    hd = D // H
    eps = c["eps"]
    y = np.fromfile(os.path.join(d, "x.bin"), dtype=np.float32).reshape(T, D).astype(np.float64)
    g = lambda n, shp: load(d, n, shp)
    h = ln(y, g("attn_norm.weight", [D]), g("attn_norm.bias", [D]), eps)
    q = (h @ g("attn.q.weight", [D, D]).T + g("attn.q.bias", [D])).reshape(T, H, hd)
    k = (h @ g("attn.k.weight", [D, D]).T + g("attn.k.bias", [D])).reshape(T, H, hd)
    v = (h @ g("attn.v.weight", [D, D]).T + g("attn.v.bias", [D])).reshape(T, H, hd)
    if c["rot_dim"] > 0:
        q = rope_pairs(q, c["rot_dim"], c["rope_theta"])
        k = rope_pairs(k, c["rot_dim"], c["rope_theta"])
    q, k, v = (t.transpose(1, 0, 2) for t in (q, k, v))
    a = (softmax(q @ k.transpose(0, 2, 1) / math.sqrt(hd)) @ v).transpose(1, 0, 2).reshape(T, D)
    y = y + a @ g("attn.o.weight", [D, D]).T + g("attn.o.bias", [D])
    h = ln(y, g("ffn_norm.weight", [D]), g("ffn_norm.bias", [D]), eps)
    h = gelu(h @ g("ffn.fc1.weight", [D, F]).T + g("ffn.fc1.bias", [F]))
    y = y + h @ g("ffn.fc2.weight", [F, D]).T + g("ffn.fc2.bias", [D])
    y.astype(np.float32).tofile(os.path.join(d, "out.bin"))


def main():
    d, what = sys.argv[1], sys.argv[2]
    with open(os.path.join(d, "config.json")) as f:
        c = json.load(f)
    {"encoder": encoder, "adapter": adapter, "layer": layer}[what](d, c)


if __name__ == "__main__":
    main()
