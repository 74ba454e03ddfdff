#!/usr/bin/python3
"""Numpy forward passes of the Granite conformer encoder and the Granite
language models, the references of the engine's graphs.

    reference_granite.py encoder DIR
    reference_granite.py decoder DIR
    reference_granite.py nle_encoder DIR
    reference_granite.py nle_projector DIR
    reference_granite.py nle_editing DIR

DIR holds config.json (sizes and the shapes of the tensors), one raw float32
file per tensor named NAME.bin in ggml memory order (the batch norm as the
file stores it, not folded) and the features in.bin ([T][160]). out.bin
receives the encoder frames [T][d_model]. For the decoder in.bin holds the
embedding rows [n][d_model] and out.bin receives the logits of the last row.

The NLE passes: nle_encoder writes out.bin (the tapped layers side by side,
self-conditioning after layer cfg["self_cond"], counted from 1) and
draft.bin (the draft head's logits over groups of cfg["pool"] frames);
nle_projector reads the encoder rows in.bin [T][taps * d] and writes the
projector rows; nle_editing reads the audio rows in.bin and the slot ids
ids.bin (int32) and writes the slots' logits.
"""
import json
import math
import os
import sys

import numpy as np


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    y = (x - mu) / np.sqrt(var + eps)
    if w is not None:
        y = y * w
    if b is not None:
        y = y + b
    return y


def silu(x):
    return x / (1.0 + np.exp(-x))


def softmax(x):
    x = x - x.max(axis=-1, keepdims=True)
    e = np.exp(x)
    return e / e.sum(axis=-1, keepdims=True)


def loader(d):
    cfg = json.load(open(os.path.join(d, "config.json")))
    shapes = cfg["shapes"]

    def t(name):
        if name not in shapes:
            return None
        v = np.fromfile(os.path.join(d, name + ".bin"), dtype=np.float32)
        return v.reshape(list(reversed(shapes[name]))).astype(np.float64)

    return cfg, t


def encoder(d):
    cfg, t = loader(d)
    out, _, _ = encode(cfg, t, np.fromfile(os.path.join(d, "in.bin"), dtype=np.float32), cfg["layers"] // 2, [])
    out.astype(np.float32).tofile(os.path.join(d, "out.bin"))


def encode(cfg, t, raw, self_cond, taps):

    def lin(x, stem):
        w = t(stem + ".weight")
        w = w.reshape(w.shape[0], -1) if w.ndim == 3 else w  # kernels of one tap
        y = x @ w.T
        b = t(stem + ".bias")
        return y + b if b is not None else y

    H, Dh, C, P, N = cfg["heads"], cfg["head_dim"], cfg["context"], cfg["max_pos"], cfg["layers"]
    feats = raw.astype(np.float64).reshape(-1, 160)
    T = feats.shape[0]
    x = lin(feats, "enc.input")
    kept = {0: x}
    probs = None
    for l in range(N):
        p = "enc.blk.%d." % l
        h = layer_norm(x, t(p + "ff1_norm.weight"), t(p + "ff1_norm.bias"))
        x = x + 0.5 * lin(silu(lin(h, p + "ff1_up")), p + "ff1_down")
        a = layer_norm(x, t(p + "attn_norm.weight"), t(p + "attn_norm.bias"))
        q = a @ t(p + "attn_q.weight").T
        kv = a @ t(p + "attn_kv.weight").T
        D = q.shape[1]
        k, v = kv[:, :D], kv[:, D:]
        table = t(p + "attn_rel_pos.weight")
        out = np.zeros_like(q)
        for s0 in range(0, T, C):
            s1 = min(T, s0 + C)
            n = s1 - s0
            for hh in range(H):
                cs = slice(hh * Dh, (hh + 1) * Dh)
                qb, kb, vb = q[s0:s1, cs], k[s0:s1, cs], v[s0:s1, cs]
                sc = qb @ kb.T
                for i in range(n):
                    for j in range(n):
                        row = max(-C, min(C, i - j)) + P
                        sc[i, j] += table[row] @ qb[i]
                out[s0:s1, cs] = softmax(sc / math.sqrt(Dh)) @ vb
        x = x + lin(out, p + "attn_out")
        c = layer_norm(x, t(p + "conv_norm.weight"), t(p + "conv_norm.bias"))
        c = lin(c, p + "conv_up")
        E = c.shape[1] // 2
        c = c[:, :E] * (1.0 / (1.0 + np.exp(-c[:, E:])))
        kern = t(p + "conv_dw.weight").reshape(E, -1)  # [channel, tap]
        K = kern.shape[1]
        cp = np.pad(c, ((K // 2, K // 2), (0, 0)))
        c = sum(cp[k2:k2 + T] * kern[:, k2] for k2 in range(K))
        bw, bb = t(p + "conv_bn.weight"), t(p + "conv_bn.bias")
        mean, var = t(p + "conv_bn.running_mean"), t(p + "conv_bn.running_var")
        c = (c - mean) / np.sqrt(var + 1e-5) * bw + bb
        c = lin(silu(c), p + "conv_down")
        x = x + c
        h = layer_norm(x, t(p + "ff2_norm.weight"), t(p + "ff2_norm.bias"))
        x = x + 0.5 * lin(silu(lin(h, p + "ff2_up")), p + "ff2_down")
        x = layer_norm(x, t(p + "post_norm.weight"), t(p + "post_norm.bias"))
        if l + 1 == self_cond and t("enc.ctc_out.weight") is not None and t("enc.ctc_mid.weight") is not None:
            probs = softmax(lin(x, "enc.ctc_out"))
            x = x + lin(probs, "enc.ctc_mid")
        kept[l + 1] = x
    out = np.concatenate([kept[e] for e in taps], axis=1) if taps else x
    return out, x, probs


def nle_encoder(d):
    cfg, t = loader(d)
    raw = np.fromfile(os.path.join(d, "in.bin"), dtype=np.float32)
    out, final, probs = encode(cfg, t, raw, cfg["self_cond"], cfg["taps"])
    out.astype(np.float32).tofile(os.path.join(d, "out.bin"))
    W, T = cfg["pool"], final.shape[0]
    pooled = []
    for g0 in range(0, T, W):
        u = 1.0 - probs[g0:g0 + W, 0]
        pooled.append(((u / (u.sum() + 1e-8))[:, None] * final[g0:g0 + W]).sum(axis=0))
    w, b = t("enc.bpe_out.weight"), t("enc.bpe_out.bias")
    (np.array(pooled) @ w.T + b).astype(np.float32).tofile(os.path.join(d, "draft.bin"))


def nle_projector(d):
    cfg, t = loader(d)
    K, De, B, ds, Hp, eps = cfg["taps"], cfg["enc_dim"], cfg["block"], cfg["down"], cfg["heads"], cfg["eps"]
    x = np.fromfile(os.path.join(d, "in.bin"), dtype=np.float32).astype(np.float64).reshape(-1, K * De)
    T = x.shape[0]

    def ln(v, stem):
        return layer_norm(v, t(stem + "weight"), t(stem + "bias"), eps)

    def lin(v, stem):
        return v @ t(stem + "weight").T + t(stem + "bias")

    taps = [ln(x[:, k * De:(k + 1) * De], "proj.layer_norm.%d." % k) for k in range(K)]
    hidden = lin(np.concatenate(taps, axis=1), "proj.layer_proj.")
    hidden = 0.5 * hidden * (1.0 + np.vectorize(math.erf)(hidden / math.sqrt(2.0)))
    Hd = hidden.shape[1]
    nb = -(-T // B)
    hidden = np.concatenate([hidden, np.zeros((nb * B - T, Hd))], axis=0)
    Q = B // ds
    hd = Hd // Hp
    rows = []
    for j in range(nb):
        win = hidden[j * B:(j + 1) * B]
        q = t("proj.query").reshape(Q, Hd) + win.reshape(Q, ds, Hd).mean(axis=1)
        src = win + t("proj.window_positions").reshape(B, Hd)
        for l in range(cfg["layers"]):
            p = "proj.blk.%d." % l
            a = ln(q, p + "attn_norm.")
            qq, kk, vv = lin(a, p + "attn_q."), lin(src, p + "attn_k."), lin(src, p + "attn_v.")
            att = np.zeros_like(qq)
            for h in range(Hp):
                cs = slice(h * hd, (h + 1) * hd)
                att[:, cs] = softmax(qq[:, cs] @ kk[:, cs].T / math.sqrt(hd)) @ vv[:, cs]
            q = q + lin(att, p + "attn_o.")
            q = q + lin(silu(lin(ln(q, p + "mlp_norm."), p + "mlp_fc1.")), p + "mlp_fc2.")
        rows.append(lin(ln(q, "proj.out_norm."), "proj.out_linear."))
    np.concatenate(rows, axis=0).astype(np.float32).tofile(os.path.join(d, "out.bin"))


def nle_editing(d):
    cfg, t = loader(d)
    D, H, KV, hd, L = cfg["d"], cfg["heads"], cfg["kv_heads"], cfg["head_dim"], cfg["layers"]
    eps, theta, em, rm, am = cfg["eps"], cfg["theta"], cfg["emb_mult"], cfg["resid_mult"], cfg["attn_mult"]
    audio = np.fromfile(os.path.join(d, "in.bin"), dtype=np.float32).astype(np.float64).reshape(-1, D)
    ids = np.fromfile(os.path.join(d, "ids.bin"), dtype=np.int32)
    emb = t("llm.token_embd.weight")
    x = np.concatenate([audio, emb[ids]], axis=0) * em
    n = x.shape[0]
    for l in range(L):
        p = "llm.blk.%d." % l
        h = rms(x, t(p + "attn_norm.weight"), eps)
        q = rope_neox((h @ t(p + "attn_q.weight").T).reshape(n, H, hd), theta)
        k = rope_neox((h @ t(p + "attn_k.weight").T).reshape(n, KV, hd), theta)
        v = (h @ t(p + "attn_v.weight").T).reshape(n, KV, hd)
        out = np.zeros((n, H, hd))
        for hh in range(H):
            g = hh // (H // KV)
            out[:, hh] = softmax(q[:, hh] @ k[:, g].T * am) @ v[:, g]
        x = x + rm * (out.reshape(n, H * hd) @ t(p + "attn_o.weight").T)
        f = rms(x, t(p + "ffn_norm.weight"), eps)
        f = (silu(f @ t(p + "ffn_gate.weight").T) * (f @ t(p + "ffn_up.weight").T)) @ t(p + "ffn_down.weight").T
        x = x + rm * f
    x = rms(x, t("llm.norm.weight"), eps)
    (x[len(audio):] @ emb.T).astype(np.float32).tofile(os.path.join(d, "out.bin"))


def rms(x, w, eps):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * w


def rope_neox(x, theta):
    # x [n, heads, d]; dimension i pairs with i + d/2
    n, _, d = x.shape
    half = d // 2
    inv = theta ** (-np.arange(half) * 2.0 / d)
    ang = np.arange(n)[:, None] * inv[None, :]
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)


def decoder(d):
    cfg = json.load(open(os.path.join(d, "config.json")))
    shapes = cfg["shapes"]

    def t(name):
        v = np.fromfile(os.path.join(d, name + ".bin"), dtype=np.float32)
        return v.reshape(list(reversed(shapes[name]))).astype(np.float64)

    D, H, KV, hd, L = cfg["d"], cfg["heads"], cfg["kv_heads"], cfg["head_dim"], cfg["layers"]
    eps, theta = cfg["eps"], cfg["theta"]
    em, rm, am, ls = cfg["emb_mult"], cfg["resid_mult"], cfg["attn_mult"], cfg["logits_scaling"]
    x = np.fromfile(os.path.join(d, "in.bin"), dtype=np.float32).astype(np.float64).reshape(-1, D) * em
    n = x.shape[0]
    mask = np.triu(np.full((n, n), -np.inf), 1)
    for l in range(L):
        p = "blk.%d." % l
        h = rms(x, t(p + "attn_norm.weight"), eps)
        q = rope_neox((h @ t(p + "attn_q.weight").T).reshape(n, H, hd), theta)
        k = rope_neox((h @ t(p + "attn_k.weight").T).reshape(n, KV, hd), theta)
        v = (h @ t(p + "attn_v.weight").T).reshape(n, KV, hd)
        out = np.zeros((n, H, hd))
        for hh in range(H):
            g = hh // (H // KV)
            sc = q[:, hh] @ k[:, g].T * am + mask
            out[:, hh] = softmax(sc) @ v[:, g]
        x = x + rm * (out.reshape(n, H * hd) @ t(p + "attn_output.weight").T)
        f = rms(x, t(p + "ffn_norm.weight"), eps)
        f = (silu(f @ t(p + "ffn_gate.weight").T) * (f @ t(p + "ffn_up.weight").T)) @ t(p + "ffn_down.weight").T
        x = x + rm * f
    x = rms(x, t("output_norm.weight"), eps)
    logits = x[-1] @ t("output.weight").T / ls
    logits.astype(np.float32).tofile(os.path.join(d, "out.bin"))


if __name__ == "__main__":
    if sys.argv[1] == "encoder":
        encoder(sys.argv[2])
    elif sys.argv[1] == "decoder":
        decoder(sys.argv[2])
    elif sys.argv[1] in ("nle_encoder", "nle_projector", "nle_editing"):
        globals()[sys.argv[1]](sys.argv[2])
    else:
        sys.exit("unknown reference " + sys.argv[1])
