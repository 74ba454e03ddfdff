#!/usr/bin/python3
"""Numpy forward passes of the two analysis models, read from their GGUF files.

    reference_models.py tagger MODEL PCM OUT    # OUT: class scores, float32
    reference_models.py emotion MODEL PCM OUT   # OUT: class probabilities

PCM holds float32 samples at 16 kHz. Everything is computed in float64 from
the file's values with numpy's own FFT; no part of the program under test is
used. The wav2vec2 encoder of the emotion model is the engine's numpy
reference (tests/engine/fidelity/reference_wav2vec2.py).
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine", "fidelity"))
import reference_wav2vec2 as w2v  # noqa: E402


def layer_norm(x, g, b, eps):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * g + b


def gelu(x):
    erf = np.vectorize(math.erf)
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def tagger(keys, w, pcm):
    k = lambda name: keys["audio_tagger." + name]
    n_fft, hop, n_mels, p = k("n_fft"), k("hop_length"), k("n_mels"), k("patch_size")
    D, heads, eps, top_db = k("embedding_length"), k("head_count"), k("layer_norm_epsilon"), k("top_db")
    max_t = k("time_patches")
    x = pcm.astype(np.float64)
    pad = n_fft // 2
    x = np.pad(x, pad, mode="reflect") if len(x) > pad else np.pad(x, pad)
    frames = 1 + len(pcm) // hop
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / n_fft)
    spec = np.stack([np.abs(np.fft.rfft(x[t * hop:t * hop + n_fft] * window)) ** 2 for t in range(frames)])
    mel = spec @ w["mel_filters"]  # frames x n_mels
    db = 10 * np.log10(np.maximum(mel, 1e-10))
    db = np.maximum(db, db.max() - top_db).T  # n_mels x frames
    if frames < p:
        db = np.concatenate([db, np.full((n_mels, p - frames), db.min())], axis=1)
    nt = min(db.shape[1] // p, max_t)
    nf = n_mels // p
    db = db * w["init_bn.scale"][:, None] + w["init_bn.shift"][:, None]
    W = w["patch_embed.weight"].reshape(D, p * p)
    tokens = []
    for fi in range(nf):
        for ti in range(nt):
            patch = db[fi * p:(fi + 1) * p, ti * p:(ti + 1) * p].reshape(-1)
            tokens.append(W @ patch + w["patch_embed.bias"] + w["time_pos_embed"][:, ti] + w["freq_pos_embed"][:, fi])
    h = np.stack(tokens)
    n = h.shape[0]
    d = D // heads
    i = 0
    while "blk.%d.norm1.weight" % i in w:
        b = "blk.%d." % i
        a = layer_norm(h, w[b + "norm1.weight"], w[b + "norm1.bias"], eps)
        qkv = a @ w[b + "attn_qkv.weight"].T + w[b + "attn_qkv.bias"]
        q, kk, v = (qkv[:, j * D:(j + 1) * D].reshape(n, heads, d).transpose(1, 0, 2) for j in range(3))
        s = q @ kk.transpose(0, 2, 1) / math.sqrt(d)
        s = np.exp(s - s.max(axis=-1, keepdims=True))
        s = s / s.sum(axis=-1, keepdims=True)
        ctx = (s @ v).transpose(1, 0, 2).reshape(n, D)
        h = h + ctx @ w[b + "attn_out.weight"].T + w[b + "attn_out.bias"]
        f = layer_norm(h, w[b + "norm2.weight"], w[b + "norm2.bias"], eps)
        f = gelu(f @ w[b + "ffn_up.weight"].T + w[b + "ffn_up.bias"])
        h = h + f @ w[b + "ffn_down.weight"].T + w[b + "ffn_down.bias"]
        i += 1
    h = layer_norm(h, w["norm.weight"], w["norm.bias"], eps).mean(axis=0)
    h = layer_norm(h, w["head_norm.weight"], w["head_norm.bias"], eps)
    z = w["head.weight"] @ h + w["head.bias"]
    return 1.0 / (1.0 + np.exp(-z))


def emotion(keys, w, pcm):
    frames = w2v.forward(keys, w, pcm)  # T x projector width
    z = w["emotion.classifier.weight"] @ frames.mean(axis=0) + w["emotion.classifier.bias"]
    e = np.exp(z - z.max())
    return e / e.sum()


def main():
    kind, model, pcm_path, out = sys.argv[1:5]
    keys, w = w2v.read_gguf(model)
    pcm = np.fromfile(pcm_path, dtype="<f4")
    result = tagger(keys, w, pcm) if kind == "tagger" else emotion(keys, w, pcm)
    result.astype("<f4").tofile(out)


if __name__ == "__main__":
    main()
