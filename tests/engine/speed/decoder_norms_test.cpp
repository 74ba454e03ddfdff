// The decoder layers' RMS norm nodes and the heads' norm-and-rotation node
// against float64 and against ggml's nodes for the same function: the same
// bits on any number of threads, a token alone as in a pass of many, and the
// layer builder taking them (one rotation table for q and k, no ggml norm or
// rope left) where the heads have norms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/decoding/kv_cache.h"
#include "core/kernels/attention.h"
#include "core/kernels/norms.h"
#include "core/kernels/simd_math.h"
#include "decoder_attention.hpp"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "kernel_support.hpp"

namespace {

using kernels_test::CpuGraph;
using kernels_test::lcg;
using kernels_test::Q8Weight;
namespace norms = orvikasr::core_norms;

// The nodes, ggml's norm and the float64 reference all take this one value, so a difference
// between them can't come from the epsilon.
constexpr float kEps = 1e-6f;

// Compares bytes instead of using ==, so 0.0 and -0.0 count as different. The sizes are compared
// first, which keeps memcmp inside both buffers.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Largest |got - want| over max(1, |want|).
double rel_error(const std::vector<float>& got, const std::vector<double>& want) {
  // The error is relative above 1 and absolute below it: want 4 and got 4.00001 give 2.5e-6, while
  // want 0.001 and got 0.001001 give 1e-6, not 1e-3. The loop runs over got, so want must be at
  // least as long.
  double e = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    e = std::max(e, std::fabs(got[i] - want[i]) / std::max(1.0, std::fabs(want[i])));
  }
  return e;
}

// float64: row / sqrt(mean(row^2) + eps) times w (w empty: none).
std::vector<double> norm64(const float* row, int64_t n, const std::vector<float>& w) {
  // Squares are summed in double, so the reference adds next to no rounding of its own. For the
  // row {3, 4} the sum is 25, the mean 12.5 and the scale about 0.2828, which gives about 0.849
  // and 1.131.
  double ss = 0;
  for (int64_t i = 0; i < n; ++i) ss += static_cast<double>(row[i]) * row[i];
  const double scale = 1.0 / std::sqrt(ss / static_cast<double>(n) + kEps);
  std::vector<double> y(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) y[static_cast<size_t>(i)] = row[i] * scale * (w.empty() ? 1.0 : w[i]);
  return y;
}

TEST(DecoderNorms, RowsMatchFloat64AndGiveTheSameBitsOnAnyThreadCount) {
  if (!orvikasr::core_simd_math::cpu_has_avx2_fma()) GTEST_SKIP() << "the node needs AVX2 and FMA";
  struct Case {
    int64_t n, rows, pitch;  // pitch > n: the rows are a view with a stride
    bool weight;
  };
  // The width 37 is no multiple of the eight floats in an AVX2 vector and leaves a tail of 5. The
  // cases with 5 and 6 rows have fewer rows than the largest thread count, 8.
  for (const Case c :
       {Case{1024, 9, 1024, true}, Case{72, 13, 72, true}, Case{37, 5, 50, true}, Case{64, 6, 96, false}}) {
    SCOPED_TRACE(c.n);
    const std::vector<float> x = lcg(static_cast<uint64_t>(c.n), static_cast<size_t>(c.pitch * c.rows), 2.0);
    const std::vector<float> wv = lcg(static_cast<uint64_t>(c.n + 7), static_cast<size_t>(c.n), 1.5);
    const Q8Weight w(GGML_TYPE_F32, {c.n, 1, 1, 1}, wv);
    // Holds the result of the one-thread run, which comes first in the list. Only that run is
    // measured against float64; the later ones must equal it bit for bit, so its error bound holds
    // for them too.
    std::vector<float> first;
    for (int threads : {1, 3, 8}) {
      CpuGraph g(threads);
      ggml_tensor* xt = g.input(GGML_TYPE_F32, {c.pitch, c.rows}, x);
      // The stride stays that of the full input row. With n 37 and pitch 50, rows start 200 bytes
      // apart and 148 of those bytes belong to the view.
      ggml_tensor* rows = ggml_view_2d(g.ctx(), xt, c.n, c.rows, xt->nb[1], 0);
      ggml_tensor* out = norms::rms_norm(g.ctx(), rows, c.weight ? w.w : nullptr, kEps);
      ASSERT_EQ(GGML_OP_CUSTOM, out->op);
      g.compute(out);
      const std::vector<float> got = CpuGraph::read(out);
      if (!first.empty()) {
        EXPECT_TRUE(same_bits(first, got)) << threads;
        continue;
      }
      first = got;
      std::vector<double> want;
      for (int64_t r = 0; r < c.rows; ++r) {
        // The input is stepped by pitch but want is packed at n values a row, the layout of the
        // node's output. An empty weight still normalises here, as a null weight does for
        // rms_norm.
        const auto y = norm64(x.data() + r * c.pitch, c.n, c.weight ? wv : std::vector<float>{});
        want.insert(want.end(), y.begin(), y.end());
      }
      EXPECT_LT(rel_error(got, want), 2e-6);
    }
  }
}

struct HeadCase {
  int64_t hd, heads, tokens;
  // n_rot has to be even and at most hd: values are rotated in pairs, and those from n_rot up to
  // hd are only normalised.
  int32_t n_rot, mode;
  bool weight, factors;
};

// float64: each head normalised (times w), then its first n_rot values
// rotated in `mode` by pos * base^(-2i/n_rot) / factor[i].
std::vector<double> heads64(const HeadCase& c, const std::vector<float>& joined, int64_t pitch,
                            const std::vector<float>& w, const std::vector<int32_t>& pos, const std::vector<float>& ff,
                            double base) {
  std::vector<double> out;
  const int64_t half = c.n_rot / 2;
  for (int64_t t = 0; t < c.tokens; ++t) {
    for (int64_t h = 0; h < c.heads; ++h) {
      // With hd 128 and 4 heads the pitch is 536, so token 1, head 2 starts at 536 + 16 + 256 =
      // 808.
      const float* row = joined.data() + t * pitch + 16 + h * c.hd;
      std::vector<double> y;
      if (c.weight) {
        y = norm64(row, c.hd, w);
      } else {
        // Without a weight the head is not normalised at all, only rotated. This differs from the
        // row norm above, where a missing weight drops just the multiplication.
        y.assign(row, row + c.hd);
      }
      for (int64_t i = 0; i < half; ++i) {
        // With n_rot 16, base 10000 and i = 4 the power is 10000^-0.5 = 0.01, so position 42 turns
        // that pair by 0.42 radians.
        double a = pos[static_cast<size_t>(t)] * std::pow(base, -2.0 * static_cast<double>(i) / c.n_rot);
        if (!ff.empty()) a /= ff[static_cast<size_t>(i)];
        // NEOX pairs a value with the one half of n_rot further on (0 with 16 when n_rot is 32);
        // the other mode pairs neighbours (0 with 1).
        const int64_t i0 = c.mode == GGML_ROPE_TYPE_NEOX ? i : 2 * i;
        const int64_t i1 = c.mode == GGML_ROPE_TYPE_NEOX ? i + half : 2 * i + 1;
        // Both values are read before either is written, since each result needs both old ones.
        const double x0 = y[static_cast<size_t>(i0)], x1 = y[static_cast<size_t>(i1)];
        y[static_cast<size_t>(i0)] = x0 * std::cos(a) - x1 * std::sin(a);
        y[static_cast<size_t>(i1)] = x0 * std::sin(a) + x1 * std::cos(a);
      }
      out.insert(out.end(), y.begin(), y.end());
    }
  }
  return out;
}

// The node (or, with `ggml_nodes`, ggml's norm, weight and rope) over the
// heads of a joined projection [pitch, tokens] (the heads start at column
// 16), tokens t0 .. t0 + count - 1.
std::vector<float> run_heads(const HeadCase& c, const std::vector<float>& joined, int64_t pitch, const Q8Weight& w,
                             const std::vector<int32_t>& pos, const std::vector<float>& ff, float base, int threads,
                             int64_t t0, int64_t count, bool ggml_nodes) {
  CpuGraph g(threads);
  ggml_tensor* xt = g.input(GGML_TYPE_F32, {pitch, c.tokens}, joined);
  // The heads lie side by side in a token's row, so a view shaped [hd, heads, count] reaches them
  // without a copy. Its last dimension is the token, which is where ggml's rope expects one
  // position per entry.
  ggml_tensor* heads = ggml_view_3d(g.ctx(), xt, c.hd, c.heads, count, static_cast<size_t>(c.hd) * sizeof(float),
                                    xt->nb[1], static_cast<size_t>(t0) * xt->nb[1] + 16 * sizeof(float));
  // Positions are cut to the same tokens as the view, so a token run alone keeps its own position.
  // They pass through float, which is exact for values this small.
  std::vector<float> pv(pos.begin() + t0, pos.begin() + t0 + count);
  ggml_tensor* pt = g.input(GGML_TYPE_I32, {count}, pv);
  // The tensor is built in every case, filled with ones when there are no factors, but it is
  // handed on only if the case asks for it.
  const Q8Weight factors(GGML_TYPE_F32, {std::max<int64_t>(1, c.n_rot / 2), 1, 1, 1},
                         ff.empty() ? std::vector<float>(static_cast<size_t>(c.n_rot / 2), 1.0f) : ff);
  norms::HeadRope rope;
  rope.positions = pt;
  rope.freq_factors = c.factors ? factors.w : nullptr;
  rope.mode = c.mode;
  rope.n_rot = c.n_rot;
  rope.base = base;
  ggml_tensor* out = nullptr;
  if (ggml_nodes) {
    ggml_tensor* y = c.weight ? ggml_mul(g.ctx(), ggml_rms_norm(g.ctx(), heads, kEps), w.w) : heads;
    // A frequency scale of 1 and an extension factor of 0 leave a plain rotation, the one heads64
    // computes.
    out = ggml_rope_ext(g.ctx(), y, pt, rope.freq_factors, c.n_rot, c.mode, 0, base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  } else {
    out = norms::head_norm_rope(g.ctx(), heads, c.weight ? w.w : nullptr, kEps, rope);
    // EXPECT and not ASSERT, because a fatal gtest assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(GGML_OP_CUSTOM, out->op);
  }
  g.compute(out);
  return CpuGraph::read(out);
}

TEST(DecoderNorms, HeadsMatchFloat64AndGgmlsNodesOnAnyThreadCountAndTokenAlone) {
  if (!orvikasr::core_simd_math::cpu_has_avx2_fma()) GTEST_SKIP() << "the node needs AVX2 and FMA";
  const float base = 10000.0f;
  // The cases cover both pairings with the whole head rotated or part of it, with and without norm
  // and factors. The last one has 18 pairs, which is no multiple of eight.
  for (const HeadCase c :
       {HeadCase{128, 4, 23, 128, GGML_ROPE_TYPE_NEOX, true, false},
        HeadCase{64, 3, 17, 32, GGML_ROPE_TYPE_NEOX, true, true}, HeadCase{48, 2, 11, 16, 0, true, false},
        HeadCase{40, 2, 9, 40, 0, false, true}, HeadCase{40, 3, 9, 36, GGML_ROPE_TYPE_NEOX, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.hd << " x " << c.heads << " rot " << c.n_rot << " mode " << c.mode);
    // The 16 columns before the heads and the 8 after them belong to no head, so a node that took
    // rows as packed would read wrong values.
    const int64_t pitch = 16 + c.hd * c.heads + 8;
    const std::vector<float> joined =
        lcg(static_cast<uint64_t>(c.hd + c.n_rot), static_cast<size_t>(pitch * c.tokens), 2.0);
    const std::vector<float> wv = lcg(static_cast<uint64_t>(c.hd * 3), static_cast<size_t>(c.hd), 1.5);
    const Q8Weight w(GGML_TYPE_F32, {c.hd, 1, 1, 1}, wv);
    std::vector<float> ff;
    if (c.factors) {
      // Factors run 1, 1.25, 1.5, 1.75, 2 and repeat, so neighbouring pairs differ and a factor
      // applied to the wrong pair changes the result.
      for (int64_t i = 0; i < c.n_rot / 2; ++i) ff.push_back(1.0f + 0.25f * static_cast<float>(i % 5));
    }
    // Positions out of order and past a prefill's start.
    std::vector<int32_t> pos;
    // Gives 5, 42, 79 and so on up to 301 at t = 8, then falls back to 37 at t = 9.
    for (int64_t t = 0; t < c.tokens; ++t) pos.push_back(static_cast<int32_t>((t * 37) % 301 + 5));

    const std::vector<float> mine = run_heads(c, joined, pitch, w, pos, ff, base, 1, 0, c.tokens, false);
    // Looser than the bound against ggml: near position 300 neighbouring floats are about 3e-5
    // apart, so an angle held in float can miss the float64 one by more than 2e-6.
    EXPECT_LT(rel_error(mine, heads64(c, joined, pitch, wv, pos, ff, base)), 1e-4);
    const std::vector<float> theirs = run_heads(c, joined, pitch, w, pos, ff, base, 3, 0, c.tokens, true);
    std::vector<double> theirs64(theirs.begin(), theirs.end());
    EXPECT_LT(rel_error(mine, theirs64), 2e-6) << "against ggml's norm and rope";
    for (int threads : {3, 8}) {
      EXPECT_TRUE(same_bits(mine, run_heads(c, joined, pitch, w, pos, ff, base, threads, 0, c.tokens, false)))
          << threads;
    }
    // A token in a pass of its own (as a decode step) gives its row's bits.
    const int64_t t = c.tokens / 2, width = c.hd * c.heads;
    const std::vector<float> alone = run_heads(c, joined, pitch, w, pos, ff, base, 2, t, 1, false);
    EXPECT_TRUE(same_bits(alone, std::vector<float>(mine.begin() + t * width, mine.begin() + (t + 1) * width)));
  }
}

// A layer whose heads have norms: q and k go through the node, over one
// table of the rotation (the layer's own, or the one the caller gives for
// every layer), and the graph keeps no ggml norm or rope of them.
TEST(DecoderNorms, ALayerWithHeadNormsTakesTheNodeOverOneTable) {
  if (!orvikasr::core_simd_math::cpu_has_avx2_fma()) GTEST_SKIP() << "the node needs AVX2 and FMA";
  constexpr int64_t kD = 32, kH = 4, kKv = 2, kE = kD * kH, kT = 6, kCtx = 16;
  ggml_backend_t backend = ggml_backend_cpu_init();
  orvikasr::core_kv_cache::Cache cache;
  ASSERT_TRUE(orvikasr::core_kv_cache::init(cache, "test", backend, nullptr, kD, kCtx, kKv, 2));
  // Query projects 128 values to 4 heads of 32, key and value to 2 heads of 32. The two norm
  // weights are one head long and serve every head of their projection.
  const Q8Weight wq(GGML_TYPE_F32, {kE, kH * kD, 1, 1}, lcg(1, kE * kH * kD, 0.1));
  const Q8Weight wk(GGML_TYPE_F32, {kE, kKv * kD, 1, 1}, lcg(2, kE * kKv * kD, 0.1));
  const Q8Weight wv(GGML_TYPE_F32, {kE, kKv * kD, 1, 1}, lcg(3, kE * kKv * kD, 0.1));
  const Q8Weight wo(GGML_TYPE_F32, {kH * kD, kE, 1, 1}, lcg(4, kE * kH * kD, 0.1));
  const Q8Weight qn(GGML_TYPE_F32, {kD, 1, 1, 1}, lcg(5, kD, 1.0));
  const Q8Weight kn(GGML_TYPE_F32, {kD, 1, 1, 1}, lcg(6, kD, 1.0));
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "the caller's table" : "the layer's own");
    CpuGraph g(2);
    ggml_tensor* x = g.input(GGML_TYPE_F32, {kE, kT}, lcg(7, kE * kT));
    std::vector<float> pv;
    for (int64_t t = 0; t < kT; ++t) pv.push_back(static_cast<float>(t));
    ggml_tensor* pos = g.input(GGML_TYPE_I32, {kT}, pv);
    orvikasr::core_attention::KvAttnParams p = kernels_test::decoder_attention(kH, kKv, kD, 10000.0f);
    p.gqa_mode = 2;
    p.n_rot = kD;
    // Built from the same positions, rotated width and base as the layer's parameters; a table
    // made from others would turn q and k by different angles than the layer asks for.
    if (shared) p.rope_table = norms::rope_table(g.ctx(), pos, kD, p.rope_theta, nullptr);
    ggml_tensor* out = nullptr;
    // Two chained layers are needed to tell the cases apart: with one layer, a shared table and a
    // layer's own would both count as 1.
    for (int layer = 0; layer < 2; ++layer) {
      ggml_tensor* in = out != nullptr ? out : x;
      out = orvikasr::core_attention::kv_self_attn(g.ctx(), g.graph(), in, wq.w, wk.w, wv.w, wo.w, pos, nullptr,
                                                   cache.k, cache.v, layer, 0, p, nullptr, 0, nullptr, qn.w, kn.w);
    }
    g.compute(out);
    int tables = 0, heads = 0, ggml_ops = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
      const ggml_tensor* t = ggml_graph_node(g.graph(), i);
      // Nodes are recognised by name, so renaming either one where it is built makes its count
      // here drop to 0.
      tables += std::strcmp(t->name, "rope_table") == 0;
      heads += std::strcmp(t->name, "head_norm_rope") == 0;
      ggml_ops += t->op == GGML_OP_RMS_NORM || t->op == GGML_OP_ROPE;
    }
    // Two layers with one node each for q and k make 4, whichever way the table is supplied.
    EXPECT_EQ(heads, 4);
    EXPECT_EQ(tables, shared ? 1 : 2);
    EXPECT_EQ(ggml_ops, 0);
    // Only finiteness is checked here; the numeric accuracy of the node is covered by the test of
    // the heads above.
    for (float v : CpuGraph::read(out)) ASSERT_TRUE(std::isfinite(v));
  }
  // The cache was set up on this backend, so it is released first.
  orvikasr::core_kv_cache::free(cache);
  ggml_backend_free(backend);
}

}  // namespace
