#!/usr/bin/python3
"""Converts a Parakeet transducer (NeMo's EncDecRNNTBPEModel: FastConformer
encoder, TDT or RNN-T decoder) from its published ".nemo" archive to the
Parakeet GGUF the engine loads (keys under "parakeet.").

    convert_parakeet.py MODEL.nemo OUT.gguf

The archive's config must describe what the engine runs: the per-feature
normalised log-mel front end (Hann window, 16 kHz), "dw_striding"
subsampling, relative-position attention, batch-normed convolution modules,
an LSTM prediction network of one or two layers, a ReLU joint and, for TDT,
the durations 0 to 4. Anything else is refused with the reason. The file
records the archive's name and the model class under "general.source.*".
Needs python3-numpy and python3-yaml.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import converter_cli  # noqa: E402
from convert_embedding_model import KV_BOOL, KV_I32, KV_STR, KV_U32, KV_ARR  # noqa: E402
from nemo_archive import Fail, archive_file, read_nemo, sentencepiece_pieces  # noqa: E402

TDT_DURATIONS = [0, 1, 2, 3, 4]


def section(cfg, name):
    v = cfg.get(name)
    if not isinstance(v, dict):
        raise Fail(f"model_config.yaml has no {name} section")
    return v


def expect(value, allowed, what):
    if value not in allowed:
        raise Fail(f"{what} is {value!r}; the engine runs {' or '.join(repr(a) for a in allowed)}")


def front_end(cfg):
    pre = section(cfg, "preprocessor")
    rate = pre.get("sample_rate", cfg.get("sample_rate", 16000))
    expect(rate, [16000], "the sample rate")
    expect(pre.get("normalize", "per_feature"), ["per_feature"], "preprocessor.normalize")
    expect(pre.get("window", "hann"), ["hann"], "preprocessor.window")
    expect(pre.get("log", True), [True], "preprocessor.log")
    expect(pre.get("frame_splicing", 1), [1], "preprocessor.frame_splicing")
    expect(pre.get("mag_power", 2.0), [2.0, 2], "preprocessor.mag_power")
    expect(pre.get("preemph", 0.97), [0.97], "preprocessor.preemph")
    expect(pre.get("log_zero_guard_type", "add"), ["add"], "preprocessor.log_zero_guard_type")
    win = int(round(float(pre.get("window_size", 0.025)) * rate))
    hop = int(round(float(pre.get("window_stride", 0.01)) * rate))
    n_fft = int(pre.get("n_fft") or 2 ** int(np.ceil(np.log2(win))))
    if n_fft & (n_fft - 1) or win > n_fft:
        raise Fail(f"the FFT length {n_fft} is not a power of two holding the {win}-sample window")
    return {"n_mels": int(pre.get("features", 80)), "n_fft": n_fft, "win": win, "hop": hop}


def encoder_settings(cfg, fe):
    enc = section(cfg, "encoder")
    expect(enc.get("subsampling", "dw_striding"), ["dw_striding"], "encoder.subsampling")
    expect(enc.get("self_attention_model", "rel_pos"), ["rel_pos"], "encoder.self_attention_model")
    expect(enc.get("conv_norm_type", "batch_norm"), ["batch_norm"], "encoder.conv_norm_type")
    expect(enc.get("untie_biases", True), [True], "encoder.untie_biases")
    expect(enc.get("causal_downsampling", False), [False], "encoder.causal_downsampling")
    expect(enc.get("subsampling_factor", 8), [8], "encoder.subsampling_factor")
    expect(enc.get("conv_context_size"), [None, "symmetric"], "encoder.conv_context_size")
    if int(enc.get("feat_in", fe["n_mels"])) != fe["n_mels"]:
        raise Fail(f"encoder.feat_in {enc.get('feat_in')} differs from the {fe['n_mels']} mel features")
    d, heads = int(enc["d_model"]), int(enc["n_heads"])
    if d % heads:
        raise Fail(f"d_model {d} does not split into {heads} heads")
    ctx = enc.get("att_context_size") or [-1, -1]
    if isinstance(ctx[0], list):
        ctx = ctx[0]
    return {"d_model": d, "n_heads": heads, "n_layers": int(enc["n_layers"]),
            "ff": int(d * float(enc.get("ff_expansion_factor", 4))),
            "channels": int(enc.get("subsampling_conv_channels", 256) if enc.get("subsampling_conv_channels", -1) != -1
                            else d),
            "kernel": int(enc.get("conv_kernel_size", 31)), "xscaling": bool(enc.get("xscaling", True)),
            "ctx": [int(ctx[0]), int(ctx[1])]}


def take(w, name, shape=None):
    if name not in w:
        raise Fail(f"the weights have no tensor {name}")
    v = np.asarray(w[name], dtype=np.float32)
    if shape is not None and list(v.shape) != list(shape):
        raise Fail(f"{name} has the shape {list(v.shape)}, the config gives {list(shape)}")
    return v


def encoder_tensors(w, e, fe):
    """The FastConformer encoder (with the front end's buffers) under the
    engine's names; the same layout serves every FastConformer family."""
    d, C, k, ff = e["d_model"], e["channels"], e["kernel"], e["ff"]
    hd = d // e["n_heads"]
    bins = fe["n_fft"] // 2 + 1
    t = {}
    if "preprocessor.featurizer.fb" in w:
        t["preprocessor.fb"] = take(w, "preprocessor.featurizer.fb").reshape(fe["n_mels"], bins)
    else:
        raise Fail("the weights have no preprocessor.featurizer.fb (the mel filterbank)")
    t["preprocessor.window"] = take(w, "preprocessor.featurizer.window", [fe["win"]])
    p = "encoder.pre_encode."
    t["encoder.pre.conv.0.weight"] = take(w, p + "conv.0.weight", [C, 1, 3, 3])
    for i, shape in ((2, [C, 1, 3, 3]), (3, [C, C, 1, 1]), (5, [C, 1, 3, 3]), (6, [C, C, 1, 1])):
        t[f"encoder.pre.conv.{i}.weight"] = take(w, f"{p}conv.{i}.weight", shape)
    for i in (0, 2, 3, 5, 6):
        t[f"encoder.pre.conv.{i}.bias"] = take(w, f"{p}conv.{i}.bias", [C])
    f_out = fe["n_mels"]
    for _ in range(3):
        f_out = (f_out - 1) // 2 + 1
    t["encoder.pre.out.weight"] = take(w, p + "out.weight", [d, C * f_out])
    t["encoder.pre.out.bias"] = take(w, p + "out.bias", [d])
    names = [("norm_ff1", "norm_feed_forward1"), ("norm_attn", "norm_self_att"), ("norm_conv", "norm_conv"),
             ("norm_ff2", "norm_feed_forward2"), ("norm_out", "norm_out")]
    for i in range(e["n_layers"]):
        s, g = f"encoder.layers.{i}.", f"encoder.layers.{i}."
        for dst, src in names:
            t[g + dst + ".weight"] = take(w, s + src + ".weight", [d])
            t[g + dst + ".bias"] = take(w, s + src + ".bias", [d])
        for n in ("1", "2"):
            t[f"{g}ff{n}.linear1.weight"] = take(w, f"{s}feed_forward{n}.linear1.weight", [ff, d])
            t[f"{g}ff{n}.linear1.bias"] = take(w, f"{s}feed_forward{n}.linear1.bias", [ff])
            t[f"{g}ff{n}.linear2.weight"] = take(w, f"{s}feed_forward{n}.linear2.weight", [d, ff])
            t[f"{g}ff{n}.linear2.bias"] = take(w, f"{s}feed_forward{n}.linear2.bias", [d])
        for dst, src in (("q", "linear_q"), ("k", "linear_k"), ("v", "linear_v"), ("out", "linear_out")):
            t[f"{g}attn.{dst}.weight"] = take(w, f"{s}self_attn.{src}.weight", [d, d])
            t[f"{g}attn.{dst}.bias"] = take(w, f"{s}self_attn.{src}.bias", [d])
        t[g + "attn.pos.weight"] = take(w, s + "self_attn.linear_pos.weight", [d, d])
        t[g + "attn.pos_bias_u"] = take(w, s + "self_attn.pos_bias_u", [e["n_heads"], hd])
        t[g + "attn.pos_bias_v"] = take(w, s + "self_attn.pos_bias_v", [e["n_heads"], hd])
        t[g + "conv.pw1.weight"] = take(w, s + "conv.pointwise_conv1.weight", [2 * d, d, 1]).reshape(2 * d, d)
        t[g + "conv.pw1.bias"] = take(w, s + "conv.pointwise_conv1.bias", [2 * d])
        t[g + "conv.dw.weight"] = take(w, s + "conv.depthwise_conv.weight", [d, 1, k])
        t[g + "conv.dw.bias"] = take(w, s + "conv.depthwise_conv.bias", [d])
        for n in ("weight", "bias", "running_mean", "running_var"):
            t[f"{g}conv.bn.{n}"] = take(w, f"{s}conv.batch_norm.{n}", [d])
        t[g + "conv.pw2.weight"] = take(w, s + "conv.pointwise_conv2.weight", [d, d, 1]).reshape(d, d)
        t[g + "conv.pw2.bias"] = take(w, s + "conv.pointwise_conv2.bias", [d])
    return t


def transducer_tensors(w, cfg, d, n_tokens):
    dec, joint = section(cfg, "decoder"), section(cfg, "joint")
    pred = dec.get("prednet") or {}
    H, layers = int(pred.get("pred_hidden", 640)), int(pred.get("pred_rnn_layers", 1))
    if layers not in (1, 2):
        raise Fail(f"the prediction network has {layers} LSTM layers; the engine runs one or two")
    expect(dec.get("normalization_mode"), [None], "decoder.normalization_mode")
    jn = joint.get("jointnet") or {}
    expect(jn.get("activation", "relu"), ["relu"], "joint.jointnet.activation")
    J = int(jn.get("joint_hidden", 640))
    extra = int(joint.get("num_extra_outputs", 0) or 0)
    durations = ((cfg.get("model_defaults") or {}).get("tdt_durations")
                 or ((cfg.get("loss") or {}).get("tdt_kwargs") or {}).get("durations") or [])
    if extra or durations:
        if list(durations) != TDT_DURATIONS or extra != len(TDT_DURATIONS):
            raise Fail(f"the TDT durations are {list(durations)} with {extra} extra outputs; the engine's table "
                       f"is {TDT_DURATIONS}")
    V = n_tokens + 1 + extra
    t = {"decoder.embed.weight": take(w, "decoder.prediction.embed.weight", [n_tokens + 1, H])}
    for i in range(layers):
        r = "decoder.prediction.dec_rnn.lstm."
        t[f"decoder.lstm.{i}.w_ih"] = take(w, f"{r}weight_ih_l{i}", [4 * H, H])
        t[f"decoder.lstm.{i}.w_hh"] = take(w, f"{r}weight_hh_l{i}", [4 * H, H])
        t[f"decoder.lstm.{i}.b_ih"] = take(w, f"{r}bias_ih_l{i}", [4 * H])
        t[f"decoder.lstm.{i}.b_hh"] = take(w, f"{r}bias_hh_l{i}", [4 * H])
    if f"decoder.prediction.dec_rnn.lstm.weight_ih_l{layers}" in w:
        raise Fail(f"the weights hold more LSTM layers than pred_rnn_layers {layers}")
    t["joint.enc.weight"] = take(w, "joint.enc.weight", [J, d])
    t["joint.enc.bias"] = take(w, "joint.enc.bias", [J])
    t["joint.pred.weight"] = take(w, "joint.pred.weight", [J, H])
    t["joint.pred.bias"] = take(w, "joint.pred.bias", [J])
    t["joint.out.weight"] = take(w, "joint.joint_net.2.weight", [V, J])
    t["joint.out.bias"] = take(w, "joint.joint_net.2.bias", [V])
    return t, {"pred_hidden": H, "pred_layers": layers, "joint_hidden": J, "n_durations": extra}


def tokenizer_pieces(cfg, files):
    tok = section(cfg, "tokenizer")
    pieces = sentencepiece_pieces(archive_file(files, tok.get("model_path"), "tokenizer model"))
    return pieces


def source_keys(path, cfg):
    return [("general.source.file", KV_STR, os.path.basename(path)),
            ("general.source.format", KV_STR, "nemo"),
            ("general.source.class", KV_STR, str(cfg.get("target", "")))]


def convert(path, out):
    cfg, w, files = read_nemo(path)
    target = str(cfg.get("target", ""))
    if "EncDecMultiTaskModel" in target:
        raise Fail(f"the archive holds {target} (Canary); convert it with convert_canary.py")
    if "CTC" in target and "Hybrid" not in target:
        raise Fail(f"the archive holds {target}, a pure CTC model, not a transducer")
    if "RNNT" not in target:
        raise Fail(f"the archive holds {target or 'an unnamed model'}, not a FastConformer transducer")
    fe = front_end(cfg)
    e = encoder_settings(cfg, fe)
    pieces = tokenizer_pieces(cfg, files)
    n_tokens = int(section(cfg, "decoder").get("vocab_size", len(pieces)))
    if n_tokens != len(pieces):
        raise Fail(f"the decoder has {n_tokens} tokens but the tokenizer {len(pieces)}")
    tensors = encoder_tensors(w, e, fe)
    dec, dk = transducer_tensors(w, cfg, e["d_model"], n_tokens)
    tensors.update(dec)
    hybrid_ctc = "ctc_decoder.decoder_layers.0.weight" in w
    if hybrid_ctc:
        cw = take(w, "ctc_decoder.decoder_layers.0.weight")
        tensors["ctc.weight"] = cw.reshape(cw.shape[0], -1)
        tensors["ctc.bias"] = take(w, "ctc_decoder.decoder_layers.0.bias", [cw.shape[0]])
    u32 = lambda k, v: (f"parakeet.{k}", KV_U32, int(v))  # noqa: E731
    kv = [u32("sample_rate", 16000), u32("n_mels", fe["n_mels"]), u32("n_fft", fe["n_fft"]),
          u32("win_length", fe["win"]), u32("hop_length", fe["hop"]), u32("d_model", e["d_model"]),
          u32("n_layers", e["n_layers"]), u32("n_heads", e["n_heads"]),
          u32("head_dim", e["d_model"] // e["n_heads"]), u32("ff_dim", e["ff"]), u32("subsampling_factor", 8),
          u32("subsampling_channels", e["channels"]), u32("conv_kernel", e["kernel"]),
          ("parakeet.xscaling", KV_BOOL, e["xscaling"]), u32("pred_hidden", dk["pred_hidden"]),
          u32("pred_layers", dk["pred_layers"]), u32("joint_hidden", dk["joint_hidden"]),
          u32("vocab_size", n_tokens), u32("blank_id", n_tokens), u32("n_tdt_durations", dk["n_durations"]),
          u32("frame_dur_cs", fe["hop"] * 8 * 100 // 16000),
          ("parakeet.att_context_left", KV_I32, e["ctx"][0]), ("parakeet.att_context_right", KV_I32, e["ctx"][1]),
          ("parakeet.has_ctc", KV_BOOL, hybrid_ctc)]
    if hybrid_ctc:
        kv.append(u32("ctc_vocab_size", tensors["ctc.bias"].shape[0]))
    kv.append(("tokenizer.ggml.tokens", KV_ARR, (KV_STR, pieces)))
    kv += source_keys(path, cfg)
    converter_cli.write_in_place(out, "parakeet", kv, tensors, "f32")
    return cfg


def describe(path, out):
    cfg = convert(path, out)
    return f"{os.path.basename(path)} ({cfg.get('target')})"


def main(argv):
    return converter_cli.run("convert_parakeet", __doc__, argv, describe)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
