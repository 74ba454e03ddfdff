"""An independent numpy forward pass of the OmniASR CTC encoder.

Usage: reference_omniasr.py <tensor dir> <pcm.f32> <out.f32> <strides> <heads>
                            [<tensor dir> <pcm.f32> <out.f32>]...

The tensor dir holds manifest.txt (name, dims in ggml order) and one raw
float32 file per tensor, as the test wrote them. Writes the T x V logits,
frame-major, as float32. The GELU is the tanh form, exact. Further triples
are more models with the same strides and heads, run by the same process
(one interpreter start for a table of cases).
"""
import math
import sys

import numpy as np

EPS = 1e-5


def load(d):
    w = {}
    with open(d + "/manifest.txt") as f:
        for line in f:
            parts = line.split()
            name, dims = parts[0], [int(x) for x in parts[1:]]
            a = np.fromfile(d + "/" + name + ".f32", dtype=np.float32).astype(np.float64)
            w[name] = a.reshape(list(reversed(dims)))
    return w


def gelu(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def layer_norm(x, w, b):
    # x: frames x features
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    y = (x - m) / np.sqrt(v + EPS) * w
    return y + b if b is not None else y


def conv(x, w, stride, pad):
    # x: C_in x T, w: C_out x C_in x K
    c_out, c_in, k = w.shape
    x = np.pad(x, ((0, 0), (pad, pad)))
    t_out = (x.shape[1] - k) // stride + 1
    cols = np.stack([x[:, t * stride:t * stride + k].reshape(-1) for t in range(t_out)], axis=1)
    return w.reshape(c_out, c_in * k) @ cols


def main():
    strides, n_heads = [int(s) for s in sys.argv[4].split(",")], int(sys.argv[5])
    jobs = [tuple(sys.argv[1:4])]
    rest = sys.argv[6:]
    if len(rest) % 3:
        sys.exit("expected whole <tensor dir> <pcm.f32> <out.f32> triples after <heads>")
    jobs += [tuple(rest[i:i + 3]) for i in range(0, len(rest), 3)]
    for d, pcm_path, out_path in jobs:
        forward(d, pcm_path, out_path, strides, n_heads)


def forward(d, pcm_path, out_path, strides, n_heads):
    w = load(d)
    g = w.get
    x = np.fromfile(pcm_path, dtype=np.float32).astype(np.float64)
    x = (x - x.mean()) / np.sqrt(((x - x.mean()) ** 2).mean() + EPS)
    h = x[None, :]
    i = 0
    while "cnn.%d.conv.weight" % i in w:
        h = conv(h, w["cnn.%d.conv.weight" % i], strides[i], 0)
        if g("cnn.%d.conv.bias" % i) is not None:
            h = h + w["cnn.%d.conv.bias" % i][:, None]
        h = gelu(layer_norm(h.T, w["cnn.%d.ln.weight" % i], g("cnn.%d.ln.bias" % i)).T)
        i += 1
    f = h.T  # frames x channels
    if g("post_extract_ln.weight") is not None:
        f = layer_norm(f, w["post_extract_ln.weight"], g("post_extract_ln.bias"))
    f = f @ w["proj.weight"].T
    if g("proj.bias") is not None:
        f = f + w["proj.bias"]
    T, D = f.shape
    if g("pos_conv.weight") is not None:
        pw = w["pos_conv.weight"]  # D x P x K
        P, K = pw.shape[1], pw.shape[2]
        out = []
        for gi in range(D // P):
            y = conv(f[:, gi * P:(gi + 1) * P].T, pw[gi * P:(gi + 1) * P], 1, K // 2)[:, :T]
            out.append(y)
        y = np.concatenate(out, axis=0).T + w["pos_conv.bias"]
        f = f + gelu(y)
    hd = D // n_heads
    l = 0
    while "enc.%d.attn_ln.weight" % l in w:
        p = "enc.%d." % l

        def lin(v, name):
            y = v @ w[p + name + ".weight"].T
            return y + w[p + name + ".bias"] if (p + name + ".bias") in w else y

        a = layer_norm(f, w[p + "attn_ln.weight"], g(p + "attn_ln.bias"))
        q = lin(a, "attn.q_proj").reshape(T, n_heads, hd).transpose(1, 0, 2)
        k = lin(a, "attn.k_proj").reshape(T, n_heads, hd).transpose(1, 0, 2)
        v = lin(a, "attn.v_proj").reshape(T, n_heads, hd).transpose(1, 0, 2)
        s = q @ k.transpose(0, 2, 1) / math.sqrt(hd)
        s = np.exp(s - s.max(axis=-1, keepdims=True))
        s = s / s.sum(axis=-1, keepdims=True)
        o = (s @ v).transpose(1, 0, 2).reshape(T, D)
        h1 = f + lin(o, "attn.out")
        u = gelu(lin(layer_norm(h1, w[p + "ffn_ln.weight"], g(p + "ffn_ln.bias")), "ffn.up"))
        f = h1 + lin(u, "ffn.down")
        l += 1
    f = layer_norm(f, w["enc_ln.weight"], g("enc_ln.bias"))
    logits = f @ w["ctc.weight"].T
    if g("ctc.bias") is not None:
        logits = logits + w["ctc.bias"]
    logits.astype(np.float32).tofile(out_path)


if __name__ == "__main__":
    main()
