#!/usr/bin/python3
"""Small face models exported as ONNX files the way insightface exports
SCRFD and ArcFace (batch norms beside convolutions, PReLU, an FPN with
nearest upsampling, heads as Conv -> [Mul] -> [Sigmoid] -> Transpose ->
Reshape), with a numpy evaluation of each ONNX graph, written here by ONNX's
operator definitions, on a fixed input.

    make_face_export.py OUT_DIR DETECTOR_SIZE [--published]
    make_face_export.py OUT_DIR --refusals

With --published the two networks take the published exports' structure at
tiny widths: the detector is SCRFD-10G's (a deep stem, ResNet-D blocks with
average-pooled shortcuts, grouped and depthwise convolutions, branches
joined by Concat, a PAFPN neck whose top-down Resize nodes take the finer
level's size through Shape/Slice/Concat or scales through
Shape/Gather/Cast/Div/Concat, stacked head convolutions shared between
strides with their own batch norms, each head put channels last by
Transpose and Reshape and the scores' Sigmoid after them), the recogniser an IResNet / MobileFaceNet mix (pre-activation batch
norm, PReLU, a depthwise bottleneck, a global depthwise 7 x 7 convolution,
a Flatten written as Shape/Gather/Unsqueeze/Concat/Reshape, Dropout, the
embedding's Gemm and batch norm). Every graph passes ONNX's full check.

--refusals writes one-stride detectors that a node list cannot compute as
their graphs say (OUT_DIR/bad_<case>.onnx, the cases of REFUSALS).

Otherwise writes OUT_DIR/det.onnx, rec.onnx, det_input.f32 (the detector's input as
planes [c][y][x]), det_expected.f32 (each head in the network's [c][y][x]
layout, scores, boxes, landmarks by stride), rec_input.f32 and
rec_expected.f32 (the raw 112 x 112 embedding, before unit length).
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

ANCHORS = 2


class Graph:
    def __init__(self, rng):
        self.rng, self.nodes, self.inits, self.n = rng, [], [], 0

    def name(self, p):
        self.n += 1
        return f"{p}_{self.n}"

    def const(self, a, p="w"):
        n = self.name(p)
        self.inits.append(numpy_helper.from_array(np.asarray(a, np.float32), n))
        return n

    def node(self, op, inputs, **kw):
        out = self.name(op.lower())
        self.nodes.append(helper.make_node(op, inputs, [out], name=out, **kw))
        return out

    def conv(self, x, cin, cout, k, s, p, bias=True, group=1, w=None):
        if w is None:
            w = self.const(self.rng.uniform(-0.5, 0.5, (cout, cin // group, k, k)) / np.sqrt(cin // group * k * k) * 1.7)
        ins = [x, w] + ([self.const(self.rng.uniform(-0.2, 0.2, cout))] if bias else [])
        extra = {"group": group} if group != 1 else {}
        return self.node("Conv", ins, kernel_shape=[k, k], strides=[s, s], pads=[p] * 4, **extra)

    def ints(self, values, p="shape"):
        n = self.name(p)
        self.inits.append(numpy_helper.from_array(np.array(values, np.int64), n))
        return n

    def cbr(self, x, cin, cout, k, s, p, group=1):
        """Convolution, batch norm, ReLU."""
        return self.node("Relu", [self.bn(self.conv(x, cin, cout, k, s, p, bias=False, group=group), cout)])

    def bn(self, x, c):
        r = self.rng
        return self.node("BatchNormalization", [x, self.const(1 + r.uniform(-0.3, 0.3, c)),
                                                self.const(r.uniform(-0.2, 0.2, c)), self.const(r.uniform(-0.2, 0.2, c)),
                                                self.const(1 + r.uniform(0, 0.5, c))], epsilon=1e-5)

    def prelu(self, x, c):
        return self.node("PRelu", [x, self.const(self.rng.uniform(0.05, 0.4, (c, 1, 1)))])

    def model(self, out_names, side):
        g = helper.make_graph(self.nodes, "g", [helper.make_tensor_value_info("input.1", TensorProto.FLOAT,
                                                                              [1, 3, side, side])],
                              [helper.make_tensor_value_info(o, TensorProto.FLOAT, [None, None]) for o in out_names],
                              self.inits)
        return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])


def detector(rng):
    g = Graph(rng)
    x = g.node("Relu", [g.bn(g.conv("input.1", 3, 8, 3, 2, 1, bias=False), 8)])     # /2
    x = g.node("MaxPool", [x], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])  # /4
    main = g.prelu(g.conv(x, 8, 8, 3, 2, 1), 8)                                       # /8
    short = g.conv(g.node("AveragePool", [x], kernel_shape=[2, 2], strides=[2, 2]), 8, 8, 1, 1, 0)
    c8 = g.node("Add", [main, short])
    c16 = g.node("Relu", [g.conv(c8, 8, 12, 3, 2, 1)])                                # /16
    c32 = g.conv(c16, 12, 12, 3, 2, 1)                                               # /32
    scales = g.const(np.array([1, 1, 2, 2], np.float32), "scales")
    roi = g.const(np.zeros(0, np.float32), "roi")
    l32 = g.conv(c32, 12, 8, 1, 1, 0)
    up = lambda v: g.node("Resize", [v, roi, scales], mode="nearest")  # noqa: E731
    l16 = g.node("Add", [g.conv(c16, 12, 8, 1, 1, 0), up(l32)])
    l8 = g.node("Add", [g.conv(c8, 8, 8, 1, 1, 0), up(l16)])
    scores, boxes, kps = [], [], []
    for lvl in (l8, l16, l32):
        f = g.node("Relu", [g.conv(lvl, 8, 8, 3, 1, 1)])
        s = g.node("Sigmoid", [g.conv(f, 8, ANCHORS, 3, 1, 1)])
        b = g.node("Mul", [g.conv(f, 8, 4 * ANCHORS, 3, 1, 1), g.const(np.array(1.3, np.float32), "scale")])
        k = g.conv(f, 8, 10 * ANCHORS, 3, 1, 1)
        for v, c, lst in ((s, 1, scores), (b, 4, boxes), (k, 10, kps)):
            t = g.node("Transpose", [v], perm=[0, 2, 3, 1])
            shape = g.name("shape")
            g.inits.append(numpy_helper.from_array(np.array([-1, c], np.int64), shape))
            lst.append(g.node("Reshape", [t, shape]))
    return g, scores + boxes + kps


def recognizer(rng, dim):
    g = Graph(rng)
    x = g.prelu(g.bn(g.conv("input.1", 3, 4, 3, 2, 1, bias=False), 4), 4)           # 56
    y = g.bn(g.conv(g.prelu(g.conv(g.bn(x, 4), 4, 4, 3, 1, 1, bias=False), 4), 4, 4, 3, 2, 1, bias=False), 4)
    s = g.bn(g.conv(x, 4, 4, 1, 2, 0, bias=False), 4)
    x = g.node("Add", [y, s])                                                        # 28
    x = g.node("Relu", [g.conv(x, 4, 4, 3, 2, 1)])                                   # 14
    x = g.conv(x, 4, 8, 3, 2, 1)                                                     # 7
    x = g.node("Flatten", [g.bn(x, 8)], axis=1)
    w = g.const(rng.uniform(-0.3, 0.3, (dim, 8 * 7 * 7)) / 7)
    x = g.node("Gemm", [x, w, g.const(rng.uniform(-0.1, 0.1, dim))], transB=1)
    out = g.bn(x, dim)
    return g, [out]


def published_detector(rng):
    g = Graph(rng)
    x = g.cbr("input.1", 3, 8, 3, 2, 1)                                              # /2, deep stem
    x = g.cbr(g.cbr(x, 8, 8, 3, 1, 1), 8, 8, 3, 1, 1)
    x = g.node("MaxPool", [x], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])  # /4
    # ResNet-D block to /8: two 6-channel branches (one grouped) joined
    a = g.cbr(x, 8, 6, 3, 2, 1)
    b = g.cbr(x, 8, 6, 3, 2, 1, group=2)
    main = g.bn(g.conv(g.node("Concat", [a, b], axis=1), 12, 12, 3, 1, 1, bias=False, group=3), 12)
    short = g.bn(g.conv(g.node("AveragePool", [x], kernel_shape=[2, 2], strides=[2, 2]), 8, 12, 1, 1, 0,
                        bias=False), 12)
    c8 = g.node("Relu", [g.node("Add", [main, short])])
    # depthwise then pointwise to /16, dense to /32
    c16 = g.cbr(g.cbr(c8, 12, 12, 3, 2, 1, group=12), 12, 16, 1, 1, 0)
    c32 = g.cbr(c16, 16, 16, 3, 2, 1)
    # PAFPN
    l8, l16, l32 = g.conv(c8, 12, 8, 1, 1, 0), g.conv(c16, 16, 8, 1, 1, 0), g.conv(c32, 16, 8, 1, 1, 0)
    empty = g.const(np.zeros(0, np.float32), "empty")
    # l32 to the size of l16: Shape(l16)[2:4] after Shape(l32)[0:2]
    s16 = g.node("Slice", [g.node("Shape", [l16]), g.ints([2]), g.ints([4]), g.ints([0])])
    lead = g.node("Slice", [g.node("Shape", [l32]), g.ints([0]), g.ints([2]), g.ints([0])])
    sizes = g.node("Concat", [lead, g.node("Cast", [s16], to=TensorProto.INT64)], axis=0)
    l16 = g.node("Add", [l16, g.node("Resize", [l32, empty, empty, sizes], mode="nearest",
                                     coordinate_transformation_mode="asymmetric", nearest_mode="floor")])
    # l16 to the size of l8 by scales: l8's height and width over l16's, as floats
    hw = [g.node("Cast", [g.node("Gather", [g.node("Shape", [v]), g.ints([2, 3], "index")], axis=0)],
                 to=TensorProto.FLOAT) for v in (l8, l16)]
    scales = g.node("Concat", [g.const(np.ones(2, np.float32), "ones"), g.node("Div", hw)], axis=0)
    l8 = g.node("Add", [l8, g.node("Resize", [l16, empty, scales], mode="nearest")])
    p8, p16, p32 = (g.conv(v, 8, 8, 3, 1, 1) for v in (l8, l16, l32))
    p16 = g.node("Add", [p16, g.conv(p8, 8, 8, 3, 2, 1)])
    p32 = g.node("Add", [p32, g.conv(p16, 8, 8, 3, 2, 1)])
    p16, p32 = g.conv(p16, 8, 8, 3, 1, 1), g.conv(p32, 8, 8, 3, 1, 1)
    # heads: stacked convolutions shared by the strides, batch norms per stride
    stack = [g.const(rng.uniform(-0.5, 0.5, (8, 8, 3, 3)) / np.sqrt(72) * 1.7) for _ in range(2)]
    cls_w = g.const(rng.uniform(-0.5, 0.5, (ANCHORS, 8, 3, 3)) / np.sqrt(72) * 1.7)
    scores, boxes, kps = [], [], []
    for lvl in (p8, p16, p32):
        f = lvl
        for w in stack:
            f = g.node("Relu", [g.bn(g.conv(f, 8, 8, 3, 1, 1, bias=False, w=w), 8)])
        s = g.conv(f, 8, ANCHORS, 3, 1, 1, w=cls_w)
        b = g.node("Mul", [g.conv(f, 8, 4 * ANCHORS, 3, 1, 1), g.const(np.array(rng.uniform(0.8, 1.4), np.float32))])
        k = g.conv(f, 8, 10 * ANCHORS, 3, 1, 1)
        for v, c, lst in ((s, 1, scores), (b, 4, boxes), (k, 10, kps)):
            r = g.node("Reshape", [g.node("Transpose", [v], perm=[2, 3, 0, 1]), g.ints([-1, c])])
            lst.append(g.node("Sigmoid", [r]) if c == 1 else r)
    return g, scores + boxes + kps


def published_recognizer(rng, dim):
    g = Graph(rng)

    def cbp(x, cin, cout, k, s, p, group=1):
        return g.prelu(g.bn(g.conv(x, cin, cout, k, s, p, bias=False, group=group), cout), cout)

    x = cbp("input.1", 3, 8, 3, 1, 1)                                                # 112
    # IBasicBlock with its downsample: BN, conv, BN, PReLU, conv /2, BN
    y = g.bn(g.conv(cbp(g.bn(x, 8), 8, 8, 3, 1, 1), 8, 12, 3, 2, 1, bias=False), 12)
    x = g.node("Add", [y, g.bn(g.conv(x, 8, 12, 1, 2, 0, bias=False), 12)])          # 56
    # depthwise bottleneck with a residual, then down to 7 x 7
    y = g.bn(g.conv(cbp(cbp(x, 12, 24, 1, 1, 0), 24, 24, 3, 1, 1, group=24), 24, 12, 1, 1, 0, bias=False), 12)
    x = g.node("Add", [x, y])
    x = cbp(cbp(cbp(x, 12, 12, 3, 2, 1, group=4), 12, 16, 3, 2, 1), 16, 16, 3, 2, 1)  # 7
    x = g.bn(g.conv(x, 16, 16, 7, 1, 0, bias=False, group=16), 16)                   # global depthwise
    n = g.node("Unsqueeze", [g.node("Gather", [g.node("Shape", [x]), g.ints(0, "index")], axis=0),
                             g.ints([0], "axes")])
    x = g.node("Reshape", [x, g.node("Concat", [n, g.ints([-1])], axis=0)])
    x = g.node("Dropout", [x])
    w = g.const(rng.uniform(-0.5, 0.5, (dim, 16)) / 4)
    x = g.node("Gemm", [x, w, g.const(rng.uniform(-0.1, 0.1, dim))], transB=1)
    return g, [g.bn(x, dim)]


def bad_detector(case):
    """One stride of 8 whose graph holds the fault `case`."""
    g = Graph(np.random.default_rng(5))
    f = g.node("Relu", [g.conv("input.1", 3, 8, 3, 8, 1)])
    if case == "conv_after_transpose":
        f = g.conv(g.node("Transpose", [f], perm=[0, 2, 3, 1]), 8, 8, 1, 1, 0)
    elif case == "per_channel_after_transpose":
        f = g.node("Transpose", [f], perm=[0, 2, 3, 1])
        f = g.node("Transpose", [g.node("Mul", [f, g.const(np.linspace(0.5, 1.5, 8))])], perm=[0, 3, 1, 2])
    elif case == "transpose_not_channels_last":
        f = g.node("Transpose", [f], perm=[0, 1, 3, 2])
    elif case == "resize_to_own_size":
        f = g.node("Resize", [f, g.const(np.zeros(0), "roi"), g.const(np.zeros(0), "scales"),
                              g.node("Shape", [f])], mode="nearest")
    elif case == "resize_to_computed_size":
        sizes = g.node("ConstantOfShape", [g.ints([4])], value=numpy_helper.from_array(np.array([2], np.int64)))
        f = g.node("Resize", [f, g.const(np.zeros(0), "roi"), g.const(np.zeros(0), "scales"), sizes],
                   mode="nearest")
    elif case == "dilated":
        f = g.node("Conv", [f, g.const(np.ones((8, 8, 3, 3)))], kernel_shape=[3, 3], pads=[2] * 4, dilations=[2, 2])
    heads = []
    for c in (1, 4, 10):
        h = g.conv(f, 8, ANCHORS * c, 1, 1, 0)
        if case != "head_without_transpose":
            h = g.node("Transpose", [h], perm=[0, 2, 3, 1])
        heads.append(g.node("Reshape", [h, g.ints([-1, c])]))
    return g, heads


REFUSALS = ("conv_after_transpose", "per_channel_after_transpose", "transpose_not_channels_last", "resize_to_own_size",
            "resize_to_computed_size", "dilated", "head_without_transpose")


# ---- the numpy evaluation of an ONNX graph ----

def conv(x, w, b, s, p, group=1):
    if group > 1:
        ci, co = x.shape[1] // group, w.shape[0] // group
        return np.concatenate([conv(x[:, i * ci:(i + 1) * ci], w[i * co:(i + 1) * co],
                                    None if b is None else b[i * co:(i + 1) * co], s, p) for i in range(group)], axis=1)
    n, c, h, wd = x.shape
    o, _, k, _ = w.shape
    xp = np.pad(x, ((0, 0), (0, 0), (p, p), (p, p)))
    oh, ow = (h + 2 * p - k) // s + 1, (wd + 2 * p - k) // s + 1
    out = np.zeros((n, o, oh, ow), np.float64)
    for i in range(k):
        for j in range(k):
            patch = xp[:, :, i:i + s * oh:s, j:j + s * ow:s]
            out += np.einsum("nchw,oc->nohw", patch, w[:, :, i, j])
    return out + (b.reshape(1, -1, 1, 1) if b is not None else 0)


def pool(x, k, s, p, kind):
    n, c, h, w = x.shape
    fill = -np.inf if kind == "max" else 0.0
    xp = np.pad(x, ((0, 0), (0, 0), (p, p), (p, p)), constant_values=fill)
    oh, ow = (h + 2 * p - k) // s + 1, (w + 2 * p - k) // s + 1
    stack = np.stack([xp[:, :, i:i + s * oh:s, j:j + s * ow:s] for i in range(k) for j in range(k)])
    return stack.max(axis=0) if kind == "max" else stack.sum(axis=0) / (k * k)


def evaluate(model, x):
    g = model.graph
    v = {i.name: numpy_helper.to_array(i) for i in g.initializer}
    v[g.input[0].name] = x.astype(np.float64)
    for n in g.node:
        a = {at.name: helper.get_attribute_value(at) for at in n.attribute}
        i = [v[name] if name else None for name in n.input]
        t = n.op_type
        if t == "Conv":
            r = conv(i[0], i[1].astype(np.float64), i[2] if len(i) > 2 else None, a["strides"][0], a["pads"][0],
                     a.get("group", 1))
        elif t == "BatchNormalization":
            sh = (1, -1) + (1,) * (i[0].ndim - 2)
            r = (i[0] - i[3].reshape(sh)) / np.sqrt(i[4].reshape(sh) + a["epsilon"]) * i[1].reshape(sh) + \
                i[2].reshape(sh)
        elif t == "Relu":
            r = np.maximum(i[0], 0)
        elif t == "PRelu":
            r = np.where(i[0] >= 0, i[0], i[0] * i[1])
        elif t == "Sigmoid":
            r = 1 / (1 + np.exp(-i[0]))
        elif t == "Add":
            r = i[0] + i[1]
        elif t == "Mul":
            r = i[0] * i[1]
        elif t == "MaxPool":
            r = pool(i[0], a["kernel_shape"][0], a["strides"][0], a.get("pads", [0])[0], "max")
        elif t == "AveragePool":
            r = pool(i[0], a["kernel_shape"][0], a["strides"][0], a.get("pads", [0])[0], "avg")
        elif t == "Resize":
            size = i[3][2:] if len(i) > 3 and i[3] is not None else np.round(np.array(i[0].shape[2:]) * i[2][2:])
            fy, fx = int(size[0]) // i[0].shape[2], int(size[1]) // i[0].shape[3]
            assert fy * i[0].shape[2] == size[0] and fx * i[0].shape[3] == size[1]
            r = i[0].repeat(fy, axis=2).repeat(fx, axis=3)
        elif t == "Shape":
            r = np.array(i[0].shape, np.int64)
        elif t == "Slice":
            r = i[0][int(i[1][0]):int(i[2][0])]
        elif t == "Gather":
            r = i[0][i[1]]
        elif t == "Unsqueeze":
            r = np.expand_dims(i[0], tuple(int(v) for v in i[1]))
        elif t == "Cast":
            r = i[0].astype(np.float64 if a["to"] == TensorProto.FLOAT else np.int64)
        elif t == "Div":
            r = i[0] / i[1]
        elif t == "Concat":
            r = np.concatenate(i, axis=a["axis"])
        elif t == "Dropout":
            r = i[0]
        elif t == "Transpose":
            r = i[0].transpose(a["perm"])
        elif t == "Reshape":
            r = i[0].reshape([int(d) for d in i[1]])
        elif t == "Flatten":
            r = i[0].reshape(i[0].shape[0], -1)
        elif t == "Gemm":
            r = i[0] @ (i[1].T if a.get("transB") else i[1]) + i[2]
        else:
            raise SystemExit(f"no reference for {t}")
        v[n.output[0]] = r
    return [v[o.name] for o in g.output]


def main():
    if sys.argv[2] == "--refusals":
        for case in REFUSALS:
            g, heads = bad_detector(case)
            onnx.save(g.model(heads, 64), os.path.join(sys.argv[1], f"bad_{case}.onnx"))
        return
    out, side = sys.argv[1], int(sys.argv[2])
    published = "--published" in sys.argv[3:]
    rng = np.random.default_rng(11)
    det, det_out = (published_detector if published else detector)(rng)
    det_model = det.model(det_out, side)
    onnx.checker.check_model(det_model, full_check=True)
    onnx.save(det_model, os.path.join(out, "det.onnx"))
    pixels = rng.integers(0, 256, (3, side, side)).astype(np.float32)
    x = ((pixels - 127.5) / 128.0).astype(np.float32)
    x.tofile(os.path.join(out, "det_input.f32"))
    res = evaluate(det_model, x[None])
    expected = []
    for idx, r in enumerate(res):
        c = (1, 4, 10)[idx // 3]
        stride = (8, 16, 32)[idx % 3]
        hw = side // stride
        # [H*W*A, c] back to the convolution's [A*c][y][x]
        expected.append(r.reshape(hw, hw, ANCHORS * c).transpose(2, 0, 1).reshape(-1))
    np.concatenate(expected).astype(np.float32).tofile(os.path.join(out, "det_expected.f32"))

    rec, rec_out = (published_recognizer if published else recognizer)(rng, 16)
    rec_model = rec.model(rec_out, 112)
    onnx.checker.check_model(rec_model, full_check=True)
    onnx.save(rec_model, os.path.join(out, "rec.onnx"))
    face = ((rng.integers(0, 256, (3, 112, 112)).astype(np.float32) - 127.5) / 127.5).astype(np.float32)
    face.tofile(os.path.join(out, "rec_input.f32"))
    evaluate(rec_model, face[None])[0].reshape(-1).astype(np.float32).tofile(os.path.join(out, "rec_expected.f32"))


if __name__ == "__main__":
    main()
