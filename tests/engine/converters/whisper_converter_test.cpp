// The Whisper converter: a random checkpoint in the Hugging Face layout
// (safetensors, config, tokenizer files, preprocessor config) converted to
// the family's model file and run through the family's C entry points,
// against a numpy pass of the published model (log-mel, encoder, decoder
// with tied output projection); and the checkpoints it must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "converter_run.hpp"
#include "core/diagnostics/imatrix.h"
#include "core/kernels/gemm_q8.h"
#include "families/whisper/whisper.h"
#include "families/whisper/whisper_impl.h"
#include "testkit/testkit.hpp"

namespace fs = std::filesystem;
using namespace converter_test;

namespace {

struct WeightCase {
  const char* type;
  // Largest logit difference allowed. The engine takes GELU in its tanh
  // form (the checkpoint's GELU is the erf form): about 1e-3 relative on the
  // activations, carried through four blocks to logits of order 10. f16
  // weights add their own rounding (2^-11 relative on every product); q8_0
  // rounds the matrices and the activations of the 8-bit products per block
  // of 32 (half a step of max/127): about 1.5 % of the logits (seen: 0.54).
  double logit_bound;
};

// The reference's greedy stream: the four-token prompt, then one token per
// step, and the logits of every step.
struct Stream {
  static constexpr int kPrompt = 4;
  std::vector<int32_t> tokens;
  std::vector<float> logits;
  size_t steps = 0;

  Stream(const fs::path& dir, int n_vocab)
      : tokens(read_i32(dir / "ref_tokens.i32")), logits(read_f32(dir / "ref_logits.f32")) {
    steps = tokens.size() > kPrompt ? tokens.size() - kPrompt : 0;
    EXPECT_EQ(logits.size(), steps * static_cast<size_t>(n_vocab));
  }
  // Decodes step s on the cache (the prompt at once, then one token) and
  // returns the state's logits, or null when the call fails.
  const float* decode(whisper_context* ctx, whisper_state* st, size_t s, int threads) const {
    const int n_past = s == 0 ? 0 : kPrompt + static_cast<int>(s) - 1;
    const int n_tok = s == 0 ? kPrompt : 1;
    if (whisper_decode_with_state(ctx, st, tokens.data() + n_past, n_tok, n_past, threads) != 0) return nullptr;
    return whisper_get_logits_from_state(st);
  }
  int32_t token(size_t s) const { return tokens[kPrompt + s]; }
};

class WhisperConverter : public testing::TestWithParam<WeightCase> {};

TEST_P(WhisperConverter, PublicCheckpointRunsLikeThePublishedModel) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  TempDir dir;
  const fs::path model =
      convert_checkpoint("whisper", "convert_whisper.py", dir.path(), "model.bin", {"--type", GetParam().type});
  ASSERT_FALSE(model.empty());

  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = false;
  testing::internal::CaptureStderr();
  whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), p);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(ctx, nullptr) << log;
  whisper_state* st = ctx->state;
  if (std::string(GetParam().type) == "q8_0") {
    // The matrices stay Q8_0 in memory: the encoder takes the 8-bit products.
    for (const ggml_tensor* t : {ctx->model.layers_encoder[0].q_w, ctx->model.layers_decoder[1].mlp0_w}) {
      EXPECT_EQ(t->type, GGML_TYPE_Q8_0) << ggml_get_name(t);
    }
    EXPECT_EQ(ctx->model.d_te->type, GGML_TYPE_Q8_0);
    EXPECT_NE(orvikasr::core_gemm_q8::form(), orvikasr::core_gemm_q8::Form::kNone);
  }
  EXPECT_TRUE(whisper_is_multilingual(ctx)) << log;

  // The front end: the filterbank the converter built from the preprocessor
  // config, on the first encoder window.
  const std::vector<float> pcm = read_f32(dir.path() / "pcm.f32");
  ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx, st, pcm.data(), static_cast<int>(pcm.size()), 2), 0);
  const std::vector<float> ref_mel = read_f32(dir.path() / "ref_mel.f32");
  const int n_mels = 80;
  const size_t frames = ref_mel.size() / n_mels;
  ASSERT_EQ(ref_mel.size(), frames * n_mels);
  std::vector<float> mel(ref_mel.size());
  for (int k = 0; k < n_mels; ++k) {
    for (size_t i = 0; i < frames; ++i) {
      mel[k * frames + i] = st->mel.data[static_cast<size_t>(k) * st->mel.n_len + i];
    }
  }
  const Diff dm = compare(mel.data(), ref_mel.data(), mel.size());
  EXPECT_LT(dm.max_diff, 1e-4) << "log-mel (largest " << dm.max_ref << ")";

  // Encoder, then the decoder on the reference's greedy stream, one token at
  // a time on the cache after the four-token prompt.
  ASSERT_EQ(whisper_encode_with_state(ctx, st, 0, 2), 0);
  const int n_vocab = whisper_n_vocab(ctx);
  const Stream stream(dir.path(), n_vocab);
  const size_t steps = stream.steps;
  EXPECT_EQ(stream.tokens[0], whisper_token_sot(ctx));
  double worst = 0.0;
  size_t compared = 0;
  for (size_t s = 0; s < steps; ++s) {
    const float* got = stream.decode(ctx, st, s, 2);
    ASSERT_NE(got, nullptr) << "step " << s;
    const float* want = stream.logits.data() + s * n_vocab;
    const Diff d = compare(got, want, static_cast<size_t>(n_vocab));
    worst = std::max(worst, d.max_diff);
    EXPECT_GT(d.max_ref, 1.0) << "step " << s;
    EXPECT_LT(d.max_diff, GetParam().logit_bound) << "step " << s << " (largest logit " << d.max_ref << ")";
    // The greedy token, wherever the reference's margin exceeds what rounding
    // can move.
    std::vector<float> sorted(want, want + n_vocab);
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
    if (sorted[0] - sorted[1] > 2 * GetParam().logit_bound) {
      ++compared;
      EXPECT_EQ(std::max_element(got, got + n_vocab) - got, stream.token(s)) << "step " << s;
    }
  }
  EXPECT_GT(compared, steps / 2) << "the reference's margins left too few tokens to compare";
  std::printf("whisper %s: log-mel %.2e, logits %.2e\n", GetParam().type, dm.max_diff, worst);
  whisper_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(Types, WhisperConverter,
                         testing::Values(WeightCase{"f32", 2e-2}, WeightCase{"f16", 5e-2}, WeightCase{"q8_0", 1.0}),
                         [](const testing::TestParamInfo<WeightCase>& i) { return std::string(i.param.type); });

// Probabilities of a logit row, in double precision.
std::vector<double> softmax(const float* logits, int n) {
  const double top = *std::max_element(logits, logits + n);
  std::vector<double> p(static_cast<size_t>(n));
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += p[static_cast<size_t>(i)] = std::exp(logits[i] - top);
  for (double& v : p) v /= sum;
  return p;
}

// Flash attention (the default, and the worker's) over a whole 30 s window:
// each cross-attention step sums 1500 values per head, the self-attention
// the stream so far. Summed in half precision those sums put the word
// probabilities percents off the model; the engine keeps them in single
// precision, so every token's probability stays within 0.2 % of the numpy
// pass on any number of threads (the rest is the tanh form of GELU and F32
// rounding).
TEST(WhisperConverterFlash, WordProbabilitiesStayWithinTwoPerMilleOfTheNumpyModelOnAnyThreadCount) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  TempDir dir;
  const fs::path model =
      convert_checkpoint("whisper_window", "convert_whisper.py", dir.path(), "model.bin", {"--type", "f32"});
  ASSERT_FALSE(model.empty());
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = false;
  ASSERT_TRUE(p.flash_attn);
  testing::internal::CaptureStderr();
  whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), p);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(ctx, nullptr) << log;
  whisper_state* st = ctx->state;
  ASSERT_EQ(orvikasr::whisper_detail::n_audio_ctx_of(*ctx, *st), 1500);
  const std::vector<float> pcm = read_f32(dir.path() / "pcm.f32");
  const int n_vocab = whisper_n_vocab(ctx);
  const Stream stream(dir.path(), n_vocab);
  ASSERT_GT(stream.steps, 0u);
  for (int threads : {1, 2, 3, 8}) {
    ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx, st, pcm.data(), static_cast<int>(pcm.size()), threads), 0);
    ASSERT_EQ(whisper_encode_with_state(ctx, st, 0, threads), 0);
    double worst = 0.0;
    for (size_t s = 0; s < stream.steps; ++s) {
      const float* logits = stream.decode(ctx, st, s, threads);
      ASSERT_NE(logits, nullptr) << threads << " threads, step " << s;
      const std::vector<double> got = softmax(logits, n_vocab);
      const std::vector<double> want = softmax(stream.logits.data() + s * n_vocab, n_vocab);
      const size_t tok = static_cast<size_t>(stream.token(s));
      const double rel = std::fabs(got[tok] - want[tok]) / want[tok];
      worst = std::max(worst, rel);
      EXPECT_LT(rel, 2e-3) << threads << " threads, step " << s << ": " << got[tok] << " against " << want[tok];
    }
    std::printf("whisper flash, %d threads: word probabilities within %.2e of the model\n", threads, worst);
  }
  whisper_free(ctx);
}

// The open runs the encoder once over zeros (its warm-up); the activation
// dump must hold the first encoding of the audio instead: the encoder's
// output the session goes on with.
TEST(WhisperConverterDiagnostics, ActivationDumpHoldsTheEncodingOfTheAudioNotTheWarmUp) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  namespace imx = orvikasr::core_imatrix::detail;
  TempDir dir;
  const fs::path model =
      convert_checkpoint("whisper", "convert_whisper.py", dir.path(), "model.bin", {"--type", "f32"});
  ASSERT_FALSE(model.empty());
  const fs::path dump = dir.path() / "embd_enc.bin";
  imx::reset_for_tests();
  std::vector<float> enc;
  {
    brelvo::testkit::ScopedEnv out("ORVIKASR_ACTDUMP_OUT", dump.c_str());
    brelvo::testkit::ScopedEnv name("ORVIKASR_ACTDUMP_TENSOR", "embd_enc");
    whisper_context_params p = whisper_context_default_params();
    p.use_gpu = false;
    testing::internal::CaptureStderr();
    whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), p);
    ASSERT_NE(ctx, nullptr) << testing::internal::GetCapturedStderr();
    whisper_state* st = ctx->state;
    const std::vector<float> pcm = read_f32(dir.path() / "pcm.f32");
    ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx, st, pcm.data(), static_cast<int>(pcm.size()), 2), 0);
    ASSERT_EQ(whisper_encode_with_state(ctx, st, 0, 2), 0);
    testing::internal::GetCapturedStderr();
    enc.resize(static_cast<size_t>(ggml_nelements(st->enc_store)));
    ggml_backend_tensor_get(st->enc_store, enc.data(), 0, enc.size() * sizeof(float));
    whisper_free(ctx);
  }
  imx::reset_for_tests();
  const std::vector<float> raw = read_f32(dump);
  ASSERT_GE(raw.size(), 2u);
  const int64_t n = *reinterpret_cast<const int64_t*>(raw.data());
  ASSERT_EQ(static_cast<size_t>(n) + 2, raw.size());
  ASSERT_LE(static_cast<size_t>(n), enc.size());
  EXPECT_EQ(std::memcmp(raw.data() + 2, enc.data(), static_cast<size_t>(n) * sizeof(float)), 0);
}

TEST(WhisperConverterRefusal, CheckpointsTheEngineCannotRunAreRefusedWithTheReason) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  expect_refusals("whisper", "convert_whisper.py", "model.bin",
                  {
                      {"model_type", "not a Whisper one"},
                      {"activation", "the activation is relu"},
                      {"framing", "n_fft = 512"},
                      {"missing", "no tensor decoder.layers.1.fc2.bias"},
                      {"unknown", "does not map: encoder.layers.0.self_attn.k_proj.bias"},
                      {"extra_tensor", "does not map: encoder.layers.0.self_attn.gate.weight"},
                      {"extra_key", "config.json has the key use_gated_attention, which this converter does not know"},
                      {"preprocessor", "preprocessor_config.json has dither = 1.0"},
                      {"header", "model.safetensors has a malformed safetensors header (not JSON"},
                      {"shard", "names the shard '../outside.safetensors', which lies outside the checkpoint folder"},
                      {"untied", "proj_out.weight differs from the token embedding"},
                      {"vocab", "beyond the model's"},
                  });
}

}  // namespace
