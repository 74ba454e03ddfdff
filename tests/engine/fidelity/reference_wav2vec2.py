#!/usr/bin/python3
"""Numpy forward pass of a wav2vec2-style CTC model, read from its GGUF file.

    reference_wav2vec2.py MODEL PCM OUT

MODEL is the GGUF file; PCM the input as float32 samples at 16 kHz; OUT
receives T x vocab_size logits as float32, frame-major. Everything is computed
in float64 from the file's values; no part of the engine is used.
"""
import struct
import sys

import numpy as np


def read_gguf(path):
    data = open(path, "rb").read()
    at = 0

    def take(fmt):
        nonlocal at
        v = struct.unpack_from("<" + fmt, data, at)
        at += struct.calcsize("<" + fmt)
        return v[0]

    def text():
        nonlocal at
        n = take("Q")
        s = data[at:at + n].decode("utf-8")
        at += n
        return s

    scalar = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}

    def value(t):
        if t == 8:
            return text()
        if t == 9:
            et = take("I")
            n = take("Q")
            return [value(et) for _ in range(n)]
        return take(scalar[t])

    assert data[:4] == b"GGUF"
    at = 4
    take("I")  # version
    n_tensors = take("Q")
    n_kv = take("Q")
    keys = {}
    for _ in range(n_kv):
        k = text()
        keys[k] = value(take("I"))
    infos = []
    for _ in range(n_tensors):
        name = text()
        n_dims = take("I")
        ne = [take("Q") for _ in range(n_dims)]
        ttype = take("I")
        offset = take("Q")
        infos.append((name, ne, ttype, offset))
    align = keys.get("general.alignment", 32)
    base = (at + align - 1) // align * align
    tensors = {}
    for name, ne, ttype, offset in infos:
        count = int(np.prod(ne))
        if ttype == 0:
            a = np.frombuffer(data, dtype="<f4", count=count, offset=base + offset)
        elif ttype == 1:
            a = np.frombuffer(data, dtype="<f2", count=count, offset=base + offset)
        else:
            raise SystemExit("tensor %s: type %d is not read by this reference" % (name, ttype))
        # ggml order (ne[0] fastest) to numpy order (outermost first)
        tensors[name] = a.astype(np.float64).reshape(list(reversed(ne)))
    return keys, tensors


def gelu(x):
    return 0.5 * x * (1.0 + np.tanh(0.7978846 * (x + 0.044715 * x ** 3)))


def layer_norm(x, s, b, eps):
    mu = x.mean(axis=-1, keepdims=True)
    var = (x * x).mean(axis=-1, keepdims=True) - mu * mu
    y = (x - mu) / np.sqrt(var + eps)
    return y * s + b if s is not None else y


def forward(keys, w, pcm):
    kv = lambda k, d: keys.get("wav2vec2." + k, d)
    eps = kv("layer_norm_eps", 1e-5)
    n_layers = kv("num_hidden_layers", 10)
    heads = kv("num_attention_heads", 6)
    groups = kv("num_conv_pos_embedding_groups", 16)
    norm_type = kv("feat_extract_norm_type", 0)
    pre = kv("do_stable_layer_norm", 1) != 0
    global_first = kv("global_ln_before_encoder", 0) != 0
    default_strides = [5, 2, 2, 2, 2, 2, 2]

    x = pcm.astype(np.float64)
    mu = x.mean()
    var = max((x * x).mean() - mu * mu, 0.0)
    x = ((x - mu) / np.sqrt(var + 1e-7))[None, :]  # channels x time

    for i in range(kv("num_feat_extract_layers", 7)):
        p = "cnn.%d." % i
        W = w[p + "conv.weight"]  # C_out x C_in x K
        C_out, C_in, K = W.shape
        S = kv("conv_stride_%d" % i, default_strides[i])
        T_out = (x.shape[1] - K) // S + 1
        idx = np.arange(T_out)[:, None] * S + np.arange(K)[None, :]  # T_out x K
        patches = x[:, idx]  # C_in x T_out x K
        y = np.einsum("oik,itk->ot", W, patches)
        if p + "conv.bias" in w:
            y = y + w[p + "conv.bias"][:, None]
        if p + "norm.weight" in w:
            s, b = w[p + "norm.weight"], w[p + "norm.bias"]
            if norm_type == 1:
                y = layer_norm(y.T, s, b, eps).T
            else:
                y = layer_norm(y, None, None, eps) * s[:, None] + b[:, None]
        x = gelu(y)

    h = x.T  # frames x channels
    h = layer_norm(h, w["feat_proj.ln.weight"], w["feat_proj.ln.bias"], eps)
    h = h @ w["feat_proj.weight"].T + w["feat_proj.bias"]
    T, H = h.shape

    stack = []
    if "pos_conv.weight" in w:
        stack.append((w["pos_conv.weight"], w.get("pos_conv.bias")))
    else:
        j = 0
        while "pos_conv.%d.weight" % j in w:
            stack.append((w["pos_conv.%d.weight" % j], w.get("pos_conv.%d.bias" % j)))
            j += 1
    cur = h.T  # H x T
    cg = H // groups
    for Wp, bp in stack:
        Kp = Wp.shape[2]
        front = (Kp - 1) // 2
        padded = np.zeros((H, T + Kp - 1))
        padded[:, front:front + T] = cur
        idx = np.arange(T)[:, None] + np.arange(Kp)[None, :]
        out = np.zeros((H, T))
        for g in range(groups):
            sl = slice(g * cg, (g + 1) * cg)
            out[sl] = np.einsum("oik,itk->ot", Wp[sl], padded[sl][:, idx])
        if bp is not None:
            out = out + bp[:, None]
        if len(stack) > 1:
            out = layer_norm(out.T, None, None, eps).T
        cur = gelu(out)
    h = h + cur.T

    def ln(x, name):
        return layer_norm(x, w[name + ".weight"], w[name + ".bias"], eps)

    def lin(x, name):
        return x @ w[name + ".weight"].T + w[name + ".bias"]

    if global_first:
        h = ln(h, "enc.ln")
    d = H // heads
    for i in range(n_layers):
        p = "enc.%d." % i
        a = ln(h, p + "ln1") if pre else h
        q = lin(a, p + "attn.q").reshape(T, heads, d).transpose(1, 0, 2)
        k = lin(a, p + "attn.k").reshape(T, heads, d).transpose(1, 0, 2)
        v = lin(a, p + "attn.v").reshape(T, heads, d).transpose(1, 0, 2)
        sc = q @ k.transpose(0, 2, 1) / np.sqrt(d)
        sc = np.exp(sc - sc.max(axis=-1, keepdims=True))
        sc = sc / sc.sum(axis=-1, keepdims=True)
        ctx = (sc @ v).transpose(1, 0, 2).reshape(T, H)
        h = h + lin(ctx, p + "attn.out")
        if pre:
            f = ln(h, p + "ln2")
        else:
            h = ln(h, p + "ln1")
            f = h
        h = h + lin(gelu(lin(f, p + "ffn.fc1")), p + "ffn.fc2")
        if not pre:
            h = ln(h, p + "ln2")
    if not global_first:
        h = ln(h, "enc.ln")
    logits = h @ w["lm_head.weight"].T
    if "lm_head.bias" in w:
        logits = logits + w["lm_head.bias"]
    return logits


def main():
    keys, w = read_gguf(sys.argv[1])
    pcm = np.fromfile(sys.argv[2], dtype="<f4")
    forward(keys, w, pcm).astype("<f4").tofile(sys.argv[3])


if __name__ == "__main__":
    main()
