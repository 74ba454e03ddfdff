// The text encoders' row nodes that also round their rows for the product
// reading them (8-bit, or on the matrix tiles from kTileMinRows rows): the
// residual sum and LayerNorm of a post-norm layer (and of a pre-norm
// layer, which keeps the sum) and the embeddings' gather, sum and
// LayerNorm. The rows against a float64 pass, the product against a
// float64 product of those rows within the bound of the rows' 8-bit
// rounding (the tiles' BF16 rounding is finer), and the same bits as the
// plain node followed by the product's own rounding, on 1, 3 and 8
// threads; the product reads the blocks the node wrote. The rotary
// encoder's rotated rows and the conformer convolution module's node (gate,
// depthwise convolution, norm and SiLU) likewise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/blocks/fastconformer.h"
#include "core/blocks/text_encoder.h"
#include "core/kernels/gemm.h"
#include "core/kernels/gemm_q8.h"
#include "core/kernels/norms.h"
#include "core/kernels/simd_math.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph-ops/extra_ops.h"
#include "kernel_support.hpp"
#include "testkit/testkit.hpp"

namespace {

using kernels_test::CpuGraph;
using kernels_test::lcg;
using kernels_test::Q8Weight;

constexpr float kEps = 1e-7f;

struct Outputs {
  std::vector<float> rows, product;
  bool took_node = false;
  bool fused = false;  // the product reads the blocks the row node wrote
};

// LayerNorm(a + b) * w + beta, then next x rows, in one graph.
Outputs run(int threads, bool rounded, const std::vector<float>& a, const std::vector<float>& b, const Q8Weight& w,
        const Q8Weight& beta, const Q8Weight& next, int64_t n, int64_t rows) {
  CpuGraph g(threads);
  ggml_tensor* at = g.input(GGML_TYPE_F32, {n, rows}, a);
  ggml_tensor* bt = g.input(GGML_TYPE_F32, {n, rows}, b);
  ggml_tensor* y =
      orvikasr::core_text_encoder::add_layer_norm(g.ctx(), at, bt, w.w, beta.w, kEps, rounded ? next.w : nullptr);
  ggml_tensor* p = orvikasr::core_gemm::mul_mat(g.ctx(), next.w, y);
  ggml_set_output(y);
  if (y->view_src != nullptr) ggml_set_output(y->view_src);
  ggml_build_forward_expand(g.graph(), y);
  g.compute(p);
  Outputs r;
  r.took_node = orvikasr::core_gemm::is_product_node(p);
  r.fused = y->view_src != nullptr && p->src[2] != nullptr && p->src[2]->view_src == y->view_src;
  r.rows = CpuGraph::read(y);
  r.product = CpuGraph::read(p);
  return r;
}

TEST(AddLayerNormRounded, RowsAndProductMatchFloat64AndTheBitsOfTheSeparateRounding) {
  if (!orvikasr::core_simd_math::cpu_has_avx2_fma() ||
      orvikasr::core_gemm_q8::form() == orvikasr::core_gemm_q8::Form::kNone) {
    GTEST_SKIP() << "the node needs AVX2 and FMA";
  }
  struct Case {
    int64_t n, rows;
  } cases[] = {{32, 16}, {96, 17}, {384, 301}, {384, 16}, {64, 64}, {128, 97}};
  constexpr int64_t kOut = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " rows=" << c.rows);
    const int64_t n = c.n, rows = c.rows;
    std::vector<float> a = lcg(static_cast<uint64_t>(n * 7 + rows), static_cast<size_t>(n * rows), 3.0);
    std::vector<float> b = lcg(static_cast<uint64_t>(n * 7 + rows + 1), static_cast<size_t>(n * rows), 1.0);
    // A flat row (no spread) and a row of one large value.
    for (int64_t i = 0; i < n; ++i) a[static_cast<size_t>(i)] = b[static_cast<size_t>(i)] = 2.5f;
    a[static_cast<size_t>(n + 3)] = 400.0f;
    const Q8Weight w(GGML_TYPE_F32, {n, 1, 1, 1}, lcg(static_cast<uint64_t>(n + 5), static_cast<size_t>(n), 2.0));
    const Q8Weight beta(GGML_TYPE_F32, {n, 1, 1, 1}, lcg(static_cast<uint64_t>(n + 6), static_cast<size_t>(n)));
    const Q8Weight next(n, kOut, GGML_TYPE_Q8_0, false);
    const std::vector<float> wv = CpuGraph::read(w.w), bv = CpuGraph::read(beta.w), nv = CpuGraph::read(next.w);

    const Outputs plain = run(1, false, a, b, w, beta, next, n, rows);
    ASSERT_TRUE(plain.took_node);
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(threads);
      const Outputs got = run(threads, true, a, b, w, beta, next, n, rows);
      EXPECT_TRUE(got.fused);
      ASSERT_EQ(plain.rows.size(), got.rows.size());
      ASSERT_EQ(plain.product.size(), got.product.size());
      EXPECT_EQ(0, std::memcmp(plain.rows.data(), got.rows.data(), got.rows.size() * sizeof(float)));
      EXPECT_EQ(0, std::memcmp(plain.product.data(), got.product.data(), got.product.size() * sizeof(float)));
    }

    // The rows against float64, then the product against the float64
    // product of the node's rows: each output moves by at most half a
    // rounding step of each block (its largest magnitude / 254) times the
    // block's weight magnitudes, plus F32 sums.
    const Outputs got = run(3, true, a, b, w, beta, next, n, rows);
    EXPECT_LT(kernels_test::layer_norm_error(kernels_test::sum_of(a, b), got.rows, wv, bv, n, rows, kEps), 2e-5);
    for (int64_t i = 0; i < n; ++i) EXPECT_EQ(got.rows[static_cast<size_t>(i)], bv[static_cast<size_t>(i)]);
    for (int64_t r = 0; r < rows; ++r) {
      const float* y = got.rows.data() + r * n;
      for (int64_t j = 0; j < kOut; ++j) {
        const float* wr = nv.data() + j * n;
        double want = 0, bound = 0;
        for (int64_t k0 = 0; k0 < n; k0 += 32) {
          double big = 0, wsum = 0;
          for (int64_t i = k0; i < k0 + 32; ++i) {
            want += static_cast<double>(y[i]) * wr[i];
            big = std::max(big, std::fabs(static_cast<double>(y[i])));
            wsum += std::fabs(static_cast<double>(wr[i]));
          }
          bound += big / 254.0 * wsum;
        }
        const double have = got.product[static_cast<size_t>(r * kOut + j)];
        EXPECT_LE(std::fabs(have - want), bound * 1.001 + 1e-4 * (1.0 + std::fabs(want))) << "row " << r << " out " << j;
      }
    }
  }
}

// The embeddings' node: Q8_0 token rows, F16 position rows and F32 type
// rows (or none of the last two) gathered and summed as float64, then
// normalised; an id outside its table reads zeros. The rows and the next
// product take the same bits on 1, 3 and 8 threads as ggml's gathers and
// normalisation give within F32 rounding.
TEST(EmbeddingsNode, MatchesFloat64AndRoundsForTheNextProduct) {
  if (!orvikasr::core_simd_math::cpu_has_avx2_fma() ||
      orvikasr::core_gemm_q8::form() == orvikasr::core_gemm_q8::Form::kNone) {
    GTEST_SKIP() << "the node needs AVX2 and FMA";
  }
  constexpr int64_t kVocab = 50, kPositions = 40, kTypes = 2, kOut = 24;
  struct Case {
    int64_t n, rows;
    bool pos, type;
  } cases[] = {{64, 16, true, true}, {96, 37, false, true}, {384, 33, true, false}, {64, 5, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " rows=" << c.rows << " pos=" << c.pos << " type=" << c.type);
    const int64_t n = c.n, rows = c.rows;
    const Q8Weight tok(n, kVocab, GGML_TYPE_Q8_0, false);
    const Q8Weight pos(GGML_TYPE_F16, {n, kPositions, 1, 1}, lcg(static_cast<uint64_t>(n + 1), n * kPositions, 0.5));
    const Q8Weight type(GGML_TYPE_F32, {n, kTypes, 1, 1}, lcg(static_cast<uint64_t>(n + 2), n * kTypes, 0.25));
    const Q8Weight w(GGML_TYPE_F32, {n, 1, 1, 1}, lcg(static_cast<uint64_t>(n + 3), static_cast<size_t>(n), 2.0));
    const Q8Weight beta(GGML_TYPE_F32, {n, 1, 1, 1}, lcg(static_cast<uint64_t>(n + 4), static_cast<size_t>(n)));
    const Q8Weight next(n, kOut, GGML_TYPE_Q8_0, false);
    std::vector<float> ids(static_cast<size_t>(rows)), pos_ids(ids.size()), type_ids(ids.size());
    for (int64_t r = 0; r < rows; ++r) {
      ids[static_cast<size_t>(r)] = static_cast<float>((r * 7 + 3) % kVocab);
      pos_ids[static_cast<size_t>(r)] = static_cast<float>(r % kPositions);
      type_ids[static_cast<size_t>(r)] = static_cast<float>(r % kTypes);
    }
    ids[1] = static_cast<float>(kVocab);  // outside the table
    const std::vector<float> tv = CpuGraph::read(tok.w), pv = CpuGraph::read(pos.w), yv = CpuGraph::read(type.w);
    const std::vector<float> wv = CpuGraph::read(w.w), bv = CpuGraph::read(beta.w);
    auto run_node = [&](int threads, bool rounded, std::vector<float>& product) {
      CpuGraph g(threads);
      ggml_tensor* it = g.input(GGML_TYPE_I32, {rows}, ids);
      ggml_tensor* pt = c.pos ? g.input(GGML_TYPE_I32, {rows}, pos_ids) : nullptr;
      ggml_tensor* yt = c.type ? g.input(GGML_TYPE_I32, {rows}, type_ids) : nullptr;
      ggml_tensor* x = orvikasr::core_text_encoder::embeddings(g.ctx(), tok.w, c.pos ? pos.w : nullptr,
                                                              c.type ? type.w : nullptr, it, pt, yt, w.w, beta.w, kEps,
                                                              rounded ? next.w : nullptr);
      EXPECT_EQ(GGML_OP_CUSTOM, (x->view_src != nullptr ? x->view_src : x)->op);
      ggml_tensor* p = orvikasr::core_gemm::mul_mat(g.ctx(), next.w, x);
      ggml_set_output(x);
      if (x->view_src != nullptr) ggml_set_output(x->view_src);
      ggml_build_forward_expand(g.graph(), x);
      g.compute(p);
      product = CpuGraph::read(p);
      return CpuGraph::read(x);
    };
    std::vector<float> want_product;
    const std::vector<float> first = run_node(1, false, want_product);
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(threads);
      std::vector<float> product;
      const std::vector<float> got = run_node(threads, true, product);
      ASSERT_EQ(first.size(), got.size());
      EXPECT_EQ(0, std::memcmp(first.data(), got.data(), got.size() * sizeof(float)));
      ASSERT_EQ(want_product.size(), product.size());
      EXPECT_EQ(0, std::memcmp(want_product.data(), product.data(), product.size() * sizeof(float)));
    }
    std::vector<double> sum(static_cast<size_t>(n * rows));
    for (int64_t r = 0; r < rows; ++r) {
      const auto id = static_cast<int64_t>(ids[static_cast<size_t>(r)]);
      for (int64_t i = 0; i < n; ++i) {
        double v = id < kVocab ? tv[static_cast<size_t>(id * n + i)] : 0.0;
        if (c.pos) v += pv[static_cast<size_t>(static_cast<int64_t>(pos_ids[static_cast<size_t>(r)]) * n + i)];
        if (c.type) v += yv[static_cast<size_t>(static_cast<int64_t>(type_ids[static_cast<size_t>(r)]) * n + i)];
        sum[static_cast<size_t>(r * n + i)] = v;
      }
    }
    EXPECT_LT(kernels_test::layer_norm_error(sum, first, wv, bv, n, rows, kEps), 2e-5);
  }
}

// Where no 8-bit product reads the rows (none built, or a float weight
// next), the rows are the plain node's.
TEST(AddLayerNormRounded, RowsNoProductReadsAreThePlainNodesBits) {
  if (!orvikasr::core_simd_math::cpu_has_avx2_fma()) GTEST_SKIP() << "the node needs AVX2 and FMA";
  const int64_t n = 64, rows = 20;
  const std::vector<float> a = lcg(71, static_cast<size_t>(n * rows), 2.0), b = lcg(72, static_cast<size_t>(n * rows));
  const Q8Weight w(GGML_TYPE_F32, {n, 1, 1, 1}, lcg(73, static_cast<size_t>(n)));
  const Q8Weight beta(GGML_TYPE_F32, {n, 1, 1, 1}, lcg(74, static_cast<size_t>(n)));
  const Q8Weight q8(n, 8, GGML_TYPE_Q8_0, false);
  const Q8Weight f32(GGML_TYPE_F32, {n, 8, 1, 1}, lcg(75, static_cast<size_t>(n * 8)));
  auto rows_of = [&](const ggml_tensor* next, bool product) {
    CpuGraph g(3);
    ggml_tensor* at = g.input(GGML_TYPE_F32, {n, rows}, a);
    ggml_tensor* bt = g.input(GGML_TYPE_F32, {n, rows}, b);
    ggml_tensor* y = orvikasr::core_text_encoder::add_layer_norm(g.ctx(), at, bt, w.w, beta.w, kEps, next);
    ggml_set_output(y);
    if (y->view_src != nullptr) ggml_set_output(y->view_src);
    if (product) {
      ggml_build_forward_expand(g.graph(), y);
      g.compute(orvikasr::core_gemm::mul_mat(g.ctx(), f32.w, y));
    } else {
      g.compute(y);
    }
    return CpuGraph::read(y);
  };
  const std::vector<float> want = rows_of(nullptr, false);
  for (const auto& [next, product] :
       std::vector<std::pair<const ggml_tensor*, bool>>{{q8.w, false}, {f32.w, true}, {q8.w, true}}) {
    const std::vector<float> got = rows_of(next, product);
    ASSERT_EQ(want.size(), got.size());
    EXPECT_EQ(0, std::memcmp(want.data(), got.data(), got.size() * sizeof(float)));
  }
}

// A pre-norm layer's residual step: the sum a + factor x b is kept, and
// the normalised rows (rounded for the next 8-bit product, or not) are
// those of the post-norm node given a and factor x b, with its product's
// bits; the same bits on 1, 3 and 8 threads.
TEST(AddScaledLayerNorm, KeepsTheSumAndNormalisesItAsThePostNormNodeDoes) {
  if (!orvikasr::core_simd_math::cpu_has_avx2_fma() ||
      orvikasr::core_gemm_q8::form() == orvikasr::core_gemm_q8::Form::kNone) {
    GTEST_SKIP() << "the node needs AVX2 and FMA";
  }
  const int64_t n = 96, rows = 40;
  const std::vector<float> a = lcg(81, static_cast<size_t>(n * rows), 3.0), b = lcg(82, static_cast<size_t>(n * rows));
  const Q8Weight w(GGML_TYPE_F32, {n, 1, 1, 1}, lcg(83, static_cast<size_t>(n), 2.0));
  const Q8Weight beta(GGML_TYPE_F32, {n, 1, 1, 1}, lcg(84, static_cast<size_t>(n)));
  const Q8Weight next(n, 24, GGML_TYPE_Q8_0, false);
  const std::vector<float> wv = CpuGraph::read(w.w), bv = CpuGraph::read(beta.w);
  for (float factor : {1.0f, 0.5f}) {
    std::vector<float> scaled(b.size()), sum(b.size());
    for (size_t i = 0; i < b.size(); ++i) {
      scaled[i] = b[i] * factor;
      sum[i] = a[i] + scaled[i];
    }
    const Outputs want = run(1, false, a, scaled, w, beta, next, n, rows);
    for (bool rounded : {false, true}) {
      for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(testing::Message() << "factor=" << factor << " rounded=" << rounded << " threads=" << threads);
        CpuGraph g(threads);
        ggml_tensor* at = g.input(GGML_TYPE_F32, {n, rows}, a);
        ggml_tensor* bt = g.input(GGML_TYPE_F32, {n, rows}, b);
        ggml_tensor* kept = nullptr;
        ggml_tensor* y = orvikasr::core_text_encoder::add_scaled_layer_norm(
            g.ctx(), at, bt, factor, w.w, beta.w, kEps, rounded ? next.w : nullptr, &kept);
        ASSERT_NE(kept, nullptr);
        ggml_tensor* p = orvikasr::core_gemm::mul_mat(g.ctx(), next.w, y);
        // The sum feeds a later node, as the layer's next residual step.
        ggml_tensor* later = ggml_scale(g.ctx(), kept, 1.0f);
        ggml_set_output(y);
        ggml_set_output(later);
        if (y->view_src != nullptr) ggml_set_output(y->view_src);
        ggml_build_forward_expand(g.graph(), y);
        ggml_build_forward_expand(g.graph(), later);
        g.compute(p);
        const std::vector<float> got_rows = CpuGraph::read(y), got_sum = CpuGraph::read(later);
        const std::vector<float> got_product = CpuGraph::read(p);
        ASSERT_EQ(got_sum.size(), sum.size());
        EXPECT_EQ(0, std::memcmp(got_sum.data(), sum.data(), sum.size() * sizeof(float)));
        ASSERT_EQ(got_rows.size(), want.rows.size());
        EXPECT_EQ(0, std::memcmp(got_rows.data(), want.rows.data(), got_rows.size() * sizeof(float)));
        ASSERT_EQ(got_product.size(), want.product.size());
        EXPECT_EQ(0, std::memcmp(got_product.data(), want.product.data(), got_product.size() * sizeof(float)));
      }
    }
    EXPECT_LT(kernels_test::layer_norm_error(kernels_test::sum_of(a, scaled), want.rows, wv, bv, n, rows, kEps), 2e-5);
  }
}

// The residual step's rows take one set of bits whether the sum is kept
// or not, rounded for an 8-bit product or not, on 1, 2 and 8 threads, at
// widths of whole blocks of 32 and with tails of whole vectors and of
// single values; within float rounding of a float64 pass.
TEST(AddScaledLayerNorm, RowsTakeOneSetOfBitsKeptOrNotOnAnyThreads) {
  if (!orvikasr::core_simd_math::cpu_has_avx2_fma()) GTEST_SKIP() << "the node needs AVX2 and FMA";
  struct Case {
    int64_t n, rows;
  } cases[] = {{32, 5}, {96, 40}, {768, 70}, {8, 9}, {40, 33}, {77, 18}};
  for (const Case& c : cases) {
    const int64_t n = c.n, rows = c.rows;
    const std::vector<float> a = lcg(static_cast<uint64_t>(91 + n), static_cast<size_t>(n * rows), 3.0);
    const std::vector<float> b = lcg(static_cast<uint64_t>(92 + n), static_cast<size_t>(n * rows));
    const Q8Weight w(GGML_TYPE_F32, {n, 1, 1, 1}, lcg(static_cast<uint64_t>(93 + n), static_cast<size_t>(n), 2.0));
    const Q8Weight beta(GGML_TYPE_F32, {n, 1, 1, 1}, lcg(static_cast<uint64_t>(94 + n), static_cast<size_t>(n)));
    const bool can_round = n % 32 == 0;
    // Q8_0 rows are whole blocks of 32.
    const Q8Weight next(can_round ? n : 32, 32, GGML_TYPE_Q8_0, false);
    const std::vector<float> wv = CpuGraph::read(w.w), bv = CpuGraph::read(beta.w);
    for (float factor : {1.0f, 0.5f}) {
      std::vector<float> scaled(b.size());
      for (size_t i = 0; i < b.size(); ++i) scaled[i] = b[i] * factor;
      std::vector<float> first;
      for (bool keep : {false, true}) {
        for (bool rounded : {false, true}) {
          if (rounded && !can_round) continue;
          for (int threads : {1, 2, 8}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " rows=" << rows << " factor=" << factor << " keep=" << keep
                                            << " rounded=" << rounded << " threads=" << threads);
            CpuGraph g(threads);
            ggml_tensor* at = g.input(GGML_TYPE_F32, {n, rows}, a);
            ggml_tensor* bt = g.input(GGML_TYPE_F32, {n, rows}, b);
            ggml_tensor* kept = nullptr;
            ggml_tensor* y = orvikasr::core_text_encoder::add_scaled_layer_norm(
                g.ctx(), at, bt, factor, w.w, beta.w, kEps, rounded ? next.w : nullptr, keep ? &kept : nullptr);
            ggml_set_output(y);
            if (y->view_src != nullptr) ggml_set_output(y->view_src);
            g.compute(y);
            const std::vector<float> got = CpuGraph::read(y);
            ASSERT_EQ(got.size(), a.size());
            if (first.empty()) first = got;
            EXPECT_EQ(0, std::memcmp(got.data(), first.data(), got.size() * sizeof(float)));
          }
        }
      }
      EXPECT_LT(kernels_test::layer_norm_error(kernels_test::sum_of(a, scaled), first, wv, bv, n, rows, kEps), 2e-5);
    }
  }
}

// Where a pre-norm layer's output norm meets the next layer's first norm:
// the first rows are the residual step's (add_scaled_layer_norm's bits), the
// second those rows normalised again within float rounding of a float64
// pass over them, with norm_rows' bits; rounded for an 8-bit product, the
// product reads the node's blocks and takes the bits of the same product
// over norm_rows' rows. One set of bits on 1, 2 and 8 threads, at widths of
// whole blocks and with tails of whole vectors and single values.
TEST(AddScaledTwoNorms, FirstRowsAreTheResidualStepsAndTheSecondNormalisesThem) {
  if (!orvikasr::core_simd_math::cpu_has_avx2_fma() ||
      orvikasr::core_gemm_q8::form() == orvikasr::core_gemm_q8::Form::kNone) {
    GTEST_SKIP() << "the node needs AVX2 and FMA";
  }
  namespace te = orvikasr::core_text_encoder;
  struct Case {
    int64_t n, rows;
  } cases[] = {{32, 5}, {96, 40}, {768, 70}, {8, 9}, {40, 33}, {77, 18}, {64, 1}};
  for (const Case& c : cases) {
    const int64_t n = c.n, rows = c.rows;
    const auto seed = static_cast<uint64_t>(n * 13 + rows);
    const std::vector<float> a = lcg(seed, static_cast<size_t>(n * rows), 3.0);
    const std::vector<float> b = lcg(seed + 1, static_cast<size_t>(n * rows));
    const Q8Weight w(GGML_TYPE_F32, {n, 1, 1, 1}, lcg(seed + 2, static_cast<size_t>(n), 2.0));
    const Q8Weight beta(GGML_TYPE_F32, {n, 1, 1, 1}, lcg(seed + 3, static_cast<size_t>(n)));
    const Q8Weight w2(GGML_TYPE_F32, {n, 1, 1, 1}, lcg(seed + 4, static_cast<size_t>(n), 0.5));
    const Q8Weight beta2(GGML_TYPE_F32, {n, 1, 1, 1}, lcg(seed + 5, static_cast<size_t>(n), 4.0));
    const bool can_round = n % 32 == 0;
    const Q8Weight next(can_round ? n : 32, 24, GGML_TYPE_Q8_0, false);
    const std::vector<float> w2v = CpuGraph::read(w2.w), b2v = CpuGraph::read(beta2.w);
    for (float factor : {1.0f, 0.5f}) {
      // The residual step alone, then the second norm of its rows alone.
      std::vector<float> step;
      {
        CpuGraph g(1);
        ggml_tensor* y = te::add_scaled_layer_norm(g.ctx(), g.input(GGML_TYPE_F32, {n, rows}, a),
                                                   g.input(GGML_TYPE_F32, {n, rows}, b), factor, w.w, beta.w, kEps,
                                                   nullptr, nullptr);
        g.compute(y);
        step = CpuGraph::read(y);
      }
      std::vector<float> second, second_product;
      {
        CpuGraph g(1);
        ggml_tensor* y = te::norm_rows(g.ctx(), g.input(GGML_TYPE_F32, {n, rows}, step), w2.w, beta2.w, kEps);
        ASSERT_NE(y, nullptr);
        ggml_set_output(y);
        ggml_build_forward_expand(g.graph(), y);
        if (can_round) {
          ggml_tensor* p = orvikasr::core_gemm::mul_mat(g.ctx(), next.w, y);
          g.compute(p);
          second_product = CpuGraph::read(p);
        } else {
          g.compute(y);
        }
        second = CpuGraph::read(y);
      }
      const std::vector<double> step64(step.begin(), step.end());
      EXPECT_LT(kernels_test::layer_norm_error(step64, second, w2v, b2v, n, rows, kEps), 2e-5);
      for (bool rounded : {false, true}) {
        if (rounded && !can_round) continue;
        for (int threads : {1, 2, 8}) {
          SCOPED_TRACE(testing::Message() << "n=" << n << " rows=" << rows << " factor=" << factor
                                          << " rounded=" << rounded << " threads=" << threads);
          CpuGraph g(threads);
          ggml_tensor* first = nullptr;
          ggml_tensor* y = te::add_scaled_two_norms(g.ctx(), g.input(GGML_TYPE_F32, {n, rows}, a),
                                                    g.input(GGML_TYPE_F32, {n, rows}, b), factor, w.w, beta.w, w2.w,
                                                    beta2.w, kEps, rounded ? next.w : nullptr, &first);
          ASSERT_NE(y, nullptr);
          ASSERT_NE(first, nullptr);
          // The first rows feed a later node, as the next layer's residual.
          ggml_tensor* later = ggml_scale(g.ctx(), first, 1.0f);
          ggml_tensor* p = rounded ? orvikasr::core_gemm::mul_mat(g.ctx(), next.w, y) : nullptr;
          ggml_set_output(y);
          ggml_set_output(later);
          if (y->view_src != nullptr) ggml_set_output(y->view_src);
          ggml_build_forward_expand(g.graph(), later);
          ggml_build_forward_expand(g.graph(), y);
          g.compute(p != nullptr ? p : y);
          const std::vector<float> got_first = CpuGraph::read(later), got = CpuGraph::read(y);
          ASSERT_EQ(got_first.size(), step.size());
          EXPECT_EQ(0, std::memcmp(got_first.data(), step.data(), step.size() * sizeof(float)));
          ASSERT_EQ(got.size(), second.size());
          EXPECT_EQ(0, std::memcmp(got.data(), second.data(), second.size() * sizeof(float)));
          if (p != nullptr) {
            // Too few rows for the 8-bit node take the product's own form.
            if (rows >= orvikasr::core_gemm::kMinRows) {
              EXPECT_TRUE(p->src[2] != nullptr && p->src[2]->view_src == y->view_src);
            }
            const std::vector<float> got_product = CpuGraph::read(p);
            ASSERT_EQ(got_product.size(), second_product.size());
            EXPECT_EQ(0, std::memcmp(got_product.data(), second_product.data(), got_product.size() * sizeof(float)));
          }
        }
      }
    }
  }
}

// The rotary encoders' rotated rows: each head's NeoX halves turned by the
// angles of the table at the row's position, against float64 angles and
// ggml's rotation; rounded for the product that reads them with the bits of
// the plain node followed by the product's own rounding, on 1, 3 and 8
// threads, the product reading the blocks the node wrote.
TEST(RotatedHeads, MatchFloat64AndGgmlAndRoundForTheNextProduct) {
  if (!orvikasr::core_simd_math::cpu_has_avx2_fma() ||
      orvikasr::core_gemm_q8::form() == orvikasr::core_gemm_q8::Form::kNone) {
    GTEST_SKIP() << "the node needs AVX2 and FMA";
  }
  constexpr float kBase = 5000.0f;
  constexpr int64_t kOut = 40;
  struct Case {
    int64_t hd, heads, rows, first;  // the rows sit at positions first, first + 1, ...
  } cases[] = {{48, 4, 97, 0}, {64, 2, 16, 3}, {32, 3, 5, 0}, {48, 16, 130, 700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "hd=" << c.hd << " heads=" << c.heads << " rows=" << c.rows);
    const int64_t n = c.hd * c.heads, rows = c.rows, half = c.hd / 2;
    const std::vector<float> x = lcg(static_cast<uint64_t>(n * 3 + rows), static_cast<size_t>(n * rows), 2.0);
    std::vector<float> positions(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) positions[static_cast<size_t>(r)] = static_cast<float>(c.first + r);
    const Q8Weight next(n, kOut, GGML_TYPE_Q8_0, false);
    // form 0: the node, plain; 1: the node rounding for `next`; 2: ggml's rope.
    auto run_form = [&](int threads, int form, std::vector<float>& product, bool& fused) {
      CpuGraph g(threads);
      ggml_tensor* xt = g.input(GGML_TYPE_F32, {n, rows}, x);
      ggml_tensor* pt = g.input(GGML_TYPE_I32, {rows}, positions);
      ggml_tensor* y = nullptr;
      if (form == 2) {
        y = ggml_rope_ext(g.ctx(), ggml_reshape_3d(g.ctx(), xt, c.hd, c.heads, rows), pt, nullptr,
                          static_cast<int>(c.hd), GGML_ROPE_TYPE_NEOX, 0, kBase, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        y = ggml_reshape_2d(g.ctx(), y, n, rows);
      } else {
        ggml_tensor* table = orvikasr::core_norms::rope_table(g.ctx(), pt, static_cast<int32_t>(c.hd), kBase, nullptr);
        EXPECT_NE(table, nullptr);
        y = orvikasr::core_text_encoder::rotated_heads(g.ctx(), xt, table, c.hd, form == 1 ? next.w : nullptr);
        EXPECT_NE(y, nullptr);
        if (y == nullptr) return std::vector<float>{};
      }
      ggml_tensor* p = orvikasr::core_gemm::mul_mat(g.ctx(), next.w, y);
      ggml_set_output(y);
      if (y->view_src != nullptr) ggml_set_output(y->view_src);
      ggml_build_forward_expand(g.graph(), y);
      g.compute(p);
      fused = y->view_src != nullptr && p->src[2] != nullptr && p->src[2]->view_src == y->view_src;
      product = CpuGraph::read(p);
      return CpuGraph::read(y);
    };
    std::vector<float> want_product, product;
    bool fused = false;
    const std::vector<float> plain = run_form(1, 0, want_product, fused);
    ASSERT_EQ(plain.size(), x.size());
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(threads);
      const std::vector<float> got = run_form(threads, 1, product, fused);
      EXPECT_EQ(fused, rows >= orvikasr::core_gemm::kMinRows);
      ASSERT_EQ(plain.size(), got.size());
      EXPECT_EQ(0, std::memcmp(plain.data(), got.data(), got.size() * sizeof(float)));
      ASSERT_EQ(want_product.size(), product.size());
      EXPECT_EQ(0, std::memcmp(want_product.data(), product.data(), product.size() * sizeof(float)));
    }
    const std::vector<float> ggml_rows = run_form(3, 2, product, fused);
    ASSERT_EQ(ggml_rows.size(), plain.size());
    double worst = 0, worst_ggml = 0;
    for (int64_t r = 0; r < rows; ++r) {
      const double pos = static_cast<double>(c.first + r);
      for (int64_t h = 0; h < c.heads; ++h) {
        for (int64_t i = 0; i < half; ++i) {
          const double angle = pos * std::pow(static_cast<double>(kBase), -2.0 * static_cast<double>(i) / c.hd);
          const size_t at0 = static_cast<size_t>(r * n + h * c.hd + i), at1 = at0 + static_cast<size_t>(half);
          const double x0 = x[at0], x1 = x[at1];
          const double y0 = x0 * std::cos(angle) - x1 * std::sin(angle);
          const double y1 = x0 * std::sin(angle) + x1 * std::cos(angle);
          worst = std::max({worst, std::fabs(plain[at0] - y0), std::fabs(plain[at1] - y1)});
          worst_ggml = std::max({worst_ggml, std::fabs(static_cast<double>(plain[at0]) - ggml_rows[at0]),
                                 std::fabs(static_cast<double>(plain[at1]) - ggml_rows[at1])});
        }
      }
    }
    // The F32 angles are products of up to hd / 2 roundings, at positions
    // of up to a thousand: a few 1e-4 radians at most, on values of up to 2.
    EXPECT_LT(worst, 2e-3);
    // Against ggml's F32 rotation of the same F32 angles: a rounding or two.
    EXPECT_LT(worst_ggml, 2e-6);
  }
}

// A case of the convolution module's node: its width, frames and taps.
struct ConvRowsCase {
  int64_t d, T, K;
  bool bias;
  bool norm = true;     // a layer norm after the convolution
  bool causal = false;  // K - 1 frames before, none after
};
// Widths of whole vectors and with tails of each length the lanes leave,
// fewer frames than taps, one frame, long kernels, an even causal kernel.
constexpr ConvRowsCase kConvRowsCases[] = {{64, 40, 5, true},
                                           {768, 37, 5, true},
                                           {40, 20, 9, false},
                                           {36, 3, 5, true},
                                           {96, 17, 31, true},
                                           {64, 1, 3, true},
                                           {13, 25, 7, true},
                                           {1024, 41, 9, true, false},
                                           {64, 40, 9, true, false, true},
                                           {96, 6, 9, false, true, true},
                                           {40, 23, 4, true, false, true},
                                           {32, 1, 9, false, false, true},
                                           {24, 9, 5, true, false}};
constexpr float kConvNormEps = 1e-5f;

// A case's inputs, from a seed of its shape, and the layer that holds them.
struct ConvRowsInputs {
  int64_t left;
  std::vector<float> up, taps, bias, nw, nb;
  Q8Weight dw, dw_b, norm_w, norm_b;
  orvikasr::fc_layer l;
  orvikasr::fc_layer_params p;
  explicit ConvRowsInputs(const ConvRowsCase& c)
      : left(c.causal ? c.K - 1 : c.K / 2),
        up(lcg(seed(c), static_cast<size_t>(2 * c.d * c.T), 3.0)),
        taps(lcg(seed(c) + 1, static_cast<size_t>(c.K * c.d), 0.8)),
        bias(lcg(seed(c) + 2, static_cast<size_t>(c.d))),
        nw(lcg(seed(c) + 3, static_cast<size_t>(c.d), 2.0)),
        nb(lcg(seed(c) + 4, static_cast<size_t>(c.d))),
        dw(GGML_TYPE_F32, {c.K, c.d, 1, 1}, taps),
        dw_b(GGML_TYPE_F32, {c.d, 1, 1, 1}, bias),
        norm_w(GGML_TYPE_F32, {c.d, 1, 1, 1}, nw),
        norm_b(GGML_TYPE_F32, {c.d, 1, 1, 1}, nb) {
    l.dw_w = dw.w;
    l.dw_b = dw_b.w;
    l.conv_norm_weight = c.norm ? norm_w.w : nullptr;
    l.conv_norm_bias = c.norm ? norm_b.w : nullptr;
    p.d_model = static_cast<int32_t>(c.d);
    p.conv_kernel = static_cast<int32_t>(c.K);
    p.dw_bias = c.bias;
    p.causal_conv = c.causal;
    p.eps = kConvNormEps;
  }
  static uint64_t seed(const ConvRowsCase& c) { return static_cast<uint64_t>(c.d * 17 + c.T * 3 + c.K); }
};

// Whether the row nodes and the 8-bit rounding run here (AVX2 and FMA).
bool eight_bit_rows_here() {
  return orvikasr::core_simd_math::cpu_has_avx2_fma() &&
         orvikasr::core_gemm_q8::form() != orvikasr::core_gemm_q8::Form::kNone;
}

// The convolution module between its pointwise products as one node: the
// gate, the centred or causal depthwise convolution (with its bias or
// without), the frame's layer norm (or none, a batch norm folded into the
// taps) and the SiLU against a float64 pass; against the separate nodes
// (gate, convolution, norm, ggml's SiLU) within the SiLU's rounding; one set
// of bits on 1, 2 and 8 threads; rounded for an 8-bit second product, which
// reads the node's blocks and takes the bits of the same product over the
// node's rows.
TEST(ConvModuleRows, MatchFloat64AndTheSeparateNodesAndRoundForTheSecondProduct) {
  if (!eight_bit_rows_here()) GTEST_SKIP() << "the node needs AVX2 and FMA";
  for (const ConvRowsCase& c : kConvRowsCases) {
    const ConvRowsInputs in(c);
    const int64_t d = c.d, T = c.T, K = c.K, left = in.left;
    SCOPED_TRACE(testing::Message() << "d=" << d << " T=" << T << " K=" << K << " bias=" << c.bias << " norm=" << c.norm
                                    << " causal=" << c.causal);
    const std::vector<float>&up = in.up, &taps = in.taps, &bias = in.bias, &nw = in.nw, &nb = in.nb;
    const Q8Weight &dw = in.dw, &dw_b = in.dw_b, &norm_w = in.norm_w, &norm_b = in.norm_b;
    const orvikasr::fc_layer& l = in.l;
    const orvikasr::fc_layer_params& p = in.p;
    const bool can_round = d % 32 == 0;
    const Q8Weight pw2(can_round ? d : 32, 24, GGML_TYPE_Q8_0, false);

    // float64: gate, convolution, norm, SiLU.
    std::vector<double> gate(static_cast<size_t>(d * T)), want(static_cast<size_t>(d * T));
    for (int64_t t = 0; t < T; ++t) {
      for (int64_t ch = 0; ch < d; ++ch) {
        const double a = up[static_cast<size_t>(t * 2 * d + ch)], g = up[static_cast<size_t>(t * 2 * d + d + ch)];
        gate[static_cast<size_t>(t * d + ch)] = a / (1.0 + std::exp(-g));
      }
    }
    for (int64_t t = 0; t < T; ++t) {
      std::vector<double> row(static_cast<size_t>(d));
      for (int64_t ch = 0; ch < d; ++ch) {
        double v = c.bias ? bias[static_cast<size_t>(ch)] : 0.0;
        for (int64_t k = 0; k < K; ++k) {
          const int64_t s = t + k - left;
          if (s < 0 || s >= T) continue;
          v += static_cast<double>(taps[static_cast<size_t>(ch * K + k)]) * gate[static_cast<size_t>(s * d + ch)];
        }
        row[static_cast<size_t>(ch)] = v;
      }
      double mean = 0, var = 0;
      for (double v : row) mean += v;
      mean /= static_cast<double>(d);
      for (double v : row) var += (v - mean) * (v - mean);
      var /= static_cast<double>(d);
      for (int64_t ch = 0; ch < d; ++ch) {
        const double v = row[static_cast<size_t>(ch)];
        const double n = c.norm ? (v - mean) / std::sqrt(var + kConvNormEps) * nw[static_cast<size_t>(ch)] +
                                      nb[static_cast<size_t>(ch)]
                                : v;
        want[static_cast<size_t>(t * d + ch)] = n / (1.0 + std::exp(-n));
      }
    }

    // The separate nodes.
    std::vector<float> separate;
    {
      CpuGraph g(2);
      ggml_tensor* x = orvikasr::op_siglu_swapped(g.ctx(), g.input(GGML_TYPE_F32, {2 * d, T}, up));
      x = orvikasr::op_depthwise_time(g.ctx(), x, ggml_reshape_2d(g.ctx(), dw.w, K, d), c.bias ? dw_b.w : nullptr,
                                      static_cast<int>(left), static_cast<int>(K - 1 - left));
      if (c.norm) x = orvikasr::op_norm_affine(g.ctx(), x, norm_w.w, norm_b.w, kConvNormEps);
      x = ggml_silu(g.ctx(), x);
      g.compute(x);
      separate = CpuGraph::read(x);
    }
    std::vector<float> first, first_product;
    for (bool rounded : {false, true}) {
      if (rounded && !can_round) continue;
      for (int threads : {1, 2, 8}) {
        SCOPED_TRACE(testing::Message() << "rounded=" << rounded << " threads=" << threads);
        CpuGraph g(threads);
        ggml_tensor* x = g.input(GGML_TYPE_F32, {2 * d, T}, up);
        ggml_tensor* y = orvikasr::fc_conv_module_rows(g.ctx(), x, l, p, rounded ? pw2.w : nullptr);
        ASSERT_NE(y, nullptr);
        ggml_tensor* prod = rounded ? orvikasr::core_gemm::mul_mat(g.ctx(), pw2.w, y) : nullptr;
        ggml_set_output(y);
        if (y->view_src != nullptr) ggml_set_output(y->view_src);
        ggml_build_forward_expand(g.graph(), y);
        g.compute(prod != nullptr ? prod : y);
        const std::vector<float> got = CpuGraph::read(y);
        ASSERT_EQ(got.size(), want.size());
        if (first.empty()) first = got;
        EXPECT_EQ(0, std::memcmp(got.data(), first.data(), got.size() * sizeof(float)));
        if (prod != nullptr) {
          if (T >= orvikasr::core_gemm::kMinRows) {
            EXPECT_TRUE(prod->src[2] != nullptr && prod->src[2]->view_src == y->view_src);
          }
          if (first_product.empty()) {
            CpuGraph plain(1);
            ggml_tensor* q = orvikasr::core_gemm::mul_mat(plain.ctx(), pw2.w, plain.input(GGML_TYPE_F32, {d, T}, got));
            plain.compute(q);
            first_product = CpuGraph::read(q);
          }
          const std::vector<float> got_product = CpuGraph::read(prod);
          ASSERT_EQ(got_product.size(), first_product.size());
          EXPECT_EQ(0, std::memcmp(got_product.data(), first_product.data(), got_product.size() * sizeof(float)));
        }
      }
    }
    // F32 sums of K taps and the norm's scaling; the SiLU within a few ulp.
    double worst = 0, apart = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      worst = std::max(worst, std::fabs(first[i] - want[i]) / (1.0 + std::fabs(want[i])));
      apart = std::max(apart, std::fabs(static_cast<double>(first[i]) - separate[i]) / (1.0 + std::fabs(want[i])));
    }
    EXPECT_LT(worst, 2e-5);
    EXPECT_LT(apart, 2e-6);
  }
}

// The hexadecimal words child test `name` of this binary prints, started
// again with the kernels capped at `isa` (null: the machine's own).
std::string child_words(const char* name, const char* isa) {
  return brelvo::testkit::run_this_binary_again(
      isa != nullptr ? std::string("ORVIKASR_CPU_ISA=") + isa : std::string("-u ORVIKASR_CPU_ISA"),
      std::string("--gtest_also_run_disabled_tests --gtest_filter=") + name + " 2>/dev/null | grep -E '^[0-9a-f]{8}$'");
}

// Run only as the child below: the node's values over every case, then the
// gate alone (op_siglu_swapped) over each case's rows, in hexadecimal.
TEST(ConvModuleRowsChild, DISABLED_Print) {
  const auto print = [](const std::vector<float>& v) {
    for (float x : v) {
      uint32_t bits = 0;
      std::memcpy(&bits, &x, sizeof bits);
      std::printf("%08x\n", bits);
    }
  };
  for (const ConvRowsCase& c : kConvRowsCases) {
    const ConvRowsInputs in(c);
    CpuGraph g(2);
    ggml_tensor* x = g.input(GGML_TYPE_F32, {2 * c.d, c.T}, in.up);
    ggml_tensor* y = orvikasr::fc_conv_module_rows(g.ctx(), x, in.l, in.p, nullptr);
    ASSERT_NE(y, nullptr);
    ggml_tensor* gate = orvikasr::op_siglu_swapped(g.ctx(), x);
    ggml_build_forward_expand(g.graph(), y);
    g.compute(gate);
    print(CpuGraph::read(y));
    print(CpuGraph::read(gate));
  }
}

// The AVX-512 forms of the node and of the gate give the AVX2 forms' bits:
// this binary started again with the kernels capped at AVX2.
TEST(ConvModuleRows, TheWideFormsGiveTheAvx2FormsBits) {
  if (!eight_bit_rows_here()) GTEST_SKIP() << "the node needs AVX2 and FMA";
  const std::string wide = child_words("ConvModuleRowsChild.DISABLED_Print", nullptr);
  ASSERT_FALSE(wide.empty());
  EXPECT_TRUE(wide == child_words("ConvModuleRowsChild.DISABLED_Print", "avx2"));
}

// Rows for the rounding of activations into blocks of 32: random values
// between whole blocks of zeros, of ties (x 127 / largest at k + 1/2),
// subnormals, huge values, an infinity; with `nan`, NaNs in some blocks.
std::vector<float> rounding_rows(int64_t k, int64_t rows, bool nan) {
  std::vector<float> x = lcg(91, static_cast<size_t>(k * rows), 4.0);
  const auto block = [&](int64_t b) { return x.begin() + b * 32; };
  std::fill(block(1), block(2), 0.0f);
  for (int i = 0; i < 32; ++i) *(block(2) + i) = static_cast<float>(i) - 15.5f;
  *(block(2)) = 127.0f;
  for (int i = 0; i < 32; ++i) *(block(3) + i) = static_cast<float>(i - 16) * 1e-40f;
  for (int i = 0; i < 32; ++i) *(block(4) + i) = static_cast<float>(i - 16) * 1e37f;
  *(block(5) + 7) = std::numeric_limits<float>::infinity();
  // A NaN in each quarter of a block, and in two: the quarters' maxima
  // drop or keep it by their order.
  const int nans[][2] = {{6, 3}, {7, 11}, {8, 20}, {9, 28}, {10, 3}, {10, 28}, {11, 12}, {11, 17}};
  for (const auto& [b, i] : nans) {
    if (nan) *(block(b) + i) = std::numeric_limits<float>::quiet_NaN();
  }
  return x;
}

// quantize_rows of rounding_rows in the machine's form, each block as its
// scale's bits and its 32 values with the form's offset taken off.
std::vector<std::pair<uint32_t, std::vector<int>>> rounded_blocks(int64_t k, int64_t rows, bool nan) {
  namespace q8 = orvikasr::core_gemm_q8;
  CpuGraph g(2);
  const q8::Form f = q8::form();
  ggml_tensor* out = q8::quantize_rows(g.ctx(), g.input(GGML_TYPE_F32, {k, rows}, rounding_rows(k, rows, nan)), f);
  g.compute(out);
  std::vector<uint8_t> bytes(ggml_nbytes(out));
  ggml_backend_tensor_get(out, bytes.data(), 0, bytes.size());
  std::vector<std::pair<uint32_t, std::vector<int>>> blocks;
  for (size_t at = 0; at + 36 <= bytes.size(); at += 36) {
    uint32_t d = 0;
    std::memcpy(&d, bytes.data() + at, 4);
    std::vector<int> q(32);
    for (int i = 0; i < 32; ++i) {
      const uint8_t b = bytes[at + 4 + static_cast<size_t>(i)];
      q[static_cast<size_t>(i)] = f == q8::Form::kAvx2 ? static_cast<int8_t>(b) : static_cast<int>(b) - 128;
    }
    blocks.emplace_back(d, q);
  }
  return blocks;
}

constexpr int64_t kRoundingK = 256, kRoundingRows = 5;

// Each block's scale is its largest magnitude / 127 and each value the
// nearest integer (ties to even) of value x 127 / largest, clamped to
// [-127, 127]; no NaN among the values.
TEST(RoundedRows, AreTheNearestIntegersOfTheBlocksScale) {
  if (!eight_bit_rows_here()) GTEST_SKIP() << "no 8-bit products here";
  const std::vector<float> x = rounding_rows(kRoundingK, kRoundingRows, false);
  const auto blocks = rounded_blocks(kRoundingK, kRoundingRows, false);
  ASSERT_EQ(blocks.size(), x.size() / 32);
  for (size_t b = 0; b < blocks.size(); ++b) {
    float amax = 0.0f;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[b * 32 + static_cast<size_t>(i)]));
    const float d = amax / 127.0f;
    uint32_t d_bits = 0;
    std::memcpy(&d_bits, &d, 4);
    EXPECT_EQ(blocks[b].first, d_bits) << "block " << b;
    const float id = amax > 0.0f ? 127.0f / amax : 0.0f;
    for (int i = 0; i < 32; ++i) {
      const float v = x[b * 32 + static_cast<size_t>(i)] * id;
      const long q = std::isnan(v) || std::fabs(v) >= 0x1p31f ? std::numeric_limits<int32_t>::min() : std::lrint(v);
      EXPECT_EQ(blocks[b].second[static_cast<size_t>(i)], std::clamp<long>(q, -127, 127)) << "block " << b << " " << i;
    }
  }
}

// Run only as the child below: rounded_blocks, NaN among the values, in
// hexadecimal.
TEST(RoundedRowsChild, DISABLED_Print) {
  for (const auto& [d, q] : rounded_blocks(kRoundingK, kRoundingRows, true)) {
    std::printf("%08x\n", d);
    for (int v : q) std::printf("%08x\n", static_cast<uint32_t>(v));
  }
}

// The AVX-512 rounding gives the AVX2 rounding's blocks.
TEST(RoundedRows, TheWideFormGivesTheAvx2FormsBlocks) {
  if (!eight_bit_rows_here()) GTEST_SKIP() << "no 8-bit products here";
  const std::string wide = child_words("RoundedRowsChild.DISABLED_Print", nullptr);
  ASSERT_FALSE(wide.empty());
  EXPECT_TRUE(wide == child_words("RoundedRowsChild.DISABLED_Print", "avx2"));
}

}  // namespace
