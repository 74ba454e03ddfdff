#!/usr/bin/python3
"""Writes small random checkpoints in the layouts the public models are
published in, and numpy passes of those models written from their published
structure (not from the engine's files), for the converter round trips.

    public_checkpoints.py FAMILY DIR [--break CASE]

writes DIR/ckpt (the checkpoint as published), DIR/pcm.f32 (the audio, 16 kHz
mono) and the reference outputs DIR/ref_*.f32 / DIR/ref_tokens.i32. With
--break CASE the checkpoint carries the named fault and no reference is
written.
"""
import argparse
import json
import math
import os
import struct
import sys

import numpy as np

# ---- files in the public layouts ----


def write_safetensors(path, tensors, dtypes=None):
    """An 8-byte little-endian header length, the JSON header (names, types,
    shapes, offsets into the data), then the raw tensors."""
    dtypes = dtypes or {}
    header, blobs, at = {}, [], 0
    for name, a in tensors.items():
        kind = dtypes.get(name, "F32")
        if kind == "F16":
            raw = np.asarray(a, dtype="<f2").tobytes()
        elif kind == "BF16":
            raw = (np.asarray(a, dtype="<f4").view("<u4") >> 16).astype("<u2").tobytes()
        else:
            raw = np.asarray(a, dtype="<f4").tobytes()
        header[name] = {"dtype": kind, "shape": list(a.shape), "data_offsets": [at, at + len(raw)]}
        blobs.append(raw)
        at += len(raw)
    header["__metadata__"] = {"format": "pt"}
    h = json.dumps(header).encode()
    h += b" " * ((-len(h)) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)) + h)
        for b in blobs:
            f.write(b)


def dump_json(path, obj):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(obj, f, indent=1)


def save(path, a, dtype="<f4"):
    np.asarray(a, dtype=dtype).tofile(path)


def test_audio(seconds, rate=16000):
    t = np.arange(int(seconds * rate)) / rate
    rng = np.random.default_rng(11)
    pcm = 0.3 * np.sin(2 * np.pi * 310 * t) + 0.2 * np.sin(2 * np.pi * 1250 * t * (1 + 0.3 * t)) \
        + 0.05 * rng.standard_normal(t.size)
    return pcm.astype(np.float32)


# ---- shared maths ----

_erf = np.vectorize(math.erf, otypes=[np.float64])


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)))


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def conv1d(x, w, b, stride=1, pad=1):
    """x: (C_in, T), w: (C_out, C_in, K) as torch.nn.Conv1d."""
    k = w.shape[2]
    xp = np.pad(x, ((0, 0), (pad, pad)))
    n = (xp.shape[1] - k) // stride + 1
    cols = np.stack([xp[:, j * stride:j * stride + k] for j in range(n)], 0)  # (T, C_in, K)
    return np.einsum("tck,ock->ot", cols, w) + b[:, None]


def mha(q_in, kv_in, p, heads, causal=False):
    """The attention of the Hugging Face port: q scaled by head_dim^-0.5,
    no key bias."""
    d = q_in.shape[-1]
    hd = d // heads
    q = (q_in @ p["q_proj.weight"].T + p["q_proj.bias"]) * hd ** -0.5
    k = kv_in @ p["k_proj.weight"].T
    v = kv_in @ p["v_proj.weight"].T + p["v_proj.bias"]
    out = np.zeros_like(q)
    for h in range(heads):
        s = slice(h * hd, (h + 1) * hd)
        a = q[:, s] @ k[:, s].T
        if causal:
            a = a + np.triu(np.full(a.shape, -np.inf), 1)
        out[:, s] = softmax(a) @ v[:, s]
    return out @ p["out_proj.weight"].T + p["out_proj.bias"]


# ---- Whisper (WhisperForConditionalGeneration) ----

WHISPER = dict(d_model=64, heads=4, enc_layers=2, dec_layers=2, n_mels=80, src=16, tgt=16)
LANGS = ["en", "zh", "de", "es"]


def whisper_vocab():
    """256 byte pieces and a few merges in the byte-level character table,
    then the added tokens of a multilingual model."""
    bs = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    table = {b: chr(c) for b, c in zip(bs, cs)}
    pieces = [table[b] for b in range(256)]
    for word in ["the", "and", "hello", "world", "ing", "ion", " a", " the", " is", " of", " to", " in"]:
        pieces.append("".join(table[b] for b in word.encode()))
    vocab = {p: i for i, p in enumerate(pieces)}
    added = ["<|endoftext|>", "<|startoftranscript|>"] + [f"<|{c}|>" for c in LANGS] + \
        ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nocaptions|>",
         "<|notimestamps|>"] + [f"<|{0.02 * i:.2f}|>" for i in range(16)]
    added_ids = {t: len(pieces) + i for i, t in enumerate(added)}
    return vocab, added_ids, len(pieces) + len(added)


def whisper_weights(rng, n_vocab):
    c = WHISPER
    s = c["d_model"]
    w = {}

    def lin(name, o, i, bias=True):
        w[name + ".weight"] = rng.standard_normal((o, i)) / math.sqrt(i)
        if bias:
            w[name + ".bias"] = 0.1 * rng.standard_normal(o)

    def ln(name):
        w[name + ".weight"] = 1.0 + 0.1 * rng.standard_normal(s)
        w[name + ".bias"] = 0.1 * rng.standard_normal(s)

    def attn(name):
        lin(name + ".q_proj", s, s)
        lin(name + ".k_proj", s, s, bias=False)
        lin(name + ".v_proj", s, s)
        lin(name + ".out_proj", s, s)

    e = "model.encoder"
    w[e + ".conv1.weight"] = rng.standard_normal((s, c["n_mels"], 3)) / math.sqrt(3 * c["n_mels"])
    w[e + ".conv1.bias"] = 0.1 * rng.standard_normal(s)
    w[e + ".conv2.weight"] = rng.standard_normal((s, s, 3)) / math.sqrt(3 * s)
    w[e + ".conv2.bias"] = 0.1 * rng.standard_normal(s)
    w[e + ".embed_positions.weight"] = 0.5 * rng.standard_normal((c["src"], s))
    for i in range(c["enc_layers"]):
        p = f"{e}.layers.{i}"
        attn(p + ".self_attn")
        ln(p + ".self_attn_layer_norm")
        lin(p + ".fc1", 4 * s, s)
        lin(p + ".fc2", s, 4 * s)
        ln(p + ".final_layer_norm")
    ln(e + ".layer_norm")
    d = "model.decoder"
    w[d + ".embed_tokens.weight"] = rng.standard_normal((n_vocab, s))
    w[d + ".embed_positions.weight"] = 0.5 * rng.standard_normal((c["tgt"], s))
    for i in range(c["dec_layers"]):
        p = f"{d}.layers.{i}"
        attn(p + ".self_attn")
        ln(p + ".self_attn_layer_norm")
        attn(p + ".encoder_attn")
        ln(p + ".encoder_attn_layer_norm")
        lin(p + ".fc1", 4 * s, s)
        lin(p + ".fc2", s, 4 * s)
        ln(p + ".final_layer_norm")
    ln(d + ".layer_norm")
    return {k: np.asarray(v, dtype=np.float32) for k, v in w.items()}


def whisper_mel(pcm, filters):
    """WhisperFeatureExtractor: 30 s of zero-padded audio, a centred
    (reflect-padded) periodic Hann STFT of 400 points every 160 samples, the
    power spectrum through the mel filters, log10 floored at 1e-10, the last
    frame dropped, clamped to 8 below the maximum, then (x + 4) / 4."""
    x = np.zeros(480000)
    x[:pcm.size] = pcm
    x = np.pad(x, 200, mode="reflect")
    win = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 400)
    n = 1 + (x.size - 400) // 160
    frames = np.stack([x[i * 160:i * 160 + 400] * win for i in range(n)])
    power = np.abs(np.fft.rfft(frames, axis=1)) ** 2
    mel = np.log10(np.maximum(filters.astype(np.float64) @ power.T, 1e-10))[:, :-1]
    mel = np.maximum(mel, mel.max() - 8.0)
    return (mel + 4.0) / 4.0


def whisper_encoder(w, mel):
    c = WHISPER
    e = "model.encoder."
    x = gelu(conv1d(mel, w[e + "conv1.weight"], w[e + "conv1.bias"]))
    x = gelu(conv1d(x, w[e + "conv2.weight"], w[e + "conv2.bias"], stride=2)).T
    x = x + w[e + "embed_positions.weight"][:x.shape[0]]
    for i in range(c["enc_layers"]):
        p = f"{e}layers.{i}."
        sub = {k[len(p + "self_attn."):]: v for k, v in w.items() if k.startswith(p + "self_attn.")}
        h = layer_norm(x, w[p + "self_attn_layer_norm.weight"], w[p + "self_attn_layer_norm.bias"])
        x = x + mha(h, h, sub, c["heads"])
        h = layer_norm(x, w[p + "final_layer_norm.weight"], w[p + "final_layer_norm.bias"])
        x = x + gelu(h @ w[p + "fc1.weight"].T + w[p + "fc1.bias"]) @ w[p + "fc2.weight"].T + w[p + "fc2.bias"]
    return layer_norm(x, w[e + "layer_norm.weight"], w[e + "layer_norm.bias"])


def whisper_decoder(w, enc, tokens):
    """Logits of every position; the output projection is the token
    embedding (tied)."""
    c = WHISPER
    d = "model.decoder."
    emb = w[d + "embed_tokens.weight"].astype(np.float64)
    x = emb[tokens] + w[d + "embed_positions.weight"][:len(tokens)]
    for i in range(c["dec_layers"]):
        p = f"{d}layers.{i}."

        def sub(name):
            return {k[len(p + name):]: v for k, v in w.items() if k.startswith(p + name)}
        h = layer_norm(x, w[p + "self_attn_layer_norm.weight"], w[p + "self_attn_layer_norm.bias"])
        x = x + mha(h, h, sub("self_attn."), c["heads"], causal=True)
        h = layer_norm(x, w[p + "encoder_attn_layer_norm.weight"], w[p + "encoder_attn_layer_norm.bias"])
        x = x + mha(h, enc, sub("encoder_attn."), c["heads"])
        h = layer_norm(x, w[p + "final_layer_norm.weight"], w[p + "final_layer_norm.bias"])
        x = x + gelu(h @ w[p + "fc1.weight"].T + w[p + "fc1.bias"]) @ w[p + "fc2.weight"].T + w[p + "fc2.bias"]
    x = layer_norm(x, w[d + "layer_norm.weight"], w[d + "layer_norm.bias"])
    return x @ emb.T


def slaney_mel_filters(n_mels, n_fft, rate):
    """librosa.filters.mel(norm="slaney") as the feature extractor builds it."""
    f_sp, min_log_hz = 200.0 / 3, 1000.0
    min_log_mel, logstep = min_log_hz / f_sp, math.log(6.4) / 27.0

    def to_mel(f):
        return f / f_sp if f < min_log_hz else min_log_mel + math.log(f / min_log_hz) / logstep

    def to_hz(m):
        return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), f_sp * m)
    fft_f = np.linspace(0, rate / 2, n_fft // 2 + 1)
    mel_f = to_hz(np.linspace(to_mel(0.0), to_mel(rate / 2), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fft_f[None, :]
    wts = np.maximum(0, np.minimum(-ramps[:-2] / fdiff[:-1, None], ramps[2:] / fdiff[1:, None]))
    return wts * (2.0 / (mel_f[2:] - mel_f[:-2]))[:, None]


def whisper(out, fault):
    c = WHISPER
    ck = os.path.join(out, "ckpt")
    os.makedirs(ck, exist_ok=True)
    vocab, added, n_vocab = whisper_vocab()
    rng = np.random.default_rng(5)
    w = whisper_weights(rng, n_vocab)
    cfg = {"_name_or_path": "random/whisper-tiny-test", "architectures": ["WhisperForConditionalGeneration"],
           "model_type": "whisper", "d_model": c["d_model"], "encoder_layers": c["enc_layers"],
           "decoder_layers": c["dec_layers"], "encoder_attention_heads": c["heads"],
           "decoder_attention_heads": c["heads"], "encoder_ffn_dim": 4 * c["d_model"],
           "decoder_ffn_dim": 4 * c["d_model"], "num_mel_bins": c["n_mels"], "max_source_positions": c["src"],
           "max_target_positions": c["tgt"], "vocab_size": n_vocab, "activation_function": "gelu",
           "scale_embedding": False, "decoder_start_token_id": added["<|startoftranscript|>"],
           "eos_token_id": added["<|endoftext|>"], "torch_dtype": "float32"}
    pre = {"feature_extractor_type": "WhisperFeatureExtractor", "feature_size": c["n_mels"], "sampling_rate": 16000,
           "hop_length": 160, "n_fft": 400, "chunk_length": 30, "n_samples": 480000, "nb_max_frames": 3000,
           "padding_value": 0.0, "return_attention_mask": False}
    dtypes = {"model.decoder.embed_tokens.weight": "F16"}
    if fault == "activation":
        cfg["activation_function"] = "relu"
    elif fault == "model_type":
        cfg["model_type"] = "wav2vec2"
    elif fault == "framing":
        pre["n_fft"] = 512
    elif fault == "missing":
        del w["model.decoder.layers.1.fc2.bias"]
    elif fault == "unknown":
        w["model.encoder.layers.0.self_attn.k_proj.bias"] = np.zeros(c["d_model"], np.float32)
    elif fault == "untied":
        w["proj_out.weight"] = w["model.decoder.embed_tokens.weight"] + 1.0
    elif fault == "vocab":
        added["<|toolarge|>"] = n_vocab
    elif fault:
        raise SystemExit(f"unknown fault {fault}")
    if fault != "untied":
        # Tied, as published: the same values under the output name.
        w.setdefault("proj_out.weight", w["model.decoder.embed_tokens.weight"])
    # The decoder's embedding in half precision, as the published f16 files hold it;
    # the references use what the file holds.
    w["model.decoder.embed_tokens.weight"] = w["model.decoder.embed_tokens.weight"].astype(np.float16).astype(
        np.float32)
    if "proj_out.weight" in w and fault != "untied":
        w["proj_out.weight"] = w["model.decoder.embed_tokens.weight"]
        dtypes["proj_out.weight"] = "F16"
    write_safetensors(os.path.join(ck, "model.safetensors"), w, dtypes)
    dump_json(os.path.join(ck, "config.json"), cfg)
    dump_json(os.path.join(ck, "preprocessor_config.json"), pre)
    dump_json(os.path.join(ck, "vocab.json"), vocab)
    dump_json(os.path.join(ck, "added_tokens.json"), added)
    with open(os.path.join(ck, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n")
    if fault:
        return
    pcm = test_audio(1.0)
    save(os.path.join(out, "pcm.f32"), pcm)
    w64 = {k: v.astype(np.float64) for k, v in w.items()}
    mel = whisper_mel(pcm, slaney_mel_filters(c["n_mels"], 400, 16000))
    window = mel[:, :2 * c["src"]]
    save(os.path.join(out, "ref_mel.f32"), window)
    enc = whisper_encoder(w64, window)
    prompt = [added["<|startoftranscript|>"], added["<|en|>"], added["<|transcribe|>"], added["<|notimestamps|>"]]
    tokens = list(prompt)
    for _ in range(8):
        tokens.append(int(np.argmax(whisper_decoder(w64, enc, tokens)[-1])))
    logits = whisper_decoder(w64, enc, tokens[:-1])
    save(os.path.join(out, "ref_tokens.i32"), np.array(tokens, dtype=np.int32), "<i4")
    save(os.path.join(out, "ref_logits.f32"), logits[len(prompt) - 1:])


FAMILIES = {"whisper": whisper}


def refusals(argv):
    """refusals FAMILY CONVERTER DIR OUT_NAME [--extra=ARG ...] FAULT...: for
    each fault writes DIR/FAULT/ckpt, runs the converter's main on it in this
    interpreter and leaves its status in DIR/FAULT/rc and what it printed in
    DIR/FAULT/log."""
    import contextlib
    import importlib.util
    import io
    family, converter, out, out_name = argv[:4]
    extra = [a[len("--extra="):] for a in argv[4:] if a.startswith("--extra=")]
    faults = [a for a in argv[4:] if not a.startswith("--extra=")]
    spec = importlib.util.spec_from_file_location("converter", converter)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    for fault in faults:
        d = os.path.join(out, fault)
        os.makedirs(d, exist_ok=True)
        FAMILIES[family](d, fault)
        log = io.StringIO()
        with contextlib.redirect_stderr(log), contextlib.redirect_stdout(log):
            rc = mod.main([os.path.join(d, "ckpt"), os.path.join(d, out_name)] + extra)
        with open(os.path.join(d, "rc"), "w") as f:
            f.write(str(rc))
        with open(os.path.join(d, "log"), "w") as f:
            f.write(log.getvalue())
    return 0


def main(argv):
    if argv and argv[0] == "refusals":
        return refusals(argv[1:])
    ap = argparse.ArgumentParser()
    ap.add_argument("family", choices=["whisper"])
    ap.add_argument("dir")
    ap.add_argument("--break", dest="fault", default="")
    a = ap.parse_args(argv)
    FAMILIES[a.family](a.dir, a.fault)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
