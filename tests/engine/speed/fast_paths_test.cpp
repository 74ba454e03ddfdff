// Each fast path of the engine against the path it replaces, on small
// shapes: the F32 convolution stem (against a float64 direct convolution and
// ggml's F16 one), the fused encoder attention against the explicit one,
// grouped-query attention without repeated K/V against the repeated form
// (bit for bit), the tabled FFT against the per-term one (bit for bit) and the
// log-mel front end on 1 and 4 threads and against a dense filterbank sum, and
// the single-row Q8_0 product of decoding against ggml's (bit for bit), and
// the tiled weight product and fused encoder attention against float64 and
// the explicit path, and on 1, 2 and 8 threads (bit for bit), the 8-bit
// products of Q8_0 weights against their block sums (bit for bit, every
// form the machine has, and from weights packed at load) and the bound of
// their activations' rounding, the causal band of the fused encoder
// attention against its causal mask, and the
// fused attention with the conformer's relative-position term against float64.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "core/audio/mel.h"
#include "core/blocks/fastconformer.h"
#include "core/blocks/text_encoder.h"
#include "core/decoding/kv_cache.h"
#include "core/kernels/attention.h"
#include "core/kernels/bf16_products.h"
#include "core/kernels/conv2d.h"
#include "core/kernels/fft.h"
#include "core/kernels/gemm.h"
#include "core/kernels/gemm_q8.h"
#include "core/kernels/matrix_tiles.h"
#include "core/kernels/matvec.h"
#include "core/kernels/packed_attention.h"
#include "core/kernels/simd_math.h"
#include "decoder_attention.hpp"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "graph-ops/extra_ops.h"
#include "kernel_support.hpp"

namespace {

using kernels_test::CpuGraph;
using kernels_test::lcg;
using kernels_test::max_abs_diff;
using kernels_test::Q8Weight;

// y = silu8 (or silu16) of x, n a multiple of 16.
__attribute__((target("avx2,fma"))) void silu_8(const float* x, float* y, size_t n) {
  for (size_t i = 0; i < n; i += 8) _mm256_storeu_ps(y + i, orvikasr::core_simd_math::silu8(_mm256_loadu_ps(x + i)));
}
__attribute__((target("avx512f,avx512dq"))) void silu_16(const float* x, float* y, size_t n) {
  for (size_t i = 0; i < n; i += 16) _mm512_storeu_ps(y + i, orvikasr::core_simd_math::silu16(_mm512_loadu_ps(x + i)));
}
void silu_lanes(const float* x, float* y, size_t n, bool sixteen) { sixteen ? silu_16(x, y, n) : silu_8(x, y, n); }

double max_abs(const std::vector<float>& v) {
  double m = 0;
  for (float x : v) m = std::max(m, std::fabs(static_cast<double>(x)));
  return m;
}

// ---------------------------------------------------------------------------
// Convolution stem

struct ConvCase {
  int w, h, ic, oc, n;  // input [w, h, ic, n], kernel 3 x 3 x ic x oc
  int stride, pad;
};

// Direct convolution in float64, result [ow, oh, oc, n] (ggml order).
std::vector<float> direct_conv(const ConvCase& c, const std::vector<float>& x, const std::vector<float>& k, int& ow,
                               int& oh) {
  ow = (c.w + 2 * c.pad - 3) / c.stride + 1;
  oh = (c.h + 2 * c.pad - 3) / c.stride + 1;
  std::vector<float> y(static_cast<size_t>(ow) * oh * c.oc * c.n);
  for (int b = 0; b < c.n; ++b) {
    for (int o = 0; o < c.oc; ++o) {
      for (int yy = 0; yy < oh; ++yy) {
        for (int xx = 0; xx < ow; ++xx) {
          double acc = 0;
          for (int i = 0; i < c.ic; ++i) {
            for (int ky = 0; ky < 3; ++ky) {
              for (int kx = 0; kx < 3; ++kx) {
                const int sx = xx * c.stride - c.pad + kx;
                const int sy = yy * c.stride - c.pad + ky;
                if (sx < 0 || sy < 0 || sx >= c.w || sy >= c.h) continue;
                acc += static_cast<double>(x[((static_cast<size_t>(b) * c.ic + i) * c.h + sy) * c.w + sx]) *
                       static_cast<double>(k[((static_cast<size_t>(o) * c.ic + i) * 3 + ky) * 3 + kx]);
              }
            }
          }
          y[((static_cast<size_t>(b) * c.oc + o) * oh + yy) * ow + xx] = static_cast<float>(acc);
        }
      }
    }
  }
  return y;
}

TEST(ConvStem, F32PathMatchesTheDirectConvolutionAndGgmlsF16Path) {
  // One input channel takes the outer-product form (9 taps); eight take the
  // single large product (72 taps); rows of 256 outputs or more are cut into
  // blocks of columns (one row, as a 1-D convolution has; several, in two
  // images), the last one short. Rows of 32 and 16 outputs at stride 2 and
  // of 18 at stride 1 read runs of the source rows, over the image's edges
  // on every side, beside positions that span two rows and a tile's short
  // last panel.
  const ConvCase cases[] = {{20, 16, 1, 12, 3, 2, 1}, {11, 8, 8, 16, 2, 2, 1}, {9, 9, 8, 5, 1, 1, 0},
                            {601, 1, 8, 6, 1, 2, 1},  {520, 3, 4, 5, 2, 1, 1}, {63, 9, 8, 4, 1, 2, 1},
                            {31, 6, 8, 4, 2, 2, 1},   {18, 4, 8, 4, 1, 1, 1}};
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "ic=" << c.ic << " stride=" << c.stride);
    const std::vector<float> x = lcg(7, static_cast<size_t>(c.w) * c.h * c.ic * c.n);
    const std::vector<float> k = lcg(8, static_cast<size_t>(9) * c.ic * c.oc, 0.5);
    int ow = 0, oh = 0;
    const std::vector<float> expect = direct_conv(c, x, k, ow, oh);
    for (int kernel_type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
      SCOPED_TRACE(kernel_type == GGML_TYPE_F32 ? "f32 kernel" : "f16 kernel");
      std::vector<float> fast, reference;
      for (bool use_fast : {true, false}) {
        CpuGraph g(2);
        ggml_tensor* kt = g.input(kernel_type, {3, 3, c.ic, c.oc}, k);
        ggml_tensor* xt = g.input(GGML_TYPE_F32, {c.w, c.h, c.ic, c.n}, x);
        ggml_tensor* y =
            use_fast ? orvikasr::core_conv2d::conv2d_f32(g.ctx(), kt, xt, c.stride, c.stride, c.pad, c.pad)
                     : orvikasr::core_conv2d::conv2d_reference(g.ctx(), kt, xt, c.stride, c.stride, c.pad, c.pad);
        ASSERT_EQ(y->ne[0], ow);
        ASSERT_EQ(y->ne[1], oh);
        ASSERT_EQ(y->ne[2], c.oc);
        ASSERT_EQ(y->ne[3], c.n);
        g.compute(y);
        (use_fast ? fast : reference) = CpuGraph::read(y);
      }
      // The F16 kernel's rounding is the same on both paths; beyond it the
      // F32 path is exact to float rounding, the F16 one to F16 patches.
      std::vector<float> k16(k.size());
      for (size_t i = 0; i < k.size(); ++i) k16[i] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(k[i]));
      const std::vector<float> exact = kernel_type == GGML_TYPE_F32 ? expect : direct_conv(c, x, k16, ow, oh);
      EXPECT_LT(max_abs_diff(fast, exact), 1e-5 * max_abs(exact) + 1e-6);
      EXPECT_LT(max_abs_diff(reference, exact), 1e-2 * max_abs(exact));
    }
  }
}

TEST(ConvStem, BiasAndGeluEpilogueMatchesFloat64OnAnyThreadCount) {
  // One input channel (9 taps) and eight (72), stride 2 with a border; a
  // row of 301 outputs in blocks of columns.
  const ConvCase cases[] = {{20, 16, 1, 12, 3, 2, 1}, {11, 8, 8, 16, 2, 2, 1}, {601, 1, 8, 6, 1, 2, 1}};
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "ic=" << c.ic);
    const std::vector<float> x = lcg(9, static_cast<size_t>(c.w) * c.h * c.ic * c.n, 2.0);
    const std::vector<float> k = lcg(10, static_cast<size_t>(9) * c.ic * c.oc, 0.5);
    const std::vector<float> bias = lcg(11, static_cast<size_t>(c.oc), 0.5);
    std::vector<float> k16(k.size());  // the values the F16 kernel holds
    for (size_t i = 0; i < k.size(); ++i) k16[i] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(k[i]));
    int ow = 0, oh = 0;
    std::vector<float> expect = direct_conv(c, x, k16, ow, oh);
    for (size_t i = 0; i < expect.size(); ++i) {
      const double v = static_cast<double>(expect[i]) + bias[(i / (static_cast<size_t>(ow) * oh)) % c.oc];
      expect[i] = static_cast<float>(0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))));
    }
    std::vector<float> first;
    for (int threads : {1, 2, 8}) {
      CpuGraph g(threads);
      ggml_tensor* kt = g.input(GGML_TYPE_F16, {3, 3, c.ic, c.oc}, k);
      ggml_tensor* bt = g.input(GGML_TYPE_F32, {c.oc}, bias);
      ggml_tensor* xt = g.input(GGML_TYPE_F32, {c.w, c.h, c.ic, c.n}, x);
      ggml_tensor* y =
          orvikasr::core_conv2d::conv2d_f32_bias_gelu(g.ctx(), kt, bt, xt, c.stride, c.stride, c.pad, c.pad);
      ASSERT_EQ(y->op, GGML_OP_CUSTOM);
      g.compute(y);
      const std::vector<float> got = CpuGraph::read(y);
      if (first.empty()) {
        // Float rounding of the sums and the activation's 1.5e-7.
        EXPECT_LT(max_abs_diff(got, expect), 1e-5 * max_abs(expect) + 1e-6);
        EXPECT_GT(max_abs(expect), 0.5);
        first = got;
      } else {
        ASSERT_EQ(first.size(), got.size());
        EXPECT_EQ(0, std::memcmp(first.data(), got.data(), got.size() * sizeof(float))) << threads;
      }
      // The same values with each position's channels side by side.
      ggml_tensor* yc =
          orvikasr::core_conv2d::conv2d_f32_bias_gelu_channels(g.ctx(), kt, bt, xt, c.stride, c.stride, c.pad, c.pad);
      ASSERT_NE(yc, nullptr);
      ASSERT_EQ(yc->ne[0], c.oc);
      ASSERT_EQ(yc->ne[1], ow);
      ASSERT_EQ(yc->ne[2], oh);
      g.compute(yc);
      const std::vector<float> channels = CpuGraph::read(yc);
      std::vector<float> moved(channels.size());
      for (size_t i = 0; i < channels.size(); ++i) {
        const size_t o = i % c.oc, p = i / c.oc, plane = static_cast<size_t>(ow) * oh;
        moved[(p / plane * c.oc + o) * plane + p % plane] = channels[i];
      }
      EXPECT_LT(max_abs_diff(moved, expect), 1e-5 * max_abs(expect) + 1e-6) << threads;
    }
  }
}

TEST(ConvStem, BiasAndReluEpilogueGivesTheSeparateNodesBitsOnAnyThreadCount) {
  // A pointwise convolution (the subsampler's), a 3 x 3 one at stride 2,
  // and one with a NaN in its input (the separate ReLU makes it 0); and one
  // too short for the direct node, which keeps the separate nodes.
  struct Case {
    int w, h, ic, oc, k, stride, pad;
    bool nan, direct;
  };
  const Case cases[] = {{9, 37, 40, 24, 1, 1, 0, false, true},
                        {20, 16, 8, 12, 3, 2, 1, false, true},
                        {9, 37, 40, 24, 1, 1, 0, true, true},
                        {9, 11, 3, 5, 3, 1, 1, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " ic=" << c.ic << " nan=" << c.nan);
    std::vector<float> x = lcg(21, static_cast<size_t>(c.w) * c.h * c.ic, 2.0);
    if (c.nan) x[x.size() / 2] = std::nanf("");
    const std::vector<float> k = lcg(22, static_cast<size_t>(c.k) * c.k * c.ic * c.oc, 0.5);
    const std::vector<float> bias = lcg(23, static_cast<size_t>(c.oc), 0.5);
    for (int threads : {1, 2, 8}) {
      // Each form in a graph of its own.
      auto run = [&](bool fused) {
        CpuGraph g(threads);
        ggml_tensor* kt = g.input(GGML_TYPE_F16, {c.k, c.k, c.ic, c.oc}, k);
        ggml_tensor* bt = g.input(GGML_TYPE_F32, {c.oc}, bias);
        ggml_tensor* xt = g.input(GGML_TYPE_F32, {c.w, c.h, c.ic, 1}, x);
        ggml_tensor* y =
            fused ? orvikasr::core_conv2d::conv2d_f32_bias_relu(g.ctx(), kt, bt, xt, c.stride, c.stride, c.pad, c.pad)
                  : ggml_relu(g.ctx(), ggml_add(g.ctx(),
                                                orvikasr::core_conv2d::conv2d_f32(g.ctx(), kt, xt, c.stride, c.stride,
                                                                                  c.pad, c.pad),
                                                ggml_reshape_4d(g.ctx(), bt, 1, 1, c.oc, 1)));
        if (fused) {
          EXPECT_EQ(y->op == GGML_OP_CUSTOM, c.direct);
        }
        g.compute(y);
        return CpuGraph::read(y);
      };
      const std::vector<float> got = run(true), want = run(false);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float))) << threads;
      EXPECT_GT(max_abs(got), 0.5);
      EXPECT_GT(std::count(got.begin(), got.end(), 0.0f), 0);  // some outputs are cut
      if (c.nan) {
        EXPECT_EQ(std::count_if(got.begin(), got.end(), [](float v) { return std::isnan(v); }), 0);
      }
    }
  }
}

// One 3 x 3 stride-2 stage of `in` [w, h, C] (depthwise; of its one plane
// into every channel with `one_plane`) as the subsampler computes it: per
// output value the bias, then fma(weight, input, sum) over the taps in
// order, zero outside the input (`pb` zeros before it on both axes); out
// [ow, oh, C].
std::vector<float> stride2_stage(const std::vector<float>& in, int64_t w, int64_t h, int64_t C, const float* kw,
                                 const float* kb, int64_t pb, int64_t ow, int64_t oh, bool one_plane = false) {
  std::vector<float> out(static_cast<size_t>(ow * oh * C));
  for (int64_t c = 0; c < C; ++c) {
    for (int64_t oy = 0; oy < oh; ++oy) {
      for (int64_t ox = 0; ox < ow; ++ox) {
        float acc = kb[c];
        for (int64_t ky = 0; ky < 3; ++ky) {
          for (int64_t kx = 0; kx < 3; ++kx) {
            const int64_t y = 2 * oy - pb + ky, x = 2 * ox - pb + kx;
            const int64_t plane = one_plane ? 0 : c;
            const float v = y >= 0 && y < h && x >= 0 && x < w ? in[static_cast<size_t>((plane * h + y) * w + x)] : 0.0f;
            acc = std::fma(kw[c * 9 + ky * 3 + kx], v, acc);
          }
        }
        out[static_cast<size_t>((c * oh + oy) * ow + ox)] = acc;
      }
    }
  }
  return out;
}

TEST(ConvStem, SubsamplerStagesGiveTheTapOrdersBitsOnAnyThreadCount) {
  // The first two stages (one node: the full convolution of the mel, its
  // ReLU and row mask, the depthwise stage) and the last depthwise stage,
  // over rows whose lengths leave tails of every vector width (and rows of
  // the last stage too long to be read in place).
  struct Case {
    int64_t mels, frames, channels;
    bool causal, mask;
  };
  const Case cases[] = {
      {128, 41, 16, false, false}, {37, 50, 8, false, true}, {80, 23, 6, true, false}, {300, 13, 8, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mels=" << c.mels << " causal=" << c.causal);
    const int64_t C = c.channels, d = 8, pb = c.causal ? 2 : 1;
    auto len = [&](int64_t l) { return c.causal ? orvikasr::fc_causal_stride2_len(l, 3) : orvikasr::fc_stride2_len(l, 3); };
    const int64_t ow0 = len(c.mels), oh0 = len(c.frames), ow1 = len(ow0), oh1 = len(oh0), F = len(ow1);
    const std::vector<float> mel = lcg(31, static_cast<size_t>(c.mels * c.frames), 2.0);
    std::vector<float> mask(static_cast<size_t>(oh0), 1.0f);
    for (int64_t r = oh0 - 5; r < oh0; ++r) mask[static_cast<size_t>(r)] = 0.0f;
    const std::vector<float> k0 = lcg(32, static_cast<size_t>(9 * C), 0.5), b0 = lcg(33, static_cast<size_t>(C), 0.3);
    const std::vector<float> k1 = lcg(34, static_cast<size_t>(9 * C), 0.5), b1 = lcg(35, static_cast<size_t>(C), 0.3);
    const std::vector<float> k2 = lcg(36, static_cast<size_t>(9 * C), 0.5), b2 = lcg(37, static_cast<size_t>(C), 0.3);
    Q8Weight conv0(GGML_TYPE_F32, {3, 3, 1, C}, k0), conv0_b(GGML_TYPE_F32, {C, 1, 1, 1}, b0);
    Q8Weight dw1(GGML_TYPE_F32, {3, 3, 1, C}, k1), dw1_b(GGML_TYPE_F32, {C, 1, 1, 1}, b1);
    Q8Weight dw2(GGML_TYPE_F32, {3, 3, 1, C}, k2), dw2_b(GGML_TYPE_F32, {C, 1, 1, 1}, b2);
    Q8Weight pw1(GGML_TYPE_F32, {1, 1, C, C}, lcg(38, static_cast<size_t>(C * C), 0.3));
    Q8Weight pw1_b(GGML_TYPE_F32, {C, 1, 1, 1}, lcg(39, static_cast<size_t>(C), 0.3));
    Q8Weight pw2(GGML_TYPE_F32, {1, 1, C, C}, lcg(40, static_cast<size_t>(C * C), 0.3));
    Q8Weight pw2_b(GGML_TYPE_F32, {C, 1, 1, 1}, lcg(41, static_cast<size_t>(C), 0.3));
    Q8Weight out_w(GGML_TYPE_F32, {C * F, d, 1, 1}, lcg(42, static_cast<size_t>(C * F * d), 0.3));
    Q8Weight out_b(GGML_TYPE_F32, {d, 1, 1, 1}, lcg(43, static_cast<size_t>(d), 0.3));
    const orvikasr::fc_subsampler sub{conv0.w, conv0_b.w, dw1.w, dw1_b.w, pw1.w, pw1_b.w,
                                      dw2.w,   dw2_b.w,   pw2.w, pw2_b.w, out_w.w, out_b.w};

    // The first stage in float32 (ReLU as std::max, then the row's mask),
    // then the depthwise stage over it.
    std::vector<float> first = stride2_stage(mel, c.mels, c.frames, C, k0.data(), b0.data(), pb, ow0, oh0, true);
    for (size_t i = 0; i < first.size(); ++i) {
      const float m = c.mask ? mask[(i / static_cast<size_t>(ow0)) % static_cast<size_t>(oh0)] : 1.0f;
      first[i] = std::max(first[i], 0.0f) * m;
    }
    const std::vector<float> pair = stride2_stage(first, ow0, oh0, C, k1.data(), b1.data(), pb, ow1, oh1);
    for (int threads : {1, 2, 8}) {
      SCOPED_TRACE(threads);
      CpuGraph g(threads);
      ggml_tensor* melt = g.input(GGML_TYPE_F32, {c.mels, c.frames}, mel);
      ggml_tensor* m0 = c.mask ? g.input(GGML_TYPE_F32, {1, oh0}, mask) : nullptr;
      ggml_tensor* y = orvikasr::fc_build_subsampler(g.ctx(), sub, melt, static_cast<int32_t>(C), m0, nullptr, c.causal);
      ggml_tensor* stages = ggml_get_tensor(g.ctx(), "fc_subsampler_stages");
      ggml_tensor* last = ggml_get_tensor(g.ctx(), "fc_subsampler_depthwise");
      ASSERT_NE(stages, nullptr);
      ASSERT_NE(last, nullptr);
      ggml_set_output(stages);
      ggml_set_output(last);
      ggml_set_output(last->src[0]);
      g.compute(y);
      const std::vector<float> got = CpuGraph::read(stages);
      ASSERT_EQ(got.size(), pair.size());
      EXPECT_EQ(0, std::memcmp(got.data(), pair.data(), got.size() * sizeof(float)));
      const std::vector<float> in = CpuGraph::read(last->src[0]);
      const std::vector<float> want =
          stride2_stage(in, ow1, oh1, C, k2.data(), b2.data(), pb, last->ne[0], last->ne[1]);
      const std::vector<float> tail = CpuGraph::read(last);
      ASSERT_EQ(last->ne[0], F);
      ASSERT_EQ(tail.size(), want.size());
      EXPECT_EQ(0, std::memcmp(tail.data(), want.data(), tail.size() * sizeof(float)));
      EXPECT_GT(max_abs(tail), 0.1);
    }
  }
}

// ---------------------------------------------------------------------------
// Encoder attention

TEST(EncoderAttention, FusedPathMatchesTheExplicitPath) {
  constexpr int64_t kHd = 16, kHeads = 3, kN = 37;
  const std::vector<float> q = lcg(21, kHd * kHeads * kN);
  const std::vector<float> k = lcg(22, kHd * kHeads * kN);
  const std::vector<float> v = lcg(23, kHd * kHeads * kN);
  // A block mask (two windows) and no mask.
  std::vector<float> mask(static_cast<size_t>(kN * kN), 0.0f);
  for (int64_t i = 0; i < kN; ++i)
    for (int64_t j = 0; j < kN; ++j)
      if ((i < 20) != (j < 20)) mask[static_cast<size_t>(i * kN + j)] = -INFINITY;
  for (bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "block mask" : "no mask");
    std::vector<float> out[2];
    for (bool flash : {false, true}) {
      CpuGraph g(2);
      ggml_tensor* qt = g.input(GGML_TYPE_F32, {kHd * kHeads, kN}, q);
      ggml_tensor* kt = g.input(GGML_TYPE_F32, {kHd * kHeads, kN}, k);
      ggml_tensor* vt = g.input(GGML_TYPE_F32, {kHd * kHeads, kN}, v);
      ggml_tensor* mt = masked ? g.input(GGML_TYPE_F32, {kN, kN}, mask) : nullptr;
      ggml_tensor* o = orvikasr::core_attention::encoder_self_attention(
          g.ctx(), qt, kt, vt, mt, kHd, kHeads, 1.0f / std::sqrt(static_cast<float>(kHd)), flash);
      ASSERT_EQ(o->ne[0], kHd * kHeads);
      ASSERT_EQ(o->ne[1], kN);
      g.compute(o);
      out[flash ? 1 : 0] = CpuGraph::read(o);
    }
    EXPECT_LT(max_abs_diff(out[0], out[1]), 1e-5);
    EXPECT_GT(max_abs(out[0]), 0.05);
  }
}

// ---------------------------------------------------------------------------
// Grouped-query attention

// One decoder layer (4 query heads over 2 key/value heads) run as a prefill of
// 5 tokens and then 2 single steps; returns the outputs of every call.
std::vector<float> gqa_run(int gqa_mode, bool eager) {
  constexpr int kE = 32, kH = 4, kKv = 2, kD = 8, kCtx = 8;
  orvikasr::core_attention::KvAttnParams p = kernels_test::decoder_attention(kH, kKv, kD, 10000.0f);
  p.n_ctx_orig = 4096;
  p.gqa_mode = gqa_mode;
  p.eager_default = eager;
  ggml_backend_t cpu = ggml_backend_cpu_init();
  orvikasr::core_kv_cache::Cache cache;
  EXPECT_TRUE(orvikasr::core_kv_cache::init(cache, "test", cpu, nullptr, kD, kCtx, kKv, 1));
  const std::vector<float> wq = lcg(31, kE * kH * kD, 0.2), wk = lcg(32, kE * kKv * kD, 0.2);
  const std::vector<float> wv = lcg(33, kE * kKv * kD, 0.2), wo = lcg(34, kH * kD * kE, 0.2);
  const std::vector<float> xs = lcg(35, kE * 7);
  std::vector<float> all;
  const int runs[][2] = {{0, 5}, {5, 1}, {6, 1}};  // n_past, tokens
  for (const auto& r : runs) {
    const int n_past = r[0], n = r[1];
    CpuGraph g(2);
    ggml_tensor* x =
        g.input(GGML_TYPE_F32, {kE, n}, std::vector<float>(xs.begin() + n_past * kE, xs.begin() + (n_past + n) * kE));
    std::vector<float> pos;
    for (int i = 0; i < n; ++i) pos.push_back(static_cast<float>(n_past + i));
    ggml_tensor* positions = g.input(GGML_TYPE_I32, {n}, pos);
    ggml_tensor* mask = nullptr;
    if (n > 1) {
      std::vector<float> m(static_cast<size_t>((n_past + n) * n), -INFINITY);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= n_past + i; ++j) m[static_cast<size_t>(i * (n_past + n) + j)] = 0.0f;
      mask = g.input(GGML_TYPE_F16, {n_past + n, n}, m);
    }
    ggml_tensor* out = orvikasr::core_attention::kv_self_attn(
        g.ctx(), g.graph(), x, g.input(GGML_TYPE_F32, {kE, kH * kD}, wq), g.input(GGML_TYPE_F32, {kE, kKv * kD}, wk),
        g.input(GGML_TYPE_F32, {kE, kKv * kD}, wv), g.input(GGML_TYPE_F32, {kH * kD, kE}, wo), positions, mask, cache.k,
        cache.v, 0, n_past, p);
    g.compute(out);
    const std::vector<float> o = CpuGraph::read(out);
    all.insert(all.end(), o.begin(), o.end());
  }
  orvikasr::core_kv_cache::free(cache);
  ggml_backend_free(cpu);
  return all;
}

TEST(GroupedQueryAttention, PairingHeadsEqualsRepeatedKvBitForBit) {
  for (bool eager : {false, true}) {
    SCOPED_TRACE(eager ? "explicit path" : "fused path");
    const std::vector<float> repeated = gqa_run(0, eager);
    const std::vector<float> paired = gqa_run(2, eager);
    ASSERT_EQ(repeated.size(), paired.size());
    EXPECT_EQ(0, std::memcmp(repeated.data(), paired.data(), repeated.size() * sizeof(float)));
    EXPECT_GT(max_abs(repeated), 0.01);
  }
}

// ---------------------------------------------------------------------------
// Single-row Q8_0 product

std::vector<float> matvec(const Q8Weight& w, const std::vector<float>& x, int threads, bool fast, bool& took_node) {
  CpuGraph g(threads);
  ggml_tensor* xt = g.input(GGML_TYPE_F32, {w.w->ne[0], 1}, x);
  ggml_tensor* out = fast ? orvikasr::core_matvec::mul_mat(g.ctx(), w.w, xt) : ggml_mul_mat(g.ctx(), w.w, xt);
  took_node = out->op != GGML_OP_MUL_MAT;
  g.compute(out);
  if (!fast) return CpuGraph::read(out);
  // The same graph again, over a poisoned result: the node's work queue
  // must be ready for a second run.
  const std::vector<float> first = CpuGraph::read(out);
  const std::vector<float> poison(first.size(), NAN);
  ggml_backend_tensor_set(out, poison.data(), 0, ggml_nbytes(out));
  EXPECT_EQ(GGML_STATUS_SUCCESS, ggml_backend_graph_compute(g.backend(), g.graph()));
  const std::vector<float> again = CpuGraph::read(out);
  EXPECT_EQ(0, std::memcmp(first.data(), again.data(), first.size() * sizeof(float)));
  return again;
}

TEST(SingleRowProduct, Q8NodeEqualsGgmlsProductBitForBit) {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || !__builtin_cpu_supports("f16c")) {
    GTEST_SKIP() << "the node needs AVX2, FMA and F16C";
  }
#else
  GTEST_SKIP() << "the node is built for x86-64";
#endif
  struct Case {
    int64_t k, n;
    int threads;
    bool extreme;
  };
  // Row counts below, at and past the four runs of each thread's share.
  const Case cases[] = {{32, 1, 1, false},     {64, 7, 3, false},      {1024, 130, 2, false},
                        {3072, 1027, 8, true}, {1024, 4099, 4, false}, {96, 3, 8, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " n=" << c.n << " threads=" << c.threads);
    const Q8Weight w(c.k, c.n, GGML_TYPE_Q8_0, c.extreme);
    const std::vector<float> x = lcg(static_cast<uint64_t>(c.k), static_cast<size_t>(c.k), 3.0);
    bool ggml_node = false, fast_node = false;
    const std::vector<float> ref = matvec(w, x, c.threads, false, ggml_node);
    const std::vector<float> got = matvec(w, x, c.threads, true, fast_node);
    EXPECT_TRUE(fast_node);
    ASSERT_EQ(ref.size(), got.size());
    EXPECT_EQ(0, std::memcmp(ref.data(), got.data(), ref.size() * sizeof(float)));
    EXPECT_GT(max_abs(ref), 0.1);
  }
}

TEST(SingleRowProduct, OtherShapesAndTypesKeepGgmlsProduct) {
  CpuGraph g(2);
  const Q8Weight q8(64, 8, GGML_TYPE_Q8_0, false);
  const Q8Weight f16(64, 8, GGML_TYPE_F16, false);
  ggml_tensor* row = g.input(GGML_TYPE_F32, {64, 1}, lcg(1, 64));
  ggml_tensor* two_rows = g.input(GGML_TYPE_F32, {64, 2}, lcg(2, 128));
  EXPECT_EQ(GGML_OP_MUL_MAT, orvikasr::core_matvec::mul_mat(g.ctx(), f16.w, row)->op);
  EXPECT_EQ(GGML_OP_MUL_MAT, orvikasr::core_matvec::mul_mat(g.ctx(), q8.w, two_rows)->op);
  // A weight not yet in memory (no buffer) may be bound for a device.
  ggml_tensor* unplaced = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_Q8_0, 64, 8);
  EXPECT_EQ(GGML_OP_MUL_MAT, orvikasr::core_matvec::mul_mat(g.ctx(), unplaced, row)->op);
}

// ---------------------------------------------------------------------------
// FFT and log-mel

// The per-term transform the tables replace: cos/sin evaluated at every term.
void per_term_dft(float* input, int n, float* output) {
  if (n == 1) {
    output[0] = input[0];
    output[1] = 0.0f;
    return;
  }
  if (n % 2 == 1) {
    constexpr float kTwoPi = 6.28318530717958647692f;
    for (int k = 0; k < n; ++k) {
      float re = 0.0f, im = 0.0f;
      for (int j = 0; j < n; ++j) {
        const float theta = kTwoPi * static_cast<float>((static_cast<int64_t>(k) * j) % n) / static_cast<float>(n);
        re += input[j] * std::cos(theta);
        im -= input[j] * std::sin(theta);
      }
      output[2 * k] = re;
      output[2 * k + 1] = im;
    }
    return;
  }
  const int h = n / 2;
  float* half_in = input + n;
  for (int i = 0; i < h; ++i) half_in[i] = input[2 * i];
  float* even = output + 2 * n;
  per_term_dft(half_in, h, even);
  for (int i = 0; i < h; ++i) half_in[i] = input[2 * i + 1];
  float* odd = output + 3 * n;
  per_term_dft(half_in, h, odd);
  for (int k = 0; k < h; ++k) {
    const float theta = -6.28318530717958647692f * static_cast<float>(k) / static_cast<float>(n);
    const float wr = std::cos(theta), wi = std::sin(theta);
    const float tr = wr * odd[2 * k] - wi * odd[2 * k + 1];
    const float ti = wr * odd[2 * k + 1] + wi * odd[2 * k];
    output[2 * k] = even[2 * k] + tr;
    output[2 * k + 1] = even[2 * k + 1] + ti;
    output[2 * (k + h)] = even[2 * k] - tr;
    output[2 * (k + h) + 1] = even[2 * k + 1] - ti;
  }
}

TEST(Fft, TablesGiveThePerTermValuesBitForBit) {
  for (int n : {1, 3, 25, 64, 66, 400, 512, 2 * 131}) {
    SCOPED_TRACE(n);
    std::vector<float> in = lcg(41, static_cast<size_t>(4 * n));
    std::vector<float> ref(static_cast<size_t>(8 * n));
    std::vector<float> got(static_cast<size_t>(2 * n));
    orvikasr::core_fft::real_dft(in.data(), n, got.data());
    orvikasr::core_fft::real_dft(in.data(), n, got.data());  // the second call reuses the tables
    per_term_dft(in.data(), n, ref.data());
    EXPECT_EQ(0, std::memcmp(got.data(), ref.data(), got.size() * sizeof(float)));
  }
}

std::vector<float> whisper_mel(const std::vector<float>& pcm, const std::vector<float>& fb, int threads, int fb_double,
                               int& frames) {
  std::vector<float> window(400);
  for (int i = 0; i < 400; ++i) window[i] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * i / 400.0f);
  orvikasr::core_mel::Params p = orvikasr::core_mel::clamped_log10_params(400, 160, 80);
  p.n_threads = threads;
  p.fb_double = fb_double;
  return orvikasr::core_mel::compute(pcm.data(), static_cast<int>(pcm.size()), window.data(), 400, fb.data(), 201,
                                     orvikasr::core_fft::real_dft, p, frames);
}

TEST(MelThreads, OneAndFourThreadsGiveTheSameBits) {
  const std::vector<float> pcm = kernels_test::test_signal(16000 * 3);  // 300 frames: the threaded path
  const std::vector<float> fb =
      orvikasr::core_mel::build_slaney_fb(16000, 400, 80, 0.0f, 8000.0f, orvikasr::core_mel::FbLayout::FreqsMels);
  int f1 = 0, f4 = 0;
  const std::vector<float> one = whisper_mel(pcm, fb, 1, 1, f1);
  const std::vector<float> four = whisper_mel(pcm, fb, 4, 1, f4);
  ASSERT_EQ(f1, 300);
  ASSERT_EQ(f1, f4);
  ASSERT_EQ(one.size(), four.size());
  EXPECT_EQ(0, std::memcmp(one.data(), four.data(), one.size() * sizeof(float)));
}

TEST(MelFilterbank, BandSpansEqualTheDenseDoubleSum) {
  const std::vector<float> pcm = kernels_test::test_signal(16000);
  const std::vector<float> fb =
      orvikasr::core_mel::build_slaney_fb(16000, 400, 80, 0.0f, 8000.0f, orvikasr::core_mel::FbLayout::FreqsMels);
  // The linear power mel (no log, no normalisation) of the front end against
  // the dense sum over every bin of the same power spectrum.
  std::vector<float> window(400);
  for (int i = 0; i < 400; ++i) window[i] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * i / 400.0f);
  orvikasr::core_mel::Params p = orvikasr::core_mel::clamped_log10_params(400, 160, 80);
  p.log_base = 2;
  p.norm_mode = 3;
  p.mel_major = 0;
  int frames = 0;
  const std::vector<float> mel =
      orvikasr::core_mel::compute(pcm.data(), static_cast<int>(pcm.size()), window.data(), 400, fb.data(), 201,
                                  orvikasr::core_fft::real_dft, p, frames);
  ASSERT_EQ(frames, 100);
  // Reflect-centred frames, as the front end builds them.
  std::vector<float> padded(pcm.size() + 400);
  for (size_t i = 0; i < pcm.size(); ++i) padded[i + 200] = pcm[i];
  for (int j = 1; j <= 200; ++j) padded[200 - j] = pcm[static_cast<size_t>(j)];
  for (int i = 0; i < 200; ++i) padded[pcm.size() + 200 + i] = pcm[pcm.size() - 2 - i];
  std::vector<float> frame(400), spec(800);
  for (int t = 0; t < frames; ++t) {
    for (int i = 0; i < 400; ++i) frame[i] = padded[static_cast<size_t>(t) * 160 + i] * window[i];
    orvikasr::core_fft::real_dft(frame.data(), 400, spec.data());
    for (int m = 0; m < 80; ++m) {
      double acc = 0;
      for (int k = 0; k < 201; ++k) {
        const float pw = std::fma(spec[2 * k], spec[2 * k], spec[2 * k + 1] * spec[2 * k + 1]);
        acc = std::fma(static_cast<double>(pw), static_cast<double>(fb[static_cast<size_t>(k) * 80 + m]), acc);
      }
      ASSERT_EQ(mel[static_cast<size_t>(t) * 80 + m], static_cast<float>(acc)) << t << " " << m;
    }
  }
}

// ---------------------------------------------------------------------------
// Tiled weight product and fused encoder attention

// The weight as the floats its type stores.
std::vector<float> weight_values(const Q8Weight& w) {
  std::vector<uint8_t> bytes(ggml_nbytes(w.w));
  ggml_backend_tensor_get(w.w, bytes.data(), 0, bytes.size());
  std::vector<float> out(static_cast<size_t>(ggml_nelements(w.w)));
  if (w.w->type == GGML_TYPE_F32) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
  } else {
    ggml_get_type_traits(w.w->type)->to_float(bytes.data(), out.data(), ggml_nelements(w.w));
  }
  return out;
}

std::vector<float> tiled_product(const Q8Weight& w, const std::vector<float>& x, int64_t m, int threads, bool& node) {
  CpuGraph g(threads);
  ggml_tensor* xt = g.input(GGML_TYPE_F32, {w.w->ne[0], m}, x);
  ggml_tensor* out = orvikasr::core_gemm::mul_mat(g.ctx(), w.w, xt);
  node = out->op == GGML_OP_CUSTOM;
  g.compute(out);
  return CpuGraph::read(out);
}

TEST(TiledProduct, MatchesFloat64AndGivesTheSameBitsOnAnyThreadCount) {
  struct Case {
    ggml_type type;
    int64_t k, n, m;  // m activation rows; n spans whole and partial column tiles
  };
  // Row counts past one row tile (600 > 512), a partial last column tile,
  // enough columns for the wide tiles (2100) and enough rows for the broad
  // ones (2100 rows by 390 columns: blocks of 208, the last partial).
  // The float tiles' kernel packs its columns 32 at a time from 16 values
  // of each row: inner sizes with a short last 16 and column counts with a
  // short last 32, and row counts past whole sixes.
  const Case cases[] = {{GGML_TYPE_Q8_0, 96, 130, 37}, {GGML_TYPE_Q8_0, 32, 2100, 20}, {GGML_TYPE_Q8_0, 32, 390, 2100},
                        {GGML_TYPE_F16, 64, 64, 600},  {GGML_TYPE_F32, 160, 70, 16},   {GGML_TYPE_BF16, 32, 200, 41},
                        {GGML_TYPE_F16, 37, 45, 23},   {GGML_TYPE_BF16, 200, 33, 17},  {GGML_TYPE_F32, 1000, 100, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << ggml_type_name(c.type) << " k=" << c.k << " n=" << c.n << " m=" << c.m);
    const Q8Weight w(c.k, c.n, c.type, false);
    const std::vector<float> wv = weight_values(w);
    const std::vector<float> x = lcg(static_cast<uint64_t>(c.m + c.k), static_cast<size_t>(c.k * c.m), 2.0);
    std::vector<float> expect(static_cast<size_t>(c.n * c.m));
    double scale = 0;
    // The 8-bit products of Q8_0 weights also round the activations: each
    // by at most half its block's step (largest magnitude / 254), so an
    // output by at most those half steps times the weights' magnitudes.
    const bool rounded =
        c.type == GGML_TYPE_Q8_0 && orvikasr::core_gemm_q8::form() != orvikasr::core_gemm_q8::Form::kNone;
    double rounding = 0;
    for (int64_t i = 0; i < c.m; ++i) {
      for (int64_t j = 0; j < c.n; ++j) {
        double acc = 0, mag = 0, moved = 0;
        for (int64_t t = 0; t < c.k; ++t) {
          const double p =
              static_cast<double>(wv[static_cast<size_t>(j * c.k + t)]) * x[static_cast<size_t>(i * c.k + t)];
          acc += p;
          mag += std::fabs(p);
          if (t % 32 == 0) {
            double amax = 0;
            for (int64_t u = t; u < t + 32; ++u)
              amax = std::max(amax, std::fabs(static_cast<double>(x[static_cast<size_t>(i * c.k + u)])));
            double wmag = 0;
            for (int64_t u = t; u < t + 32; ++u)
              wmag += std::fabs(static_cast<double>(wv[static_cast<size_t>(j * c.k + u)]));
            moved += amax / 254.0 * wmag;
          }
        }
        expect[static_cast<size_t>(i * c.n + j)] = static_cast<float>(acc);
        scale = std::max(scale, mag);
        rounding = std::max(rounding, moved);
      }
    }
    std::vector<float> runs[3];
    const int threads[3] = {1, 2, 8};
    for (int r = 0; r < 3; ++r) {
      bool node = false;
      runs[r] = tiled_product(w, x, c.m, threads[r], node);
      EXPECT_TRUE(node);
    }
    // F32 sums of k products: within k float roundings of the magnitudes
    // (and the activations' rounding where they take 8-bit products).
    const double bound = 1e-6 * scale * static_cast<double>(c.k) / 16.0 + (rounded ? rounding : 0.0);
    EXPECT_LT(max_abs_diff(runs[0], expect), bound);
    if (rounded) {
      // Rounded, not merely converted: the F32 bound alone does not hold.
      EXPECT_GT(max_abs_diff(runs[0], expect), 1e-6 * scale * static_cast<double>(c.k) / 16.0);
    }
    EXPECT_GT(max_abs(expect), 0.5);
    for (int r = 1; r < 3; ++r) {
      ASSERT_EQ(runs[0].size(), runs[r].size());
      EXPECT_EQ(0, std::memcmp(runs[0].data(), runs[r].data(), runs[0].size() * sizeof(float))) << threads[r];
    }
  }
}

// The bias added inside the tiles: the bits of the product plus ggml's own
// addition, on any number of threads; a bias the node does not take keeps
// ggml's addition.
TEST(TiledProduct, BiasInTheTilesEqualsTheProductPlusTheBiasBitForBit) {
  for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_F16}) {
    SCOPED_TRACE(ggml_type_name(type));
    const Q8Weight w(96, 130, type, false);
    const int64_t m = 600;  // two row tiles
    const std::vector<float> x = lcg(81, static_cast<size_t>(96 * m));
    const std::vector<float> b = lcg(82, 130, 3.0);
    auto run = [&](int threads, bool fused) {
      CpuGraph g(threads);
      ggml_tensor* xt = g.input(GGML_TYPE_F32, {96, m}, x);
      ggml_tensor* bt = g.input(GGML_TYPE_F32, {130}, b);
      ggml_tensor* out = fused ? orvikasr::core_gemm::mul_mat_bias(g.ctx(), w.w, bt, xt)
                               : ggml_add(g.ctx(), orvikasr::core_gemm::mul_mat(g.ctx(), w.w, xt), bt);
      EXPECT_EQ(out->op, fused ? GGML_OP_CUSTOM : GGML_OP_ADD);
      g.compute(out);
      return CpuGraph::read(out);
    };
    const std::vector<float> want = run(1, false);
    for (int threads : {1, 2, 8}) {
      const std::vector<float> got = run(threads, true);
      ASSERT_EQ(want.size(), got.size());
      EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float))) << threads;
    }
  }
  CpuGraph g(1);
  const Q8Weight w(64, 8, GGML_TYPE_Q8_0, false);
  ggml_tensor* xt = g.input(GGML_TYPE_F32, {64, 40}, lcg(3, 64 * 40));
  ggml_tensor* half = g.input(GGML_TYPE_F16, {8}, lcg(4, 8));
  ggml_tensor* wrong = g.input(GGML_TYPE_F32, {1}, lcg(5, 1));
  EXPECT_EQ(GGML_OP_ADD, orvikasr::core_gemm::mul_mat_bias(g.ctx(), w.w, half, xt)->op);
  EXPECT_EQ(GGML_OP_ADD, orvikasr::core_gemm::mul_mat_bias(g.ctx(), w.w, wrong, xt)->op);
  EXPECT_EQ(GGML_OP_CUSTOM, orvikasr::core_gemm::mul_mat_bias(g.ctx(), w.w, nullptr, xt)->op);
}

// The erf-GELU applied inside the tiles: the activation of the product plus
// its bias as ggml computes it with libm's erf, within the vector erf's
// error; with or without a bias, and ggml's own three steps where the node
// does not apply.
TEST(TiledProduct, GeluInTheTilesIsTheActivationOfTheProductPlusTheBias) {
  // A half-precision weight: both sides then take the float tiles (a Q8_0
  // weight's plain product takes the 8-bit products).
  const Q8Weight w(96, 130, GGML_TYPE_F16, false);
  const int64_t m = 600;
  const std::vector<float> x = lcg(83, static_cast<size_t>(96 * m), 2.0);
  const std::vector<float> b = lcg(84, 130, 3.0);
  for (bool with_bias : {true, false}) {
    SCOPED_TRACE(with_bias ? "with a bias" : "without a bias");
    auto run = [&](bool fused) {
      CpuGraph g(2);
      ggml_tensor* xt = g.input(GGML_TYPE_F32, {96, m}, x);
      ggml_tensor* bt = with_bias ? g.input(GGML_TYPE_F32, {130}, b) : nullptr;
      ggml_tensor* out = nullptr;
      if (fused) {
        out = orvikasr::core_gemm::mul_mat_bias_gelu(g.ctx(), w.w, bt, xt);
        EXPECT_EQ(out->op, GGML_OP_CUSTOM);
      } else {
        out = ggml_gelu_erf(g.ctx(), orvikasr::core_gemm::mul_mat_bias(g.ctx(), w.w, bt, xt));
      }
      g.compute(out);
      return CpuGraph::read(out);
    };
    const std::vector<float> want = run(false);
    const std::vector<float> got = run(true);
    ASSERT_EQ(want.size(), got.size());
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      // erf within 1.5e-7: the GELU within |x| times that, plus a rounding.
      const double bound = 1e-6 * (1.0 + std::fabs(static_cast<double>(want[i])));
      worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]) / bound);
    }
    EXPECT_LE(worst, 1.0);
    // Negative inputs reach the activation (its values below zero).
    EXPECT_LT(*std::min_element(got.begin(), got.end()), -0.1f);
  }
  CpuGraph g(1);
  ggml_tensor* few = g.input(GGML_TYPE_F32, {96, orvikasr::core_gemm::kMinRows - 1}, lcg(85, 96 * 15));
  EXPECT_EQ(GGML_OP_UNARY, orvikasr::core_gemm::mul_mat_bias_gelu(g.ctx(), w.w, nullptr, few)->op);
}

// The sixteen-lane GELU gives the eight-lane form's bits on every lane: a
// spread of values (the exp's underflow, zeros, both signs, large ones),
// row lengths that leave tails under the mask, with and without a bias.
TEST(TiledProduct, WideGeluGivesTheBitsOfTheEightLaneForm) {
  if (!orvikasr::core_simd_math::kernels_may_use(orvikasr::core_simd_math::Isa::kAvx512)) {
    GTEST_SKIP() << "no AVX-512";
  }
  std::vector<float> x = lcg(95, 1000, 12.0);
  x[3] = 0.0f;
  x[4] = -0.0f;
  x[5] = -30.0f;
  x[6] = 30.0f;
  x[7] = 1e-30f;
  const std::vector<float> b = lcg(96, 1000, 1.0);
  for (int64_t n : {1, 7, 15, 16, 17, 33, 1000}) {
    for (const float* bias : {static_cast<const float*>(nullptr), b.data()}) {
      std::vector<float> want(x.begin(), x.begin() + n), got = want;
      orvikasr::core_simd_math::bias_gelu_erf_row_avx2(want.data(), bias, n);
      orvikasr::core_simd_math::bias_gelu_erf_row_avx512(got.data(), bias, n);
      EXPECT_EQ(0, std::memcmp(want.data(), got.data(), static_cast<size_t>(n) * sizeof(float))) << n;
    }
    // One bias for the whole row (a convolution channel's).
    std::vector<float> want(x.begin(), x.begin() + n), got = want;
    orvikasr::core_simd_math::bias_gelu_erf_avx2(want.data(), n, b[0]);
    orvikasr::core_simd_math::bias_gelu_erf_avx512(got.data(), n, b[0]);
    EXPECT_EQ(0, std::memcmp(want.data(), got.data(), static_cast<size_t>(n) * sizeof(float))) << n;
  }
}

// The sixteen-lane softmax row gives the eight-lane form's numerators,
// sum and largest value bit for bit: scores of both signs, masked keys
// (-inf, whose numerators are 0), values far enough below the largest to
// underflow, a NaN the largest passes over, and row lengths that leave an
// eight-lane step and a tail under the mask.
TEST(TiledProduct, WideSoftmaxRowGivesTheBitsOfTheEightLaneForm) {
  if (!orvikasr::core_simd_math::kernels_may_use(orvikasr::core_simd_math::Isa::kAvx512)) {
    GTEST_SKIP() << "no AVX-512";
  }
  std::vector<float> x = lcg(97, 1500, 20.0);
  x[2] = -std::numeric_limits<float>::infinity();
  x[9] = -std::numeric_limits<float>::infinity();
  x[12] = -200.0f;
  x[20] = 35.0f;
  x[170] = 36.0f;  // the largest in the third of the wide form's four running maxima
  for (int64_t n : {1, 5, 8, 9, 15, 16, 17, 23, 24, 31, 33, 63, 64, 65, 80, 127, 200, 1500}) {
    const float mx = orvikasr::core_simd_math::row_max_avx2(x.data(), n);
    EXPECT_EQ(mx, orvikasr::core_simd_math::row_max_avx512(x.data(), n)) << n;
    std::vector<float> want(x.begin(), x.begin() + n), got = want;
    const float sum_want = orvikasr::core_simd_math::exp_row_avx2(want.data(), n, mx);
    const float sum_got = orvikasr::core_simd_math::exp_row_avx512(got.data(), n, mx);
    EXPECT_EQ(0, std::memcmp(&sum_want, &sum_got, sizeof(float))) << n;
    EXPECT_EQ(0, std::memcmp(want.data(), got.data(), static_cast<size_t>(n) * sizeof(float))) << n;
  }
  std::vector<float> with_nan = {1.0f, std::numeric_limits<float>::quiet_NaN(), 3.0f};
  with_nan.resize(40, 2.0f);
  EXPECT_EQ(orvikasr::core_simd_math::row_max_avx2(with_nan.data(), 40),
            orvikasr::core_simd_math::row_max_avx512(with_nan.data(), 40));
  // A NaN in each of the four running maxima and in the tail.
  with_nan.resize(200, 2.0f);
  for (size_t i : {70, 90, 100, 120, 190}) with_nan[i] = std::numeric_limits<float>::quiet_NaN();
  with_nan[150] = 4.0f;
  EXPECT_EQ(4.0f, orvikasr::core_simd_math::row_max_avx512(with_nan.data(), 200));
  EXPECT_EQ(orvikasr::core_simd_math::row_max_avx2(with_nan.data(), 200),
            orvikasr::core_simd_math::row_max_avx512(with_nan.data(), 200));
}

// exp8 on eight values, out of place (its clamped form, as every other
// caller takes it).
__attribute__((target("avx2,fma"))) void clamped_exp8(const float* x, float* out) {
  _mm256_storeu_ps(out, orvikasr::core_simd_math::exp8(_mm256_loadu_ps(x)));
}

// A softmax row's numerators on eight lanes are those of exp8, the clamped
// exponential, bit for bit: its clamp from above cannot bite on a score
// less the row's largest, so the rows take the form without it. Each is
// within exp8's 2 ulp of float64's e^x (0 for a masked key and for one
// more than 87.3 below the largest), and the sum is theirs within one
// rounding an addition. Rows of one value, of a step and a tail, of a
// GigaAM tile's keys; scores of both signs, all equal, masked, far below.
TEST(TiledProduct, SoftmaxRowNumeratorsAreTheClampedExponentialsWithin2Ulp) {
  if (!orvikasr::core_simd_math::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  struct Row {
    int64_t n;
    double spread;  // the scores' range either side of 0
    bool masked;    // some keys -inf, one more than 87.3 below the largest
  };
  const Row rows[] = {{1, 3.0, false},   {7, 3.0, true},    {8, 0.0, false},   {9, 40.0, true},
                      {17, 1e-3, false}, {750, 12.0, true}, {750, 90.0, false}};
  for (const Row& c : rows) {
    std::vector<float> x = lcg(static_cast<uint32_t>(99 + c.n), static_cast<size_t>(c.n), c.spread);
    if (c.spread == 0.0) std::fill(x.begin(), x.end(), 2.5f);
    if (c.masked) {
      x[0] = -std::numeric_limits<float>::infinity();
      x[static_cast<size_t>(c.n - 1)] = -std::numeric_limits<float>::infinity();
      if (c.n > 3) x[2] = -120.0f;
      if (c.n > 4) x[3] = 50.0f;
    }
    const float mx = orvikasr::core_simd_math::row_max(x.data(), c.n);
    std::vector<float> got = x;
    const float sum = orvikasr::core_simd_math::exp_row_avx2(got.data(), c.n, mx);
    std::vector<float> diff((static_cast<size_t>(c.n) + 7) / 8 * 8, -std::numeric_limits<float>::infinity());
    for (int64_t j = 0; j < c.n; ++j) diff[static_cast<size_t>(j)] = x[static_cast<size_t>(j)] - mx;
    std::vector<float> want(diff.size());
    for (size_t j = 0; j < diff.size(); j += 8) clamped_exp8(diff.data() + j, want.data() + j);
    double sum64 = 0.0;
    for (int64_t j = 0; j < c.n; ++j) {
      const auto u = static_cast<size_t>(j);
      EXPECT_EQ(0, std::memcmp(&got[u], &want[u], sizeof(float))) << c.n << " " << j;
      const double e = std::exp(static_cast<double>(diff[u]));
      if (diff[u] < -87.33654f) {
        EXPECT_EQ(got[u], 0.0f) << c.n << " " << j;
      } else {
        EXPECT_NEAR(got[u], e, 2.0 * std::ldexp(1.0, std::ilogb(e) - 23)) << c.n << " " << j;
      }
      sum64 += static_cast<double>(got[u]);
    }
    EXPECT_NEAR(sum, sum64, static_cast<double>(c.n) * sum64 * 0x1p-24) << c.n;
  }
}

// exp16_nonpositive_short on sixteen lanes, out of place.
__attribute__((target("avx512f,avx512dq"))) void short_exp16(const float* x, float* out) {
  _mm512_storeu_ps(out, orvikasr::core_simd_math::exp16_nonpositive_short(_mm512_loadu_ps(x)));
}

// The short exponential the BF16 softmax rounds is within 6e-6 of e^x over
// the whole range a softmax row's differences take (every 2^-12 from 0 down
// to where e^x leaves the normal floats), exactly 1 at 0, 0 below -87.3 and
// at -inf, and e^-87.3 for a NaN.
TEST(TiledProduct, ShortExponentialIsWithinItsBoundOverTheSoftmaxRange) {
  if (!orvikasr::core_simd_math::kernels_may_use(orvikasr::core_simd_math::Isa::kAvx512)) {
    GTEST_SKIP() << "no AVX-512";
  }
  std::vector<float> x;
  for (int i = 0; static_cast<double>(i) * 0x1p-12 <= 87.33; ++i) x.push_back(-static_cast<float>(i) * 0x1p-12f);
  x.resize((x.size() + 15) / 16 * 16, 0.0f);
  std::vector<float> got(x.size());
  for (size_t j = 0; j < x.size(); j += 16) short_exp16(x.data() + j, got.data() + j);
  double worst = 0.0;
  for (size_t j = 0; j < x.size(); ++j) {
    const double e = std::exp(static_cast<double>(x[j]));
    worst = std::max(worst, std::fabs(static_cast<double>(got[j]) - e) / e);
  }
  EXPECT_LT(worst, 6e-6);
  float edge[16] = {0.0f, -87.4f, -200.0f, -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()};
  float out[16];
  short_exp16(edge, out);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_EQ(out[3], 0.0f);
  EXPECT_NEAR(out[4], std::exp(-87.33654), 1e-5 * std::exp(-87.33654));
}

// The BF16 attention's softmax weights are e^x rounded to BF16 (to
// nearest), or its neighbour only where e^x lies within the short
// exponential's 6e-6 of a rounding boundary; lanes past the row and keys far
// below the maximum zero; their sum is the sum of the unrounded ones. Rows
// of every length around a step of 32 keys and its tail.
TEST(TiledProduct, RoundedSoftmaxWeightsAreTheExponentialsRounded) {
  if (!orvikasr::core_simd_math::cpu_has_avx512_bf16()) GTEST_SKIP() << "no AVX-512 BF16";
  std::vector<float> x = lcg(98, 1500, 30.0);
  x[2] = -std::numeric_limits<float>::infinity();
  x[12] = -200.0f;
  x[20] = 95.0f;  // 120 and more below it: under e^-87
  constexpr double kExpError = 6e-6;
  // A BF16 value's bits as a double.
  const auto widen = [](uint32_t u) {
    float f = 0.0f;
    u <<= 16;
    std::memcpy(&f, &u, 4);
    return static_cast<double>(f);
  };
  for (int64_t n : {1, 5, 15, 16, 17, 31, 32, 33, 47, 64, 1500}) {
    const float mx = orvikasr::core_simd_math::row_max_avx2(x.data(), n);
    std::vector<uint16_t> got(static_cast<size_t>(n) + 1, 0xABCD);
    const float sum_got = orvikasr::core_bf16::exp_round_row(x.data(), n, mx, got.data());
    double sum_want = 0.0;
    for (int64_t j = 0; j < n; ++j) {
      const double xj = static_cast<double>(x[static_cast<size_t>(j)]) - static_cast<double>(mx);
      const uint16_t g = got[static_cast<size_t>(j)];
      if (xj < -87.33654) {
        EXPECT_EQ(g, 0) << n << " " << j;
        continue;
      }
      const double e = std::exp(xj);
      sum_want += e;
      float ef = static_cast<float>(e);
      uint32_t u = 0;
      std::memcpy(&u, &ef, 4);
      const uint32_t below = u >> 16;  // BF16 values below and above e
      const double mid = (widen(below) + widen(below + 1)) / 2.0;
      const uint16_t nearest = e < mid ? below : below + 1;
      if (std::fabs(e - mid) > kExpError * e) {
        EXPECT_EQ(g, nearest) << n << " " << j;
      } else {
        EXPECT_TRUE(g == below || g == below + 1) << n << " " << j;
      }
    }
    EXPECT_NEAR(sum_got, sum_want, 2.0 * kExpError * sum_want) << n;
    EXPECT_EQ(got[static_cast<size_t>(n)], 0xABCD) << "written past the row";
  }
}

// A tile's softmax weights at once are those of row_max and exp_round_row
// row by row, bit for bit, in rows of pairs: the first weight after a zero
// where the row's keys start at an odd key, a zero after the last where
// they end at an even one, a row with every key masked all zeros (and no
// sum), nothing written past a row's pairs.
TEST(TiledProduct, TileSoftmaxWeightsAreTheRowsWeights) {
  if (!orvikasr::core_simd_math::cpu_has_avx512_bf16()) GTEST_SKIP() << "no AVX-512 BF16";
  namespace bf = orvikasr::core_bf16;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    int64_t n, lead;
  };
  for (const Case c : {Case{1, 0}, Case{1, 1}, Case{17, 1}, Case{750, 0}, Case{751, 1}}) {
    const int64_t rows = 4, ls = c.n + 40, width = (c.lead + c.n + 1) / 2 * 2, ldo = width + 8;
    std::vector<float> s = lcg(static_cast<uint32_t>(300 + c.n), static_cast<size_t>(rows * ls), 25.0);
    std::fill(s.begin() + 2 * ls, s.begin() + 2 * ls + c.n, -kInf);  // row 2: every key masked
    s[static_cast<size_t>(3 * ls)] = -kInf;                          // row 3: its first key masked
    std::vector<bf::Bf16> got(static_cast<size_t>(rows * ldo), 0xABCD);
    std::vector<float> inv(rows, -1.0f);
    bf::softmax_round_rows(s.data(), ls, rows, c.n, got.data(), ldo, c.lead, width, inv.data());
    for (int64_t r = 0; r < rows; ++r) {
      const float* row = s.data() + r * ls;
      const bf::Bf16* g = got.data() + r * ldo;
      std::vector<bf::Bf16> want(static_cast<size_t>(width), 0);
      float want_inv = 0.0f;
      const float mx = orvikasr::core_simd_math::row_max(row, c.n);
      if (mx != -kInf) {  // (row 2, and row 3 where its one key is masked: no weights)
        want_inv = 1.0f / bf::exp_round_row(row, c.n, mx, want.data() + c.lead);
      }
      EXPECT_EQ(0, std::memcmp(&inv[static_cast<size_t>(r)], &want_inv, sizeof(float))) << c.n << " " << r;
      EXPECT_EQ(0, std::memcmp(g, want.data(), want.size() * sizeof(bf::Bf16))) << c.n << " " << r;
      for (int64_t j = width; j < ldo; ++j) EXPECT_EQ(g[j], 0xABCD) << "written past row " << r;
    }
  }
}

// A Q8_0 weight's fused GELU takes the 8-bit products like its plain
// product (the feed-forward's first half of every cross-encoder layer): the
// activation of the 8-bit product plus its bias, within the vector erf's
// error, and the same bits on any number of threads.
TEST(TiledProduct, GeluOfAQ8WeightTakesTheEightBitProducts) {
  if (orvikasr::core_gemm_q8::form() == orvikasr::core_gemm_q8::Form::kNone) GTEST_SKIP() << "no 8-bit form";
  const Q8Weight w(96, 130, GGML_TYPE_Q8_0, false);
  const int64_t m = 200;
  const std::vector<float> x = lcg(91, static_cast<size_t>(96 * m), 2.0);
  const std::vector<float> b = lcg(92, 130, 3.0);
  auto run = [&](bool fused, int threads) {
    CpuGraph g(threads);
    ggml_tensor* xt = g.input(GGML_TYPE_F32, {96, m}, x);
    ggml_tensor* bt = g.input(GGML_TYPE_F32, {130}, b);
    ggml_tensor* out = nullptr;
    if (fused) {
      out = orvikasr::core_gemm::mul_mat_bias_gelu(g.ctx(), w.w, bt, xt);
      EXPECT_TRUE(orvikasr::core_gemm_q8::is_product_node(out));
    } else {
      out = ggml_gelu_erf(g.ctx(), orvikasr::core_gemm_q8::mul_mat(g.ctx(), w.w, xt, bt));
    }
    g.compute(out);
    return CpuGraph::read(out);
  };
  const std::vector<float> want = run(false, 1);
  const std::vector<float> got = run(true, 1);
  ASSERT_EQ(want.size(), got.size());
  double worst = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double bound = 1e-6 * (1.0 + std::fabs(static_cast<double>(want[i])));
    worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]) / bound);
  }
  EXPECT_LE(worst, 1.0);
  for (int threads : {3, 8}) {
    const std::vector<float> again = run(true, threads);
    EXPECT_EQ(0, std::memcmp(got.data(), again.data(), got.size() * sizeof(float))) << threads;
  }
}

TEST(TiledProduct, FewRowsOtherTypesAndUnplacedWeightsKeepGgmlsProduct) {
  CpuGraph g(2);
  const Q8Weight q8(64, 8, GGML_TYPE_Q8_0, false);
  const Q8Weight q4(64, 8, GGML_TYPE_Q4_0, false);
  ggml_tensor* few = g.input(GGML_TYPE_F32, {64, orvikasr::core_gemm::kMinRows - 1}, lcg(1, 64 * 15));
  ggml_tensor* many = g.input(GGML_TYPE_F32, {64, 40}, lcg(2, 64 * 40));
  EXPECT_EQ(GGML_OP_MUL_MAT, orvikasr::core_gemm::mul_mat(g.ctx(), q8.w, few)->op);
  EXPECT_EQ(GGML_OP_MUL_MAT, orvikasr::core_gemm::mul_mat(g.ctx(), q4.w, many)->op);
  EXPECT_EQ(GGML_OP_CUSTOM, orvikasr::core_gemm::mul_mat(g.ctx(), q8.w, many)->op);
  // A weight not yet in memory (no buffer) may be bound for a device.
  ggml_tensor* unplaced = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_Q8_0, 64, 8);
  EXPECT_EQ(GGML_OP_MUL_MAT, orvikasr::core_gemm::mul_mat(g.ctx(), unplaced, many)->op);
  // A reshape counts as the weight it views (a pointwise convolution's
  // kernel read as a matrix).
  EXPECT_EQ(GGML_OP_CUSTOM, orvikasr::core_gemm::mul_mat(g.ctx(), ggml_reshape_2d(g.ctx(), q8.w, 64, 8), many)->op);
  EXPECT_EQ(GGML_OP_MUL_MAT,
            orvikasr::core_gemm::mul_mat(g.ctx(), ggml_reshape_2d(g.ctx(), unplaced, 64, 8), many)->op);
}

// The 8-bit products as a scalar pass: each activation block rounded to
// its largest magnitude / 127, each block's 32 products summed in
// integers, the blocks added in order with one fused multiply-add of the
// sum by the two scales' product, then the bias.
std::vector<float> block_sums(const std::vector<uint8_t>& bytes, int64_t k, int64_t n, const std::vector<float>& x,
                              int64_t m, const std::vector<float>* bias) {
  const int64_t nb = k / 32;
  std::vector<int8_t> xq(static_cast<size_t>(m * k));
  std::vector<float> xd(static_cast<size_t>(m * nb));
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t b = 0; b < nb; ++b) {
      float amax = 0;
      for (int u = 0; u < 32; ++u) amax = std::max(amax, std::fabs(x[static_cast<size_t>(i * k + b * 32 + u)]));
      xd[static_cast<size_t>(i * nb + b)] = amax / 127.0f;
      const float id = amax > 0 ? 127.0f / amax : 0.0f;
      for (int u = 0; u < 32; ++u) {
        const size_t at = static_cast<size_t>(i * k + b * 32 + u);
        xq[at] = static_cast<int8_t>(std::clamp(static_cast<int>(std::nearbyint(x[at] * id)), -127, 127));
      }
    }
  }
  std::vector<float> out(static_cast<size_t>(n * m));
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      float acc = 0;
      for (int64_t b = 0; b < nb; ++b) {
        const uint8_t* blk = bytes.data() + static_cast<size_t>((j * nb + b) * 34);
        uint16_t h = 0;
        std::memcpy(&h, blk, 2);
        int32_t dot = 0;
        for (int u = 0; u < 32; ++u) {
          dot += static_cast<int8_t>(blk[2 + u]) * xq[static_cast<size_t>(i * k + b * 32 + u)];
        }
        acc = std::fma(static_cast<float>(dot), ggml_fp16_to_fp32(h) * xd[static_cast<size_t>(i * nb + b)], acc);
      }
      out[static_cast<size_t>(i * n + j)] = bias != nullptr ? acc + (*bias)[static_cast<size_t>(j)] : acc;
    }
  }
  return out;
}

std::vector<float> block_sum_product(const Q8Weight& w, const std::vector<float>& x, int64_t m,
                                     const std::vector<float>* bias) {
  std::vector<uint8_t> bytes(ggml_nbytes(w.w));
  ggml_backend_tensor_get(w.w, bytes.data(), 0, bytes.size());
  return block_sums(bytes, w.w->ne[0], w.w->ne[1], x, m, bias);
}

// Every form of the 8-bit products this machine has (the AVX2 one, and
// AVX-VNNI and AVX-512 VNNI where present) gives the scalar pass's bits on
// any number of threads: partial column groups, row counts that four does
// not divide, two row tiles, weights holding -128 and rows of zeros; rows
// cut into more tiles to fill the threads (a short last tile whose rows six
// and four do not divide), and blocks enough that a wide tile's columns go
// in two panels.
TEST(EightBitProduct, EveryFormGivesTheBlockSumsBitForBit) {
  using orvikasr::core_gemm_q8::Form;
  const Form widest = orvikasr::core_gemm_q8::form();
  if (widest == Form::kNone) GTEST_SKIP() << "no 8-bit form without AVX2";
  struct Case {
    int64_t k, n, m;
    bool bias;
  };
  const Case cases[] = {{96, 130, 37, false}, {64, 2100, 21, true}, {32, 9, 600, true},
                        {128, 40, 16, false}, {64, 70, 1001, true}, {1664, 2100, 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " n=" << c.n << " m=" << c.m);
    const Q8Weight w(c.k, c.n, GGML_TYPE_Q8_0, true);
    std::vector<float> x = kernels_test::product_rows(c.k, c.m);
    const std::vector<float> b = lcg(static_cast<uint64_t>(c.n), static_cast<size_t>(c.n), 2.0);
    const std::vector<float> want = block_sum_product(w, x, c.m, c.bias ? &b : nullptr);
    for (int f = static_cast<int>(Form::kAvx2); f <= static_cast<int>(widest); ++f) {
      if (f == static_cast<int>(Form::kAvxVnni) && !orvikasr::core_simd_math::cpu_has_avx_vnni()) continue;
      for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(testing::Message() << "form " << f << ", " << threads << " threads");
        CpuGraph g(threads);
        ggml_tensor* xt = g.input(GGML_TYPE_F32, {c.k, c.m}, x);
        ggml_tensor* bt = c.bias ? g.input(GGML_TYPE_F32, {c.n}, b) : nullptr;
        ggml_tensor* out = orvikasr::core_gemm_q8::mul_mat(g.ctx(), w.w, xt, bt, static_cast<Form>(f));
        EXPECT_TRUE(orvikasr::core_gemm::is_product_node(out));
        g.compute(out);
        const std::vector<float> got = CpuGraph::read(out);
        ASSERT_EQ(want.size(), got.size());
        EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float)));
      }
    }
  }
  {
    // Two products of the same rows (a layer's query and key) share one
    // rounding node and give the bits each gives alone.
    CpuGraph g(2);
    const Q8Weight w1(64, 40, GGML_TYPE_Q8_0, true), w2(64, 24, GGML_TYPE_Q8_0, true);
    const std::vector<float> x = lcg(5, 64 * 30, 3.0);
    ggml_tensor* xt = g.input(GGML_TYPE_F32, {64, 30}, x);
    ggml_tensor* a = orvikasr::core_gemm_q8::mul_mat(g.ctx(), w1.w, xt, nullptr);
    ggml_tensor* b = orvikasr::core_gemm_q8::mul_mat(g.ctx(), w2.w, xt, nullptr);
    EXPECT_EQ(a->src[2], b->src[2]);
    ggml_tensor* both = ggml_concat(g.ctx(), a, b, 0);  // [40 + 24, 30]
    g.compute(both);
    const std::vector<float> got = CpuGraph::read(both);
    const std::vector<float> want_a = block_sum_product(w1, x, 30, nullptr);
    const std::vector<float> want_b = block_sum_product(w2, x, 30, nullptr);
    std::vector<float> want;
    for (int64_t i = 0; i < 30; ++i) {
      want.insert(want.end(), want_a.begin() + i * 40, want_a.begin() + (i + 1) * 40);
      want.insert(want.end(), want_b.begin() + i * 24, want_b.begin() + (i + 1) * 24);
    }
    ASSERT_EQ(want.size(), got.size());
    EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float)));
  }
  // The engine's product takes the widest form for a Q8_0 weight.
  CpuGraph g(2);
  const Q8Weight w(64, 8, GGML_TYPE_Q8_0, false);
  ggml_tensor* out = orvikasr::core_gemm::mul_mat(g.ctx(), w.w, g.input(GGML_TYPE_F32, {64, 40}, lcg(2, 64 * 40)));
  EXPECT_TRUE(orvikasr::core_gemm_q8::is_product_node(out));
}

// The tiles' SiLU, x / (1 + e^-x), on eight and on sixteen lanes: within
// 4 ulp of float64's (the exponential's 2 ulp, the sum's and the division's
// roundings), the same bits on both, x itself far above zero and a tiny
// value of x's sign, never a NaN, far below it.
TEST(SimdMath, SiluIsWithinAFewUlpOfFloat64AndTheSameOnEightAndSixteenLanes) {
  if (!orvikasr::core_simd_math::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2";
  std::vector<float> x;
  for (float v = -120.0f; v <= 120.0f; v += 0.0371f) x.push_back(v);
  for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 88.0f, -88.0f, 1e30f, -1e30f}) x.push_back(v);
  while (x.size() % 16 != 0) x.push_back(0.5f);
  std::vector<float> y8(x.size()), y16(x.size());
  silu_lanes(x.data(), y8.data(), x.size(), false);
  const bool wide = orvikasr::core_simd_math::kernels_may_use(orvikasr::core_simd_math::Isa::kAvx512);
  if (wide) silu_lanes(x.data(), y16.data(), x.size(), true);
  for (size_t i = 0; i < x.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "x=" << x[i]);
    const double want = static_cast<double>(x[i]) / (1.0 + std::exp(-static_cast<double>(x[i])));
    ASSERT_FALSE(std::isnan(y8[i]));
    if (x[i] > 90.0f) {
      EXPECT_EQ(y8[i], x[i]);
    }
    if (x[i] < -90.0f) {
      EXPECT_TRUE(y8[i] <= 0.0f && y8[i] > -1e-30f);
    }
    if (std::fabs(want) > 1e-30) {
      const double ulp = std::ldexp(1.0, std::ilogb(static_cast<float>(want)) - 23);
      EXPECT_LE(std::fabs(y8[i] - want), 4 * ulp);
    }
    if (wide) {
      EXPECT_EQ(0, std::memcmp(&y8[i], &y16[i], sizeof(float)));
    }
  }
}

// out's values computed on g, its shape checked against `ne`; empty where
// there is no node.
std::vector<float> computed(CpuGraph& g, ggml_tensor* out, std::array<int64_t, 4> ne) {
  if (out == nullptr) return {};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out->ne[i], ne[i]) << "dimension " << i;
  g.compute(out);
  return CpuGraph::read(out);
}

// run(threads) gives want's bits on one, three and eight threads.
template <class Run>
void expect_same_bits_on_threads(const std::vector<float>& want, Run run) {
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const std::vector<float> got = run(threads);
    ASSERT_EQ(want.size(), got.size());
    EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float)));
  }
}

// A feed-forward of two Q8_0 weights whose hidden rows go from one
// product to the other as rounded blocks only gives the bits of the two
// products apart (the first with its bias and GELU, its output rounded by
// the second's rounding node), in every form on any number of threads:
// hidden widths of part tiles and of wide tiles, row counts six and four do
// not divide, rows cut into more tiles to fill the threads, and enough blocks
// that a wide tile's columns go in two panels; with the erf-GELU and with
// ggml's tanh table (op_gelu_tanh's node between the products apart). The
// engine's product takes it for two Q8_0 weights and keeps the two products
// otherwise.
TEST(EightBitProduct, FeedForwardThroughRoundedHiddenRowsGivesTheTwoProductsBits) {
  using orvikasr::core_gemm_q8::Form;
  const Form widest = orvikasr::core_gemm_q8::form();
  if (widest == Form::kNone) GTEST_SKIP() << "no 8-bit form without AVX2";
  struct Case {
    int64_t k, hidden, n, m;
    bool bias;
  };
  const Case cases[] = {
      {96, 160, 40, 37, true}, {64, 2112, 24, 21, true}, {32, 64, 70, 601, false}, {1664, 2048, 16, 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " hidden=" << c.hidden << " n=" << c.n << " m=" << c.m);
    const Q8Weight up(c.k, c.hidden, GGML_TYPE_Q8_0, true), down(c.hidden, c.n, GGML_TYPE_Q8_0, true);
    const std::vector<float> x = lcg(static_cast<uint64_t>(c.m + c.k), static_cast<size_t>(c.k * c.m), 3.0);
    const std::vector<float> ub = lcg(static_cast<uint64_t>(c.hidden), static_cast<size_t>(c.hidden), 2.0);
    const std::vector<float> db = lcg(static_cast<uint64_t>(c.n + 5), static_cast<size_t>(c.n), 2.0);
    namespace q8 = orvikasr::core_gemm_q8;
    for (int f = static_cast<int>(Form::kAvx2); f <= static_cast<int>(widest); ++f) {
      if (f == static_cast<int>(Form::kAvxVnni) && !orvikasr::core_simd_math::cpu_has_avx_vnni()) continue;
      const auto form = static_cast<Form>(f);
      for (q8::Gelu gelu : {q8::Gelu::kErf, q8::Gelu::kTanhTable, q8::Gelu::kSilu}) {
        auto run = [&](bool fused, int threads) {
          CpuGraph g(threads);
          ggml_tensor* xt = g.input(GGML_TYPE_F32, {c.k, c.m}, x);
          ggml_tensor* ubt = c.bias ? g.input(GGML_TYPE_F32, {c.hidden}, ub) : nullptr;
          ggml_tensor* dbt = c.bias ? g.input(GGML_TYPE_F32, {c.n}, db) : nullptr;
          ggml_tensor* hidden = gelu == q8::Gelu::kTanhTable
                                    ? orvikasr::op_gelu_tanh(g.ctx(), q8::mul_mat(g.ctx(), up.w, xt, ubt, form))
                                    : q8::mul_mat_gelu(g.ctx(), up.w, xt, ubt, form, gelu);
          ggml_tensor* out = fused ? q8::feed_forward(g.ctx(), up.w, ubt, down.w, dbt, xt, form, gelu)
                                   : q8::mul_mat(g.ctx(), down.w, hidden, dbt, form);
          g.compute(out);
          return CpuGraph::read(out);
        };
        SCOPED_TRACE(testing::Message() << "form " << f << ", GELU " << static_cast<int>(gelu));
        expect_same_bits_on_threads(run(false, 1), [&](int threads) { return run(true, threads); });
      }
    }
  }
  CpuGraph g(2);
  const Q8Weight up(64, 96, GGML_TYPE_Q8_0, false), down(96, 8, GGML_TYPE_Q8_0, false);
  const Q8Weight up16(64, 96, GGML_TYPE_F16, false), down16(96, 8, GGML_TYPE_F16, false);
  ggml_tensor* x = g.input(GGML_TYPE_F32, {64, 40}, lcg(3, 64 * 40));
  for (auto* ff : {&orvikasr::core_gemm::feed_forward_gelu, &orvikasr::core_gemm::feed_forward_gelu_tanh,
                   &orvikasr::core_gemm::feed_forward_silu}) {
    ggml_tensor* fused = ff(g.ctx(), up.w, nullptr, down.w, nullptr, x);
    ASSERT_NE(fused->src[1], nullptr);
    EXPECT_EQ(GGML_TYPE_I8, fused->src[1]->type) << "the hidden rows as rounded blocks";
    EXPECT_FALSE(orvikasr::core_gemm::is_product_node(fused)) << "no F32 activations to record";
    EXPECT_TRUE(orvikasr::core_gemm::is_product_node(fused->src[1]));
    // An F16 weight on either side keeps the two products.
    for (ggml_tensor* t : {ff(g.ctx(), up16.w, nullptr, down.w, nullptr, x), ff(g.ctx(), up.w, nullptr, down16.w, nullptr, x)}) {
      ASSERT_NE(t->src[1], nullptr);
      EXPECT_EQ(GGML_TYPE_F32, t->src[1]->type);
      EXPECT_TRUE(orvikasr::core_gemm::is_product_node(t));
    }
  }
}

// The gated feed-forward (SwiGLU between the products) gives the bits of
// its nodes apart: the gate's product through its SiLU, times the up's, the
// down's product of that rounded by its own node, on any number of threads,
// for hidden widths of part tiles and of wide tiles in two panels, row
// counts six does not divide and rows cut into more tiles. The engine's
// product takes it only where its three weights take the AVX-512 VNNI
// products, gate and up alike and unpacked, and returns null elsewhere.
TEST(EightBitProduct, GatedFeedForwardGivesTheBitsOfItsNodesApart) {
  using orvikasr::core_gemm_q8::Form;
  namespace q8 = orvikasr::core_gemm_q8;
  if (q8::form() != Form::kAvx512Vnni) GTEST_SKIP() << "the gated form takes AVX-512 VNNI";
  struct Case {
    int64_t k, hidden, n, m;
  };
  const Case cases[] = {{96, 160, 40, 37}, {64, 2112, 24, 21}, {32, 64, 70, 601}, {1664, 2048, 16, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " hidden=" << c.hidden << " n=" << c.n << " m=" << c.m);
    const Q8Weight gate(c.k, c.hidden, GGML_TYPE_Q8_0, true), up(c.k, c.hidden, GGML_TYPE_Q8_0, false);
    const Q8Weight down(c.hidden, c.n, GGML_TYPE_Q8_0, true);
    const std::vector<float> x = lcg(static_cast<uint64_t>(c.m + 2 * c.k), static_cast<size_t>(c.k * c.m), 3.0);
    auto run = [&](bool fused, int threads) {
      CpuGraph g(threads);
      ggml_tensor* xt = g.input(GGML_TYPE_F32, {c.k, c.m}, x);
      ggml_tensor* out = nullptr;
      if (fused) {
        out = q8::gated_feed_forward(g.ctx(), gate.w, up.w, down.w, xt, Form::kAvx512Vnni);
        EXPECT_NE(out, nullptr);
        if (out == nullptr) return std::vector<float>{};
      } else {
        ggml_tensor* hidden =
            ggml_mul(g.ctx(), q8::mul_mat_gelu(g.ctx(), gate.w, xt, nullptr, Form::kAvx512Vnni, q8::Gelu::kSilu),
                     q8::mul_mat(g.ctx(), up.w, xt, nullptr, Form::kAvx512Vnni));
        out = q8::mul_mat(g.ctx(), down.w, hidden, nullptr, Form::kAvx512Vnni);
      }
      g.compute(out);
      return CpuGraph::read(out);
    };
    expect_same_bits_on_threads(run(false, 1), [&](int threads) { return run(true, threads); });
  }
  CpuGraph g(2);
  const Q8Weight gate(64, 96, GGML_TYPE_Q8_0, false), up(64, 96, GGML_TYPE_Q8_0, false);
  const Q8Weight down(96, 8, GGML_TYPE_Q8_0, false), narrow(64, 64, GGML_TYPE_Q8_0, false);
  const Q8Weight gate16(64, 96, GGML_TYPE_F16, false), down16(96, 8, GGML_TYPE_F16, false);
  ggml_tensor* x = g.input(GGML_TYPE_F32, {64, 40}, lcg(3, 64 * 40));
  ggml_tensor* few = g.input(GGML_TYPE_F32, {64, 3}, lcg(4, 64 * 3));
  namespace gemm = orvikasr::core_gemm;
  ggml_tensor* fused = gemm::feed_forward_swiglu(g.ctx(), gate.w, up.w, down.w, x);
  ASSERT_NE(fused, nullptr);
  ASSERT_NE(fused->src[1], nullptr);
  EXPECT_EQ(GGML_TYPE_I8, fused->src[1]->type) << "the hidden rows as rounded blocks";
  EXPECT_EQ(nullptr, gemm::feed_forward_swiglu(g.ctx(), gate16.w, up.w, down.w, x)) << "an F16 gate";
  EXPECT_EQ(nullptr, gemm::feed_forward_swiglu(g.ctx(), gate.w, up.w, down16.w, x)) << "an F16 down";
  EXPECT_EQ(nullptr, gemm::feed_forward_swiglu(g.ctx(), gate.w, narrow.w, down.w, x)) << "up of another width";
  EXPECT_EQ(nullptr, gemm::feed_forward_swiglu(g.ctx(), gate.w, up.w, down.w, few)) << "three rows";
  q8::Packs packs;
  ASSERT_TRUE(packs.add(up.w));
  EXPECT_EQ(nullptr, gemm::feed_forward_swiglu(g.ctx(), gate.w, up.w, down.w, x)) << "a packed up";
}

// A weight packed once at load: the products of the process's form read
// the pack (a weight overwritten after it was packed still gives the packed
// values' sums, bit for bit, on any number of threads, with the wide tiles
// and a partial last group), a form of another width still packs for
// itself, and once the packs are gone the products read the weight again.
TEST(EightBitProduct, PackedWeightsAreReadInPlaceOfTheWeightWhileTheyLive) {
  using orvikasr::core_gemm_q8::Form;
  const Form widest = orvikasr::core_gemm_q8::form();
  if (widest == Form::kNone) GTEST_SKIP() << "no 8-bit form without AVX2";
  struct Case {
    int64_t k, n, m;
  };
  const Case cases[] = {{96, 130, 37}, {64, 2100, 21}, {128, 40, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " n=" << c.n << " m=" << c.m);
    const Q8Weight w(c.k, c.n, GGML_TYPE_Q8_0, true);
    const std::vector<float> x = lcg(static_cast<uint64_t>(c.m * 3 + c.k), static_cast<size_t>(c.k * c.m), 3.0);
    const std::vector<float> b = lcg(static_cast<uint64_t>(c.n + 1), static_cast<size_t>(c.n), 2.0);
    const std::vector<float> want = block_sum_product(w, x, c.m, &b);
    auto product = [&](Form f, int threads) {
      CpuGraph g(threads);
      ggml_tensor* out = orvikasr::core_gemm_q8::mul_mat(g.ctx(), w.w, g.input(GGML_TYPE_F32, {c.k, c.m}, x),
                                                         g.input(GGML_TYPE_F32, {c.n}, b), f);
      g.compute(out);
      return CpuGraph::read(out);
    };
    std::vector<uint8_t> zeros(ggml_nbytes(w.w), 0);
    {
      orvikasr::core_gemm_q8::Packs packs;
      ASSERT_TRUE(packs.add(w.w));
      const int64_t groups = (c.n + 15) / 16;
      EXPECT_GE(packs.bytes(),
                static_cast<size_t>(groups * 8 * c.k / 32 * orvikasr::core_gemm_q8::packed_block_bytes(widest)))
          << "16 or 8 lanes of the form's bytes a block";
      // Exactly whole calls' groups of lanes: the AVX2 form's records hold
      // no correction of offset rows, which its kernel never reads.
      const int64_t lanes = widest == Form::kAvx512Vnni ? 16 : 8;
      const int64_t per_call = widest == Form::kAvx512Vnni ? 2 : 1;
      const int64_t whole = ((c.n + lanes - 1) / lanes + per_call - 1) / per_call * per_call;
      EXPECT_EQ(packs.bytes(),
                static_cast<size_t>(whole * lanes * c.k / 32 * orvikasr::core_gemm_q8::packed_block_bytes(widest)));
      EXPECT_EQ(orvikasr::core_gemm_q8::packed_block_bytes(Form::kAvx2), 36);
      EXPECT_EQ(orvikasr::core_gemm_q8::packed_block_bytes(Form::kAvx512Vnni), 40);
      {
        orvikasr::core_gemm_q8::Packs other;
        EXPECT_FALSE(other.add(w.w)) << "a weight has one pack";
      }
      // The values the pack was made from are gone from the weight.
      ggml_backend_tensor_set(w.w, zeros.data(), 0, zeros.size());
      expect_same_bits_on_threads(want, [&](int threads) { return product(widest, threads); });
      if (widest != Form::kAvx2) {
        // The AVX2 form packs for itself, from the weight as it is now.
        const std::vector<float> got = product(Form::kAvx2, 2);
        for (int64_t i = 0; i < c.m * c.n; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], b[static_cast<size_t>(i % c.n)]);
      }
    }
    const std::vector<float> got = product(widest, 2);
    for (int64_t i = 0; i < c.m * c.n; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], b[static_cast<size_t>(i % c.n)]);
  }
  // What is not a Q8_0 weight in host memory is not packed.
  orvikasr::core_gemm_q8::Packs packs;
  const Q8Weight f16(64, 8, GGML_TYPE_F16, false);
  EXPECT_FALSE(packs.add(f16.w));
  CpuGraph g(1);
  EXPECT_FALSE(packs.add(ggml_new_tensor_2d(g.ctx(), GGML_TYPE_Q8_0, 64, 8)));
  EXPECT_FALSE(packs.add(nullptr));
  EXPECT_EQ(packs.bytes(), 0u);
}

// Below the node's fewest rows a product takes ggml's own, unless its
// weight was packed at load: a text query's few rows then take the 8-bit
// node too (no packing in the call), with the block sums' bits on any
// number of threads.
TEST(EightBitProduct, APackedWeightTakesTheNodeForAFewRows) {
  if (orvikasr::core_gemm_q8::form() == orvikasr::core_gemm_q8::Form::kNone) GTEST_SKIP() << "no 8-bit form";
  const Q8Weight w(96, 70, GGML_TYPE_Q8_0, true);
  const std::vector<float> b = lcg(5, 70, 2.0);
  for (const int64_t m : {int64_t{1}, int64_t{3}, int64_t{7}, orvikasr::core_gemm::kMinRows - 1}) {
    SCOPED_TRACE(m);
    const std::vector<float> x = lcg(static_cast<uint64_t>(m + 11), static_cast<size_t>(96 * m), 3.0);
    auto product = [&](int threads, bool& node) {
      CpuGraph g(threads);
      ggml_tensor* out = orvikasr::core_gemm::mul_mat_bias(g.ctx(), w.w, g.input(GGML_TYPE_F32, {70}, b),
                                                           g.input(GGML_TYPE_F32, {96, m}, x));
      node = orvikasr::core_gemm::is_product_node(out);
      g.compute(out);
      return CpuGraph::read(out);
    };
    bool node = true;
    product(1, node);
    EXPECT_FALSE(node) << "an unpacked weight keeps ggml's product for so few rows";
    orvikasr::core_gemm_q8::Packs packs;
    ASSERT_TRUE(packs.add(w.w));
    const std::vector<float> want = block_sum_product(w, x, m, &b);
    for (int threads : {1, 3}) {
      const std::vector<float> got = product(threads, node);
      EXPECT_TRUE(node) << threads << " threads";
      ASSERT_EQ(want.size(), got.size());
      EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float))) << threads << " threads";
    }
  }
}

// The 8-bit convolution as a scalar pass: each output channel's taps as
// (ky, kx, c) rounded to Q8_0, each output position's taps gathered from
// the channel-fastest image (zeros outside it), then the block sums of
// those rows and kernels as for a product.
std::vector<float> block_sum_conv(const ConvCase& c, const std::vector<float>& kernel, const std::vector<float>& x,
                                  const std::vector<float>* bias, int& ow, int& oh) {
  ow = (c.w + 2 * c.pad - 3) / c.stride + 1;
  oh = (c.h + 2 * c.pad - 3) / c.stride + 1;
  const int64_t taps = 9 * c.ic;
  std::vector<float> rows(static_cast<size_t>(taps) * c.oc);
  for (int o = 0; o < c.oc; ++o)
    for (int ky = 0; ky < 3; ++ky)
      for (int kx = 0; kx < 3; ++kx)
        for (int i = 0; i < c.ic; ++i)
          rows[static_cast<size_t>(o * taps + (ky * 3 + kx) * c.ic + i)] =
              kernel[((static_cast<size_t>(o) * c.ic + i) * 3 + ky) * 3 + kx];
  std::vector<uint8_t> q8(ggml_row_size(GGML_TYPE_Q8_0, taps) * static_cast<size_t>(c.oc));
  ggml_quantize_chunk(GGML_TYPE_Q8_0, rows.data(), q8.data(), 0, c.oc, taps, nullptr);
  const int64_t positions = static_cast<int64_t>(ow) * oh * c.n;
  std::vector<float> patches(static_cast<size_t>(positions * taps), 0.0f);
  for (int64_t p = 0; p < positions; ++p) {
    const int64_t ox = p % ow, oy = p / ow % oh, b = p / (static_cast<int64_t>(ow) * oh);
    for (int ky = 0; ky < 3; ++ky) {
      for (int kx = 0; kx < 3; ++kx) {
        const int64_t sx = ox * c.stride - c.pad + kx, sy = oy * c.stride - c.pad + ky;
        if (sx < 0 || sy < 0 || sx >= c.w || sy >= c.h) continue;
        for (int i = 0; i < c.ic; ++i) {
          patches[static_cast<size_t>(p * taps + (ky * 3 + kx) * c.ic + i)] =
              x[static_cast<size_t>(((b * c.h + sy) * c.w + sx) * c.ic + i)];
        }
      }
    }
  }
  return block_sums(q8, taps, c.oc, patches, positions, bias);
}

// The convolution on 8-bit products over channel-fastest images: the
// scalar pass's bits on any number of threads (strides 1 and 2, borders,
// channel counts of one and three blocks, output channels that fill no
// whole call), from F32 and F16 kernels; with the GELU, the pass's values
// through it. Without a pack there is no node, and what cannot be packed
// is refused.
TEST(EightBitConvolution, GivesTheBlockSumsOfTheRoundedTapsOnAnyThreadCount) {
  using orvikasr::core_gemm_q8::Form;
  if (orvikasr::core_gemm_q8::form() == Form::kNone) GTEST_SKIP() << "no 8-bit form without AVX2";
  const ConvCase cases[] = {{11, 9, 64, 40, 2, 2, 1}, {7, 5, 32, 130, 1, 1, 0}, {20, 16, 96, 24, 3, 2, 1}};
  for (const ConvCase& c : cases) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
      SCOPED_TRACE(testing::Message() << "ic=" << c.ic << " oc=" << c.oc << " stride=" << c.stride << " "
                                      << ggml_type_name(type));
      std::vector<float> k = lcg(static_cast<uint64_t>(c.ic + c.oc), static_cast<size_t>(9) * c.ic * c.oc, 0.5);
      const Q8Weight kernel(type, {3, 3, c.ic, c.oc}, k);
      if (type == GGML_TYPE_F16) {
        for (float& v : k) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
      }
      const std::vector<float> x =
          lcg(static_cast<uint64_t>(c.w * c.h), static_cast<size_t>(c.w) * c.h * c.ic * c.n, 2.0);
      const std::vector<float> bias = lcg(static_cast<uint64_t>(c.oc), static_cast<size_t>(c.oc), 0.5);
      int ow = 0, oh = 0;
      const std::vector<float> want = block_sum_conv(c, k, x, &bias, ow, oh);
      auto conv = [&](int threads, bool gelu) {
        CpuGraph g(threads);
        ggml_tensor* out = orvikasr::core_gemm_q8::conv2d(
            g.ctx(), kernel.w, g.input(GGML_TYPE_F32, {c.ic, c.w, c.h, c.n}, x), g.input(GGML_TYPE_F32, {c.oc}, bias),
            c.stride, c.stride, c.pad, c.pad, gelu);
        return computed(g, out, {c.oc, ow, oh, c.n});
      };
      EXPECT_TRUE(conv(2, false).empty()) << "no node without a pack";
      orvikasr::core_gemm_q8::Packs packs;
      ASSERT_TRUE(packs.add_conv(kernel.w));
      EXPECT_FALSE(packs.add_conv(kernel.w)) << "a kernel has one pack";
      EXPECT_TRUE(orvikasr::core_gemm_q8::has_conv_pack(kernel.w));
      expect_same_bits_on_threads(want, [&](int threads) { return conv(threads, false); });
      const std::vector<float> gelu = conv(2, true);
      ASSERT_EQ(want.size(), gelu.size());
      double worst = 0;
      for (size_t i = 0; i < want.size(); ++i) {
        const double v = want[i];
        const double e = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
        worst = std::max(worst, std::fabs(gelu[i] - e) / (1.0 + std::fabs(e)));
      }
      EXPECT_LT(worst, 1e-6) << "the erf-GELU within 1.5e-7 and one rounding";
    }
  }
  // Kernels that cannot be packed: channels that fill no whole block, an
  // 8-bit kernel, one not in memory.
  orvikasr::core_gemm_q8::Packs packs;
  const Q8Weight narrow(GGML_TYPE_F32, {3, 3, 8, 4}, lcg(1, 9 * 8 * 4));
  const Q8Weight rounded(64, 8, GGML_TYPE_Q8_0, false);
  EXPECT_FALSE(packs.add_conv(narrow.w));
  EXPECT_FALSE(packs.add_conv(rounded.w));
  CpuGraph g(1);
  EXPECT_FALSE(packs.add_conv(ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 3, 3, 32, 4)));
  EXPECT_FALSE(packs.add_conv(nullptr));
  EXPECT_EQ(packs.bytes(), 0u);
}

// The 1 x 1 convolution on 8-bit products over channel planes: the block
// sums of each position's channels against the rounded kernel, plus the
// bias, through the ReLU when asked, written back as planes; the same bits
// on any number of threads. Planes of a part tile, of whole tiles and of
// fewer positions than a call's rows; channel counts of one and several
// blocks, output channels that fill no whole call, eight or sixteen. In
// every 8-bit form (the AVX2 variant of the suite runs it on the AVX2 form
// where the machine has a wider one). Without a pack, or with a kernel
// wider than one tap, there is no node.
TEST(EightBitConvolution, PointwiseOverChannelPlanesMatchesEachPositionsBlockSumsOnAnyThreadCount) {
  using orvikasr::core_gemm_q8::Form;
  if (orvikasr::core_gemm_q8::form() == Form::kNone) GTEST_SKIP() << "no 8-bit form";
  struct Case {
    int w, h, ic, oc;
  };
  const Case cases[] = {{7, 13, 64, 40}, {16, 6, 96, 24}, {1, 5, 32, 130}, {50, 3, 32, 7}, {4, 2, 32, 8}, {3, 11, 160, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " ic=" << c.ic << " oc=" << c.oc);
    const int64_t plane = static_cast<int64_t>(c.w) * c.h;
    const std::vector<float> k = lcg(static_cast<uint64_t>(c.ic * c.oc), static_cast<size_t>(c.ic) * c.oc, 0.5);
    const Q8Weight kernel(GGML_TYPE_F32, {1, 1, c.ic, c.oc}, k);
    const std::vector<float> x = lcg(static_cast<uint64_t>(plane), static_cast<size_t>(plane) * c.ic, 2.0);
    const std::vector<float> bias = lcg(static_cast<uint64_t>(c.oc), static_cast<size_t>(c.oc), 0.5);
    std::vector<uint8_t> q8(ggml_row_size(GGML_TYPE_Q8_0, c.ic) * static_cast<size_t>(c.oc));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, k.data(), q8.data(), 0, c.oc, c.ic, nullptr);
    std::vector<float> rows(static_cast<size_t>(plane) * c.ic);  // each position's channels
    for (int64_t p = 0; p < plane; ++p)
      for (int i = 0; i < c.ic; ++i) rows[static_cast<size_t>(p * c.ic + i)] = x[static_cast<size_t>(i * plane + p)];
    const std::vector<float> sums = block_sums(q8, c.ic, c.oc, rows, plane, &bias);
    auto planes_of = [&](bool relu) {
      std::vector<float> y(static_cast<size_t>(plane) * c.oc);
      for (int64_t p = 0; p < plane; ++p) {
        for (int o = 0; o < c.oc; ++o) {
          const float v = sums[static_cast<size_t>(p * c.oc + o)];
          y[static_cast<size_t>(o * plane + p)] = relu && !(v > 0.0f) ? 0.0f : v;
        }
      }
      return y;
    };
    auto conv = [&](int threads, bool relu) {
      CpuGraph g(threads);
      ggml_tensor* out = orvikasr::core_gemm_q8::pointwise_planes(
          g.ctx(), kernel.w, g.input(GGML_TYPE_F32, {c.w, c.h, c.ic}, x), g.input(GGML_TYPE_F32, {c.oc}, bias), relu);
      return computed(g, out, {c.w, c.h, c.oc, 1});
    };
    EXPECT_TRUE(conv(2, true).empty()) << "no node without a pack";
    orvikasr::core_gemm_q8::Packs packs;
    ASSERT_TRUE(packs.add_conv(kernel.w));
    for (bool relu : {false, true}) {
      SCOPED_TRACE(relu ? "ReLU" : "no activation");
      expect_same_bits_on_threads(planes_of(relu), [&](int threads) { return conv(threads, relu); });
    }
  }
  const Q8Weight wide(GGML_TYPE_F32, {3, 3, 32, 8}, lcg(2, 9 * 32 * 8));
  orvikasr::core_gemm_q8::Packs packs;
  ASSERT_TRUE(packs.add_conv(wide.w));
  CpuGraph g(1);
  EXPECT_EQ(nullptr, orvikasr::core_gemm_q8::pointwise_planes(
                         g.ctx(), wide.w, g.input(GGML_TYPE_F32, {5, 5, 32}, lcg(3, 25 * 32)), nullptr, true))
      << "a kernel of more than one tap";
}

// The residual sum and LayerNorm of a post-norm layer in one node: float64
// LayerNorm(a + b) * w + beta within F32 rounding, the same bits on any
// number of threads; widths with a vector tail (72) and a scalar one (37).
TEST(AddLayerNorm, MatchesFloat64AndGivesTheSameBitsOnAnyThreadCount) {
  if (!orvikasr::core_simd_math::cpu_has_avx2_fma()) GTEST_SKIP() << "the node needs AVX2 and FMA";
  constexpr float kEps = 1e-12f;
  for (int64_t n : {72, 37}) {
    SCOPED_TRACE(n);
    const int64_t rows = 50;
    std::vector<float> a = lcg(static_cast<uint64_t>(n), static_cast<size_t>(n * rows), 3.0);
    std::vector<float> b = lcg(static_cast<uint64_t>(n + 1), static_cast<size_t>(n * rows), 1.0);
    for (int64_t i = 0; i < n; ++i) a[static_cast<size_t>(i)] = b[static_cast<size_t>(i)] = 2.5f;  // a flat row
    const Q8Weight w(n, 1, GGML_TYPE_F32, false), beta(n + 1, 1, GGML_TYPE_F32, false);
    ggml_tensor* beta_n = ggml_view_1d(beta.ctx, beta.w, n, 0);
    const std::vector<float> wv = CpuGraph::read(w.w), bv = CpuGraph::read(beta.w);
    std::vector<float> first;
    for (int threads : {1, 3, 8}) {
      CpuGraph g(threads);
      ggml_tensor* at = g.input(GGML_TYPE_F32, {n, rows}, a);
      ggml_tensor* bt = g.input(GGML_TYPE_F32, {n, rows}, b);
      ggml_tensor* out = orvikasr::core_text_encoder::add_layer_norm(g.ctx(), at, bt, w.w, beta_n, kEps);
      EXPECT_EQ(GGML_OP_CUSTOM, out->op);
      g.compute(out);
      const std::vector<float> got = CpuGraph::read(out);
      if (first.empty()) {
        first = got;
        // The flat row has no spread: its values are the bias.
        for (int64_t i = 0; i < n; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], bv[static_cast<size_t>(i)]);
        EXPECT_LT(kernels_test::layer_norm_error(kernels_test::sum_of(a, b), got, wv, bv, n, rows, kEps), 2e-5);
      } else {
        ASSERT_EQ(first.size(), got.size());
        EXPECT_EQ(0, std::memcmp(first.data(), got.data(), got.size() * sizeof(float))) << threads;
      }
    }
  }
}

// q, k, v as views into one fused [3 * width, n] projection when `fused`.
std::vector<float> attention_run(int64_t hd, int64_t heads, int64_t n, const std::vector<float>* mask, int mask_type,
                                 bool fused_node, bool strided, int threads) {
  const int64_t width = hd * heads;
  CpuGraph g(threads);
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
  if (strided) {
    ggml_tensor* qkv = g.input(GGML_TYPE_F32, {3 * width, n}, lcg(51, static_cast<size_t>(3 * width * n)));
    q = ggml_view_2d(g.ctx(), qkv, width, n, qkv->nb[1], 0);
    k = ggml_view_2d(g.ctx(), qkv, width, n, qkv->nb[1], static_cast<size_t>(width) * sizeof(float));
    v = ggml_view_2d(g.ctx(), qkv, width, n, qkv->nb[1], static_cast<size_t>(2 * width) * sizeof(float));
  } else {
    q = g.input(GGML_TYPE_F32, {width, n}, lcg(52, static_cast<size_t>(width * n)));
    k = g.input(GGML_TYPE_F32, {width, n}, lcg(53, static_cast<size_t>(width * n)));
    v = g.input(GGML_TYPE_F32, {width, n}, lcg(54, static_cast<size_t>(width * n)));
  }
  ggml_tensor* mt = mask != nullptr ? g.input(mask_type, {n, n}, *mask) : nullptr;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* o = nullptr;
  if (fused_node) {
    EXPECT_TRUE(orvikasr::core_attention::fused_encoder_attention_applies(q, k, v, mt, hd, heads));
    o = orvikasr::core_attention::fused_encoder_attention(g.ctx(), q, k, v, mt, hd, heads, scale);
  } else {
    if (strided) {
      q = ggml_cont(g.ctx(), q);
      k = ggml_cont(g.ctx(), k);
      v = ggml_cont(g.ctx(), v);
    }
    if (mt != nullptr && mt->type != GGML_TYPE_F32) mt = ggml_cast(g.ctx(), mt, GGML_TYPE_F32);
    o = orvikasr::core_attention::encoder_self_attention(g.ctx(), q, k, v, mt, hd, heads, scale, false);
  }
  EXPECT_EQ(o->ne[0], width);
  EXPECT_EQ(o->ne[1], n);
  g.compute(o);
  return CpuGraph::read(o);
}

TEST(FusedEncoderAttention, MatchesTheExplicitPathAndGivesTheSameBitsOnAnyThreadCount) {
  struct Case {
    int64_t hd, heads, n;
    int mask;  // 0 none, 1 F32 block mask, 2 the same in F16
    bool strided;
  };
  // 300 queries: three query tiles; 37: one partial tile; views of a fused
  // projection; an odd key count for the softmax's vector tail; head widths
  // that end inside a block of 16 columns, alone and after whole ones.
  const Case cases[] = {
      {16, 3, 37, 0, false}, {16, 3, 37, 1, true}, {64, 2, 300, 2, false}, {8, 4, 129, 0, true}, {40, 2, 53, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "hd=" << c.hd << " heads=" << c.heads << " n=" << c.n << " mask=" << c.mask);
    std::vector<float> mask(static_cast<size_t>(c.n * c.n), 0.0f);
    for (int64_t i = 0; i < c.n; ++i)
      for (int64_t j = 0; j < c.n; ++j)
        if ((i < c.n / 2) != (j < c.n / 2)) mask[static_cast<size_t>(i * c.n + j)] = -INFINITY;
    const std::vector<float>* mp = c.mask != 0 ? &mask : nullptr;
    const int mt = c.mask == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const std::vector<float> ref = attention_run(c.hd, c.heads, c.n, mp, mt, false, c.strided, 2);
    const std::vector<float> one = attention_run(c.hd, c.heads, c.n, mp, mt, true, c.strided, 1);
    EXPECT_LT(max_abs_diff(ref, one), 2e-6);
    EXPECT_GT(max_abs(ref), 0.05);
    for (int threads : {2, 8}) {
      const std::vector<float> got = attention_run(c.hd, c.heads, c.n, mp, mt, true, c.strided, threads);
      ASSERT_EQ(one.size(), got.size());
      EXPECT_EQ(0, std::memcmp(one.data(), got.data(), one.size() * sizeof(float))) << threads;
    }
  }
}

// The causal form (a text tower's): each query sees the keys up to its own
// and a tile reads no key past its last query's. Against the same node
// under a mask of -inf above the diagonal (its sums of scores run over
// other lengths, so within F32 rounding), and the same bits on 1, 2 and 8
// threads; 300 queries make two tiles, the second reading more keys.
TEST(FusedEncoderAttention, TheCausalBandEqualsTheCausalMask) {
  for (const int64_t n : {37, 300}) {
    SCOPED_TRACE(n);
    constexpr int64_t kHd = 16, kHeads = 3, kWidth = kHd * kHeads;
    std::vector<float> mask(static_cast<size_t>(n * n), 0.0f);
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = i + 1; j < n; ++j) mask[static_cast<size_t>(i * n + j)] = -INFINITY;
    auto run = [&](bool causal, int threads) {
      CpuGraph g(threads);
      ggml_tensor* q = g.input(GGML_TYPE_F32, {kWidth, n}, lcg(81, static_cast<size_t>(kWidth * n)));
      ggml_tensor* k = g.input(GGML_TYPE_F32, {kWidth, n}, lcg(82, static_cast<size_t>(kWidth * n)));
      ggml_tensor* v = g.input(GGML_TYPE_F32, {kWidth, n}, lcg(83, static_cast<size_t>(kWidth * n)));
      ggml_tensor* m = causal ? nullptr : g.input(GGML_TYPE_F32, {n, n}, mask);
      ggml_tensor* o =
          orvikasr::core_attention::fused_encoder_attention(g.ctx(), q, k, v, m, kHd, kHeads, 0.25f, causal);
      g.compute(o);
      return CpuGraph::read(o);
    };
    const std::vector<float> masked = run(false, 2);
    const std::vector<float> one = run(true, 1);
    EXPECT_LT(max_abs_diff(masked, one), 2e-6);
    EXPECT_GT(max_abs(one), 0.05);
    for (int threads : {2, 8}) {
      const std::vector<float> got = run(true, threads);
      ASSERT_EQ(one.size(), got.size());
      EXPECT_EQ(0, std::memcmp(one.data(), got.data(), one.size() * sizeof(float))) << threads;
    }
  }
}

// Prefill's form: 4 query heads over 2 key/value heads in F16 head-major
// rows (a cache's layout) under a causal F16 mask, against float64; with
// `causal` the node also reads no key past each tile's last query, as the
// decoders' prefill asks.
std::vector<float> gqa_fused_run(int threads, const std::vector<float>& qv, const std::vector<float>& kv,
                                 const std::vector<float>& vv, const std::vector<float>& mask, int64_t hd,
                                 int64_t heads, int64_t kv_heads, int64_t n, bool causal, bool bf16 = false) {
  CpuGraph g(threads);
  ggml_tensor* q = g.input(GGML_TYPE_F32, {hd, heads, n}, qv);  // [hd, heads, n] as after RoPE
  ggml_tensor* k = g.input(GGML_TYPE_F16, {hd, n, kv_heads}, kv);
  ggml_tensor* v = g.input(GGML_TYPE_F16, {hd, n, kv_heads}, vv);
  ggml_tensor* m = g.input(GGML_TYPE_F16, {n, n}, mask);
  ggml_tensor* qh = ggml_permute(g.ctx(), q, 0, 2, 1, 3);
  EXPECT_TRUE(orvikasr::core_attention::fused_attention_applies(qh, k, v, m));
  ggml_tensor* o = orvikasr::core_attention::fused_attention(g.ctx(), qh, k, v, m, 0.25f, causal);
  if (bf16) orvikasr::core_attention::bf16_products(o, orvikasr::core_attention::Bf16Pairs::kAlways);
  EXPECT_EQ(orvikasr::core_attention::takes_bf16_products(o), bf16);
  EXPECT_EQ(o->ne[0], hd * heads);
  EXPECT_EQ(o->ne[1], n);
  g.compute(o);
  return CpuGraph::read(o);
}

// The values BF16 keeps of x (to nearest, ties to even).
float bf16_of(float x) {
  uint32_t u = 0;
  std::memcpy(&u, &x, sizeof(u));
  u = (u + 0x7FFFu + ((u >> 16) & 1u)) & 0xFFFF0000u;
  std::memcpy(&x, &u, sizeof(u));
  return x;
}

std::vector<float> bf16_of(std::vector<float> v) {
  for (float& x : v) x = bf16_of(x);
  return v;
}

// softmax(scale * scores) v in float64 over the keys a query sees, the
// weights rounded to BF16 where `bf16_weights` says (as the BF16 products
// take them, the sum of the unrounded ones dividing).
struct SoftmaxRow {
  std::vector<double> p;  // the scores in, the weights out
  double sum = 0;
  void weigh() {
    double mx = -1e300;
    for (double x : p) mx = std::max(mx, x);
    sum = 0;
    for (double& x : p) sum += (x = std::exp(x - mx));
  }
  double weight(size_t j, bool bf16_weights) const { return bf16_weights ? bf16_of(static_cast<float>(p[j])) : p[j]; }
  // The step BF16 takes at weight j where it lies so near the middle of two
  // BF16 values that the node's F32 weight (a few F32 roundings away) may
  // round to the other one; else 0.
  double tie_step(size_t j) const {
    int e = 0;
    std::frexp(p[j], &e);
    const double step = std::ldexp(1.0, e - 8);
    const double mid = (std::floor(p[j] / step) + 0.5) * step;
    return std::fabs(p[j] - mid) < 4e-6 * p[j] ? step : 0.0;
  }
};

// An attention's outputs in float64 and, with BF16 weights, how far each
// may lie from them where a weight's rounding may tip (SoftmaxRow::tie_step).
struct Reference {
  std::vector<double> value, slack;
};

// The grouped causal attention of gqa_fused_run in float64, [n, heads, hd].
Reference gqa_reference(const std::vector<float>& qv, const std::vector<float>& kv, const std::vector<float>& vv,
                        int64_t hd, int64_t heads, int64_t kv_heads, int64_t n, bool bf16_weights) {
  Reference out;
  out.value.resize(static_cast<size_t>(n * heads * hd));
  out.slack.resize(out.value.size());
  for (int64_t t = 0; t < n; ++t) {
    for (int64_t h = 0; h < heads; ++h) {
      const int64_t g = h / (heads / kv_heads);
      SoftmaxRow row;
      row.p.resize(static_cast<size_t>(t + 1));
      for (int64_t j = 0; j <= t; ++j) {
        double d = 0;
        for (int64_t e = 0; e < hd; ++e) {
          d += static_cast<double>(qv[static_cast<size_t>((t * heads + h) * hd + e)]) *
               kv[static_cast<size_t>((g * n + j) * hd + e)];
        }
        row.p[static_cast<size_t>(j)] = 0.25 * d;
      }
      row.weigh();
      for (int64_t e = 0; e < hd; ++e) {
        double acc = 0, slack = 0;
        for (int64_t j = 0; j <= t; ++j) {
          const double x = vv[static_cast<size_t>((g * n + j) * hd + e)];
          acc += row.weight(static_cast<size_t>(j), bf16_weights) * x;
          if (bf16_weights) slack += row.tie_step(static_cast<size_t>(j)) * std::fabs(x);
        }
        out.value[static_cast<size_t>(t * heads * hd + h * hd + e)] = acc / row.sum;
        out.slack[static_cast<size_t>(t * heads * hd + h * hd + e)] = slack / row.sum;
      }
    }
  }
  return out;
}

// The largest distance of `got` from `want` past each output's slack.
double worst_diff(const Reference& want, const std::vector<float>& got) {
  EXPECT_EQ(want.value.size(), got.size());
  double worst = 0;
  for (size_t i = 0; i < std::min(want.value.size(), got.size()); ++i) {
    worst = std::max(worst, std::fabs(want.value[i] - got[i]) - want.slack[i]);
  }
  return worst;
}

TEST(FusedAttention, GroupedHeadsOverF16RowsUnderACausalMaskMatchFloat64) {
  for (const bool causal : {false, true}) {
    SCOPED_TRACE(causal);
    constexpr int64_t kHd = 16, kHeads = 4, kKv = 2, kN = 300;
    const std::vector<float> qv = lcg(61, kHd * kHeads * kN);
    std::vector<float> kv = lcg(62, kHd * kKv * kN), vv = lcg(63, kHd * kKv * kN);
    for (float& x : kv) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));  // the values F16 keeps
    for (float& x : vv) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    std::vector<float> mask(static_cast<size_t>(kN * kN), 0.0f);
    for (int64_t i = 0; i < kN; ++i)
      for (int64_t j = i + 1; j < kN; ++j) mask[static_cast<size_t>(i * kN + j)] = -INFINITY;
    const std::vector<float> one = gqa_fused_run(1, qv, kv, vv, mask, kHd, kHeads, kKv, kN, causal);
    EXPECT_LT(worst_diff(gqa_reference(qv, kv, vv, kHd, kHeads, kKv, kN, false), one), 2e-6);
    for (int threads : {2, 8}) {
      const std::vector<float> got = gqa_fused_run(threads, qv, kv, vv, mask, kHd, kHeads, kKv, kN, causal);
      ASSERT_EQ(one.size(), got.size());
      EXPECT_EQ(0, std::memcmp(one.data(), got.data(), one.size() * sizeof(float))) << threads;
    }
  }
}

// The same node on BF16 pairs, at a prefill's head width and at widths
// that leave a key block, a value block and a pair part full (and, on the
// matrix tiles, a tile of pairs half full): against
// float64 over the rounded queries, keys, values and weights (so a key
// read twice or left out shows), near the unrounded result, and the same
// bits on any thread count.
TEST(FusedAttention, Bf16ProductsMatchFloat64OverTheRoundedValuesOnAnyThreadCount) {
  if (!orvikasr::core_simd_math::cpu_has_avx512_bf16()) GTEST_SKIP() << "no AVX-512 BF16 on this machine";
  struct Case {
    int64_t hd, heads, kv_heads, n;
    bool causal;
  };
  for (const Case c : {Case{128, 4, 2, 150, true}, Case{64, 2, 2, 301, false}, Case{37, 2, 1, 83, true},
                       Case{16, 4, 2, 1, false}, Case{48, 2, 1, 97, true}}) {
    SCOPED_TRACE(testing::Message() << "hd " << c.hd << " heads " << c.heads << "/" << c.kv_heads << " n " << c.n
                                    << (c.causal ? " causal" : ""));
    const std::vector<float> qv = lcg(81, c.hd * c.heads * c.n);
    std::vector<float> kv = lcg(82, c.hd * c.kv_heads * c.n), vv = lcg(83, c.hd * c.kv_heads * c.n);
    for (float& x : kv) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    for (float& x : vv) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    std::vector<float> mask(static_cast<size_t>(c.n * c.n), 0.0f);
    for (int64_t i = 0; i < c.n; ++i)
      for (int64_t j = i + 1; j < c.n; ++j) mask[static_cast<size_t>(i * c.n + j)] = -INFINITY;
    const auto run = [&](int threads) {
      return gqa_fused_run(threads, qv, kv, vv, mask, c.hd, c.heads, c.kv_heads, c.n, c.causal, true);
    };
    const std::vector<float> one = run(1);
    const Reference rounded =
        gqa_reference(bf16_of(qv), bf16_of(kv), bf16_of(vv), c.hd, c.heads, c.kv_heads, c.n, true);
    EXPECT_LT(worst_diff(rounded, one), 2e-5);
    EXPECT_LT(worst_diff(gqa_reference(qv, kv, vv, c.hd, c.heads, c.kv_heads, c.n, false), one), 2e-2);
    for (int threads : {3, 8}) {
      const std::vector<float> got = run(threads);
      ASSERT_EQ(one.size(), got.size());
      EXPECT_EQ(0, std::memcmp(one.data(), got.data(), one.size() * sizeof(float))) << threads;
    }
  }
}

// The seconds of `rounds` rounds of ten independent pair instructions or
// ten independent FMAs, in assembly: this test's own reading of the two
// rates, the fastest of seven tries each.
__attribute__((target("avx512f,avx512bf16"))) double asm_rounds(bool pairs, int64_t rounds) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 7; ++i) {
    int64_t left = rounds;
    const float one = 1.0f;
    const auto t0 = std::chrono::steady_clock::now();
    if (pairs) {
      asm volatile(
          "vbroadcastss %1, %%zmm15\n"
          "1:\n"
          "vdpbf16ps %%zmm15, %%zmm15, %%zmm0\n vdpbf16ps %%zmm15, %%zmm15, %%zmm1\n"
          "vdpbf16ps %%zmm15, %%zmm15, %%zmm2\n vdpbf16ps %%zmm15, %%zmm15, %%zmm3\n"
          "vdpbf16ps %%zmm15, %%zmm15, %%zmm4\n vdpbf16ps %%zmm15, %%zmm15, %%zmm5\n"
          "vdpbf16ps %%zmm15, %%zmm15, %%zmm6\n vdpbf16ps %%zmm15, %%zmm15, %%zmm7\n"
          "vdpbf16ps %%zmm15, %%zmm15, %%zmm8\n vdpbf16ps %%zmm15, %%zmm15, %%zmm9\n"
          "dec %0\n jnz 1b\n"
          : "+r"(left)
          : "m"(one)
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm15", "cc");
    } else {
      asm volatile(
          "vbroadcastss %1, %%zmm15\n"
          "1:\n"
          "vfmadd231ps %%zmm15, %%zmm15, %%zmm0\n vfmadd231ps %%zmm15, %%zmm15, %%zmm1\n"
          "vfmadd231ps %%zmm15, %%zmm15, %%zmm2\n vfmadd231ps %%zmm15, %%zmm15, %%zmm3\n"
          "vfmadd231ps %%zmm15, %%zmm15, %%zmm4\n vfmadd231ps %%zmm15, %%zmm15, %%zmm5\n"
          "vfmadd231ps %%zmm15, %%zmm15, %%zmm6\n vfmadd231ps %%zmm15, %%zmm15, %%zmm7\n"
          "vfmadd231ps %%zmm15, %%zmm15, %%zmm8\n vfmadd231ps %%zmm15, %%zmm15, %%zmm9\n"
          "dec %0\n jnz 1b\n"
          : "+r"(left)
          : "m"(one)
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm15", "cc");
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// An 8-bit layer's attention takes the BF16 pairs only where they outrun
// the F32 tiles: at a head width the matrix tiles do not take (37), where
// this test's own timing finds a pair instruction under 1.3 times an FMA's
// time it takes them, where it finds it over twice it keeps the F32 tiles,
// with the bits of the form it takes (between the two the test says
// nothing of that width); on the matrix tiles (a width of 48 where the
// machine has them) it takes them.
TEST(FusedAttention, EightBitLayersTakeBf16PairsOnlyWhereTheyOutrunTheF32Tiles) {
  if (!orvikasr::core_simd_math::cpu_has_avx512_bf16()) GTEST_SKIP() << "no AVX-512 BF16 on this machine";
  namespace ca = orvikasr::core_attention;
  const auto form = [](int64_t hd, int pairs) {  // pairs: 0 none, 1 where faster, 2 always
    const int64_t heads = 2, n = 40, w = hd * heads;
    CpuGraph g(2);
    ggml_tensor* q = g.input(GGML_TYPE_F32, {w, n}, lcg(91, w * n));
    ggml_tensor* k = g.input(GGML_TYPE_F32, {w, n}, lcg(92, w * n));
    ggml_tensor* v = g.input(GGML_TYPE_F32, {w, n}, lcg(93, w * n));
    ggml_tensor* o = ca::fused_encoder_attention(g.ctx(), q, k, v, nullptr, hd, heads, 0.125f);
    if (pairs == 1) ca::bf16_products(o);
    if (pairs == 2) ca::bf16_products(o, ca::Bf16Pairs::kAlways);
    const bool taken = ca::takes_bf16_products(o);
    g.compute(o);
    return std::make_pair(taken, CpuGraph::read(o));
  };
  const auto same_bits = [](const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  };
  const double ratio = asm_rounds(true, 20000) / asm_rounds(false, 20000);
  std::printf("a pair instruction takes %.2f times an FMA's time\n", ratio);
  const auto chosen = form(37, 1);
  EXPECT_TRUE(form(37, 2).first);
  if (ratio < 1.3) {
    EXPECT_TRUE(chosen.first);
    EXPECT_TRUE(same_bits(chosen.second, form(37, 2).second));
  } else if (ratio > 2.0) {
    EXPECT_FALSE(chosen.first);
    EXPECT_TRUE(same_bits(chosen.second, form(37, 0).second));
    EXPECT_FALSE(same_bits(chosen.second, form(37, 2).second));
  }
  if (orvikasr::core_matrix_tiles::available()) {
    const auto tiles = form(48, 1);
    EXPECT_TRUE(tiles.first);
    EXPECT_TRUE(same_bits(tiles.second, form(48, 2).second));
  }
}

// The conformer's relative-position term inside the fused node: queries the
// last nq of nk frames, score(i, j) = scale * (q_i . k_j + r_i . pos[nq-1-i+j])
// plus the mask, against float64, and on 1, 2 and 8 threads bit for bit.
struct RelCase {
  int64_t hd, heads, nq, nk;
  bool mask;                      // a band of keys around each query, as a mask tensor
  int32_t left = -1, right = -1;  // a band the node forms itself
  int32_t chunk = 0;              // > 0: chunks of keys the node forms itself
  int32_t chunks_left = 0;
};

// Whether query frame f (of the keys' frames) sees key j in case c.
bool rel_case_sees(const RelCase& c, int64_t f, int64_t j) {
  if (c.chunk > 0) return j / c.chunk <= f / c.chunk && j / c.chunk >= f / c.chunk - c.chunks_left;
  if (c.left >= 0 && c.right >= 0) return j >= f - c.left && j <= f + c.right;
  return true;
}

// With `bf16` the node takes the BF16 products and `want` is formed over
// the values they round to.
std::vector<float> rel_attention_run(const RelCase& c, int threads, Reference* want, bool bf16 = false) {
  const int64_t w = c.hd * c.heads;
  const std::vector<float> qv = lcg(71, w * c.nq), rv = lcg(72, w * c.nq);
  const std::vector<float> kv = lcg(73, w * c.nk), vv = lcg(74, w * c.nk);
  const std::vector<float> pv = lcg(75, w * (2 * c.nk - 1));
  const auto in = [bf16](const std::vector<float>& x) { return bf16 ? bf16_of(x) : x; };
  const std::vector<float> qr = in(qv), rr = in(rv), kr = in(kv), vr = in(vv), pr = in(pv);
  std::vector<float> mask(static_cast<size_t>(c.nq * c.nk), 0.0f);
  const int64_t shift = c.nk - c.nq;  // query i is frame shift + i
  for (int64_t i = 0; i < c.nq; ++i)
    for (int64_t j = 0; j < c.nk; ++j)
      if (c.mask && std::abs(shift + i - j) > 3) mask[static_cast<size_t>(i * c.nk + j)] = -1e9f;
  const float scale = 1.0f / std::sqrt(static_cast<float>(c.hd));
  if (want != nullptr) {
    want->value.assign(static_cast<size_t>(w * c.nq), 0.0);
    want->slack.assign(want->value.size(), 0.0);
    for (int64_t h = 0; h < c.heads; ++h) {
      for (int64_t i = 0; i < c.nq; ++i) {
        SoftmaxRow row;
        row.p.resize(static_cast<size_t>(c.nk));
        for (int64_t j = 0; j < c.nk; ++j) {
          double ac = 0, bd = 0;
          const int64_t r = c.nq - 1 - i + j;
          for (int64_t e = 0; e < c.hd; ++e) {
            const size_t qi = static_cast<size_t>(i * w + h * c.hd + e);
            ac += static_cast<double>(qr[qi]) * kr[static_cast<size_t>(j * w + h * c.hd + e)];
            bd += static_cast<double>(rr[qi]) * pr[static_cast<size_t>(r * w + h * c.hd + e)];
          }
          row.p[static_cast<size_t>(j)] = scale * (ac + bd) + mask[static_cast<size_t>(i * c.nk + j)];
          if (!rel_case_sees(c, shift + i, j)) row.p[static_cast<size_t>(j)] = -1e300;
        }
        row.weigh();
        for (int64_t e = 0; e < c.hd; ++e) {
          double acc = 0, slack = 0;
          for (int64_t j = 0; j < c.nk; ++j) {
            const double x = vr[static_cast<size_t>(j * w + h * c.hd + e)];
            acc += row.weight(static_cast<size_t>(j), bf16) * x;
            if (bf16) slack += row.tie_step(static_cast<size_t>(j)) * std::fabs(x);
          }
          want->value[static_cast<size_t>(i * w + h * c.hd + e)] = acc / row.sum;
          want->slack[static_cast<size_t>(i * w + h * c.hd + e)] = slack / row.sum;
        }
      }
    }
  }
  CpuGraph g(threads);
  // Rows of head-interleaved values read through head views, as the
  // conformer layer hands them over.
  auto heads = [&](ggml_tensor* t) {
    return ggml_view_3d(g.ctx(), t, c.hd, t->ne[1], c.heads, t->nb[1], static_cast<size_t>(c.hd) * sizeof(float), 0);
  };
  ggml_tensor* q = heads(g.input(GGML_TYPE_F32, {w, c.nq}, qv));
  ggml_tensor* r = heads(g.input(GGML_TYPE_F32, {w, c.nq}, rv));
  ggml_tensor* k = heads(g.input(GGML_TYPE_F32, {w, c.nk}, kv));
  ggml_tensor* v = heads(g.input(GGML_TYPE_F32, {w, c.nk}, vv));
  ggml_tensor* pos = heads(g.input(GGML_TYPE_F32, {w, 2 * c.nk - 1}, pv));
  ggml_tensor* m = c.mask ? g.input(GGML_TYPE_F32, {c.nk, c.nq}, mask) : nullptr;
  EXPECT_TRUE(orvikasr::core_attention::fused_rel_attention_applies(q, k, v, m, r, pos));
  ggml_tensor* o =
      c.chunk > 0 ? orvikasr::core_attention::fused_rel_attention_chunked(g.ctx(), q, k, v, r, pos, scale, c.chunk,
                                                                          c.chunks_left)
                  : orvikasr::core_attention::fused_rel_attention(g.ctx(), q, k, v, m, r, pos, scale, c.left, c.right);
  if (bf16) orvikasr::core_attention::bf16_products(o, orvikasr::core_attention::Bf16Pairs::kAlways);
  g.compute(o);
  return CpuGraph::read(o);
}

TEST(FusedAttention, RelativePositionTermMatchesFloat64AndGivesTheSameBitsOnAnyThreadCount) {
  // 300 queries: two query tiles, each reading its own band of positions;
  // fewer queries than keys: a chunk after cached frames; an odd key count;
  // bands the node forms itself, across tiles and after cached frames;
  // chunks it forms itself: a streaming encoder's (chunks of 4, 14 to the
  // left) over lengths that are no multiple of a chunk or of a tile, after
  // cached frames, of one frame each, wider than the input, one query.
  const RelCase cases[] = {{16, 2, 37, 37, false},
                           {16, 2, 300, 300, true},
                           {8, 4, 20, 53, false},
                           {8, 3, 290, 301, true},
                           {16, 2, 300, 300, false, 5, 2},
                           {8, 2, 40, 53, false, 4, 0},
                           {8, 2, 300, 300, false, 0, 70},
                           {16, 2, 375, 375, false, -1, -1, 4, 14},
                           {8, 2, 301, 301, false, -1, -1, 7, 2},
                           {8, 3, 45, 107, false, -1, -1, 4, 3},
                           {8, 2, 90, 90, false, -1, -1, 1, 56},
                           {8, 2, 17, 17, false, -1, -1, 32, 1},
                           {8, 2, 1, 1, false, -1, -1, 4, 14},
                           {8, 2, 1, 9, false, -1, -1, 4, 1}};
  // On BF16 pairs too where the machine has them, against float64 over the
  // values they round to (the bands and chunks start their keys and
  // position rows inside a block and a pair).
  const bool bf16_machine = orvikasr::core_simd_math::cpu_has_avx512_bf16();
  for (const RelCase& c : cases) {
    for (const bool bf16 : {false, true}) {
      if (bf16 && !bf16_machine) continue;
      SCOPED_TRACE(testing::Message() << "hd=" << c.hd << " heads=" << c.heads << " nq=" << c.nq << " nk=" << c.nk
                                      << " band " << c.left << "," << c.right << " chunks " << c.chunk << ","
                                      << c.chunks_left << (bf16 ? " bf16" : ""));
      Reference want;
      const std::vector<float> one = rel_attention_run(c, 1, &want, bf16);
      EXPECT_LT(worst_diff(want, one), bf16 ? 2e-5 : 2e-6);
      EXPECT_GT(max_abs(one), 0.05);
      for (int threads : {2, 8}) {
        const std::vector<float> got = rel_attention_run(c, threads, nullptr, bf16);
        ASSERT_EQ(one.size(), got.size());
        EXPECT_EQ(0, std::memcmp(one.data(), got.data(), one.size() * sizeof(float))) << threads;
      }
    }
  }
  // Shapes the node does not take: too few position rows, grouped heads.
  CpuGraph g(1);
  ggml_tensor* q = g.input(GGML_TYPE_F32, {8, 10, 2}, lcg(1, 160));
  ggml_tensor* k = g.input(GGML_TYPE_F32, {8, 10, 2}, lcg(2, 160));
  ggml_tensor* k1 = g.input(GGML_TYPE_F32, {8, 10, 1}, lcg(3, 80));
  ggml_tensor* short_pos = g.input(GGML_TYPE_F32, {8, 18, 2}, lcg(4, 288));
  ggml_tensor* pos = g.input(GGML_TYPE_F32, {8, 19, 2}, lcg(5, 304));
  EXPECT_TRUE(orvikasr::core_attention::fused_rel_attention_applies(q, k, k, nullptr, q, pos));
  EXPECT_FALSE(orvikasr::core_attention::fused_rel_attention_applies(q, k, k, nullptr, q, short_pos));
  EXPECT_FALSE(orvikasr::core_attention::fused_rel_attention_applies(q, k1, k1, nullptr, q, pos));
}

// The conformers' two query biases added by the node as it reads the rows
// give the bits of adding them first in nodes of their own, in the F32 and
// the BF16 forms, with every key seen, a band and chunks, over query rows
// that are a view of a wider projection (the fused query, key and value
// rows), on one and three threads; the node takes only F32 biases of the
// queries' width.
TEST(FusedAttention, QueryBiasesAddedAsTheRowsAreReadGiveTheBitsOfAddingThemFirst) {
  const RelCase cases[] = {{16, 2, 75, 75, false}, {8, 3, 90, 107, false, 5, 2}, {8, 2, 90, 90, false, -1, -1, 4, 3}};
  for (const RelCase& c : cases) {
    for (const bool bf16 : {false, true}) {
      if (bf16 && !orvikasr::core_simd_math::cpu_has_avx512_bf16()) continue;
      SCOPED_TRACE(testing::Message() << "nq=" << c.nq << " nk=" << c.nk << (bf16 ? " bf16" : ""));
      const int64_t w = c.hd * c.heads;
      auto run = [&](bool in_node, int threads) {
        CpuGraph g(threads);
        auto heads = [&](ggml_tensor* t) {
          return ggml_view_3d(g.ctx(), t, c.hd, t->ne[1], c.heads, t->nb[1], static_cast<size_t>(c.hd) * sizeof(float),
                              0);
        };
        ggml_tensor* qkv = g.input(GGML_TYPE_F32, {3 * w, c.nq}, lcg(81, 3 * w * c.nq));
        ggml_tensor* q = ggml_view_2d(g.ctx(), qkv, w, c.nq, qkv->nb[1], 0);
        ggml_tensor* k = heads(g.input(GGML_TYPE_F32, {w, c.nk}, lcg(82, w * c.nk)));
        ggml_tensor* v = heads(g.input(GGML_TYPE_F32, {w, c.nk}, lcg(83, w * c.nk)));
        ggml_tensor* pos = heads(g.input(GGML_TYPE_F32, {w, 2 * c.nk - 1}, lcg(84, w * (2 * c.nk - 1))));
        ggml_tensor* bu = g.input(GGML_TYPE_F32, {w}, lcg(85, w, 2.0));
        ggml_tensor* bv = g.input(GGML_TYPE_F32, {w}, lcg(86, w, 2.0));
        namespace ca = orvikasr::core_attention;
        const ca::QueryBiases biases{bu, bv};
        EXPECT_TRUE(ca::query_biases_apply(heads(q), biases));
        ggml_tensor* qu = in_node ? heads(q) : heads(ggml_add(g.ctx(), q, bu));
        ggml_tensor* qv = in_node ? heads(q) : heads(ggml_add(g.ctx(), q, bv));
        const ca::QueryBiases given = in_node ? biases : ca::QueryBiases{};
        const float scale = 0.25f;
        ggml_tensor* o =
            c.chunk > 0
                ? ca::fused_rel_attention_chunked(g.ctx(), qu, k, v, qv, pos, scale, c.chunk, c.chunks_left, given)
                : ca::fused_rel_attention(g.ctx(), qu, k, v, nullptr, qv, pos, scale, c.left, c.right, given);
        if (bf16) ca::bf16_products(o, ca::Bf16Pairs::kAlways);
        g.compute(o);
        return CpuGraph::read(o);
      };
      const std::vector<float> want = run(false, 1);
      EXPECT_GT(max_abs(want), 0.05);
      for (int threads : {1, 3}) {
        const std::vector<float> got = run(true, threads);
        ASSERT_EQ(want.size(), got.size());
        EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float))) << threads;
      }
    }
  }
  CpuGraph g(1);
  ggml_tensor* q = g.input(GGML_TYPE_F32, {8, 10, 2}, lcg(1, 160));
  ggml_tensor* narrow = g.input(GGML_TYPE_F32, {8}, lcg(2, 8));
  ggml_tensor* half = g.input(GGML_TYPE_F16, {16}, lcg(3, 16));
  EXPECT_FALSE(orvikasr::core_attention::query_biases_apply(q, {narrow, nullptr}));
  EXPECT_FALSE(orvikasr::core_attention::query_biases_apply(q, {nullptr, half}));
}

// ---------------------------------------------------------------------------
// Attention within packed sequences, with DeBERTa's relative terms

// The packed attention in float64, one sequence and head at a time:
// scale * (q_i . k_j + q_i . pos_k[row(i - j)] + k_j . pos_q[row(i - j)]),
// its softmax over the sequence's keys, times the values.
std::vector<float> packed_reference(const std::vector<float>& q, const std::vector<float>& k,
                                    const std::vector<float>& v, const std::vector<float>& pk,
                                    const std::vector<float>& pq, const orvikasr::core_packed_attention::Packing& p,
                                    int64_t hd, int64_t heads, double scale) {
  const int64_t w = hd * heads;
  const auto span = static_cast<int64_t>(p.rows.size() + 1) / 2;
  std::vector<float> out(q.size());
  for (size_t s = 0; s + 1 < p.starts.size(); ++s) {
    const int64_t base = p.starts[s], len = p.starts[s + 1] - base;
    for (int64_t h = 0; h < heads; ++h) {
      for (int64_t i = 0; i < len; ++i) {
        std::vector<double> sc(static_cast<size_t>(len));
        double top = -1e300;
        for (int64_t j = 0; j < len; ++j) {
          const int64_t r = p.rows[static_cast<size_t>(i - j + span - 1)];
          double dot = 0;
          for (int64_t c = 0; c < hd; ++c) {
            const size_t qi = static_cast<size_t>((base + i) * w + h * hd + c);
            const size_t kj = static_cast<size_t>((base + j) * w + h * hd + c);
            const size_t pr = static_cast<size_t>(r * w + h * hd + c);
            dot += double{q[qi]} * k[kj] + double{q[qi]} * pk[pr] + double{k[kj]} * pq[pr];
          }
          sc[static_cast<size_t>(j)] = scale * dot;
          top = std::max(top, sc[static_cast<size_t>(j)]);
        }
        double sum = 0;
        for (double& x : sc) sum += (x = std::exp(x - top));
        for (int64_t c = 0; c < hd; ++c) {
          double acc = 0;
          for (int64_t j = 0; j < len; ++j) {
            acc += sc[static_cast<size_t>(j)] * v[static_cast<size_t>((base + j) * w + h * hd + c)];
          }
          out[static_cast<size_t>((base + i) * w + h * hd + c)] = static_cast<float>(acc / sum);
        }
      }
    }
  }
  return out;
}

// The relative rows' columns are made only where the tensor and the table
// fit: host F32 rows of the heads' width, an odd table whose every row is
// the tensor's.
TEST(PackedAttention, DistanceColumnsRefuseWhatDoesNotFit) {
  namespace pa = orvikasr::core_packed_attention;
  ggml_init_params hp{};
  hp.mem_size = 1 << 20;
  std::unique_ptr<ggml_context, decltype(&ggml_free)> host(ggml_init(hp), ggml_free);
  ggml_tensor* f32 = ggml_new_tensor_2d(host.get(), GGML_TYPE_F32, 32, 5);
  ggml_tensor* f16 = ggml_new_tensor_2d(host.get(), GGML_TYPE_F16, 32, 5);
  std::memset(f32->data, 0, ggml_nbytes(f32));
  ggml_tensor* no_data = ggml_new_tensor_2d(host.get(), GGML_TYPE_F32, 32, 5);
  no_data->data = nullptr;
  struct Case {
    const char* what;
    ggml_tensor* pos;
    std::vector<int32_t> rows;
    int64_t hd, heads;
    bool made;
  };
  const std::vector<Case> cases = {
      {"fits", f32, {0, 1, 2, 3, 4}, 16, 2, true},
      {"an even table", f32, {0, 1, 2, 3}, 16, 2, false},
      {"a row past the tensor", f32, {0, 1, 5}, 16, 2, false},
      {"a negative row", f32, {0, -1, 2}, 16, 2, false},
      {"another width", f32, {0, 1, 2}, 16, 3, false},
      {"half precision", f16, {0, 1, 2}, 16, 2, false},
      {"no values", no_data, {0, 1, 2}, 16, 2, false},
  };
  for (const Case& c : cases) {
    pa::DistanceColumns made;
    EXPECT_EQ(made.make(c.pos, c.rows, c.hd, c.heads), c.made) << c.what;
    EXPECT_EQ(made.reach(), c.made ? static_cast<int64_t>(c.rows.size() + 1) / 2 : 0) << c.what;
  }
}

// Sequences of every length the node's tiles and bands treat apart (one
// row, fewer rows than a band, a whole band and one more, a reranker pair,
// two query blocks whose rows a band does not divide), head widths eight
// divides and not: within F32 rounding of the float64 pass, and each
// sequence's rows the same bits alone as in the batch and on any number of
// threads.
TEST(PackedAttention, EveryLengthMatchesTheFloat64PassBitForBitAloneOrBatched) {
  namespace pa = orvikasr::core_packed_attention;
  const std::vector<int32_t> lengths = {1, 7, 8, 9, 65, 300};
  for (const auto& [hd, heads] : std::vector<std::pair<int64_t, int64_t>>{{16, 2}, {12, 3}}) {
    SCOPED_TRACE(testing::Message() << "head width " << hd << ", " << heads << " heads");
    const int64_t w = hd * heads;
    const int64_t table = 23;  // rows of the relative tensors
    auto packing_of = [&](const std::vector<int32_t>& lens) {
      pa::Packing p;
      p.starts = {0};
      for (int32_t len : lens) p.starts.push_back(p.starts.back() + len);
      const int64_t span = 301;
      for (int64_t d = 1 - span; d < span; ++d)
        p.rows.push_back(static_cast<int32_t>(((d * 7) % table + table) % table));
      return p;
    };
    const std::vector<float> pk = lcg(71, static_cast<size_t>(w * table), 0.5);
    const std::vector<float> pq = lcg(72, static_cast<size_t>(w * table), 0.5);
    const double scale = 1.0 / std::sqrt(3.0 * static_cast<double>(hd));
    // Rows of every sequence, the same values alone and in the batch.
    std::vector<std::vector<float>> q_of, k_of, v_of;
    for (size_t s = 0; s < lengths.size(); ++s) {
      const auto n = static_cast<size_t>(lengths[s] * w);
      q_of.push_back(lcg(100 + s, n, 1.5));
      k_of.push_back(lcg(200 + s, n, 1.5));
      v_of.push_back(lcg(300 + s, n, 1.0));
    }
    // The relative tensors in host memory of their own, their values there
    // before any graph runs (as a model's projected rows are), and a copy of
    // the keys' that is another tensor.
    ggml_init_params hp{};
    hp.mem_size = 3 * (static_cast<size_t>(w * table) * sizeof(float) + ggml_tensor_overhead()) + 1024;
    std::unique_ptr<ggml_context, decltype(&ggml_free)> host(ggml_init(hp), ggml_free);
    auto host_tensor = [&](const std::vector<float>& values) {
      ggml_tensor* t = ggml_new_tensor_2d(host.get(), GGML_TYPE_F32, w, table);
      std::memcpy(t->data, values.data(), values.size() * sizeof(float));
      return t;
    };
    ggml_tensor* pk_host = host_tensor(pk);
    ggml_tensor* pq_host = host_tensor(pq);
    ggml_tensor* pk_copy = host_tensor(pk);
    auto run = [&](const std::vector<size_t>& seqs, int threads, int64_t reach = 0) {
      std::vector<int32_t> lens;
      std::vector<float> q, k, v;
      for (size_t s : seqs) {
        lens.push_back(lengths[s]);
        q.insert(q.end(), q_of[s].begin(), q_of[s].end());
        k.insert(k.end(), k_of[s].begin(), k_of[s].end());
        v.insert(v.end(), v_of[s].begin(), v_of[s].end());
      }
      const pa::Packing p = packing_of(lens);
      const int64_t rows = p.starts.back();
      CpuGraph g(threads);
      ggml_tensor* qt = g.input(GGML_TYPE_F32, {w, rows}, q);
      ggml_tensor* kt = g.input(GGML_TYPE_F32, {w, rows}, k);
      ggml_tensor* vt = g.input(GGML_TYPE_F32, {w, rows}, v);
      pa::Relative rel;
      rel.pos_k = pk_host;
      rel.pos_q = pq_host;
      pa::DistanceColumns ck, cq;
      if (reach > 0) {
        // Each distance's row as the packing's; made over the copy they
        // serve no other tensor, nor one row mapped elsewhere.
        const auto span = static_cast<int64_t>(p.rows.size() + 1) / 2;
        std::vector<int32_t> near(p.rows.begin() + (span - reach), p.rows.begin() + (span + reach - 1));
        EXPECT_TRUE(ck.make(pk_copy, near, hd, heads));
        EXPECT_FALSE(ck.serves(rel.pos_k, p, hd, heads));
        near[static_cast<size_t>(reach)] = (near[static_cast<size_t>(reach)] + 1) % static_cast<int32_t>(table);
        EXPECT_TRUE(ck.make(rel.pos_k, near, hd, heads));
        EXPECT_FALSE(ck.serves(rel.pos_k, p, hd, heads));
        near.assign(p.rows.begin() + (span - reach), p.rows.begin() + (span + reach - 1));
        EXPECT_TRUE(ck.make(rel.pos_k, near, hd, heads));
        EXPECT_TRUE(cq.make(rel.pos_q, near, hd, heads));
        EXPECT_EQ(ck.serves(rel.pos_k, p, hd, heads), reach >= p.longest());
        EXPECT_FALSE(ck.serves(rel.pos_q, p, hd, heads));
        rel.k_columns = &ck;
        rel.q_columns = &cq;
      }
      EXPECT_TRUE(pa::applies(qt, kt, vt, p, hd, heads, rel));
      ggml_tensor* out = pa::packed_attention(g.ctx(), qt, kt, vt, p, hd, heads, static_cast<float>(scale), rel);
      g.compute(out);
      std::vector<float> got = CpuGraph::read(out);
      const std::vector<float> want = packed_reference(q, k, v, pk, pq, p, hd, heads, scale);
      EXPECT_LE(max_abs_diff(got, want), 2e-5 * std::max(1.0, max_abs(want)));
      return got;
    };
    std::vector<size_t> all(lengths.size());
    for (size_t s = 0; s < all.size(); ++s) all[s] = s;
    const std::vector<float> batched = run(all, 1);
    for (int threads : {3, 8}) {
      const std::vector<float> again = run(all, threads);
      EXPECT_EQ(0, std::memcmp(batched.data(), again.data(), batched.size() * sizeof(float))) << threads;
    }
    // Columns made once, for a reach beyond the longest sequence, exactly
    // it, and short of it (the node's own then), on one thread and several.
    for (const int64_t reach : {int64_t{301}, int64_t{300}, int64_t{65}}) {
      for (int threads : {1, 3}) {
        const std::vector<float> again = run(all, threads, reach);
        EXPECT_EQ(0, std::memcmp(batched.data(), again.data(), batched.size() * sizeof(float)))
            << "reach " << reach << ", " << threads << " threads";
      }
    }
    size_t at = 0;
    for (size_t s = 0; s < lengths.size(); ++s) {
      const std::vector<float> alone = run({s}, 2);
      EXPECT_EQ(0, std::memcmp(alone.data(), batched.data() + at, alone.size() * sizeof(float))) << lengths[s];
      at += alone.size();
    }
  }
}

}  // namespace
