#!/usr/bin/python3
"""Numpy forward pass of a Whisper-family model file, the reference of the
engine's encoder and decoder graphs.

    reference_forward.py MODEL MEL TOKENS OUT

MODEL is the engine's "lmgg" model file; MEL the encoder input as float32,
band-major n_mels x (2 n_audio_ctx); TOKENS the decoder tokens as int32 at
positions 0, 1, ...; OUT receives the logits of every token as float32,
n_tokens x n_vocab.

The engine keeps keys and values in 16-bit floats and its matrix products
round the operand of a 16-bit matrix to 16 bits; the reference rounds at the
same places, so what is left to compare is accumulation order.
"""
import struct
import sys

import numpy as np

F16 = np.float16


def h(x):
    return x.astype(F16).astype(np.float32)


def gelu(x):
    # ggml's GELU: tanh form looked up through a 16-bit table
    xr = h(x)
    y = 0.5 * xr * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (xr + 0.044715 * xr ** 3)))
    y = h(y.astype(np.float32))
    return np.where(x <= -10.0, 0.0, np.where(x >= 10.0, x, y)).astype(np.float32)


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def softmax(x):
    x = x - x.max(axis=-1, keepdims=True)
    e = np.exp(x)
    return e / e.sum(axis=-1, keepdims=True)


def read_model(path):
    data = open(path, "rb").read()
    at = 0

    def i32():
        nonlocal at
        v = struct.unpack_from("<i", data, at)[0]
        at += 4
        return v

    magic = struct.unpack_from("<I", data, 0)[0]
    at = 4
    assert magic == 0x67676D6C
    keys = ["n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer", "n_text_ctx",
            "n_text_state", "n_text_head", "n_text_layer", "n_mels", "ftype"]
    hp = {k: i32() for k in keys}
    n_mel, n_fft = i32(), i32()
    at += 4 * n_mel * n_fft
    n_tok = i32()
    for _ in range(n_tok):
        at += i32()
    tensors = {}
    while at < len(data):
        n_dims, name_len, ttype = i32(), i32(), i32()
        ne = [i32() for _ in range(n_dims)]
        name = data[at:at + name_len].decode()
        at += name_len
        count = int(np.prod(ne))
        dt = np.float16 if ttype == 1 else np.float32
        arr = np.frombuffer(data, dtype=dt, count=count, offset=at).astype(np.float32)
        at += count * np.dtype(dt).itemsize
        tensors[name] = arr.reshape(list(reversed(ne)))  # numpy order: slowest first
    return hp, tensors


def conv1d(x, w, b, stride):
    """x [C_in, L]; w [C_out, C_in, K]; padding K // 2."""
    k = w.shape[2]
    xp = np.pad(x, ((0, 0), (k // 2, k // 2)))
    length = (xp.shape[1] - k) // stride + 1
    cols = np.stack([xp[:, i * stride:i * stride + k] for i in range(length)], axis=0)  # [L, C_in, K]
    y = np.einsum("lck,ock->ol", cols, w)
    return y + b.reshape(-1, 1)


def attention(q, k, v, heads, scale, mask=None):
    """q [n_q, s], k/v [n_k, s] (already in cache precision)."""
    n_q, s = q.shape
    hd = s // heads
    out = np.zeros((n_q, s), dtype=np.float32)
    for i in range(heads):
        sl = slice(i * hd, (i + 1) * hd)
        scores = h(q[:, sl]) @ k[:, sl].T * scale
        if mask is not None:
            scores = scores + mask
        p = h(softmax(scores))
        out[:, sl] = p @ v[:, sl]
    return out


def main():
    model, mel_path, tok_path, out_path = sys.argv[1:5]
    hp, T = read_model(model)
    n_ctx = hp["n_audio_ctx"]
    mel = np.fromfile(mel_path, dtype=np.float32).reshape(hp["n_mels"], 2 * n_ctx)
    tokens = np.fromfile(tok_path, dtype=np.int32)

    x = gelu(conv1d(mel, T["encoder.conv1.weight"], T["encoder.conv1.bias"], 1))
    x = gelu(conv1d(x, T["encoder.conv2.weight"], T["encoder.conv2.bias"], 2))  # [s, n_ctx]
    x = x.T + T["encoder.positional_embedding"][:n_ctx]
    s, heads = hp["n_audio_state"], hp["n_audio_head"]
    for il in range(hp["n_audio_layer"]):
        p = f"encoder.blocks.{il}."
        a = layer_norm(x, T[p + "attn_ln.weight"], T[p + "attn_ln.bias"])
        q = a @ T[p + "attn.query.weight"].T + T[p + "attn.query.bias"]
        k = h(a @ T[p + "attn.key.weight"].T)
        v = h(a @ T[p + "attn.value.weight"].T + T[p + "attn.value.bias"])
        att = attention(q, k, v, heads, 1.0 / np.sqrt(s // heads))
        y = att @ T[p + "attn.out.weight"].T + T[p + "attn.out.bias"] + x
        b = layer_norm(y, T[p + "mlp_ln.weight"], T[p + "mlp_ln.bias"])
        m = gelu(b @ T[p + "mlp.0.weight"].T + T[p + "mlp.0.bias"])
        x = m @ T[p + "mlp.2.weight"].T + T[p + "mlp.2.bias"] + y
    enc = layer_norm(x, T["encoder.ln_post.weight"], T["encoder.ln_post.bias"])

    ts, th = hp["n_text_state"], hp["n_text_head"]
    kq = (ts // th) ** -0.25
    n = len(tokens)
    x = T["decoder.token_embedding.weight"][tokens] + T["decoder.positional_embedding"][np.arange(n)]
    mask = np.triu(np.full((n, n), -np.inf, dtype=np.float32), 1)
    for il in range(hp["n_text_layer"]):
        p = f"decoder.blocks.{il}."
        a = layer_norm(x, T[p + "attn_ln.weight"], T[p + "attn_ln.bias"])
        q = (a @ T[p + "attn.query.weight"].T + T[p + "attn.query.bias"]) * kq
        k = h((a @ T[p + "attn.key.weight"].T) * kq)
        v = h(a @ T[p + "attn.value.weight"].T + T[p + "attn.value.bias"])
        att = attention(q, k, v, th, 1.0, mask)
        y = att @ T[p + "attn.out.weight"].T + T[p + "attn.out.bias"] + x
        c = layer_norm(y, T[p + "cross_attn_ln.weight"], T[p + "cross_attn_ln.bias"])
        qc = c @ T[p + "cross_attn.query.weight"].T + T[p + "cross_attn.query.bias"]
        kc = h((enc @ T[p + "cross_attn.key.weight"].T) * kq)
        vc = h(enc @ T[p + "cross_attn.value.weight"].T + T[p + "cross_attn.value.bias"])
        catt = attention(qc, kc, vc, th, kq)
        z = catt @ T[p + "cross_attn.out.weight"].T + T[p + "cross_attn.out.bias"] + y
        mm = layer_norm(z, T[p + "mlp_ln.weight"], T[p + "mlp_ln.bias"])
        x = gelu(mm @ T[p + "mlp.0.weight"].T + T[p + "mlp.0.bias"]) @ T[p + "mlp.2.weight"].T \
            + T[p + "mlp.2.bias"] + z
    x = layer_norm(x, T["decoder.ln.weight"], T["decoder.ln.bias"])
    logits = x @ T["decoder.token_embedding.weight"].T
    logits.astype(np.float32).tofile(out_path)


if __name__ == "__main__":
    main()
