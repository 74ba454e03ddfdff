#!/usr/bin/python3
"""Synthetic ONNX exports of the two analysis models, named as their PyTorch
modules are (the tagger's linear layers as named initializers, the emotion
classifier's attention projections as anonymous transposed MatMul weights
with a named Add bias, as Hugging Face exports them; its positional
convolution weight-normed), and the tensors the converter must write.

    make_analysis_exports.py OUT_DIR

Writes OUT_DIR/tagger.onnx, emotion.onnx and expected.npz (GGUF tensor name
-> values in numpy order).
"""
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(11)
r = lambda *s: rng.uniform(-0.3, 0.3, s).astype(np.float32)


def save(path, named, linears=()):
    """named: name -> array; linears: (bias name, weight [out, in]) kept anonymous."""
    inits = [numpy_helper.from_array(v, k) for k, v in named.items()]
    nodes, outputs = [], []
    for i, (bias, weight) in enumerate(linears):
        anon = "onnx::MatMul_%d" % (1000 + i)
        inits.append(numpy_helper.from_array(np.ascontiguousarray(weight.T), anon))
        nodes.append(helper.make_node("MatMul", ["x", anon], ["mm%d" % i]))
        nodes.append(helper.make_node("Add", ["mm%d" % i, bias], ["y%d" % i]))
        outputs.append(helper.make_tensor_value_info("y%d" % i, TensorProto.FLOAT, None))
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, None)
    graph = helper.make_graph(nodes, "export", [x], outputs, inits)
    import onnx
    onnx.save(helper.make_model(graph), path)


def tagger(out, expected):
    D, P, M, L, F, T, C = 32, 16, 32, 2, 64, 8, 527
    w = {"init_bn.1.weight": 1 + r(M), "init_bn.1.bias": r(M), "init_bn.1.running_mean": r(M) * 10,
         "init_bn.1.running_var": 1 + np.abs(r(M)), "patch_embed.proj.weight": r(D, 1, P, P),
         "patch_embed.proj.bias": r(D), "time_pos_embed": r(1, D, 1, T), "freq_pos_embed": r(1, D, M // P, 1),
         "norm.weight": 1 + r(D), "norm.bias": r(D), "outputlayer.0.weight": 1 + r(D), "outputlayer.0.bias": r(D),
         "outputlayer.1.weight": r(C, D), "outputlayer.1.bias": r(C)}
    for i in range(L):
        b = "blocks.%d." % i
        for n, shape in (("norm1", (D,)), ("attn.qkv", (3 * D, D)), ("attn.proj", (D, D)), ("norm2", (D,)),
                         ("mlp.fc1", (F, D)), ("mlp.fc2", (D, F))):
            w[b + n + ".weight"] = r(*shape)
            w[b + n + ".bias"] = r(shape[0])
    save(os.path.join(out, "tagger.onnx"), w)
    scale = w["init_bn.1.weight"] / np.sqrt(w["init_bn.1.running_var"] + 1e-5)
    expected["tagger/init_bn.scale"] = scale
    expected["tagger/init_bn.shift"] = w["init_bn.1.bias"] - w["init_bn.1.running_mean"] * scale
    expected["tagger/time_pos_embed"] = w["time_pos_embed"].reshape(D, T)
    expected["tagger/blk.1.attn_out.weight"] = w["blocks.1.attn.proj.weight"]
    expected["tagger/head_norm.bias"] = w["outputlayer.0.bias"]
    expected["tagger/head.weight"] = w["outputlayer.1.weight"]


def emotion(out, expected):
    H, F, L, G, K, PW = 32, 64, 2, 4, 16, 16
    kernels = [10, 3, 3, 3, 3, 2, 2]
    p = "wav2vec2."
    w, linears = {}, []
    c_in = 1
    for i, k in enumerate(kernels):
        w[p + "feature_extractor.conv_layers.%d.conv.weight" % i] = r(8, c_in, k)
        c_in = 8
    w[p + "feature_extractor.conv_layers.0.layer_norm.weight"] = 1 + r(8)
    w[p + "feature_extractor.conv_layers.0.layer_norm.bias"] = r(8)
    w[p + "feature_projection.layer_norm.weight"] = 1 + r(8)
    w[p + "feature_projection.layer_norm.bias"] = r(8)
    w[p + "feature_projection.projection.weight"] = r(H, 8)
    w[p + "feature_projection.projection.bias"] = r(H)
    w[p + "encoder.pos_conv_embed.conv.weight_g"] = 1 + r(1, 1, K)
    w[p + "encoder.pos_conv_embed.conv.weight_v"] = r(H, H // G, K)
    w[p + "encoder.pos_conv_embed.conv.bias"] = r(H)
    w[p + "encoder.layer_norm.weight"] = 1 + r(H)
    w[p + "encoder.layer_norm.bias"] = r(H)
    for i in range(L):
        s = p + "encoder.layers.%d." % i
        for n in ("q_proj", "k_proj", "v_proj", "out_proj"):
            w[s + "attention." + n + ".bias"] = r(H)
            weight = r(H, H)
            linears.append((s + "attention." + n + ".bias", weight))
            expected["emotion/enc.%d.attn.%s.weight" % (i, n.split("_")[0])] = weight
        for n in ("layer_norm", "final_layer_norm"):
            w[s + n + ".weight"] = 1 + r(H)
            w[s + n + ".bias"] = r(H)
        w[s + "feed_forward.intermediate_dense.weight"] = r(F, H)
        w[s + "feed_forward.intermediate_dense.bias"] = r(F)
        w[s + "feed_forward.output_dense.weight"] = r(H, F)
        w[s + "feed_forward.output_dense.bias"] = r(H)
    w["projector.weight"] = r(PW, H)
    w["projector.bias"] = r(PW)
    w["classifier.weight"] = r(4, PW)
    w["classifier.bias"] = r(4)
    save(os.path.join(out, "emotion.onnx"), w, linears)
    v = w[p + "encoder.pos_conv_embed.conv.weight_v"].astype(np.float64)
    expected["emotion/pos_conv.weight"] = w[p + "encoder.pos_conv_embed.conv.weight_g"] * v / np.sqrt(
        (v ** 2).sum(axis=(0, 1), keepdims=True))
    expected["emotion/lm_head.weight"] = w["projector.weight"]
    expected["emotion/emotion.classifier.bias"] = w["classifier.bias"]


def main():
    out = sys.argv[1]
    expected = {}
    tagger(out, expected)
    emotion(out, expected)
    np.savez(os.path.join(out, "expected.npz"), **expected)


if __name__ == "__main__":
    main()
