#!/usr/bin/python3
"""Converts a Whisper checkpoint in the Hugging Face layout to the Whisper
family's own model file (the "lmgg" container, not GGUF).

    convert_whisper.py CHECKPOINT_DIR OUT.bin [--type f32|f16|q8_0]

CHECKPOINT_DIR holds the files as published for WhisperForConditionalGeneration:
config.json, model.safetensors (or model.safetensors.index.json and its
shards), the tokenizer (tokenizer.json, or vocab.json with added_tokens.json)
and preprocessor_config.json. The mel filterbank is the one the preprocessor
config stores ("mel_filters"), or else Slaney-normalised triangles on the
Slaney mel scale from 0 Hz to half the sampling rate, as the feature
extractor builds them. --type f16 stores the matrices and convolutions in
16-bit floats (the published ggml files' layout); q8_0 stores the matrices
in ggml's Q8_0 (the engine's 8-bit products) and the convolutions in 16-bit
floats; f32 keeps every weight as it is. Positions, norms and biases stay
F32 in every type. A checkpoint the engine cannot run the same way (another
activation, scaled embeddings, an untied output projection, a front end of
other framing, a key of the config or a tensor the converter does not know)
is refused with the reason; the keys known not to change the computation
are named in the script, each with why.

The container has no place for keys, so the source is not recorded in it:
the converter prints it. Needs python3-numpy.
"""
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import converter_cli  # noqa: E402
from checkpoint_check import HF_IGNORED, TRAINING_ONLY, Tensors, check_keys  # noqa: E402
from convert_embedding_model import Fail, q8_0, read_safetensors  # noqa: E402

MAGIC = 0x67676D6C
TYPE_F32, TYPE_F16, TYPE_Q8_0 = 0, 1, 8
# The file's weight type (ggml's ftype) per --type.
FTYPE = {"f32": 0, "f16": 1, "q8_0": 7}

# config.json: key -> what the converter does with it.
WHISPER_KEYS = {
    "model_type": "checked: \"whisper\"", "d_model": "mapped: the width",
    "encoder_layers": "mapped: the encoder's blocks", "decoder_layers": "mapped: the decoder's blocks",
    "encoder_attention_heads": "mapped: the encoder's heads", "decoder_attention_heads": "mapped: the decoder's heads",
    "encoder_ffn_dim": "checked: 4 x d_model", "decoder_ffn_dim": "checked: 4 x d_model",
    "num_mel_bins": "mapped: the mel bands", "max_source_positions": "mapped: the encoder's positions",
    "max_target_positions": "mapped: the decoder's positions", "vocab_size": "mapped: the output width",
    "activation_function": "checked: GELU", "scale_embedding": "checked: false",
    "_name_or_path": "mapped: the source's name the converter prints",
    "architectures": "the library class; model_type and the weights are checked",
    "num_hidden_layers": "checked: encoder_layers", "is_encoder_decoder": "checked: true",
    "tie_word_embeddings": "checked: true (the output projection is the token embedding)",
}
WHISPER_IGNORED = dict(HF_IGNORED, **{
    "dropout": TRAINING_ONLY, "attention_dropout": TRAINING_ONLY, "activation_dropout": TRAINING_ONLY,
    "encoder_layerdrop": TRAINING_ONLY, "decoder_layerdrop": TRAINING_ONLY,
    "apply_spec_augment": "augmentation, " + TRAINING_ONLY,
    **{k: "augmentation, " + TRAINING_ONLY for k in ("mask_time_prob", "mask_time_length", "mask_time_min_masks",
                                                     "mask_feature_prob", "mask_feature_length",
                                                     "mask_feature_min_masks")},
    "use_weighted_layer_sum": "the audio-classification head, which the file does not hold",
    "classifier_proj_size": "the audio-classification head, which the file does not hold",
    "median_filter_width": "the library's word timing filter; the engine times words its own way",
    "max_length": "a generation limit; the engine's decoder has its own",
    "suppress_tokens": "generation settings; the engine's decoder suppresses the published tokens itself",
    "begin_suppress_tokens": "generation settings; the engine's decoder suppresses the published tokens itself",
    "forced_decoder_ids": "the prompt of the library's generation; the engine builds its own prompt",
})
# preprocessor_config.json: key -> what the converter does with it.
FEATURE_EXTRACTOR_KEYS = {"sampling_rate": "checked: 16 kHz", "n_fft": "checked: 400", "hop_length": "checked: 160",
                          "feature_size": "checked: num_mel_bins", "dither": "checked: 0",
                          "mel_filters": "mapped: the filterbank"}
FEATURE_EXTRACTOR_IGNORED = {
    "feature_extractor_type": "the library class; the framing keys are checked",
    "processor_class": "the library class of the processor",
    "chunk_length": "the 30 s window the engine pads to itself",
    "n_samples": "the 30 s window the engine pads to itself",
    "nb_max_frames": "the 30 s window the engine pads to itself",
    "padding_value": "the value batches are padded with", "padding_side": "the side batches are padded on",
    "return_attention_mask": "an output option of the library",
}


def check_feature_extractor(pre, n_mels):
    """A Whisper-style feature extractor config the engine's front end
    computes the same: 16 kHz, 400-point frames every 160 samples, n_mels
    bands, no dither."""
    check_keys(pre, "preprocessor_config.json", FEATURE_EXTRACTOR_KEYS, FEATURE_EXTRACTOR_IGNORED)
    for k, v in {"sampling_rate": 16000, "n_fft": 400, "hop_length": 160, "feature_size": n_mels, "dither": 0.0}.items():
        if pre.get(k, v) != v:
            raise Fail(f"preprocessor_config.json has {k} = {pre.get(k)}; the engine's front end takes {v}")


def load_json(path, what):
    if not os.path.isfile(path):
        raise Fail(f"the checkpoint has no {what} ({os.path.basename(path)})")
    try:
        return json.load(open(path, encoding="utf-8"))
    except (ValueError, UnicodeDecodeError) as e:
        raise Fail(f"{os.path.basename(path)} is not JSON: {e}")


def load_checkpoint_weights(d):
    for name in ("model.safetensors", "model.safetensors.index.json"):
        p = os.path.join(d, name)
        if os.path.isfile(p):
            return read_safetensors(p)
    if os.path.isfile(os.path.join(d, "pytorch_model.bin")):
        raise Fail("the checkpoint holds only pytorch_model.bin; this converter reads the safetensors files")
    raise Fail("the checkpoint has no model.safetensors")


def byte_decoder():
    """The inverse of the byte-level tokenizers' byte-to-character table."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("\xa1"), ord("\xac") + 1)) + \
        list(range(ord("\xae"), ord("\xff") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {chr(c): b for b, c in zip(bs, cs)}


def vocabulary(d, n_vocab):
    """Token id to raw bytes: the byte-level pieces decoded, added tokens as
    they are written."""
    tj = os.path.join(d, "tokenizer.json")
    if os.path.isfile(tj):
        tok = load_json(tj, "tokenizer")
        model = tok.get("model") or {}
        if model.get("type") not in (None, "BPE") or not isinstance(model.get("vocab"), dict):
            raise Fail("tokenizer.json is not a byte-level BPE tokenizer")
        pieces = model["vocab"]
        added = {a["content"]: a["id"] for a in tok.get("added_tokens", [])}
    else:
        pieces = load_json(os.path.join(d, "vocab.json"), "tokenizer (tokenizer.json or vocab.json)")
        ap = os.path.join(d, "added_tokens.json")
        added = load_json(ap, "added tokens") if os.path.isfile(ap) else {}
    dec = byte_decoder()
    by_id = {}
    for text, i in pieces.items():
        if text in added:
            continue
        try:
            by_id[int(i)] = bytes(dec[c] for c in text)
        except KeyError:
            raise Fail(f"the vocabulary piece {text!r} is not byte-level BPE text")
    for text, i in added.items():
        by_id[int(i)] = text.encode("utf-8")
    if not by_id:
        raise Fail("the tokenizer holds no tokens")
    top = max(by_id)
    if min(by_id) < 0 or top >= n_vocab:
        raise Fail(f"the tokenizer has token id {top}, beyond the model's {n_vocab} outputs")
    for name in ("<|endoftext|>", "<|startoftranscript|>"):
        if name.encode() not in by_id.values():
            raise Fail(f"the tokenizer has no {name} token")
    return [by_id.get(i, b"") for i in range(top + 1)]


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    mel = 3.0 * f / 200.0
    return np.where(f >= 1000.0, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0), mel)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m >= 15.0, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)), 200.0 * m / 3.0)


def slaney_filters(n_mels, n_fft, rate):
    bins = n_fft // 2 + 1
    freqs = np.linspace(0.0, rate / 2.0, bins)
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(rate / 2.0), n_mels + 2))
    out = np.zeros((n_mels, bins))
    for k in range(n_mels):
        lo, mid, hi = edges[k], edges[k + 1], edges[k + 2]
        rise = (freqs - lo) / (mid - lo)
        fall = (hi - freqs) / (hi - mid)
        out[k] = np.maximum(0.0, np.minimum(rise, fall)) * (2.0 / (hi - lo))
    return out.astype(np.float32)


def front_end(d, n_mels):
    pre = load_json(os.path.join(d, "preprocessor_config.json"), "preprocessor config")
    check_feature_extractor(pre, n_mels)
    bins = 201
    if "mel_filters" in pre:
        try:
            fb = np.asarray(pre["mel_filters"], dtype=np.float32)
        except (TypeError, ValueError):
            raise Fail("the preprocessor's mel_filters are not a table of numbers")
        if fb.shape == (bins, n_mels):
            fb = fb.T
        if fb.shape != (n_mels, bins):
            raise Fail(f"the preprocessor's mel_filters have the shape {list(fb.shape)}, not {n_mels} x {bins}")
        return np.ascontiguousarray(fb)
    return slaney_filters(n_mels, 400, 16000)


class Weights(Tensors):
    def __init__(self, w):
        super().__init__({(k[len("model."):] if k.startswith("model.") else k): v for k, v in w.items()},
                         ignorable={"embed_positions.position_ids": "position indices the library keeps as a "
                                                                    "buffer"})

    get = Tensors.take


def model_tensors(cfg, w):
    """(name, array, kind) in the loader's order; kind is "w" for matrices,
    "c" for convolutions and "f" for what stays 32-bit."""
    s, nm = cfg["d_model"], cfg["num_mel_bins"]
    ff_e, ff_d = cfg["encoder_ffn_dim"], cfg["decoder_ffn_dim"]
    ctx_a, ctx_t, nv = cfg["max_source_positions"], cfg["max_target_positions"], cfg["vocab_size"]
    out = [("encoder.positional_embedding", w.get("encoder.embed_positions.weight", [ctx_a, s]), "f"),
           ("encoder.conv1.weight", w.get("encoder.conv1.weight", [s, nm, 3]), "c"),
           ("encoder.conv1.bias", w.get("encoder.conv1.bias", [s]).reshape(s, 1), "f"),
           ("encoder.conv2.weight", w.get("encoder.conv2.weight", [s, s, 3]), "c"),
           ("encoder.conv2.bias", w.get("encoder.conv2.bias", [s]).reshape(s, 1), "f"),
           ("encoder.ln_post.weight", w.get("encoder.layer_norm.weight", [s]), "f"),
           ("encoder.ln_post.bias", w.get("encoder.layer_norm.bias", [s]), "f")]

    def attention(dst, src, cross=False):
        a = "cross_attn" if cross else "attn"
        return [(f"{dst}.{a}_ln.weight", w.get(f"{src}_layer_norm.weight", [s]), "f"),
                (f"{dst}.{a}_ln.bias", w.get(f"{src}_layer_norm.bias", [s]), "f"),
                (f"{dst}.{a}.out.weight", w.get(f"{src}.out_proj.weight", [s, s]), "w"),
                (f"{dst}.{a}.out.bias", w.get(f"{src}.out_proj.bias", [s]), "f"),
                (f"{dst}.{a}.query.weight", w.get(f"{src}.q_proj.weight", [s, s]), "w"),
                (f"{dst}.{a}.query.bias", w.get(f"{src}.q_proj.bias", [s]), "f"),
                (f"{dst}.{a}.key.weight", w.get(f"{src}.k_proj.weight", [s, s]), "w"),
                (f"{dst}.{a}.value.weight", w.get(f"{src}.v_proj.weight", [s, s]), "w"),
                (f"{dst}.{a}.value.bias", w.get(f"{src}.v_proj.bias", [s]), "f")]

    def mlp(dst, src, ff):
        return [(f"{dst}.mlp_ln.weight", w.get(f"{src}.final_layer_norm.weight", [s]), "f"),
                (f"{dst}.mlp_ln.bias", w.get(f"{src}.final_layer_norm.bias", [s]), "f"),
                (f"{dst}.mlp.0.weight", w.get(f"{src}.fc1.weight", [ff, s]), "w"),
                (f"{dst}.mlp.0.bias", w.get(f"{src}.fc1.bias", [ff]), "f"),
                (f"{dst}.mlp.2.weight", w.get(f"{src}.fc2.weight", [s, ff]), "w"),
                (f"{dst}.mlp.2.bias", w.get(f"{src}.fc2.bias", [s]), "f")]

    for i in range(cfg["encoder_layers"]):
        src = f"encoder.layers.{i}"
        out += attention(f"encoder.blocks.{i}", f"{src}.self_attn") + mlp(f"encoder.blocks.{i}", src, ff_e)
    embed = w.get("decoder.embed_tokens.weight", [nv, s])
    out += [("decoder.positional_embedding", w.get("decoder.embed_positions.weight", [ctx_t, s]), "f"),
            ("decoder.token_embedding.weight", embed, "w"),
            ("decoder.ln.weight", w.get("decoder.layer_norm.weight", [s]), "f"),
            ("decoder.ln.bias", w.get("decoder.layer_norm.bias", [s]), "f")]
    for i in range(cfg["decoder_layers"]):
        src, dst = f"decoder.layers.{i}", f"decoder.blocks.{i}"
        out += attention(dst, f"{src}.self_attn") + mlp(dst, src, ff_d)
        out += attention(dst, f"{src}.encoder_attn", cross=True)
    if "proj_out.weight" in w:
        proj = w.get("proj_out.weight", [nv, s])
        if not np.array_equal(proj, embed):
            raise Fail("proj_out.weight differs from the token embedding; the engine's output projection is the "
                       "token embedding")
    w.refuse_leftovers()
    return out


def check_config(cfg):
    if cfg.get("model_type") != "whisper":
        raise Fail(f"config.json describes a {cfg.get('model_type')!r} model, not a Whisper one")
    check_keys(cfg, "config.json", WHISPER_KEYS, WHISPER_IGNORED)
    if not cfg.get("tie_word_embeddings", True) or not cfg.get("is_encoder_decoder", True):
        raise Fail("the checkpoint unties its output projection or is not an encoder-decoder")
    if cfg.get("num_hidden_layers", cfg.get("encoder_layers")) != cfg.get("encoder_layers"):
        raise Fail("num_hidden_layers differs from encoder_layers")
    need = ["d_model", "encoder_layers", "decoder_layers", "encoder_attention_heads", "decoder_attention_heads",
            "encoder_ffn_dim", "decoder_ffn_dim", "num_mel_bins", "max_source_positions", "max_target_positions",
            "vocab_size"]
    missing = [k for k in need if not isinstance(cfg.get(k), int) or cfg[k] <= 0]
    if missing:
        raise Fail(f"config.json lacks {', '.join(missing)}")
    s = cfg["d_model"]
    if cfg.get("activation_function", "gelu") != "gelu":
        raise Fail(f"the activation is {cfg['activation_function']}; the engine's blocks use GELU")
    if cfg.get("scale_embedding", False):
        raise Fail("the checkpoint scales its embeddings; the engine does not")
    for k in ("encoder_ffn_dim", "decoder_ffn_dim"):
        if cfg[k] != 4 * s:
            raise Fail(f"{k} is {cfg[k]}; the engine's blocks are 4 x d_model = {4 * s} wide")
    for k in ("encoder_attention_heads", "decoder_attention_heads"):
        if s % cfg[k]:
            raise Fail(f"d_model {s} does not split into {cfg[k]} heads")
    if cfg["max_source_positions"] * 2 > 3000:
        raise Fail(f"max_source_positions {cfg['max_source_positions']} is more than a 30 s window holds")


def convert(d, out_path, want):
    cfg = load_json(os.path.join(d, "config.json"), "config.json")
    check_config(cfg)
    filters = front_end(d, cfg["num_mel_bins"])
    vocab = vocabulary(d, cfg["vocab_size"])
    tensors = model_tensors(cfg, Weights(load_checkpoint_weights(d)))
    s = cfg["d_model"]
    if want == "q8_0" and s % 32:
        raise Fail(f"d_model {s} does not split into Q8_0's blocks of 32; convert with --type f16")
    head = [cfg["vocab_size"], cfg["max_source_positions"], s, cfg["encoder_attention_heads"],
            cfg["encoder_layers"], cfg["max_target_positions"], s, cfg["decoder_attention_heads"],
            cfg["decoder_layers"], cfg["num_mel_bins"], FTYPE[want]]
    tmp = out_path + ".part"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<I", MAGIC) + struct.pack("<11i", *head))
        f.write(struct.pack("<ii", *filters.shape) + filters.astype("<f4").tobytes())
        f.write(struct.pack("<i", len(vocab)))
        for t in vocab:
            f.write(struct.pack("<i", len(t)) + t)
        for name, a, kind in tensors:
            if want == "q8_0" and kind == "w":
                ty, data = TYPE_Q8_0, q8_0(a)
            elif want != "f32" and kind in ("w", "c"):
                ty, data = TYPE_F16, a.astype("<f2").tobytes()
            else:
                ty, data = TYPE_F32, a.astype("<f4").tobytes()
            ne = list(reversed(a.shape))
            nb = name.encode()
            f.write(struct.pack("<iii", len(ne), len(nb), ty))
            f.write(struct.pack(f"<{len(ne)}i", *ne) + nb + data)
    os.replace(tmp, out_path)
    return cfg


def describe(d, out, type="f16"):
    cfg = convert(d, out, type)
    src = cfg.get("_name_or_path") or os.path.basename(os.path.abspath(d))
    return f"{src} ({type}, {cfg['encoder_layers']} + {cfg['decoder_layers']} layers, d_model {cfg['d_model']})"


def main(argv):
    return converter_cli.run("convert_whisper", __doc__, argv, describe, [("--type", ["f32", "f16", "q8_0"], "f16")])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
