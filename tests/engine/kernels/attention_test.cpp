// KV cache types and placement, the shared self-attention layer against a
// torch reference (fixtures/attention.bin), prefill-then-steps against one
// pass, fused against separate projections, the cache write and the debug
// dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/decoding/kv_cache.h"
#include "core/kernels/attention.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "kernel_support.hpp"
#include "testkit/testkit.hpp"

using namespace orvikasr;

namespace {

using brelvo::testkit::ScopedEnv;
using kernels_test::CpuGraph;
using kernels_test::lcg;
using kernels_test::max_abs_diff;

// ---------------------------------------------------------------------------
// Cache element types and placement

struct TypeCase {
  // A null value stands for a switch that is not set; `def` is the type the caller would like in
  // that case.
  const char* value;
  ggml_type def;
  ggml_type expect;
  bool warns;
};

// Null and empty text take the caller's default. An unknown name does not: it ends as F16 with a
// warning, so "Q8_0 " with its trailing space gives F16 even though the default is Q8_0.
TEST(KvCacheType, NamesDefaultsAndRejections) {
  const TypeCase cases[] = {
      {nullptr, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, false}, {"", GGML_TYPE_F32, GGML_TYPE_F32, false},
      {"f16", GGML_TYPE_F32, GGML_TYPE_F16, false},     {"F32", GGML_TYPE_F16, GGML_TYPE_F32, false},
      {"q8_0", GGML_TYPE_F16, GGML_TYPE_Q8_0, false},   {"Q8_0", GGML_TYPE_F16, GGML_TYPE_Q8_0, false},
      {"q4_0", GGML_TYPE_F16, GGML_TYPE_Q4_0, false},   {"Q4_1", GGML_TYPE_F16, GGML_TYPE_Q4_1, false},
      {"q5_0", GGML_TYPE_F16, GGML_TYPE_Q5_0, false},   {"Q5_1", GGML_TYPE_F16, GGML_TYPE_Q5_1, false},
      {"Q8_0 ", GGML_TYPE_Q8_0, GGML_TYPE_F16, true},   {"q8_K", GGML_TYPE_Q8_0, GGML_TYPE_F16, true},
      {"Q8_k", GGML_TYPE_F32, GGML_TYPE_F16, true},     {"q4_k", GGML_TYPE_F32, GGML_TYPE_F16, true},
      {"F16x", GGML_TYPE_F32, GGML_TYPE_F16, true},
  };
  for (const auto& c : cases) {
    // Captured for each case, so that accepted names can be shown to print nothing at all.
    testing::internal::CaptureStderr();
    EXPECT_EQ(orvikasr::core_kv_cache::type_from_string(c.value, "qwen3_asr", "ORVIKASR_KV_QUANT", c.def), c.expect)
        << (c.value ? c.value : "(null)");
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.warns) {
      EXPECT_EQ(err, std::string("qwen3_asr: ORVIKASR_KV_QUANT='") + c.value +
                         "' is not a supported KV cache type, using f16 instead\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// Null means the switch is not set in that case. `base` speaks for both sides, `k` and `v` for one
// side each.
struct EnvTypesCase {
  const char* base;
  const char* k;
  const char* v;
  ggml_type expect_k;
  ggml_type expect_v;
};

// The base switch sets both types, and the K and V switches replace their own side only. A bad
// name there does not fall back to the base: with base q8_0 and K "q4_K", K becomes F16 while V
// stays Q8_0.
TEST(KvCacheType, SwitchesRefineTheBaseType) {
  const EnvTypesCase cases[] = {
      {nullptr, nullptr, nullptr, GGML_TYPE_F16, GGML_TYPE_F16},
      {"q8_0", nullptr, nullptr, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0},
      {"q8_0", "q4_K", nullptr, GGML_TYPE_F16, GGML_TYPE_Q8_0},
      {"Q8_0", nullptr, "f32", GGML_TYPE_Q8_0, GGML_TYPE_F32},
      {nullptr, "q5_1", nullptr, GGML_TYPE_Q5_1, GGML_TYPE_F16},
      {"bogus", nullptr, nullptr, GGML_TYPE_F16, GGML_TYPE_F16},
  };
  for (const auto& c : cases) {
    // The three guards live for one turn of the loop, so no case sees the switches of the one
    // before.
    ScopedEnv base("ORVIKASR_KV_QUANT", c.base);
    ScopedEnv k("ORVIKASR_KV_QUANT_K", c.k);
    ScopedEnv v("ORVIKASR_KV_QUANT_V", c.v);
    testing::internal::CaptureStderr();
    const auto t = orvikasr::core_kv_cache::types_from_env("higgs_stt");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(t.k, c.expect_k) << (c.base ? c.base : "-") << "/" << (c.k ? c.k : "-");
    EXPECT_EQ(t.v, c.expect_v) << (c.base ? c.base : "-") << "/" << (c.v ? c.v : "-");
  }
}

// Only unset, empty and exactly "0" mean off. Any other text tried here turns the flag on, "00"
// and "no" included.
TEST(KvCacheType, ReadF32FlagFollowsTheStandardRule) {
  const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"", false},  {"0", false},
                                                {"1", true},      {"00", true}, {"no", true}};
  for (const auto& [value, on] : cases) {
    ScopedEnv env("ORVIKASR_KV_READ_F32", value);
    EXPECT_EQ(orvikasr::core_kv_cache::read_f32_enabled(), on) << (value ? value : "(null)");
  }
}

TEST(KvCache, InitCreatesZeroedNamedTensors) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  orvikasr::core_kv_cache::Cache cache;
  {
    ScopedEnv k("ORVIKASR_KV_QUANT_K", "q8_0");
    // The sizes are head dimension 32, 16 cells, 2 heads and 3 layers, and become the tensor's
    // four dimensions in that order. Only the K switch is set, so V keeps the default F16.
    ASSERT_TRUE(orvikasr::core_kv_cache::init(cache, "test", cpu, nullptr, 32, 16, 2, 3));
  }
  EXPECT_EQ(cache.k->type, GGML_TYPE_Q8_0);
  EXPECT_EQ(cache.v->type, GGML_TYPE_F16);
  EXPECT_STREQ(ggml_get_name(cache.k), "kv_k");
  EXPECT_STREQ(ggml_get_name(cache.v), "kv_v");
  EXPECT_EQ(cache.k->ne[0], 32);
  EXPECT_EQ(cache.k->ne[1], 16);
  EXPECT_EQ(cache.k->ne[2], 2);
  EXPECT_EQ(cache.k->ne[3], 3);
  EXPECT_EQ(cache.max_ctx, 16);
  EXPECT_EQ(cache.n_past, 0);
  for (float f : CpuGraph::read(cache.v)) ASSERT_EQ(f, 0.0f);
  // Clears the pointers in the struct as well, which is why the second call below finds nothing
  // left to release.
  orvikasr::core_kv_cache::free(cache);
  EXPECT_EQ(cache.k, nullptr);
  orvikasr::core_kv_cache::free(cache);  // twice is harmless

  // A quantized type needs whole blocks per row.
  {
    ScopedEnv base("ORVIKASR_KV_QUANT", "q8_0");
    // A Q8_0 block holds 32 elements, so a row of 16 is half a block and the type cannot store it.
    // init reports this by returning false.
    EXPECT_FALSE(orvikasr::core_kv_cache::init(cache, "test", cpu, nullptr, 16, 16, 2, 3));
  }
  EXPECT_FALSE(orvikasr::core_kv_cache::init(cache, "test", nullptr, nullptr, 32, 16, 2, 3));
  ggml_backend_free(cpu);
}

// A second CPU backend plays the part of the main one. Asking for a cache on the CPU without
// passing a CPU backend is no error: init succeeds on the main backend and prints a warning.
TEST(KvCache, OnCpuWithoutCpuBackendWarnsAndKeepsTheMainBackend) {
  ggml_backend_t main_backend = ggml_backend_cpu_init();
  orvikasr::core_kv_cache::Cache cache;
  ScopedEnv on_cpu("ORVIKASR_KV_ON_CPU", "yes");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(orvikasr::core_kv_cache::init(cache, "ark_asr", main_backend, nullptr, 32, 8, 1, 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ark_asr: ORVIKASR_KV_ON_CPU=yes requested but no CPU backend available, falling back to GPU\n");
  // The cache is released before it is made again, and both backends outlive it, since its buffer
  // belongs to one of them.
  orvikasr::core_kv_cache::free(cache);

  ggml_backend_t cpu = ggml_backend_cpu_init();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(orvikasr::core_kv_cache::init(cache, "ark_asr", main_backend, cpu, 32, 8, 1, 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  orvikasr::core_kv_cache::free(cache);
  ggml_backend_free(cpu);
  ggml_backend_free(main_backend);
}

// ---------------------------------------------------------------------------
// Switch decisions

TEST(AttentionSwitches, EagerSwitchHasThreeStates) {
  // Unset and empty mean undecided (-1), "0" forces the switch off, and any other text forces it
  // on, even "false".
  const std::pair<const char*, int> cases[] = {{nullptr, -1}, {"", -1}, {"0", 0}, {"1", 1}, {"false", 1}, {"00", 1}};
  for (const auto& [value, state] : cases) {
    ScopedEnv env("ORVIKASR_CORE_ATTN_EAGER_F32", value);
    EXPECT_EQ(orvikasr::core_attention::eager_f32_enabled(), state) << (value ? value : "(null)");
  }
}

TEST(AttentionSwitches, ExplicitPathChoice) {
  // The first argument is the switch's state, the second the caller's default. The default decides
  // only when the state is -1.
  EXPECT_FALSE(orvikasr::core_attention::use_explicit_path(-1, false));
  EXPECT_TRUE(orvikasr::core_attention::use_explicit_path(-1, true));
  EXPECT_FALSE(orvikasr::core_attention::use_explicit_path(0, true));  // "0" forces the fused path
  EXPECT_TRUE(orvikasr::core_attention::use_explicit_path(1, false));
}

// ---------------------------------------------------------------------------
// The shared self-attention layer

struct Config {
  // Sizes as run_layer uses them: tokens, model width, query heads, key/value heads and head
  // dimension. H * D = 128 differs from E = 64, so code that mixes up the two widths fails, and
  // with KV = 2 each key/value head serves two query heads.
  int T = 7, E = 64, H = 4, KV = 2, D = 32;
  bool bias = false, qk_norm = true, v_norm = false;
  float theta = 1e6f;
  // Equal to D, so the rotation covers the whole head here. The other configuration rotates only
  // the first 8 of 32 dimensions.
  int n_rot = 32;
  int rope_mode = GGML_ROPE_TYPE_NEOX;
  std::vector<float> ff;
  // Key of the expected output in the fixture file. It belongs to the exact numbers above, which
  // cannot change without a new array.
  const char* ref = "attn_norms_out";
};

Config config_norms() { return Config{}; }

// Takes the other branch wherever config_norms() takes one: biases in place of Q and K norms, a
// normalised V, one key/value head for all four query heads, another rotation mode and a partial
// rotation.
Config config_bias() {
  Config c;
  c.KV = 1;
  c.bias = true;
  c.qk_norm = false;
  c.v_norm = true;
  c.theta = 1e4f;
  c.n_rot = 8;
  c.rope_mode = 0;
  // One factor for each rotated pair of dimensions: n_rot / 2 = 4.
  c.ff = {1.0f, 1.5f, 2.0f, 4.0f};
  c.ref = "attn_bias_out";
  return c;
}

struct Weights {
  std::vector<float> wq, wk, wv, wo, wqkv, qn, kn, bq, bk, bv, bqkv;
};

// Seeds, counts and scales fix the numbers the fixture's outputs belong to. Changing one of them
// breaks each comparison with the reference, though the comparisons between two runs would still
// hold.
Weights weights(const Config& c) {
  Weights w;
  w.wq = lcg(12, static_cast<size_t>(c.H * c.D * c.E), 0.125);
  w.wk = lcg(13, static_cast<size_t>(c.KV * c.D * c.E), 0.125);
  w.wv = lcg(14, static_cast<size_t>(c.KV * c.D * c.E), 0.125);
  w.wo = lcg(15, static_cast<size_t>(c.E * c.H * c.D), 0.125);
  // The joined matrix holds the rows of Q, then K, then V: 128 + 64 + 64 = 256 for config_norms().
  // The joined bias below needs the same order.
  w.wqkv = w.wq;
  w.wqkv.insert(w.wqkv.end(), w.wk.begin(), w.wk.end());
  w.wqkv.insert(w.wqkv.end(), w.wv.begin(), w.wv.end());
  // Norm weights are shifted to lie around one, so they scale the heads without wiping them out.
  for (float v : lcg(16, static_cast<size_t>(c.D), 0.25)) w.qn.push_back(static_cast<float>(1.0 + v));
  for (float v : lcg(17, static_cast<size_t>(c.D), 0.25)) w.kn.push_back(static_cast<float>(1.0 + v));
  w.bq = lcg(18, static_cast<size_t>(c.H * c.D), 0.25);
  w.bk = lcg(19, static_cast<size_t>(c.KV * c.D), 0.25);
  w.bv = lcg(20, static_cast<size_t>(c.KV * c.D), 0.25);
  w.bqkv = w.bq;
  w.bqkv.insert(w.bqkv.end(), w.bk.begin(), w.bk.end());
  w.bqkv.insert(w.bqkv.end(), w.bv.begin(), w.bv.end());
  return w;
}

struct Opts {
  // Passed on as the caller's default, so it takes effect while the environment switch for the
  // explicit path is unset.
  bool eager = false;
  bool fused = false;
  int gqa_mode = 0;
  bool row_idx = false;
  bool full_lk = false;  // attend over the whole cache with a mask hiding unwritten rows
  bool read_f32 = false;
  // Layer 1 by default, so a wrong layer offset into the cache shows; layer 0 would hide it at
  // offset zero.
  int layer = 1;
};

constexpr int kLayers = 2;
// More cells than the seven tokens, which leaves five unwritten rows for the full-length runs to
// hide.
constexpr int kMaxCtx = 12;

// Tokens [t0, t0 + n) of the test sequence through layer `o.layer`, with the
// cache holding tokens [0, t0). Returns [n][E].
// `copies`, when given, counts the graph's copy and contiguous-copy nodes.
std::vector<float> run_layer(const Config& c, const Weights& w, const Opts& o, orvikasr::core_kv_cache::Cache& cache,
                             int t0, int n, int* copies = nullptr) {
  CpuGraph g(3);
  // The whole sequence is generated on each call and then cut, so a single step sees the same row
  // for token 5 as a pass over all tokens does.
  const std::vector<float> all_x = lcg(11, static_cast<size_t>(c.T * c.E));
  std::vector<float> xs(all_x.begin() + static_cast<std::ptrdiff_t>(t0) * c.E,
                        all_x.begin() + static_cast<std::ptrdiff_t>(t0 + n) * c.E);
  ggml_tensor* x = g.input(GGML_TYPE_F32, {c.E, n}, xs);
  ggml_tensor* wq = o.fused ? nullptr : g.input(GGML_TYPE_F32, {c.E, c.H * c.D}, w.wq);
  ggml_tensor* wk = o.fused ? nullptr : g.input(GGML_TYPE_F32, {c.E, c.KV * c.D}, w.wk);
  ggml_tensor* wv = o.fused ? nullptr : g.input(GGML_TYPE_F32, {c.E, c.KV * c.D}, w.wv);
  ggml_tensor* wo = g.input(GGML_TYPE_F32, {c.H * c.D, c.E}, w.wo);
  ggml_tensor* wqkv = o.fused ? g.input(GGML_TYPE_F32, {c.E, (c.H + 2 * c.KV) * c.D}, w.wqkv) : nullptr;
  std::vector<float> pos(static_cast<size_t>(n));
  // Positions count from the start of the sequence and not of this call: a step at t0 = 4 is
  // rotated as position 4.
  for (int i = 0; i < n; ++i) pos[i] = static_cast<float>(t0 + i);
  ggml_tensor* positions = g.input(GGML_TYPE_I32, {n}, pos);
  // A token's cache row equals its position here, so the same numbers serve as row indices.
  ggml_tensor* rows = o.row_idx ? g.input(GGML_TYPE_I32, {n}, pos) : nullptr;

  const int lk = o.full_lk ? kMaxCtx : t0 + n;
  ggml_tensor* mask = nullptr;
  // A single token that attends to just the cells up to its own may see them all, so it needs no
  // mask. With the full length, the cells after it must be hidden even for one token.
  if (n > 1 || o.full_lk) {
    // One row of lk entries per token. For t0 = 4, n = 1 and lk = 12, entries 0 to 4 are 0 and
    // entries 5 to 11 are minus infinity.
    std::vector<float> m(static_cast<size_t>(lk) * n);
    for (int t = 0; t < n; ++t)
      for (int j = 0; j < lk; ++j) m[t * lk + j] = j <= t0 + t ? 0.0f : -INFINITY;
    mask = g.input(GGML_TYPE_F16, {lk, n}, m);
  }

  orvikasr::core_attention::KvAttnParams p;
  p.n_heads = c.H;
  p.n_kv_heads = c.KV;
  p.head_dim = c.D;
  // Query heads per key/value head: 2 for config_norms() and 4 for config_bias().
  p.n_kv_groups = c.H / c.KV;
  p.n_ctx_orig = 4096;
  p.rope_theta = c.theta;
  p.attn_scale = 1.0f / std::sqrt(static_cast<float>(c.D));
  p.norm_eps = 1e-6f;
  p.gqa_mode = o.gqa_mode;
  p.rope_mode = c.rope_mode;
  p.n_rot = c.n_rot;
  p.v_norm = c.v_norm;
  p.kv_read_f32 = o.read_f32;
  p.eager_default = o.eager;
  if (!c.ff.empty()) p.rope_freq_factors = g.input(GGML_TYPE_F32, {static_cast<int64_t>(c.ff.size())}, c.ff);

  ggml_tensor* out = nullptr;
  // Declared outside the branch because the graph refers to these buffers until g.compute() has
  // run. Declared inside it, they would be gone by then.
  std::unique_ptr<kernels_test::Q8Weight> qn_w, kn_w;
  // 0 leaves the attention length to the layer, which then uses t0 + n.
  const int32_t lk_override = o.full_lk ? kMaxCtx : 0;
  // kv_self_attn has one overload that takes biases and one that takes Q and K norm weights, so a
  // configuration uses one or the other.
  if (c.bias) {
    orvikasr::core_attention::QkvBiases b;
    if (o.fused) {
      b.qkv = g.input(GGML_TYPE_F32, {(c.H + 2 * c.KV) * c.D}, w.bqkv);
    } else {
      b.q = g.input(GGML_TYPE_F32, {c.H * c.D}, w.bq);
      b.k = g.input(GGML_TYPE_F32, {c.KV * c.D}, w.bk);
      b.v = g.input(GGML_TYPE_F32, {c.KV * c.D}, w.bv);
    }
    out = orvikasr::core_attention::kv_self_attn(g.ctx(), g.graph(), x, wq, wk, wv, wo, positions, mask, cache.k,
                                                 cache.v, o.layer, t0, p, wqkv, lk_override, rows, b);
  } else {
    // The heads' norm weights in a buffer of their own, as a model's are
    // (the layer then normalises and rotates them in one node).
    qn_w = c.qk_norm
               ? std::make_unique<kernels_test::Q8Weight>(GGML_TYPE_F32, std::array<int64_t, 4>{c.D, 1, 1, 1}, w.qn)
               : nullptr;
    kn_w = c.qk_norm
               ? std::make_unique<kernels_test::Q8Weight>(GGML_TYPE_F32, std::array<int64_t, 4>{c.D, 1, 1, 1}, w.kn)
               : nullptr;
    ggml_tensor* qn = qn_w != nullptr ? qn_w->w : nullptr;
    ggml_tensor* kn = kn_w != nullptr ? kn_w->w : nullptr;
    out = orvikasr::core_attention::kv_self_attn(g.ctx(), g.graph(), x, wq, wk, wv, wo, positions, mask, cache.k,
                                                 cache.v, o.layer, t0, p, wqkv, lk_override, rows, qn, kn);
  }
  EXPECT_EQ(out->ne[0], c.E);
  EXPECT_EQ(out->ne[1], n);
  g.compute(out);
  // Counted over the finished graph, so copies made for the cache write are included as well.
  if (copies != nullptr) {
    *copies = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
      const ggml_op op = ggml_graph_node(g.graph(), i)->op;
      *copies += op == GGML_OP_CPY || op == GGML_OP_CONT || op == GGML_OP_DUP;
    }
  }
  return CpuGraph::read(out);
}

// The cache is a member because it has to keep its rows between the run_layer calls of one stepped
// sequence; each call builds a new graph around it.
class AttentionLayer : public testing::Test {
 protected:
  void SetUp() override { backend_ = ggml_backend_cpu_init(); }
  void TearDown() override {
    // The cache's buffer belongs to the backend, so it has to go first.
    orvikasr::core_kv_cache::free(cache_);
    ggml_backend_free(backend_);
  }

  void make_cache(const Config& c, const char* k_type, const char* v_type) {
    // init reads the switches, so the guards only need to live until it returns. The types are
    // fixed in the cache from then on.
    ScopedEnv k("ORVIKASR_KV_QUANT_K", k_type);
    ScopedEnv v("ORVIKASR_KV_QUANT_V", v_type);
    ASSERT_TRUE(orvikasr::core_kv_cache::init(cache_, "test", backend_, nullptr, c.D, kMaxCtx, c.KV, kLayers));
  }

  // One pass over all tokens, on a fresh cache.
  std::vector<float> one_pass(const Config& c, const Weights& w, const Opts& o, const char* kt, const char* vt) {
    make_cache(c, kt, vt);
    return run_layer(c, w, o, cache_, 0, c.T);
  }

  // A prefill of `prefill` tokens, then single steps, on a fresh cache;
  // `copies` as run_layer's, of the prefill.
  std::vector<float> stepped(const Config& c, const Weights& w, const Opts& o, const char* kt, const char* vt,
                             int prefill, int* copies = nullptr) {
    make_cache(c, kt, vt);
    // With prefill 4 the first call returns tokens 0 to 3 and the loop adds 4, 5 and 6. The result
    // has the same 7 * 64 = 448 values, in the same order, as one_pass().
    std::vector<float> out = run_layer(c, w, o, cache_, 0, prefill, copies);
    for (int t = prefill; t < c.T; ++t) {
      const auto step = run_layer(c, w, o, cache_, t, 1);
      out.insert(out.end(), step.begin(), step.end());
    }
    return out;
  }

  ggml_backend_t backend_ = nullptr;
  orvikasr::core_kv_cache::Cache cache_;
};

const std::vector<float>& reference(const char* key) {
  // Loaded once for the whole program. The function returns references into this map, which stay
  // valid because it is static and const.
  static const auto f = kernels_test::load_fixture("attention.bin");
  const auto it = f.find(key);
  if (it == f.end()) {
    // A missing array is recorded as a failure here, and the caller still gets a valid reference,
    // to an empty vector.
    ADD_FAILURE() << "fixture array missing: " << key;
    static const std::vector<float> empty;
    return empty;
  }
  return it->second.values;
}

// The step tolerance stays at 1e-6 even for quantized caches: a row is rounded the same way
// whether it is written in a prefill or in a step, so that error cancels between the two runs.
struct CacheCase {
  const char* k;
  const char* v;
  double ref_tol;   // against the float64 reference
  double step_tol;  // prefill + steps against one pass
};

// Outputs are of order 0.1 to 1. F16 rounding of the cached rows and Q8_0
// blocks (scale max/127) bound the agreement with the float64 reference.
constexpr CacheCase kCaches[] = {
    {"f32", "f32", 2e-6, 1e-6},
    {"f16", "f16", 2e-3, 1e-6},
    {"q8_0", "q8_0", 3e-2, 1e-6},
    {"q8_0", "f16", 1e-2, 1e-6},
};

// Covers both configurations with four cache type pairs, both attention paths and three ways of
// handling grouped queries, 48 combinations in all. Each is held against the fixture and then
// against its own stepped run, so an error common to both runs still shows.
TEST_F(AttentionLayer, PrefillThenStepsEqualsOnePassAndTheReference) {
  for (const Config& c : {config_norms(), config_bias()}) {
    const Weights w = weights(c);
    for (const CacheCase& cc : kCaches) {
      for (bool eager : {false, true}) {
        for (int gqa : {0, 1, 2}) {
          SCOPED_TRACE(testing::Message()
                       << c.ref << " K=" << cc.k << " V=" << cc.v << " eager=" << eager << " gqa=" << gqa);
          Opts o;
          o.eager = eager;
          o.gqa_mode = gqa;
          const auto pass = one_pass(c, w, o, cc.k, cc.v);
          EXPECT_LT(max_abs_diff(pass, reference(c.ref)), cc.ref_tol);
          // A prefill of 4 leaves tokens 4, 5 and 6 as single steps, which run without a mask.
          const auto steps = stepped(c, w, o, cc.k, cc.v, 4);
          EXPECT_LT(max_abs_diff(steps, pass), cc.step_tol);
        }
      }
    }
  }
}

// The joined product's heads stay views of its rows on a cache in host
// memory: the norms, the rotation and the cache's row store read them in
// place, so that the prefill on the fused node copies nothing.
TEST_F(AttentionLayer, FusedQkvEqualsSeparateProjections) {
  for (const Config& c : {config_norms(), config_bias()}) {
    const Weights w = weights(c);
    // Only the F32 and F16 caches are used, so no quantization error blurs the comparison of the
    // two projections.
    for (const CacheCase& cc : {kCaches[0], kCaches[1]}) {
      for (bool eager : {false, true}) {
        for (int gqa : {0, 2}) {
          SCOPED_TRACE(testing::Message() << c.ref << " K=" << cc.k << " V=" << cc.v << " eager=" << eager
                                          << " gqa=" << gqa);
          Opts o;
          o.eager = eager;
          o.gqa_mode = gqa;
          const auto separate = stepped(c, w, o, cc.k, cc.v, 3);
          o.fused = true;
          // Starts at -1 so that a count that was never filled in cannot pass for zero copies.
          int copies = -1;
          const auto fused = stepped(c, w, o, cc.k, cc.v, 3, &copies);
          EXPECT_LT(max_abs_diff(fused, separate), 1e-6);
          EXPECT_LT(max_abs_diff(fused, reference(c.ref)), cc.ref_tol);
          // (The explicit path and the repeated heads of grouped queries
          // make copies of their own.)
          if (!eager && gqa == 2) {
            EXPECT_EQ(copies, 0);
          }
        }
      }
    }
  }
}

// Three other ways to write or read the same cache must agree with the plain stepped run or with
// the fixture.
TEST_F(AttentionLayer, RowIndicesFullLengthAndF32ReadingAgree) {
  const Config c = config_norms();
  const Weights w = weights(c);
  Opts o;
  const auto plain = stepped(c, w, o, "f16", "f16", 4);
  Opts rows = o;
  rows.row_idx = true;
  EXPECT_LT(max_abs_diff(stepped(c, w, rows, "f16", "f16", 4), plain), 1e-6);
  Opts full = o;
  full.full_lk = true;
  // Attends over all 12 cells with the unwritten ones masked, so this also checks that hidden rows
  // add nothing to the result.
  EXPECT_LT(max_abs_diff(stepped(c, w, full, "f16", "f16", 4), plain), 1e-3);
  // Reading the F16 rows as F32 keeps Q in full precision too.
  Opts f32 = o;
  f32.read_f32 = true;
  // The bound is tighter than the 2e-3 that kCaches gives the plain F16 cache.
  EXPECT_LT(max_abs_diff(stepped(c, w, f32, "f16", "f16", 4), reference(c.ref)), 5e-4);
  // A quantized V cache alone also takes the row path (a strided copy into
  // quantized blocks is not possible).
  EXPECT_LT(max_abs_diff(stepped(c, w, o, "f16", "q8_0", 4), reference(c.ref)), 3e-2);
}

// The test writes through layer 0 only and then looks for traces of it in the rest of the cache.
TEST_F(AttentionLayer, LayersAreIndependentSlices) {
  const Config c = config_norms();
  const Weights w = weights(c);
  Opts o;
  o.layer = 0;
  make_cache(c, "f32", "f32");
  run_layer(c, w, o, cache_, 0, c.T);
  // Layer 1 was never written: all of it is still zero.
  const auto k = CpuGraph::read(cache_.k);
  // A layer takes 32 * 12 * 2 = 768 values of K, so layer 0 holds values 0 to 767 and layer 1
  // holds 768 to 1535.
  const size_t layer = static_cast<size_t>(c.D) * kMaxCtx * c.KV;
  bool layer0_written = false;
  // The unwritten cells of layer 0 stay zero, so a single nonzero value is enough. This guards
  // against a run that wrote nothing and would pass the check on layer 1 for free.
  for (size_t i = 0; i < layer; ++i) layer0_written |= k[i] != 0.0f;
  EXPECT_TRUE(layer0_written);
  for (size_t i = layer; i < 2 * layer; ++i) ASSERT_EQ(k[i], 0.0f);
}

TEST_F(AttentionLayer, MaskOfTheWrongLengthAborts) {
  // This style starts the test program afresh for the child and does not merely fork it, so
  // threads running in the parent cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  brelvo::testkit::ScopedEnv quiet("GGML_NO_BACKTRACE", "1");  // no debugger attach in the child
  const Config c = config_norms();
  make_cache(c, "f16", "f16");
  // Two tokens on an empty cache give an attention length of 2, while the mask has 3 columns. The
  // pattern is a regular expression, hence the escaped brackets.
  EXPECT_DEATH(
      {
        CpuGraph g(1);
        ggml_tensor* x = g.input(GGML_TYPE_F32, {c.E, 2}, std::vector<float>(c.E * 2));
        ggml_tensor* wq = g.input(GGML_TYPE_F32, {c.E, c.H * c.D}, {});
        ggml_tensor* pos = g.input(GGML_TYPE_I32, {2}, {0, 1});
        ggml_tensor* mask = g.input(GGML_TYPE_F16, {3, 2}, {});
        orvikasr::core_attention::KvAttnParams p;
        p.n_heads = c.H;
        p.n_kv_heads = c.KV;
        p.head_dim = c.D;
        p.n_kv_groups = 2;
        orvikasr::core_attention::kv_self_attn(g.ctx(), g.graph(), x, wq, wq, wq, wq, pos, mask, cache_.k, cache_.v, 0,
                                               0, p);
      },
      "causal_mask->ne\\[0\\] == Lk");
}

TEST_F(AttentionLayer, DumpSwitchAddsNamedOutputsToTheChosenLayer) {
  const Config c = config_norms();
  make_cache(c, "f16", "f16");
  const char* names[] = {"DBG_Q_prerope", "DBG_K_prerope", "DBG_V_new",  "DBG_Q_post_rope",
                         "DBG_Kfull",     "DBG_Vfull",     "DBG_fa_out", "DBG_fa_reshaped"};
  struct DumpCase {
    const char* value;
    int layer;
    bool dumps;
  };
  // The value names the layer to dump. "abc" acts like layer 0, and an unset switch dumps nothing.
  // The cases with another layer show that the layers not chosen get no extra tensors.
  const DumpCase cases[] = {{nullptr, 0, false}, {"1", 1, true}, {"1", 0, false}, {"abc", 0, true}, {"0", 1, false}};
  for (const auto& dc : cases) {
    ScopedEnv env("ORVIKASR_CORE_ATTN_DUMP_FA_LAYER", dc.value);
    CpuGraph g(1);
    // The graph is built but never computed, so the inputs need shapes and no meaningful values.
    ggml_tensor* x = g.input(GGML_TYPE_F32, {c.E, 2}, {});
    ggml_tensor* w = g.input(GGML_TYPE_F32, {c.E, c.H * c.D}, {});
    ggml_tensor* wkv = g.input(GGML_TYPE_F32, {c.E, c.KV * c.D}, {});
    ggml_tensor* wo = g.input(GGML_TYPE_F32, {c.H * c.D, c.E}, {});
    ggml_tensor* pos = g.input(GGML_TYPE_I32, {2}, {0, 1});
    orvikasr::core_attention::KvAttnParams p;
    p.n_heads = c.H;
    p.n_kv_heads = c.KV;
    p.head_dim = c.D;
    p.n_kv_groups = c.H / c.KV;
    p.rope_theta = 1e4f;
    orvikasr::core_attention::kv_self_attn(g.ctx(), g.graph(), x, w, wkv, wkv, wo, pos, nullptr, cache_.k, cache_.v,
                                           dc.layer, 0, p);
    for (const char* name : names) {
      // The lookup by name returns null when the graph has no such tensor, so one comparison
      // covers both the dumping and the silent cases.
      ggml_tensor* t = ggml_graph_get_tensor(g.graph(), name);
      EXPECT_EQ(t != nullptr, dc.dumps) << (dc.value ? dc.value : "(unset)") << " layer " << dc.layer << " " << name;
      if (t != nullptr) {
        // The output flag keeps the graph allocator from reusing the tensor's memory for later
        // nodes, so its values can still be read after a run.
        EXPECT_TRUE(t->flags & GGML_TENSOR_FLAG_OUTPUT) << name;
      }
    }
    if (dc.dumps) {
      // The expanded K has one head per query head.
      ggml_tensor* kfull = ggml_graph_get_tensor(g.graph(), "DBG_Kfull");
      // The cache has 2 key heads, and the dumped K has been repeated to match the 4 query heads.
      EXPECT_EQ(kfull->ne[2], c.H);
      EXPECT_EQ(kfull->type, GGML_TYPE_F32);
    }
  }
}

// ---------------------------------------------------------------------------
// Plain attention

TEST(Attend, FlashAndExplicitPathsAgree) {
  const int D = 32, T = 3, LK = 5, H = 2;
  const auto qv = lcg(41, D * T * H);
  const auto kv = lcg(42, D * LK * H);
  const auto vv = lcg(43, D * LK * H);
  std::vector<float> mask(static_cast<size_t>(LK) * T);
  // Token t sees keys 0 to t + 2: three keys for token 0 and all five for token 2.
  for (int t = 0; t < T; ++t)
    for (int j = 0; j < LK; ++j) mask[t * LK + j] = j <= t + 2 ? 0.0f : -INFINITY;
  std::vector<float> results[2];
  // Index 0 holds the result of the explicit path and index 1 that of the fused one. Each run gets
  // its own graph over the same inputs.
  for (int flash = 0; flash < 2; ++flash) {
    CpuGraph g(2);
    ggml_tensor* q = g.input(GGML_TYPE_F32, {D, T, H}, qv);
    ggml_tensor* k = g.input(GGML_TYPE_F32, {D, LK, H}, kv);
    ggml_tensor* v = g.input(GGML_TYPE_F32, {D, LK, H}, vv);
    // F32 mask on both paths: the fused path converts it.
    ggml_tensor* m = g.input(GGML_TYPE_F32, {LK, T}, mask);
    ggml_tensor* out = orvikasr::core_attention::attend(g.ctx(), q, k, v, m, D * H, T, flash == 1, 0.125f);
    ASSERT_EQ(out->ne[0], D * H);
    ASSERT_EQ(out->ne[1], T);
    g.compute(out);
    results[flash] = CpuGraph::read(out);
  }
  EXPECT_LT(max_abs_diff(results[0], results[1]), 1e-5);

  // Direct check of one output element: head 1, token 0, dimension 3.
  const int h = 1, t = 0, d = 3;
  double w[LK], sum = 0.0, num = 0.0;
  double mx = -1e300;
  // Only the visible keys 0 to 2 are scored. The other entries of w are neither set nor read.
  for (int j = 0; j <= t + 2; ++j) {
    double s = 0.0;
    for (int i = 0; i < D; ++i) s += static_cast<double>(qv[(h * T + t) * D + i]) * kv[(h * LK + j) * D + i];
    w[j] = s * 0.125;
    mx = std::max(mx, w[j]);
  }
  for (int j = 0; j <= t + 2; ++j) {
    // Subtracting the largest score first makes the largest exponential 1, so none can overflow,
    // and the factor cancels in num / sum.
    w[j] = std::exp(w[j] - mx);
    sum += w[j];
    num += w[j] * vv[(h * LK + j) * D + d];
  }
  // A token's output holds its heads one after the other, so the element is at 0 * 64 + 1 * 32 + 3
  // = 35.
  EXPECT_NEAR(results[0][t * D * H + h * D + d], num / sum, 1e-5);
}

// ---------------------------------------------------------------------------
// Cache write

TEST_F(AttentionLayer, CacheWriteCopiesRowsAtNPast) {
  // Two rows are written to layer 1 at n_past 3, and then all cells of the cache are checked, so a
  // write that strays into another layer, head or row is caught.
  const Config c = config_norms();
  make_cache(c, "f16", "f16");
  const auto kv_vals = lcg(51, static_cast<size_t>(c.D) * 2 * c.KV, 0.5);
  CpuGraph g(2);
  ggml_tensor* k_new = g.input(GGML_TYPE_F32, {c.D, 2, c.KV}, kv_vals);
  ggml_tensor* v_new = g.input(GGML_TYPE_F32, {c.D, 2, c.KV}, kv_vals);
  // The result tells whether the write went by row indices. It is false for this plain F16 cache
  // and true in the quantized test below.
  EXPECT_FALSE(kv_cache_write(g.ctx(), g.graph(), k_new, v_new, cache_.k, cache_.v, 1, 3, 2, nullptr));
  // Index -1 is the last node of the graph.
  g.compute(ggml_graph_node(g.graph(), -1));
  const auto k = CpuGraph::read(cache_.k);
  const auto v = CpuGraph::read(cache_.v);
  for (int l = 0; l < kLayers; ++l)
    for (int h = 0; h < c.KV; ++h)
      for (int r = 0; r < kMaxCtx; ++r)
        for (int i = 0; i < c.D; ++i) {
          // The cache is laid out by layer, head, row and dimension. Layer 1, head 0, row 3 starts
          // at ((1 * 2 + 0) * 12 + 3) * 32 = 864.
          const size_t at = ((static_cast<size_t>(l) * c.KV + h) * kMaxCtx + r) * c.D + i;
          const bool written = l == 1 && (r == 3 || r == 4);
          // The expected value takes the same round trip through F16 as the cached one, so the
          // comparison can be exact. Row 3 holds new token 0 and row 4 token 1, hence r - 3.
          const float want = written ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(kv_vals[(h * 2 + (r - 3)) * c.D + i])) : 0;
          ASSERT_EQ(k[at], want) << l << " " << h << " " << r << " " << i;
          ASSERT_EQ(v[at], want);
        }
}

TEST_F(AttentionLayer, QuantizedCacheWriteUsesRowIndices) {
  const Config c = config_norms();
  make_cache(c, "q8_0", "f16");
  const auto kv_vals = lcg(52, static_cast<size_t>(c.D) * 2 * c.KV, 0.5);
  CpuGraph g(2);
  ggml_tensor* k_new = g.input(GGML_TYPE_F32, {c.D, 2, c.KV}, kv_vals);
  ggml_tensor* v_new = g.input(GGML_TYPE_F32, {c.D, 2, c.KV}, kv_vals);
  // The indices are out of order and n_past is 0, so rows 0 and 1 would be filled if the write
  // went by position and not by index.
  ggml_tensor* rows = g.input(GGML_TYPE_I32, {2}, {7, 2});
  EXPECT_TRUE(kv_cache_write(g.ctx(), g.graph(), k_new, v_new, cache_.k, cache_.v, 0, 0, 2, rows));
  g.compute(ggml_graph_node(g.graph(), -1));
  const auto k = CpuGraph::read(cache_.k);
  const auto v = CpuGraph::read(cache_.v);
  const int targets[2] = {7, 2};
  for (int h = 0; h < c.KV; ++h)
    for (int t = 0; t < 2; ++t)
      for (int i = 0; i < c.D; ++i) {
        const size_t at = (static_cast<size_t>(h) * kMaxCtx + targets[t]) * c.D + i;
        const float want = kv_vals[(h * 2 + t) * c.D + i];
        // Q8_0 stores a block in steps of its largest magnitude / 127 and is off by at most half a
        // step, which stays within 0.5 / 127 as long as no value exceeds 1. The F16 side needs
        // only the fixed small bound.
        EXPECT_NEAR(k[at], want, 0.5 / 127 + 1e-6);
        EXPECT_NEAR(v[at], want, 1e-3);
      }
}

TEST_F(AttentionLayer, QuantizedCacheWriteWithoutIndicesAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  brelvo::testkit::ScopedEnv quiet("GGML_NO_BACKTRACE", "1");  // no debugger attach in the child
  const Config c = config_norms();
  // Only V is quantized here. One quantized side is enough to make the row indices compulsory.
  make_cache(c, "f16", "q8_0");
  EXPECT_DEATH(
      {
        CpuGraph g(1);
        ggml_tensor* k_new = g.input(GGML_TYPE_F32, {c.D, 1, c.KV}, {});
        kv_cache_write(g.ctx(), g.graph(), k_new, k_new, cache_.k, cache_.v, 0, 0, 1, nullptr);
      },
      "kv_cache_write: quant cache requires indices tensor");
}

// ---------------------------------------------------------------------------
// A decoder step's attention over a long cache

// Softmax(scale q . k) v in float64 for query t and head h of q [d, T, H]
// over the caches [d * hkv, lk] (Whisper's rows of every head side by side).
std::vector<double> step_reference(const std::vector<float>& q, const std::vector<float>& k,
                                   const std::vector<float>& v, int d, int t, int h, int heads, int hkv, int lk,
                                   float scale, int T) {
  // Neighbouring query heads share a key/value head. With 4 heads over 2, heads 0 and 1 use 0, and
  // heads 2 and 3 use 1.
  const int kh = h / (heads / hkv);
  std::vector<double> w(static_cast<size_t>(lk));
  double mx = -1e300;
  for (int j = 0; j < lk; ++j) {
    double sdot = 0;
    for (int i = 0; i < d; ++i) {
      // The two layouts differ: q keeps all tokens of one head together, while a cache row j holds
      // d values for each key/value head in turn.
      sdot += static_cast<double>(q[(static_cast<size_t>(h) * T + t) * d + i]) *
              k[static_cast<size_t>(j) * d * hkv + kh * d + i];
    }
    w[j] = sdot * scale;
    mx = std::max(mx, w[j]);
  }
  double sum = 0;
  // Turns each score into its exponential in place while adding them up. Taking off the maximum
  // first keeps them at 1 or below even for the raised keys.
  for (auto& x : w) sum += (x = std::exp(x - mx));
  std::vector<double> out(static_cast<size_t>(d), 0.0);
  for (int j = 0; j < lk; ++j) {
    for (int i = 0; i < d; ++i) out[i] += w[j] / sum * v[static_cast<size_t>(j) * d * hkv + kh * d + i];
  }
  return out;
}

// Each case runs with 1, 2, 3 and 8 threads. The first run is compared with the double precision
// reference and the others with the first, bit for bit, so together they hold all runs to the
// reference.
TEST(StepAttention, MatchesFloat64AndGivesTheSameBitsOnAnyThreadCount) {
  struct Case {
    int d, T, heads, hkv, lk;
    float scale;
    bool rising;  // the keys from the 2048th (a short cache: its last) on score higher: chunks and blocks rescale
  };
  const Case cases[] = {
      {64, 1, 8, 8, 1500, 0.125f, false},  // a Whisper base step over its window
      {64, 2, 4, 2, 37, 0.25f, false},     // grouped heads, keys not a multiple of 8
      {128, 5, 2, 1, 9, 0.1f, false},      // five beams, one key/value head, two blocks of 64 dimensions
      {32, 1, 2, 2, 4100, 0.2f, true},     // three chunks of keys, the later ones rescaling the earlier
      {64, 1, 4, 4, 256, 0.125f, false},   // one block of keys: a single node
      {64, 3, 2, 2, 257, 0.125f, true},    // two blocks, the last of one key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "d " << c.d << " T " << c.T << " heads " << c.heads << "/" << c.hkv << " keys "
                                    << c.lk);
    const auto qv = lcg(71, static_cast<size_t>(c.d) * c.T * c.heads);
    auto kv = lcg(72, static_cast<size_t>(c.d) * c.hkv * c.lk);
    const auto vv = lcg(73, static_cast<size_t>(c.d) * c.hkv * c.lk);
    if (c.rising) {
      // From the 2048th key on, or the last for a short cache.
      const size_t from = static_cast<size_t>(c.d) * c.hkv * std::min(2048, c.lk - 1);
      for (size_t i = from; i < kv.size(); ++i) kv[i] *= 4.0f;
    }
    // The caches sit in buffers of their own and are not graph inputs, so their data is already in
    // place when step_attention_applies() looks at them.
    const kernels_test::Q8Weight kc(GGML_TYPE_F32, {c.d * c.hkv, c.lk, 1, 1}, kv);
    const kernels_test::Q8Weight vc(GGML_TYPE_F32, {c.d * c.hkv, c.lk, 1, 1}, vv);
    std::vector<float> first;
    for (const int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(threads);
      CpuGraph g(threads);
      ggml_tensor* q = g.input(GGML_TYPE_F32, {c.d, c.T, c.heads}, qv);
      const size_t el = sizeof(float);
      // The view splits the flat rows into heads without copying. The next key is a whole row of d
      // * hkv floats away and the next head only d floats: 1024 and 256 bytes for d = 64 and hkv =
      // 4.
      ggml_tensor* k = ggml_view_3d(g.ctx(), kc.w, c.d, c.lk, c.hkv, el * c.d * c.hkv, el * c.d, 0);
      ggml_tensor* v = ggml_view_3d(g.ctx(), vc.w, c.d, c.lk, c.hkv, el * c.d * c.hkv, el * c.d, 0);
      // Checked first, because step_attention() is meant only for the shapes this accepts.
      ASSERT_TRUE(core_attention::step_attention_applies(q, k, v));
      ggml_tensor* out = core_attention::step_attention(g.ctx(), q, k, v, c.scale);
      ASSERT_EQ(out->ne[0], c.d * c.heads);
      ASSERT_EQ(out->ne[1], c.T);
      g.compute(out);
      const std::vector<float> got = CpuGraph::read(out);
      if (first.empty()) {
        first = got;
        double worst = 0;
        for (int t = 0; t < c.T; ++t) {
          for (int h = 0; h < c.heads; ++h) {
            const auto ref = step_reference(qv, kv, vv, c.d, t, h, c.heads, c.hkv, c.lk, c.scale, c.T);
            for (int i = 0; i < c.d; ++i) {
              // Only the largest error of the case is kept and tested once below, so a bad run
              // gives one failure and not one per element.
              worst = std::max(worst, std::abs(ref[i] - got[(static_cast<size_t>(t) * c.heads + h) * c.d + i]));
            }
          }
        }
        // F32 sums of the scores, the softmax's and the weighted rows.
        EXPECT_LT(worst, 2e-6);
      } else {
        // Comparing bytes is stricter than comparing values: a zero with the other sign would
        // already count as a difference.
        EXPECT_EQ(0, std::memcmp(first.data(), got.data(), first.size() * sizeof(float)));
      }
    }
  }
}

// Each refused call departs from the accepted one in a single way: the cache type, the number of
// queries, the head dimension or the place of the data.
TEST(StepAttention, LeavesOtherShapesAndTypesToTheFusedKernel) {
  CpuGraph g(2);
  const kernels_test::Q8Weight k32(GGML_TYPE_F32, {64, 16, 1, 1}, lcg(1, 64 * 16));
  const kernels_test::Q8Weight k16(GGML_TYPE_F16, {64, 16, 1, 1}, lcg(1, 64 * 16));
  ggml_tensor* q = g.input(GGML_TYPE_F32, {64, 1, 1}, lcg(2, 64));
  ggml_tensor* many = g.input(GGML_TYPE_F32, {64, 9, 1}, lcg(3, 64 * 9));
  ggml_tensor* narrow = g.input(GGML_TYPE_F32, {60, 1, 1}, lcg(4, 60));
  // An input of this graph, which is never computed here, in contrast to k32 and k16 with their
  // own buffers.
  ggml_tensor* unplaced = g.input(GGML_TYPE_F32, {64, 16, 1}, lcg(5, 64 * 16));
  ggml_tensor* k = ggml_view_3d(g.ctx(), k32.w, 64, 16, 1, 64 * 4, 64 * 4, 0);
  ggml_tensor* k_half = ggml_view_3d(g.ctx(), k16.w, 64, 16, 1, 64 * 2, 64 * 2, 0);
  // Shows 60 of the 64 values in each row while keeping the full row stride, so its width matches
  // that of `narrow`.
  ggml_tensor* k_narrow = ggml_view_3d(g.ctx(), k32.w, 60, 16, 1, 64 * 4, 64 * 4, 0);
  EXPECT_TRUE(core_attention::step_attention_applies(q, k, k));
  EXPECT_FALSE(core_attention::step_attention_applies(q, k_half, k_half));           // an F16 cache
  EXPECT_FALSE(core_attention::step_attention_applies(many, k, k));                  // nine queries: a prompt
  EXPECT_FALSE(core_attention::step_attention_applies(narrow, k_narrow, k_narrow));  // 60 dimensions
  EXPECT_FALSE(core_attention::step_attention_applies(q, unplaced, unplaced));       // not yet in host memory
}

}  // namespace
