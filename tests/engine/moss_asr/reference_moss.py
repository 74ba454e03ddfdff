"""Independent numpy passes of the MOSS recognisers' audio encoders.

Usage: reference_moss.py DIR transcribe_encoder T
       reference_moss.py DIR diarize_encoder T
       reference_moss.py DIR audio_encoder T
       reference_moss.py DIR llm_layer N
DIR holds shapes.txt (tensor name, then its dimensions in ggml order), one
raw float32 file per tensor (<name>.f32, ggml memory order) and mel.f32
(band-major [16][T]) or rows.f32 (N rows of the model's width, with
inject.f32 of the same size added after the attention when present); the
result goes to DIR/expected.f32 (token-major).
"""
import math
import os
import sys

import numpy as np


def load(d):
    w = {}
    with open(os.path.join(d, "shapes.txt")) as f:
        for line in f:
            parts = line.split()
            name, ne = parts[0], [int(x) for x in parts[1:]]
            a = np.fromfile(os.path.join(d, name + ".f32"), dtype=np.float32).astype(np.float64)
            w[name] = a.reshape(list(reversed(ne)))
    return w


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def layer_norm(x, g, b, eps=1e-5):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * g + b


def conv2d_s2(x, w, b):
    """x: (in, band, time); w: (out, in, kband, ktime); stride 2, padding 1."""
    cin, nb, nt = x.shape
    ob, ot = (nb - 1) // 2 + 1, (nt - 1) // 2 + 1
    xp = np.zeros((cin, nb + 2, nt + 2))
    xp[:, 1:-1, 1:-1] = x
    y = np.zeros((w.shape[0], ob, ot))
    for kb in range(3):
        for kt in range(3):
            patch = xp[:, kb:kb + 2 * ob:2, kt:kt + 2 * ot:2]  # (in, ob, ot)
            y += np.einsum("oi,ibt->obt", w[:, :, kb, kt], patch)
    return gelu(y + b[:, None, None])


def sinusoids(rows, d):
    half = d // 2
    inv = np.exp(-math.log(10000.0) / (half - 1) * np.arange(half))
    p = np.arange(rows)[:, None] * inv[None, :]
    return np.concatenate([np.sin(p), np.cos(p)], axis=1)


def chunk_tokens(v, chunk):
    cap = (chunk - 1) // 8 + 1
    t = int(((v % 100) - 1) / 8) + 13 * (v // 100) + 1
    return min(cap, t)


def attention(x, l, heads):
    n, d = x.shape
    hd = d // heads
    h = layer_norm(x, l["attn_norm.weight"], l["attn_norm.bias"])
    q = h @ l["attn.q.weight"].T + l["attn.q.bias"]
    k = h @ l["attn.k.weight"].T + l["attn.k.bias"]
    v = h @ l["attn.v.weight"].T + l["attn.v.bias"]
    out = np.zeros_like(q)
    for j in range(heads):
        s = slice(j * hd, (j + 1) * hd)
        sc = q[:, s] @ k[:, s].T / math.sqrt(hd)
        sc -= sc.max(axis=1, keepdims=True)
        p = np.exp(sc)
        p /= p.sum(axis=1, keepdims=True)
        out[:, s] = p @ v[:, s]
    x = x + out @ l["attn.o.weight"].T + l["attn.o.bias"]
    h = layer_norm(x, l["ffn_norm.weight"], l["ffn_norm.bias"])
    return x + gelu(h @ l["ffn.fc1.weight"].T + l["ffn.fc1.bias"]) @ l["ffn.fc2.weight"].T + l["ffn.fc2.bias"]


def transcribe_encoder(d, T):
    w = load(d)
    mels = 16
    mel = np.fromfile(os.path.join(d, "mel.f32"), dtype=np.float32).astype(np.float64).reshape(mels, T)
    L = 100
    dm = w["enc.conv_out.weight"].shape[0]
    pos = sinusoids(64, dm)
    rows = []
    for start in range(0, T, L):
        n = min(L, T - start)
        x = np.zeros((1, mels, L))
        x[0, :, :n] = mel[:, start:start + n]
        for i in (1, 2, 3):
            x = conv2d_s2(x, w["enc.conv%d.weight" % i], w["enc.conv%d.bias" % i])
        c, fb, tt = x.shape
        feat = x.transpose(2, 0, 1).reshape(tt, c * fb)  # token, channel-major then band
        y = feat @ w["enc.conv_out.weight"].T + pos[:tt]
        rows.append(y[:chunk_tokens(n, L)])
    x = np.concatenate(rows, axis=0)
    l = {k[len("enc.blk.0."):]: v for k, v in w.items() if k.startswith("enc.blk.0.")}
    x = attention(x, l, 2)
    y = layer_norm(x, w["enc.ln_post.weight"], w["enc.ln_post.bias"])
    y = gelu(y @ w["enc.proj1.weight"].T + w["enc.proj1.bias"]) @ w["enc.proj2.weight"].T + w["enc.proj2.bias"]
    y.astype(np.float32).tofile(os.path.join(d, "expected.f32"))


def conv1d(x, w, b, stride):
    """x: (in, T); w: (out, in, k=3); padding 1."""
    cin, T = x.shape
    U = (T - 1) // stride + 1
    xp = np.zeros((cin, T + 2))
    xp[:, 1:-1] = x
    y = np.zeros((w.shape[0], U))
    for k in range(3):
        y += w[:, :, k] @ xp[:, k:k + stride * U:stride][:, :U]
    return gelu(y + b[:, None])


def diarize_encoder(d, T):
    """mel.f32 ([16][T], one padded window) through the stem, positions, layer
    0 and the final norm; then the adaptor over groups of four frames."""
    w = load(d)
    mels = 16
    mel = np.fromfile(os.path.join(d, "mel.f32"), dtype=np.float32).astype(np.float64).reshape(mels, T)
    x = conv1d(mel, w["enc.conv1.weight"], w["enc.conv1.bias"], 1)
    x = conv1d(x, w["enc.conv2.weight"], w["enc.conv2.bias"], 2).T  # (U, d)
    x = x + w["enc.pos_embed.weight"][: x.shape[0]]
    l = {k[len("enc.blk.0."):]: v for k, v in w.items() if k.startswith("enc.blk.0.")}
    names = {"attn_q": "attn.q", "attn_k": "attn.k", "attn_v": "attn.v", "attn_out": "attn.o",
             "ffn_up": "ffn.fc1", "ffn_down": "ffn.fc2"}
    m = {}
    for k, v in l.items():
        stem, _, kind = k.rpartition(".")
        m[names.get(stem, stem) + "." + kind] = v
    m["attn.k.bias"] = np.zeros(x.shape[1])
    x = attention(x, m, 2)
    y = layer_norm(x, w["enc.ln_post.weight"], w["enc.ln_post.bias"])
    y.astype(np.float32).tofile(os.path.join(d, "expected.f32"))


def audio_encoder(d, T):
    """mel.f32 ([16][T]) in chunks of 400 frames, each on its own: the stem,
    positions from 0, the two layers (the taps are their outputs) and the
    final norm; then the adapter over the frames and each projector over its
    tap. expected.f32: frames, taps 0..2, adapter rows, projections 0..2."""
    w = load(d)
    mels, L = 16, 400
    mel = np.fromfile(os.path.join(d, "mel.f32"), dtype=np.float32).astype(np.float64).reshape(mels, T)
    dm = w["enc.stem_proj.weight"].shape[0]
    pos = sinusoids(64, dm)
    layers = []
    for i in range(2):
        p = "enc.blk.%d." % i
        l = {k[len(p):]: v for k, v in w.items() if k.startswith(p)}
        l["attn.k.bias"] = np.zeros(dm)
        layers.append(l)
    taps = [int(x) for x in open(os.path.join(d, "taps.txt")).read().split()]
    frames, tapped = [], [[] for _ in taps]
    for start in range(0, T, L):
        n = min(L, T - start)
        x = np.zeros((1, mels, L))
        x[0, :, :n] = mel[:, start:start + n]
        for i in (1, 2, 3):
            x = conv2d_s2(x, w["enc.conv%d.weight" % i], w["enc.conv%d.bias" % i])
        c, fb, tt = x.shape
        feat = x.transpose(2, 0, 1).reshape(tt, c * fb)
        x = (feat @ w["enc.stem_proj.weight"].T + w["enc.stem_proj.bias"] + pos[:tt])[: (n + 7) // 8]
        for i, l in enumerate(layers):
            x = attention(x, l, 2)
            for j, t in enumerate(taps):
                if t == i:
                    tapped[j].append(x)
        frames.append(layer_norm(x, w["enc.norm.weight"], w["enc.norm.bias"]))

    def gated(p, x):
        g = x @ w[p + "gate.weight"].T
        return ((g / (1.0 + np.exp(-g))) * (x @ w[p + "up.weight"].T)) @ w[p + "down.weight"].T

    y = np.concatenate(frames, axis=0)
    out = [y] + [np.concatenate(t, axis=0) for t in tapped] + [gated("adapter.", y)]
    out += [gated("deepstack.%d." % j, np.concatenate(t, axis=0)) for j, t in enumerate(tapped)]
    np.concatenate([o.reshape(-1) for o in out]).astype(np.float32).tofile(os.path.join(d, "expected.f32"))


def rms_norm(x, g, eps=1e-6):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * g


def rope_neox(x, pos, base):
    """x: (n, heads, hd); the first half of each head rotates against the second."""
    hd = x.shape[-1]
    half = hd // 2
    inv = base ** (-2.0 * np.arange(half) / hd)
    ang = pos[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return np.concatenate([x1 * c - x2 * s, x2 * c + x1 * s], axis=-1)


def llm_layer(d, n):
    """Rows.f32 (n x hidden) through layer 0, the final norm and the head: the last row's logits."""
    w = load(d)
    l = {k[len("llm.blk.0."):]: v for k, v in w.items() if k.startswith("llm.blk.0.")}
    hidden = w["llm.final_norm.weight"].shape[0]
    x = np.fromfile(os.path.join(d, "rows.f32"), dtype=np.float32).astype(np.float64).reshape(n, hidden)
    hd = l["attn.q_norm.weight"].shape[0]
    heads = l["attn.q.weight"].shape[0] // hd
    kvh = l["attn.k.weight"].shape[0] // hd
    h = rms_norm(x, l["attn_norm.weight"])
    q = (h @ l["attn.q.weight"].T).reshape(n, heads, hd)
    k = (h @ l["attn.k.weight"].T).reshape(n, kvh, hd)
    v = (h @ l["attn.v.weight"].T).reshape(n, kvh, hd)
    q = rms_norm(q, l["attn.q_norm.weight"])
    k = rms_norm(k, l["attn.k_norm.weight"])
    pos = np.arange(n, dtype=np.float64)
    q = rope_neox(q, pos, 1000000.0)
    k = rope_neox(k, pos, 1000000.0)
    g = heads // kvh
    out = np.zeros((n, heads, hd))
    causal = np.triu(np.full((n, n), -np.inf), 1)
    for j in range(heads):
        sc = q[:, j, :] @ k[:, j // g, :].T / math.sqrt(hd) + causal
        sc -= sc.max(axis=1, keepdims=True)
        p = np.exp(sc)
        p /= p.sum(axis=1, keepdims=True)
        out[:, j, :] = p @ v[:, j // g, :]
    x = x + out.reshape(n, heads * hd) @ l["attn.o.weight"].T
    inj = os.path.join(d, "inject.f32")
    if os.path.exists(inj):
        x = x + np.fromfile(inj, dtype=np.float32).astype(np.float64).reshape(n, hidden)
    h = rms_norm(x, l["ffn_norm.weight"])
    gate = h @ l["ffn.gate.weight"].T
    x = x + ((gate / (1.0 + np.exp(-gate))) * (h @ l["ffn.up.weight"].T)) @ l["ffn.down.weight"].T
    y = rms_norm(x[-1], w["llm.final_norm.weight"])
    (w["llm.lm_head.weight"] @ y).astype(np.float32).tofile(os.path.join(d, "expected.f32"))


if __name__ == "__main__":
    if sys.argv[2] == "transcribe_encoder":
        transcribe_encoder(sys.argv[1], int(sys.argv[3]))
    elif sys.argv[2] == "diarize_encoder":
        diarize_encoder(sys.argv[1], int(sys.argv[3]))
    elif sys.argv[2] == "audio_encoder":
        audio_encoder(sys.argv[1], int(sys.argv[3]))
    elif sys.argv[2] == "llm_layer":
        llm_layer(sys.argv[1], int(sys.argv[3]))
    else:
        sys.exit("unknown pass " + sys.argv[2])
