#!/usr/bin/python3
"""Converts a Parakeet transducer (NeMo's EncDecRNNTBPEModel: FastConformer
encoder, TDT or RNN-T decoder) from its published ".nemo" archive to the
Parakeet GGUF the engine loads (keys under "parakeet.").

    convert_parakeet.py MODEL.nemo OUT.gguf [--type f32|f16|q8_0]

The archive's config must describe what the engine runs: the per-feature
normalised log-mel front end (Hann window, 16 kHz), "dw_striding"
subsampling, relative-position attention, batch-normed convolution modules,
an LSTM prediction network of one or two layers, a ReLU joint and, for TDT,
the durations 0 to 4. Anything else is refused with the reason: a key of
the config or a tensor of the weights the converter does not know, too
(the keys known not to change the computation are named below, each with
why). The file records the archive's name and the model class under
"general.source.*". --type stores the matrices as they are (f32, the
default), in 16-bit floats or in Q8_0 (see converter_cli); the filterbank,
the position biases and every vector stay F32.
Needs python3-numpy and python3-yaml.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import converter_cli  # noqa: E402
from checkpoint_check import TRAINING_ONLY, Tensors, check_keys  # noqa: E402
from convert_embedding_model import KV_BOOL, KV_I32, KV_STR, KV_U32, KV_ARR  # noqa: E402
from nemo_archive import Fail, archive_file, read_nemo, sentencepiece_pieces  # noqa: E402

TDT_DURATIONS = [0, 1, 2, 3, 4]

# Sections and keys of a NeMo config that the inference the engine runs does
# not read, with why.
NEMO_IGNORED = {
    "train_ds": "the training data", "validation_ds": "the validation data", "test_ds": "the test data",
    "optim": "the optimiser", "spec_augment": "augmentation, " + TRAINING_ONLY,
    "loss": "the training loss (the TDT durations are checked from model_defaults or tdt_kwargs)",
    "decoding": "NeMo's search settings; the engine's own greedy search decodes",
    "compute_eval_loss": TRAINING_ONLY, "log_prediction": "logging while training",
    "rnnt_reduction": "the loss reduction, " + TRAINING_ONLY, "skip_nan_grad": TRAINING_ONLY,
    "variational_noise": "noise on the prediction network, " + TRAINING_ONLY,
    "nemo_version": "the version of NeMo that saved the archive", "labels": "the token list the tokenizer holds",
    "use_cer": "the metric logged while training", "interctc": "intermediate CTC losses, " + TRAINING_ONLY,
}
# Values the sections take over by interpolation; the sections are checked.
MODEL_DEFAULTS_IGNORED = {k: "a default the sections repeat" for k in ("enc_hidden", "pred_hidden", "joint_hidden")}
# What the weights may hold beside the mapped tensors.
NEMO_IGNORED_TENSORS = {
    "num_batches_tracked": "batch norm's step counter, " + TRAINING_ONLY,
    "encoder.pos_enc.pe": "the relative-position sinusoids, which the engine computes",
}


def section(cfg, name):
    v = cfg.get(name)
    if not isinstance(v, dict):
        raise Fail(f"model_config.yaml has no {name} section")
    return v


def expect(value, allowed, what):
    if value not in allowed:
        raise Fail(f"{what} is {value!r}; the engine runs {' or '.join(repr(a) for a in allowed)}")


# The preprocessor section: key -> what the converter does with it.
PREPROCESSOR_KEYS = {
    "_target_": "checked: NeMo's AudioToMelSpectrogramPreprocessor",
    "sample_rate": "checked: 16 kHz",
    "normalize": "checked: per-feature normalisation",
    "window": "checked: Hann (the window itself comes from the weights)",
    "log": "checked: the log of the mel energies",
    "frame_splicing": "checked: 1 (no stacked frames)",
    "mag_power": "checked: the power spectrum (2)",
    "preemph": "checked: pre-emphasis 0.97",
    "log_zero_guard_type": "checked: \"add\"",
    "log_zero_guard_value": "checked: 2^-24",
    "exact_pad": "checked: false (centred frames)",
    "window_size": "mapped: the window length",
    "window_stride": "mapped: the hop",
    "n_fft": "mapped: the FFT length",
    "features": "mapped: the mel bands",
    "pad_value": "checked: 0",
}
PREPROCESSOR_IGNORED = {
    "dither": "noise NeMo adds to the audio in training mode only",
    "pad_to": "pads the features to a multiple of frames that the encoder masks out again",
    "lowfreq": "an edge of the mel filterbank, which the weights hold",
    "highfreq": "an edge of the mel filterbank, which the weights hold",
    "mel_norm": "the mel filterbank's normalisation, which the weights hold",
    "nb_augmentation_prob": "narrow-band augmentation, " + TRAINING_ONLY,
    "nb_max_freq": "narrow-band augmentation, " + TRAINING_ONLY,
    "rng": "the seed of the training dither", "use_grads": "gradients through the front end, " + TRAINING_ONLY,
    "stft_conv": "a deprecated switch NeMo ignores", "stft_exact_pad": "a deprecated switch NeMo ignores",
}


def front_end(cfg):
    pre = section(cfg, "preprocessor")
    check_keys(pre, "the preprocessor config", PREPROCESSOR_KEYS, PREPROCESSOR_IGNORED)
    expect(pre.get("_target_", "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor"),
           ["nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor"], "preprocessor._target_")
    rate = pre.get("sample_rate", cfg.get("sample_rate", 16000))
    expect(rate, [16000], "the sample rate")
    expect(cfg.get("sample_rate", rate), [16000], "the model's sample_rate")
    expect(pre.get("normalize", "per_feature"), ["per_feature"], "preprocessor.normalize")
    expect(pre.get("window", "hann"), ["hann"], "preprocessor.window")
    expect(pre.get("log", True), [True], "preprocessor.log")
    expect(pre.get("frame_splicing", 1), [1], "preprocessor.frame_splicing")
    expect(pre.get("mag_power", 2.0), [2.0, 2], "preprocessor.mag_power")
    expect(pre.get("preemph", 0.97), [0.97], "preprocessor.preemph")
    expect(pre.get("log_zero_guard_type", "add"), ["add"], "preprocessor.log_zero_guard_type")
    guard = pre.get("log_zero_guard_value", 2 ** -24)
    if isinstance(guard, bool) or not isinstance(guard, (int, float)) or float(guard) != 2 ** -24:
        raise Fail(f"preprocessor.log_zero_guard_value is {guard!r}; the engine adds 2^-24 before the log")
    expect(pre.get("exact_pad", False), [False], "preprocessor.exact_pad")
    expect(pre.get("pad_value", 0.0), [0.0, 0], "preprocessor.pad_value")
    win = int(round(float(pre.get("window_size", 0.025)) * rate))
    hop = int(round(float(pre.get("window_stride", 0.01)) * rate))
    n_fft = int(pre.get("n_fft") or 2 ** int(np.ceil(np.log2(win))))
    if n_fft & (n_fft - 1) or win > n_fft:
        raise Fail(f"the FFT length {n_fft} is not a power of two holding the {win}-sample window")
    return {"n_mels": int(pre.get("features", 80)), "n_fft": n_fft, "win": win, "hop": hop}


# The encoder section: key -> what the converter does with it.
ENCODER_KEYS = {
    "_target_": "checked: NeMo's ConformerEncoder",
    "feat_in": "checked: the preprocessor's mel bands",
    "feat_out": "checked: -1 (no output projection)",
    "n_layers": "mapped: the layers", "d_model": "mapped: the width", "n_heads": "mapped: the attention heads",
    "use_bias": "checked: the projections carry biases",
    "subsampling": "checked: \"dw_striding\"", "subsampling_factor": "checked: 8",
    "subsampling_conv_channels": "mapped: the subsampler's channels (-1: the width)",
    "causal_downsampling": "checked: false",
    "ff_expansion_factor": "mapped: the feed-forward width over the model width",
    "self_attention_model": "checked: relative positions (\"rel_pos\")",
    "att_context_size": "mapped: the attention context (Canary's: unlimited)",
    "att_context_style": "checked: \"regular\"",
    "xscaling": "mapped: the input scaled by sqrt(d_model)",
    "untie_biases": "checked: per-layer position biases",
    "conv_kernel_size": "mapped: the depthwise convolution's taps",
    "conv_norm_type": "checked: batch norm",
    "conv_context_size": "checked: symmetric (null)",
    "reduction": "checked: none",
    "reduction_position": "checked with reduction: no reduction anywhere",
    "reduction_factor": "checked with reduction: 1",
}
ENCODER_IGNORED = {
    "pos_emb_max_len": "the length of the position table, which the engine computes for any length",
    "subsampling_conv_chunking_factor": "how many frames the subsampling convolves at once (memory, not values)",
    "att_context_probs": "the odds of each context size in training",
    "dropout": TRAINING_ONLY, "dropout_pre_encoder": TRAINING_ONLY, "dropout_emb": TRAINING_ONLY,
    "dropout_att": TRAINING_ONLY, "stochastic_depth_drop_prob": TRAINING_ONLY,
    "stochastic_depth_mode": TRAINING_ONLY, "stochastic_depth_start_layer": TRAINING_ONLY,
    "use_pytorch_sdpa": "which attention kernel PyTorch runs (speed, not values)",
    "use_pytorch_sdpa_backends": "which attention kernel PyTorch runs (speed, not values)",
    **{k: "settings of the local-attention models, which self_attention_model refuses"
       for k in ("global_tokens", "global_tokens_spacing", "global_attn_separate")},
}


def encoder_settings(cfg, fe):
    enc = section(cfg, "encoder")
    check_keys(enc, "the encoder config", ENCODER_KEYS, ENCODER_IGNORED)
    expect(enc.get("_target_", "nemo.collections.asr.modules.ConformerEncoder"),
           ["nemo.collections.asr.modules.ConformerEncoder"], "encoder._target_")
    expect(enc.get("feat_out", -1), [-1], "encoder.feat_out")
    expect(enc.get("use_bias", True), [True], "encoder.use_bias")
    expect(enc.get("att_context_style", "regular"), ["regular"], "encoder.att_context_style")
    expect(enc.get("reduction"), [None], "encoder.reduction")
    expect(enc.get("reduction_position"), [None, -1], "encoder.reduction_position")
    expect(enc.get("reduction_factor", 1), [1], "encoder.reduction_factor")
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


def weights(w):
    return Tensors(w, "the weights have no tensor {}", NEMO_IGNORED_TENSORS)


def encoder_tensors(w, e, fe):
    """The FastConformer encoder (with the front end's buffers) under the
    engine's names; the same layout serves every FastConformer family."""
    d, C, k, ff = e["d_model"], e["channels"], e["kernel"], e["ff"]
    hd = d // e["n_heads"]
    bins = fe["n_fft"] // 2 + 1
    t = {}
    if "preprocessor.featurizer.fb" not in w:
        raise Fail("the weights have no preprocessor.featurizer.fb (the mel filterbank)")
    fb = w.take("preprocessor.featurizer.fb")
    if fb.size != fe["n_mels"] * bins:
        raise Fail(f"the mel filterbank has the shape {list(fb.shape)}, not {fe['n_mels']} bands x {bins} bins of "
                   f"the {fe['n_fft']}-point FFT")
    t["preprocessor.fb"] = fb.reshape(fe["n_mels"], bins)
    t["preprocessor.window"] = w.take("preprocessor.featurizer.window", [fe["win"]])
    p = "encoder.pre_encode."
    t["encoder.pre.conv.0.weight"] = w.take(p + "conv.0.weight", [C, 1, 3, 3])
    for i, shape in ((2, [C, 1, 3, 3]), (3, [C, C, 1, 1]), (5, [C, 1, 3, 3]), (6, [C, C, 1, 1])):
        t[f"encoder.pre.conv.{i}.weight"] = w.take(f"{p}conv.{i}.weight", shape)
    for i in (0, 2, 3, 5, 6):
        t[f"encoder.pre.conv.{i}.bias"] = w.take(f"{p}conv.{i}.bias", [C])
    f_out = fe["n_mels"]
    for _ in range(3):
        f_out = (f_out - 1) // 2 + 1
    t["encoder.pre.out.weight"] = w.take(p + "out.weight", [d, C * f_out])
    t["encoder.pre.out.bias"] = w.take(p + "out.bias", [d])
    names = [("norm_ff1", "norm_feed_forward1"), ("norm_attn", "norm_self_att"), ("norm_conv", "norm_conv"),
             ("norm_ff2", "norm_feed_forward2"), ("norm_out", "norm_out")]
    for i in range(e["n_layers"]):
        s, g = f"encoder.layers.{i}.", f"encoder.layers.{i}."
        for dst, src in names:
            t[g + dst + ".weight"] = w.take(s + src + ".weight", [d])
            t[g + dst + ".bias"] = w.take(s + src + ".bias", [d])
        for n in ("1", "2"):
            t[f"{g}ff{n}.linear1.weight"] = w.take(f"{s}feed_forward{n}.linear1.weight", [ff, d])
            t[f"{g}ff{n}.linear1.bias"] = w.take(f"{s}feed_forward{n}.linear1.bias", [ff])
            t[f"{g}ff{n}.linear2.weight"] = w.take(f"{s}feed_forward{n}.linear2.weight", [d, ff])
            t[f"{g}ff{n}.linear2.bias"] = w.take(f"{s}feed_forward{n}.linear2.bias", [d])
        for dst, src in (("q", "linear_q"), ("k", "linear_k"), ("v", "linear_v"), ("out", "linear_out")):
            t[f"{g}attn.{dst}.weight"] = w.take(f"{s}self_attn.{src}.weight", [d, d])
            t[f"{g}attn.{dst}.bias"] = w.take(f"{s}self_attn.{src}.bias", [d])
        t[g + "attn.pos.weight"] = w.take(s + "self_attn.linear_pos.weight", [d, d])
        t[g + "attn.pos_bias_u"] = w.take(s + "self_attn.pos_bias_u", [e["n_heads"], hd])
        t[g + "attn.pos_bias_v"] = w.take(s + "self_attn.pos_bias_v", [e["n_heads"], hd])
        t[g + "conv.pw1.weight"] = w.take(s + "conv.pointwise_conv1.weight", [2 * d, d, 1]).reshape(2 * d, d)
        t[g + "conv.pw1.bias"] = w.take(s + "conv.pointwise_conv1.bias", [2 * d])
        t[g + "conv.dw.weight"] = w.take(s + "conv.depthwise_conv.weight", [d, 1, k])
        t[g + "conv.dw.bias"] = w.take(s + "conv.depthwise_conv.bias", [d])
        for n in ("weight", "bias", "running_mean", "running_var"):
            t[f"{g}conv.bn.{n}"] = w.take(f"{s}conv.batch_norm.{n}", [d])
        t[g + "conv.pw2.weight"] = w.take(s + "conv.pointwise_conv2.weight", [d, d, 1]).reshape(d, d)
        t[g + "conv.pw2.bias"] = w.take(s + "conv.pointwise_conv2.bias", [d])
    return t


DECODER_IGNORED = {"random_state_sampling": "random LSTM states, " + TRAINING_ONLY}
PREDNET_IGNORED = {"dropout": TRAINING_ONLY, "t_max": "the chrono initialisation of the LSTM",
                   "forget_gate_bias": "an initial value", "weights_init_scale": "an initial value",
                   "hidden_hidden_bias_scale": "an initial value"}
JOINT_IGNORED = {"log_softmax": "the normalisation of the outputs, which leaves their order as it is",
                 "preserve_memory": "memory while training", "fuse_loss_wer": TRAINING_ONLY,
                 "fused_batch_size": TRAINING_ONLY, "experimental_fuse_loss_wer": TRAINING_ONLY,
                 "vocabulary": "the token list the tokenizer holds"}


# The decoder, its prediction network, the joint and its network: key ->
# what the converter does with it.
DECODER_KEYS = {"_target_": "checked: NeMo's RNNTDecoder", "normalization_mode": "checked: none",
                "blank_as_pad": "checked: the blank is the embedding's padding row",
                "prednet": "mapped: the prediction network",
                "vocab_size": "checked: the tokenizer's tokens"}
PREDNET_KEYS = {"pred_hidden": "mapped: the LSTM width", "pred_rnn_layers": "mapped: one or two LSTM layers",
                "rnn_hidden_size": "checked: the LSTM width (-1)"}
JOINT_KEYS = {"_target_": "checked: NeMo's RNNTJoint", "jointnet": "mapped: the joint network",
              "num_extra_outputs": "checked: the TDT durations' head", "num_classes": "checked: the tokenizer's tokens"}
JOINTNET_KEYS = {"joint_hidden": "mapped: the joint's width", "activation": "checked: ReLU",
                 "encoder_hidden": "checked: the encoder's width", "pred_hidden": "checked: the LSTM width"}


def transducer_tensors(w, cfg, d, n_tokens):
    dec, joint = section(cfg, "decoder"), section(cfg, "joint")
    check_keys(dec, "the decoder config", DECODER_KEYS, DECODER_IGNORED)
    expect(dec.get("_target_", "nemo.collections.asr.modules.RNNTDecoder"),
           ["nemo.collections.asr.modules.RNNTDecoder"], "decoder._target_")
    expect(dec.get("blank_as_pad", True), [True], "decoder.blank_as_pad")
    pred = dec.get("prednet") or {}
    check_keys(pred, "the prediction network's config", PREDNET_KEYS, PREDNET_IGNORED)
    check_keys(joint, "the joint config", JOINT_KEYS, JOINT_IGNORED)
    expect(joint.get("_target_", "nemo.collections.asr.modules.RNNTJoint"),
           ["nemo.collections.asr.modules.RNNTJoint"], "joint._target_")
    H, layers = int(pred.get("pred_hidden", 640)), int(pred.get("pred_rnn_layers", 1))
    expect(pred.get("rnn_hidden_size", -1), [-1, H], "decoder.prednet.rnn_hidden_size")
    if layers not in (1, 2):
        raise Fail(f"the prediction network has {layers} LSTM layers; the engine runs one or two")
    expect(dec.get("normalization_mode"), [None], "decoder.normalization_mode")
    jn = joint.get("jointnet") or {}
    check_keys(jn, "the joint network's config", JOINTNET_KEYS, {"dropout": TRAINING_ONLY})
    expect(jn.get("activation", "relu"), ["relu"], "joint.jointnet.activation")
    J = int(jn.get("joint_hidden", 640))
    expect(jn.get("encoder_hidden", d), [d], "joint.jointnet.encoder_hidden")
    expect(jn.get("pred_hidden", H), [H], "joint.jointnet.pred_hidden")
    if joint.get("num_classes", n_tokens) != n_tokens:
        raise Fail(f"the joint has {joint['num_classes']} classes but the tokenizer {n_tokens} tokens")
    extra = int(joint.get("num_extra_outputs", 0) or 0)
    durations = ((cfg.get("model_defaults") or {}).get("tdt_durations")
                 or ((cfg.get("loss") or {}).get("tdt_kwargs") or {}).get("durations") or [])
    counted = (cfg.get("model_defaults") or {}).get("num_tdt_durations", len(durations))
    if extra or durations or counted:
        if list(durations) != TDT_DURATIONS or extra != len(TDT_DURATIONS) or counted != len(TDT_DURATIONS):
            raise Fail(f"the TDT durations are {list(durations)} with {extra} extra outputs; the engine's table "
                       f"is {TDT_DURATIONS}")
    V = n_tokens + 1 + extra
    t = {"decoder.embed.weight": w.take("decoder.prediction.embed.weight", [n_tokens + 1, H])}
    for i in range(layers):
        r = "decoder.prediction.dec_rnn.lstm."
        t[f"decoder.lstm.{i}.w_ih"] = w.take(f"{r}weight_ih_l{i}", [4 * H, H])
        t[f"decoder.lstm.{i}.w_hh"] = w.take(f"{r}weight_hh_l{i}", [4 * H, H])
        t[f"decoder.lstm.{i}.b_ih"] = w.take(f"{r}bias_ih_l{i}", [4 * H])
        t[f"decoder.lstm.{i}.b_hh"] = w.take(f"{r}bias_hh_l{i}", [4 * H])
    if f"decoder.prediction.dec_rnn.lstm.weight_ih_l{layers}" in w:
        raise Fail(f"the weights hold more LSTM layers than pred_rnn_layers {layers}")
    t["joint.enc.weight"] = w.take("joint.enc.weight", [J, d])
    t["joint.enc.bias"] = w.take("joint.enc.bias", [J])
    t["joint.pred.weight"] = w.take("joint.pred.weight", [J, H])
    t["joint.pred.bias"] = w.take("joint.pred.bias", [J])
    t["joint.out.weight"] = w.take("joint.joint_net.2.weight", [V, J])
    t["joint.out.bias"] = w.take("joint.joint_net.2.bias", [V])
    return t, {"pred_hidden": H, "pred_layers": layers, "joint_hidden": J, "n_durations": extra}


TOKENIZER_IGNORED = {"dir": "the folder the tokenizer was trained in",
                     "vocab_path": "the token list the model file holds too",
                     "spe_tokenizer_vocab": "the token list the model file holds too"}


TOKENIZER_KEYS = {"type": "checked: a SentencePiece model (\"bpe\")",
                  "model_path": "mapped: the model whose pieces become the file's tokens"}


def tokenizer_pieces(cfg, files):
    tok = section(cfg, "tokenizer")
    check_keys(tok, "the tokenizer config", TOKENIZER_KEYS, TOKENIZER_IGNORED)
    expect(tok.get("type"), ["bpe"], "tokenizer.type")
    pieces = sentencepiece_pieces(archive_file(files, tok.get("model_path"), "tokenizer model"))
    return pieces


def source_keys(path, cfg):
    return [("general.source.file", KV_STR, os.path.basename(path)),
            ("general.source.format", KV_STR, "nemo"),
            ("general.source.class", KV_STR, str(cfg.get("target", "")))]


# model_config.yaml's top level: key -> what the converter does with it.
TOP_KEYS = {
    "target": "checked: a FastConformer transducer (RNNT, TDT or hybrid) class",
    "sample_rate": "checked: 16 kHz",
    "preprocessor": "mapped: the front end", "encoder": "mapped: the FastConformer",
    "decoder": "mapped: the prediction network", "joint": "mapped: the joint",
    "tokenizer": "mapped: the file's tokens",
    "model_defaults": "checked: the TDT durations",
    "aux_ctc": "mapped by the weights: a hybrid's CTC head (ctc_decoder.*)",
}
MODEL_DEFAULTS_KEYS = {"tdt_durations": "checked: the engine's durations 0 to 4",
                       "num_tdt_durations": "checked with tdt_durations"}


def float_only(tensors):
    """The 2-D tensors a FastConformer loader reads in F32 only: the mel
    filterbank, the attention's position biases, the decoder's position
    table."""
    return {n for n in tensors if n in ("preprocessor.fb", "decoder.pos_enc")
            or n.endswith(("attn.pos_bias_u", "attn.pos_bias_v"))}


def convert(path, out, type="f32"):
    cfg, w, files = read_nemo(path)
    w = weights(w)
    check_keys(cfg, "model_config.yaml", TOP_KEYS, NEMO_IGNORED)
    check_keys(cfg.get("model_defaults") or {}, "model_config.yaml's model_defaults", MODEL_DEFAULTS_KEYS,
               MODEL_DEFAULTS_IGNORED)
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
        cw = w.take("ctc_decoder.decoder_layers.0.weight")
        tensors["ctc.weight"] = cw.reshape(cw.shape[0], -1)
        tensors["ctc.bias"] = w.take("ctc_decoder.decoder_layers.0.bias", [cw.shape[0]])
    w.refuse_leftovers()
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
    converter_cli.write_in_place(out, "parakeet", kv, tensors, type, float_only(tensors))
    return cfg


def describe(path, out, type="f32"):
    cfg = convert(path, out, type)
    return f"{os.path.basename(path)} ({cfg.get('target')}, {type})"


def main(argv):
    return converter_cli.run("convert_parakeet", __doc__, argv, describe, [converter_cli.TYPE_OPTION])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
