#!/usr/bin/python3
"""Numpy forward passes of the GLM-ASR and Gemma-4 E2B pieces, the
references of the engine's graphs.

    reference_glm_gemma.py WHAT DIR

DIR holds config.json (sizes and the names of the tensors), one raw float32
file per tensor named NAME.bin in ggml memory order, and the input in.bin.
out.bin receives the result as float32.

WHAT is one of
  glm_mel       PCM -> log-mel [n_mels][frames] with the file's bank and window
  gemma_mel     PCM -> log-mel [frames][128] with its own window and bank
  glm_encoder   mel [n_mels][n_frames] -> adapter rows [n_tokens][llm width]
  glm_decoder   embedding rows [n][width] -> logits of every row [n][vocab]
  gemma_encoder stem input [frames][128] -> encoder rows [T][out width]
  gemma_decoder embedding rows [n][width] and ids -> logits of every row
"""
import json
import math
import os
import sys

import numpy as np


def load(d):
    cfg = json.load(open(os.path.join(d, "config.json")))
    shapes = cfg["shapes"]

    def t(name):
        v = np.fromfile(os.path.join(d, name + ".bin"), dtype=np.float32)
        return v.reshape(list(reversed(shapes[name]))).astype(np.float64)

    def has(name):
        return name in shapes

    return cfg, t, has


def erf(x):
    return np.vectorize(math.erf)(x)


def gelu_erf(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def silu(x):
    return x / (1.0 + np.exp(-x))


def layer_norm(x, w, b, eps):
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    y = (x - m) / np.sqrt(v + eps)
    if w is not None:
        y = y * w
    if b is not None:
        y = y + b
    return y


def rms(x, w, eps):
    y = x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps)
    return y * w if w is not None else y


def rope_neox(x, positions, base, n_rot):
    # x [T, heads, hd]: value i (i < n_rot / 2) turns with value i + n_rot / 2;
    # the values past n_rot pass unchanged.
    half = n_rot // 2
    inv = base ** (-np.arange(half, dtype=np.float64) * 2.0 / n_rot)
    ang = positions[:, None].astype(np.float64) * inv[None, :]
    cos = np.cos(ang)[:, None, :]
    sin = np.sin(ang)[:, None, :]
    a, b, rest = x[..., :half], x[..., half:n_rot], x[..., n_rot:]
    return np.concatenate([a * cos - b * sin, a * sin + b * cos, rest], axis=-1)


def conv1d(x, w, b, stride):
    # x [C_in, T], w [C_out, C_in, K], padding 1
    c_out, c_in, k = w.shape
    xp = np.pad(x, ((0, 0), (1, 1)))
    T = (xp.shape[1] - k) // stride + 1
    y = np.zeros((c_out, T))
    for t in range(T):
        y[:, t] = np.einsum("oik,ik->o", w, xp[:, t * stride:t * stride + k])
    return y + b[:, None]


def softmax(s):
    s = np.exp(s - s.max(axis=-1, keepdims=True))
    return s / s.sum(axis=-1, keepdims=True)


def glm_encoder(d):
    cfg, t, has = load(d)
    M, D, H = cfg["n_mels"], cfg["d"], cfg["heads"]
    hd = D // H
    rot = cfg["rot"]
    mel = np.fromfile(os.path.join(d, "in.bin"), dtype=np.float32).astype(np.float64).reshape(M, -1)
    n_frames = mel.shape[1]
    x = gelu_erf(conv1d(mel, t("audio.conv1.weight"), t("audio.conv1.bias"), 1))
    x = gelu_erf(conv1d(x, t("audio.conv2.weight"), t("audio.conv2.bias"), 2)).T
    T = x.shape[0]
    pos = np.arange(T)

    def opt(name):
        return t(name) if has(name) else None

    for il in range(cfg["layers"]):
        p = "audio.blk.%d." % il
        a = layer_norm(x, t(p + "attn_norm.weight"), opt(p + "attn_norm.bias"), 1e-5)
        q = a @ t(p + "attn_q.weight").T + (opt(p + "attn_q.bias") if has(p + "attn_q.bias") else 0)
        k = a @ t(p + "attn_k.weight").T
        v = a @ t(p + "attn_v.weight").T + (opt(p + "attn_v.bias") if has(p + "attn_v.bias") else 0)
        q = rope_neox(q.reshape(T, H, hd), pos, 10000.0, rot)
        k = rope_neox(k.reshape(T, H, hd), pos, 10000.0, rot)
        v = v.reshape(T, H, hd)
        out = np.zeros((T, H, hd))
        for h in range(H):
            out[:, h, :] = softmax(q[:, h, :] @ k[:, h, :].T / math.sqrt(hd)) @ v[:, h, :]
        o = out.reshape(T, D) @ t(p + "attn_out.weight").T
        if has(p + "attn_out.bias"):
            o = o + t(p + "attn_out.bias")
        x = x + o
        f = layer_norm(x, t(p + "ffn_norm.weight"), opt(p + "ffn_norm.bias"), 1e-5)
        f = f @ t(p + "ffn.up.weight").T + (opt(p + "ffn.up.bias") if has(p + "ffn.up.bias") else 0)
        f = gelu_erf(f) @ t(p + "ffn.down.weight").T + (opt(p + "ffn.down.bias") if has(p + "ffn.down.bias") else 0)
        x = x + f
    x = layer_norm(x, t("audio.norm.weight"), opt("audio.norm.bias"), 1e-5)
    n_tok = (n_frames + 1) // 8
    x = x[:4 * n_tok].reshape(n_tok, 4 * D)
    y = gelu_erf(x @ t("proj.linear_1.weight").T + t("proj.linear_1.bias"))
    y = y @ t("proj.linear_2.weight").T + t("proj.linear_2.bias")
    y.astype(np.float32).tofile(os.path.join(d, "out.bin"))


def glm_decoder(d):
    cfg, t, has = load(d)
    D, H, Hkv = cfg["d"], cfg["heads"], cfg["kv_heads"]
    hd = D // H
    eps = cfg["eps"]
    x = np.fromfile(os.path.join(d, "in.bin"), dtype=np.float32).astype(np.float64).reshape(-1, D)
    T = x.shape[0]
    pos = np.arange(T)
    causal = np.triu(np.full((T, T), -np.inf), 1)
    for il in range(cfg["layers"]):
        p = "llm.blk.%d." % il
        a = rms(x, t(p + "attn_norm.weight"), eps)
        q = rope_neox((a @ t(p + "attn_q.weight").T).reshape(T, H, hd), pos, 10000.0, hd)
        k = rope_neox((a @ t(p + "attn_k.weight").T).reshape(T, Hkv, hd), pos, 10000.0, hd)
        v = (a @ t(p + "attn_v.weight").T).reshape(T, Hkv, hd)
        out = np.zeros((T, H, hd))
        for h in range(H):
            kv = h // (H // Hkv)
            out[:, h, :] = softmax(q[:, h, :] @ k[:, kv, :].T / math.sqrt(hd) + causal) @ v[:, kv, :]
        x = x + out.reshape(T, H * hd) @ t(p + "attn_out.weight").T
        f = rms(x, t(p + "ffn_norm.weight"), eps)
        x = x + (silu(f @ t(p + "ffn.gate.weight").T) * (f @ t(p + "ffn.up.weight").T)) @ t(p + "ffn.down.weight").T
    logits = rms(x, t("llm.norm.weight"), eps) @ t("lm_head.weight").T
    logits.astype(np.float32).tofile(os.path.join(d, "out.bin"))


def clamp(x, cfg, name):
    lo, hi, olo, ohi = cfg["clamps"].get(name, [None, None, None, None])
    return lo, hi, olo, ohi


def clamped(x, w, bounds):
    lo, hi, olo, ohi = bounds
    if lo is not None or hi is not None:
        x = np.clip(x, -np.inf if lo is None else lo, np.inf if hi is None else hi)
    y = x @ w.T
    if olo is not None or ohi is not None:
        y = np.clip(y, -np.inf if olo is None else olo, np.inf if ohi is None else ohi)
    return y


def conv2d(x, w, stride, pad):
    # x [C_in, H, W], w [C_out, C_in, KH, KW]
    c_out, c_in, kh, kw = w.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    H = (xp.shape[1] - kh) // stride + 1
    W = (xp.shape[2] - kw) // stride + 1
    y = np.zeros((c_out, H, W))
    for i in range(H):
        for j in range(W):
            patch = xp[:, i * stride:i * stride + kh, j * stride:j * stride + kw]
            y[:, i, j] = np.einsum("oikl,ikl->o", w, patch)
    return y


def gemma_encoder(d):
    cfg, t, has = load(d)
    C, H, g, h = cfg["d"], cfg["heads"], cfg["chunk"], cfg["left"]
    dh = C // H
    eps = cfg["eps"]
    L = h - 1
    R = L + g
    mel = np.fromfile(os.path.join(d, "in.bin"), dtype=np.float32).astype(np.float64).reshape(-1, 128)
    # image [channels, time, frequency]
    x = mel[None, :, :]
    for conv, norm in (("audio.subsample.conv0.weight", "audio.subsample.norm0.weight"),
                       ("audio.subsample.conv1.weight", "audio.subsample.norm1.weight")):
        x = conv2d(x, t(conv), 2, 1)
        y = np.moveaxis(x, 0, -1)
        m = y.mean(axis=-1, keepdims=True)
        v = ((y - m) ** 2).mean(axis=-1, keepdims=True)
        y = (y - m) / np.sqrt(v + eps) * t(norm)
        x = np.maximum(np.moveaxis(y, -1, 0), 0.0)
    Ch, T, F = x.shape
    x = np.transpose(x, (1, 2, 0)).reshape(T, F * Ch)  # channel fastest, frequency slowest
    x = x @ t("audio.subsample.input_proj.weight").T
    half = C // 2
    cst = 9.2103405 / max(half - 1, 1)
    pos = np.zeros((g + 1, C))
    for r in range(g + 1):
        p = g - r
        for k in range(half):
            pos[r, k] = math.sin(p * math.exp(-k * cst))
            pos[r, half + k] = math.cos(p * math.exp(-k * cst))
    B = (T + g - 1) // g
    for il in range(cfg["layers"]):
        p = "audio.layers.%d." % il

        def ffn(x, n):
            y = rms(x, t(p + n + ".pre_ln.weight"), eps)
            y = silu(clamped(y, t(p + n + ".up.weight"), clamp(y, cfg, p + n + ".up")))
            y = clamped(y, t(p + n + ".down.weight"), clamp(y, cfg, p + n + ".down"))
            return x + cfg["residual"] * rms(y, t(p + n + ".post_ln.weight"), eps)

        x = ffn(x, "ffn1")
        xn = rms(x, t(p + "attn_pre_ln.weight"), 1e-6)
        q = clamped(xn, t(p + "attn.q.weight"), clamp(xn, cfg, p + "attn.q")).reshape(T, H, dh)
        k = clamped(xn, t(p + "attn.k.weight"), clamp(xn, cfg, p + "attn.k")).reshape(T, H, dh)
        v = clamped(xn, t(p + "attn.v.weight"), clamp(xn, cfg, p + "attn.v")).reshape(T, H, dh)
        sc = t(p + "attn.per_dim_scale")
        sp = np.where(sc > 20, sc, np.log1p(np.exp(sc)))
        q = q * (sp / math.sqrt(dh) / 0.6931472)
        k = k * (math.log1p(2.7182817) / 0.6931472)
        P = (pos @ t(p + "attn.rel_k.weight").T).reshape(g + 1, H, dh)
        out = np.zeros((T, H, dh))
        for b in range(B):
            for qi in range(g):
                tq = b * g + qi
                if tq >= T:
                    continue
                for hh in range(H):
                    s = np.full(R, -np.inf)
                    for j in range(R):
                        tk = b * g - L + j
                        if tk < 0 or tk >= T:
                            continue
                        val = k[tk, hh] @ q[tq, hh]
                        if 0 <= j - qi <= g:
                            val += P[j - qi, hh] @ q[tq, hh]
                        val = cfg["cap"] * math.tanh(val / cfg["cap"])
                        s[j] = val
                    s = np.exp(s - s.max())
                    s = s / s.sum()
                    acc = np.zeros(dh)
                    for j in range(R):
                        tk = b * g - L + j
                        if 0 <= tk < T:
                            acc += s[j] * v[tk, hh]
                    out[tq, hh] = acc
        o = out.reshape(T, C)
        o = clamped(o, t(p + "attn.o.weight"), clamp(o, cfg, p + "attn.o"))
        x = x + rms(o, t(p + "attn_post_ln.weight"), 1e-6)
        y = rms(x, t(p + "conv.pre_ln.weight"), eps)
        y = clamped(y, t(p + "conv.gate_proj.weight"), clamp(y, cfg, p + "conv.gate_proj"))
        y = y[:, :C] / (1.0 + np.exp(-y[:, C:]))
        w = t(p + "conv.dw_conv.weight")  # [C][5]
        yp = np.concatenate([np.zeros((4, C)), y], axis=0)
        y = np.zeros((T, C))
        for tt in range(T):
            for j in range(5):
                y[tt] += yp[tt + j] * w[:, j]
        y = silu(rms(y, t(p + "conv.conv_ln.weight"), eps))
        y = clamped(y, t(p + "conv.out_proj.weight"), clamp(y, cfg, p + "conv.out_proj"))
        x = x + y
        x = ffn(x, "ffn2")
        x = rms(x, t(p + "out_ln.weight"), eps)
    x = x @ t("audio.output_proj.weight").T + t("audio.output_proj.bias")
    x = rms(x, None, eps) @ t("audio.embed_proj.weight").T
    x.astype(np.float32).tofile(os.path.join(d, "out.bin"))


def gemma_decoder(d):
    cfg, t, has = load(d)
    D, H, Hkv = cfg["d"], cfg["heads"], cfg["kv_heads"]
    eps = cfg["eps"]
    x = np.fromfile(os.path.join(d, "in.bin"), dtype=np.float32).astype(np.float64).reshape(-1, D)
    ids = np.fromfile(os.path.join(d, "ids.bin"), dtype=np.int32)
    n = x.shape[0]
    nl = cfg["layers"]
    pos = np.arange(n)
    causal = np.triu(np.full((n, n), -np.inf), 1)
    E = t("llm.embed_tokens_per_layer.weight")[ids] * 16.0  # [n, 256 * nl]
    E = E.reshape(n, nl, 256)
    M = (x @ t("llm.per_layer_model_projection.weight").T) / math.sqrt(D)
    M = rms(M.reshape(n, nl, 256), t("llm.per_layer_projection_norm.weight"), eps)
    E = (M + E) * 0.70710677
    kv = {}
    for il in range(nl):
        p = "llm.layers.%d." % il
        full = cfg["full"][il]
        A = cfg["global_hd"] if full else cfg["hd"]
        n_rot = max(1, round(cfg["prf"] * cfg["global_hd"])) if full else cfg["hd"]
        base = cfg["theta_full"] if full else cfg["theta"]
        donor = cfg["donors"][il]
        xn = rms(x, t(p + "attn_norm.weight"), eps)
        qname = p + "attn.q.weight" if has(p + "attn.q.weight") else p + "attn.q_proj.weight"
        q = (xn @ t(qname).T).reshape(n, H, A)
        if has(p + "attn.q_norm.weight"):
            q = rms(q, t(p + "attn.q_norm.weight"), eps)
        q = rope_neox(q, pos, base, n_rot)
        if donor < 0:
            k = (xn @ t(p + "attn.k.weight").T).reshape(n, Hkv, A)
            v = (xn @ t(p + "attn.v.weight").T).reshape(n, Hkv, A)
            if has(p + "attn.k_norm.weight"):
                k = rms(k, t(p + "attn.k_norm.weight"), eps)
            v = rms(v, None, eps)
            k = rope_neox(k, pos, base, n_rot)
            kv[il] = (k, v)
        else:
            k, v = kv[donor]
        out = np.zeros((n, H, A))
        for hh in range(H):
            kh = hh // (H // Hkv)
            out[:, hh, :] = softmax(q[:, hh, :] @ k[:, kh, :].T + causal) @ v[:, kh, :]
        o = out.reshape(n, H * A) @ t(p + "attn.o_proj.weight").T
        if has(p + "post_attn_norm.weight"):
            o = rms(o, t(p + "post_attn_norm.weight"), eps)
        hid = x + o
        f = rms(hid, t(p + "pre_ffn_norm.weight") if has(p + "pre_ffn_norm.weight") else None, eps)
        f = (gelu_tanh(f @ t(p + "ffn.gate.weight").T) * (f @ t(p + "ffn.up.weight").T)) @ t(p + "ffn.down.weight").T
        if has(p + "post_ffn_norm.weight"):
            f = rms(f, t(p + "post_ffn_norm.weight"), eps)
        x = hid + f
        if has(p + "ple_gate.weight"):
            u = gelu_tanh(x @ t(p + "ple_gate.weight").T) * E[:, il, :]
            pr = u @ t(p + "ple_proj.weight").T
            if has(p + "post_ple_norm.weight"):
                pr = rms(pr, t(p + "post_ple_norm.weight"), eps)
            x = x + pr
        if has(p + "layer_scalar"):
            x = x * t(p + "layer_scalar").reshape(-1)[0]
    logits = rms(x, t("llm.norm.weight"), eps) @ t("llm.embed_tokens.weight").T
    cap = cfg["softcap"]
    if cap > 0:
        logits = cap * np.tanh(logits / cap)
    logits.astype(np.float32).tofile(os.path.join(d, "out.bin"))


def glm_mel(d):
    cfg, t, has = load(d)
    x = np.fromfile(os.path.join(d, "in.bin"), dtype=np.float32).astype(np.float64)
    fb = t("audio.mel_filters")  # [n_mels][201]
    win = t("audio.mel_window")
    xp = np.pad(x, (200, 200), mode="reflect")
    n_frames = len(x) // 160 + 1
    frames = np.stack([xp[k * 160:k * 160 + 400] * win for k in range(n_frames)])
    power = np.abs(np.fft.rfft(frames, n=400, axis=1)) ** 2
    mel = np.log10(np.maximum(power @ fb.T, 1e-10))
    mel = np.maximum(mel, mel.max() - 8.0)
    mel = (mel + 4.0) / 4.0
    mel.T.astype(np.float32).tofile(os.path.join(d, "out.bin"))


def gemma_mel(d):
    x = np.fromfile(os.path.join(d, "in.bin"), dtype=np.float32).astype(np.float64)
    n = len(x)
    win = 0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(320) / 320.0))
    pts = 2840.023046708319 * np.arange(130) / 129.0
    f = 700.0 * (10.0 ** (pts / 2595.0) - 1.0)
    bins = np.arange(257) * 16000.0 / 512.0
    fb = np.zeros((257, 128))
    for i in range(128):
        lo, ce, hi = f[i], f[i + 1], f[i + 2]
        up = (bins >= lo) & (bins <= ce)
        down = (bins > ce) & (bins <= hi)
        fb[up, i] = (bins[up] - lo) / (ce - lo)
        fb[down, i] = (hi - bins[down]) / (hi - ce)
    frames = (n - 161) // 160 + 1
    xp = np.concatenate([np.zeros(160), x, np.zeros(320)])
    out = np.zeros((frames, 128))
    for k in range(frames):
        fr = np.zeros(512)
        fr[:320] = xp[160 * k:160 * k + 320] * win
        mag = np.abs(np.fft.rfft(fr))
        out[k] = np.log(mag @ fb + 0.001)
    out.astype(np.float32).tofile(os.path.join(d, "out.bin"))


def main():
    what, d = sys.argv[1], sys.argv[2]
    {"glm_encoder": glm_encoder, "glm_decoder": glm_decoder, "gemma_encoder": gemma_encoder,
     "gemma_decoder": gemma_decoder, "glm_mel": glm_mel, "gemma_mel": gemma_mel}[what](d)


if __name__ == "__main__":
    main()
