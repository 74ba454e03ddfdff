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


def write_hf_checkpoint(ck, weights, json_files, merges, dtypes=None):
    """The files of a Hugging Face checkpoint folder: model.safetensors, the
    JSON files by name, and merges.txt."""
    write_safetensors(os.path.join(ck, "model.safetensors"), weights, dtypes)
    for name, obj in json_files.items():
        dump_json(os.path.join(ck, name), obj)
    with open(os.path.join(ck, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n" + "".join(m + "\n" for m in merges))


def dump_json(path, obj):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(obj, f, indent=1)


# Faults every Hugging Face checkpoint is tested with: an extra tensor, an
# extra config key, a changed feature extractor key, a malformed safetensors
# header and an index whose shard lies outside the checkpoint folder.
HF_FAULTS = ("extra_tensor", "extra_key", "preprocessor", "header", "shard")


def hf_fault(fault, w, cfg, pre, extra_tensor, shape):
    """Applies the faults of HF_FAULTS that change what is written; True
    when `fault` is one of them."""
    if fault == "extra_tensor":
        w[extra_tensor] = np.ones(shape, np.float32)
    elif fault == "extra_key":
        cfg["use_gated_attention"] = True
    elif fault == "preprocessor":
        pre["dither"] = 1.0
    return fault in HF_FAULTS


def break_written_hf(ck, fault):
    """The faults of HF_FAULTS that change the written files."""
    st = os.path.join(ck, "model.safetensors")
    if fault == "header":
        data = open(st, "rb").read()
        (n,) = struct.unpack_from("<Q", data, 0)
        # A colon lost: the header is no longer JSON, its length the same.
        with open(st, "wb") as f:
            f.write(data[:8] + data[8:8 + n].replace(b'"dtype":', b'"dtype" ', 1) + data[8 + n:])
    elif fault == "shard":
        # The shard beside the folder, not in it: a converter that follows
        # the index there would convert it.
        outside = os.path.join(os.path.dirname(os.path.abspath(ck)), "outside.safetensors")
        os.replace(st, outside)
        data = open(outside, "rb").read()
        names = json.loads(data[8:8 + struct.unpack_from("<Q", data, 0)[0]])
        dump_json(os.path.join(ck, "model.safetensors.index.json"),
                  {"metadata": {}, "weight_map": {k: "../outside.safetensors" for k in names if k != "__metadata__"}})


# Faults every NeMo archive is tested with: an extra tensor, an extra config
# key, changed preprocessor keys, a filterbank of the wrong size and weights
# cut short.
NEMO_FAULTS = ("extra_tensor", "extra_key", "guard", "exact_pad", "filterbank", "header")


def nemo_fault(fault, cfg, w, n_mels):
    if fault == "extra_tensor":
        w["encoder.layers.0.self_attn.linear_pos.bias"] = np.zeros(w["encoder.layers.0.self_attn.linear_pos.weight"]
                                                                   .shape[0])
    elif fault == "extra_key":
        cfg["encoder"]["gated_attention"] = True
    elif fault == "guard":
        cfg["preprocessor"]["log_zero_guard_value"] = 1e-5
    elif fault == "exact_pad":
        cfg["preprocessor"]["exact_pad"] = True
    elif fault == "filterbank":
        w["preprocessor.featurizer.fb"] = np.ones((1, n_mels, 200))
    return fault in NEMO_FAULTS


def cut_weights(path):
    """The archive again with the pickle of its weights (the state dict's
    header) cut to half its length."""
    import io
    import tarfile
    import zipfile
    with tarfile.open(path) as tar:
        members = [(m.name, tar.extractfile(m).read()) for m in tar.getmembers() if m.isfile()]
    with tarfile.open(path, "w") as tar:
        for name, data in members:
            if name.endswith("model_weights.ckpt"):
                src, out = zipfile.ZipFile(io.BytesIO(data)), io.BytesIO()
                with zipfile.ZipFile(out, "w") as z:
                    for n in src.namelist():
                        raw = src.read(n)
                        z.writestr(n, raw[:len(raw) // 2] if n.endswith("data.pkl") else raw)
                data = out.getvalue()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))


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


def whisper_weights(rng, n_vocab, c=WHISPER):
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


def whisper_encoder(w, mel, c=WHISPER):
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


def whisper_decoder(w, enc, tokens, c=WHISPER):
    """Logits of every position; the output projection is the token
    embedding (tied)."""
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


def whisper(out, fault, c=WHISPER, seconds=1.0):
    ck = os.path.join(out, "ckpt")
    os.makedirs(ck, exist_ok=True)
    vocab, added, n_vocab = whisper_vocab()
    rng = np.random.default_rng(5)
    w = whisper_weights(rng, n_vocab, c)
    # The key tree of the published config.json and preprocessor_config.json
    # (openai/whisper-large-v3's, with the keys older releases also carry);
    # the sizes are the fixture's, the training-only numbers random.
    r = np.random.default_rng(55)
    st, eot = added["<|startoftranscript|>"], added["<|endoftext|>"]
    cfg = {"_name_or_path": "random/whisper-tiny-test", "activation_dropout": 0.0, "activation_function": "gelu",
           "apply_spec_augment": False, "architectures": ["WhisperForConditionalGeneration"],
           "attention_dropout": 0.0, "begin_suppress_tokens": [220, eot], "bos_token_id": eot,
           "classifier_proj_size": int(r.integers(16, 512)), "d_model": c["d_model"],
           "decoder_attention_heads": c["heads"], "decoder_ffn_dim": 4 * c["d_model"], "decoder_layerdrop": 0.0,
           "decoder_layers": c["dec_layers"], "decoder_start_token_id": st, "dropout": 0.0,
           "encoder_attention_heads": c["heads"], "encoder_ffn_dim": 4 * c["d_model"], "encoder_layerdrop": 0.0,
           "encoder_layers": c["enc_layers"], "eos_token_id": eot,
           "forced_decoder_ids": [[1, added["<|en|>"]], [2, added["<|transcribe|>"]], [3, added["<|notimestamps|>"]]],
           "init_std": 0.02, "is_encoder_decoder": True, "mask_feature_length": int(r.integers(1, 20)),
           "mask_feature_min_masks": 0, "mask_feature_prob": 0.0, "mask_time_length": int(r.integers(1, 20)),
           "mask_time_min_masks": 2, "mask_time_prob": float(r.uniform(0, 0.1)), "max_length": int(r.integers(16, 448)),
           "max_source_positions": c["src"], "max_target_positions": c["tgt"], "median_filter_width": 7,
           "model_type": "whisper", "num_hidden_layers": c["enc_layers"], "num_mel_bins": c["n_mels"],
           "pad_token_id": eot, "scale_embedding": False, "suppress_tokens": [1, 2, 7, 8, 9],
           "torch_dtype": "float32", "transformers_version": "4.36.0.dev0", "use_cache": True,
           "use_weighted_layer_sum": False, "vocab_size": n_vocab}
    pre = {"chunk_length": 30, "feature_extractor_type": "WhisperFeatureExtractor", "feature_size": c["n_mels"],
           "hop_length": 160, "n_fft": 400, "n_samples": 480000, "nb_max_frames": 3000, "padding_side": "right",
           "padding_value": 0.0, "processor_class": "WhisperProcessor", "return_attention_mask": False,
           "sampling_rate": 16000}
    dtypes = {"model.decoder.embed_tokens.weight": "F16"}
    if hf_fault(fault, w, cfg, pre, "model.encoder.layers.0.self_attn.gate.weight", (c["d_model"],)):
        pass
    elif fault == "activation":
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
    write_hf_checkpoint(ck, w, {"config.json": cfg, "preprocessor_config.json": pre, "vocab.json": vocab,
                                "added_tokens.json": added}, [], dtypes)
    break_written_hf(ck, fault)
    if fault:
        return
    pcm = test_audio(seconds)
    save(os.path.join(out, "pcm.f32"), pcm)
    w64 = {k: v.astype(np.float64) for k, v in w.items()}
    mel = whisper_mel(pcm, slaney_mel_filters(c["n_mels"], 400, 16000))
    window = mel[:, :2 * c["src"]]
    save(os.path.join(out, "ref_mel.f32"), window)
    enc = whisper_encoder(w64, window, c)
    prompt = [added["<|startoftranscript|>"], added["<|en|>"], added["<|transcribe|>"], added["<|notimestamps|>"]]
    tokens = list(prompt)
    for _ in range(8):
        tokens.append(int(np.argmax(whisper_decoder(w64, enc, tokens, c)[-1])))
    logits = whisper_decoder(w64, enc, tokens[:-1], c)
    save(os.path.join(out, "ref_tokens.i32"), np.array(tokens, dtype=np.int32), "<i4")
    save(os.path.join(out, "ref_logits.f32"), logits[len(prompt) - 1:])


def whisper_window(out, fault):
    """Whisper at the published encoder length (1500 positions, a 30 s
    window) over 8 s of audio: the decoder's cross-attention sums 1500
    values per head, where the precision of that sum shows."""
    whisper(out, fault, dict(WHISPER, src=1500), 8.0)


# ---- NeMo archives (.nemo) ----


def torch_zip(tensors, stem="model_weights"):
    """A state dict laid out as torch.save writes it: a stored (uncompressed)
    zip of STEM/data.pkl, a protocol-2 pickle of an OrderedDict whose tensors
    are torch._utils._rebuild_tensor_v2 calls on persistent storage records,
    and one raw little-endian file per storage, STEM/data/KEY."""
    import collections
    import io
    import pickle
    import types
    import zipfile
    torch = sys.modules.get("torch") or types.ModuleType("torch")
    utils = sys.modules.get("torch._utils") or types.ModuleType("torch._utils")

    class FloatStorage:
        pass
    FloatStorage.__module__, FloatStorage.__qualname__ = "torch", "FloatStorage"

    def _rebuild_tensor_v2(*args):
        return args
    _rebuild_tensor_v2.__module__, _rebuild_tensor_v2.__qualname__ = "torch._utils", "_rebuild_tensor_v2"
    torch.FloatStorage = FloatStorage
    utils._rebuild_tensor_v2 = _rebuild_tensor_v2
    sys.modules["torch"], sys.modules["torch._utils"] = torch, utils

    class Storage:
        def __init__(self, key, n):
            self.key, self.n = key, n

    class Tensor:
        def __init__(self, storage, shape):
            self.storage, self.shape = storage, shape

        def __reduce__(self):
            stride, acc = [], 1
            for n in reversed(self.shape):
                stride.insert(0, acc)
                acc *= n
            return _rebuild_tensor_v2, (self.storage, 0, tuple(self.shape), tuple(stride), False,
                                        collections.OrderedDict())

    class Pickler(pickle.Pickler):
        def persistent_id(self, obj):
            if isinstance(obj, Storage):
                return ("storage", FloatStorage, obj.key, "cpu", obj.n)
            return None

    sd = collections.OrderedDict()
    sd._metadata = collections.OrderedDict([("", {"version": 1})])
    blobs = {}
    for i, (name, a) in enumerate(tensors.items()):
        a = np.asarray(a, dtype="<f4")
        blobs[str(i)] = a.tobytes()
        sd[name] = Tensor(Storage(str(i), a.size), list(a.shape))
    buf = io.BytesIO()
    Pickler(buf, protocol=2).dump(sd)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        z.writestr(f"{stem}/data.pkl", buf.getvalue())
        z.writestr(f"{stem}/byteorder", "little")
        for k, b in blobs.items():
            z.writestr(f"{stem}/data/{k}", b)
        z.writestr(f"{stem}/version", "3\n")
    return out.getvalue()


def sentencepiece_model(pieces):
    """A SentencePiece ModelProto holding only its pieces (field 1: text,
    score, type)."""
    def varint(v):
        out = b""
        while True:
            b = v & 0x7F
            v >>= 7
            if v:
                out += bytes([b | 0x80])
            else:
                return out + bytes([b])

    def field(n, wire, payload):
        return varint(n << 3 | wire) + payload
    out = b""
    for i, text in enumerate(pieces):
        t = text.encode()
        kind = 2 if text == "<unk>" else 1
        msg = field(1, 2, varint(len(t)) + t) + field(2, 5, struct.pack("<f", -float(i))) + field(3, 0, varint(kind))
        out += field(1, 2, varint(len(msg)) + msg)
    return out


def write_nemo(path, cfg, tensors, files):
    import io
    import tarfile
    import yaml
    members = {"./model_config.yaml": yaml.safe_dump(cfg, sort_keys=False).encode(),
               "./model_weights.ckpt": torch_zip(tensors)}
    members.update({"./" + k: v for k, v in files.items()})
    with tarfile.open(path, "w") as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))


# ---- Parakeet (EncDecRNNTBPEModel, FastConformer + TDT) ----

PARAKEET = dict(n_mels=32, d=32, heads=4, layers=2, channels=8, kernel=9, pred=16, pred_layers=2, joint=24)
PK_PIECES = ["<unk>", "▁the", "▁a", "s", "▁and", "e", "▁to", "t", "▁of", "d", "▁in", "ing", "▁i", "n", "▁is",
             "y", "▁it", "ed", "▁that", "▁we", "o", "▁he", "r", "a", "l", "▁you", "m", "er", "▁be", "c"]


def fastconformer_weights(rng, c, w):
    d, C, k = c["d"], c["channels"], c["kernel"]
    hd = d // c["heads"]

    def rnd(*shape, scale=None):
        fan = int(np.prod(shape[1:])) if len(shape) > 1 else 1
        return rng.standard_normal(shape) * (scale if scale is not None else 1.0 / math.sqrt(fan))
    p = "encoder.pre_encode."
    w[p + "conv.0.weight"] = rnd(C, 1, 3, 3)
    for i in (2, 5):
        w[f"{p}conv.{i}.weight"] = rnd(C, 1, 3, 3)
    for i in (3, 6):
        w[f"{p}conv.{i}.weight"] = rnd(C, C, 1, 1)
    for i in (0, 2, 3, 5, 6):
        w[f"{p}conv.{i}.bias"] = 0.1 * rng.standard_normal(C)
    f = c["n_mels"]
    for _ in range(3):
        f = (f - 1) // 2 + 1
    w[p + "out.weight"] = rnd(d, C * f)
    w[p + "out.bias"] = 0.1 * rng.standard_normal(d)
    for i in range(c["layers"]):
        s = f"encoder.layers.{i}."
        for n in ("norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"):
            w[s + n + ".weight"] = 1.0 + 0.1 * rng.standard_normal(d)
            w[s + n + ".bias"] = 0.1 * rng.standard_normal(d)
        for n in ("1", "2"):
            w[f"{s}feed_forward{n}.linear1.weight"] = rnd(4 * d, d)
            w[f"{s}feed_forward{n}.linear1.bias"] = 0.1 * rng.standard_normal(4 * d)
            w[f"{s}feed_forward{n}.linear2.weight"] = rnd(d, 4 * d)
            w[f"{s}feed_forward{n}.linear2.bias"] = 0.1 * rng.standard_normal(d)
        for n in ("linear_q", "linear_k", "linear_v", "linear_out"):
            w[f"{s}self_attn.{n}.weight"] = rnd(d, d)
            w[f"{s}self_attn.{n}.bias"] = 0.1 * rng.standard_normal(d)
        w[s + "self_attn.linear_pos.weight"] = rnd(d, d)
        w[s + "self_attn.pos_bias_u"] = 0.3 * rng.standard_normal((c["heads"], hd))
        w[s + "self_attn.pos_bias_v"] = 0.3 * rng.standard_normal((c["heads"], hd))
        w[s + "conv.pointwise_conv1.weight"] = rnd(2 * d, d, 1)
        w[s + "conv.pointwise_conv1.bias"] = 0.1 * rng.standard_normal(2 * d)
        w[s + "conv.depthwise_conv.weight"] = rnd(d, 1, k)
        w[s + "conv.depthwise_conv.bias"] = 0.1 * rng.standard_normal(d)
        w[s + "conv.batch_norm.weight"] = 1.0 + 0.2 * rng.standard_normal(d)
        w[s + "conv.batch_norm.bias"] = 0.1 * rng.standard_normal(d)
        w[s + "conv.batch_norm.running_mean"] = 0.2 * rng.standard_normal(d)
        w[s + "conv.batch_norm.running_var"] = rng.uniform(0.5, 2.0, d)
        w[s + "conv.batch_norm.num_batches_tracked"] = np.array(1000.0)
        w[s + "conv.pointwise_conv2.weight"] = rnd(d, d, 1)
        w[s + "conv.pointwise_conv2.bias"] = 0.1 * rng.standard_normal(d)


def nemo_front_end(pcm, fb, window, n_fft=512, hop=160):
    """AudioToMelSpectrogramPreprocessor: pre-emphasis 0.97, a centred STFT
    (zero padding) with the window in the middle of the FFT frame, the power
    spectrum through the filterbank, log(x + 2^-24), then each feature
    normalised over the valid frames (len // hop) with the n - 1 standard
    deviation plus 1e-5. Frames first."""
    x = pcm.astype(np.float64)
    x = np.concatenate([x[:1], x[1:] - 0.97 * x[:-1]])
    x = np.pad(x, n_fft // 2)
    win = np.zeros(n_fft)
    off = (n_fft - window.size) // 2
    win[off:off + window.size] = window
    n = pcm.size // hop
    frames = np.stack([x[i * hop:i * hop + n_fft] * win for i in range(n)])
    power = np.abs(np.fft.rfft(frames, axis=1)) ** 2
    mel = np.log(power @ fb.T.astype(np.float64) + 2.0 ** -24)
    mean = mel.mean(0)
    std = np.sqrt(((mel - mean) ** 2).sum(0) / max(n - 1, 1)) + 1e-5
    return (mel - mean) / std


def conv2d(x, w, b, stride, pad, groups=1):
    """x: (C_in, H, W); w: (C_out, C_in / groups, kh, kw) as torch.nn.Conv2d."""
    cin, h, wd = x.shape
    cout, cg, kh, kw = w.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    ho, wo = (h + 2 * pad - kh) // stride + 1, (wd + 2 * pad - kw) // stride + 1
    out = np.zeros((cout, ho, wo))
    og = cout // groups
    for o in range(cout):
        g = o // og
        for ci in range(cg):
            src = xp[g * cg + ci]
            for i in range(kh):
                for j in range(kw):
                    out[o] += w[o, ci, i, j] * src[i:i + stride * ho:stride, j:j + stride * wo:stride]
        out[o] += b[o]
    return out


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def fastconformer_encoder(w, c, mel, xscaling=True):
    """ConformerEncoder with dw_striding subsampling and relative-position
    attention (Transformer-XL form with untied u/v biases), frames first."""
    d, heads = c["d"], c["heads"]
    hd = d // heads
    p = "encoder.pre_encode."
    x = mel[None]  # one channel; time is the height, frequency the width
    x = np.maximum(conv2d(x, w[p + "conv.0.weight"], w[p + "conv.0.bias"], 2, 1), 0)
    x = conv2d(x, w[p + "conv.2.weight"], w[p + "conv.2.bias"], 2, 1, groups=c["channels"])
    x = np.maximum(conv2d(x, w[p + "conv.3.weight"], w[p + "conv.3.bias"], 1, 0), 0)
    x = conv2d(x, w[p + "conv.5.weight"], w[p + "conv.5.bias"], 2, 1, groups=c["channels"])
    x = np.maximum(conv2d(x, w[p + "conv.6.weight"], w[p + "conv.6.bias"], 1, 0), 0)
    ch, t, f = x.shape
    x = x.transpose(1, 0, 2).reshape(t, ch * f) @ w[p + "out.weight"].T + w[p + "out.bias"]
    if xscaling:
        x = x * math.sqrt(d)
    pos = np.arange(t - 1, -t, -1, dtype=np.float64)
    div = np.exp(np.arange(0, d, 2) * -(math.log(10000.0) / d))
    pe = np.zeros((2 * t - 1, d))
    pe[:, 0::2] = np.sin(pos[:, None] * div)
    pe[:, 1::2] = np.cos(pos[:, None] * div)
    k = c["kernel"]
    for i in range(c["layers"]):
        s = f"encoder.layers.{i}."

        def ln(v, n):
            return layer_norm(v, w[s + n + ".weight"], w[s + n + ".bias"])

        def ff(v, n):
            q = f"{s}feed_forward{n}."
            return silu(v @ w[q + "linear1.weight"].T + w[q + "linear1.bias"]) @ w[q + "linear2.weight"].T + \
                w[q + "linear2.bias"]
        x = x + 0.5 * ff(ln(x, "norm_feed_forward1"), "1")
        a = ln(x, "norm_self_att")
        at = s + "self_attn."
        q = (a @ w[at + "linear_q.weight"].T + w[at + "linear_q.bias"]).reshape(t, heads, hd)
        kk = (a @ w[at + "linear_k.weight"].T + w[at + "linear_k.bias"]).reshape(t, heads, hd)
        v = (a @ w[at + "linear_v.weight"].T + w[at + "linear_v.bias"]).reshape(t, heads, hd)
        pp = (pe @ w[at + "linear_pos.weight"].T).reshape(2 * t - 1, heads, hd)
        qu = q + w[at + "pos_bias_u"][None]
        qv = q + w[at + "pos_bias_v"][None]
        ac = np.einsum("ihd,jhd->hij", qu, kk)
        bd_full = np.einsum("ihd,phd->hip", qv, pp)
        ii, jj = np.meshgrid(np.arange(t), np.arange(t), indexing="ij")
        bd = bd_full[:, ii, t - 1 - ii + jj]
        att = softmax((ac + bd) / math.sqrt(hd))
        o = np.einsum("hij,jhd->ihd", att, v).reshape(t, d)
        x = x + o @ w[at + "linear_out.weight"].T + w[at + "linear_out.bias"]
        cv = s + "conv."
        h = ln(x, "norm_conv") @ w[cv + "pointwise_conv1.weight"][:, :, 0].T + w[cv + "pointwise_conv1.bias"]
        h = h[:, :d] * sigmoid(h[:, d:])
        hp = np.pad(h, (((k - 1) // 2, (k - 1) // 2), (0, 0)))
        dw = w[cv + "depthwise_conv.weight"][:, 0, :]
        h = sum(hp[j:j + t] * dw[:, j] for j in range(k)) + w[cv + "depthwise_conv.bias"]
        h = (h - w[cv + "batch_norm.running_mean"]) / np.sqrt(w[cv + "batch_norm.running_var"] + 1e-5) * \
            w[cv + "batch_norm.weight"] + w[cv + "batch_norm.bias"]
        h = silu(h) @ w[cv + "pointwise_conv2.weight"][:, :, 0].T + w[cv + "pointwise_conv2.bias"]
        x = x + h
        x = x + 0.5 * ff(ln(x, "norm_feed_forward2"), "2")
        x = ln(x, "norm_out")
    return x


# The configurations below copy the key trees NeMo writes into a released
# archive's model_config.yaml (the example configurations
# fastconformer/fast-conformer_transducer_bpe.yaml and
# speech_multitask/fast-conformer_aed.yaml with their interpolations
# resolved, plus what a release adds): every key a converter must accept.
# The network's sizes are the fixture's; the training-only numbers are drawn
# at random, so that no conversion can depend on them.


def nemo_data(rng, kind, lhotse=False):
    d = {"manifest_filepath": f"/data/{kind}_manifest.json", "sample_rate": 16000,
         "batch_size": int(rng.integers(1, 64)), "shuffle": kind == "train", "num_workers": int(rng.integers(0, 16)),
         "pin_memory": True, "use_start_end_token": False}
    if kind == "train":
        d.update({"max_duration": float(rng.uniform(10, 40)), "min_duration": float(rng.uniform(0, 1)),
                  "is_tarred": False, "tarred_audio_filepaths": None, "shuffle_n": int(rng.integers(1, 4096)),
                  "bucketing_strategy": "synced_randomized", "bucketing_batch_size": None})
    if lhotse:
        d.update({"use_lhotse": True, "prompt_format": "canary2", "batch_duration": float(rng.uniform(100, 900)),
                  "num_buckets": int(rng.integers(1, 32)), "bucket_buffer_size": int(rng.integers(1000, 20000)),
                  "shuffle_buffer_size": int(rng.integers(1000, 20000)), "text_field": "answer",
                  "lang_field": "target_lang"})
    return d


def nemo_preprocessor(c, aed):
    pre = {"_target_": "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor", "sample_rate": 16000,
           "normalize": "per_feature", "window_size": 0.025, "window_stride": 0.01, "window": "hann",
           "features": c["n_mels"], "n_fft": 512, "frame_splicing": 1, "dither": 1e-05, "pad_to": 0}
    if aed:
        pre.update({"log": True, "pad_value": 0.0})
    return pre


def nemo_spec_augment(rng):
    return {"_target_": "nemo.collections.asr.modules.SpectrogramAugmentation", "freq_masks": int(rng.integers(0, 4)),
            "time_masks": int(rng.integers(0, 12)), "freq_width": int(rng.integers(1, 30)),
            "time_width": float(rng.uniform(0, 0.1))}


def nemo_encoder(c, rng, xscaling):
    return {"_target_": "nemo.collections.asr.modules.ConformerEncoder", "feat_in": c["n_mels"], "feat_out": -1,
            "n_layers": c["layers"], "d_model": c["d"], "subsampling": "dw_striding", "subsampling_factor": 8,
            "subsampling_conv_channels": c["channels"], "causal_downsampling": False, "reduction": None,
            "reduction_position": None, "reduction_factor": 1, "ff_expansion_factor": 4,
            "self_attention_model": "rel_pos", "n_heads": c["heads"], "att_context_size": [-1, -1],
            "att_context_style": "regular", "xscaling": xscaling, "untie_biases": True, "pos_emb_max_len": 5000,
            "conv_kernel_size": c["kernel"], "conv_norm_type": "batch_norm", "conv_context_size": None,
            "dropout": float(rng.uniform(0, 0.3)), "dropout_pre_encoder": float(rng.uniform(0, 0.3)),
            "dropout_emb": float(rng.uniform(0, 0.3)), "dropout_att": float(rng.uniform(0, 0.3)),
            "stochastic_depth_drop_prob": float(rng.uniform(0, 0.3)), "stochastic_depth_mode": "linear",
            "stochastic_depth_start_layer": 1}


def nemo_optim(rng):
    return {"name": "adamw", "lr": float(rng.uniform(1e-4, 3e-3)), "betas": [0.9, 0.98],
            "weight_decay": float(rng.uniform(0, 1e-2)),
            "sched": {"name": "NoamAnnealing", "d_model": 1024, "warmup_steps": int(rng.integers(1000, 20000)),
                      "warmup_ratio": None, "min_lr": 1e-06}}


def parakeet_config(c, n_tok, durations):
    rng = np.random.default_rng(len(durations) + 101)
    return {
        "sample_rate": 16000, "compute_eval_loss": False, "log_prediction": True, "rnnt_reduction": "mean_volume",
        "skip_nan_grad": False,
        "model_defaults": {"enc_hidden": c["d"], "pred_hidden": c["pred"], "joint_hidden": c["joint"],
                           "tdt_durations": durations, "num_tdt_durations": len(durations)},
        "train_ds": nemo_data(rng, "train"), "validation_ds": nemo_data(rng, "validation"),
        "test_ds": nemo_data(rng, "test"),
        "tokenizer": {"dir": None, "type": "bpe", "model_path": "nemo:4ab1_tokenizer.model",
                      "vocab_path": "nemo:4ab1_vocab.txt", "spe_tokenizer_vocab": "nemo:4ab1_tokenizer.vocab"},
        "preprocessor": nemo_preprocessor(c, aed=False),
        "spec_augment": nemo_spec_augment(rng),
        "encoder": nemo_encoder(c, rng, xscaling=True),
        "decoder": {"_target_": "nemo.collections.asr.modules.RNNTDecoder", "normalization_mode": None,
                    "random_state_sampling": False, "blank_as_pad": True,
                    "prednet": {"pred_hidden": c["pred"], "pred_rnn_layers": c["pred_layers"], "t_max": None,
                                "dropout": float(rng.uniform(0, 0.3))},
                    "vocab_size": n_tok},
        "joint": {"_target_": "nemo.collections.asr.modules.RNNTJoint", "log_softmax": None,
                  "preserve_memory": False, "fuse_loss_wer": True, "fused_batch_size": int(rng.integers(1, 16)),
                  "jointnet": {"joint_hidden": c["joint"], "activation": "relu",
                               "dropout": float(rng.uniform(0, 0.3)), "encoder_hidden": c["d"],
                               "pred_hidden": c["pred"]},
                  "num_classes": n_tok, "vocabulary": PK_PIECES[:n_tok], "num_extra_outputs": len(durations)},
        "decoding": {"strategy": "greedy_batch", "model_type": "tdt", "durations": durations,
                     "greedy": {"max_symbols": 10},
                     "beam": {"beam_size": int(rng.integers(1, 8)), "return_best_hypothesis": False,
                              "score_norm": True, "tsd_max_sym_exp": 50, "alsd_max_target_len": 2.0}},
        "loss": {"loss_name": "tdt", "tdt_kwargs": {"fastemit_lambda": 0.0, "clamp": -1.0, "durations": durations,
                                                    "sigma": 0.02, "omega": 0.1}},
        "optim": nemo_optim(rng),
        "labels": PK_PIECES[:n_tok],
        "target": "nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel",
        "nemo_version": "2.2.0",
    }


def lstm_step(x, h, cst, wi, wh, bi, bh):
    g = wi @ x + bi + wh @ h + bh
    H = h.size
    i, f, gg, o = sigmoid(g[:H]), sigmoid(g[H:2 * H]), np.tanh(g[2 * H:3 * H]), sigmoid(g[3 * H:])
    cst = f * cst + i * gg
    return o * np.tanh(cst), cst


def parakeet(out, fault):
    c = PARAKEET
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(9)
    w = {}
    fastconformer_weights(rng, c, w)
    n_tok, H, J = len(PK_PIECES), c["pred"], c["joint"]
    durations = [0, 1, 2, 3, 4]
    V = n_tok + 1 + len(durations)
    emb = rng.standard_normal((n_tok + 1, H))
    emb[n_tok] = 0.0  # the blank is the padding index: its row stays zero
    w["decoder.prediction.embed.weight"] = emb
    for i in range(c["pred_layers"]):
        r = "decoder.prediction.dec_rnn.lstm."
        w[f"{r}weight_ih_l{i}"] = rng.standard_normal((4 * H, H)) / math.sqrt(H)
        w[f"{r}weight_hh_l{i}"] = rng.standard_normal((4 * H, H)) / math.sqrt(H)
        w[f"{r}bias_ih_l{i}"] = 0.1 * rng.standard_normal(4 * H)
        w[f"{r}bias_hh_l{i}"] = 0.1 * rng.standard_normal(4 * H)
    w["joint.enc.weight"] = rng.standard_normal((J, c["d"])) / math.sqrt(c["d"])
    w["joint.enc.bias"] = 0.1 * rng.standard_normal(J)
    w["joint.pred.weight"] = rng.standard_normal((J, H)) / math.sqrt(H)
    w["joint.pred.bias"] = 0.1 * rng.standard_normal(J)
    w["joint.joint_net.2.weight"] = 2.0 * rng.standard_normal((V, J)) / math.sqrt(J)
    bias = 0.1 * rng.standard_normal(V)
    bias[n_tok + 1] -= 4.0  # duration 0 (another symbol at the same frame) stays rare
    w["joint.joint_net.2.bias"] = bias
    fb = slaney_mel_filters(c["n_mels"], 512, 16000)
    w["preprocessor.featurizer.fb"] = fb[None]
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 399)  # torch.hann_window(400, periodic=False)
    w["preprocessor.featurizer.window"] = window
    cfg = parakeet_config(c, n_tok, durations)
    files = {"4ab1_tokenizer.model": sentencepiece_model(PK_PIECES),
             "4ab1_vocab.txt": "\n".join(PK_PIECES[1:]).encode()}
    if nemo_fault(fault, cfg, w, c["n_mels"]):
        pass
    elif fault == "ctc":
        cfg["target"] = "nemo.collections.asr.models.ctc_bpe_models.EncDecCTCModelBPE"
    elif fault == "canary":
        cfg["target"] = "nemo.collections.asr.models.aed_multitask_models.EncDecMultiTaskModel"
    elif fault == "subsampling":
        cfg["encoder"]["subsampling"] = "striding"
    elif fault == "attention":
        cfg["encoder"]["self_attention_model"] = "abs_pos"
    elif fault == "durations":
        cfg["model_defaults"]["tdt_durations"] = [0, 1, 2, 4, 8]
    elif fault == "normalize":
        cfg["preprocessor"]["normalize"] = "all_features"
    elif fault == "missing":
        del w["encoder.layers.1.self_attn.pos_bias_v"]
    elif fault == "tokenizer":
        del files["4ab1_tokenizer.model"]
    elif fault == "pickle":
        pass
    elif fault:
        raise SystemExit(f"unknown fault {fault}")
    ck = os.path.join(out, "ckpt")
    write_nemo(ck, cfg, w, files)
    if fault == "header":
        cut_weights(ck)
    if fault == "pickle":
        # A weights file whose pickle calls a global no state dict holds.
        import io
        import tarfile
        import zipfile
        evil = b"\x80\x02cos\nsystem\nq\x00X\x04\x00\x00\x00trueq\x01\x85q\x02Rq\x03."
        z = io.BytesIO()
        with zipfile.ZipFile(z, "w") as zz:
            zz.writestr("model_weights/data.pkl", evil)
        with tarfile.open(ck, "w") as tar:
            for name, data in (("./model_config.yaml", __import__("yaml").safe_dump(cfg).encode()),
                               ("./model_weights.ckpt", z.getvalue())):
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    if fault:
        return
    pcm = test_audio(2.0)
    save(os.path.join(out, "pcm.f32"), pcm)
    w64 = {k: np.asarray(v, dtype=np.float64) for k, v in w.items()}
    mel = nemo_front_end(pcm, fb.astype(np.float32).astype(np.float64), window.astype(np.float32))
    save(os.path.join(out, "ref_mel.f32"), mel)
    enc = fastconformer_encoder(w64, c, mel)
    save(os.path.join(out, "ref_enc.f32"), enc)
    # TDT greedy: the prediction network starts from zero state on the blank
    # (its zero row); per frame, the joint's token and duration heads; a token
    # steps the prediction network; the duration moves time (0 stays, at most
    # ten symbols per frame).
    L = c["pred_layers"]
    hs, cs = [np.zeros(H) for _ in range(L)], [np.zeros(H) for _ in range(L)]

    def pred(tok):
        x = w64["decoder.prediction.embed.weight"][tok]
        for i in range(L):
            r = "decoder.prediction.dec_rnn.lstm."
            hs[i], cs[i] = lstm_step(x, hs[i], cs[i], w64[f"{r}weight_ih_l{i}"], w64[f"{r}weight_hh_l{i}"],
                                     w64[f"{r}bias_ih_l{i}"], w64[f"{r}bias_hh_l{i}"])
            x = hs[i]
        return x

    def joint(frame, g):
        h = np.maximum(w64["joint.enc.weight"] @ frame + w64["joint.enc.bias"] + w64["joint.pred.weight"] @ g +
                       w64["joint.pred.bias"], 0)
        return w64["joint.joint_net.2.weight"] @ h + w64["joint.joint_net.2.bias"]

    def margin(v):
        s = np.sort(v)
        return s[-1] - s[-2]
    g = pred(n_tok)
    save(os.path.join(out, "ref_logits0.f32"), joint(enc[0], g))
    tokens, sure, t, T = [], None, 0, enc.shape[0]
    while t < T:
        symbols = 0
        while True:
            lg = joint(enc[t], g)
            tok, dpos = int(np.argmax(lg[:n_tok + 1])), int(np.argmax(lg[n_tok + 1:]))
            # Decisions closer than 2e-3 (some 100 times the engine's joint
            # error) end the stretch the test compares.
            if sure is None and min(margin(lg[:n_tok + 1]), margin(lg[n_tok + 1:])) < 2e-3:
                sure = len(tokens)
            dur = durations[dpos]
            if tok != n_tok:
                tokens.append(tok)
                g = pred(tok)
            if dur >= 1:
                t += dur
                break
            symbols += 1
            if symbols >= 10:
                t += 1
                break
    save(os.path.join(out, "ref_tokens.i32"), np.array(tokens, dtype=np.int32), "<i4")
    save(os.path.join(out, "ref_sure.i32"), np.array([len(tokens) if sure is None else sure], np.int32), "<i4")


# ---- Canary (EncDecMultiTaskModel: FastConformer + transformer decoder) ----

CANARY = dict(n_mels=32, d=32, heads=4, layers=2, channels=8, kernel=9, dec_layers=2, max_seq=64)
CANARY_SPECIAL = ["<unk>", "<|endoftext|>", "<|startoftranscript|>", "<|startofcontext|>", "<|emo:undefined|>",
                  "<|en|>", "<|de|>", "<|pnc|>", "<|nopnc|>", "<|notimestamp|>", "<|nodiarize|>", "<pad>"]
CANARY_PROMPT = ["<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|en|>", "<|pnc|>",
                 "<|notimestamp|>", "<|nodiarize|>"]


def canary_config(c):
    rng = np.random.default_rng(131)
    d, ff = c["d"], 4 * c["d"]
    return {
        "sample_rate": 16000, "label_smoothing": float(rng.uniform(0, 0.1)), "context_len_for_AR_decoding": 5,
        "log_prediction": True, "prompt_format": "canary2",
        "model_defaults": {"asr_enc_hidden": d, "lm_enc_hidden": int(rng.integers(8, 64)), "lm_dec_hidden": d},
        "train_ds": nemo_data(rng, "train", lhotse=True), "validation_ds": nemo_data(rng, "validation", lhotse=True),
        "test_ds": nemo_data(rng, "test", lhotse=True),
        "tokenizer": {"dir": None, "type": "agg", "langs": {
            "spl_tokens": {"dir": None, "type": "bpe", "model_path": "nemo:77f0_tokenizer.model"},
            "en": {"dir": None, "type": "bpe", "model_path": "nemo:c3d1_tokenizer.model",
                   "vocab_path": "nemo:c3d1_vocab.txt", "spe_tokenizer_vocab": "nemo:c3d1_tokenizer.vocab"}},
            "custom_tokenizer": {"_target_": "nemo.collections.common.tokenizers.canary_tokenizer.CanaryTokenizer",
                                 "tokenizer": None}},
        "preprocessor": nemo_preprocessor(c, aed=True),
        "spec_augment": nemo_spec_augment(rng),
        "encoder": nemo_encoder(c, rng, xscaling=True),
        "transf_encoder": {"_target_": "nemo.collections.asr.modules.transformer.transformer_encoders."
                                       "TransformerEncoder",
                           "num_layers": 0, "hidden_size": int(rng.integers(8, 64)),
                           "inner_size": int(rng.integers(8, 256)),
                           "num_attention_heads": int(rng.integers(1, 8)), "ffn_dropout": 0.1,
                           "attn_score_dropout": 0.1, "attn_layer_dropout": 0.1, "mask_future": False, "pre_ln": True,
                           "pre_ln_final_layer_norm": True},
        "transf_decoder": {"_target_": "nemo.collections.asr.modules.transformer.get_nemo_transformer",
                           "model_name": None, "pretrained": False, "encoder": None, "pre_ln_final_layer_norm": True,
                           "config_dict": {"max_sequence_length": c["max_seq"], "num_token_types": 0,
                                           "embedding_dropout": float(rng.uniform(0, 0.3)),
                                           "learn_positional_encodings": False, "hidden_size": d, "inner_size": ff,
                                           "num_layers": c["dec_layers"], "num_attention_heads": c["heads"],
                                           "ffn_dropout": float(rng.uniform(0, 0.3)),
                                           "attn_score_dropout": float(rng.uniform(0, 0.3)),
                                           "attn_layer_dropout": float(rng.uniform(0, 0.3)), "hidden_act": "relu",
                                           "pre_ln": True, "vocab_size": "None"}},
        "head": {"_target_": "nemo.collections.asr.parts.submodules.token_classifier.TokenClassifier",
                 "num_layers": 1, "activation": "relu", "log_softmax": True, "hidden_size": d,
                 "num_classes": "None", "dropout": 0.0, "use_transformer_init": True},
        "decoding": {"strategy": "beam", "return_best_hypothesis": True,
                     "beam": {"beam_size": int(rng.integers(1, 8)), "len_pen": 0.0, "max_generation_delta": 50}},
        "loss": {"_target_": "nemo.collections.common.losses.smoothed_cross_entropy.SmoothedCrossEntropyLoss",
                 "label_smoothing": 0.0, "pad_id": None},
        "optim": nemo_optim(rng),
        "target": "nemo.collections.asr.models.aed_multitask_models.EncDecMultiTaskModel",
        "nemo_version": "2.2.0",
    }


def transformer_decoder(w, c, enc, tokens):
    """NeMo's pre-norm TransformerDecoder: token plus fixed position
    embedding, a layer norm, then per layer causal self-attention,
    cross-attention over the encoder frames and a ReLU feed-forward, each
    pre-normed and residual; a final norm and the classifier's linear layer.
    Logits of the last position."""
    d, heads = c["d"], c["heads"]
    e = "transf_decoder._embedding."
    x = w[e + "token_embedding.weight"][tokens] + w[e + "position_embedding.pos_enc"][:len(tokens)]
    x = layer_norm(x, w[e + "layer_norm.weight"], w[e + "layer_norm.bias"])

    def att(q_in, kv_in, p, causal):
        hd = d // heads
        q = (q_in @ w[p + "query_net.weight"].T + w[p + "query_net.bias"]).reshape(len(q_in), heads, hd)
        k = (kv_in @ w[p + "key_net.weight"].T + w[p + "key_net.bias"]).reshape(len(kv_in), heads, hd)
        v = (kv_in @ w[p + "value_net.weight"].T + w[p + "value_net.bias"]).reshape(len(kv_in), heads, hd)
        s = np.einsum("ihd,jhd->hij", q, k) / math.sqrt(hd)
        if causal:
            s = s + np.triu(np.full(s.shape[1:], -np.inf), 1)
        o = np.einsum("hij,jhd->ihd", softmax(s), v).reshape(len(q_in), d)
        return o @ w[p + "out_projection.weight"].T + w[p + "out_projection.bias"]
    for i in range(c["dec_layers"]):
        s = f"transf_decoder._decoder.layers.{i}."
        h = layer_norm(x, w[s + "layer_norm_1.weight"], w[s + "layer_norm_1.bias"])
        x = x + att(h, h, s + "first_sub_layer.", True)
        h = layer_norm(x, w[s + "layer_norm_2.weight"], w[s + "layer_norm_2.bias"])
        x = x + att(h, enc, s + "second_sub_layer.", False)
        h = layer_norm(x, w[s + "layer_norm_3.weight"], w[s + "layer_norm_3.bias"])
        f = s + "third_sub_layer."
        x = x + np.maximum(h @ w[f + "dense_in.weight"].T + w[f + "dense_in.bias"], 0) @ w[f + "dense_out.weight"].T \
            + w[f + "dense_out.bias"]
    x = layer_norm(x, w["transf_decoder._decoder.final_layer_norm.weight"],
                   w["transf_decoder._decoder.final_layer_norm.bias"])
    return x[-1] @ w["log_softmax.mlp.layer0.weight"].T + w["log_softmax.mlp.layer0.bias"]


def canary(out, fault):
    c = CANARY
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(13)
    w = {}
    fastconformer_weights(rng, c, w)
    d = c["d"]
    pieces = CANARY_SPECIAL + PK_PIECES
    V = len(pieces)
    e = "transf_decoder._embedding."
    w[e + "token_embedding.weight"] = rng.standard_normal((V, d))
    pos = np.arange(c["max_seq"])[:, None]
    div = np.exp(np.arange(0, d, 2) * -(math.log(10000.0) / d))
    pe = np.zeros((c["max_seq"], d))
    pe[:, 0::2], pe[:, 1::2] = np.sin(pos * div), np.cos(pos * div)
    w[e + "position_embedding.pos_enc"] = pe / math.sqrt(d)
    w[e + "layer_norm.weight"] = 1.0 + 0.1 * rng.standard_normal(d)
    w[e + "layer_norm.bias"] = 0.1 * rng.standard_normal(d)
    for i in range(c["dec_layers"]):
        s = f"transf_decoder._decoder.layers.{i}."
        for n in ("layer_norm_1", "layer_norm_2", "layer_norm_3"):
            w[f"{s}{n}.weight"] = 1.0 + 0.1 * rng.standard_normal(d)
            w[f"{s}{n}.bias"] = 0.1 * rng.standard_normal(d)
        for sub in ("first_sub_layer", "second_sub_layer"):
            for n in ("query_net", "key_net", "value_net", "out_projection"):
                w[f"{s}{sub}.{n}.weight"] = rng.standard_normal((d, d)) / math.sqrt(d)
                w[f"{s}{sub}.{n}.bias"] = 0.1 * rng.standard_normal(d)
        w[s + "third_sub_layer.dense_in.weight"] = rng.standard_normal((4 * d, d)) / math.sqrt(d)
        w[s + "third_sub_layer.dense_in.bias"] = 0.1 * rng.standard_normal(4 * d)
        w[s + "third_sub_layer.dense_out.weight"] = rng.standard_normal((d, 4 * d)) / math.sqrt(4 * d)
        w[s + "third_sub_layer.dense_out.bias"] = 0.1 * rng.standard_normal(d)
    w["transf_decoder._decoder.final_layer_norm.weight"] = 1.0 + 0.1 * rng.standard_normal(d)
    w["transf_decoder._decoder.final_layer_norm.bias"] = 0.1 * rng.standard_normal(d)
    w["log_softmax.mlp.layer0.weight"] = 2.0 * rng.standard_normal((V, d)) / math.sqrt(d)
    head_bias = 0.1 * rng.standard_normal(V)
    head_bias[pieces.index("<|endoftext|>")] -= 3.0  # let a few tokens come before the end
    w["log_softmax.mlp.layer0.bias"] = head_bias
    fb = slaney_mel_filters(c["n_mels"], 512, 16000)
    w["preprocessor.featurizer.fb"] = fb[None]
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 399)
    w["preprocessor.featurizer.window"] = window
    cfg = canary_config(c)
    # What NeMo fills in at run time, a released archive holds resolved.
    cfg["head"]["num_classes"] = cfg["transf_decoder"]["config_dict"]["vocab_size"] = V
    files = {"77f0_tokenizer.model": sentencepiece_model(CANARY_SPECIAL),
             "c3d1_tokenizer.model": sentencepiece_model(PK_PIECES)}
    if nemo_fault(fault, cfg, w, c["n_mels"]):
        pass
    elif fault == "rnnt":
        cfg["target"] = "nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel"
    elif fault == "prompt":
        files["77f0_tokenizer.model"] = sentencepiece_model([p for p in CANARY_SPECIAL if p != "<|emo:undefined|>"]
                                                            + ["<|extra|>"])
    elif fault == "width":
        w["encoder_decoder_proj.weight"] = np.eye(d)
    elif fault == "activation":
        cfg["transf_decoder"]["config_dict"]["hidden_act"] = "gelu"
    elif fault == "missing":
        del w["transf_decoder._decoder.layers.1.second_sub_layer.key_net.bias"]
    elif fault == "built_encoder":
        cfg["transf_decoder"]["encoder"] = True
    elif fault == "final_norm":
        cfg["transf_decoder"]["pre_ln_final_layer_norm"] = False
    elif fault == "head":
        cfg["head"]["_target_"] = "nemo.collections.asr.parts.submodules.token_classifier.SequenceClassifier"
    elif fault == "prompt_tokenizer":
        cfg["tokenizer"]["custom_tokenizer"]["_target_"] = \
            "nemo.collections.common.tokenizers.aggregate_tokenizer.AggregateTokenizer"
    elif fault == "transf_encoder":
        cfg["transf_encoder"]["num_layers"] = 2
    elif fault:
        raise SystemExit(f"unknown fault {fault}")
    write_nemo(os.path.join(out, "ckpt"), cfg, w, files)
    if fault == "header":
        cut_weights(os.path.join(out, "ckpt"))
    if fault:
        return
    pcm = test_audio(2.0)
    save(os.path.join(out, "pcm.f32"), pcm)
    w64 = {k: np.asarray(v, dtype=np.float64) for k, v in w.items()}
    mel = nemo_front_end(pcm, fb.astype(np.float32).astype(np.float64), window.astype(np.float32))
    save(os.path.join(out, "ref_mel.f32"), mel)
    enc = fastconformer_encoder(w64, c, mel, xscaling=True)
    save(os.path.join(out, "ref_enc.f32"), enc)
    prompt = [pieces.index(p) for p in CANARY_PROMPT]
    eot = pieces.index("<|endoftext|>")
    tokens, margins = [], []
    logits = transformer_decoder(w64, c, enc, prompt)
    save(os.path.join(out, "ref_logits0.f32"), logits)
    for _ in range(12):
        s = np.sort(logits)
        margins.append(s[-1] - s[-2])
        tok = int(np.argmax(logits))
        if tok == eot:
            break
        tokens.append(tok)
        logits = transformer_decoder(w64, c, enc, prompt + tokens)
    save(os.path.join(out, "ref_tokens.i32"), np.array(tokens, dtype=np.int32), "<i4")
    save(os.path.join(out, "ref_margins.f32"), np.array(margins))


# ---- Qwen3-ASR (Qwen-Omni audio encoder + Qwen3 decoder) ----

QWEN = dict(n_mels=32, conv=8, ad=32, aheads=4, alayers=2, d=32, heads=4, kv_heads=2, head_dim=16, layers=2,
            ff=64, vocab=280, n_window=50, n_window_infer=800)
QWEN_SPECIAL = {"<|endoftext|>": 270, "<|im_start|>": 271, "<|im_end|>": 272, "<|audio_start|>": 273,
                "<|audio_end|>": 274, "<|audio_pad|>": 275}


def qwen_mel(pcm, filters):
    """WhisperFeatureExtractor on the unpadded audio: reflect-padded centred
    frames, periodic Hann, power spectrum through the Slaney filters, log10
    floored at 1e-10, the last frame dropped, clamped to 8 below the maximum,
    (x + 4) / 4. Bands first."""
    x = np.pad(pcm.astype(np.float64), 200, mode="reflect")
    win = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 400)
    n = pcm.size // 160
    frames = np.stack([x[i * 160:i * 160 + 400] * win for i in range(n)])
    mel = np.log10(np.maximum(filters @ (np.abs(np.fft.rfft(frames, axis=1)) ** 2).T, 1e-10))
    mel = np.maximum(mel, mel.max() - 8.0)
    return (mel + 4.0) / 4.0


def qwen_audio_encoder(w, c, mel):
    """Qwen3-Omni's audio encoder: 100-frame chunks through three stride-2
    convolutions with GELU, the flattened channels x frequencies projected,
    sinusoidal positions restarted per chunk, pre-norm transformer layers
    whose attention stays inside windows of n_window_infer / (2 n_window)
    chunks' tokens (104 tokens, 8 s, with the published 50 / 800), then
    ln_post, proj1, GELU, proj2."""
    a = "thinker.audio_tower."
    toks = []
    n_chunks = (mel.shape[1] + 99) // 100
    half = c["ad"] // 2
    inv = np.exp(-math.log(10000.0) / (half - 1) * np.arange(half))
    for ch in range(n_chunks):
        # A short last chunk is padded with zero frames to 100, as the
        # encoder batches its chunks, and keeps the tokens of its own frames.
        part = mel[:, ch * 100:(ch + 1) * 100]
        keep = (part.shape[1] - 1) // 8 + 1
        x = np.pad(part, ((0, 0), (0, 100 - part.shape[1])))[None]
        for i in (1, 2, 3):
            x = gelu(conv2d(x, w[f"{a}conv2d{i}.weight"], w[f"{a}conv2d{i}.bias"], 2, 1))
        C, F, T = x.shape
        x = x.transpose(2, 0, 1).reshape(T, C * F) @ w[a + "conv_out.weight"].T
        pos = np.arange(T)[:, None] * inv[None]
        toks.append((x + np.concatenate([np.sin(pos), np.cos(pos)], 1))[:keep])
    x = np.concatenate(toks)
    # The windows the encoder's cu_seqlens cut: full windows of the kept
    # tokens, then the rest.
    win = (c["n_window_infer"] // (2 * c["n_window"])) * ((100 - 1) // 8 + 1)
    blocks = np.arange(len(x)) // win
    outside = np.where(blocks[:, None] == blocks[None, :], 0.0, -np.inf)
    for i in range(c["alayers"]):
        s = f"{a}layers.{i}."
        sub = {k[len(s + "self_attn."):]: v for k, v in w.items() if k.startswith(s + "self_attn.")}
        h = layer_norm(x, w[s + "self_attn_layer_norm.weight"], w[s + "self_attn_layer_norm.bias"])
        hd = c["ad"] // c["aheads"]
        q = (h @ sub["q_proj.weight"].T + sub["q_proj.bias"]).reshape(len(h), c["aheads"], hd)
        k = (h @ sub["k_proj.weight"].T + sub["k_proj.bias"]).reshape(len(h), c["aheads"], hd)
        v = (h @ sub["v_proj.weight"].T + sub["v_proj.bias"]).reshape(len(h), c["aheads"], hd)
        att = softmax(np.einsum("ihd,jhd->hij", q, k) / math.sqrt(hd) + outside)
        o = np.einsum("hij,jhd->ihd", att, v).reshape(len(h), c["ad"])
        x = x + o @ sub["out_proj.weight"].T + sub["out_proj.bias"]
        h = layer_norm(x, w[s + "final_layer_norm.weight"], w[s + "final_layer_norm.bias"])
        x = x + gelu(h @ w[s + "fc1.weight"].T + w[s + "fc1.bias"]) @ w[s + "fc2.weight"].T + w[s + "fc2.bias"]
    x = layer_norm(x, w[a + "ln_post.weight"], w[a + "ln_post.bias"])
    x = gelu(x @ w[a + "proj1.weight"].T + w[a + "proj1.bias"])
    return x @ w[a + "proj2.weight"].T + w[a + "proj2.bias"]


def qwen3_decoder(w, c, x, eps=1e-6, theta=1000000.0):
    """Qwen3's decoder over input embeddings at positions 0, 1, ...: RMS
    norms, per-head query and key norms, rotate-half RoPE, grouped-query
    causal attention, SwiGLU. Logits of the last position."""
    def rms(v, g):
        return v / np.sqrt((v * v).mean(-1, keepdims=True) + eps) * g
    T, hd, nh, nkv = len(x), c["head_dim"], c["heads"], c["kv_heads"]
    inv = theta ** (-np.arange(0, hd, 2) / hd)
    ang = np.arange(T)[:, None] * inv[None]
    cos, sin = np.cos(np.concatenate([ang, ang], 1))[:, None], np.sin(np.concatenate([ang, ang], 1))[:, None]

    def rope(v):
        rot = np.concatenate([-v[..., hd // 2:], v[..., :hd // 2]], -1)
        return v * cos + rot * sin
    m = "thinker.model."
    for i in range(c["layers"]):
        s = f"{m}layers.{i}."
        h = rms(x, w[s + "input_layernorm.weight"])
        q = rope(rms((h @ w[s + "self_attn.q_proj.weight"].T).reshape(T, nh, hd), w[s + "self_attn.q_norm.weight"]))
        k = rope(rms((h @ w[s + "self_attn.k_proj.weight"].T).reshape(T, nkv, hd), w[s + "self_attn.k_norm.weight"]))
        v = (h @ w[s + "self_attn.v_proj.weight"].T).reshape(T, nkv, hd)
        k, v = np.repeat(k, nh // nkv, 1), np.repeat(v, nh // nkv, 1)
        sc = np.einsum("ihd,jhd->hij", q, k) / math.sqrt(hd) + np.triu(np.full((T, T), -np.inf), 1)
        o = np.einsum("hij,jhd->ihd", softmax(sc), v).reshape(T, nh * hd)
        x = x + o @ w[s + "self_attn.o_proj.weight"].T
        h = rms(x, w[s + "post_attention_layernorm.weight"])
        x = x + (silu(h @ w[s + "mlp.gate_proj.weight"].T) * (h @ w[s + "mlp.up_proj.weight"].T)) @ \
            w[s + "mlp.down_proj.weight"].T
    return rms(x, w[m + "norm.weight"])[-1] @ w["thinker.lm_head.weight"].T


def qwen3_asr(out, fault):
    c = QWEN
    ck = os.path.join(out, "ckpt")
    os.makedirs(ck, exist_ok=True)
    rng = np.random.default_rng(17)
    w = {}
    a = "thinker.audio_tower."
    C, ad, nm = c["conv"], c["ad"], c["n_mels"]

    def rnd(*shape, scale=1.0):
        return scale * rng.standard_normal(shape) / math.sqrt(int(np.prod(shape[1:])))
    w[a + "conv2d1.weight"] = rnd(C, 1, 3, 3)
    w[a + "conv2d2.weight"] = rnd(C, C, 3, 3)
    w[a + "conv2d3.weight"] = rnd(C, C, 3, 3)
    for i in (1, 2, 3):
        w[f"{a}conv2d{i}.bias"] = 0.1 * rng.standard_normal(C)
    w[a + "conv_out.weight"] = rnd(ad, C * (nm // 8))
    for i in range(c["alayers"]):
        s = f"{a}layers.{i}."
        for n in ("self_attn_layer_norm", "final_layer_norm"):
            w[s + n + ".weight"] = 1.0 + 0.1 * rng.standard_normal(ad)
            w[s + n + ".bias"] = 0.1 * rng.standard_normal(ad)
        for n in ("q_proj", "k_proj", "v_proj", "out_proj"):
            w[f"{s}self_attn.{n}.weight"] = rnd(ad, ad)
            w[f"{s}self_attn.{n}.bias"] = 0.1 * rng.standard_normal(ad)
        w[s + "fc1.weight"] = rnd(4 * ad, ad)
        w[s + "fc1.bias"] = 0.1 * rng.standard_normal(4 * ad)
        w[s + "fc2.weight"] = rnd(ad, 4 * ad)
        w[s + "fc2.bias"] = 0.1 * rng.standard_normal(ad)
    w[a + "ln_post.weight"] = 1.0 + 0.1 * rng.standard_normal(ad)
    w[a + "ln_post.bias"] = 0.1 * rng.standard_normal(ad)
    w[a + "proj1.weight"] = rnd(ad, ad)
    w[a + "proj1.bias"] = 0.1 * rng.standard_normal(ad)
    w[a + "proj2.weight"] = rnd(c["d"], ad)
    w[a + "proj2.bias"] = 0.1 * rng.standard_normal(c["d"])
    m, D, hd = "thinker.model.", c["d"], c["head_dim"]
    w[m + "embed_tokens.weight"] = rng.standard_normal((c["vocab"], D))
    w[m + "norm.weight"] = 1.0 + 0.1 * rng.standard_normal(D)
    w["thinker.lm_head.weight"] = 2.0 * rnd(c["vocab"], D)
    for i in range(c["layers"]):
        s = f"{m}layers.{i}."
        w[s + "input_layernorm.weight"] = 1.0 + 0.1 * rng.standard_normal(D)
        w[s + "post_attention_layernorm.weight"] = 1.0 + 0.1 * rng.standard_normal(D)
        w[s + "self_attn.q_proj.weight"] = rnd(c["heads"] * hd, D)
        w[s + "self_attn.k_proj.weight"] = rnd(c["kv_heads"] * hd, D)
        w[s + "self_attn.v_proj.weight"] = rnd(c["kv_heads"] * hd, D)
        w[s + "self_attn.o_proj.weight"] = rnd(D, c["heads"] * hd)
        w[s + "self_attn.q_norm.weight"] = 1.0 + 0.1 * rng.standard_normal(hd)
        w[s + "self_attn.k_norm.weight"] = 1.0 + 0.1 * rng.standard_normal(hd)
        w[s + "mlp.gate_proj.weight"] = rnd(c["ff"], D)
        w[s + "mlp.up_proj.weight"] = rnd(c["ff"], D)
        w[s + "mlp.down_proj.weight"] = rnd(D, c["ff"])
    w = {k: np.asarray(v, dtype=np.float32) for k, v in w.items()}
    # The key tree of the published config.json (the Qwen3-Omni thinker's
    # layout: audio_config and text_config under thinker_config); the sizes
    # are the fixture's, the training-only numbers random.
    r = np.random.default_rng(71)
    audio_cfg = {"_attn_implementation_autoset": True, "activation_dropout": 0.0, "activation_function": "gelu",
                 "attention_dropout": 0.0, "conv_chunksize": int(r.integers(100, 1000)), "d_model": ad,
                 "downsample_hidden_size": C, "dropout": 0.0, "encoder_attention_heads": c["aheads"],
                 "encoder_ffn_dim": 4 * ad, "encoder_layers": c["alayers"], "initializer_range": 0.02,
                 "max_source_positions": 1500, "model_type": "qwen3_asr_audio_encoder", "n_window": c["n_window"],
                 "n_window_infer": c["n_window_infer"], "num_hidden_layers": c["alayers"], "num_mel_bins": nm,
                 "output_dim": D, "scale_embedding": False, "torch_dtype": "bfloat16"}
    text_cfg = {"attention_bias": False, "attention_dropout": 0.0, "bos_token_id": QWEN_SPECIAL["<|endoftext|>"],
                "eos_token_id": QWEN_SPECIAL["<|im_end|>"], "head_dim": hd, "hidden_act": "silu", "hidden_size": D,
                "initializer_range": 0.02, "intermediate_size": c["ff"], "max_position_embeddings": 65536,
                "model_type": "qwen3_asr_text", "num_attention_heads": c["heads"], "num_hidden_layers": c["layers"],
                "num_key_value_heads": c["kv_heads"], "rms_norm_eps": 1e-6,
                "rope_scaling": {"interleaved": True, "mrope_interleaved": True, "mrope_section": [4, 2, 2],
                                 "rope_type": "default", "type": "default"},
                "rope_theta": 1000000.0, "sliding_window": None, "tie_word_embeddings": False,
                "torch_dtype": "bfloat16", "use_cache": True, "use_sliding_window": False, "vocab_size": c["vocab"]}
    cfg = {"architectures": ["Qwen3ASRForConditionalGeneration"], "model_type": "qwen3_asr",
           "support_languages": ["Chinese", "English", "Cantonese", "German"],
           "thinker_config": {"audio_config": audio_cfg, "text_config": text_cfg,
                              "audio_token_id": QWEN_SPECIAL["<|audio_pad|>"],
                              "audio_start_token_id": QWEN_SPECIAL["<|audio_start|>"],
                              "audio_end_token_id": QWEN_SPECIAL["<|audio_end|>"], "initializer_range": 0.02,
                              "model_type": "qwen3_asr_thinker", "position_id_per_seconds": 13,
                              "torch_dtype": "bfloat16", "user_token_id": 20},
           "torch_dtype": "bfloat16", "transformers_version": "4.57.0", "_name_or_path": "random/qwen3-asr-test"}
    pre = {"chunk_length": 30, "dither": 0.0, "feature_extractor_type": "WhisperFeatureExtractor", "feature_size": nm,
           "hop_length": 160, "n_fft": 400, "n_samples": 480000, "nb_max_frames": 3000, "padding_side": "right",
           "padding_value": 0.0, "processor_class": "Qwen3ASRProcessor", "return_attention_mask": True,
           "sampling_rate": 16000}
    vocab, _, _ = whisper_vocab()
    vocab = {p: i for p, i in vocab.items() if i < 268}
    tok_cfg = {"added_tokens_decoder": {str(i): {"content": t, "special": True} for t, i in QWEN_SPECIAL.items()}}
    if hf_fault(fault, w, audio_cfg, pre, "thinker.audio_tower.layers.0.self_attn.k_norm.weight", (c["ad"] // c["aheads"],)):
        pass
    elif fault == "sliding":
        text_cfg["use_sliding_window"] = True
        text_cfg["sliding_window"] = 64
    elif fault == "model_type":
        cfg["model_type"] = "whisper"
    elif fault == "bias":
        w["thinker.model.layers.0.self_attn.q_proj.bias"] = np.zeros(c["heads"] * hd, np.float32)
    elif fault == "window":
        audio_cfg["n_window"] = 100
    elif fault == "width":
        audio_cfg["output_dim"] = 2 * D
    elif fault == "rope":
        text_cfg["rope_scaling"] = {"rope_type": "yarn", "factor": 4.0}
    elif fault == "missing":
        del w["thinker.model.layers.1.self_attn.k_norm.weight"]
    elif fault == "layers":
        audio_cfg["num_hidden_layers"] = c["alayers"] + 1
    elif fault:
        raise SystemExit(f"unknown fault {fault}")
    write_hf_checkpoint(ck, w, {"config.json": cfg, "preprocessor_config.json": pre, "vocab.json": vocab,
                                "tokenizer_config.json": tok_cfg}, ["t h", "th e"])
    break_written_hf(ck, fault)
    if fault:
        return
    # 11.3 s: one full window of 104 tokens, then 43 more (the last chunk a
    # partial one), so that windowed and whole-audio attention differ.
    pcm = test_audio(11.3)
    save(os.path.join(out, "pcm.f32"), pcm)
    w64 = {k: v.astype(np.float64) for k, v in w.items()}
    mel = qwen_mel(pcm, slaney_mel_filters(nm, 400, 16000))
    save(os.path.join(out, "ref_mel.f32"), mel)
    audio = qwen_audio_encoder(w64, c, mel)
    save(os.path.join(out, "ref_audio.f32"), audio)
    sp = QWEN_SPECIAL
    prompt = [sp["<|im_start|>"], 10, 20, sp["<|audio_start|>"]] + [sp["<|audio_pad|>"]] * len(audio) + \
        [sp["<|audio_end|>"], sp["<|im_end|>"], 30, sp["<|im_start|>"], 40, 50]
    save(os.path.join(out, "ref_prompt.i32"), np.array(prompt, dtype=np.int32), "<i4")
    emb = w64[m + "embed_tokens.weight"]
    x = emb[prompt]
    x[np.array(prompt) == sp["<|audio_pad|>"]] = audio
    tokens, rows = [], []
    for _ in range(6):
        lg = qwen3_decoder(w64, c, x)
        rows.append(lg)
        tok = int(np.argmax(lg))
        tokens.append(tok)
        x = np.concatenate([x, emb[tok][None]])
    save(os.path.join(out, "ref_tokens.i32"), np.array(tokens, dtype=np.int32), "<i4")
    save(os.path.join(out, "ref_logits.f32"), np.array(rows))


FAMILIES = {"whisper": whisper, "whisper_window": whisper_window, "parakeet": parakeet, "canary": canary, "qwen3_asr": qwen3_asr}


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
    ap.add_argument("family", choices=sorted(FAMILIES))
    ap.add_argument("dir")
    ap.add_argument("--break", dest="fault", default="")
    a = ap.parse_args(argv)
    FAMILIES[a.family](a.dir, a.fault)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
