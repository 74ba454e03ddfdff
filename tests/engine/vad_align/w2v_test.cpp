// wav2vec2-style CTC models: loading and its refusals, frame counts, the
// graph and host routes against each other in every variant, every forced
// failure of the graph route, the building blocks, the decoders, and the
// session's rows ("wav2vec2", "hubert", "data2vec", the logits copy).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/standin_backend.hpp"
#include "engine/kit/thread_table.hpp"
#include "families/wav2vec2/wav2vec2.h"
#include "families/wav2vec2/wav2vec2_blocks.h"
#include "family_registry.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "kernel_support.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"
#include "w2v_model.hpp"

namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr::wav2vec2_model;
namespace wd = orvikasr::wav2vec2_detail;

class W2v : public ::testing::Test {
 protected:
  std::unique_ptr<wav2vec2_model> load(const orvikasr_testkit::GgufModel& g, std::string* err = nullptr) {
    const auto path = dir_ / "w2v.gguf";
    if (!g.write(path)) return nullptr;
    auto m = std::make_unique<wav2vec2_model>();
    testing::internal::CaptureStderr();
    const bool ok = orvikasr::wav2vec2_load(path.string().c_str(), *m);
    const std::string e = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = e;
    return ok ? std::move(m) : nullptr;
  }
  void TearDown() override { wd::set_faults_for_tests(wd::kFaultNone); }
  static std::vector<float> speechlike(size_t n) { return kernels_test::test_signal(n); }
  TempDir dir_;
};

// ---------------------------------------------------------------------------
// Loading

TEST_F(W2v, LoadsKeysVocabularyAndOptionalTensors) {
  w2v_test::Options o;
  o.head_bias = false;
  auto m = load(w2v_test::model(o));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->hidden_size, 32);
  EXPECT_EQ(m->num_feat_extract_layers, 7);
  EXPECT_EQ(m->hop(), 320);
  EXPECT_EQ(m->tokens, w2v_test::kTokens);
  EXPECT_EQ(m->lm_head_b, nullptr);
  EXPECT_TRUE(m->conv_layers[0].has_norm);
  EXPECT_FALSE(m->conv_layers[1].has_norm);
  EXPECT_EQ(m->n_pos_conv_layers, 1);

  o.tokens = false;
  m = load(w2v_test::model(o));
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->tokens.empty());
}

TEST_F(W2v, PositionalStackOnlyFileLoadsWithItsLayerCount) {
  w2v_test::Options o;
  o.pos_stack = 5;
  std::string err;
  auto m = load(w2v_test::model(o), &err);
  ASSERT_NE(m, nullptr) << err;
  EXPECT_EQ(m->n_pos_conv_layers, 5);
  EXPECT_NE(err.find("required tensor 'pos_conv.weight' not found"), std::string::npos);
  EXPECT_NE(err.find("required tensor 'pos_conv.bias' not found"), std::string::npos);
}

struct Refusal {
  const char* name;
  void (*edit)(orvikasr_testkit::GgufModel&);
  const char* message;
};

// The kit's semantic edits: norms and biases stored in block types, the
// norm epsilon and the layer counts out of range are refused with the tensor
// or key named; the kit's own sweep is refused or run, never aborted.
TEST_F(W2v, SemanticEditsAreRefusedOrRunNeverAborted) {
  namespace kit = orvikasr_testkit;
  const orvikasr_testkit::GgufModel base = w2v_test::model();
  const auto named =
      kit::join({kit::retyped(base, kit::tensors_matching(base, {"ln", "norm", "bias"})),
                 kit::bad_norm_eps("wav2vec2.layer_norm_eps"), kit::u32_values("wav2vec2.num_hidden_layers", {3000000}),
                 kit::u32_values("wav2vec2.num_feat_extract_layers", {0, 3000000}),
                 kit::u32_values("wav2vec2.conv_stride_0", {0})});
  ASSERT_FALSE(named.empty());
  const std::vector<float> pcm = speechlike(16000);
  for (const auto& e : kit::join({named, kit::kit_edits(base)})) {
    SCOPED_TRACE(e.name);
    orvikasr_testkit::GgufModel g = base;
    e.apply(g);
    std::string err;
    auto m = load(g, &err);
    if (m) {
      testing::internal::CaptureStderr();
      const std::vector<float> logits = orvikasr::wav2vec2_compute_logits(*m, pcm.data(), 16000, 2);
      if (!logits.empty())
        orvikasr::wav2vec2_greedy_decode_with_probs(*m, logits.data(),
                                                    static_cast<int32_t>(logits.size() / m->vocab_size));
      testing::internal::GetCapturedStderr();
    }
    if (e.names.empty()) continue;
    EXPECT_FALSE(m);
    EXPECT_NE(err.find(e.names), std::string::npos) << err;
  }
}

class W2vRefusal : public W2v, public ::testing::WithParamInterface<Refusal> {};

TEST_P(W2vRefusal, RefusesTheFile) {
  orvikasr_testkit::GgufModel g = w2v_test::model();
  GetParam().edit(g);
  std::string err;
  EXPECT_EQ(load(g, &err), nullptr);
  EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Edits, W2vRefusal,
    ::testing::Values(Refusal{"eight_feature_layers", [](auto& g) { g.set_u32("wav2vec2.num_feat_extract_layers", 8); },
                              "num_feat_extract_layers = 8 is outside the supported range 1 .. 7"},
                      Refusal{"pad_outside_vocabulary", [](auto& g) { g.set_u32("wav2vec2.pad_token_id", 8); },
                              "pad_token_id = 8 is outside"},
                      Refusal{"heads_not_dividing_width", [](auto& g) { g.set_u32("wav2vec2.num_attention_heads", 5); },
                              "hidden_size 32 is not a multiple of 5 heads"},
                      Refusal{"zero_stride", [](auto& g) { g.set_u32("wav2vec2.conv_stride_3", 0); },
                              "conv_stride_3 = 0"},
                      Refusal{"kernel_wider_than_tensor", [](auto& g) { g.set_u32("wav2vec2.conv_kernel_0", 11); },
                              "tensor 'cnn.0.conv.weight' has shape [10, 1, 8]"},
                      Refusal{"layers_beyond_tensors", [](auto& g) { g.set_u32("wav2vec2.num_hidden_layers", 3); },
                              "required tensor 'enc.2.ln1.weight' not found"},
                      Refusal{"missing_projection", [](auto& g) { g.drop_tensor("enc.1.attn.q.weight"); },
                              "required tensor 'enc.1.attn.q.weight' not found"},
                      Refusal{"head_of_other_vocabulary",
                              [](auto& g) {
                                g.reshape_tensor("lm_head.weight", {32, 9});
                              },
                              "tensor 'lm_head.weight' has shape [32, 9, 1]"},
                      Refusal{"half_precision_norm", [](auto& g) { g.retype_tensor("enc.0.ln2.bias", GGML_TYPE_F16); },
                              "tensor 'enc.0.ln2.bias' has unsupported type f16"},
                      Refusal{"vocabulary_key_bigger_than_head", [](auto& g) { g.set_u32("wav2vec2.vocab_size", 9); },
                              "tensor 'lm_head.weight' has shape"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(W2v, UnreadableFileIsRefused) {
  orvikasr::wav2vec2_model m;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(orvikasr::wav2vec2_load((dir_ / "absent.gguf").string().c_str(), m));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[wav2vec2] cannot open:"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Forward pass

TEST_F(W2v, FrameCountsFollowTheStrides) {
  auto m = load(w2v_test::model());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(orvikasr::wav2vec2_frame_count(*m, 16000), 49);
  EXPECT_EQ(orvikasr::wav2vec2_frame_count(*m, 400), 1);
  EXPECT_EQ(orvikasr::wav2vec2_frame_count(*m, 399), 0);
  const std::vector<float> pcm = speechlike(16000);
  EXPECT_EQ(orvikasr::wav2vec2_compute_logits(*m, pcm.data(), 16000, 2).size(), 49u * 8u);
  EXPECT_EQ(orvikasr::wav2vec2_compute_logits(*m, pcm.data(), 400, 2).size(), 8u);
  EXPECT_TRUE(orvikasr::wav2vec2_compute_logits(*m, pcm.data(), 399, 2).empty());
}

struct Variant {
  const char* name;
  w2v_test::Options o;
};

w2v_test::Options variant(uint32_t norm_type, uint32_t stable, uint32_t global_before, int32_t pos_stack = 0) {
  w2v_test::Options o;
  o.norm_type = norm_type;
  o.stable = stable;
  o.global_before = global_before;
  o.pos_stack = pos_stack;
  return o;
}

class W2vRoutes : public W2v, public ::testing::WithParamInterface<Variant> {};

TEST_P(W2vRoutes, GraphAndHostRoutesAgree) {
  auto m = load(w2v_test::model(GetParam().o));
  ASSERT_NE(m, nullptr);
  const std::vector<float> pcm = speechlike(16000);
  const std::vector<float> g = orvikasr::wav2vec2_compute_logits_graph(*m, pcm.data(), 16000, 2);
  const std::vector<float> h = orvikasr::wav2vec2_compute_logits_host(*m, pcm.data(), 16000, 2);
  ASSERT_EQ(g.size(), 49u * 8u);
  EXPECT_LT(kernels_test::max_abs_diff(g, h), 1e-4);
  double spread = 0.0;
  for (float v : g) spread = std::max(spread, std::fabs(static_cast<double>(v)));
  EXPECT_GT(spread, 0.1);  // not a degenerate model
}

INSTANTIATE_TEST_SUITE_P(Models, W2vRoutes,
                         ::testing::Values(Variant{"pre_norm_channel_norm_over_time", variant(0, 1, 0)},
                                           Variant{"post_norm_global_ln_first", variant(0, 0, 1)},
                                           Variant{"layer_norm_feature_extractor", variant(1, 1, 0)},
                                           Variant{"positional_stack_of_three", variant(0, 1, 0, 3)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(W2v, VariantsChangeTheResult) {
  const std::vector<float> pcm = speechlike(16000);
  auto logits = [&](const w2v_test::Options& o) {
    auto m = load(w2v_test::model(o));
    return m != nullptr ? orvikasr::wav2vec2_compute_logits(*m, pcm.data(), 16000, 2) : std::vector<float>();
  };
  const std::vector<float> pre = logits(variant(0, 1, 0)), post = logits(variant(0, 0, 1));
  const std::vector<float> type0 = logits(variant(0, 1, 0)), type1 = logits(variant(1, 1, 0));
  EXPECT_GT(kernels_test::max_abs_diff(pre, post), 1e-2);
  EXPECT_GT(kernels_test::max_abs_diff(type0, type1), 1e-2);
}

TEST_F(W2v, InputScaleAndConstantSignal) {
  auto m = load(w2v_test::model());
  ASSERT_NE(m, nullptr);
  std::vector<float> pcm = speechlike(16000);
  const std::vector<float> a = orvikasr::wav2vec2_compute_logits(*m, pcm.data(), 16000, 2);
  for (float& v : pcm) v *= 7.5f;
  EXPECT_LT(kernels_test::max_abs_diff(a, orvikasr::wav2vec2_compute_logits(*m, pcm.data(), 16000, 2)), 1e-3);
  // A constant normalises to zeros: every frame then gives the same logits.
  const std::vector<float> flat(16000, 0.25f), zero(16000, 0.0f);
  EXPECT_LT(kernels_test::max_abs_diff(orvikasr::wav2vec2_compute_logits(*m, flat.data(), 16000, 2),
                                       orvikasr::wav2vec2_compute_logits(*m, zero.data(), 16000, 2)),
            1e-6);
}

struct FaultCase {
  const char* name;
  uint32_t faults;
  const char* message;  // expected on stderr, or ""
};

class W2vFaults : public W2v, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(W2vFaults, FailedStageGivesTheSameLogits) {
  auto m = load(w2v_test::model(variant(0, 0, 1)));
  ASSERT_NE(m, nullptr);
  const std::vector<float> pcm = speechlike(16000);
  const std::vector<float> clean = orvikasr::wav2vec2_compute_logits(*m, pcm.data(), 16000, 2);
  wd::set_faults_for_tests(GetParam().faults);
  ScopedEnv bench("ORVIKASR_WAV2VEC2_BENCH", "1");
  testing::internal::CaptureStderr();
  const std::vector<float> got = orvikasr::wav2vec2_compute_logits(*m, pcm.data(), 16000, 2);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), clean.size());
  EXPECT_LT(kernels_test::max_abs_diff(got, clean), 1e-4);
  EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Stages, W2vFaults,
    ::testing::Values(FaultCase{"feature_extractor_graph", wd::kFaultCnnGraph,
                                "CNN layer 0 ggml failed, manual fallback"},
                      FaultCase{"positional_convolution_backend", wd::kFaultPosConvBackend, ""},
                      FaultCase{"encoder_schedule", wd::kFaultEncoderSchedule,
                                "[wav2vec2] sched path failed (alloc or compute), using per-layer fallback"},
                      FaultCase{"encoder_graph_not_built", wd::kFaultEncoderBuild, ""},
                      // A failed product is computed again on the CPU, never left as zeros.
                      FaultCase{"linear_backend_product", wd::kFaultLinearBackend, "computing it on the CPU"},
                      FaultCase{"everything", 0x1f, "CNN layer 6 ggml failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(W2v, MissingPositionalLayerEndsTheStackInBothRoutes) {
  orvikasr_testkit::GgufModel g = w2v_test::model(variant(0, 1, 0, 4));
  g.drop_tensor("pos_conv.1.weight");
  auto m = load(g);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->n_pos_conv_layers, 4);
  const std::vector<float> pcm = speechlike(16000);
  testing::internal::CaptureStderr();
  const std::vector<float> a = orvikasr::wav2vec2_compute_logits_graph(*m, pcm.data(), 16000, 2);
  const std::vector<float> b = orvikasr::wav2vec2_compute_logits_host(*m, pcm.data(), 16000, 2);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[wav2vec2] pos_conv layer 1 weight missing"),
            std::string::npos);
  EXPECT_LT(kernels_test::max_abs_diff(a, b), 1e-4);
}

TEST_F(W2v, DumpDirectoryReceivesEachStage) {
  auto m = load(w2v_test::model(variant(0, 0, 1)));
  ASSERT_NE(m, nullptr);
  const std::vector<float> pcm = speechlike(16000);
  ScopedEnv dir("ORVIKASR_WAV2VEC2_DUMP_DIR", dir_.path().string().c_str());
  testing::internal::CaptureStderr();
  ASSERT_FALSE(orvikasr::wav2vec2_compute_logits(*m, pcm.data(), 16000, 2).empty());
  testing::internal::GetCapturedStderr();
  const std::pair<const char*, uintmax_t> files[] = {{"cnn_out.bin", 49u * 8u * 4u},
                                                     {"feat_proj.bin", 49u * 32u * 4u},
                                                     {"after_global_ln.bin", 49u * 32u * 4u},
                                                     {"logits.bin", 49u * 8u * 4u}};
  for (const auto& [name, bytes] : files) EXPECT_EQ(std::filesystem::file_size(dir_ / name), bytes) << name;

  // A stage file that is a link is never written through; the others still are.
  const std::filesystem::path outside = dir_ / "outside.txt";
  { std::ofstream(outside) << "keep"; }
  std::filesystem::remove(dir_ / "logits.bin");
  std::filesystem::create_symlink(outside, dir_ / "logits.bin");
  std::filesystem::remove(dir_ / "cnn_out.bin");
  testing::internal::CaptureStderr();
  ASSERT_FALSE(orvikasr::wav2vec2_compute_logits(*m, pcm.data(), 16000, 2).empty());
  testing::internal::GetCapturedStderr();
  std::ifstream back(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), "keep");
  EXPECT_EQ(std::filesystem::file_size(dir_ / "cnn_out.bin"), 49u * 8u * 4u);
}

// ---------------------------------------------------------------------------
// Building blocks

TEST(W2vBlocks, GroupedConvolutionOnBackendEqualsHostAndPadsAsymmetrically) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ASSERT_NE(cpu, nullptr);
  for (int32_t K : {128, 19, 4}) {
    const int32_t H = 32, G = 16, T = 23;
    const std::vector<float> x = kernels_test::lcg(5, H * T);
    const std::vector<float> w = kernels_test::lcg(6, static_cast<size_t>(H) * (H / G) * K, 0.125);
    const std::vector<float> b = kernels_test::lcg(7, H);
    std::vector<float> host(H * T), dev(H * T);
    orvikasr::wav2vec2_grouped_conv_cpu(x.data(), w.data(), b.data(), host.data(), H, K, G, T);
    ASSERT_TRUE(orvikasr::wav2vec2_grouped_conv_backend(x.data(), dev.data(), H, K, G, T, w.data(), b.data(), cpu));
    EXPECT_LT(kernels_test::max_abs_diff(host, dev), 1e-4) << "K " << K;
    // Channel 0, frame 0 by hand: (K-1)/2 zeros in front.
    double want = b[0];
    const int32_t front = (K - 1) / 2;
    for (int32_t m = 0; m < H / G; ++m) {
      for (int32_t j = 0; j < K; ++j) {
        const int32_t src = j - front;
        if (src >= 0 && src < T) want += static_cast<double>(w[(m)*K + j]) * x[m * T + src];
      }
    }
    EXPECT_NEAR(host[0], want, 1e-4) << "K " << K;
  }
  ggml_backend_free(cpu);
}

// A weight in accelerator memory: the product on the accelerator, and when
// that fails, again on the CPU from a copy of the weight; never rows left as
// the caller prepared them.
TEST(W2vBlocks, LinearOnAnAcceleratorFallsBackToTheCpu) {
  orvikasr_testkit::StandinDevice dev;
  ggml_backend_t backend = dev.make_backend();
  ASSERT_NE(backend, nullptr);
  const int32_t in = 24, out = 10, T = 7;
  ggml_init_params params{2 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ggml_tensor* W = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in, out);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, dev.buffer_type());
  ASSERT_NE(buf, nullptr);
  const std::vector<float> w = kernels_test::lcg(11, static_cast<size_t>(in) * out, 0.25);
  const std::vector<float> x = kernels_test::lcg(12, static_cast<size_t>(in) * T);
  const std::vector<float> b = kernels_test::lcg(13, out);
  ggml_backend_tensor_set(W, w.data(), 0, w.size() * sizeof(float));
  std::vector<float> want(static_cast<size_t>(out) * T);
  for (int32_t t = 0; t < T; ++t) {
    for (int32_t o = 0; o < out; ++o) {
      double acc = b[o];
      for (int32_t i = 0; i < in; ++i) acc += static_cast<double>(w[o * in + i]) * x[t * in + i];
      want[t * out + o] = static_cast<float>(acc);
    }
  }
  std::vector<uint8_t> arena;
  for (bool fail : {false, true}) {
    orvikasr::ctc_blocks_detail::set_linear_backend_failure_for_tests(fail);
    std::vector<float> got(want.size(), 0.0f);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(orvikasr::wav2vec2_linear(arena, W, b.data(), x.data(), got.data(), in, out, T, 2, backend));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LT(kernels_test::max_abs_diff(got, want), 1e-5) << "failing accelerator: " << fail;
    EXPECT_EQ(err.find("failed, computing it on the CPU") != std::string::npos, fail) << err;
  }
  orvikasr::ctc_blocks_detail::set_linear_backend_failure_for_tests(false);
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_free(backend);
}

TEST(W2vBlocks, ValidConvolutionMayWriteOverItsInput) {
  std::vector<float> buf = {1, 2, 3, 4, 5, 6, 7};
  const float w[2] = {1.0f, 10.0f};
  const float b[1] = {0.5f};
  orvikasr::wav2vec2_conv1d_cpu(buf.data(), w, b, buf.data(), 1, 1, 2, 3, 7);  // T_out = 2
  EXPECT_FLOAT_EQ(buf[0], 0.5f + 1 + 20);
  EXPECT_FLOAT_EQ(buf[1], 0.5f + 4 + 50);
}

// ---------------------------------------------------------------------------
// Decoders

// Logit rows whose argmax is the given id (5.0 against 0.0 elsewhere).
std::vector<float> rows(const std::vector<int32_t>& ids, int32_t V = 8) {
  std::vector<float> l(ids.size() * static_cast<size_t>(V), 0.0f);
  for (size_t t = 0; t < ids.size(); ++t) l[t * V + static_cast<size_t>(ids[t])] = 5.0f;
  return l;
}

struct DecodeCase {
  const char* name;
  std::vector<int32_t> frames;
  std::vector<std::tuple<std::string, int32_t, int32_t>> greedy;  // text, first, last
  std::vector<std::tuple<std::string, int32_t, int32_t>> beam;
};

class W2vDecode : public W2v, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(W2vDecode, GreedyAndBeamRecords) {
  wav2vec2_model m;
  m.vocab_size = 8;
  m.pad_token_id = 0;
  m.tokens = w2v_test::kTokens;
  const std::vector<float> l = rows(GetParam().frames);
  const int T = static_cast<int>(GetParam().frames.size());
  const float p_top = 1.0f / (1.0f + 7.0f * std::exp(-5.0f));
  auto check = [&](const std::vector<orvikasr::wav2vec2_decoded_token>& got, const auto& want, const char* which) {
    ASSERT_EQ(got.size(), want.size()) << which;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, std::get<0>(want[i])) << which << " " << i;
      EXPECT_EQ(got[i].first_frame, std::get<1>(want[i])) << which << " " << i;
      EXPECT_EQ(got[i].last_frame, std::get<2>(want[i])) << which << " " << i;
      EXPECT_NEAR(got[i].p, p_top, 1e-6) << which << " " << i;
    }
  };
  check(orvikasr::wav2vec2_greedy_decode_with_probs(m, l.data(), T), GetParam().greedy, "greedy");
  check(orvikasr::wav2vec2_beam_decode_with_probs(m, l.data(), T, 4, 2.3f), GetParam().beam, "beam");
}

INSTANTIATE_TEST_SUITE_P(
    Frames, W2vDecode,
    ::testing::Values(
        DecodeCase{"no_frames", {}, {}, {}},
        DecodeCase{"repeat_split_by_blank", {5, 5, 0, 5}, {{"a", 0, 1}, {"a", 3, 3}}, {{"a", 0, 1}, {"a", 3, 3}}},
        DecodeCase{"word_delimiter_is_a_blank",
                   {5, 4, 6},
                   {{"a", 0, 0}, {" ", 1, 1}, {"b", 2, 2}},
                   {{"a", 0, 0}, {" ", 1, 1}, {"b", 2, 2}}},
        DecodeCase{
            "unknown_dropped_by_greedy_kept_empty_by_beam", {3, 3, 0, 7}, {{"c", 3, 3}}, {{"", 0, 1}, {"c", 3, 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Session

struct SessionClose {
  void operator()(orvikasr_session* s) const { orvikasr_session_close(s); }
};

TEST_F(W2v, SessionRowsOpenTranscribeAndCopyLogits) {
  const auto path = dir_ / "w2v.gguf";
  ASSERT_TRUE(w2v_test::model().write(path));
  const std::vector<float> pcm = speechlike(16000);
  orvikasr_session_params p{2, 2, 0, 0, 1, -1};
  for (const char* backend : {"wav2vec2", "hubert", "data2vec"}) {
    testing::internal::CaptureStderr();
    std::unique_ptr<orvikasr_session, SessionClose> s(
        orvikasr_session_open_with_params(path.string().c_str(), backend, &p));
    testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << backend;
    int32_t frames = 0, vocab = 0, pad = -1;
    float dur = 0.0f;
    float* logits = orvikasr_session_wav2vec2_logits_copy(s.get(), pcm.data(), 16000, &frames, &vocab, &pad, &dur);
    ASSERT_NE(logits, nullptr) << backend;
    EXPECT_EQ(frames, 49);
    EXPECT_EQ(vocab, 8);
    EXPECT_EQ(pad, 0);
    EXPECT_FLOAT_EQ(dur, 0.02f);
    std::free(logits);
  }
  std::unique_ptr<orvikasr_session, SessionClose> s(
      orvikasr_session_open_with_params(path.string().c_str(), "wav2vec2", &p));
  ASSERT_NE(s, nullptr);
  orvikasr_session_result* r = orvikasr_session_transcribe(s.get(), pcm.data(), 16000);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(orvikasr_session_result_n_segments(r), 1);
  EXPECT_EQ(orvikasr_session_result_segment_t1(r, 0), 100);
  orvikasr_session_result_free(r);

  // A refused file fails the open.
  orvikasr_testkit::GgufModel bad = w2v_test::model();
  bad.set_u32("wav2vec2.num_feat_extract_layers", 9);
  ASSERT_TRUE(bad.write(path));
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr_session_open_with_params(path.string().c_str(), "hubert", &p), nullptr);
  testing::internal::GetCapturedStderr();
}

// The CTC logits of every wav2vec2 name at every thread count.
class W2vThreads : public W2v {};

TEST_F(W2vThreads, TheLogitsGiveTheSameBitsAtEveryThreadCount) {
  const auto path = dir_ / "threads.gguf";
  ASSERT_TRUE(w2v_test::model().write(path));
  const std::vector<float> pcm = speechlike(32000);
  std::vector<thread_table::BlockCase> cases;
  for (const char* backend : {"wav2vec2", "hubert", "data2vec"}) {
    cases.push_back({backend, [&, backend](const thread_table::RunMode& mode) {
                       thread_table::FamilyRun run(mode);
                       orvikasr_session_params p{2, mode.threads, 0, 0, 1, -1};
                       std::unique_ptr<orvikasr_session, SessionClose> s(
                           orvikasr_session_open_with_params(path.string().c_str(), backend, &p));
                       std::vector<float> v;
                       if (s == nullptr) return v;
                       int32_t frames = 0, vocab = 0, pad = -1;
                       float dur = 0.0f;
                       float* logits = orvikasr_session_wav2vec2_logits_copy(s.get(), pcm.data(), 32000, &frames,
                                                                             &vocab, &pad, &dur);
                       if (logits != nullptr) v.assign(logits, logits + static_cast<size_t>(frames) * vocab);
                       std::free(logits);
                       return v;
                     }});
  }
  thread_table::expect_same_bits_in_every_mode(cases);
}

}  // namespace
