#!/usr/bin/python3
# Independent numpy passes of the synthesis loaders' weight preparations.
#   tconv K C_OUT C_IN SRC OUT   kernel in ggml order [K, C_out, C_in] -> [C_in, K * C_out]
#   q8_0 N SRC OUT               N values of Q8_0 blocks (F16 scale, 32 int8) -> F16 values
#   llama3_rope D THETA S LO HI L OUT   per-frequency RoPE factors of the llama3 scaling rule
#   weight_norm N_OUT G_COUNT V G OUT   w = g * v / |v| per output channel (the outermost one of v)
#   mel_width P HIDDEN SPK FALLBACK ... mel width of an input projection P = 2 * mel + HIDDEN + SPK wide, per case
#   cp_step DIR D HEADS KV HD FF LAYERS VOCAB T THETA EPS   one code-predictor step from position 0 over T
#       tokens (files of DIR: x, per layer l<l>_<name>, out_norm, head; matrices stored F16) -> DIR/logits
import sys

import numpy as np


def cp_step(d, dm, heads, kv, hd, ff, layers, vocab, t, theta, eps):
    def arr(name, shape, f16=False):
        a = np.fromfile(d + "/" + name, dtype=np.float32)
        if f16:
            a = a.astype(np.float16)
        return a.astype(np.float64).reshape(shape)

    def rms(v, w):  # over the last axis
        return v / np.sqrt((v * v).mean(axis=-1, keepdims=True) + eps) * w

    def rope(v, pos):  # NEOX halves, [T, heads, hd]
        half = hd // 2
        inv = theta ** (-2.0 * np.arange(half) / hd)
        ang = pos[:, None] * inv[None, :]
        c, s_ = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
        a, b = v[..., :half], v[..., half:]
        return np.concatenate([a * c - b * s_, a * s_ + b * c], axis=-1)

    x = arr("x", (t, dm))
    pos = np.arange(t, dtype=np.float64)
    for l in range(layers):
        p = "l%d_" % l
        h = rms(x, arr(p + "attn_norm", (dm,)))
        q = (h @ arr(p + "attn_q", (heads * hd, dm), True).T).reshape(t, heads, hd)
        k = (h @ arr(p + "attn_k", (kv * hd, dm), True).T).reshape(t, kv, hd)
        v = (h @ arr(p + "attn_v", (kv * hd, dm), True).T).reshape(t, kv, hd)
        q = rope(rms(q, arr(p + "attn_q_norm", (hd,))), pos)
        k = rope(rms(k, arr(p + "attn_k_norm", (hd,))), pos)
        k = k.astype(np.float16).astype(np.float64)  # the F16 cache
        v = v.astype(np.float16).astype(np.float64)
        out = np.zeros((t, heads, hd))
        for hh in range(heads):
            g = hh // (heads // kv)
            sc = q[:, hh, :] @ k[:, g, :].T / np.sqrt(hd)
            sc = np.where(np.tril(np.ones((t, t))) > 0, sc, -np.inf)
            w = np.exp(sc - sc.max(axis=1, keepdims=True))
            w /= w.sum(axis=1, keepdims=True)
            out[:, hh, :] = w @ v[:, g, :]
        x = x + out.reshape(t, heads * hd) @ arr(p + "attn_output", (dm, heads * hd), True).T
        h = rms(x, arr(p + "ffn_norm", (dm,)))
        gate = h @ arr(p + "ffn_gate", (ff, dm), True).T
        up = h @ arr(p + "ffn_up", (ff, dm), True).T
        x = x + (gate / (1.0 + np.exp(-gate)) * up) @ arr(p + "ffn_down", (dm, ff), True).T
    h = rms(x, arr("out_norm", (dm,)))[-1]
    (arr("head", (vocab, dm), True) @ h).astype(np.float32).tofile(d + "/logits")


def main():
    op = sys.argv[1]
    if op == "tconv":
        k, c_out, c_in = (int(a) for a in sys.argv[2:5])
        w = np.fromfile(sys.argv[5], dtype=np.float32).reshape(c_in, c_out, k)  # W[c_in][c_out][k]
        out = np.zeros((k * c_out, c_in), dtype=np.float32)  # row k + K * c_out, column c_in
        for ci in range(c_in):
            for co in range(c_out):
                for t in range(k):
                    out[t + k * co, ci] = w[ci, co, t]
        out.tofile(sys.argv[6])
    elif op == "q8_0":
        n = int(sys.argv[2])
        raw = np.fromfile(sys.argv[3], dtype=np.uint8)
        blocks = raw.reshape(n // 32, 34)
        scale = blocks[:, :2].copy().view(np.float16).astype(np.float32)
        q = blocks[:, 2:].copy().view(np.int8).astype(np.float32)
        (q * scale).reshape(-1).astype(np.float16).tofile(sys.argv[4])
    elif op == "llama3_rope":
        d = int(sys.argv[2])
        theta, s, lo, hi, l = (float(a) for a in sys.argv[3:8])
        i = np.arange(d // 2, dtype=np.float64)
        f = theta ** (-2.0 * i / d)
        lam = 2.0 * np.pi / f
        t = (l / lam - lo) / (hi - lo)
        scaled = np.where(lam > l / lo, f / s, np.where(lam >= l / hi, (1 - t) * f / s + t * f, f))
        (f / scaled).astype(np.float32).tofile(sys.argv[8])
    elif op == "weight_norm":
        n_out, g_count = int(sys.argv[2]), int(sys.argv[3])
        v = np.fromfile(sys.argv[4], dtype=np.float32).astype(np.float64).reshape(n_out, -1)
        g = np.fromfile(sys.argv[5], dtype=np.float32).astype(np.float64)[:g_count][:n_out]
        norm = np.sqrt((v * v).sum(axis=1))
        w = v * (g / np.where(norm > 0, norm, 1.0))[:, None]
        w[norm == 0] = 0.0
        w.astype(np.float32).tofile(sys.argv[6])
    elif op == "cp_step":
        cp_step(sys.argv[2], *(int(a) for a in sys.argv[3:11]), float(sys.argv[11]), float(sys.argv[12]))
    elif op == "mel_width":
        args = np.array([int(a) for a in sys.argv[2:]], dtype=np.int64).reshape(-1, 4)
        for p, hidden, spk, fallback in args:
            h = p - hidden - spk
            mel = h // 2 if h > 1 else 0
            print(int(mel) if mel >= 1 else int(fallback))
    else:
        sys.exit("unknown op " + op)


if __name__ == "__main__":
    main()
