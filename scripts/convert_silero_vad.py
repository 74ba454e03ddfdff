#!/usr/bin/python3
"""Converts the Silero VAD v5 network from its ONNX file into the engine's
voice-activity model file (the "lmgg" container of the Whisper family).

    /usr/bin/python3 scripts/convert_silero_vad.py silero_vad_v5.onnx out.bin
        [--rounded-onnx rounded.onnx]

Only the 16 kHz branch of the ONNX graph is read: its constant tensors are the
weights. With --rounded-onnx the script also writes a copy of the ONNX model
whose weights stored as 16-bit floats in the engine's file are rounded the
same way, so a reference run sees exactly the engine's weights.

Needs Debian's python3-onnx and python3-numpy.
"""
import argparse
import os
import struct
import sys
import warnings

import numpy as np
import onnx
from onnx import numpy_helper

MAGIC = 0x67676D6C
GGML_F32, GGML_F16 = 0, 1
N_WINDOW, N_CONTEXT = 512, 64

# (engine name, ONNX suffix, element type)
TENSORS = [
    ("_model.stft.forward_basis_buffer", "stft.forward_basis_buffer", GGML_F16),
    ("_model.encoder.0.reparam_conv.weight", "encoder.0.reparam_conv.weight", GGML_F16),
    ("_model.encoder.0.reparam_conv.bias", "encoder.0.reparam_conv.bias", GGML_F32),
    ("_model.encoder.1.reparam_conv.weight", "encoder.1.reparam_conv.weight", GGML_F16),
    ("_model.encoder.1.reparam_conv.bias", "encoder.1.reparam_conv.bias", GGML_F32),
    ("_model.encoder.2.reparam_conv.weight", "encoder.2.reparam_conv.weight", GGML_F16),
    ("_model.encoder.2.reparam_conv.bias", "encoder.2.reparam_conv.bias", GGML_F32),
    ("_model.encoder.3.reparam_conv.weight", "encoder.3.reparam_conv.weight", GGML_F16),
    ("_model.encoder.3.reparam_conv.bias", "encoder.3.reparam_conv.bias", GGML_F32),
    ("_model.decoder.rnn.weight_ih", "decoder.rnn.weight_ih", GGML_F32),
    ("_model.decoder.rnn.weight_hh", "decoder.rnn.weight_hh", GGML_F32),
    ("_model.decoder.rnn.bias_ih", "decoder.rnn.bias_ih", GGML_F32),
    ("_model.decoder.rnn.bias_hh", "decoder.rnn.bias_hh", GGML_F32),
    ("_model.decoder.decoder.2.weight", "decoder.decoder.2.weight", GGML_F16),
    ("_model.decoder.decoder.2.bias", "decoder.decoder.2.bias", GGML_F32),
]


class Refused(Exception):
    """A source this converter does not read: the reason, said in one line."""


def load_model(path):
    """The ONNX model at `path`; a folder, an unreadable file or one that is
    no ONNX model is refused with the reason."""
    if os.path.isdir(path):
        raise Refused("is a folder, not an ONNX model file")
    try:
        # The protobuf reader warns about a file it half reads; the refusal
        # below says it once.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model = onnx.load(path)
    except OSError as e:
        raise Refused(e.strerror or str(e))
    except Exception:  # the protobuf reader's errors name no common type
        raise Refused("is not an ONNX model")
    if not model.graph.node:
        raise Refused("is not an ONNX model (it holds no graph)")
    return model


def branch_16k(model):
    """The subgraph the model runs for a 16 kHz rate, and its If node."""
    nodes = list(model.graph.node)
    rate = None
    for n in nodes:
        if n.op_type == "Constant" and n.attribute and n.attribute[0].type == onnx.AttributeProto.TENSOR:
            v = numpy_helper.to_array(n.attribute[0].t)
            if v.size == 1:
                rate = (n.output[0], int(v.ravel()[0]))
    for n in nodes:
        if n.op_type == "If":
            branches = {a.name: a.g for a in n.attribute}
            if "then_branch" not in branches or "else_branch" not in branches:
                break
            # The condition is "sr == <constant>"; the constant decides which
            # branch serves 16 kHz.
            if rate is not None and rate[1] == 16000:
                return branches["then_branch"]
            return branches["else_branch"]
    raise Refused("has no rate branch in its graph: not the Silero VAD v5 network")


def constants(graph):
    out = {}
    for n in graph.node:
        if n.op_type == "Constant" and n.attribute and n.attribute[0].type == onnx.AttributeProto.TENSOR:
            out[n.output[0]] = (n, numpy_helper.to_array(n.attribute[0].t))
    return out


def find(consts, suffix):
    hits = [k for k in consts if k.endswith("__" + suffix) or k.endswith("_" + suffix)]
    if len(hits) != 1:
        raise Refused(f"has no tensor '{suffix}' exactly once in its 16 kHz branch")
    return hits[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("onnx_path")
    ap.add_argument("out_path")
    ap.add_argument("--rounded-onnx")
    args = ap.parse_args()
    try:
        convert(args)
    except Refused as e:
        sys.exit(f"convert_silero_vad: {args.onnx_path}: {e}")
    except OSError as e:
        sys.exit(f"convert_silero_vad: {e.filename or args.out_path}: {e.strerror or e}")


def convert(args):
    model = load_model(args.onnx_path)
    graph = branch_16k(model)
    consts = constants(graph)
    weights = {}
    keys = {}
    for name, suffix, ttype in TENSORS:
        key = find(consts, suffix)
        keys[name] = key
        weights[name] = consts[key][1].astype(np.float32)

    enc = [weights[f"_model.encoder.{i}.reparam_conv.weight"] for i in range(4)]
    hidden = weights["_model.decoder.rnn.weight_hh"].shape[1]
    basis = weights["_model.stft.forward_basis_buffer"]
    hop = basis.shape[2] // 2  # the spectrum's stride: half the frame length
    final_w = weights["_model.decoder.decoder.2.weight"]

    with open(args.out_path, "wb") as f:
        f.write(struct.pack("<I", MAGIC))
        kind = b"silero-16k"
        f.write(struct.pack("<i", len(kind)) + kind)
        f.write(struct.pack("<3i", 5, 1, 0))
        f.write(struct.pack("<2i", N_WINDOW, N_CONTEXT))
        f.write(struct.pack("<i", len(enc)))
        for w in enc:
            f.write(struct.pack("<3i", w.shape[1], w.shape[0], w.shape[2]))
        f.write(struct.pack("<4i", hop, hidden, final_w.shape[1], final_w.shape[0]))
        for name, _, ttype in TENSORS:
            a = weights[name]
            dims = list(reversed(a.shape))
            if name == "_model.decoder.decoder.2.weight":
                dims = [a.shape[1], 1]
            data = a.astype(np.float16 if ttype == GGML_F16 else np.float32)
            raw = name.encode()
            f.write(struct.pack("<3i", len(dims), len(raw), ttype))
            f.write(struct.pack(f"<{len(dims)}i", *dims))
            f.write(raw)
            f.write(np.ascontiguousarray(data).tobytes())

    if args.rounded_onnx:
        for name, _, ttype in TENSORS:
            if ttype != GGML_F16:
                continue
            node, value = consts[keys[name]]
            rounded = value.astype(np.float16).astype(np.float32)
            node.attribute[0].t.CopyFrom(numpy_helper.from_array(rounded, node.attribute[0].t.name))
        onnx.save(model, args.rounded_onnx)


if __name__ == "__main__":
    main()
