#!/usr/bin/python3
"""Numpy forward pass of the embedding library's model files, the reference
of its graphs, in double precision.

    reference_forward.py MODEL bert IDS TYPES OUT     mean-pooled, unit length
    reference_forward.py MODEL bert-rerank IDS TYPES OUT   one logit
    reference_forward.py MODEL clip-text IDS OUT      unit length
    reference_forward.py MODEL clip-vision PIXELS W H OUT  unit length

IDS and TYPES are comma-separated integers (for bert, several sequences
separated by ";" give their outputs one after another); PIXELS a file of W*H*3 bytes
(RGB rows, top first). OUT receives float32 values. The file's tensors must
be F32. Written from the networks' definitions (BERT: post-norm layers, erf
GELU; CLIP: pre-norm layers, quick GELU, causal text attention).
"""
import math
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
        n = take("Q")
        nonlocal at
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
    take("I")
    n_tensors = take("Q")
    n_kv = take("Q")
    kv = {}
    for _ in range(n_kv):
        k = text()
        kv[k] = value(take("I"))
    infos = []
    for _ in range(n_tensors):
        name = text()
        nd = take("I")
        ne = [take("Q") for _ in range(nd)]
        ty = take("I")
        off = take("Q")
        infos.append((name, ne, ty, off))
    align = kv.get("general.alignment", 32)
    base = (at + align - 1) // align * align
    tensors = {}
    for name, ne, ty, off in infos:
        assert ty == 0, f"{name} is not F32"
        count = int(np.prod(ne))
        arr = np.frombuffer(data, dtype="<f4", count=count, offset=base + off).astype(np.float64)
        tensors[name] = arr.reshape(list(reversed(ne)))  # numpy order: slowest first
    return kv, tensors


def layer_norm(x, w, b, eps):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def softmax(x):
    x = x - x.max(axis=-1, keepdims=True)
    e = np.exp(x)
    return e / e.sum(axis=-1, keepdims=True)


def gelu_erf(x):
    erf = np.vectorize(math.erf)
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def quick_gelu(x):
    return x / (1.0 + np.exp(-1.702 * x))


def dense(x, t, name):
    # a ggml matrix [in, out] reads in numpy as [out, in]
    y = x @ t[name + ".weight"].T
    if name + ".bias" in t:
        y = y + t[name + ".bias"]
    return y


def attention(x, t, p, heads, causal):
    n, h = x.shape
    d = h // heads
    q = dense(x, t, p + "attn_q").reshape(n, heads, d).transpose(1, 0, 2)
    k = dense(x, t, p + "attn_k").reshape(n, heads, d).transpose(1, 0, 2)
    v = dense(x, t, p + "attn_v").reshape(n, heads, d).transpose(1, 0, 2)
    s = q @ k.transpose(0, 2, 1) / math.sqrt(d)
    if causal:
        s = s + np.triu(np.full((n, n), -np.inf), 1)
    o = (softmax(s) @ v).transpose(1, 0, 2).reshape(n, h)
    return dense(o, t, p + "attn_output")


def bert(kv, t, arch, ids, types):
    pre = arch + "."
    eps = kv.get(pre + "attention.layer_norm_epsilon", 1e-12)
    heads = kv[pre + "attention.head_count"]
    x = t["token_embd.weight"][ids] + t["position_embd.weight"][np.arange(len(ids))] + t["token_types.weight"][types]
    x = layer_norm(x, t["token_embd_norm.weight"], t["token_embd_norm.bias"], eps)
    for i in range(kv[pre + "block_count"]):
        p = f"blk.{i}."
        x = layer_norm(x + attention(x, t, p, heads, False), t[p + "ln1.weight"], t[p + "ln1.bias"], eps)
        f = dense(gelu_erf(dense(x, t, p + "ffn_up")), t, p + "ffn_down")
        x = layer_norm(x + f, t[p + "ln2.weight"], t[p + "ln2.bias"], eps)
    if arch == "bert-rerank":
        pooled = np.tanh(dense(x[0], t, "cls.pooler"))
        return dense(pooled, t, "cls.output")
    v = x.mean(axis=0)
    return v / np.linalg.norm(v)


def clip_layers(x, kv, t, pre, causal):
    eps = kv.get(pre + "attention.layer_norm_epsilon", 1e-5)
    heads = kv[pre + "attention.head_count"]
    for i in range(kv[pre + "block_count"]):
        p = f"blk.{i}."
        x = x + attention(layer_norm(x, t[p + "ln1.weight"], t[p + "ln1.bias"], eps), t, p, heads, causal)
        h = layer_norm(x, t[p + "ln2.weight"], t[p + "ln2.bias"], eps)
        x = x + dense(quick_gelu(dense(h, t, p + "ffn_up")), t, p + "ffn_down")
    return x, eps


def clip_text(kv, t, ids):
    x = t["t.token_embd.weight"][ids] + t["t.position_embd.weight"][np.arange(len(ids))]
    x, eps = clip_layers(x, kv, t, "clip-text.", True)
    last = layer_norm(x[len(ids) - 1], t["t.final_ln.weight"], t["t.final_ln.bias"], eps)
    v = last @ t["t.proj.weight"].T
    return v / np.linalg.norm(v)


def clip_vision(kv, t, pixels, w, h):
    size = kv["clip-vision.image_size"]
    patch = kv["clip-vision.patch_size"]
    mean = np.array(kv.get("clip-vision.image_mean", [0.48145466, 0.4578275, 0.40821073]))
    std = np.array(kv.get("clip-vision.image_std", [0.26862954, 0.26130258, 0.27577711]))
    img = np.frombuffer(pixels, dtype=np.uint8).reshape(h, w, 3).astype(np.float64)
    # a side already at the model's size is only centre-cropped
    assert min(w, h) == size
    y0, x0 = (h - size) // 2, (w - size) // 2
    img = (img[y0:y0 + size, x0:x0 + size] / 255.0 - mean) / std
    chw = img.transpose(2, 0, 1)
    g = size // patch
    rows = []
    for gy in range(g):
        for gx in range(g):
            rows.append(chw[:, gy * patch:(gy + 1) * patch, gx * patch:(gx + 1) * patch].reshape(-1))
    x = np.stack(rows) @ t["v.patch_embd.weight"].T
    x = np.concatenate([t["v.class_embd"][None, :], x]) + t["v.position_embd.weight"]
    eps = kv.get("clip-vision.attention.layer_norm_epsilon", 1e-5)
    x = layer_norm(x, t["v.pre_ln.weight"], t["v.pre_ln.bias"], eps)
    x, eps = clip_layers(x, kv, t, "clip-vision.", False)
    first = layer_norm(x[0], t["v.post_ln.weight"], t["v.post_ln.bias"], eps)
    v = first @ t["v.proj.weight"].T
    return v / np.linalg.norm(v)


def ints(s):
    return np.array([int(v) for v in s.split(",")], dtype=np.int64)


def main():
    model, mode = sys.argv[1], sys.argv[2]
    kv, t = read_gguf(model)
    if mode in ("bert", "bert-rerank"):
        # several sequences, separated by ";", give their outputs one after another
        pairs = zip(sys.argv[3].split(";"), sys.argv[4].split(";"))
        out = np.concatenate([np.atleast_1d(bert(kv, t, mode, ints(i), ints(y))) for i, y in pairs])
        path = sys.argv[5]
    elif mode == "clip-text":
        out = clip_text(kv, t, ints(sys.argv[3]))
        path = sys.argv[4]
    else:
        out = clip_vision(kv, t, open(sys.argv[3], "rb").read(), int(sys.argv[4]), int(sys.argv[5]))
        path = sys.argv[6]
    np.asarray(out, dtype="<f4").tofile(path)


if __name__ == "__main__":
    main()
