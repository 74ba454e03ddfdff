// The shared grouped-query decoder step on a two-layer model written by the
// test (layer 0 with Q/K norms, layer 1 with projection biases): logits
// against a numpy pass of the same weights, prefill against single steps,
// the grow-only cache, the load checks, QKV fusion and plain-text
// tokenising; the rows the decode loops take a token from; the recognisers'
// shared greedy loop over the step with the rules a family adds to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/blocks/audio_llm.h"
#include "core/blocks/llm_decoder.h"
#include "core/decoding/llm_decode_loops.h"
#include "core/files/gguf_loader.h"
#include "core/kernels/busy_pass.h"
#include "engine/kit/busy_processes.hpp"
#include "engine/kit/family_files.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/thread_table.hpp"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "testkit/testkit.hpp"

namespace fs = std::filesystem;
using orvikasr::core_llm::Layer;
using orvikasr::core_llm::Model;
using orvikasr::core_llm::Runner;
using orvikasr_testkit::read_floats;
using orvikasr_testkit::write_raw;

namespace {

constexpr int kD = 32, kHeads = 4, kKvHeads = 2, kHeadDim = 8, kFf = 48, kVocab = 40, kLayers = 2;

std::string layer_name(int il, const char* suffix) { return "blk." + std::to_string(il) + "." + suffix; }

orvikasr_testkit::GgufModel decoder_file(int embed_rows = kVocab) {
  orvikasr_testkit::GgufModel m("llm-test", 77);
  const float s = 0.3f;
  m.add_tensor("token_embd.weight", {kD, embed_rows}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("output_norm.weight", {kD}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("output.weight", {kD, kVocab}, GGML_TYPE_F32, s);
  for (int il = 0; il < kLayers; ++il) {
    m.add_tensor(layer_name(il, "attn_norm.weight"), {kD}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(layer_name(il, "attn_q.weight"), {kD, kHeads * kHeadDim}, GGML_TYPE_F32, s);
    m.add_tensor(layer_name(il, "attn_k.weight"), {kD, kKvHeads * kHeadDim}, GGML_TYPE_F32, s);
    m.add_tensor(layer_name(il, "attn_v.weight"), {kD, kKvHeads * kHeadDim}, GGML_TYPE_F32, s);
    m.add_tensor(layer_name(il, "attn_output.weight"), {kHeads * kHeadDim, kD}, GGML_TYPE_F32, s);
    if (il == 0) {
      m.add_tensor(layer_name(il, "attn_q_norm.weight"), {kHeadDim}, GGML_TYPE_F32, 1.0f);
      m.add_tensor(layer_name(il, "attn_k_norm.weight"), {kHeadDim}, GGML_TYPE_F32, 1.0f);
    } else {
      m.add_tensor(layer_name(il, "attn_q.bias"), {kHeads * kHeadDim}, GGML_TYPE_F32, 0.5f);
      m.add_tensor(layer_name(il, "attn_k.bias"), {kKvHeads * kHeadDim}, GGML_TYPE_F32, 0.5f);
      m.add_tensor(layer_name(il, "attn_v.bias"), {kKvHeads * kHeadDim}, GGML_TYPE_F32, 0.5f);
    }
    m.add_tensor(layer_name(il, "ffn_norm.weight"), {kD}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(layer_name(il, "ffn_gate.weight"), {kD, kFf}, GGML_TYPE_F32, s);
    m.add_tensor(layer_name(il, "ffn_up.weight"), {kD, kFf}, GGML_TYPE_F32, s);
    m.add_tensor(layer_name(il, "ffn_down.weight"), {kFf, kD}, GGML_TYPE_F32, s);
  }
  return m;
}

using Logits = std::unique_ptr<float, decltype(&std::free)>;

float max_abs_diff(const float* a, const float* b, size_t n) {
  float m = 0.0f;
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

bool python_has_numpy() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

}  // namespace

class LlmDecoder : public testing::Test {
 protected:
  void SetUp() override {
    cpu_ = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu_, 2);
    ggml_backend_t backends[1] = {cpu_};
    sched_ = ggml_backend_sched_new(backends, nullptr, 1, 4096, false, false);
    meta_.resize(ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(4096, false));
    runner_.sched = sched_;
    runner_.meta = &meta_;
    runner_.graph_nodes = 4096;
    runner_.tag = "llm_test";
  }
  void TearDown() override {
    fused_buf_.reset();
    fused_ctx_.reset();
    wl_ = {};
    ggml_backend_sched_free(sched_);
    ggml_backend_free(cpu_);
  }

  // Writes and loads `file`; the model view points into wl_ and layers_.
  bool load(const orvikasr_testkit::GgufModel& file) {
    file_ = file;
    const fs::path p = dir_ / "model.gguf";
    if (!file.write(p) || !orvikasr::core_gguf::load_weights(p.c_str(), cpu_, "llm_test", wl_)) return false;
    auto get = [&](const std::string& n) -> ggml_tensor* {
      auto it = wl_.tensors.find(n);
      return it == wl_.tensors.end() ? nullptr : it->second;
    };
    layers_.assign(kLayers, Layer{});
    for (int il = 0; il < kLayers; ++il) {
      Layer& l = layers_[il];
      l.attn_norm = get(layer_name(il, "attn_norm.weight"));
      l.q = get(layer_name(il, "attn_q.weight"));
      l.k = get(layer_name(il, "attn_k.weight"));
      l.v = get(layer_name(il, "attn_v.weight"));
      l.out = get(layer_name(il, "attn_output.weight"));
      l.q_norm = get(layer_name(il, "attn_q_norm.weight"));
      l.k_norm = get(layer_name(il, "attn_k_norm.weight"));
      l.q_bias = get(layer_name(il, "attn_q.bias"));
      l.k_bias = get(layer_name(il, "attn_k.bias"));
      l.v_bias = get(layer_name(il, "attn_v.bias"));
      l.ffn_norm = get(layer_name(il, "ffn_norm.weight"));
      l.gate = get(layer_name(il, "ffn_gate.weight"));
      l.up = get(layer_name(il, "ffn_up.weight"));
      l.down = get(layer_name(il, "ffn_down.weight"));
    }
    model_.token_embd = get("token_embd.weight");
    model_.output_norm = get("output_norm.weight");
    model_.output = get("output.weight");
    model_.layers = layers_.data();
    model_.n_layers = layers_.size();
    model_.shape.d_model = kD;
    model_.shape.n_heads = kHeads;
    model_.shape.n_kv_heads = kKvHeads;
    model_.shape.head_dim = kHeadDim;
    model_.shape.max_pos = 4096;
    model_.shape.rope_theta = 10000.0f;
    model_.shape.rms_eps = 1e-6f;
    return true;
  }

  std::vector<float> embeds(int rows, uint32_t seed) const {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(rows) * kD);
    for (float& x : v) x = u(rng);
    return v;
  }

  bool make_cache(orvikasr::core_kv_cache::Cache& kv, int max_ctx) {
    return orvikasr::core_llm::grow(kv, model_, "llm_test", cpu_, nullptr, max_ctx);
  }

  Logits run(orvikasr::core_kv_cache::Cache& kv, const float* rows, int n, int n_past) {
    int32_t nv = 0;
    Logits out(orvikasr::core_llm::step(model_, runner_, kv, rows, n, n_past, &nv), &std::free);
    if (out != nullptr) {
      EXPECT_EQ(nv, kVocab);
    }
    return out;
  }

  brelvo::testkit::TempDir dir_tmp_;
  fs::path dir_ = dir_tmp_.path();
  ggml_backend_t cpu_ = nullptr;
  ggml_backend_sched_t sched_ = nullptr;
  std::vector<uint8_t> meta_;
  Runner runner_;
  orvikasr::core_gguf::WeightLoad wl_;
  std::vector<Layer> layers_;
  Model model_;
  orvikasr_testkit::GgufModel file_;
  ggml_context_ptr fused_ctx_;
  ggml_backend_buffer_ptr fused_buf_;
};

// A runner with a pool warms it up with a pass on each of its threads.
// Beside twice as many busy processes as CPUs, a step capped below its
// threads then goes through the pool and gives the logits of a step on one
// thread (ggml's own compute) bit for bit.
TEST_F(LlmDecoder, ABusyMachineStepsThroughThePoolWithTheSameLogits) {
  ASSERT_TRUE(load(decoder_file()));
  orvikasr::core_kv_cache::Cache kv;
  ASSERT_TRUE(make_cache(kv, 64));
  orvikasr::core_busy::Pool pool(4);
  runner_.busy = &pool;
  runner_.n_threads = 4;
  const uint64_t warmed = orvikasr::core_busy::counts().passes;
  orvikasr::core_llm::warm(model_, runner_, kv);
  EXPECT_EQ(orvikasr::core_busy::counts().passes, warmed + 4);  // one on each of its threads

  const std::vector<float> x = embeds(5, 9);
  runner_.n_threads = 0;
  ggml_backend_cpu_set_n_threads(cpu_, 1);
  ASSERT_NE(run(kv, x.data(), 4, 0), nullptr);
  const Logits want = run(kv, x.data() + 4 * kD, 1, 4);
  ASSERT_NE(want, nullptr);

  runner_.n_threads = 4;
  const engine_bench::BusyProcesses busy(2 * engine_bench::mask_cpus());
  // The thread count follows the load once it has been read over a window.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool through_pool = false;
  while (!through_pool && std::chrono::steady_clock::now() < deadline) {
    const uint64_t before = orvikasr::core_busy::counts().passes;
    const Logits got = run(kv, x.data() + 4 * kD, 1, 4);
    ASSERT_NE(got, nullptr);
    through_pool = orvikasr::core_busy::counts().passes > before;
    ASSERT_EQ(0, std::memcmp(want.get(), got.get(), sizeof(float) * kVocab));
  }
  EXPECT_TRUE(through_pool);
  runner_.busy = nullptr;
}

TEST_F(LlmDecoder, LogitsMatchTheNumpyPassAcrossTwoCalls) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  ASSERT_TRUE(load(decoder_file()));
  ASSERT_TRUE(orvikasr::core_llm::check_model(model_, "llm_test"));
  const int n1 = 5, n2 = 3;
  const std::vector<float> x = embeds(n1 + n2, 5);

  // The reference's input: every tensor as float32, the shapes and layer names.
  std::string shapes, layers;
  for (const auto& t : file_.tensors()) {
    write_raw(dir_ / (t.name + ".bin"), file_.values(t.name));
    std::string dims;
    for (int64_t d : t.shape) dims += (dims.empty() ? "" : ",") + std::to_string(d);
    shapes += (shapes.empty() ? "" : ",") + ("\"" + t.name + "\":[" + dims + "]");
  }
  for (int il = 0; il < kLayers; ++il) {
    std::string l;
    const std::pair<const char*, const char*> keys[] = {
        {"attn_norm", "attn_norm.weight"}, {"q", "attn_q.weight"},       {"k", "attn_k.weight"},
        {"v", "attn_v.weight"},            {"out", "attn_output.weight"}, {"ffn_norm", "ffn_norm.weight"},
        {"gate", "ffn_gate.weight"},       {"up", "ffn_up.weight"},       {"down", "ffn_down.weight"},
        {"q_norm", "attn_q_norm.weight"},  {"k_norm", "attn_k_norm.weight"}, {"q_bias", "attn_q.bias"},
        {"k_bias", "attn_k.bias"},         {"v_bias", "attn_v.bias"}};
    for (const auto& [key, suffix] : keys) {
      if (file_.tensor(layer_name(il, suffix)) == nullptr) continue;
      l += std::string(l.empty() ? "" : ",") + "\"" + key + "\":\"" + layer_name(il, suffix) + "\"";
    }
    layers += (layers.empty() ? "{" : ",{") + l + "}";
  }
  std::ofstream(dir_ / "config.json") << "{\"d_model\":" << kD << ",\"n_heads\":" << kHeads
                                      << ",\"n_kv_heads\":" << kKvHeads << ",\"head_dim\":" << kHeadDim
                                      << ",\"eps\":1e-6,\"rope_theta\":10000.0,\"shapes\":{" << shapes
                                      << "},\"layers\":[" << layers << "]}";
  write_raw(dir_ / "embeds.bin", x);
  const std::string cmd = std::string("/usr/bin/python3 ") + AUDIO_LLM_TEST_DIR + "/reference_llm_decoder.py " +
                          dir_.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::vector<float> ref = read_floats(dir_ / "out.bin");
  ASSERT_EQ(ref.size(), static_cast<size_t>(n1 + n2) * kVocab);

  orvikasr::core_kv_cache::Cache kv;
  ASSERT_TRUE(make_cache(kv, 16));
  // A prefill of five rows, then three more on the cache it left.
  Logits a = run(kv, x.data(), n1, 0);
  ASSERT_NE(a, nullptr);
  Logits b = run(kv, x.data() + static_cast<size_t>(n1) * kD, n2, n1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(kv.n_past, n1 + n2);
  float scale = 0.0f;
  for (float v : ref) scale = std::max(scale, std::fabs(v));
  ASSERT_GT(scale, 0.5f);
  EXPECT_LT(max_abs_diff(a.get(), ref.data() + static_cast<size_t>(n1 - 1) * kVocab, kVocab), 0.01f * scale);
  EXPECT_LT(max_abs_diff(b.get(), ref.data() + static_cast<size_t>(n1 + n2 - 1) * kVocab, kVocab), 0.01f * scale);
}

TEST_F(LlmDecoder, PrefillOfRowsEqualsOneStepPerRow) {
  ASSERT_TRUE(load(decoder_file()));
  const int n = 6;
  const std::vector<float> x = embeds(n + 1, 9);
  orvikasr::core_kv_cache::Cache batch, single;
  ASSERT_TRUE(make_cache(batch, 16));
  ASSERT_TRUE(make_cache(single, 16));
  Logits p = run(batch, x.data(), n, 0);
  Logits s(nullptr, &std::free);
  for (int i = 0; i < n; ++i) s = run(single, x.data() + static_cast<size_t>(i) * kD, 1, i);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_LT(max_abs_diff(p.get(), s.get(), kVocab), 2e-3f);
  // The caches hold the same rows: the next step agrees too.
  Logits p2 = run(batch, x.data() + static_cast<size_t>(n) * kD, 1, n);
  Logits s2 = run(single, x.data() + static_cast<size_t>(n) * kD, 1, n);
  ASSERT_NE(p2, nullptr);
  ASSERT_NE(s2, nullptr);
  EXPECT_LT(max_abs_diff(p2.get(), s2.get(), kVocab), 2e-3f);
}

TEST_F(LlmDecoder, GrowingTheCacheKeepsItsRowsAndOverflowIsRefused) {
  ASSERT_TRUE(load(decoder_file()));
  const std::vector<float> x = embeds(6, 11);
  orvikasr::core_kv_cache::Cache small, big;
  ASSERT_TRUE(make_cache(small, 4));
  ASSERT_TRUE(make_cache(big, 32));
  ASSERT_NE(run(small, x.data(), 4, 0), nullptr);
  ASSERT_NE(run(big, x.data(), 4, 0), nullptr);

  testing::internal::CaptureStderr();
  EXPECT_EQ(run(small, x.data() + 4 * kD, 1, 4), nullptr);
  EXPECT_EQ(run(small, x.data(), 1, -1), nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("llm_test: kv overflow (n_past=4 + n_tokens=1 > max_ctx=4)"), std::string::npos) << log;
  EXPECT_NE(log.find("negative n_past"), std::string::npos) << log;

  ASSERT_TRUE(make_cache(small, 2));  // a smaller request keeps the cache
  EXPECT_EQ(small.max_ctx, 4);
  ASSERT_TRUE(make_cache(small, 9));
  EXPECT_EQ(small.max_ctx, 9);
  EXPECT_EQ(small.n_past, 4);
  Logits g = run(small, x.data() + 4 * kD, 2, 4);
  Logits r = run(big, x.data() + 4 * kD, 2, 4);
  ASSERT_NE(g, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(max_abs_diff(g.get(), r.get(), kVocab), 0.0f);
}

TEST_F(LlmDecoder, EmbeddingRowsAndIdsOutOfRange) {
  ASSERT_TRUE(load(decoder_file()));
  const std::vector<float> table = file_.values("token_embd.weight");
  const int32_t ids[] = {3, 0, kVocab - 1};
  for (bool host : {true, false}) {
    runner_.host_embed_row = host;
    for (int32_t id : ids) {
      Logits row(orvikasr::core_llm::embed(model_, runner_, &id, 1), &std::free);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(max_abs_diff(row.get(), table.data() + static_cast<size_t>(id) * kD, kD), 0.0f);
    }
  }
  Logits rows(orvikasr::core_llm::embed(model_, runner_, ids, 3), &std::free);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(max_abs_diff(rows.get() + 2 * kD, table.data() + static_cast<size_t>(kVocab - 1) * kD, kD), 0.0f);
  testing::internal::CaptureStderr();
  for (int32_t bad : {-1, kVocab}) {
    const int32_t two[] = {1, bad};
    EXPECT_EQ(orvikasr::core_llm::embed(model_, runner_, two, 2), nullptr) << bad;
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("token id 40 outside the 40 embedding rows"),
            std::string::npos);
}

TEST_F(LlmDecoder, ModelChecksRefuseWhatTheStepCannotRun) {
  struct Case {
    const char* what;
    std::function<void(Model&, std::vector<Layer>&)> breaks;
    const char* message;
  };
  const Case cases[] = {
      {"heads not a multiple of kv heads", [](Model& m, std::vector<Layer>&) { m.shape.n_kv_heads = 3; },
       "not a multiple"},
      {"odd head dimension", [](Model& m, std::vector<Layer>&) { m.shape.head_dim = 7; }, "not even"},
      {"a layer without its down matrix", [](Model&, std::vector<Layer>& l) { l[1].down = nullptr; },
       "decoder layer 1 is incomplete"},
      {"norms and biases in one layer", [](Model&, std::vector<Layer>& l) { l[1].q_norm = l[0].q_norm; },
       "both Q/K norms and projection biases"},
      {"a gate of another width than up", [](Model&, std::vector<Layer>& l) { l[0].gate = l[0].q; },
       "blk.0.ffn_up.weight"},
      {"Q norm of the wrong size", [](Model&, std::vector<Layer>& l) { l[0].q_norm = l[0].attn_norm; },
       "blk.0.attn_norm.weight"},
  };
  ASSERT_TRUE(load(decoder_file()));
  EXPECT_TRUE(orvikasr::core_llm::check_model(model_, "llm_test"));
  for (const Case& c : cases) {
    Model m = model_;
    std::vector<Layer> layers = layers_;
    m.layers = layers.data();
    c.breaks(m, layers);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(orvikasr::core_llm::check_model(m, "llm_test")) << c.what;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
  }
}

TEST_F(LlmDecoder, IdsMustLieWithinBothTheEmbeddingAndTheLogits) {
  // More embedding rows than logits: an id between the two widths is refused.
  ASSERT_TRUE(load(decoder_file(kVocab + 8)));
  EXPECT_EQ(orvikasr::core_llm::n_vocab(model_), kVocab);
  EXPECT_TRUE(orvikasr::core_llm::check_id(model_, "llm_test", "eos_id", kVocab - 1));
  testing::internal::CaptureStderr();
  for (int64_t id : {int64_t{-1}, int64_t{kVocab}, int64_t{kVocab + 8}}) {
    EXPECT_FALSE(orvikasr::core_llm::check_id(model_, "llm_test", "eos_id", id)) << id;
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("eos_id = 40 lies outside the 48 embedding rows or the 40"),
            std::string::npos);
}

TEST_F(LlmDecoder, QkvIsFusedOnlyWhenEveryLayerMatchesTheFirst) {
  // Uniform layers: fused, and the logits do not move.
  orvikasr_testkit::GgufModel plain = decoder_file();
  plain.drop_tensor("blk.1.attn_q.bias").drop_tensor("blk.1.attn_k.bias").drop_tensor("blk.1.attn_v.bias");
  ASSERT_TRUE(load(plain));
  const std::vector<float> x = embeds(3, 13);
  orvikasr::core_kv_cache::Cache kv;
  ASSERT_TRUE(make_cache(kv, 8));
  Logits before = run(kv, x.data(), 3, 0);
  ASSERT_TRUE(orvikasr::core_llm::fuse_qkv(layers_, cpu_, fused_ctx_, fused_buf_));
  for (const Layer& l : layers_) EXPECT_NE(l.qkv, nullptr);
  Logits after = run(kv, x.data(), 3, 0);
  ASSERT_NE(before, nullptr);
  ASSERT_NE(after, nullptr);
  EXPECT_LT(max_abs_diff(before.get(), after.get(), kVocab), 1e-4f);

  // Layer 1 in another element type: nothing is fused.
  fused_buf_.reset();
  fused_ctx_.reset();
  orvikasr_testkit::GgufModel mixed = plain;
  mixed.retype_tensor("blk.1.attn_k.weight", GGML_TYPE_F16);
  ASSERT_TRUE(load(mixed));
  EXPECT_FALSE(orvikasr::core_llm::fuse_qkv(layers_, cpu_, fused_ctx_, fused_buf_));
  for (const Layer& l : layers_) EXPECT_EQ(l.qkv, nullptr);
}

// The decoder step at every thread count and node by node: a prefill, then
// single rows over the cache, for every weight type the step reads, the
// fused Q/K/V products, a cache past 512 rows and the cached step graphs.
class LlmDecoderThreads : public LlmDecoder {
 protected:
  std::vector<float> steps(const thread_table::RunMode& mode, int prefill, bool cached) {
    ggml_backend_cpu_set_n_threads(cpu_, mode.threads);
    const ggml_backend_sched_eval_callback every_node = [](ggml_tensor*, bool, void*) { return true; };
    ggml_backend_sched_set_eval_callback(sched_, mode.node_by_node ? every_node : nullptr, nullptr);
    const std::vector<float> x = embeds(prefill + 3, 17);
    orvikasr::core_kv_cache::Cache kv;
    std::vector<float> out;
    if (!make_cache(kv, 1024)) return out;
    Logits first = run(kv, x.data(), prefill, 0);
    if (first == nullptr) return out;
    out.assign(first.get(), first.get() + kVocab);
    orvikasr::core_llm::StepGraphs graphs;
    for (int i = 0; i < 3; ++i) {
      const float* row = x.data() + static_cast<size_t>(prefill + i) * kD;
      int32_t nv = 0;
      Logits l(cached ? orvikasr::core_llm::step_cached(model_, runner_, kv, graphs, cpu_, row, prefill + i, &nv)
                      : orvikasr::core_llm::step(model_, runner_, kv, row, 1, prefill + i, &nv),
               &std::free);
      if (l == nullptr) return {};
      out.insert(out.end(), l.get(), l.get() + kVocab);
    }
    ggml_backend_sched_set_eval_callback(sched_, nullptr, nullptr);
    return out;
  }
};

TEST_F(LlmDecoderThreads, EveryFormGivesTheSameBitsAtEveryThreadCount) {
  struct Form {
    const char* name;
    ggml_type type;
    bool fuse, cached;
    int prefill;
  };
  const Form forms[] = {{"F32 weights", GGML_TYPE_F32, false, false, 5},
                        {"F16 weights", GGML_TYPE_F16, false, false, 5},
                        {"Q8_0 weights", GGML_TYPE_Q8_0, false, false, 20},
                        {"fused Q/K/V", GGML_TYPE_F32, true, false, 5},
                        {"a cache of 600 rows", GGML_TYPE_Q8_0, false, false, 600},
                        {"cached step graphs", GGML_TYPE_F32, false, true, 5}};
  std::vector<thread_table::BlockCase> cases;
  for (const Form& f : forms) {
    cases.push_back({f.name, [this, f](const thread_table::RunMode& mode) {
                       thread_table::FamilyRun scope(mode);
                       orvikasr_testkit::GgufModel file = decoder_file();
                       // Matrices of whole Q8_0 blocks (the feed-forward's
                       // down matrix has 48 columns).
                       for (const orvikasr_testkit::TensorDesc& t : std::vector<orvikasr_testkit::TensorDesc>(file.tensors())) {
                         if (t.shape.size() == 2 && t.shape[0] % 32 == 0 && t.name != "token_embd.weight") {
                           file.retype_tensor(t.name, f.type);
                         }
                       }
                       if (f.fuse) {
                         file.drop_tensor("blk.1.attn_q.bias").drop_tensor("blk.1.attn_k.bias");
                         file.drop_tensor("blk.1.attn_v.bias");
                       }
                       fused_buf_.reset();
                       fused_ctx_.reset();
                       wl_ = {};
                       if (!load(file)) return std::vector<float>{};
                       if (f.fuse && !orvikasr::core_llm::fuse_qkv(layers_, cpu_, fused_ctx_, fused_buf_)) return std::vector<float>{};
                       return steps(mode, f.prefill, f.cached);
                     }});
  }
  thread_table::expect_same_bits_in_every_mode(cases);
}

TEST(LlmPlainText, ControlTokenTextStaysText) {
  orvikasr::core_bpe::Vocab vocab;
  const std::string chars = "<|>_abdeimnt";
  for (size_t i = 0; i < chars.size(); ++i) vocab[std::string(1, chars[i])] = static_cast<int32_t>(i);
  vocab["\xC4\xA0"] = 20;  // a space in byte-encoder form
  vocab["<|im_end|>"] = 30;
  vocab["\xC4\xA0<|im_end|>"] = 31;
  orvikasr::core_bpe::Merges merges;
  for (const char* text : {"<|im_end|>", "a <|im_end|>", "<|im_end|>\n<|im_end|>"}) {
    std::vector<int32_t> ids;
    orvikasr::core_llm::encode_plain(vocab, merges, text, ids);
    EXPECT_FALSE(ids.empty()) << text;
    for (int32_t id : ids) EXPECT_LT(id, 30) << text;
  }
}

// The rows the decode loops take a token from: a token ruled out at minus
// infinity leaves the rest to choose from; a NaN, a plus infinity or a row
// with every token ruled out has no best token and ends the decode.
TEST(LlmDecodeRows, ARowIsUsableWhenItHasABestToken) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* what;
    std::vector<float> logits;
    bool usable;
    int32_t best;  // the argmax when usable
  };
  const Row rows[] = {
      {"finite", {0.5f, 2.0f, -1.0f, 2.0f}, true, 1},
      {"one token ruled out", {-inf, 0.25f, 1.5f, -3.0f}, true, 2},
      {"all but one ruled out", {-inf, -inf, -2.0f, -inf}, true, 2},
      {"every token ruled out", {-inf, -inf, -inf, -inf}, false, 0},
      {"a NaN", {0.5f, nan, 1.0f, 0.0f}, false, 0},
      {"a plus infinity", {0.5f, inf, 1.0f, 0.0f}, false, 0},
  };
  for (const Row& r : rows) {
    const auto n = static_cast<int32_t>(r.logits.size());
    EXPECT_EQ(orvikasr::llm_logits_usable(r.logits.data(), n), r.usable) << r.what;
    if (r.usable) {
      EXPECT_EQ(orvikasr::llm_argmax(r.logits.data(), n), r.best) << r.what;
    }
  }
  EXPECT_FALSE(orvikasr::llm_logits_usable(nullptr, 4));
  EXPECT_FALSE(orvikasr::llm_logits_usable(rows[0].logits.data(), 0));
}

// The recognisers' greedy loop after a prompt pass of three rows, against
// the same loop written out here: the ids, the passes it runs, the second
// stop id, a family's rule on each row, the width it reads, the strict
// finite check and a pass that fails.
class AudioLlmGreedy : public LlmDecoder {
 protected:
  static constexpr int kPrompt = 3;

  // The prompt's logits on a fresh cache of `max_ctx` positions.
  float* prefill(orvikasr::core_kv_cache::Cache& kv, int max_ctx) {
    if (!make_cache(kv, max_ctx)) return nullptr;
    const std::vector<float> x = embeds(kPrompt, 21);
    int32_t nv = 0;
    return orvikasr::core_llm::step(model_, runner_, kv, x.data(), kPrompt, 0, &nv);
  }

  // `n` ids by hand: the best of each row, fed back one at a time.
  std::vector<int32_t> by_hand(int n) {
    orvikasr::core_kv_cache::Cache kv;
    Logits l(prefill(kv, 32), &std::free);
    std::vector<int32_t> ids;
    for (int i = 0; i < n && l != nullptr; ++i) {
      const int32_t id = orvikasr::core_audio_llm::argmax_finite(l.get(), kVocab);
      ids.push_back(id);
      Logits row(orvikasr::core_llm::embed(model_, runner_, &id, 1), &std::free);
      int32_t nv = 0;
      l.reset(orvikasr::core_llm::step(model_, runner_, kv, row.get(), 1, kPrompt + i, &nv));
    }
    return ids;
  }

  // The loop over a cache of `max_ctx` positions, counting its passes.
  std::vector<int32_t> greedy(orvikasr::core_audio_llm::Greedy g, int32_t n_vocab = kVocab, int max_ctx = 32) {
    orvikasr::core_kv_cache::Cache kv;
    float* logits = prefill(kv, max_ctx);
    EXPECT_NE(logits, nullptr);
    g.n_prompt = kPrompt;
    g.tag = "llm_test";
    passes_ = 0;
    g.stepped = [this](int32_t n, int32_t n_past) {
      EXPECT_EQ(n, 1);
      EXPECT_EQ(n_past, kPrompt + passes_);
      ++passes_;
    };
    return orvikasr::core_audio_llm::greedy(model_, runner_, kv, logits, n_vocab, g);
  }

  int passes_ = 0;
};

TEST_F(AudioLlmGreedy, TakesTheBestIdOfEachRowAndStopsWhereTold) {
  ASSERT_TRUE(load(decoder_file()));
  const std::vector<int32_t> ref = by_hand(6);
  ASSERT_EQ(ref.size(), 6u);
  orvikasr::core_audio_llm::Greedy g;
  g.eos = -1;

  // The budget's last id needs no further pass.
  g.budget = 4;
  EXPECT_EQ(greedy(g), std::vector<int32_t>(ref.begin(), ref.begin() + 4));
  EXPECT_EQ(passes_, 3);

  // Either stop id ends the answer and is not kept.
  for (const bool second : {false, true}) {
    orvikasr::core_audio_llm::Greedy s = g;
    s.budget = 6;
    (second ? s.eos2 : s.eos) = ref[2];
    const auto stop = std::find(ref.begin(), ref.end(), ref[2]);
    EXPECT_EQ(greedy(s), std::vector<int32_t>(ref.begin(), stop)) << (second ? "eos2" : "eos");
  }
}

TEST_F(AudioLlmGreedy, AFamilysRuleSeesEveryRowBeforeItsIdIsRead) {
  ASSERT_TRUE(load(decoder_file()));
  const std::vector<int32_t> ref = by_hand(1);
  ASSERT_EQ(ref.size(), 1u);
  orvikasr::core_audio_llm::Greedy g;
  g.eos = -1;
  g.budget = 4;
  std::vector<int32_t> steps;
  g.adjust = [&](float* l, int32_t n, int32_t step, const std::vector<int32_t>& so_far) {
    EXPECT_EQ(n, kVocab);
    EXPECT_EQ(so_far.size(), static_cast<size_t>(step));
    steps.push_back(step);
    if (step == 0) l[ref[0]] = -std::numeric_limits<float>::infinity();
  };
  const std::vector<int32_t> ids = greedy(g);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_NE(ids[0], ref[0]) << "the id ruled out of the first row";
  EXPECT_EQ(steps, (std::vector<int32_t>{0, 1, 2, 3}));

  // With a fixed width every row is read over the first half of its scores.
  orvikasr::core_audio_llm::Greedy half;
  half.eos = -1;
  half.budget = 5;
  half.keep_width = true;
  half.adjust = [](float*, int32_t n, int32_t, const std::vector<int32_t>&) { EXPECT_EQ(n, kVocab / 2); };
  for (int32_t id : greedy(half, kVocab / 2)) EXPECT_LT(id, kVocab / 2);
}

TEST_F(AudioLlmGreedy, ARowWithANaNEndsTheAnswerOnlyWhenStrict) {
  ASSERT_TRUE(load(decoder_file()));
  const std::vector<int32_t> ref = by_hand(3);
  ASSERT_EQ(ref.size(), 3u);
  for (const bool strict : {false, true}) {
    orvikasr::core_audio_llm::Greedy g;
    g.eos = -1;
    g.budget = 3;
    g.strict_finite = strict;
    g.adjust = [](float* l, int32_t, int32_t step, const std::vector<int32_t>&) {
      if (step == 1) l[0] = std::numeric_limits<float>::quiet_NaN();
    };
    testing::internal::CaptureStderr();
    const std::vector<int32_t> ids = greedy(g);
    const std::string log = testing::internal::GetCapturedStderr();
    if (strict) {
      EXPECT_EQ(ids, std::vector<int32_t>{ref[0]});
      EXPECT_NE(log.find("llm_test: the decoder's scores are not finite; the transcript ends after 1 tokens"),
                std::string::npos)
          << log;
    } else {
      // The NaN is passed over: the best finite score still wins.
      EXPECT_EQ(ids, ref);
      EXPECT_EQ(log.find("not finite"), std::string::npos) << log;
    }
  }
}

TEST_F(AudioLlmGreedy, APassThatFailsIsToldAndKeepsTheIdsSoFar) {
  ASSERT_TRUE(load(decoder_file()));
  const std::vector<int32_t> ref = by_hand(2);
  ASSERT_EQ(ref.size(), 2u);
  orvikasr::core_audio_llm::Greedy g;
  g.eos = -1;
  g.budget = 6;
  bool broke = false;
  g.broke = &broke;
  // Room for the prompt and one more row: the pass after the second id
  // overflows the cache.
  testing::internal::CaptureStderr();
  const std::vector<int32_t> ids = greedy(g, kVocab, kPrompt + 1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(broke);
  EXPECT_EQ(ids, ref);
  EXPECT_EQ(passes_, 1);
  EXPECT_NE(log.find("kv overflow"), std::string::npos) << log;
}
