// The encoder and decoder graphs against a numpy forward pass of the same
// model file (reference_forward.py), with both attention paths, the KV cache
// across decoder passes, and language detection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "families/whisper/whisper.h"
#include "families/whisper/whisper_impl.h"
#include "testkit/testkit.hpp"
#include "whisper_file.hpp"

namespace fs = std::filesystem;

namespace {

bool python_has_numpy() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

template <typename T>
void write_raw(const fs::path& p, const std::vector<T>& v) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

std::vector<float> read_floats(const fs::path& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  std::vector<float> v(static_cast<size_t>(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

class WhisperGraph : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    model_ = dir_ / "model.bin";
    whisper_test::random_model(whisper_test::Dims{}, 7).write(model_);
    whisper_context_params p = whisper_context_default_params();
    p.use_gpu = false;
    p.flash_attn = GetParam();
    testing::internal::CaptureStderr();
    ctx_ = whisper_init_from_file_with_params(model_.c_str(), p);
    log_ = testing::internal::GetCapturedStderr();
  }
  void TearDown() override { whisper_free(ctx_); }

  // One second of a tone with noise, as the encoder's input.
  void make_mel() {
    std::vector<float> pcm(16000);
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 0.05f);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(2 * M_PI * 300.0 * i / 16000.0) + n(rng);
    ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx_, ctx_->state, pcm.data(), 16000, 2), 0);
  }

  brelvo::testkit::TempDir dir_tmp_;
  fs::path dir_ = dir_tmp_.path(), model_;
  whisper_context* ctx_ = nullptr;
  std::string log_;
};


TEST_P(WhisperGraph, LogitsMatchTheNumpyForwardPass) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  ASSERT_NE(ctx_, nullptr) << log_;
  make_mel();
  whisper_state* st = ctx_->state;
  const int n_ctx = 16, n_mels = 80;
  std::vector<float> mel_in(static_cast<size_t>(n_mels) * 2 * n_ctx);
  for (int k = 0; k < n_mels; ++k) {
    for (int i = 0; i < 2 * n_ctx; ++i) {
      mel_in[static_cast<size_t>(k) * 2 * n_ctx + i] = st->mel.data[static_cast<size_t>(k) * st->mel.n_len + i];
    }
  }
  const std::vector<int32_t> tokens = {whisper_token_sot(ctx_), 11, 220, 50000, 7};
  write_raw(dir_ / "mel.f32", mel_in);
  write_raw(dir_ / "tokens.i32", tokens);
  const std::string cmd = "/usr/bin/python3 '" WHISPER_TEST_DIR "/reference_forward.py' '" + model_.string() + "' '" +
                          (dir_ / "mel.f32").string() + "' '" + (dir_ / "tokens.i32").string() + "' '" +
                          (dir_ / "ref.f32").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::vector<float> ref = read_floats(dir_ / "ref.f32");
  const int n_vocab = whisper_n_vocab(ctx_);
  ASSERT_EQ(ref.size(), tokens.size() * static_cast<size_t>(n_vocab));

  ASSERT_EQ(whisper_encode_with_state(ctx_, st, 0, 2), 0);
  // What a caller gets after each pass: the row of the pass's last token
  // (the rows before it hold no logits after a pass over several tokens).
  auto compare = [&](int row, const char* what) {
    const float* got = whisper_get_logits_from_state(st);
    double max_diff = 0.0, max_ref = 0.0;
    for (int i = 0; i < n_vocab; ++i) {
      max_diff =
          std::max(max_diff, static_cast<double>(std::fabs(got[i] - ref[static_cast<size_t>(row) * n_vocab + i])));
      max_ref = std::max(max_ref, static_cast<double>(std::fabs(ref[static_cast<size_t>(row) * n_vocab + i])));
    }
    EXPECT_GT(max_ref, 0.5) << what;
    EXPECT_LT(max_diff, 2e-2) << what << " (largest logit " << max_ref << ")";
  };
  // The first four tokens in one pass, then the fifth on the cache.
  ASSERT_EQ(whisper_decode_with_state(ctx_, st, tokens.data(), 4, 0, 2), 0);
  compare(3, "batch of four");
  ASSERT_EQ(whisper_decode_with_state(ctx_, st, tokens.data() + 4, 1, 4, 2), 0);
  compare(4, "fifth token on the cache");
  // Re-decoding from position 2 replaces the later cells.
  ASSERT_EQ(whisper_decode_with_state(ctx_, st, tokens.data() + 2, 3, 2, 2), 0);
  compare(4, "re-decoded from position 2");
  EXPECT_EQ(st->kv_self.cells[5].pos, -1);
}

TEST_P(WhisperGraph, LanguageProbabilitiesSumToOne) {
  ASSERT_NE(ctx_, nullptr) << log_;
  make_mel();
  std::vector<float> probs(100, -1.0f);
  const int id = whisper_lang_auto_detect_with_state(ctx_, ctx_->state, 0, 2, probs.data());
  ASSERT_GE(id, 0);
  ASSERT_LT(id, 100);
  const double sum = std::accumulate(probs.begin(), probs.end(), 0.0);
  EXPECT_NEAR(sum, 1.0, 1e-5);
  EXPECT_EQ(std::max_element(probs.begin(), probs.end()) - probs.begin(), id);
  testing::internal::CaptureStderr();
  EXPECT_EQ(whisper_lang_auto_detect_with_state(ctx_, ctx_->state, -10, 2, nullptr), -1);
  EXPECT_EQ(whisper_lang_auto_detect_with_state(ctx_, ctx_->state, 31000, 2, nullptr), -2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("offset -10ms is before the start of the audio"), std::string::npos);
  EXPECT_NE(err.find("offset 31000ms is past the end of the audio (31000ms)"), std::string::npos);
}

TEST_P(WhisperGraph, DecodeRefusesOutOfRangeInput) {
  ASSERT_NE(ctx_, nullptr) << log_;
  const whisper_token bad = 1 << 20;
  testing::internal::CaptureStderr();
  EXPECT_EQ(whisper_decode_with_state(ctx_, ctx_->state, &bad, 1, 0, 1), 1);
  EXPECT_EQ(whisper_decode_with_state(ctx_, ctx_->state, &bad, 0, 0, 1), 1);
  const whisper_token ok = 1;
  EXPECT_EQ(whisper_decode_with_state(ctx_, ctx_->state, &ok, 1, 16, 1), 1);
  testing::internal::GetCapturedStderr();
}

// On the CPU with the fused attention, each encoder layer's queries, keys
// and values come out of one product over the weights joined at load, whose
// rows the attention reads in place; the other path keeps three products.
TEST_P(WhisperGraph, AnEncoderLayerOnTheCpuProjectsItsQueriesKeysAndValuesInOneProduct) {
  ASSERT_NE(ctx_, nullptr) << log_;
  const auto& layers = ctx_->model.layers_encoder;
  ggml_cgraph* gf = orvikasr::whisper_detail::build_encoder_graph(*ctx_, *ctx_->state);
  ASSERT_NE(gf, nullptr);
  for (const auto& l : layers) {
    ASSERT_NE(l.qkv_w, nullptr);
    int joined = 0, separate = 0;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
      const ggml_tensor* node = ggml_graph_node(gf, i);
      joined += node->src[0] == l.qkv_w;
      separate += node->src[0] == l.q_w || node->src[0] == l.k_w || node->src[0] == l.v_w;
    }
    EXPECT_EQ(joined, GetParam() ? 1 : 0);
    EXPECT_EQ(separate, GetParam() ? 0 : 3);
  }
}

// The same for the decoder's cross-attention: every layer's keys come out
// of one product over the joined weights, and every layer's values of
// another, where the other path keeps two products a layer.
TEST_P(WhisperGraph, TheCrossAttentionKeysAndValuesOfEveryLayerComeOutOfOneProductEach) {
  ASSERT_NE(ctx_, nullptr) << log_;
  const auto& m = ctx_->model;
  ASSERT_NE(m.cross_k_all, nullptr);
  ggml_cgraph* gf = orvikasr::whisper_detail::build_cross_graph(*ctx_, *ctx_->state);
  ASSERT_NE(gf, nullptr);
  int joined = 0, separate = 0;
  for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
    const ggml_tensor* w = ggml_graph_node(gf, i)->src[0];
    joined += w == m.cross_k_all || w == m.cross_v_all;
    for (const auto& l : m.layers_decoder) separate += w == l.cross_k_w || w == l.cross_v_w;
  }
  EXPECT_EQ(joined, GetParam() ? 2 : 0);
  EXPECT_EQ(separate, GetParam() ? 0 : 2 * static_cast<int>(m.layers_decoder.size()));
}

// The joined weights are a second copy of the parts, made only where they
// pay: a model wider than small's (768) keeps its projections apart.
TEST_P(WhisperGraph, AModelWiderThanSmallKeepsItsProjectionsApart) {
  ASSERT_NE(ctx_, nullptr) << log_;
  auto& m = ctx_->model;
  const auto joined = [&m] { return m.cross_k_all != nullptr && m.layers_encoder[0].qkv_w != nullptr; };
  ASSERT_TRUE(joined());
  const int32_t width = m.hparams.n_audio_state;
  m.hparams.n_audio_state = 1024;
  orvikasr::whisper_detail::join_encoder_projections(m);
  EXPECT_FALSE(joined());
  m.hparams.n_audio_state = width;
  orvikasr::whisper_detail::join_encoder_projections(m);
  EXPECT_TRUE(joined());
}

INSTANTIATE_TEST_SUITE_P(Attention, WhisperGraph, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Flash" : "Plain"; });

}  // namespace
