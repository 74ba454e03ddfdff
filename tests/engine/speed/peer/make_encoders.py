#!/usr/bin/python3
"""Writes ONNX graphs of the engine's encoders with random F32 weights, at
the shapes of the published models and 30 s of audio, for timing ONNX
Runtime beside the engine on the same machine (run_peer.js):

  qwen3_asr   the Qwen3-ASR 0.6B audio encoder: three stride-2 3x3
              convolutions per 100-frame chunk, 18 pre-norm layers of width
              896 over 390 rows with the block mask, the two projections
  qwen3_prefill
              the Qwen3-ASR 0.6B decoder's prefill of a 410-row prompt ("mel"
              holds the embedded rows): 28 layers of width 1024 with RMS
              norms, 16 query and 8 key-value heads of 128 (the per-head
              norms of queries and keys, rotary positions, the causal mask),
              the SwiGLU feed-forward of 3072, the final norm and the
              151936-way logits of the last row
  whisper_base, whisper_small
              the Whisper encoders: two 1-D convolutions, 6 layers of 512 /
              12 layers of 768 over 1500 rows, and the decoder layers'
              cross-attention keys and values
  fastconformer
              the Parakeet 0.6B FastConformer encoder: the 8x subsampler
              (a 3x3 convolution and two depthwise-separable stages of 256
              channels, the projection), 24 layers of width 1024 (two half
              feed-forward blocks of 4096, relative-position attention of 8
              heads, the convolution module of kernel 9) over 375 rows; the
              position table is a second input ("pos"), as the engine
              projects it in every call
  canary_180m, canary_1b, nemotron
              the same FastConformer at Canary's 180M shapes (width 512, 17
              layers, feed-forward 2048), its 1B shapes (width 1024, 32
              layers) and Nemotron's (the Parakeet 0.6B shapes)
  gigaam      the GigaAM conformer: two stride-2 1-D convolutions of kernel
              5 over 64 mel bins, 16 layers of width 768 (16 heads, rotary
              positions, feed-forward 3072 in two halves, the convolution
              module of kernel 5) over 750 rows
  text_encoder
              the search's text encoder in the multilingual E5 small shape:
              12 post-norm layers of width 384 (12 heads, feed-forward 1536)
              over 32 embedded tokens ("mel" holds them), then the mean
  clip_text   the shot search's query encoder in the CLIP ViT-L/14 text
              shape: 12 causal pre-norm layers of width 768 (12 heads,
              quick-GELU feed-forward 3072) over 16 embedded tokens, the
              final norm of the last token and its projection to 768
  fastconformer_tiny, text_encoder_tiny, clip_text_tiny, whisper_tiny_test,
  gigaam_tiny
              the same graphs at the benchmarks' small shapes (a quick look
              that the peer runs)

Every name also comes in two 8-bit forms, as ONNX Runtime's dynamic
quantisation writes them for int8 weights: NAME_int8 replaces each product
with a stored weight by DynamicQuantizeLinear of its rows (uint8, a scale
and a zero point per call), MatMulInteger with the weight rounded to int8
(symmetric, one scale per tensor), the cast of the sums to float and their
scaling; NAME_int8_fused by the contrib DynamicQuantizeMatMul node that
does the same in one kernel. The products of two activations (attention)
and the convolutions stay in F32, as the runtime's own dynamic quantisation
leaves the convolutions to its F32 kernels unless asked.

  /usr/bin/python3 make_encoders.py OUT_DIR [name ...]

Needs python3-onnx and numpy (Debian). Each graph takes the input "mel"
(and "pos" where said) and gives one output."""
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17


class G:
    def __init__(self, seed):
        self.nodes, self.inits, self.n = [], [], 0
        self.rng = np.random.default_rng(seed)
        self.rope_tables = {}

    def name(self, p):
        self.n += 1
        return f"{p}{self.n}"

    def const(self, arr, p="c"):
        n = self.name(p)
        self.inits.append(numpy_helper.from_array(np.asarray(arr), n))
        return n

    def weight(self, *shape):
        fan_in = shape[0] if len(shape) == 2 else int(np.prod(shape[1:]))
        return self.const((self.rng.standard_normal(shape) / math.sqrt(fan_in)).astype(np.float32), "w")

    # Each node is named after its output; the prefix tells the peer's
    # profile what the node is ("proj" a product with a stored weight,
    # "stem" the subsampling convolutions, "convmod" a layer's convolution).
    def op(self, kind, inputs, prefix=None, **attrs):
        out = self.name(prefix or kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], name=out, **attrs))
        return out

    def linear(self, x, din, dout, bias=True):
        y = self.op("MatMul", [x, self.weight(din, dout)], prefix="proj")
        return self.op("Add", [y, self.const(np.zeros(dout, np.float32))]) if bias else y

    def gelu(self, x):
        e = self.op("Erf", [self.op("Mul", [x, self.const(np.float32(1 / math.sqrt(2)))])])
        return self.op("Mul", [self.op("Mul", [x, self.const(np.float32(0.5))]),
                               self.op("Add", [e, self.const(np.float32(1))])])

    def norm(self, x, d):
        return self.op("LayerNormalization", [x, self.const(np.ones(d, np.float32)),
                                              self.const(np.zeros(d, np.float32))], axis=-1, epsilon=1e-5)

    def shape(self, dims):
        return self.const(np.array(dims, np.int64), "s")

    def attention(self, x, d, heads, rows, mask):
        hd = d // heads
        def split(t):
            t = self.op("Reshape", [t, self.shape([rows, heads, hd])])
            return self.op("Transpose", [t], perm=[1, 0, 2])
        q = split(self.linear(x, d, d))
        k = split(self.linear(x, d, d, bias=False))
        v = split(self.linear(x, d, d))
        s = self.op("MatMul", [q, self.op("Transpose", [k], perm=[0, 2, 1])])
        s = self.op("Mul", [s, self.const(np.float32(1 / math.sqrt(hd)))])
        if mask is not None:
            s = self.op("Add", [s, mask])
        p = self.op("Softmax", [s], axis=-1)
        o = self.op("Transpose", [self.op("MatMul", [p, v])], perm=[1, 0, 2])
        return self.linear(self.op("Reshape", [o, self.shape([rows, d])]), d, d)

    def layer(self, x, d, ff, heads, rows, mask):
        x = self.op("Add", [x, self.attention(self.norm(x, d), d, heads, rows, mask)])
        h = self.gelu(self.linear(self.norm(x, d), d, ff))
        return self.op("Add", [x, self.linear(h, ff, d)])

    def conv(self, x, cin, cout, k, stride, dims):
        pads = [k // 2] * (2 * dims)
        w = self.weight(cout, cin, *([k] * dims))
        return self.op("Conv", [x, w, self.const(np.zeros(cout, np.float32))], prefix="stem", kernel_shape=[k] * dims,
                       strides=[stride] * dims, pads=pads)

    def rope(self, t, rows, hd, base):
        """Rotary positions on [heads, rows, hd]: t cos + rotate_half(t) sin."""
        key = (rows, hd, base)
        if key not in self.rope_tables:  # one pair of tables for every layer
            inv = 1.0 / (base ** (np.arange(0, hd, 2, dtype=np.float64) / hd))
            ang = np.arange(rows)[:, None] * inv[None, :]
            ang = np.concatenate([ang, ang], axis=1)
            self.rope_tables[key] = (self.const(np.cos(ang).astype(np.float32)),
                                     self.const(np.sin(ang).astype(np.float32)))
        cos, sin = self.rope_tables[key]
        lo, hi = self.slice(t, 2, 0, hd // 2), self.slice(t, 2, hd // 2, hd)
        rot = self.op("Concat", [self.op("Neg", [hi]), lo], axis=2)
        return self.op("Add", [self.op("Mul", [t, cos]), self.op("Mul", [rot, sin])])

    def swish(self, x):
        return self.op("Mul", [x, self.op("Sigmoid", [x])])

    def half_ff(self, x, d, ff):
        """A conformer's half feed-forward block: x + (Swish FF of norm(x)) / 2."""
        h = self.linear(self.swish(self.linear(self.norm(x, d), d, ff)), ff, d)
        return self.op("Add", [x, self.op("Mul", [h, self.const(np.float32(0.5))])])

    def conv_module(self, x, d, kernel):
        """A conformer's convolution module on [T, d] with its residual:
        pointwise to 2d, GLU, depthwise (batch norm folded into it), Swish,
        pointwise."""
        c = self.linear(self.norm(x, d), d, 2 * d)
        c = self.op("Mul", [self.slice(c, 1, 0, d), self.op("Sigmoid", [self.slice(c, 1, d, 2 * d)])])
        c = self.op("Unsqueeze", [self.op("Transpose", [c], perm=[1, 0]), self.shape([0])])  # [1, d, T]
        c = self.op("Conv", [c, self.weight(d, 1, kernel), self.const(np.zeros(d, np.float32))], prefix="convmod",
                    kernel_shape=[kernel], pads=[kernel // 2, kernel // 2], group=d)
        c = self.op("Transpose", [self.op("Squeeze", [self.swish(c), self.shape([0])])], perm=[1, 0])
        return self.op("Add", [x, self.linear(c, d, d)])

    def slice(self, x, axis, start, end):
        return self.op("Slice", [x, self.shape([start]), self.shape([end]), self.shape([axis])])

    def model(self, inp, in_shape, out, out_shape, extra=()):
        ins = [helper.make_tensor_value_info(inp, TensorProto.FLOAT, in_shape)]
        ins += [helper.make_tensor_value_info(n, TensorProto.FLOAT, sh) for n, sh in extra]
        graph = helper.make_graph(self.nodes, "encoder", ins,
                                  [helper.make_tensor_value_info(out, TensorProto.FLOAT, out_shape)], self.inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
        m.ir_version = 8
        return m


def qwen3_asr():
    d, ff, heads, layers, chunks, conv_ch, mels = 896, 3584, 14, 18, 30, 480, 128
    g = G(1)
    x = "mel"  # [chunks, 1, 128, 100]
    x = g.gelu(g.conv(x, 1, conv_ch, 3, 2, 2))
    x = g.gelu(g.conv(x, conv_ch, conv_ch, 3, 2, 2))
    x = g.gelu(g.conv(x, conv_ch, conv_ch, 3, 2, 2))  # [30, 480, 16, 13]
    x = g.op("Transpose", [x], perm=[0, 3, 1, 2])
    x = g.op("Reshape", [x, g.shape([chunks, 13, conv_ch * 16])])
    x = g.linear(x, conv_ch * 16, d)
    x = g.op("Add", [x, g.const(g.rng.standard_normal((13, d)).astype(np.float32) * 0.1)])
    rows = chunks * 13
    x = g.op("Reshape", [x, g.shape([rows, d])])
    # Attention within blocks of 104 rows (8 chunks), as the model's window.
    blk = np.arange(rows) // 104
    mask = g.const(np.where(blk[:, None] == blk[None, :], 0.0, -1e9).astype(np.float32), "mask")
    for _ in range(layers):
        x = g.layer(x, d, ff, heads, rows, mask)
    x = g.norm(x, d)
    x = g.linear(g.gelu(g.linear(x, d, d)), d, 1024)
    return g.model("mel", [chunks, 1, mels, 100], x, [rows, 1024])


def qwen3_prefill(rows=410, d=1024, heads=16, kv=8, hd=128, ff=3072, layers=28, vocab=151936):
    g = G(6)

    def rms(x, width):
        ms = g.op("ReduceMean", [g.op("Mul", [x, x])], axes=[-1], keepdims=1)
        inv = g.op("Reciprocal", [g.op("Sqrt", [g.op("Add", [ms, g.const(np.float32(1e-6))])])])
        return g.op("Mul", [g.op("Mul", [x, inv]), g.const(np.ones(width, np.float32))])

    def rope(t):
        return g.rope(t, rows, hd, 1e6)

    def heads_of(t, n):
        return g.op("Transpose", [g.op("Reshape", [t, g.shape([rows, n, hd])])], perm=[1, 0, 2])

    causal = g.const(np.triu(np.full((rows, rows), -1e9, np.float32), 1), "mask")
    x = "mel"
    for _ in range(layers):
        a = rms(x, d)
        q = rope(rms(heads_of(g.linear(a, d, heads * hd, bias=False), heads), hd))
        k = rope(rms(heads_of(g.linear(a, d, kv * hd, bias=False), kv), hd))
        v = heads_of(g.linear(a, d, kv * hd, bias=False), kv)
        # Each key-value head serves heads / kv query heads.
        def grouped(t):
            t = g.op("Expand", [g.op("Unsqueeze", [t, g.shape([1])]), g.shape([kv, heads // kv, rows, hd])])
            return g.op("Reshape", [t, g.shape([heads, rows, hd])])
        s = g.op("MatMul", [q, g.op("Transpose", [grouped(k)], perm=[0, 2, 1])])
        s = g.op("Add", [g.op("Mul", [s, g.const(np.float32(1 / math.sqrt(hd)))]), causal])
        o = g.op("MatMul", [g.op("Softmax", [s], axis=-1), grouped(v)])
        o = g.op("Reshape", [g.op("Transpose", [o], perm=[1, 0, 2]), g.shape([rows, heads * hd])])
        x = g.op("Add", [x, g.linear(o, heads * hd, d, bias=False)])
        h = rms(x, d)
        gate = g.linear(h, d, ff, bias=False)
        up = g.linear(h, d, ff, bias=False)
        x = g.op("Add", [x, g.linear(g.op("Mul", [g.swish(gate), up]), ff, d, bias=False)])
    last = rms(g.slice(x, 0, rows - 1, rows), d)
    return g.model("mel", [rows, d], g.linear(last, d, vocab, bias=False), [1, vocab])


def whisper(d, heads, layers):
    g = G(2)
    x = g.gelu(g.conv("mel", 80, d, 3, 1, 1))
    x = g.gelu(g.conv(x, d, d, 3, 2, 1))  # [1, d, 1500]
    x = g.op("Reshape", [g.op("Transpose", [x], perm=[0, 2, 1]), g.shape([1500, d])])
    x = g.op("Add", [x, g.const(g.rng.standard_normal((1500, d)).astype(np.float32) * 0.1)])
    for _ in range(layers):
        x = g.layer(x, d, 4 * d, heads, 1500, None)
    x = g.norm(x, d)
    # The cross-attention keys and values of every decoder layer, which the
    # engine's encoder call forms too.
    kv = []
    for _ in range(layers):
        kv += [g.linear(x, d, d, bias=False), g.linear(x, d, d)]
    return g.model("mel", [1, 80, 3000], g.op("Concat", kv, axis=0), [2 * layers * 1500, d])


def fastconformer(d, heads, layers, ff, ch, kernel, mels, frames):
    g = G(3)
    hd = d // heads

    def stage(x, cin, cout):  # depthwise 3x3 stride 2, pointwise, ReLU
        w = g.weight(cin, 1, 3, 3)
        x = g.op("Conv", [x, w, g.const(np.zeros(cin, np.float32))], prefix="stem", kernel_shape=[3, 3],
                 strides=[2, 2], pads=[1, 1, 1, 1], group=cin)
        return g.op("Relu", [g.conv(x, cin, cout, 1, 1, 2)])

    x = g.op("Relu", [g.conv("mel", 1, ch, 3, 2, 2)])  # [1, ch, frames/2, mels/2]
    x = stage(x, ch, ch)
    x = stage(x, ch, ch)  # [1, ch, T, mels/8]
    T, F = -(-frames // 8), -(-mels // 8)
    x = g.op("Reshape", [g.op("Transpose", [x], perm=[0, 2, 1, 3]), g.shape([T, ch * F])])
    x = g.linear(x, ch * F, d)

    def heads_of(t, rows):  # [rows, d] -> [heads, rows, hd]
        return g.op("Transpose", [g.op("Reshape", [t, g.shape([rows, heads, hd])])], perm=[1, 0, 2])

    P = 2 * T - 1
    for _ in range(layers):
        x = g.half_ff(x, d, ff)
        a = g.norm(x, d)
        q = heads_of(g.linear(a, d, d), T)
        k = heads_of(g.linear(a, d, d), T)
        v = heads_of(g.linear(a, d, d), T)
        p = heads_of(g.linear("pos", d, d, bias=False), P)
        qu = g.op("Add", [q, g.const((g.rng.standard_normal((heads, 1, hd)) * 0.02).astype(np.float32))])
        qv = g.op("Add", [q, g.const((g.rng.standard_normal((heads, 1, hd)) * 0.02).astype(np.float32))])
        ac = g.op("MatMul", [qu, g.op("Transpose", [k], perm=[0, 2, 1])])
        bd = g.op("MatMul", [qv, g.op("Transpose", [p], perm=[0, 2, 1])])  # [heads, T, 2T-1]
        # The relative shift: a zero column before, rows of T, the first row
        # dropped, back to rows of 2T-1, the first T columns.
        bd = g.op("Pad", [bd, g.shape([0, 0, 1, 0, 0, 0])])
        bd = g.slice(g.op("Reshape", [bd, g.shape([heads, 2 * T, T])]), 1, 1, 2 * T)
        bd = g.slice(g.op("Reshape", [bd, g.shape([heads, T, P])]), 2, 0, T)
        s = g.op("Mul", [g.op("Add", [ac, bd]), g.const(np.float32(1 / math.sqrt(hd)))])
        o = g.op("MatMul", [g.op("Softmax", [s], axis=-1), v])
        o = g.op("Reshape", [g.op("Transpose", [o], perm=[1, 0, 2]), g.shape([T, d])])
        x = g.op("Add", [x, g.linear(o, d, d)])
        x = g.norm(g.half_ff(g.conv_module(x, d, kernel), d, ff), d)
    return g.model("mel", [1, 1, frames, mels], x, [T, d], extra=[("pos", [P, d])])


def gigaam(d, heads, layers, ff, kernel, mels, frames):
    g = G(7)
    hd = d // heads

    def conv1d(x, cin, cout):  # stride 2, kernel 5, ReLU
        w = g.weight(cout, cin, 5)
        return g.op("Relu", [g.op("Conv", [x, w, g.const(np.zeros(cout, np.float32))], prefix="stem",
                                  kernel_shape=[5], strides=[2], pads=[2, 2])])

    x = conv1d(conv1d("mel", mels, d), d, d)  # [1, d, T]
    T = -(-(-(-frames // 2)) // 2)
    x = g.op("Reshape", [g.op("Transpose", [x], perm=[0, 2, 1]), g.shape([T, d])])

    def heads_of(t):
        return g.op("Transpose", [g.op("Reshape", [t, g.shape([T, heads, hd])])], perm=[1, 0, 2])

    for _ in range(layers):
        x = g.half_ff(x, d, ff)
        a = g.norm(x, d)
        q = g.rope(heads_of(g.linear(a, d, d)), T, hd, 10000.0)
        k = g.rope(heads_of(g.linear(a, d, d)), T, hd, 10000.0)
        v = heads_of(g.linear(a, d, d))
        s = g.op("Mul", [g.op("MatMul", [q, g.op("Transpose", [k], perm=[0, 2, 1])]),
                         g.const(np.float32(1 / math.sqrt(hd)))])
        o = g.op("MatMul", [g.op("Softmax", [s], axis=-1), v])
        o = g.op("Reshape", [g.op("Transpose", [o], perm=[1, 0, 2]), g.shape([T, d])])
        x = g.op("Add", [x, g.linear(o, d, d)])
        x = g.norm(g.half_ff(g.conv_module(x, d, kernel), d, ff), d)
    return g.model("mel", [1, mels, frames], x, [T, d])


def text_encoder(d, heads, layers, ff, tokens):
    g = G(4)
    hd = d // heads
    x = g.norm("mel", d)
    for _ in range(layers):
        def split(t):
            return g.op("Transpose", [g.op("Reshape", [t, g.shape([tokens, heads, hd])])], perm=[1, 0, 2])
        q, k, v = (split(g.linear(x, d, d)) for _ in range(3))
        s = g.op("Mul", [g.op("MatMul", [q, g.op("Transpose", [k], perm=[0, 2, 1])]),
                         g.const(np.float32(1 / math.sqrt(hd)))])
        o = g.op("MatMul", [g.op("Softmax", [s], axis=-1), v])
        o = g.op("Reshape", [g.op("Transpose", [o], perm=[1, 0, 2]), g.shape([tokens, d])])
        x = g.norm(g.op("Add", [x, g.linear(o, d, d)]), d)
        x = g.norm(g.op("Add", [x, g.linear(g.gelu(g.linear(x, d, ff)), ff, d)]), d)
    return g.model("mel", [tokens, d], g.op("ReduceMean", [x], axes=[0], keepdims=0), [d])


def clip_text(d, heads, layers, ff, tokens, proj):
    g = G(5)
    hd = d // heads
    causal = g.const(np.triu(np.full((tokens, tokens), -np.inf, np.float32), 1))
    x = "mel"
    for _ in range(layers):
        def split(t):
            return g.op("Transpose", [g.op("Reshape", [t, g.shape([tokens, heads, hd])])], perm=[1, 0, 2])
        h = g.norm(x, d)
        q, k, v = (split(g.linear(h, d, d)) for _ in range(3))
        s = g.op("Mul", [g.op("MatMul", [q, g.op("Transpose", [k], perm=[0, 2, 1])]),
                         g.const(np.float32(1 / math.sqrt(hd)))])
        o = g.op("MatMul", [g.op("Softmax", [g.op("Add", [s, causal])], axis=-1), v])
        o = g.op("Reshape", [g.op("Transpose", [o], perm=[1, 0, 2]), g.shape([tokens, d])])
        x = g.op("Add", [x, g.linear(o, d, d)])
        u = g.linear(g.norm(x, d), d, ff)
        u = g.op("Mul", [u, g.op("Sigmoid", [g.op("Mul", [u, g.const(np.float32(1.702))])])])
        x = g.op("Add", [x, g.linear(u, ff, d)])
    last = g.norm(g.slice(x, 0, tokens - 1, tokens), d)
    return g.model("mel", [tokens, d], g.linear(last, d, proj, bias=False), [1, proj])


BUILDERS = {
    "qwen3_asr": qwen3_asr,
    "qwen3_prefill": qwen3_prefill,
    "whisper_base": lambda: whisper(512, 8, 6),
    "whisper_small": lambda: whisper(768, 12, 12),
    "fastconformer": lambda: fastconformer(1024, 8, 24, 4096, 256, 9, 128, 3000),
    "canary_180m": lambda: fastconformer(512, 8, 17, 2048, 256, 9, 128, 3000),
    "canary_1b": lambda: fastconformer(1024, 8, 32, 4096, 256, 9, 128, 3000),
    "nemotron": lambda: fastconformer(1024, 8, 24, 4096, 256, 9, 128, 3000),
    "gigaam": lambda: gigaam(768, 16, 16, 3072, 5, 64, 3000),
    "gigaam_tiny": lambda: gigaam(64, 4, 2, 128, 5, 64, 200),
    "text_encoder": lambda: text_encoder(384, 12, 12, 1536, 32),
    "fastconformer_tiny": lambda: fastconformer(64, 4, 2, 128, 16, 9, 128, 200),
    "text_encoder_tiny": lambda: text_encoder(64, 4, 2, 128, 32),
    "clip_text": lambda: clip_text(768, 12, 12, 3072, 16, 768),
    "clip_text_tiny": lambda: clip_text(64, 4, 2, 128, 16, 64),
    "whisper_tiny_test": lambda: whisper(64, 2, 2),
}


def quantized(m, fused):
    """The graph m with every product of a stored 2-D weight rewritten as
    dynamic quantisation does it (see the top of this file)."""
    g = m.graph
    inits = {t.name: t for t in g.initializer}
    nodes = []
    for node in g.node:
        w = inits.get(node.input[1]) if node.op_type == "MatMul" and len(node.input) == 2 else None
        if w is None or len(w.dims) != 2:
            nodes.append(node)
            continue
        wf = numpy_helper.to_array(w)
        scale = max(float(np.abs(wf).max()), 1e-12) / 127.0
        wq = np.clip(np.rint(wf / scale), -127, 127).astype(np.int8)
        base = node.name or node.output[0]
        g.initializer.remove(w)
        g.initializer.extend([numpy_helper.from_array(wq, base + "_wq"),
                              numpy_helper.from_array(np.array(scale, np.float32), base + "_ws"),
                              numpy_helper.from_array(np.array(0, np.int8), base + "_wz")])
        x, y = node.input[0], node.output[0]
        if fused:
            nodes.append(helper.make_node("DynamicQuantizeMatMul", [x, base + "_wq", base + "_ws", base + "_wz"], [y],
                                          name=base, domain="com.microsoft"))
            continue
        q, qs, qz = base + "_xq", base + "_xs", base + "_xz"
        nodes.append(helper.make_node("DynamicQuantizeLinear", [x], [q, qs, qz], name=base + "_quant"))
        nodes.append(helper.make_node("MatMulInteger", [q, base + "_wq", qz, base + "_wz"], [base + "_i32"],
                                      name=base))
        nodes.append(helper.make_node("Cast", [base + "_i32"], [base + "_f32"], name=base + "_cast",
                                      to=TensorProto.FLOAT))
        nodes.append(helper.make_node("Mul", [qs, base + "_ws"], [base + "_s"], name=base + "_scale"))
        nodes.append(helper.make_node("Mul", [base + "_f32", base + "_s"], [y], name=base + "_mul"))
    del g.node[:]
    g.node.extend(nodes)
    if fused:
        m.opset_import.append(helper.make_opsetid("com.microsoft", 1))
    return m


def build(n):
    """The graph `n` of BUILDERS, or one of its 8-bit forms."""
    for suffix, fused in (("_int8_fused", True), ("_int8", False)):
        if n.endswith(suffix) and n[: -len(suffix)] in BUILDERS:
            return quantized(BUILDERS[n[: -len(suffix)]](), fused), fused
    return BUILDERS[n](), False


def main():
    out = sys.argv[1]
    names = sys.argv[2:] or list(BUILDERS)
    os.makedirs(out, exist_ok=True)
    for n in names:
        path = os.path.join(out, n + ".onnx")
        if os.path.exists(path):
            continue
        m, contrib = build(n)
        part = path + ".part"
        if m.ByteSize() < 2**31 - 2**24:
            # The checker knows no contrib node.
            if not contrib:
                onnx.checker.check_model(m)
            onnx.save(m, part)
        else:
            # Past protobuf's 2 GB the weights go into a file beside the
            # graph, which the checker then reads by path.
            onnx.save(m, part, save_as_external_data=True, all_tensors_to_one_file=True,
                      location=n + ".onnx.data")
            if not contrib:
                onnx.checker.check_model(part)
        os.replace(part, path)
        print("wrote", path)


if __name__ == "__main__":
    main()
