#!/usr/bin/python3
"""Converts a face detector (SCRFD, as insightface exports it) or a face
recogniser (an ArcFace-style ResNet such as insightface's or AuraFace's
export) from its ONNX file to the embedding library's GGUF layout
(embed/README.md, "Face models").

    convert_face_model.py --kind scrfd|arcface --onnx MODEL.onnx --out OUT.gguf
        [--type f32|f16] [--strides 8,16,32] [--input-size 640]

The network becomes a list of nodes (convolution, dense, grouped or
depthwise; per-channel affine, ReLU, PReLU, sigmoid, addition, channel
concatenation, nearest upsampling, max and average pooling, linear layer). A
batch normalisation right after a convolution or linear layer is folded into
it; anywhere else it becomes an affine node, as does a product or sum with a
constant. The integers a graph computes from its values' shapes (Shape,
Gather, Slice, Concat, ...) are followed symbolically: a Resize to the size
of another value, or by scales computed from such sizes, becomes an
upsampling by the ratio of their strides, and
the shapes of Reshape nodes are not needed. Reshape, Flatten, Transpose,
Dropout and Identity pass their input through (the library reads the heads
in their convolution layout); a value reshaped or transposed may then only
reach element-wise operations, a linear layer (reshaped only) or an output.

A detector's outputs are its score, box and landmark heads, one per stride,
in that order (insightface's order: all scores, then all boxes, then all
landmarks), each the convolution's output itself or put channels last by a
Transpose; the strides are 8, 16, 32 (8 to 128 for five levels) unless
--strides names them. A recogniser's one output is its embedding. Needs
python3-onnx and python3-numpy.
"""
import argparse
import os
import sys
from fractions import Fraction

import numpy as np
import onnx
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from convert_embedding_model import (ALIGN, GGUF_F16, GGUF_F32, KV_ARR, KV_F32, KV_I32, KV_STR,  # noqa: E402
                                     KV_U32, gguf_string, gguf_value)

# Operations that only move values: Reshape and Flatten keep the order of
# the values, Transpose puts channels last (the order the detector reads its
# heads in).
REORDER = {"Reshape", "Flatten", "Squeeze", "Unsqueeze"}
IDENTITY = {"Dropout", "Identity"}
# Operations on the integers that describe a value's shape (the sizes of a
# Resize, the shape of a Reshape), followed symbolically.
SHAPE_OPS = {"Shape", "Gather", "Slice", "Unsqueeze", "Squeeze", "Concat", "Cast", "Identity", "Floor", "Ceil",
             "Mul", "Div", "Add", "Sub"}
CHANNELS_LAST = ([0, 2, 3, 1], [2, 3, 0, 1])


class Fail(Exception):
    pass


def attrs(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


class Dim:
    """A spatial size that depends on the input: the input's height or width
    ("h", "w") over the value's stride."""

    def __init__(self, axis, stride):
        self.axis, self.stride = axis, Fraction(stride)

    def __eq__(self, other):
        return isinstance(other, Dim) and (self.axis, self.stride) == (other.axis, other.stride)


def shape_arith(op, a, b):
    """One element of Mul/Div/Add/Sub on shape values; None when unknown."""
    if a is None or b is None:
        return None
    if isinstance(a, Dim) and isinstance(b, Dim):
        # one value's size over another's along the same axis: a number
        return b.stride / a.stride if op == "Div" and a.axis == b.axis else None
    if isinstance(a, Dim) or isinstance(b, Dim):
        d, k = (a, b) if isinstance(a, Dim) else (b, a)
        if op == "Mul" and k > 0:
            return Dim(d.axis, d.stride / Fraction(k).limit_denominator())
        if op == "Div" and isinstance(a, Dim) and k > 0:
            return Dim(d.axis, d.stride * Fraction(k).limit_denominator())
        return None
    return {"Mul": a * b, "Div": a / b if b else None, "Add": a + b, "Sub": a - b}[op]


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
        self.layout = {inputs[0]: "image"}  # "image", "flat" (reshaped) or "last" (channels last)
        self.channels = {-1: 3}
        self.stride = {-1: Fraction(1)}  # how far a node's image is scaled down from the input
        self.shapes = {}  # value name -> list of ints, Dims and Nones
        self.nodes = []  # dicts: op, inputs, params, groups, tensors
        self.consumers = {}
        for n in g.node:
            for i in n.input:
                self.consumers[i] = self.consumers.get(i, 0) + 1
        for o in g.output:
            self.consumers[o.name] = self.consumers.get(o.name, 0) + 1

    def add(self, op, a, b=-1, params=(0, 0, 0), tensors=None, channels=None, groups=1, scale=1):
        idx = len(self.nodes)
        self.nodes.append({"op": op, "in": (a, b), "params": params, "groups": groups, "tensors": tensors or {}})
        self.channels[idx] = self.channels[a] if channels is None else channels
        self.stride[idx] = None if op == "linear" or self.stride[a] is None else self.stride[a] * Fraction(scale)
        return idx

    def is_vector(self, idx):
        return idx >= 0 and self.stride[idx] is None

    def src(self, name, node, layouts=("image",)):
        if name not in self.where:
            raise Fail(f"{node.op_type} node {node.name or node.output[0]} reads {name}, which is not computed")
        if self.layout[name] not in layouts and not self.is_vector(self.where[name]):
            raise Fail(f"{node.op_type} node {node.name or node.output[0]} reads {name}, whose values were reshaped "
                       "or transposed")
        return self.where[name]

    def affine(self, a, scale, shift):
        c = self.channels[a]
        scale = np.broadcast_to(np.asarray(scale, np.float32).reshape(-1), (c,)).copy()
        shift = np.broadcast_to(np.asarray(shift, np.float32).reshape(-1), (c,)).copy()
        return self.add("affine", a, tensors={"scale": scale, "shift": shift})

    def shape_of(self, name):
        """The integers of a shape value or an integer constant, or None."""
        if name in self.shapes:
            return self.shapes[name]
        if name in self.int_const:
            return [v.item() for v in np.asarray(self.int_const[name]).reshape(-1)]
        return None

    def shape_op(self, n, at):
        """Follows one operation on shape integers; None elements are unknown."""
        t = n.op_type
        if t == "Shape":
            idx = self.where[n.input[0]]
            if self.is_vector(idx):
                dims = [1, self.channels[idx]]
            elif self.layout[n.input[0]] != "image":
                return None
            else:
                st = self.stride[idx]
                dims = [1, self.channels[idx], Dim("h", st), Dim("w", st)]
            return dims[at.get("start", 0):at["end"]] if "end" in at else dims[at.get("start", 0):]
        vals = [self.shape_of(i) if i else None for i in n.input]
        if vals[0] is None:
            return None
        if t in ("Unsqueeze", "Squeeze", "Cast", "Identity", "Floor", "Ceil"):
            return vals[0]
        if t == "Concat":
            return None if any(v is None for v in vals) else [d for v in vals for d in v]
        if t == "Gather":
            if at.get("axis", 0) != 0 or vals[1] is None:
                return None
            return [vals[0][i] for i in vals[1]]
        if t == "Slice":
            if len(n.input) >= 3:
                starts, ends = vals[1], vals[2]
                axes = vals[3] if len(vals) > 3 and vals[3] is not None else [0]
                steps = vals[4] if len(vals) > 4 and vals[4] is not None else [1]
            else:
                starts, ends, axes, steps = at.get("starts"), at.get("ends"), at.get("axes", [0]), [1]
            if starts is None or ends is None or list(axes) not in ([0], [-1]):
                return None
            return vals[0][starts[0]:min(ends[0], len(vals[0])):steps[0]]
        if t in ("Mul", "Div", "Add", "Sub"):
            a, b = vals[0], vals[1]
            if b is None or (len(a) != len(b) and 1 not in (len(a), len(b))):
                return None
            m = max(len(a), len(b))
            a, b = (a * m if len(a) == 1 else a), (b * m if len(b) == 1 else b)
            return [shape_arith(t, x, y) for x, y in zip(a, b)]
        return None

    def resize_factor(self, n, at):
        mode = at.get("mode", b"nearest")
        if (mode.decode() if isinstance(mode, bytes) else mode) != "nearest":
            raise Fail(f"{n.op_type} {n.name} is not nearest-neighbour")
        nearest = at.get("nearest_mode", b"round_prefer_floor")
        if (nearest.decode() if isinstance(nearest, bytes) else nearest) == "ceil":
            raise Fail(f"{n.op_type} {n.name} rounds up")
        a = self.src(n.input[0], n)
        scales = None
        for i in n.input[1:3] if n.op_type == "Resize" else n.input[1:]:
            if i and i in self.const and self.const[i].size == 4:
                scales = self.const[i]
        if scales is None:  # scales the graph computes from the sizes of its values
            for i in n.input[1:3] if n.op_type == "Resize" else n.input[1:]:
                got = self.shape_of(i) if i else None
                if got is not None and len(got) == 4 and all(isinstance(v, (int, float, Fraction)) for v in got):
                    scales = np.array([float(v) for v in got])
        if scales is not None:
            f = float(scales[2])
            if f != float(scales[3]) or f != int(f) or f < 2:
                raise Fail(f"{n.op_type} {n.name} does not scale by one whole factor")
            return a, int(f)
        sizes = self.shape_of(n.input[3]) if len(n.input) > 3 and n.input[3] else None
        if sizes is not None and len(sizes) == 2 and list(at.get("axes", [])) in ([2, 3], [-2, -1]):
            sizes = [None, None] + sizes
        if sizes is None or len(sizes) != 4 or not all(isinstance(d, Dim) for d in sizes[2:]) or \
                [d.axis for d in sizes[2:]] != ["h", "w"] or sizes[2].stride != sizes[3].stride:
            raise Fail(f"{n.op_type} {n.name} has neither constant scales nor the size of another value")
        f = self.stride[a] / sizes[2].stride
        if f.denominator != 1 or f < 2:
            raise Fail(f"{n.op_type} {n.name} does not scale by one whole factor")
        return a, int(f)

    def run(self):
        for n in self.g.node:
            if n.op_type == "Constant":
                continue
            at = attrs(n)
            t = n.op_type
            data = [i for i in n.input if i in self.where]
            if t == "Shape" or (not data and t in SHAPE_OPS):
                self.shapes[n.output[0]] = self.shape_op(n, at)
                continue
            if not data and t in ("Reshape", "ConstantOfShape", "Range", "Expand", "Equal", "Where", "NonZero",
                                  "ReduceProd", "Transpose"):
                self.shapes[n.output[0]] = None  # shape bookkeeping nothing here reads
                continue
            if t in IDENTITY:
                self.where[n.output[0]] = self.where[n.input[0]]
                self.layout[n.output[0]] = self.layout[n.input[0]]
                continue
            if t in REORDER:
                a = self.src(n.input[0], n, ("image", "flat", "last"))
                self.where[n.output[0]] = a
                before = self.layout[n.input[0]]
                self.layout[n.output[0]] = "image" if self.is_vector(a) else ("last" if before == "last" else "flat")
                continue
            if t == "Transpose":
                a = self.src(n.input[0], n)
                if list(at.get("perm", [])) not in CHANNELS_LAST:
                    raise Fail(f"Transpose {n.name} does not put the channels last")
                self.where[n.output[0]] = a
                self.layout[n.output[0]] = "last"
                continue
            layout = "image"  # of the result
            if t == "Conv":
                w = self.const[n.input[1]]
                group = at.get("group", 1)
                if any(d != 1 for d in at.get("dilations", [1, 1])):
                    raise Fail(f"dilated convolution {n.name} is not supported")
                k = w.shape[2]
                pads = at.get("pads", [0, 0, 0, 0])
                strides = at.get("strides", [1, 1])
                if w.shape[3] != k or len(set(pads)) != 1 or strides[0] != strides[1]:
                    raise Fail(f"convolution {n.name} is not square with even padding")
                a = self.src(n.input[0], n)
                if self.channels[a] != w.shape[1] * group or w.shape[0] % group:
                    raise Fail(f"convolution {n.name}: {group} groups of {w.shape[1]} inputs and {w.shape[0]} outputs "
                               f"do not fit its {self.channels[a]} input channels")
                b = self.const[n.input[2]] if len(n.input) > 2 and n.input[2] else np.zeros(w.shape[0], np.float32)
                idx = self.add("conv", a, params=(k, strides[0], pads[0]), groups=group,
                               tensors={"weight": w.copy(), "bias": b.copy()}, channels=w.shape[0], scale=strides[0])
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
                layout = self.layout[n.input[0]]
                idx = self.add(t.lower(), self.src(n.input[0], n, ("image", "flat", "last")))
            elif t in ("PRelu", "LeakyRelu"):
                slope = self.const[n.input[1]] if t == "PRelu" else np.float32(at.get("alpha", 0.01))
                one = np.asarray(slope).size == 1
                layout = self.layout[n.input[0]] if one else "image"
                a = self.src(n.input[0], n, ("image", "flat", "last") if one else ("image",))
                slope = np.broadcast_to(np.asarray(slope, np.float32).reshape(-1), (self.channels[a],)).copy()
                idx = self.add("prelu", a, tensors={"slope": slope})
            elif t in ("Add", "Mul", "Sub", "Div"):
                consts = [i for i in n.input if i in self.const]
                if len(data) == 2 and t == "Add":
                    lay = {self.layout[i] for i in data}
                    if len(lay) != 1 or "last" in lay:
                        raise Fail(f"Add {n.name} adds values of different layouts")
                    layout = lay.pop()
                    idx = self.add("add", self.where[n.input[0]], self.where[n.input[1]])
                elif len(data) == 1 and len(consts) == 1:
                    c = self.const[consts[0]]
                    layout = self.layout[data[0]] if c.size == 1 else "image"
                    a = self.src(data[0], n, ("image", "flat", "last") if c.size == 1 else ("image",))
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
            elif t == "Concat":
                if len(data) != len([i for i in n.input if i]):
                    raise Fail(f"Concat {n.name} joins computed values with constants")
                parts = [self.src(i, n) for i in n.input if i]
                if at.get("axis") not in (1, -3) and not all(self.is_vector(p) for p in parts):
                    raise Fail(f"Concat {n.name} joins along axis {at.get('axis')}, not the channels")
                idx = parts[0]
                for p in parts[1:]:
                    idx = self.add("concat", idx, p, channels=self.channels[idx] + self.channels[p])
            elif t in ("Resize", "Upsample"):
                a, f = self.resize_factor(n, at)
                idx = self.add("upsample", a, params=(f, 0, 0), scale=Fraction(1, f))
            elif t in ("MaxPool", "AveragePool"):
                k = at["kernel_shape"]
                pads = at.get("pads", [0, 0, 0, 0])
                strides = at.get("strides", [1, 1])
                if k[0] != k[1] or len(set(pads)) != 1 or strides[0] != strides[1] or at.get("ceil_mode", 0):
                    raise Fail(f"pooling {n.name} is not square with even padding")
                if t == "AveragePool" and pads[0] and not at.get("count_include_pad", 0):
                    raise Fail(f"padded average pooling {n.name} must count the padding")
                idx = self.add("maxpool" if t == "MaxPool" else "avgpool", self.src(n.input[0], n),
                               params=(k[0], strides[0], pads[0]), scale=strides[0])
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
                idx = self.add("linear", self.src(n.input[0], n, ("image", "flat")),
                               tensors={"weight": np.ascontiguousarray(w.T), "bias": b.astype(np.float32)},
                               channels=w.shape[1])
            else:
                raise Fail(f"unsupported ONNX operation {t} ({n.name or n.output[0]})")
            self.where[n.output[0]] = idx
            self.layout[n.output[0]] = layout
        for o in self.g.output:
            if o.name not in self.where:
                raise Fail(f"output {o.name} is not computed from the image")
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
    if any(n["groups"] != 1 for n in b.nodes):
        kv.append((f"{arch}.node_groups", KV_ARR, (KV_I32, [int(n["groups"]) for n in b.nodes])))
    if kind == "scrfd":
        if len(outputs) % 3:
            raise Fail(f"a detector has score, box and landmark heads per stride; the export has {len(outputs)} outputs")
        for o in b.g.output:
            if b.layout[o.name] == "flat" and not b.is_vector(b.where[o.name]):
                raise Fail(f"head {o.name} is reshaped without putting its channels last")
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
