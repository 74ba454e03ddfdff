#!/usr/bin/python3
"""Converts the ONNX exports of the two audio-analysis models into the GGUF
files of the analysis helper (zeb-onnx).

    convert_analysis_models.py --kind tagger  --onnx ced-base.onnx --out ced-base.gguf [--heads 12]
    convert_analysis_models.py --kind emotion --onnx wav2vec2-base-superb-er.onnx \
        --out wav2vec2-base-superb-er.gguf [--heads 12] [--labels neu,hap,ang,sad]

tagger: the CED audio tagger (names of its PyTorch modules: init_bn.1.*
batch norm over the mel bands, patch_embed.proj, time_pos_embed,
freq_pos_embed, blocks.N.{norm1,attn.qkv,attn.proj,norm2,mlp.fc1,mlp.fc2},
norm, outputlayer.0 (norm) and outputlayer.1 (linear)). The batch norm is
folded into a scale and shift per band; the mel filterbank is the export's
(a tensor ending in "mel_scale.fb") or, without one, HTK triangles from 0 Hz
to half the sample rate. Layout: analysis/src/audio_tagger.hpp.

emotion: a wav2vec2 sequence classifier (Hugging Face names under
"wav2vec2.", "projector" and "classifier"), written in the engine's wav2vec2
layout with the projector as its output head and the classifier beside it.
Weight-normed positional convolutions (weight_g, weight_v) are rebuilt. An
export that mixes its hidden layers (layer_weights) is refused: the engine
gives the last layer only. Layout: analysis/src/emotion_classifier.hpp.

Linear layers that the export keeps under anonymous names (MatMul with a
transposed weight, then Add with the named bias) are recovered by
convert_embedding_model.py's reader; tensors are written as F32.
"""
import argparse
import os
import re
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from convert_embedding_model import (KV_ARR, KV_F32, KV_STR, KV_U32, Fail, load_weights,  # noqa: E402
                                     take, write_gguf)


def htk_filters(n_fft, n_mels, rate):
    bins = n_fft // 2 + 1
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (10 ** (m / 2595.0) - 1.0)
    pts = hz(np.linspace(0, mel(rate / 2), n_mels + 2))
    f = np.linspace(0, rate / 2, bins)
    out = np.zeros((bins, n_mels))
    for m in range(n_mels):
        lo, mid, hi = pts[m], pts[m + 1], pts[m + 2]
        out[:, m] = np.maximum(0, np.minimum((f - lo) / (mid - lo), (hi - f) / (hi - mid)))
    return out.astype(np.float32)


def count_blocks(w, pattern):
    found = {int(m.group(1)) for k in w for m in [re.match(pattern, k)] if m}
    n = len(found)
    if found != set(range(n)):
        raise Fail("the export's layers are not numbered 0 to %d" % (n - 1))
    return n


def tagger(w, args):
    patch = take(w, "patch_embed.proj.weight")
    D, _, P, P2 = patch.shape
    if P != P2:
        raise Fail("patches of %dx%d are not square" % (P, P2))
    bn = "init_bn.1."
    scale = take(w, bn + "weight") / np.sqrt(take(w, bn + "running_var") + args.bn_eps)
    shift = take(w, bn + "bias") - take(w, bn + "running_mean") * scale
    n_mels = scale.shape[0]
    fb = [v for k, v in w.items() if k.endswith("mel_scale.fb")]
    filters = fb[0] if fb else htk_filters(args.n_fft, n_mels, args.sample_rate)
    if filters.shape != (args.n_fft // 2 + 1, n_mels):
        raise Fail("the mel filterbank has shape %s, expected %s" % (filters.shape, (args.n_fft // 2 + 1, n_mels)))
    time_pos = take(w, "time_pos_embed").reshape(D, -1)
    freq_pos = take(w, "freq_pos_embed").reshape(D, -1)
    layers = count_blocks(w, r"blocks\.(\d+)\.")
    head = take(w, "outputlayer.1.weight")
    t = {"mel_filters": filters, "init_bn.scale": scale, "init_bn.shift": shift,
         "patch_embed.weight": patch, "patch_embed.bias": take(w, "patch_embed.proj.bias", (D,)),
         "time_pos_embed": time_pos, "freq_pos_embed": freq_pos}
    ffn = None
    for i in range(layers):
        s, b = "blocks.%d." % i, "blk.%d." % i
        for src, dst in (("norm1", "norm1"), ("attn.qkv", "attn_qkv"), ("attn.proj", "attn_out"), ("norm2", "norm2"),
                         ("mlp.fc1", "ffn_up"), ("mlp.fc2", "ffn_down")):
            t[b + dst + ".weight"] = take(w, s + src + ".weight")
            t[b + dst + ".bias"] = take(w, s + src + ".bias")
        ffn = t[b + "ffn_up.weight"].shape[0]
    t.update({"norm.weight": take(w, "norm.weight", (D,)), "norm.bias": take(w, "norm.bias", (D,)),
              "head_norm.weight": take(w, "outputlayer.0.weight", (D,)),
              "head_norm.bias": take(w, "outputlayer.0.bias", (D,)),
              "head.weight": head, "head.bias": take(w, "outputlayer.1.bias", (head.shape[0],))})
    k = "audio_tagger."
    kv = [(k + "sample_rate", KV_U32, args.sample_rate), (k + "n_fft", KV_U32, args.n_fft),
          (k + "hop_length", KV_U32, args.hop), (k + "n_mels", KV_U32, n_mels), (k + "patch_size", KV_U32, P),
          (k + "embedding_length", KV_U32, D), (k + "block_count", KV_U32, layers),
          (k + "head_count", KV_U32, args.heads), (k + "feed_forward_length", KV_U32, ffn or 4 * D),
          (k + "time_patches", KV_U32, time_pos.shape[1]), (k + "class_count", KV_U32, head.shape[0]),
          (k + "layer_norm_epsilon", KV_F32, args.eps), (k + "top_db", KV_F32, args.top_db)]
    return "audio-tagger", kv, t


def weight_normed(w, prefix):
    if prefix + "weight" in w:
        return w[prefix + "weight"]
    g, v = take(w, prefix + "weight_g"), take(w, prefix + "weight_v")
    norm = np.sqrt((v.astype(np.float64) ** 2).sum(axis=(0, 1), keepdims=True))  # weight norm over dim 2
    return (g * v / norm).astype(np.float32)


def emotion(w, args):
    if "layer_weights" in w:
        raise Fail("the export mixes its hidden layers (layer_weights); the encoder gives its last layer only")
    p = "wav2vec2."
    fe = p + "feature_extractor.conv_layers."
    n_conv = count_blocks(w, re.escape(fe) + r"(\d+)\.conv\.weight")
    layers = count_blocks(w, re.escape(p + "encoder.layers.") + r"(\d+)\.")
    t, kv = {}, []
    for i in range(n_conv):
        c = take(w, fe + "%d.conv.weight" % i)
        t["cnn.%d.conv.weight" % i] = c
        if fe + "%d.conv.bias" % i in w:
            t["cnn.%d.conv.bias" % i] = w[fe + "%d.conv.bias" % i]
        if fe + "%d.layer_norm.weight" % i in w:
            t["cnn.%d.norm.weight" % i] = w[fe + "%d.layer_norm.weight" % i]
            t["cnn.%d.norm.bias" % i] = take(w, fe + "%d.layer_norm.bias" % i)
        kv.append(("wav2vec2.conv_dim_%d" % i, KV_U32, c.shape[0]))
        kv.append(("wav2vec2.conv_kernel_%d" % i, KV_U32, c.shape[2]))
        kv.append(("wav2vec2.conv_stride_%d" % i, KV_U32, args.strides[i] if i < len(args.strides) else 2))
    fp = p + "feature_projection."
    t["feat_proj.ln.weight"], t["feat_proj.ln.bias"] = take(w, fp + "layer_norm.weight"), take(w, fp + "layer_norm.bias")
    t["feat_proj.weight"], t["feat_proj.bias"] = take(w, fp + "projection.weight"), take(w, fp + "projection.bias")
    H = t["feat_proj.weight"].shape[0]
    pos = weight_normed(w, p + "encoder.pos_conv_embed.conv.")
    t["pos_conv.weight"], t["pos_conv.bias"] = pos, take(w, p + "encoder.pos_conv_embed.conv.bias", (H,))
    t["enc.ln.weight"], t["enc.ln.bias"] = take(w, p + "encoder.layer_norm.weight"), take(w, p + "encoder.layer_norm.bias")
    ffn = None
    for i in range(layers):
        s, d = p + "encoder.layers.%d." % i, "enc.%d." % i
        for src, dst in (("attention.q_proj", "attn.q"), ("attention.k_proj", "attn.k"), ("attention.v_proj", "attn.v"),
                         ("attention.out_proj", "attn.out"), ("layer_norm", "ln1"), ("final_layer_norm", "ln2"),
                         ("feed_forward.intermediate_dense", "ffn.fc1"), ("feed_forward.output_dense", "ffn.fc2")):
            t[d + dst + ".weight"] = take(w, s + src + ".weight")
            t[d + dst + ".bias"] = take(w, s + src + ".bias")
        ffn = t[d + "ffn.fc1.weight"].shape[0]
    proj = take(w, "projector.weight")
    t["lm_head.weight"], t["lm_head.bias"] = proj, take(w, "projector.bias", (proj.shape[0],))
    cls = take(w, "classifier.weight")
    labels = args.labels.split(",")
    if cls.shape != (len(labels), proj.shape[0]):
        raise Fail("the classifier has shape %s; %d labels need %s" % (cls.shape, len(labels), (len(labels), proj.shape[0])))
    t["emotion.classifier.weight"], t["emotion.classifier.bias"] = cls, take(w, "classifier.bias", (len(labels),))
    k = "wav2vec2."
    kv += [(k + "vocab_size", KV_U32, proj.shape[0]), (k + "hidden_size", KV_U32, H),
           (k + "num_hidden_layers", KV_U32, layers), (k + "num_attention_heads", KV_U32, args.heads),
           (k + "intermediate_size", KV_U32, ffn or 4 * H), (k + "num_feat_extract_layers", KV_U32, n_conv),
           (k + "num_conv_pos_embeddings", KV_U32, pos.shape[2]),
           (k + "num_conv_pos_embedding_groups", KV_U32, H // pos.shape[1]),
           (k + "layer_norm_eps", KV_F32, args.eps), (k + "pad_token_id", KV_U32, 0),
           (k + "feat_extract_norm_type", KV_U32, 0), (k + "do_stable_layer_norm", KV_U32, 0),
           (k + "global_ln_before_encoder", KV_U32, 1), ("emotion.labels", KV_ARR, (KV_STR, labels))]
    return "wav2vec2", kv, t


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--kind", choices=["tagger", "emotion"], required=True)
    ap.add_argument("--onnx", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--heads", type=int, default=12)
    ap.add_argument("--labels", default="neu,hap,ang,sad")
    ap.add_argument("--sample-rate", dest="sample_rate", type=int, default=16000)
    ap.add_argument("--n-fft", dest="n_fft", type=int, default=512)
    ap.add_argument("--hop", type=int, default=160)
    ap.add_argument("--top-db", dest="top_db", type=float, default=120.0)
    ap.add_argument("--eps", type=float, default=None)
    ap.add_argument("--bn-eps", dest="bn_eps", type=float, default=1e-5)
    args = ap.parse_args(argv)
    args.strides = [5, 2, 2, 2, 2, 2, 2]
    if args.eps is None:
        args.eps = 1e-6 if args.kind == "tagger" else 1e-5
    try:
        w = load_weights(args.onnx)
        arch, kv, tensors = tagger(w, args) if args.kind == "tagger" else emotion(w, args)
        write_gguf(args.out, arch, kv, tensors, "f32")
    except Fail as e:
        print("convert_analysis_models: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
