#!/usr/bin/python3
"""Small face models exported as ONNX files the way insightface exports
SCRFD and ArcFace (batch norms beside convolutions, PReLU, an FPN with
nearest upsampling, heads as Conv -> [Mul] -> [Sigmoid] -> Transpose ->
Reshape), with a numpy evaluation of each ONNX graph, written here by ONNX's
operator definitions, on a fixed input.

    make_face_export.py OUT_DIR DETECTOR_SIZE

Writes OUT_DIR/det.onnx, rec.onnx, det_input.f32 (the detector's input as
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

    def conv(self, x, cin, cout, k, s, p, bias=True):
        w = self.const(self.rng.uniform(-0.5, 0.5, (cout, cin, k, k)) / np.sqrt(cin * k * k) * 1.7)
        ins = [x, w] + ([self.const(self.rng.uniform(-0.2, 0.2, cout))] if bias else [])
        return self.node("Conv", ins, kernel_shape=[k, k], strides=[s, s], pads=[p] * 4)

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
                              [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in out_names],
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


# ---- the numpy evaluation of an ONNX graph ----

def conv(x, w, b, s, p):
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
            r = conv(i[0], i[1].astype(np.float64), i[2] if len(i) > 2 else None, a["strides"][0], a["pads"][0])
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
            f = int(i[2][2])
            r = i[0].repeat(f, axis=2).repeat(f, axis=3)
        elif t == "Transpose":
            r = i[0].transpose(a["perm"])
        elif t == "Reshape":
            r = i[0].reshape(i[1])
        elif t == "Flatten":
            r = i[0].reshape(i[0].shape[0], -1)
        elif t == "Gemm":
            r = i[0] @ (i[1].T if a.get("transB") else i[1]) + i[2]
        else:
            raise SystemExit(f"no reference for {t}")
        v[n.output[0]] = r
    return [v[o.name] for o in g.output]


def main():
    out, side = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(11)
    det, det_out = detector(rng)
    det_model = det.model(det_out, side)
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

    rec, rec_out = recognizer(rng, 16)
    rec_model = rec.model(rec_out, 112)
    onnx.save(rec_model, os.path.join(out, "rec.onnx"))
    face = ((rng.integers(0, 256, (3, 112, 112)).astype(np.float32) - 127.5) / 127.5).astype(np.float32)
    face.tofile(os.path.join(out, "rec_input.f32"))
    evaluate(rec_model, face[None])[0].reshape(-1).astype(np.float32).tofile(os.path.join(out, "rec_expected.f32"))


if __name__ == "__main__":
    main()
