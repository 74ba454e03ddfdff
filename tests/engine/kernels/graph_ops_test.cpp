// The engine's extra graph operations (and ggml's COL2IM_1D, which the
// vocoder graphs rely on) against torch definitions (fixtures/ops.bin), on
// several CPU threads so that the per-thread splits are exercised.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph-ops/extra_ops.h"
#include "kernel_support.hpp"
#include "testkit/testkit.hpp"

using namespace orvikasr;

namespace {

using kernels_test::CpuGraph;
using kernels_test::lcg;
using kernels_test::max_abs_diff;

const std::vector<float>& graph_expected(const char* key) {
  static const auto f = kernels_test::load_fixture("ops.bin");
  const auto it = f.find(key);
  if (it == f.end()) {
    ADD_FAILURE() << "fixture array missing: " << key;
    static const std::vector<float> empty;
    return empty;
  }
  return it->second.values;
}

// ---------------------------------------------------------------------------
// NORM_AFFINE

TEST(NormAffine, MatchesLayerNorm) {
  for (int threads : {1, 3}) {
    CpuGraph g(threads);
    ggml_tensor* a = g.input(GGML_TYPE_F32, {48, 5}, lcg(21, 5 * 48, 2.0));
    ggml_tensor* w = g.input(GGML_TYPE_F32, {48}, lcg(22, 48));
    ggml_tensor* b = g.input(GGML_TYPE_F32, {48}, lcg(23, 48, 0.5));
    ggml_tensor* out = op_norm_affine(g.ctx(), a, w, b, 1e-5f);
    EXPECT_EQ(out->type, GGML_TYPE_F32);
    EXPECT_TRUE(ggml_are_same_shape(out, a));
    g.compute(out);
    EXPECT_LT(max_abs_diff(CpuGraph::read(out), graph_expected("norm_affine_out")), 2e-5) << threads;
  }
}

// Row widths past the vector loops' ends (16 at a time, then 8, then one by
// one) and a wide one against a float64 LayerNorm.
TEST(NormAffine, EveryWidthMatchesFloat64) {
  for (int n : {5, 61, 1024}) {
    SCOPED_TRACE(n);
    constexpr int kRows = 7;
    const std::vector<float> x = lcg(static_cast<uint64_t>(n), static_cast<size_t>(n) * kRows, 3.0);
    const std::vector<float> w = lcg(31, static_cast<size_t>(n));
    const std::vector<float> b = lcg(32, static_cast<size_t>(n), 0.5);
    std::vector<float> want(x.size());
    for (int r = 0; r < kRows; ++r) {
      double mean = 0, var = 0;
      for (int i = 0; i < n; ++i) mean += x[static_cast<size_t>(r * n + i)];
      mean /= n;
      for (int i = 0; i < n; ++i) var += std::pow(x[static_cast<size_t>(r * n + i)] - mean, 2);
      const double s = 1.0 / std::sqrt(var / n + 1e-5);
      for (int i = 0; i < n; ++i) {
        const size_t at = static_cast<size_t>(r * n + i);
        want[at] = static_cast<float>((x[at] - mean) * s * w[static_cast<size_t>(i)] + b[static_cast<size_t>(i)]);
      }
    }
    CpuGraph g(3);
    ggml_tensor* out = op_norm_affine(g.ctx(), g.input(GGML_TYPE_F32, {n, kRows}, x), g.input(GGML_TYPE_F32, {n}, w),
                                      g.input(GGML_TYPE_F32, {n}, b), 1e-5f);
    g.compute(out);
    EXPECT_LT(max_abs_diff(CpuGraph::read(out), want), 2e-5);
  }
}

TEST(NormAffine, FullShapeScaleUsesItsFirstRowForEveryRow) {
  std::vector<float> w_full = lcg(22, 48);
  const auto other = lcg(60, 48 * 4);
  w_full.insert(w_full.end(), other.begin(), other.end());
  std::vector<float> b_full = lcg(23, 48, 0.5);
  b_full.insert(b_full.end(), other.begin(), other.end());
  CpuGraph g(2);
  ggml_tensor* a = g.input(GGML_TYPE_F32, {48, 5}, lcg(21, 5 * 48, 2.0));
  ggml_tensor* w = g.input(GGML_TYPE_F32, {48, 5}, w_full);
  ggml_tensor* b = g.input(GGML_TYPE_F32, {48, 5}, b_full);
  ggml_tensor* out = op_norm_affine(g.ctx(), a, w, b, 1e-5f);
  g.compute(out);
  EXPECT_LT(max_abs_diff(CpuGraph::read(out), graph_expected("norm_affine_out")), 2e-5);
}

TEST(NormAffineDeath, ContractViolationsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  brelvo::testkit::ScopedEnv quiet("GGML_NO_BACKTRACE", "1");  // no debugger attach in the child
  EXPECT_DEATH(
      {
        CpuGraph g(1);
        ggml_tensor* a = g.input(GGML_TYPE_F32, {512, 10}, {});
        ggml_tensor* w = g.input(GGML_TYPE_F32, {512, 2}, {});
        ggml_tensor* b = g.input(GGML_TYPE_F32, {512}, {});
        op_norm_affine(g.ctx(), a, w, b, 1e-5f);
      },
      "ggml_are_same_shape\\(a, w\\)");
  EXPECT_DEATH(
      {
        CpuGraph g(1);
        ggml_tensor* a = g.input(GGML_TYPE_F32, {4, 2}, std::vector<float>(8, 1.0f));
        ggml_tensor* w = g.input(GGML_TYPE_F32, {4}, std::vector<float>(4, 1.0f));
        g.compute(op_norm_affine(g.ctx(), a, w, w, -1.0f));
      },
      "eps >= 0.0f");
  EXPECT_DEATH(
      {
        CpuGraph g(1);
        ggml_tensor* a = g.input(GGML_TYPE_F16, {4, 2}, std::vector<float>(8, 1.0f));
        ggml_tensor* w = g.input(GGML_TYPE_F32, {4}, std::vector<float>(4, 1.0f));
        g.compute(op_norm_affine(g.ctx(), a, w, w, 1e-5f));
      },
      "fatal error");
}

// ---------------------------------------------------------------------------
// GLU SIGLU (swapped)

TEST(SigluSwapped, GatesTheFirstHalfWithTheSecond) {
  CpuGraph g(1);
  ggml_tensor* a = g.input(GGML_TYPE_F32, {4}, {1, 2, 0, 0});
  ggml_tensor* out = op_siglu_swapped(g.ctx(), a);
  ASSERT_EQ(out->ne[0], 2);
  g.compute(out);
  EXPECT_EQ(CpuGraph::read(out), (std::vector<float>{0.5f, 1.0f}));
}

TEST(SigluSwapped, MatchesTorchGluOnF32AndF16) {
  for (int type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    CpuGraph g(3);
    ggml_tensor* a = g.input(type, {16, 3}, lcg(24, 3 * 16, 4.0));
    ggml_tensor* out = op_siglu_swapped(g.ctx(), a);
    EXPECT_EQ(out->type, type);
    EXPECT_EQ(out->ne[0], 8);
    EXPECT_EQ(out->ne[1], 3);
    g.compute(out);
    // F16 inputs and outputs round to 11 significant bits.
    const double tol = type == GGML_TYPE_F16 ? 1e-2 : 1e-6;
    EXPECT_LT(max_abs_diff(CpuGraph::read(out), graph_expected("siglu_out")), tol) << type;
  }
}

// Rows wider than one vector with a tail, gates out to where e^-g under- and
// overflows, infinities and a NaN: within four roundings of a double pass
// (e^x within 2 ulp, the sum and the quotient one each), NaN kept.
TEST(SigluSwapped, WideRowsStayWithinFourRoundingsOfDoubleAndKeepNaN) {
  constexpr int kHalf = 21;
  std::vector<float> a(2 * kHalf);
  const float gates[] = {-120.0f, -88.5f, -87.0f, -20.0f, -3.0f, -0.5f, 0.0f, 0.25f, 2.0f, 9.0f, 30.0f,
                         90.0f,   100.0f, -1e-3f, 1e-3f,  7.5f,  -7.5f, 0.0f, 0.0f,  1.0f, -1.0f};
  for (int i = 0; i < kHalf; ++i) {
    a[i] = 0.37f * static_cast<float>(i - 10);
    a[kHalf + i] = gates[i];
  }
  a[kHalf + 17] = std::numeric_limits<float>::infinity();
  a[kHalf + 18] = -std::numeric_limits<float>::infinity();
  a[kHalf + 6] = std::numeric_limits<float>::quiet_NaN();
  CpuGraph g(2);
  ggml_tensor* out = op_siglu_swapped(g.ctx(), g.input(GGML_TYPE_F32, {2 * kHalf}, a));
  g.compute(out);
  const std::vector<float> y = CpuGraph::read(out);
  ASSERT_EQ(y.size(), static_cast<size_t>(kHalf));
  for (int i = 0; i < kHalf; ++i) {
    const double gate = a[kHalf + i];
    if (std::isnan(gate)) {
      EXPECT_TRUE(std::isnan(y[i])) << i;
      continue;
    }
    const double want = a[i] / (1.0 + std::exp(-gate));
    const double ulp = std::numeric_limits<float>::epsilon() * std::fabs(want);
    EXPECT_NEAR(y[i], want, 4.0 * ulp + 1e-30) << "gate " << gate;
  }
}

TEST(SigluSwapped, OddWidthDropsTheLastValue) {
  CpuGraph g(1);
  ggml_tensor* a = g.input(GGML_TYPE_F32, {5}, {2, -1, 0, 0, 9});
  ggml_tensor* out = op_siglu_swapped(g.ctx(), a);
  ASSERT_EQ(out->ne[0], 2);
  g.compute(out);
  const auto y = CpuGraph::read(out);
  EXPECT_FLOAT_EQ(y[0], 1.0f);   // 2 * sigmoid(0)
  EXPECT_FLOAT_EQ(y[1], -0.5f);  // -1 * sigmoid(0)
}

// ---------------------------------------------------------------------------
// AA_SNAKE_BETA

ggml_tensor* snake_node(CpuGraph& g, int T, int C, std::vector<float> x, std::vector<float> la, std::vector<float> lb,
                        int taps = 12) {
  ggml_tensor* xt = g.input(GGML_TYPE_F32, {T, C}, std::move(x));
  ggml_tensor* a = g.input(GGML_TYPE_F32, {C}, std::move(la));
  ggml_tensor* b = g.input(GGML_TYPE_F32, {C}, std::move(lb));
  ggml_tensor* up = g.input(GGML_TYPE_F32, {taps}, lcg(28, static_cast<size_t>(taps), 0.25));
  ggml_tensor* down = g.input(GGML_TYPE_F32, {taps}, lcg(29, static_cast<size_t>(taps), 0.25));
  return op_aa_snake_beta(g.ctx(), xt, a, b, up, down);
}

TEST(AaSnakeBeta, MatchesUpsampledSnakeAndDecimation) {
  for (int threads : {1, 2, 4}) {
    CpuGraph g(threads);
    ggml_tensor* out = snake_node(g, 37, 3, lcg(25, 3 * 37), lcg(26, 3, 0.5), lcg(27, 3, 0.5));
    EXPECT_EQ(out->type, GGML_TYPE_F32);
    EXPECT_EQ(out->ne[0], 37);
    EXPECT_EQ(out->ne[1], 3);
    g.compute(out);
    EXPECT_LT(max_abs_diff(CpuGraph::read(out), graph_expected("snake_out")), 1e-5) << threads;
  }
}

TEST(AaSnakeBeta, SingleSamplePerChannel) {
  CpuGraph g(2);
  ggml_tensor* out = snake_node(g, 1, 2, lcg(31, 2), {0, 0}, {0, 0});
  g.compute(out);
  EXPECT_LT(max_abs_diff(CpuGraph::read(out), graph_expected("snake_t1_out")), 1e-5);
}

TEST(AaSnakeBetaDeath, EightTapFilterAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  brelvo::testkit::ScopedEnv quiet("GGML_NO_BACKTRACE", "1");  // no debugger attach in the child
  EXPECT_DEATH(
      {
        CpuGraph g(1);
        g.compute(snake_node(g, 4, 1, std::vector<float>(4), {0}, {0}, 8));
      },
      "aa_snake_beta currently requires K=12 taps");
}

// ---------------------------------------------------------------------------
// DEPTHWISE_TIME

struct DepthwiseCase {
  int64_t C, T, K;
  int left, right;
  bool bias;
};

// Channel counts past the vector width and the block of 64, centred and
// causal borders, no borders (frames that bring their own lead), a tap count
// above the frame count, a single tap, and kernels long enough for smaller
// channel blocks (100 taps) and for taps read in place (600).
const DepthwiseCase kDepthwiseCases[] = {
    {67, 11, 9, 4, 4, true}, {130, 5, 9, 8, 0, false}, {1024, 20, 9, 0, 0, true},   {8, 3, 3, 1, 1, false},
    {64, 7, 1, 0, 0, true},  {200, 6, 11, 5, 5, true}, {90, 30, 100, 50, 49, true}, {20, 40, 600, 300, 299, false},
};

std::vector<float> depthwise_run(const DepthwiseCase& c, int threads) {
  CpuGraph g(threads);
  ggml_tensor* x = g.input(GGML_TYPE_F32, {c.C, c.T}, lcg(41, static_cast<size_t>(c.C * c.T), 2.0));
  ggml_tensor* w = g.input(GGML_TYPE_F32, {c.K, c.C}, lcg(42, static_cast<size_t>(c.K * c.C)));
  ggml_tensor* b = c.bias ? g.input(GGML_TYPE_F32, {c.C}, lcg(43, static_cast<size_t>(c.C), 0.5)) : nullptr;
  ggml_tensor* out = op_depthwise_time(g.ctx(), x, w, b, c.left, c.right);
  EXPECT_EQ(out->ne[0], c.C);
  EXPECT_EQ(out->ne[1], c.T + c.left + c.right - c.K + 1);
  g.compute(out);
  return CpuGraph::read(out);
}

TEST(DepthwiseTime, MatchesFloat64AtEveryBorderAndGivesTheSameBitsOnAnyThreadCount) {
  for (const DepthwiseCase& c : kDepthwiseCases) {
    SCOPED_TRACE(testing::Message() << "C " << c.C << " T " << c.T << " K " << c.K << " left " << c.left);
    const std::vector<float> x = lcg(41, static_cast<size_t>(c.C * c.T), 2.0);
    const std::vector<float> w = lcg(42, static_cast<size_t>(c.K * c.C));
    const std::vector<float> b = lcg(43, static_cast<size_t>(c.C), 0.5);
    const int64_t t_out = c.T + c.left + c.right - c.K + 1;
    const size_t n_out = static_cast<size_t>(c.C * t_out);
    std::vector<double> want(n_out), bound(n_out);
    for (int64_t t = 0; t < t_out; ++t) {
      for (int64_t ch = 0; ch < c.C; ++ch) {
        double sum = 0.0, magnitude = 0.0;
        for (int64_t k = 0; k < c.K; ++k) {
          const int64_t src = t + k - c.left;
          if (src < 0 || src >= c.T) continue;
          const double term =
              static_cast<double>(w[static_cast<size_t>(ch * c.K + k)]) * x[static_cast<size_t>(src * c.C + ch)];
          sum += term;
          magnitude += std::fabs(term);
        }
        const double bias = c.bias ? b[static_cast<size_t>(ch)] : 0.0;
        const size_t at = static_cast<size_t>(t * c.C + ch);
        want[at] = sum + bias;
        // One rounding of each of the K fused multiply-adds and of the bias.
        bound[at] = (static_cast<double>(c.K) * magnitude + std::fabs(sum + bias)) * 0x1p-24 + 1e-30;
      }
    }
    const std::vector<float> one = depthwise_run(c, 1);
    ASSERT_EQ(one.size(), n_out);
    for (size_t i = 0; i < n_out; ++i) ASSERT_LE(std::fabs(one[i] - want[i]), bound[i]) << "output " << i;
    for (int threads : {3, 8}) EXPECT_EQ(depthwise_run(c, threads), one) << threads;
  }
}

// Run only as the child below: the outputs of every case, in hexadecimal.
TEST(DepthwiseTimeChild, DISABLED_Print) {
  for (const DepthwiseCase& c : kDepthwiseCases) {
    for (float v : depthwise_run(c, 2)) {
      uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      std::printf("%08x\n", bits);
    }
  }
}

// What this binary prints when started again with the kernels capped at
// `isa` and `args`; `rc`, when given, takes the shell's exit status.
std::string rerun_output(const char* isa, const std::string& args, int* rc = nullptr) {
  return brelvo::testkit::run_this_binary_again(std::string("ORVIKASR_CPU_ISA=") + isa, args, rc);
}

// The form without vector instructions gives the bits of the vector form:
// this binary started again with the kernels capped at plain x86-64.
TEST(DepthwiseTime, ThePlainFormGivesTheVectorFormsBits) {
  const auto outputs = [](const char* isa) {
    return rerun_output(isa,
                        "--gtest_also_run_disabled_tests --gtest_filter=DepthwiseTimeChild.DISABLED_Print"
                        " 2>/dev/null | grep -E '^[0-9a-f]{8}$'");
  };
  const std::string plain = outputs("baseline");
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain, outputs("avx2"));
}

// ---------------------------------------------------------------------------
// GELU, tanh form

// Every half-precision value (infinities and NaNs among them), the midpoints
// between neighbours (which round either way), the floats around -10 and 10
// and a tail shorter than a vector: ggml_gelu's bits, on 1 and 3 threads.
TEST(GeluTanh, GivesGgmlsBitsOnEveryHalfInputAndBetween) {
  std::vector<float> x;
  for (uint32_t h = 0; h < (1u << 16); ++h) x.push_back(ggml_fp16_to_fp32(static_cast<ggml_fp16_t>(h)));
  for (uint32_t h = 0; h + 1 < (1u << 16); h += 7) {
    const float a = x[h], b = x[h + 1];
    if (std::isfinite(a) && std::isfinite(b)) x.push_back(0.5f * (a + b));
  }
  for (float edge : {-10.0f, 10.0f}) {
    float v = edge;
    for (int i = 0; i < 4; ++i) v = std::nextafter(v, -20.0f);
    for (int i = 0; i < 9; ++i, v = std::nextafter(v, 20.0f)) x.push_back(v);
  }
  x.resize(x.size() / 8 * 8 + 5, 0.3f);
  const auto bits = [](const std::vector<float>& v) {
    std::vector<uint32_t> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      if (std::isnan(v[i])) {
        out[i] = 0x7fc00000u;  // any NaN
      } else {
        std::memcpy(&out[i], &v[i], sizeof(uint32_t));
      }
    }
    return out;
  };
  const int64_t n = static_cast<int64_t>(x.size());
  CpuGraph ref(1);
  ggml_tensor* want = ggml_gelu(ref.ctx(), ref.input(GGML_TYPE_F32, {n}, x));
  ref.compute(want);
  const std::vector<uint32_t> expected = bits(CpuGraph::read(want));
  for (int threads : {1, 3}) {
    CpuGraph g(threads);
    ggml_tensor* got = op_gelu_tanh(g.ctx(), g.input(GGML_TYPE_F32, {n}, x));
    ASSERT_NE(got->op, GGML_OP_UNARY) << "the node fell back to ggml's";
    g.compute(got);
    const std::vector<uint32_t> actual = bits(CpuGraph::read(got));
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) ASSERT_EQ(actual[i], expected[i]) << "x = " << x[i] << ", " << threads;
  }
}

// The test above in this binary started again with the kernels capped at
// plain x86-64, for the form without vector instructions.
TEST(GeluTanh, ThePlainFormGivesGgmlsBitsToo) {
  int rc = -1;
  const std::string out =
      rerun_output("baseline", "--gtest_filter=GeluTanh.GivesGgmlsBitsOnEveryHalfInputAndBetween 2>&1", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// F16 store

// A run of values of every kind (halves' range and beyond it, subnormals,
// ties, NaN) into a view in the middle of a larger half-precision store, on
// 1 and 3 threads: ggml_cpy's bits in the view, the values around it kept.
TEST(StoreF16, GivesGgmlCopysBitsAndTouchesNothingAroundTheView) {
  std::vector<float> src = lcg(41, 6 * 37, 70000.0);
  const float specials[] = {0.0f,
                            -0.0f,
                            65504.0f,
                            65520.0f,
                            -65536.0f,
                            6e-8f,
                            3e-8f,
                            -1e-7f,
                            1.0009765625f,
                            1.00048828125f,
                            std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
  for (size_t i = 0; i < std::size(specials); ++i) src[i * 7] = specials[i];
  const int64_t n = static_cast<int64_t>(src.size());
  const int64_t before = 13, after = 29;
  const auto run = [&](int threads, bool ours) {
    CpuGraph g(threads);
    // The store lives in a host buffer of its own, as a cache does.
    ggml_init_params params = {ggml_tensor_overhead(), nullptr, true};
    ggml_context* own = ggml_init(params);
    ggml_tensor* store = ggml_new_tensor_1d(own, GGML_TYPE_F16, before + n + after);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(own, g.backend());
    const std::vector<ggml_fp16_t> old(static_cast<size_t>(before + n + after), ggml_fp32_to_fp16(0.25f));
    ggml_backend_tensor_set(store, old.data(), 0, ggml_nbytes(store));
    ggml_tensor* x = g.input(GGML_TYPE_F32, {6, n / 6}, src);
    ggml_tensor* view = ggml_view_1d(g.ctx(), store, ggml_nelements(x), before * sizeof(ggml_fp16_t));
    ggml_tensor* out = ours ? op_store_f16(g.ctx(), x, view) : ggml_cpy(g.ctx(), x, view);
    if (ours) {
      EXPECT_NE(out->op, GGML_OP_CPY) << "the node fell back to ggml's copy";
    }
    g.compute(out);
    std::vector<uint16_t> bits(static_cast<size_t>(ggml_nelements(store)));
    ggml_backend_tensor_get(store, bits.data(), 0, ggml_nbytes(store));
    ggml_backend_buffer_free(buffer);
    ggml_free(own);
    return bits;
  };
  const std::vector<uint16_t> want = run(1, false);
  for (int64_t i = 0; i < before; ++i) ASSERT_EQ(want[static_cast<size_t>(i)], 0x3400) << i;  // 0.25
  {
    // A store not yet in host memory (the graph's allocator places it) gets ggml's copy.
    CpuGraph g(1);
    ggml_tensor* unplaced = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F16, n);
    EXPECT_EQ(op_store_f16(g.ctx(), g.input(GGML_TYPE_F32, {n}, src), unplaced)->op, GGML_OP_CPY);
  }
  for (int threads : {1, 3}) EXPECT_EQ(run(threads, true), want) << threads;
}

// A pass's new rows into a cache as attention writes them: the source the
// heads of joined rows ([hd, heads, T] with the tokens' stride, permuted to
// [hd, T, heads]), the store a window of rows of one layer of a larger
// cache [hd, rows, heads, layers]. On 1 and 3 threads, F16 and F32 stores:
// ggml_cpy's bits in the window, every value outside it kept.
TEST(StoreRows, GivesGgmlCopysBitsThroughBothStridesAndKeepsTheRest) {
  const int64_t hd = 8, heads = 3, tokens = 5, joined = 40;  // 24 of the joined row's 40 values are these heads
  const int64_t rows = 11, layers = 2, at_row = 4, layer = 1;
  std::vector<float> src = lcg(43, static_cast<size_t>(joined * tokens), 70000.0);
  src[3] = 65520.0f;  // rounds to infinity in half precision
  src[9] = 1.00048828125f;  // a tie
  src[17] = std::numeric_limits<float>::quiet_NaN();
  for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_F32}) {
    const auto run = [&](int threads, bool ours) {
      CpuGraph g(threads);
      ggml_init_params params = {ggml_tensor_overhead(), nullptr, true};
      ggml_context* own = ggml_init(params);
      ggml_tensor* cache = ggml_new_tensor_4d(own, type, hd, rows, heads, layers);
      ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(own, g.backend());
      std::vector<uint8_t> old(ggml_nbytes(cache));
      for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 7 + 1);
      ggml_backend_tensor_set(cache, old.data(), 0, old.size());
      ggml_tensor* x = g.input(GGML_TYPE_F32, {joined, tokens}, src);
      ggml_tensor* h = ggml_view_3d(g.ctx(), x, hd, heads, tokens, hd * sizeof(float), x->nb[1], 2 * hd * sizeof(float));
      ggml_tensor* fresh = ggml_permute(g.ctx(), h, 0, 2, 1, 3);
      ggml_tensor* view = ggml_view_4d(g.ctx(), cache, hd, tokens, heads, 1, cache->nb[1], cache->nb[2], cache->nb[3],
                                       layer * cache->nb[3] + at_row * cache->nb[1]);
      ggml_tensor* out = ours ? op_store_rows(g.ctx(), fresh, view) : ggml_cpy(g.ctx(), fresh, view);
      if (ours) {
        EXPECT_NE(out->op, GGML_OP_CPY) << "the node fell back to ggml's copy";
      }
      g.compute(out);
      std::vector<uint8_t> bytes(ggml_nbytes(cache));
      ggml_backend_tensor_get(cache, bytes.data(), 0, bytes.size());
      ggml_backend_buffer_free(buffer);
      ggml_free(own);
      return std::make_pair(bytes, old);
    };
    const auto [want, old] = run(1, false);
    ASSERT_NE(want, old);
    for (int threads : {1, 3}) EXPECT_EQ(run(threads, true).first, want) << ggml_type_name(type) << ", " << threads;
  }
  // Operands of other shapes or types get ggml's copy.
  CpuGraph g(1);
  ggml_tensor* unplaced = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F16, 4, 6);
  EXPECT_EQ(op_store_rows(g.ctx(), g.input(GGML_TYPE_F32, {4, 6}, lcg(1, 24)), unplaced)->op, GGML_OP_CPY);
}

// ---------------------------------------------------------------------------
// COL2IM_1D (ggml's own operation)

TEST(Col2Im1d, MatchesTorchFold) {
  for (int threads : {1, 3}) {
    CpuGraph g(threads);
    ggml_tensor* cols = g.input(GGML_TYPE_F32, {2 * 5, 7}, lcg(30, 7 * 2 * 5));
    ggml_tensor* out = ggml_col2im_1d(g.ctx(), cols, 3, 2, 2);
    ASSERT_EQ(out->ne[0], 19);
    ASSERT_EQ(out->ne[1], 2);
    g.compute(out);
    EXPECT_LT(max_abs_diff(CpuGraph::read(out), graph_expected("col2im_out")), 1e-6) << threads;
  }
}

TEST(Col2Im1d, OverlapCountsOfUnitColumns) {
  CpuGraph g(2);
  ggml_tensor* cols = g.input(GGML_TYPE_F32, {3, 4}, std::vector<float>(12, 1.0f));
  ggml_tensor* out = ggml_col2im_1d(g.ctx(), cols, 1, 1, 0);
  g.compute(out);
  EXPECT_EQ(CpuGraph::read(out), (std::vector<float>{1, 2, 3, 3, 2, 1}));
}

TEST(Col2Im1d, HalfPrecisionColumnsKeepTheirType) {
  for (int type : {GGML_TYPE_F16, GGML_TYPE_BF16}) {
    CpuGraph g(2);
    ggml_tensor* cols = g.input(type, {2 * 5, 7}, lcg(30, 7 * 2 * 5));
    ggml_tensor* out = ggml_col2im_1d(g.ctx(), cols, 3, 2, 2);
    EXPECT_EQ(out->type, type);
    g.compute(out);
    EXPECT_LT(max_abs_diff(CpuGraph::read(out), graph_expected("col2im_out")), type == GGML_TYPE_F16 ? 5e-3 : 3e-2);
  }
}

TEST(Col2Im1dDeath, IntegerColumnsAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  brelvo::testkit::ScopedEnv quiet("GGML_NO_BACKTRACE", "1");  // no debugger attach in the child
  EXPECT_DEATH(
      {
        CpuGraph g(1);
        ggml_tensor* cols = g.input(GGML_TYPE_I32, {3, 4}, {});
        ggml_col2im_1d(g.ctx(), cols, 1, 1, 0);
      },
      "GGML_TYPE_F32");
}

}  // namespace
