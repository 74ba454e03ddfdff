#!/usr/bin/env python3
"""An independent numpy pass of a decoder-only language model's prefill.

usage: reference_decoder.py TENSOR_DIR ROWS N FAMILY OUT [bitnet]

TENSOR_DIR holds manifest.txt (name and ggml shape per line) and one
<name>.f32 file per tensor; ROWS holds N input rows (raw float32). FAMILY
picks the tensor names and the settings ("omniasr": adjacent-pair rotary
positions, base 1e4, eps 1e-5, two heads; "vibevoice": half-split rotary
positions, base 1e6, eps 1e-6, two query heads over one key/value head,
projection biases). Writes the logits of the last row as raw float32.
With "bitnet" every input of a layer's products (the normed rows, the joined
heads, the gated feed-forward product) is first fake-quantized per row to
8 bits: s = 127 / max(max |x|, 1e-5), x -> clip(round(x s), -128, 127) / s,
halves rounded away from zero.
"""
import math
import sys

import numpy as np

FAMILIES = {
    "omniasr": dict(prefix="dec.", layers=2, heads=2, kv_heads=2, hd=4, base=1e4, eps=1e-5, neox=False,
                    attn_norm=".attn_ln.weight", q=".attn.q_proj", k=".attn.k_proj", v=".attn.v_proj",
                    o=".attn.out.weight", ffn_norm=".ffn_ln.weight", gate=".ffn.gate.weight",
                    up=".ffn.up.weight", down=".ffn.down.weight", out_norm="dec_ln.weight", head="lm_head.weight"),
    "vibevoice": dict(prefix="lm.layers.", layers=1, heads=2, kv_heads=1, hd=4, base=1e6, eps=1e-6, neox=True,
                      attn_norm=".attn_ln.weight", q=".attn.q_proj", k=".attn.k_proj", v=".attn.v_proj",
                      o=".attn.o_proj.weight", ffn_norm=".ffn_ln.weight", gate=".ffn.gate.weight",
                      up=".ffn.up.weight", down=".ffn.down.weight", out_norm="lm.norm.weight",
                      head="lm_head.weight"),
}


def load(tdir):
    t = {}
    with open(f"{tdir}/manifest.txt") as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            name, shape = parts[0], [int(x) for x in parts[1:]]
            v = np.fromfile(f"{tdir}/{name}.f32", dtype=np.float32).astype(np.float64)
            t[name] = v.reshape(list(reversed(shape)))
    return t


def rms(x, w, eps):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * w


def rope(x, base, neox):
    # x [n, heads, hd] at positions 0 .. n-1
    n, _, hd = x.shape
    half = hd // 2
    inv = base ** (-2.0 * np.arange(half) / hd)
    ang = np.arange(n)[:, None] * inv[None, :]  # [n, half]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    y = x.copy()
    if neox:
        a, b = x[..., :half], x[..., half:]
        y[..., :half] = a * c - b * s
        y[..., half:] = a * s + b * c
    else:
        a, b = x[..., 0::2], x[..., 1::2]
        y[..., 0::2] = a * c - b * s
        y[..., 1::2] = a * s + b * c
    return y


def act_quant(x):
    s = 127.0 / np.maximum(np.abs(x).max(axis=-1, keepdims=True), 1e-5)
    y = x * s
    return np.clip(np.sign(y) * np.floor(np.abs(y) + 0.5), -128, 127) / s


def main():
    t = load(sys.argv[1])
    n = int(sys.argv[3])
    f = FAMILIES[sys.argv[4]]
    q8 = act_quant if len(sys.argv) > 6 and sys.argv[6] == "bitnet" else (lambda v: v)
    x = np.fromfile(sys.argv[2], dtype=np.float32).astype(np.float64).reshape(n, -1)
    H, G, hd = f["heads"], f["kv_heads"], f["hd"]
    for i in range(f["layers"]):
        p = f"{f['prefix']}{i}"
        h = q8(rms(x, t[p + f["attn_norm"]], f["eps"]))

        def proj(name):
            y = h @ t[p + name + ".weight"].T
            b = t.get(p + name + ".bias")
            return y + b if b is not None else y

        q = rope(proj(f["q"]).reshape(n, H, hd), f["base"], f["neox"])
        k = rope(proj(f["k"]).reshape(n, G, hd), f["base"], f["neox"])
        v = proj(f["v"]).reshape(n, G, hd)
        out = np.zeros((n, H, hd))
        mask = np.triu(np.full((n, n), -np.inf), 1)
        for hh in range(H):
            g = hh // (H // G)
            sc = q[:, hh] @ k[:, g].T / math.sqrt(hd) + mask
            sc = np.exp(sc - sc.max(axis=1, keepdims=True))
            sc /= sc.sum(axis=1, keepdims=True)
            out[:, hh] = sc @ v[:, g]
        x = x + q8(out.reshape(n, H * hd)) @ t[p + f["o"]].T
        h = q8(rms(x, t[p + f["ffn_norm"]], f["eps"]))
        gate = h @ t[p + f["gate"]].T
        up = h @ t[p + f["up"]].T
        x = x + q8(gate / (1.0 + np.exp(-gate)) * up) @ t[p + f["down"]].T
    y = rms(x[-1], t[f["out_norm"]], f["eps"])
    (t[f["head"]] @ y).astype(np.float32).tofile(sys.argv[5])


if __name__ == "__main__":
    main()
