// The shared blocks of the engine give the same bits at every thread count
// and node by node: the products (the engine's tiled and single-row nodes
// and ggml's own product for every weight type the families load, and on
// the weights the CPU's repacking buffer rearranges), the
// attention forms (the fused CPU nodes, ggml's fused kernel for many
// queries and for one query over a long cache, the explicit form) and the
// convolutions (the engine's F32 nodes, ggml's gathered, depthwise and
// transposed ones). One row per kernel form; a new form joins its table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/files/gguf_loader.h"
#include "core/kernels/attention.h"
#include "core/kernels/conv2d.h"
#include "core/kernels/gemm.h"
#include "core/kernels/gemm_q8.h"
#include "core/kernels/graph_conv.h"
#include "core/kernels/matvec.h"
#include "core/kernels/simd_math.h"
#include "engine/kit/thread_table.hpp"
#include "ggml.h"

namespace {

using thread_table::BlockCase;
using thread_table::BlockGraph;
using thread_table::graph_case;

// ---------------------------------------------------------------------------
// Products

struct ProductShape {
  ggml_type type;
  int64_t k, n, m;  // weight [k, n], activations [k, m]
};

std::string shape_name(const char* what, const ProductShape& s) {
  return std::string(what) + " " + ggml_type_name(s.type) + " k=" + std::to_string(s.k) + " n=" + std::to_string(s.n) +
         " m=" + std::to_string(s.m);
}

// ggml's repacking reports each weight it rearranges at its debug level:
// the scope keeps those lines out of the test's output.
void drop_debug_lines(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_DEBUG && level != GGML_LOG_LEVEL_CONT) std::fputs(text, stderr);
}
struct QuietRepacking {
  QuietRepacking() { ggml_log_set(drop_debug_lines, nullptr); }
  ~QuietRepacking() { ggml_log_set(nullptr, nullptr); }
  QuietRepacking(const QuietRepacking&) = delete;
  QuietRepacking& operator=(const QuietRepacking&) = delete;
};

TEST(ProductsThreads, EveryFormGivesTheSameBitsAtEveryThreadCount) {
  std::vector<BlockCase> cases;
  // The tiled node: partial column tiles, two row blocks (m > 512), the
  // wide tiles (many columns) and every weight type it converts.
  const ProductShape tiled[] = {{GGML_TYPE_Q8_0, 96, 130, 37},
                                {GGML_TYPE_Q8_0, 64, 2100, 20},
                                {GGML_TYPE_F16, 64, 64, 600},
                                {GGML_TYPE_F32, 160, 70, 16},
                                {GGML_TYPE_BF16, 32, 200, 41}};
  for (const ProductShape& s : tiled) {
    cases.push_back(graph_case(shape_name("tiled node", s), [s](BlockGraph& g) {
      ggml_tensor* w = g.weight(s.type, {s.k, s.n}, 11, 0.5);
      ggml_tensor* x = g.input({s.k, s.m}, 12);
      EXPECT_TRUE(orvikasr::core_gemm::applies(w, x));
      return orvikasr::core_gemm::mul_mat(g.ctx(), w, x);
    }));
  }
  cases.push_back(graph_case("tiled node with its bias", [](BlockGraph& g) {
    ggml_tensor* w = g.weight(GGML_TYPE_Q8_0, {96, 130}, 13, 0.5);
    ggml_tensor* b = g.weight(GGML_TYPE_F32, {130}, 14);
    return orvikasr::core_gemm::mul_mat_bias(g.ctx(), w, b, g.input({96, 600}, 15));
  }));
  // The 8-bit products of Q8_0 weights in every form the machine has (the
  // tiled node above takes the widest).
  using orvikasr::core_gemm_q8::Form;
  for (int f = static_cast<int>(Form::kAvx2); f <= static_cast<int>(orvikasr::core_gemm_q8::form()); ++f) {
    if (f == static_cast<int>(Form::kAvxVnni) && !orvikasr::core_simd_math::cpu_has_avx_vnni()) continue;
    cases.push_back(graph_case("8-bit products form " + std::to_string(f), [f](BlockGraph& g) {
      ggml_tensor* w = g.weight(GGML_TYPE_Q8_0, {160, 200}, 24, 0.5);
      ggml_tensor* b = g.weight(GGML_TYPE_F32, {200}, 25);
      return orvikasr::core_gemm_q8::mul_mat(g.ctx(), w, g.input({160, 530}, 26), b, static_cast<Form>(f));
    }));
  }
  // Thousands of rows: the broad tiles (rows cut finer, wider columns); a
  // half-precision weight, since Q8_0 takes the 8-bit products.
  cases.push_back(graph_case("tiled node over many rows", [](BlockGraph& g) {
    ggml_tensor* w = g.weight(GGML_TYPE_F16, {32, 384}, 20, 0.5);
    ggml_tensor* b = g.weight(GGML_TYPE_F32, {384}, 21);
    return orvikasr::core_gemm::mul_mat_bias(g.ctx(), w, b, g.input({32, 2100}, 22));
  }));
  cases.push_back(graph_case("tiled node with its bias and GELU", [](BlockGraph& g) {
    ggml_tensor* w = g.weight(GGML_TYPE_Q8_0, {96, 130}, 13, 0.5);
    ggml_tensor* b = g.weight(GGML_TYPE_F32, {130}, 14);
    return orvikasr::core_gemm::mul_mat_bias_gelu(g.ctx(), w, b, g.input({96, 600}, 15));
  }));
  cases.push_back(graph_case("tiled node over two activations", [](BlockGraph& g) {
    return orvikasr::core_gemm::product(g.ctx(), g.input({72, 90}, 16), g.input({72, 300}, 17));
  }));
  // The single-row node of decoding: a row count that four does not divide
  // and one that leaves short chunks on eight threads.
  for (int64_t n : {1000, 999, 40}) {
    cases.push_back(graph_case("single-row node n=" + std::to_string(n), [n](BlockGraph& g) {
      ggml_tensor* w = g.weight(GGML_TYPE_Q8_0, {256, n}, 18, 0.5);
      ggml_tensor* x = g.input({256, 1}, 19);
      return orvikasr::core_matvec::mul_mat(g.ctx(), w, x);
    }));
  }
  // ggml's own product: the weight types the families load, one row (the
  // decoder's step), a few rows (below the tiled node) and many (ggml's
  // tiled kernels where the node does not apply).
  const ggml_type types[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0,
                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K,
                             GGML_TYPE_Q6_K, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K};
  for (ggml_type t : types) {
    for (int64_t m : {1, 5, 64}) {
      const ProductShape s{t, 512, 96, m};
      cases.push_back(graph_case(shape_name("ggml product", s), [s](BlockGraph& g) {
        ggml_tensor* w = g.weight(s.type, {s.k, s.n}, 20, 0.5);
        return ggml_mul_mat(g.ctx(), w, g.input({s.k, s.m}, 21));
      }));
    }
  }
  // Weights in the CPU's repacking buffer (the loaders that take it place
  // every weight it accepts there): each type it rearranges on this
  // machine; one interleaved block of rows and rows whose shares per thread
  // are not whole blocks; one activation row and three (the single-row
  // kernel alone), seven (the four-row kernel and the single-row tail),
  // many, and several planes.
  const QuietRepacking quiet;
  ggml_backend_buffer_type_t repack = thread_table::cpu_extra_buffer_type("CPU_REPACK");
  ASSERT_NE(repack, nullptr);
  ASSERT_TRUE(orvikasr::core_gguf::repack_buft_accepts(GGML_TYPE_Q4_0, 512, 96)) << "no repacked product to check";
  for (ggml_type t : {GGML_TYPE_Q4_0, GGML_TYPE_Q4_K, GGML_TYPE_IQ4_NL, GGML_TYPE_MXFP4, GGML_TYPE_Q2_K}) {
    for (int64_t n : {8, 200}) {
      if (!orvikasr::core_gguf::repack_buft_accepts(t, 512, n)) continue;
      for (int64_t m : {1, 3, 7, 64}) {
        for (int64_t planes : {1, 3}) {
          if (planes > 1 && m != 7) continue;
          const ProductShape s{t, 512, n, m};
          cases.push_back(graph_case(shape_name("repacked weight", s) + " planes=" + std::to_string(planes),
                                     [s, repack, planes](BlockGraph& g) {
                                       ggml_tensor* w = g.weight_in(repack, s.type, {s.k, s.n}, 24, 0.5);
                                       return ggml_mul_mat(g.ctx(), w, g.input({s.k, s.m, planes}, 25));
                                     }));
        }
      }
    }
  }
  // Batched products of activations, as the explicit attention makes them.
  for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    cases.push_back(graph_case(std::string("batched activations ") + ggml_type_name(t), [t](BlockGraph& g) {
      ggml_tensor* a = g.input(t, {64, 300, 4}, thread_table::values(22, 64 * 300 * 4));
      ggml_tensor* b = g.input({64, 70, 4}, 23);
      return ggml_mul_mat(g.ctx(), a, b);
    }));
  }
  thread_table::expect_same_bits_in_every_mode(cases);
}

// The table above holds only if the repacked rows are the product at all:
// each repacked type gives the product of the same weight in a plain
// buffer. Both quantise the activations to the same Q8 blocks and sum the
// same integer products within a block; only the float sum over the blocks
// (k / 32 of them at most) is taken in another order, with the block
// scales multiplied in another order too. So the two differ by at most
// (blocks + 2) float roundings of the sum of the terms' magnitudes, which
// is below k / 2 here (weights in [-0.5, 0.5], activations in [-1, 1]); a
// misread layout misses by the size of the result itself.
TEST(ProductsThreads, RepackedWeightsGiveThePlainProduct) {
  const QuietRepacking quiet;
  ggml_backend_buffer_type_t repack = thread_table::cpu_extra_buffer_type("CPU_REPACK");
  ASSERT_NE(repack, nullptr);
  constexpr int64_t k = 512, n = 96;
  ASSERT_TRUE(orvikasr::core_gguf::repack_buft_accepts(GGML_TYPE_Q4_0, k, n)) << "no repacked product to check";
  const double bound = (k / 32 + 2) * double(std::numeric_limits<float>::epsilon()) * (k / 2.0);
  for (ggml_type t : {GGML_TYPE_Q4_0, GGML_TYPE_Q4_K, GGML_TYPE_IQ4_NL, GGML_TYPE_MXFP4, GGML_TYPE_Q2_K}) {
    if (!orvikasr::core_gguf::repack_buft_accepts(t, k, n)) continue;
    for (int64_t m : {1, 7, 64}) {
      SCOPED_TRACE(shape_name("repacked weight", {t, k, n, m}));
      std::vector<float> got[2];
      for (int form = 0; form < 2; ++form) {
        BlockGraph g(thread_table::RunMode{4, false});
        ggml_tensor* w = form == 0 ? g.weight(t, {k, n}, 26, 0.5) : g.weight_in(repack, t, {k, n}, 26, 0.5);
        got[form] = g.compute(ggml_mul_mat(g.ctx(), w, g.input({k, m}, 27)));
      }
      ASSERT_EQ(got[0].size(), got[1].size());
      double worst = 0.0;
      for (size_t i = 0; i < got[0].size(); ++i) worst = std::max(worst, std::fabs(double(got[0][i]) - got[1][i]));
      EXPECT_LE(worst, bound);
    }
  }
  // A type the buffer does not rearrange here (Q8_0 on x86) is left
  // unmarked, and setting it would dereference the missing mark: the kit
  // refuses it instead of crashing.
  for (ggml_type t : {GGML_TYPE_Q8_0, GGML_TYPE_F16}) {
    if (orvikasr::core_gguf::repack_buft_accepts(t, k, n)) continue;
    BlockGraph g(thread_table::RunMode{1, false});
    EXPECT_THROW(g.weight_in(repack, t, {k, n}, 26, 0.5), std::runtime_error) << ggml_type_name(t);
  }
}

// ---------------------------------------------------------------------------
// Attention

// A causal mask [len_k, len_q] in F16 (ggml's fused kernel reads F16 masks).
std::vector<float> causal_mask(int64_t len_k, int64_t len_q) {
  std::vector<float> m(static_cast<size_t>(len_k * len_q), 0.0f);
  for (int64_t i = 0; i < len_q; ++i) {
    for (int64_t j = 0; j < len_k; ++j) {
      if (j > i + (len_k - len_q)) m[static_cast<size_t>(i * len_k + j)] = -INFINITY;
    }
  }
  return m;
}

TEST(AttentionThreads, EveryFormGivesTheSameBitsAtEveryThreadCount) {
  constexpr int64_t hd = 64, heads = 4;
  std::vector<BlockCase> cases;
  for (int64_t n : {37, 300}) {
    for (bool flash : {true, false}) {
      cases.push_back(
          graph_case("encoder self-attention " + std::string(flash ? "fused" : "explicit") + " n=" + std::to_string(n),
                     [n, flash](BlockGraph& g) {
                       ggml_tensor* q = g.input({hd * heads, n}, 31);
                       ggml_tensor* k = g.input({hd * heads, n}, 32);
                       ggml_tensor* v = g.input({hd * heads, n}, 33);
                       return orvikasr::core_attention::encoder_self_attention(g.ctx(), q, k, v, nullptr, hd, heads,
                                                                               0.125f, flash);
                     }));
    }
    cases.push_back(graph_case("fused encoder attention node n=" + std::to_string(n), [n](BlockGraph& g) {
      ggml_tensor* q = g.input({hd * heads, n}, 34);
      ggml_tensor* k = g.input({hd * heads, n}, 35);
      ggml_tensor* v = g.input({hd * heads, n}, 36);
      ggml_tensor* mask = g.input(GGML_TYPE_F16, {n, n}, causal_mask(n, n));
      EXPECT_TRUE(orvikasr::core_attention::fused_encoder_attention_applies(q, k, v, mask, hd, heads));
      return orvikasr::core_attention::fused_encoder_attention(g.ctx(), q, k, v, mask, hd, heads, 0.125f);
    }));
  }
  cases.push_back(graph_case("fused attention node, grouped F16 keys", [](BlockGraph& g) {
    ggml_tensor* q = g.input({hd, 90, heads}, 37);
    ggml_tensor* k = g.input(GGML_TYPE_F16, {hd, 120, 2}, thread_table::values(38, hd * 120 * 2));
    ggml_tensor* v = g.input(GGML_TYPE_F16, {hd, 120, 2}, thread_table::values(39, hd * 120 * 2));
    ggml_tensor* mask = g.input(GGML_TYPE_F32, {120, 90}, causal_mask(120, 90));
    EXPECT_TRUE(orvikasr::core_attention::fused_attention_applies(q, k, v, mask));
    return orvikasr::core_attention::fused_attention(g.ctx(), q, k, v, mask, 0.125f);
  }));
  for (int32_t reach : {-1, 16}) {
    cases.push_back(graph_case(
        "fused attention node with relative positions, reach " + std::to_string(reach), [reach](BlockGraph& g) {
          const int64_t n = 200;
          ggml_tensor* q = g.input({hd, n, heads}, 40);
          ggml_tensor* k = g.input({hd, n, heads}, 41);
          ggml_tensor* v = g.input({hd, n, heads}, 42);
          ggml_tensor* qp = g.input({hd, n, heads}, 43);
          ggml_tensor* pos = g.input({hd, 2 * n - 1, heads}, 44);
          EXPECT_TRUE(orvikasr::core_attention::fused_rel_attention_applies(q, k, v, nullptr, qp, pos));
          return orvikasr::core_attention::fused_rel_attention(g.ctx(), q, k, v, nullptr, qp, pos, 0.125f, reach,
                                                               reach);
        }));
  }
  // One query over a cache (a decoder's step), short and long, F16 and F32
  // cache rows, fused and explicit.
  struct OneQuery {
    int64_t len;
    ggml_type type;
    int64_t kv_heads;
  };
  const OneQuery one_query[] = {{100, GGML_TYPE_F16, 2}, {600, GGML_TYPE_F16, 2},  {2000, GGML_TYPE_F16, 2},
                                {600, GGML_TYPE_F32, 2}, {2000, GGML_TYPE_F32, 2}, {2000, GGML_TYPE_F16, 1},
                                {2000, GGML_TYPE_F16, 4}};
  for (const OneQuery& o : one_query) {
    for (bool flash : {true, false}) {
      cases.push_back(
          graph_case(std::string("one query over ") + std::to_string(o.len) + " cached " + ggml_type_name(o.type) +
                         " rows of " + std::to_string(o.kv_heads) + " heads, " + (flash ? "fused" : "explicit"),
                     [o, flash](BlockGraph& g) {
                       const size_t n = static_cast<size_t>(hd * o.len * o.kv_heads);
                       ggml_tensor* q = g.input({hd, 1, heads}, 45);
                       ggml_tensor* k = g.input(o.type, {hd, o.len, o.kv_heads}, thread_table::values(46, n));
                       ggml_tensor* v = g.input(o.type, {hd, o.len, o.kv_heads}, thread_table::values(47, n));
                       ggml_tensor* mask = g.input(GGML_TYPE_F16, {o.len, 1}, causal_mask(o.len, 1));
                       return orvikasr::core_attention::attend(g.ctx(), q, k, v, mask, hd * heads, 1, flash, 0.125f);
                     }));
    }
  }
  thread_table::expect_same_bits_in_every_mode(cases);
}

// A single query reaches ggml's kernel as planes of heads: the kernel then
// attends each head over all keys as it does a row of many queries, so the
// result is that row's, bit for bit, whatever the grouping of heads.
TEST(AttentionThreads, OneQueryAsPlanesGivesTheKernelsRowOfManyQueries) {
  struct Case {
    int64_t heads, kv;
    bool mask;
  };
  const Case cases[] = {{4, 2, true}, {8, 8, false}, {6, 3, true}, {4, 1, true}, {3, 1, false}, {1, 1, true}};
  constexpr int64_t hd = 64, len = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.heads << " heads over " << c.kv << (c.mask ? ", masked" : ""));
    const std::vector<float> q = thread_table::values(71, static_cast<size_t>(hd * c.heads));
    const std::vector<float> k = thread_table::values(72, static_cast<size_t>(hd * len * c.kv));
    const std::vector<float> v = thread_table::values(73, static_cast<size_t>(hd * len * c.kv));
    std::vector<float> mask(static_cast<size_t>(len), 0.0f);
    for (int64_t j = 600; j < len; ++j) mask[static_cast<size_t>(j)] = -INFINITY;
    std::vector<float> rows[2];
    for (int form = 0; form < 2; ++form) {
      BlockGraph g(thread_table::RunMode{4, false});
      ggml_tensor* kt = g.input(GGML_TYPE_F16, {hd, len, c.kv}, k);
      ggml_tensor* vt = g.input(GGML_TYPE_F16, {hd, len, c.kv}, v);
      if (form == 0) {
        ggml_tensor* qt = g.input(GGML_TYPE_F32, {hd, 1, c.heads}, q);
        ggml_tensor* mt = c.mask ? g.input(GGML_TYPE_F16, {len, 1}, mask) : nullptr;
        rows[0] = g.compute(orvikasr::core_attention::flash_attn(g.ctx(), qt, kt, vt, mt, 0.125f, GGML_PREC_F32));
      } else {
        // The same query twice: many queries, which the kernel never cuts.
        std::vector<float> q2;
        for (int64_t h = 0; h < c.heads; ++h) {
          for (int r = 0; r < 2; ++r) q2.insert(q2.end(), q.begin() + h * hd, q.begin() + (h + 1) * hd);
        }
        std::vector<float> m2 = mask;
        m2.insert(m2.end(), mask.begin(), mask.end());
        ggml_tensor* qt = g.input(GGML_TYPE_F32, {hd, 2, c.heads}, q2);
        ggml_tensor* mt = c.mask ? g.input(GGML_TYPE_F16, {len, 2}, m2) : nullptr;
        ggml_tensor* out = ggml_flash_attn_ext(g.ctx(), qt, kt, vt, mt, 0.125f, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        const std::vector<float> both = g.compute(out);  // [hd, heads, 2]
        rows[1].assign(both.begin(), both.begin() + hd * c.heads);
      }
    }
    ASSERT_EQ(rows[0].size(), rows[1].size());
    EXPECT_EQ(0, std::memcmp(rows[0].data(), rows[1].data(), rows[0].size() * sizeof(float)));
  }
}

// ---------------------------------------------------------------------------
// Convolutions

TEST(ConvolutionsThreads, EveryFormGivesTheSameBitsAtEveryThreadCount) {
  std::vector<BlockCase> cases;
  // The engine's F32 stem node: the outer-product form (one input channel)
  // and the product form, with and without the bias-and-GELU epilogue.
  struct Stem {
    int64_t w, h, ic, oc, n;
    int stride;
  };
  const Stem stems[] = {{160, 80, 1, 16, 1, 2}, {40, 30, 8, 16, 2, 2}, {19, 17, 8, 5, 1, 1}};
  for (const Stem& s : stems) {
    for (bool epilogue : {false, true}) {
      cases.push_back(graph_case(
          "stem node ic=" + std::to_string(s.ic) + (epilogue ? " with GELU" : ""), [s, epilogue](BlockGraph& g) {
            ggml_tensor* k = g.weight(GGML_TYPE_F32, {3, 3, s.ic, s.oc}, 51, 0.5);
            ggml_tensor* x = g.input({s.w, s.h, s.ic, s.n}, 52);
            if (!epilogue) {
              return orvikasr::core_conv2d::conv2d_f32(g.ctx(), k, x, s.stride, s.stride, 1, 1);
            }
            ggml_tensor* b = g.weight(GGML_TYPE_F32, {s.oc}, 53);
            return orvikasr::core_conv2d::conv2d_f32_bias_gelu(g.ctx(), k, b, x, s.stride, s.stride, 1, 1);
          }));
    }
  }
  cases.push_back(graph_case("ggml's gathered 2-D convolution", [](BlockGraph& g) {
    ggml_tensor* k = g.weight(GGML_TYPE_F16, {3, 3, 8, 16}, 54, 0.5);
    return orvikasr::core_conv2d::conv2d_reference(g.ctx(), k, g.input({40, 30, 8, 2}, 55), 2, 2, 1, 1);
  }));
  cases.push_back(graph_case("F32 graph 1-D convolution", [](BlockGraph& g) {
    ggml_tensor* k = g.weight(GGML_TYPE_F32, {5, 24, 32}, 56, 0.5);
    return orvikasr::core_graph_conv::conv1d(g.ctx(), k, g.input({300, 24}, 57), 1, 2, 1);
  }));
  cases.push_back(graph_case("F32 graph depthwise 1-D convolution", [](BlockGraph& g) {
    ggml_tensor* k = g.weight(GGML_TYPE_F32, {9, 1, 48}, 58, 0.5);
    return orvikasr::core_graph_conv::conv1d_dw(g.ctx(), k, g.input({300, 48}, 59), 1, 4, 1);
  }));
  cases.push_back(graph_case("F32 graph 2-D convolution", [](BlockGraph& g) {
    ggml_tensor* k = g.weight(GGML_TYPE_F32, {3, 3, 4, 8}, 60, 0.5);
    return orvikasr::core_graph_conv::conv2d(g.ctx(), k, g.input({50, 40, 4, 1}, 61), 2, 2, 1, 1);
  }));
  cases.push_back(graph_case("ggml 1-D convolution (F16 gather)", [](BlockGraph& g) {
    ggml_tensor* k = g.weight(GGML_TYPE_F16, {5, 24, 32}, 62, 0.5);
    return ggml_conv_1d(g.ctx(), k, g.input({300, 24}, 63), 1, 2, 1);
  }));
  cases.push_back(graph_case("ggml depthwise 2-D convolution", [](BlockGraph& g) {
    ggml_tensor* k = g.weight(GGML_TYPE_F32, {3, 3, 1, 12}, 64, 0.5);
    return ggml_conv_2d_dw_direct(g.ctx(), k, g.input({60, 50, 12, 1}, 65), 1, 1, 1, 1, 1, 1);
  }));
  cases.push_back(graph_case("ggml transposed 1-D convolution", [](BlockGraph& g) {
    ggml_tensor* k = g.weight(GGML_TYPE_F16, {8, 16, 24}, 66, 0.5);
    return ggml_conv_transpose_1d(g.ctx(), k, g.input({120, 24}, 67), 4, 0, 1);
  }));
  thread_table::expect_same_bits_in_every_mode(cases);
}

}  // namespace
