#!/usr/bin/python3
"""Converts a face detector (SCRFD, as insightface exports it) or a face
recogniser (an ArcFace-style ResNet such as insightface's or AuraFace's
export) from its ONNX file to the embedding library's GGUF layout
(embed/README.md, "Face models").

    convert_face_model.py --kind scrfd|arcface --onnx MODEL.onnx --out OUT.gguf
        [--type f32|f16] [--strides 8,16,32] [--input-size 640]

The network becomes a list of nodes (convolution, per-channel affine, ReLU,
PReLU, sigmoid, addition, nearest upsampling, max and average pooling, linear
layer). A batch normalisation right after a convolution or linear layer is
folded into it; anywhere else it becomes an affine node, as does a product or
sum with a constant. Reshape, Flatten, Transpose, Dropout and Identity pass
their input through: the library reads the heads in their convolution layout.

A detector's outputs are its score, box and landmark heads, one per stride,
in that order (insightface's order: all scores, then all boxes, then all
landmarks); the strides are 8, 16, 32 (8 to 128 for five levels) unless
--strides names them. A recogniser's one output is its embedding. Needs
python3-onnx and python3-numpy.
"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from convert_embedding_model import (ALIGN, GGUF_F16, GGUF_F32, KV_ARR, KV_F32, KV_I32, KV_STR,  # noqa: E402
                                     KV_U32, gguf_string, gguf_value)

PASS_THROUGH = {"Reshape", "Flatten", "Transpose", "Dropout", "Identity", "Squeeze", "Unsqueeze"}


class Fail(Exception):
    pass


def attrs(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


class Builder:
    """The node list, with each ONNX value's node and channel count."""

    def __init__(self, model):
        g = model.graph
        self.g = g
        self.const = {i.name: numpy_helper.to_array(i).astype(np.float32) for i in g.initializer}
        self.int_const = {i.name: numpy_helper.to_array(i) for i in g.initializer}
        for n in g.node:
            if n.op_type == "Constant":
                v = numpy_helper.to_array(attrs(n)["value"])
                self.const[n.output[0]] = v.astype(np.float32)
                self.int_const[n.output[0]] = v
        inputs = [i.name for i in g.input if i.name not in self.const]
        if len(inputs) != 1:
            raise Fail(f"the export must have one image input, it has {len(inputs)}")
        self.where = {inputs[0]: -1}  # value name -> node index (-1: the image)
        self.channels = {-1: 3}
        self.nodes = []  # dicts: op, inputs, params, tensors
        self.consumers = {}
        for n in g.node:
            for i in n.input:
                self.consumers[i] = self.consumers.get(i, 0) + 1
        for o in g.output:
            self.consumers[o.name] = self.consumers.get(o.name, 0) + 1

    def add(self, op, a, b=-1, params=(0, 0, 0), tensors=None, channels=None):
        idx = len(self.nodes)
        self.nodes.append({"op": op, "in": (a, b), "params": params, "tensors": tensors or {}})
        self.channels[idx] = self.channels[a] if channels is None else channels
        return idx

    def src(self, name, node):
        if name not in self.where:
            raise Fail(f"{node.op_type} node {node.name or node.output[0]} reads {name}, which is not computed")
        return self.where[name]

    def affine(self, a, scale, shift):
        c = self.channels[a]
        scale = np.broadcast_to(np.asarray(scale, np.float32).reshape(-1), (c,)).copy()
        shift = np.broadcast_to(np.asarray(shift, np.float32).reshape(-1), (c,)).copy()
        return self.add("affine", a, tensors={"scale": scale, "shift": shift})

    def run(self):
        for n in self.g.node:
            if n.op_type == "Constant":
                continue
            at = attrs(n)
            t = n.op_type
            if t in PASS_THROUGH:
                self.where[n.output[0]] = self.src(n.input[0], n)
                continue
            if t == "Conv":
                w = self.const[n.input[1]]
                if at.get("group", 1) != 1:
                    raise Fail(f"grouped convolution {n.name} is not supported")
                if any(d != 1 for d in at.get("dilations", [1, 1])):
                    raise Fail(f"dilated convolution {n.name} is not supported")
                k = w.shape[2]
                pads = at.get("pads", [0, 0, 0, 0])
                strides = at.get("strides", [1, 1])
                if w.shape[3] != k or len(set(pads)) != 1 or strides[0] != strides[1]:
                    raise Fail(f"convolution {n.name} is not square with even padding")
                b = self.const[n.input[2]] if len(n.input) > 2 and n.input[2] else np.zeros(w.shape[0], np.float32)
                idx = self.add("conv", self.src(n.input[0], n), params=(k, strides[0], pads[0]),
                               tensors={"weight": w.copy(), "bias": b.copy()}, channels=w.shape[0])
            elif t == "BatchNormalization":
                a = self.src(n.input[0], n)
                gamma, beta, mean, var = (self.const[i] for i in n.input[1:5])
                scale = gamma / np.sqrt(var + at.get("epsilon", 1e-5))
                shift = beta - mean * scale
                prev = self.nodes[a] if a >= 0 else None
                if prev is not None and prev["op"] in ("conv", "linear") and self.consumers.get(n.input[0], 0) == 1:
                    w = prev["tensors"]["weight"]
                    prev["tensors"]["weight"] = (w * scale.reshape((-1,) + (1,) * (w.ndim - 1))).astype(np.float32)
                    prev["tensors"]["bias"] = (prev["tensors"]["bias"] * scale + shift).astype(np.float32)
                    idx = a
                else:
                    idx = self.affine(a, scale, shift)
            elif t in ("Relu", "Sigmoid"):
                idx = self.add(t.lower(), self.src(n.input[0], n))
            elif t == "PRelu":
                a = self.src(n.input[0], n)
                slope = np.broadcast_to(self.const[n.input[1]].reshape(-1), (self.channels[a],)).copy()
                idx = self.add("prelu", a, tensors={"slope": slope})
            elif t == "LeakyRelu":
                a = self.src(n.input[0], n)
                idx = self.add("prelu", a, tensors={"slope": np.full(self.channels[a], at.get("alpha", 0.01),
                                                                     np.float32)})
            elif t in ("Add", "Mul", "Sub", "Div"):
                known = [i for i in n.input if i in self.where]
                consts = [i for i in n.input if i in self.const]
                if len(known) == 2 and t == "Add":
                    idx = self.add("add", self.where[n.input[0]], self.where[n.input[1]])
                elif len(known) == 1 and len(consts) == 1:
                    a, c = self.where[known[0]], self.const[consts[0]]
                    if t == "Sub" and n.input[0] in self.const:
                        raise Fail(f"constant minus a value ({n.name}) is not supported")
                    if t == "Div" and n.input[0] in self.const:
                        raise Fail(f"constant over a value ({n.name}) is not supported")
                    if c.size not in (1, self.channels[a]):
                        raise Fail(f"{t} {n.name} with a constant of {c.size} values is not per channel")
                    if t == "Add":
                        idx = self.affine(a, 1.0, c)
                    elif t == "Sub":
                        idx = self.affine(a, 1.0, -c)
                    elif t == "Mul":
                        idx = self.affine(a, c, 0.0)
                    else:
                        idx = self.affine(a, 1.0 / c, 0.0)
                else:
                    raise Fail(f"{t} {n.name} is not supported in this form")
            elif t in ("Resize", "Upsample"):
                mode = at.get("mode", b"nearest")
                if (mode.decode() if isinstance(mode, bytes) else mode) != "nearest":
                    raise Fail(f"{t} {n.name} is not nearest-neighbour")
                scales = None
                for i in n.input[1:]:
                    if i and i in self.const and self.const[i].size == 4:
                        scales = self.const[i]
                if scales is None:
                    raise Fail(f"{t} {n.name} has no constant scales")
                f = float(scales[2])
                if f != float(scales[3]) or f != int(f) or f < 2:
                    raise Fail(f"{t} {n.name} does not scale by one whole factor")
                idx = self.add("upsample", self.src(n.input[0], n), params=(int(f), 0, 0))
            elif t in ("MaxPool", "AveragePool"):
                k = at["kernel_shape"]
                pads = at.get("pads", [0, 0, 0, 0])
                strides = at.get("strides", [1, 1])
                if k[0] != k[1] or len(set(pads)) != 1 or strides[0] != strides[1] or at.get("ceil_mode", 0):
                    raise Fail(f"pooling {n.name} is not square with even padding")
                if t == "AveragePool" and pads[0] and not at.get("count_include_pad", 0):
                    raise Fail(f"padded average pooling {n.name} must count the padding")
                idx = self.add("maxpool" if t == "MaxPool" else "avgpool", self.src(n.input[0], n),
                               params=(k[0], strides[0], pads[0]))
            elif t in ("Gemm", "MatMul"):
                w = self.const[n.input[1]]
                if t == "Gemm" and at.get("transB", 0):
                    w = w.T
                if t == "Gemm" and (at.get("alpha", 1.0) != 1.0 or at.get("transA", 0)):
                    raise Fail(f"Gemm {n.name} with alpha or transA is not supported")
                b = self.const[n.input[2]] if t == "Gemm" and len(n.input) > 2 else np.zeros(w.shape[1], np.float32)
                if t == "Gemm":
                    b = b * at.get("beta", 1.0)
                # [in, out] -> stored as torch Linear [out, in]
                idx = self.add("linear", self.src(n.input[0], n), tensors={"weight": np.ascontiguousarray(w.T),
                                                                          "bias": b.astype(np.float32)},
                               channels=w.shape[1])
            else:
                raise Fail(f"unsupported ONNX operation {t} ({n.name or n.output[0]})")
            self.where[n.output[0]] = idx
        return [self.where[o.name] for o in self.g.output]


def tensors_of(nodes, want):
    out = []
    for i, n in enumerate(nodes):
        for key, a in n["tensors"].items():
            a = np.ascontiguousarray(a, dtype=np.float32)
            big = key == "weight"
            if want == "f16" and big:
                out.append((f"n.{i}.{key}", a, GGUF_F16, a.astype(np.float16).tobytes()))
            else:
                out.append((f"n.{i}.{key}", a, GGUF_F32, a.tobytes()))
    return out


def write(path, arch, kv, tensors):
    kv = [("general.architecture", KV_STR, arch), ("general.alignment", KV_U32, ALIGN)] + kv
    head = b"GGUF" + __import__("struct").pack("<IQQ", 3, len(tensors), len(kv))
    st = __import__("struct")
    for k, t, v in kv:
        head += gguf_string(k) + st.pack("<I", t) + gguf_value(t, v)
    offset, blobs = 0, []
    for name, a, ty, data in tensors:
        ne = list(reversed(a.shape))
        head += gguf_string(name) + st.pack("<I", len(ne)) + b"".join(st.pack("<Q", n) for n in ne)
        head += st.pack("<IQ", ty, offset)
        pad = (-len(data)) % ALIGN
        blobs.append(data + b"\0" * pad)
        offset += len(data) + pad
    head += b"\0" * ((-len(head)) % ALIGN)
    with open(path, "wb") as f:
        f.write(head)
        for b in blobs:
            f.write(b)


def convert(kind, onnx_path, out, want="f32", strides=None, input_size=640):
    b = Builder(onnx.load(onnx_path))
    outputs = b.run()
    arch = kind
    kv = [(f"{arch}.node_count", KV_U32, len(b.nodes)),
          (f"{arch}.node_ops", KV_ARR, (KV_STR, [n["op"] for n in b.nodes])),
          (f"{arch}.node_inputs", KV_ARR, (KV_I32, [v for n in b.nodes for v in n["in"]])),
          (f"{arch}.node_params", KV_ARR, (KV_I32, [int(v) for n in b.nodes for v in n["params"]]))]
    if kind == "scrfd":
        if len(outputs) % 3:
            raise Fail(f"a detector has score, box and landmark heads per stride; the export has {len(outputs)} outputs")
        levels = len(outputs) // 3
        if strides is None:
            strides = [8 * 2 ** i for i in range(levels)]
        if len(strides) != levels:
            raise Fail(f"{len(strides)} strides for {levels} head levels")
        anchors = b.channels[outputs[0]]
        kv += [("scrfd.input_size", KV_U32, input_size), ("scrfd.anchor_count", KV_U32, anchors),
               ("scrfd.strides", KV_ARR, (KV_I32, strides)),
               ("scrfd.score_nodes", KV_ARR, (KV_I32, outputs[:levels])),
               ("scrfd.bbox_nodes", KV_ARR, (KV_I32, outputs[levels:2 * levels])),
               ("scrfd.kps_nodes", KV_ARR, (KV_I32, outputs[2 * levels:])),
               ("scrfd.nms_threshold", KV_F32, 0.4)]
    else:
        if len(outputs) != 1:
            raise Fail(f"a recogniser has one output; the export has {len(outputs)}")
        kv += [("arcface.output_node", KV_U32, outputs[0]),
               ("arcface.embedding_length", KV_U32, b.channels[outputs[0]])]
    write(out, arch, kv, tensors_of(b.nodes, want))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--kind", required=True, choices=["scrfd", "arcface"])
    ap.add_argument("--onnx", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--type", default="f32", choices=["f32", "f16"])
    ap.add_argument("--strides")
    ap.add_argument("--input-size", type=int, default=640)
    a = ap.parse_args(argv)
    try:
        strides = [int(s) for s in a.strides.split(",")] if a.strides else None
        convert(a.kind, a.onnx, a.out, a.type, strides, a.input_size)
    except (Fail, KeyError, OSError, ValueError) as e:
        print(f"convert_face_model: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
