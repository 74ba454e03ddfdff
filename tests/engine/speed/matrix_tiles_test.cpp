// The Q8_0 products on the matrix tiles (AMX-BF16) against a float64 pass
// over the same roundings: the activation rows and the weight's values
// d x q each rounded to BF16, every product summed in float64, then the
// bias and the activation. The tiles sum in F32, so an output may differ
// from the pass by the F32 roundings of its sum (at most a few units of
// 2^-24 of its products' magnitudes per addition; the bound below allows
// 2^-17 of them) and by the activation's own error; a mislaid block, pair,
// row or column moves it by the size of its products.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/kernels/gemm.h"
#include "core/kernels/gemm_q8.h"
#include "core/kernels/matrix_tiles.h"
#include "core/runtime/compute_alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "kernel_support.hpp"

namespace matrix_tiles_test {

using kernels_test::CpuGraph;
using kernels_test::lcg;
using kernels_test::Q8Weight;
using orvikasr::core_gemm_q8::Form;
using orvikasr::core_gemm_q8::Gelu;
namespace q8 = orvikasr::core_gemm_q8;

// To nearest BF16, ties to even (no NaN here).
double bf16(double v) {
  const auto f = static_cast<float>(v);
  uint32_t u = 0;
  std::memcpy(&u, &f, 4);
  u = (u + 0x7FFF + ((u >> 16) & 1)) & 0xFFFF0000u;
  float r = 0;
  std::memcpy(&r, &u, 4);
  return r;
}

// A weight's values as the tiles take them: [n][k], each d x q rounded.
std::vector<double> tile_weight(const Q8Weight& w) {
  const int64_t k = w.w->ne[0], n = w.w->ne[1], nb = k / 32;
  std::vector<uint8_t> bytes(ggml_nbytes(w.w));
  ggml_backend_tensor_get(w.w, bytes.data(), 0, bytes.size());
  std::vector<double> out(static_cast<size_t>(n * k));
  for (int64_t j = 0; j < n; ++j) {
    for (int64_t b = 0; b < nb; ++b) {
      const uint8_t* blk = bytes.data() + static_cast<size_t>((j * nb + b) * 34);
      uint16_t h = 0;
      std::memcpy(&h, blk, 2);
      const float d = ggml_fp16_to_fp32(h);
      for (int u = 0; u < 32; ++u) {
        out[static_cast<size_t>(j * k + b * 32 + u)] = bf16(d * static_cast<float>(static_cast<int8_t>(blk[2 + u])));
      }
    }
  }
  return out;
}

double activate(double v, Gelu gelu) {
  switch (gelu) {
    case Gelu::kErf:
      return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
    case Gelu::kTanhTable:
      return 0.5 * v * (1.0 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v)));
    case Gelu::kSilu:
      return v / (1.0 + std::exp(-v));
    case Gelu::kNone:
      break;
  }
  return v;
}

// How far an activation's vector form may sit from the float64 one: the
// tanh form reads a table of the half-precision inputs.
double activation_slack(double v, Gelu gelu) {
  if (gelu == Gelu::kNone) return 0.0;
  return (gelu == Gelu::kTanhTable ? 2e-3 : 1e-5) * (1.0 + std::fabs(v));
}

// The products of `rows` (m rows of k, rounded here) with the weight
// values `w` ([n][k]): value (i, j) and the sum of its products' magnitudes.
struct Sums {
  std::vector<double> value, magnitude;
};
Sums products(const std::vector<double>& w, int64_t n, const std::vector<double>& rows, int64_t m, int64_t k) {
  Sums s{std::vector<double>(static_cast<size_t>(m * n)), std::vector<double>(static_cast<size_t>(m * n))};
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      double acc = 0, mag = 0;
      for (int64_t u = 0; u < k; ++u) {
        const double p = rows[static_cast<size_t>(i * k + u)] * w[static_cast<size_t>(j * k + u)];
        acc += p;
        mag += std::fabs(p);
      }
      s.value[static_cast<size_t>(i * n + j)] = acc;
      s.magnitude[static_cast<size_t>(i * n + j)] = mag;
    }
  }
  return s;
}

std::vector<double> rounded(const std::vector<float>& x) {
  std::vector<double> r(x.size());
  for (size_t i = 0; i < x.size(); ++i) r[i] = bf16(x[i]);
  return r;
}

constexpr double kSumSlack = 1.0 / (1 << 17);

// got against want within the slack of each value; counts the misses.
void expect_near(const std::vector<float>& got, const std::vector<double>& want, const std::vector<double>& slack) {
  ASSERT_EQ(got.size(), want.size());
  int misses = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::fabs(got[i] - want[i]) <= slack[i]) continue;
    if (++misses <= 5) ADD_FAILURE() << "value " << i << ": " << got[i] << " against " << want[i];
  }
  EXPECT_EQ(misses, 0);
}

void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
}

// run(1) within the slack of want, and run(3), run(8) with its bits.
template <class Run>
void expect_near_on_threads(const Run& run, const std::vector<double>& want, const std::vector<double>& slack) {
  const std::vector<float> one = run(1);
  expect_near(one, want, slack);
  for (int threads : {3, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    expect_same_bits(run(threads), one);
  }
}

#define SKIP_WITHOUT_TILES() \
  if (!orvikasr::core_matrix_tiles::available()) GTEST_SKIP() << "no matrix tiles on this machine"

// One product per case on 1, 3 and 8 threads: column counts of part panels,
// row counts of part blocks and of an odd count of blocks, a long inner
// dimension (its rows cut into smaller blocks), weights holding -128, a
// row of zeros, each epilogue.
TEST(MatrixTiles, AProductIsTheSumOfItsRoundedValues) {
  SKIP_WITHOUT_TILES();
  struct Case {
    int64_t k, n, m;
    bool bias;
    Gelu gelu;
  };
  const Case cases[] = {{32, 9, 64, false, Gelu::kNone},        {96, 130, 101, true, Gelu::kNone},
                        {1024, 70, 600, true, Gelu::kErf},      {4096, 40, 300, false, Gelu::kNone},
                        {64, 2100, 97, true, Gelu::kTanhTable}, {160, 48, 1001, true, Gelu::kSilu}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " n=" << c.n << " m=" << c.m);
    const Q8Weight w(c.k, c.n, GGML_TYPE_Q8_0, true);
    std::vector<float> x = kernels_test::product_rows(c.k, c.m);
    const std::vector<float> b = lcg(static_cast<uint64_t>(c.n), static_cast<size_t>(c.n), 2.0);
    const Sums s = products(tile_weight(w), c.n, rounded(x), c.m, c.k);
    std::vector<double> want(s.value.size()), slack(s.value.size());
    for (int64_t i = 0; i < c.m; ++i) {
      for (int64_t j = 0; j < c.n; ++j) {
        const auto at = static_cast<size_t>(i * c.n + j);
        const double v = s.value[at] + (c.bias ? b[static_cast<size_t>(j)] : 0.0);
        want[at] = activate(v, c.gelu);
        slack[at] = kSumSlack * s.magnitude[at] + activation_slack(v, c.gelu) + 1e-6;
      }
    }
    auto run = [&](int threads) {
      CpuGraph g(threads);
      ggml_tensor* xt = g.input(GGML_TYPE_F32, {c.k, c.m}, x);
      ggml_tensor* bt = c.bias ? g.input(GGML_TYPE_F32, {c.n}, b) : nullptr;
      ggml_tensor* out = c.gelu == Gelu::kNone ? q8::mul_mat(g.ctx(), w.w, xt, bt, Form::kMatrixTiles)
                                               : q8::mul_mat_gelu(g.ctx(), w.w, xt, bt, Form::kMatrixTiles, c.gelu);
      EXPECT_TRUE(orvikasr::core_gemm::is_product_node(out));
      g.compute(out);
      return CpuGraph::read(out);
    };
    expect_near_on_threads(run, want, slack);
  }
}

// The spacing of BF16 values at v (normal v).
double bf16_step(double v) {
  int e = 0;
  std::frexp(v, &e);
  return std::ldexp(1.0, e - 8);
}

// A feed-forward whose hidden rows go from one product to the other as
// rounded rows only: the float64 pass rounds its hidden values to BF16 as
// well. A hidden value the tiles' F32 sums may put on the other side of a
// rounding's midpoint (its distance from the midpoint within their slack)
// may round the other way, by one step; the outputs' slack takes those
// steps times their weights. Gated too, as silu(gate) x up between the
// products.
TEST(MatrixTiles, AFeedForwardIsItsProductsOverRoundedHiddenRows) {
  SKIP_WITHOUT_TILES();
  struct Case {
    int64_t k, hidden, n, m;
  };
  const Case cases[] = {{96, 160, 40, 101}, {64, 2112, 24, 64}, {256, 512, 70, 333}};
  for (const Case& c : cases) {
    for (bool gated : {false, true}) {
      SCOPED_TRACE(testing::Message() << "k=" << c.k << " hidden=" << c.hidden << " n=" << c.n << " m=" << c.m
                                      << (gated ? " gated" : ""));
      const Q8Weight up(c.k, c.hidden, GGML_TYPE_Q8_0, true), gate(c.k, c.hidden, GGML_TYPE_Q8_0, false);
      const Q8Weight down(c.hidden, c.n, GGML_TYPE_Q8_0, true);
      const std::vector<float> x = lcg(static_cast<uint64_t>(c.m + 3 * c.k), static_cast<size_t>(c.k * c.m), 3.0);
      const std::vector<float> ub = lcg(static_cast<uint64_t>(c.hidden), static_cast<size_t>(c.hidden), 1.0);
      const std::vector<float> db = lcg(static_cast<uint64_t>(c.n + 1), static_cast<size_t>(c.n), 1.0);
      const std::vector<double> xr = rounded(x);
      const Sums u = products(tile_weight(up), c.hidden, xr, c.m, c.k);
      const Sums gs = gated ? products(tile_weight(gate), c.hidden, xr, c.m, c.k) : Sums{};
      std::vector<double> hidden(u.value.size()), step(u.value.size());
      for (size_t i = 0; i < hidden.size(); ++i) {
        double h = 0, err = 0;
        if (gated) {
          const double g = gs.value[i];
          h = activate(g, Gelu::kSilu) * u.value[i];
          err = kSumSlack * (gs.magnitude[i] * 1.1 * std::fabs(u.value[i]) + u.magnitude[i] * std::fabs(g));
        } else {
          const double v = u.value[i] + ub[i % static_cast<size_t>(c.hidden)];
          h = activate(v, Gelu::kErf);
          err = 1.2 * (kSumSlack * u.magnitude[i] + activation_slack(v, Gelu::kErf));
        }
        hidden[i] = bf16(h);
        const double gap = bf16_step(hidden[i]) / 2 - std::fabs(h - hidden[i]);
        step[i] = h != 0 && gap <= err + 1e-6 * std::fabs(h) ? bf16_step(hidden[i]) : 0.0;
      }
      const std::vector<double> dw = tile_weight(down);
      const Sums d = products(dw, c.n, hidden, c.m, c.hidden);
      std::vector<double> want(d.value.size()), slack(d.value.size());
      for (int64_t i = 0; i < c.m; ++i) {
        for (int64_t j = 0; j < c.n; ++j) {
          const auto at = static_cast<size_t>(i * c.n + j);
          double flips = 0;
          for (int64_t v = 0; v < c.hidden; ++v) {
            flips += step[static_cast<size_t>(i * c.hidden + v)] * std::fabs(dw[static_cast<size_t>(j * c.hidden + v)]);
          }
          want[at] = d.value[at] + (gated ? 0.0 : db[static_cast<size_t>(j)]);
          slack[at] = flips + kSumSlack * d.magnitude[at] + 1e-6;
        }
      }
      auto run = [&](int threads) {
        CpuGraph g(threads);
        ggml_tensor* xt = g.input(GGML_TYPE_F32, {c.k, c.m}, x);
        ggml_tensor* out = nullptr;
        if (gated) {
          out = q8::gated_feed_forward(g.ctx(), gate.w, up.w, down.w, xt, Form::kMatrixTiles);
        } else {
          ggml_tensor* ubt = g.input(GGML_TYPE_F32, {c.hidden}, ub);
          ggml_tensor* dbt = g.input(GGML_TYPE_F32, {c.n}, db);
          out = q8::feed_forward(g.ctx(), up.w, ubt, down.w, dbt, xt, Form::kMatrixTiles, Gelu::kErf);
        }
        EXPECT_NE(out, nullptr);
        if (out == nullptr) return std::vector<float>{};
        EXPECT_EQ(out->ne[0], c.n);
        EXPECT_EQ(out->ne[1], c.m);
        g.compute(out);
        return CpuGraph::read(out);
      };
      expect_near_on_threads(run, want, slack);
    }
  }
}

// The builders' own choice: the tiles from kTileMinRows rows, the 8-bit
// form below them, and the 8-bit form at every count for a weight packed
// at load (whose model keeps its bits however it batches its rows).
TEST(MatrixTiles, ProductsOfManyRowsTakeTheTilesUnlessTheWeightIsPacked) {
  SKIP_WITHOUT_TILES();
  EXPECT_EQ(q8::tile_form(q8::kTileMinRows), Form::kMatrixTiles);
  EXPECT_EQ(q8::tile_form(q8::kTileMinRows - 1), q8::form());
  const Q8Weight w(128, 48, GGML_TYPE_Q8_0, false);
  auto product = [&](int64_t m, Form f) {
    CpuGraph g(2);
    ggml_tensor* xt = g.input(GGML_TYPE_F32, {128, m}, lcg(static_cast<uint64_t>(m), static_cast<size_t>(128 * m)));
    ggml_tensor* out = q8::mul_mat(g.ctx(), w.w, xt, nullptr, f);
    g.compute(out);
    return CpuGraph::read(out);
  };
  for (int64_t m : {q8::kTileMinRows - 1, q8::kTileMinRows, int64_t{300}}) {
    SCOPED_TRACE(m);
    const Form taken = m >= q8::kTileMinRows ? Form::kMatrixTiles : q8::form();
    expect_same_bits(product(m, Form::kAuto), product(m, taken));
  }
  const std::vector<float> tiles = product(300, Form::kMatrixTiles);
  const std::vector<float> eight = product(300, q8::form());
  EXPECT_NE(0, std::memcmp(tiles.data(), eight.data(), tiles.size() * sizeof(float))) << "two roundings";
  q8::Packs packs;
  ASSERT_TRUE(packs.add(w.w));
  expect_same_bits(product(300, Form::kAuto), eight);
}

// The tiles load their operands 64 bytes a row: a scheduler's host
// buffers put every tensor of a graph on a cache line of its own, tensors
// of 32 bytes included (ggml's own host buffers put them 32 bytes apart).
TEST(MatrixTiles, ASchedulersComputeBuffersPutEveryTensorOnACacheLine) {
  ggml_backend_ptr cpu(ggml_backend_cpu_init());
  ASSERT_NE(cpu, nullptr);
  ggml_backend_t list[1] = {cpu.get()};
  ggml_backend_sched_ptr sched(orvikasr::core_sched::new_sched(list, nullptr, 1, 64, "test"));
  ASSERT_NE(sched, nullptr);
  ggml_init_params ip{ggml_tensor_overhead() * 64 + ggml_graph_overhead_custom(64, false), nullptr, true};
  ggml_context_ptr ctx(ggml_init(ip));
  ggml_cgraph* graph = ggml_new_graph_custom(ctx.get(), 64, false);
  std::vector<ggml_tensor*> tensors;
  ggml_tensor* x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8);
  ggml_set_input(x);
  tensors.push_back(x);
  for (int i = 0; i < 6; ++i) {
    x = i % 2 == 0 ? ggml_scale(ctx.get(), x, 2.0f) : ggml_add(ctx.get(), x, tensors[tensors.size() - 2]);
    tensors.push_back(x);
  }
  ggml_set_output(x);
  ggml_build_forward_expand(graph, x);
  ASSERT_TRUE(orvikasr::core_sched::alloc_graph(sched.get(), graph, "test"));
  for (size_t i = 0; i < tensors.size(); ++i) {
    ASSERT_NE(tensors[i]->data, nullptr) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(tensors[i]->data) % 64, 0u) << "tensor " << i;
  }
}

}  // namespace matrix_tiles_test
