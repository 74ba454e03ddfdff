#!/usr/bin/env python3
"""Independent numpy passes for the audio-code recognisers' tests.

  reference_audio_code.py mel DIR      pcm.bin (+ rate.txt) -> mel.bin
  reference_audio_code.py mimo_enc DIR tensors (*.bin, shapes.json), cfg.json, pcm.bin -> feats.bin
  reference_audio_code.py kyutai_codec DIR tensors, cfg.json, pcm.bin (16 kHz) -> first.bin, rest.bin
  reference_audio_code.py kyutai_lm DIR tensors, cfg.json (text tokens, code streams) -> logits.bin
"""
import json
import math
import os
import sys

import numpy as np


def load(d, name, shapes):
    a = np.fromfile(os.path.join(d, name + ".bin"), dtype=np.float32)
    shape = shapes[name]
    return a.reshape(list(reversed(shape)))  # ggml order reversed: row-major numpy


def resample(x, from_rate, to_rate):
    g = math.gcd(from_rate, to_rate)
    up, down = to_rate // g, from_rate // g
    k = max(up, down)
    n_taps = 12 * k + 1
    c = 6 * k
    f = (min(from_rate, to_rate) * 0.5 * 0.99) / (up * from_rate * 0.5)
    i = np.arange(n_taps, dtype=np.float64)
    w = 0.5 - 0.5 * np.cos(2 * np.pi * i / (n_taps - 1))
    arg = np.pi * f * (i - c)
    s = np.where(i == c, 1.0, np.sin(arg) / np.where(arg == 0, 1.0, arg))
    h = w * f * s
    h = h * up / h.sum()
    # zero-stuffed upsampling, then the filter, then decimation
    n = len(x)
    u = np.zeros(up * n)
    u[::up] = x
    n_out = -(-n * up // down)
    out = np.zeros(n_out)
    for l in range(n_out):
        lo = down * l - c
        acc = 0.0
        for kk in range(n_taps):
            p = lo + kk
            if 0 <= p < up * n:
                acc += h[kk] * u[p]
        out[l] = acc
    return out


def htk_fb(rate, n_fft, n_mels):
    def mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    pts = hz(np.linspace(mel(0.0), mel(rate / 2.0), n_mels + 2))
    freqs = rate * np.arange(n_fft // 2 + 1) / n_fft
    fb = np.zeros((n_mels, n_fft // 2 + 1))
    for m in range(n_mels):
        lo, ce, hi = pts[m], pts[m + 1], pts[m + 2]
        up = (freqs - lo) / (ce - lo)
        dn = (hi - freqs) / (hi - ce)
        fb[m] = np.maximum(0.0, np.minimum(up, dn))
    return fb


def log_mel(pcm, rate):
    x = resample(pcm.astype(np.float64), 16000, rate) if rate != 16000 else pcm.astype(np.float64)
    n_fft, hop = 960, 240
    xp = np.concatenate([np.zeros(n_fft // 2), x, np.zeros(n_fft // 2)])
    T = (len(xp) - n_fft) // hop + 1
    win = 0.5 * (1 - np.cos(2 * np.pi * np.arange(n_fft) / n_fft))
    frames = np.stack([xp[t * hop:t * hop + n_fft] * win for t in range(T)])
    mag = np.abs(np.fft.rfft(frames, axis=1))
    e = mag @ htk_fb(rate, n_fft, 128).T  # T x 128
    return np.log(np.maximum(e, 1e-7)).T  # 128 x T


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def conv1d(x, w, b, stride, pad):
    # x: T x Cin, w: Cout x Cin x K
    cout, cin, k = w.shape
    xp = np.concatenate([np.zeros((pad, cin)), x, np.zeros((pad, cin))])
    T = (len(xp) - k) // stride + 1
    y = np.zeros((T, cout))
    for t in range(T):
        seg = xp[t * stride:t * stride + k]  # K x Cin
        y[t] = np.einsum("oik,ki->o", w, seg)
    return y + (b if b is not None else 0.0)


def rope_neox(x, pos, base):
    # x: T x H x d
    d = x.shape[-1]
    half = d // 2
    inv = base ** (-np.arange(half) * 2.0 / d)
    ang = pos[:, None] * inv[None, :]
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)


def mimo_enc(d):
    shapes = json.load(open(os.path.join(d, "shapes.json")))
    cfg = json.load(open(os.path.join(d, "cfg.json")))
    L, H = cfg["layers"], cfg["heads"]
    pcm = np.fromfile(os.path.join(d, "pcm.bin"), dtype=np.float32)
    mel = log_mel(pcm, 24000).T  # T x 128
    W = lambda n: load(d, n, shapes).astype(np.float64)
    x = gelu(conv1d(mel, W("encoder.conv1.weight"), W("encoder.conv1.bias"), 1, 1))
    x = gelu(conv1d(x, W("encoder.conv2.weight"), W("encoder.conv2.bias"), 2, 1))
    T2, D = x.shape
    hd = D // H
    pos = np.arange(T2, dtype=np.float64)
    skip = None
    for i in range(L):
        p = "enc.blk.%d." % i
        h = layer_norm(x, W(p + "attn_norm.weight"), W(p + "attn_norm.bias"))
        q = h @ W(p + "attn.q.weight").T + W(p + "attn.q.bias")
        k = h @ W(p + "attn.k.weight").T
        v = h @ W(p + "attn.v.weight").T + W(p + "attn.v.bias")
        q = rope_neox(q.reshape(T2, H, hd), pos, 10000.0)
        k = rope_neox(k.reshape(T2, H, hd), pos, 10000.0)
        v = v.reshape(T2, H, hd)
        s = np.einsum("thd,shd->hts", q, k) / math.sqrt(hd)
        s = np.exp(s - s.max(axis=-1, keepdims=True))
        s /= s.sum(axis=-1, keepdims=True)
        a = np.einsum("hts,shd->thd", s, v).reshape(T2, D)
        x = x + a @ W(p + "attn.o.weight").T + W(p + "attn.o.bias")
        h = layer_norm(x, W(p + "ffn_norm.weight"), W(p + "ffn_norm.bias"))
        x = x + gelu(h @ W(p + "fc1.weight").T + W(p + "fc1.bias")) @ W(p + "fc2.weight").T + W(p + "fc2.bias")
        if i == 2:
            skip = x.copy()
    if skip is not None:
        x = x + skip
    x = layer_norm(x, W("enc.norm.weight"), W("enc.norm.bias"))
    P = -(-T2 // 2)
    x = np.concatenate([x, np.zeros((2 * P - T2, D))])
    x = gelu(conv1d(x, W("encoder.down_sample_layer.0.weight"), None, 2, 0))
    x = layer_norm(x, W("encoder.down_sample_norm.weight"), W("encoder.down_sample_norm.bias"))
    x.astype(np.float32).tofile(os.path.join(d, "feats.bin"))


def rms_norm(x, w, eps):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * w


def mimo_embed(d):
    """One audio group: code embeddings, the local transformer, the group projection."""
    shapes = json.load(open(os.path.join(d, "shapes.json")))
    cfg = json.load(open(os.path.join(d, "cfg.json")))
    W = lambda n: load(d, n, shapes).astype(np.float64)
    codes = np.array(cfg["codes"])  # channels x group
    empty = [1024, 1024, 128, 128, 128, 128, 128, 128]
    G = codes.shape[1]
    H, hd, eps, theta = cfg["heads"], cfg["head_dim"], cfg["eps"], cfg["theta"]
    x = None
    for ch in range(codes.shape[0]):
        e = W("audio.emb.%d.weight" % ch)[codes[ch]]  # G x A
        e = e * (codes[ch] != empty[ch])[:, None]
        x = e if x is None else x + e
    pos = np.arange(G, dtype=np.float64)
    for i in range(cfg["layers"]):
        p = "audio.blk.%d." % i
        h = rms_norm(x, W(p + "attn_norm.weight"), eps)
        q = (h @ W(p + "attn.q.weight").T + W(p + "attn.q.bias")).reshape(G, H, hd)
        k = (h @ W(p + "attn.k.weight").T + W(p + "attn.k.bias")).reshape(G, H, hd)
        v = (h @ W(p + "attn.v.weight").T + W(p + "attn.v.bias")).reshape(G, H, hd)
        q, k = rope_neox(q, pos, theta), rope_neox(k, pos, theta)
        s = np.einsum("thd,shd->hts", q, k) / math.sqrt(hd)
        s = np.exp(s - s.max(axis=-1, keepdims=True))
        s /= s.sum(axis=-1, keepdims=True)
        a = np.einsum("hts,shd->thd", s, v).reshape(G, H * hd)
        x = x + a @ W(p + "attn.o.weight").T
        h = rms_norm(x, W(p + "ffn_norm.weight"), eps)
        g = h @ W(p + "ffn.gate.weight").T
        x = x + ((g / (1 + np.exp(-g))) * (h @ W(p + "ffn.up.weight").T)) @ W(p + "ffn.down.weight").T
    x = rms_norm(x, W("audio.norm.weight"), eps).reshape(-1)
    y = W("audio.group_proj.weight") @ x
    y.astype(np.float32).tofile(os.path.join(d, "embed.bin"))


def linear_resample(x, from_rate, to_rate):
    n = len(x)
    m = int(n * to_rate / from_rate)
    if m < 1:
        return np.zeros(0)
    if m == 1:
        return x[:1].astype(np.float64)
    u = np.arange(m) * ((n - 1) / (m - 1))
    i = np.floor(u).astype(np.int64)
    f = u - i
    nxt = np.minimum(i + 1, n - 1)
    out = x[i] * (1 - f) + f * x[nxt]
    out[i + 1 >= n] = x[n - 1]
    return out


def causal_conv(x, w, b, stride):
    # x: L x Cin, w: Cout x Cin x K; K - stride zeros in front
    cout, cin, k = w.shape
    pad = max(k - stride, 0)
    xp = np.concatenate([np.zeros((pad, cin)), x])
    win = np.lib.stride_tricks.sliding_window_view(xp, k, axis=0)[::stride]  # T x Cin x K
    y = np.einsum("tik,oik->to", win, w)
    return y + (b if b is not None else 0.0)


def elu(x):
    return np.where(x > 0, x, np.expm1(np.minimum(x, 0)))


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def rope_pairs(x, pos, base):
    # x: T x H x d; adjacent pairs (2i, 2i + 1)
    d = x.shape[-1]
    inv = base ** (-np.arange(0, d, 2) / d)
    ang = pos[:, None] * inv[None, :]
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., 0::2], x[..., 1::2]
    out = np.empty_like(x)
    out[..., 0::2] = a * cos - b * sin
    out[..., 1::2] = a * sin + b * cos
    return out


def kyutai_codec(d):
    shapes = json.load(open(os.path.join(d, "shapes.json")))
    cfg = json.load(open(os.path.join(d, "cfg.json")))
    W = lambda n: load(d, n, shapes).astype(np.float64)
    B = lambda n: W(n) if n in shapes else None
    conv = lambda x, name, s: causal_conv(x, W(name + ".weight"), B(name + ".bias"), s)
    pcm = np.fromfile(os.path.join(d, "pcm.bin"), dtype=np.float32).astype(np.float64)
    x = linear_resample(pcm, 16000, 24000)[:, None]
    x = conv(x, "mimi.encoder.model.0.conv2", 1)
    for blk, down, s in ((1, 3, 4), (4, 6, 5), (7, 9, 6), (10, 12, 8)):
        p = "mimi.encoder.model.%d" % blk
        x = x + conv(elu(conv(elu(x), p + ".blk1", 1)), p + ".blk3", 1)
        x = conv(elu(x), "mimi.encoder.model.%d.conv2" % down, s)
    x = conv(elu(x), "mimi.encoder.model.14.conv2", 1)  # T x C
    T, C = x.shape
    H = cfg["heads"]
    hd = C // H
    Wn = cfg["window"] if cfg["window"] >= 1 else T
    pos = np.arange(T, dtype=np.float64)
    i, j = np.arange(T)[:, None], np.arange(T)[None, :]
    mask = np.where((j <= i) & (i - j < Wn), 0.0, -np.inf)
    if cfg.get("noncausal"):
        mask = np.zeros((T, T))
    for l in range(cfg["layers"]):
        p = "mimi.enc_tfm.layers.%d." % l
        h = layer_norm(x, W(p + "norm1.weight"), B(p + "norm1.bias") if p + "norm1.bias" in shapes else 0.0)
        qkv = h @ W(p + "attn.qkv_w").T
        q, k, v = (qkv[:, n * C:(n + 1) * C].reshape(T, H, hd) for n in range(3))
        q, k = rope_pairs(q, pos, 10000.0), rope_pairs(k, pos, 10000.0)
        sc = np.einsum("thd,shd->hts", q, k) / math.sqrt(hd) + mask[None]
        sc = np.exp(sc - sc.max(axis=-1, keepdims=True))
        sc /= sc.sum(axis=-1, keepdims=True)
        a = np.einsum("hts,shd->thd", sc, v).reshape(T, C)
        o = a @ W(p + "attn.out_w").T
        if p + "ls1" in shapes:
            o = o * W(p + "ls1")
        x = x + o
        h = layer_norm(x, W(p + "norm2.weight"), B(p + "norm2.bias") if p + "norm2.bias" in shapes else 0.0)
        f = gelu_tanh(h @ W(p + "ffn_up_w").T) @ W(p + "ffn_down_w").T
        if p + "ls2" in shapes:
            f = f * W(p + "ls2")
        x = x + f
    x = conv(x, "mimi.downsample.conv3", 2)
    conv(x, "mimi.quantizer.rvq_first.input_proj", 1).astype(np.float32).tofile(os.path.join(d, "first.bin"))
    conv(x, "mimi.quantizer.rvq_rest.input_proj", 1).astype(np.float32).tofile(os.path.join(d, "rest.bin"))


def kyutai_lm(d):
    """Teacher-forced text LM steps over an F16 key/value cache."""
    shapes = json.load(open(os.path.join(d, "shapes.json")))
    cfg = json.load(open(os.path.join(d, "cfg.json")))
    W = lambda n: load(d, n, shapes).astype(np.float64)
    text, streams = cfg["text"], cfg["streams"]
    H, L, card, base = cfg["heads"], cfg["layers"], cfg["card"], cfg["max_period"]
    eps = 1e-5
    emb = [W("lm.emb.%d.weight" % i) for i in range(len(streams))]
    te = W("lm.text_emb.weight")
    D = te.shape[1]
    hd = D // H
    half = lambda a: a.astype(np.float16).astype(np.float64)
    ks = [[] for _ in range(L)]
    vs = [[] for _ in range(L)]
    out = []
    for f, tok in enumerate(text):
        x = te[tok].copy()
        for i, e in enumerate(emb):
            x += e[card if f == 0 else streams[i][f]]
        pos = np.array([float(f)])
        for l in range(L):
            p = "lm.transformer.layers.%d." % l
            h = rms_norm(x, W(p + "norm1.alpha"), eps)
            qkv = W(p + "attn.qkv_w") @ h
            q, k, v = (qkv[n * D:(n + 1) * D].reshape(1, H, hd) for n in range(3))
            q, k = rope_pairs(q, pos, base)[0], rope_pairs(k, pos, base)[0]
            ks[l].append(half(k))
            vs[l].append(half(v[0]))
            K, V = np.stack(ks[l]), np.stack(vs[l])  # t x H x hd
            sc = np.einsum("hd,thd->ht", q, K) / math.sqrt(hd)
            sc = np.exp(sc - sc.max(axis=-1, keepdims=True))
            sc /= sc.sum(axis=-1, keepdims=True)
            a = np.einsum("ht,thd->hd", sc, V).reshape(D)
            x = x + W(p + "attn.out_w") @ a
            h = rms_norm(x, W(p + "norm2.alpha"), eps)
            g = W(p + "gating_in_w") @ h
            Hf = g.shape[0] // 2
            y = g[:Hf] / (1 + np.exp(-g[:Hf])) * g[Hf:]
            x = x + W(p + "gating_out_w") @ y
        out.append(W("lm.text_linear.weight") @ rms_norm(x, W("lm.out_norm.alpha"), eps))
    np.array(out, dtype=np.float32).tofile(os.path.join(d, "logits.bin"))


def main():
    what, d = sys.argv[1], sys.argv[2]
    if what == "mel":
        pcm = np.fromfile(os.path.join(d, "pcm.bin"), dtype=np.float32)
        rate = int(open(os.path.join(d, "rate.txt")).read())
        log_mel(pcm, rate).astype(np.float32).tofile(os.path.join(d, "mel.bin"))
    elif what == "resample":
        pcm = np.fromfile(os.path.join(d, "pcm.bin"), dtype=np.float32)
        resample(pcm.astype(np.float64), 16000, 24000).astype(np.float32).tofile(os.path.join(d, "out.bin"))
    elif what == "mimo_enc":
        mimo_enc(d)
    elif what == "mimo_embed":
        mimo_embed(d)
    elif what == "kyutai_codec":
        kyutai_codec(d)
    elif what == "kyutai_lm":
        kyutai_lm(d)
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
