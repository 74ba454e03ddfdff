#!/usr/bin/python3
"""Numpy passes of the streaming suite's graphs, the references of the
engine's XASR encoder layer and Moonshine decoder steps.

    reference_streaming.py xasr_layer MODEL STACK LAYER C L DIR
    reference_streaming.py decoder MODEL PREFIX T TOKENS DIR

For decoder (PREFIX "moonshine" or "moonshine_streaming") DIR holds
frames.f32 (T encoder frames); TOKENS is a comma-separated id list stepped
from position 0; out.f32 receives the logits after the last token.

MODEL is the GGUF file written by the test (F32 tensors). For xasr_layer DIR
holds x.f32 (C frames of the stack's width), c0.f32 .. c5.f32 (the caches
ck, cn, cv1, cv2, cc1, cc2, frame-major), pe.f32 and mask.f32; out.f32
receives the layer output followed by the six new caches.
"""
import os
import struct
import sys

import numpy as np


def read_gguf(path):
    data = open(path, "rb").read()
    pos = [4]

    def take(fmt):
        v = struct.unpack_from("<" + fmt, data, pos[0])
        pos[0] += struct.calcsize("<" + fmt)
        return v[0]

    def text():
        n = take("Q")
        s = data[pos[0]:pos[0] + n].decode("utf-8")
        pos[0] += n
        return s

    kinds = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}

    def value(kind):
        if kind in kinds:
            return take(kinds[kind])
        if kind == 8:
            return text()
        if kind == 9:
            inner = take("I")
            return [value(inner) for _ in range(take("Q"))]
        raise ValueError("gguf value kind %d" % kind)

    take("I")
    n_tensors, n_kv = take("Q"), take("Q")
    kv = {}
    for _ in range(n_kv):
        key = text()
        kv[key] = value(take("I"))
    infos = []
    for _ in range(n_tensors):
        name = text()
        ne = [take("Q") for _ in range(take("I"))]
        kind = take("I")
        infos.append((name, ne, kind, take("Q")))
    align = kv.get("general.alignment", 32)
    base = (pos[0] + align - 1) // align * align
    tensors = {}
    for name, ne, kind, off in infos:
        if kind != 0:
            continue
        a = np.frombuffer(data, np.float32, int(np.prod(ne)), base + off)
        tensors[name] = a.reshape(list(reversed(ne))).astype(np.float64)
    return kv, tensors


def load(d, name, shape):
    return np.fromfile(os.path.join(d, name), np.float32).astype(np.float64).reshape(shape)


def softplus(x):
    return np.logaddexp(0.0, x)


def ssp(x, shift, off):
    return softplus(x - shift) - (0.08 * x + off)


def softmax(x, axis=-1):
    m = np.max(x, axis=axis, keepdims=True)
    e = np.exp(x - m)
    return e / np.sum(e, axis=axis, keepdims=True)


def xasr_layer(model, stack, layer, C, L, d):
    kv, T = read_gguf(model)
    D = kv["xasr.dims"][stack]
    H = kv["xasr.n_heads"][stack]
    qd, vd, pd = kv["xasr.query_head_dim"][stack], kv["xasr.value_head_dim"][stack], kv["xasr.pos_head_dim"][stack]
    K = kv["xasr.conv_kernel"][stack]
    P = kv["xasr.pos_dim"]
    Dn = 3 * D // 4
    pre = "z.%d.%d." % (stack, layer)

    def lin(name, x):
        y = x @ T[pre + name + ".weight"].T
        b = T.get(pre + name + ".bias")
        return y if b is None else y + b

    x = load(d, "x.f32", (C, D))
    shapes = [(L, H * qd), (L, Dn), (L, H * vd), (L, H * vd), (K // 2, D), (K // 2, D)]
    caches = [load(d, "c%d.f32" % i, s) for i, s in enumerate(shapes)]
    pe = load(d, "pe.f32", (L + 2 * C - 1, P))
    mask = load(d, "mask.f32", (L + C,))
    new = [None] * 6

    a = lin("aw.in", x)
    q = a[:, :H * qd].reshape(C, H, qd)
    keys = np.concatenate([caches[0], a[:, H * qd:2 * H * qd]])
    new[0] = keys[-L:]
    keys = keys.reshape(L + C, H, qd)
    p = a[:, 2 * H * qd:].reshape(C, H, pd)
    R = (pe @ T[pre + "aw.pos.weight"].T).reshape(-1, H, pd)
    scores = np.zeros((H, C, L + C))
    for h in range(H):
        for t in range(C):
            for i in range(L + C):
                scores[h, t, i] = q[t, h] @ keys[i, h] + p[t, h] @ R[(C - 1) - t + i, h] + mask[i]
    A = softmax(scores)

    def ff(n, v):
        return lin(n + ".out", ssp(lin(n + ".in", v), 4.0, 0.035))

    def self_att(n, v, ci):
        vv = np.concatenate([caches[ci], lin(n + ".in", v)])
        new[ci] = vv[-L:]
        vv = vv.reshape(L + C, H, vd)
        o = np.einsum("hti,ihc->thc", A, vv).reshape(C, H * vd)
        return lin(n + ".out", o)

    def conv(n, v, ci):
        c = pre + n + "."
        u = v @ T[c + "in.weight"].T + T.get(c + "in.bias", 0.0)
        g = u[:, :D] * (1.0 / (1.0 + np.exp(-u[:, D:])))
        cat = np.concatenate([caches[ci], g])
        new[ci] = cat[-(K // 2):]
        wc = T[c + "causal.weight"]  # (D, kc)
        kc = wc.shape[1]
        causal = np.zeros((C, D))
        for t in range(C):
            causal[t] = np.sum(wc.T * cat[t:t + kc], axis=0)
        causal += T[c + "causal.bias"]
        gp = np.concatenate([np.zeros((K // 2, D)), g, np.zeros((K // 2, D))])
        wk = T[c + "chunk.weight"]  # (D, K)
        chunk = np.zeros((C, D))
        for t in range(C):
            chunk[t] = np.sum(wk.T * gp[t:t + K], axis=0)
        chunk += T[c + "chunk.bias"]
        cs = T[c + "chunk_scale"]  # (2, D, K)
        if C < K:
            left = cs[0][:, :C]
            right = cs[1][:, K - C:]
        else:
            left = np.concatenate([cs[0], np.zeros((D, C - K))], axis=1)
            right = np.concatenate([np.zeros((D, C - K)), cs[1]], axis=1)
        scale = 1.0 + left + right  # (D, C)
        y = chunk * scale.T + causal
        return ssp(y, 1.0, 0.3132617) @ T[c + "out.weight"].T + T.get(c + "out.bias", 0.0)

    x1 = x + ff("ff1", x)
    u = lin("na.in", x1)
    v = u[:, Dn:2 * Dn] * np.tanh(u[:, :Dn])
    vv = np.concatenate([caches[1], v])
    new[1] = vv[-L:]
    z = A[0] @ vv
    x2 = x1 + lin("na.out", z * u[:, 2 * Dn:])
    x3 = x2 + self_att("sa1", x2, 2)
    x4 = x3 + conv("cv1", x3, 4)
    x5 = x4 + ff("ff2", x4)
    x6 = x + (x5 - x) * T[pre + "bypass_mid"]
    x7 = x6 + self_att("sa2", x6, 3)
    x8 = x7 + conv("cv2", x7, 5)
    x9 = x8 + ff("ff3", x8)
    s = np.exp(T[pre + "norm.log_scale"].reshape(-1)[0])
    x10 = x9 * s / np.sqrt(np.mean((x9 - T[pre + "norm.bias"]) ** 2, axis=1, keepdims=True))
    y = x + (x10 - x) * T[pre + "bypass"]
    out = [y.reshape(-1)] + [c.reshape(-1) for c in new]
    np.concatenate(out).astype(np.float32).tofile(os.path.join(d, "out.f32"))


def layer_norm(x, w, eps):
    m = np.mean(x)
    v = np.mean((x - m) ** 2)
    return (x - m) / np.sqrt(v + eps) * w


def rope(x, pos, n_rot, base):
    # x (heads, hd): adjacent pairs of the first n_rot values; an odd count
    # turns (n_rot + 1) / 2 pairs at the frequencies of n_rot.
    out = x.copy()
    for i in range((n_rot + 1) // 2):
        th = pos * base ** (-2.0 * i / n_rot)
        a, b = x[:, 2 * i].copy(), x[:, 2 * i + 1].copy()
        out[:, 2 * i] = a * np.cos(th) - b * np.sin(th)
        out[:, 2 * i + 1] = a * np.sin(th) + b * np.cos(th)
    return out


def decoder(model, prefix, T, tokens, d):
    kv, W = read_gguf(model)
    if prefix == "moonshine":
        D = kv["moonshine.encoder.embedding_length"]
        H = kv["moonshine.encoder.attention.head_count"]
        Hkv = kv["moonshine.encoder.attention.head_count_kv"]
        hd = D // H
        factor = kv["moonshine.encoder.partial_rotary_factor"]
        base = kv["moonshine.rope.freq_base"]
        eps = kv["moonshine.attention.layer_norm_epsilon"]
        V = kv["moonshine.vocab_size"]
        L = kv["moonshine.decoder.block_count"]
        width = D
    else:
        p = "moonshine_streaming."
        D = kv[p + "decoder.embedding_length"]
        H = kv[p + "decoder.attention.head_count"]
        Hkv = kv.get(p + "decoder.attention.head_count_kv", H)
        hd = kv.get(p + "decoder.attention.head_dim", D // H)
        factor = kv.get(p + "decoder.partial_rotary_factor", 0.8)
        base = kv.get(p + "rope.freq_base", 10000.0)
        eps = 1e-5
        V = kv[p + "vocab_size"]
        L = kv[p + "decoder.block_count"]
        width = kv[p + "encoder.embedding_length"]
    n_rot = int(np.float32(factor) * np.float32(hd))
    frames = load(d, "frames.f32", (T, width))
    if "decoder.pos_emb.weight" in W:
        frames = frames + W["decoder.pos_emb.weight"][:T]
    if "decoder.enc_proj.weight" in W:
        frames = frames @ W["decoder.enc_proj.weight"].T
    scale = 1.0 / np.sqrt(hd)
    g = H // Hkv

    def w(name):
        return W.get(name)

    def att(q, K, Vv):
        # q (H, hd); K, Vv (n, Hkv, hd)
        o = np.zeros((H, hd))
        for h in range(H):
            s = K[:, h // g] @ q[h] * scale
            a = softmax(s)
            o[h] = a @ Vv[:, h // g]
        return o.reshape(-1)

    cross = []
    for l in range(L):
        pre = "decoder.layers.%d." % l
        ck = (frames @ W[pre + "cross_attn.k.weight"].T).reshape(T, Hkv, hd)
        cv = (frames @ W[pre + "cross_attn.v.weight"].T).reshape(T, Hkv, hd)
        cross.append((ck, cv))
    selfk = [[] for _ in range(L)]
    selfv = [[] for _ in range(L)]
    head = W.get("decoder.output.weight", W["decoder.embed_tokens.weight"])
    x = None
    for pos, tok in enumerate(tokens):
        x = W["decoder.embed_tokens.weight"][tok].copy()
        for l in range(L):
            pre = "decoder.layers.%d." % l
            h = layer_norm(x, W[pre + "attn_norm.weight"], eps)
            q = rope((W[pre + "attn.q.weight"] @ h).reshape(H, hd), pos, n_rot, base)
            k = rope((W[pre + "attn.k.weight"] @ h).reshape(Hkv, hd), pos, n_rot, base)
            v = (W[pre + "attn.v.weight"] @ h).reshape(Hkv, hd)
            selfk[l].append(k)
            selfv[l].append(v)
            a = att(q, np.array(selfk[l]), np.array(selfv[l]))
            x1 = W[pre + "attn.o.weight"] @ a + x
            c = layer_norm(x1, W[pre + "cross_attn_norm.weight"], eps)
            qc = (W[pre + "cross_attn.q.weight"] @ c).reshape(H, hd)
            x2 = W[pre + "cross_attn.o.weight"] @ att(qc, cross[l][0], cross[l][1]) + x1
            e = layer_norm(x2, W[pre + "ffn_norm.weight"], eps)
            u = W[pre + "ffn.fc1.weight"] @ e
            if w(pre + "ffn.fc1.bias") is not None:
                u = u + W[pre + "ffn.fc1.bias"]
            F = u.shape[0] // 2
            gate = u[F:]
            m = gate / (1.0 + np.exp(-gate)) * u[:F]
            y = W[pre + "ffn.fc2.weight"] @ m
            if w(pre + "ffn.fc2.bias") is not None:
                y = y + W[pre + "ffn.fc2.bias"]
            x = y + x2
    logits = head @ layer_norm(x, W["decoder.output_norm.weight"], eps)
    logits[:V].astype(np.float32).tofile(os.path.join(d, "out.f32"))


def stream_frontend(model, n, d):
    kv, W = read_gguf(model)
    x = np.fromfile(os.path.join(d, "pcm.f32"), np.float32).astype(np.float64)[:n]
    L = 80
    nf = n // L
    k = np.exp(W["encoder.embedder.log_k"].reshape(-1)[0])
    fr = x[:nf * L].reshape(nf, L)
    m = fr.mean(axis=1, keepdims=True)
    s = np.sqrt(((fr - m) ** 2).mean(axis=1, keepdims=True) + 1e-8)
    z = np.arcsinh(k * (fr - m) / s)
    u = z @ W["encoder.embedder.linear.weight"].T
    h = u / (1.0 + np.exp(-u))

    def conv(inp, w, b, n_out):
        p = np.concatenate([np.zeros((4, inp.shape[1])), inp])
        out = np.zeros((n_out, w.shape[0]))
        for t in range(n_out):
            win = p[2 * t:2 * t + 5]  # (5, cin)
            out[t] = np.einsum("cij,ji->c", w, win) + b
        return out

    y1 = conv(h, W["encoder.embedder.conv1.weight"], W["encoder.embedder.conv1.bias"], (nf - 1) // 2 + 1)
    y1 = y1 / (1.0 + np.exp(-y1))
    y2 = conv(y1, W["encoder.embedder.conv2.weight"], W["encoder.embedder.conv2.bias"], (nf - 1) // 4 + 1)
    y2.astype(np.float32).tofile(os.path.join(d, "out.f32"))


def main():
    if sys.argv[1] == "xasr_layer":
        xasr_layer(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), sys.argv[7])
    elif sys.argv[1] == "stream_frontend":
        stream_frontend(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "decoder":
        decoder(sys.argv[2], sys.argv[3], int(sys.argv[4]), [int(t) for t in sys.argv[5].split(",")], sys.argv[6])
    else:
        raise SystemExit("unknown pass " + sys.argv[1])


if __name__ == "__main__":
    main()
