// The Qwen3-ASR converter: a random checkpoint in the Hugging Face layout
// (Qwen-Omni audio encoder and Qwen3 decoder under "thinker.", byte-level
// BPE tokenizer, Whisper feature extractor config) converted to the
// Qwen3-ASR GGUF and run through the family's C step interface, against a
// numpy pass of the published model (log-mel, chunked audio encoder attending
// inside its 104-token windows over 11.3 s of audio, audio
// rows spliced into the prompt, decoder with its query/key norms and RoPE,
// greedy tokens); and the checkpoints the converter must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "converter_run.hpp"
#include "core/kernels/gemm_q8.h"
#include "families/qwen3_asr/qwen3_asr.h"
#include "families/qwen3_asr/qwen3_asr_impl.h"

namespace fs = std::filesystem;
using namespace converter_test;

namespace {

class Qwen3AsrConverter : public testing::TestWithParam<TypeCase> {};

TEST_P(Qwen3AsrConverter, PublicCheckpointRunsLikeThePublishedModel) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  const TypeCase& tc = GetParam();
  const bool q8 = std::string(tc.type) == "q8_0";
  TempDir dir;
  const fs::path model =
      convert_checkpoint("qwen3_asr", "convert_qwen3_asr.py", dir.path(), "model.gguf", {"--type", tc.type});
  ASSERT_FALSE(model.empty());
  if (q8) {
    const fs::path f32 = dir.path() / "f32.gguf";
    ASSERT_EQ(convert("convert_qwen3_asr.py", {(dir.path() / "ckpt").string(), f32.string()}).rc, 0);
    EXPECT_GT(expect_q8_0_as_ggml(f32, model), 0u);
  }
  EXPECT_EQ(gguf_string(model, "general.source.format"), "safetensors");
  EXPECT_EQ(gguf_string(model, "general.source.name"), "random/qwen3-asr-test");
  EXPECT_EQ(gguf_string(model, "general.source.class"), "Qwen3ASRForConditionalGeneration");

  qwen3_asr_context_params p = qwen3_asr_context_default_params();
  p.use_gpu = false;
  p.n_threads = 2;
  p.verbosity = 0;
  testing::internal::CaptureStderr();
  qwen3_asr_context* ctx = qwen3_asr_init_from_file(model.c_str(), p);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(ctx, nullptr) << log;
  EXPECT_STREQ(qwen3_asr_token_text(ctx, 275), "<|audio_pad|>");
  if (q8) {
    // The decoder's matrices stay Q8_0 in memory: its prompt step takes
    // the 8-bit products.
    for (const ggml_tensor* t : {ctx->layers[0].q, ctx->layers[1].down}) {
      EXPECT_EQ(t->type, GGML_TYPE_Q8_0) << ggml_get_name(t);
    }
    EXPECT_NE(orvikasr::core_gemm_q8::form(), orvikasr::core_gemm_q8::Form::kNone);
  }

  const std::vector<float> pcm = read_f32(dir.path() / "pcm.f32");
  int32_t n_mels = 0, n_frames = 0, n_tok = 0, dim = 0;
  testing::internal::CaptureStderr();
  float* mel = qwen3_asr_compute_mel(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), &n_mels, &n_frames);
  log = testing::internal::GetCapturedStderr();
  ASSERT_NE(mel, nullptr) << log;
  const std::vector<float> ref_mel = read_f32(dir.path() / "ref_mel.f32");
  ASSERT_EQ(static_cast<size_t>(n_mels) * n_frames, ref_mel.size());
  const Diff dm = compare(mel, ref_mel.data(), ref_mel.size());
  EXPECT_LT(dm.max_diff, 1e-4) << "log-mel (largest " << dm.max_ref << ")";

  float* audio = qwen3_asr_run_encoder(ctx, mel, n_mels, n_frames, &n_tok, &dim);
  ASSERT_NE(audio, nullptr);
  const std::vector<float> ref_audio = read_f32(dir.path() / "ref_audio.f32");
  ASSERT_EQ(static_cast<size_t>(n_tok) * dim, ref_audio.size());
  const Diff da = compare(audio, ref_audio.data(), ref_audio.size());
  EXPECT_LT(da.max_diff, tc.enc_bound) << "audio encoder (largest " << da.max_ref << ")";

  // The prompt with the audio rows in place of the placeholders, then the
  // reference's greedy tokens one at a time on the cache.
  const std::vector<int32_t> prompt = read_i32(dir.path() / "ref_prompt.i32");
  float* emb = qwen3_asr_embed_tokens(ctx, prompt.data(), static_cast<int32_t>(prompt.size()));
  ASSERT_NE(emb, nullptr);
  int32_t row = 0;
  for (size_t i = 0; i < prompt.size(); ++i) {
    if (prompt[i] != 275) continue;
    ASSERT_LT(row, n_tok);
    std::copy(audio + static_cast<size_t>(row) * dim, audio + static_cast<size_t>(row + 1) * dim,
              emb + i * static_cast<size_t>(dim));
    ++row;
  }
  ASSERT_EQ(row, n_tok);
  ASSERT_EQ(qwen3_asr_kv_init(ctx, 256), 1);
  qwen3_asr_kv_reset(ctx);
  const std::vector<int32_t> tokens = read_i32(dir.path() / "ref_tokens.i32");
  const std::vector<float> ref = read_f32(dir.path() / "ref_logits.f32");
  const size_t n_vocab = ref.size() / tokens.size();
  const double bound = tc.out_bound;
  double worst = 0.0;
  int32_t n_past = 0;
  for (size_t s = 0; s < tokens.size(); ++s) {
    int32_t rows = 0, nv = 0;
    float* logits = nullptr;
    if (s == 0) {
      logits = qwen3_asr_run_llm_kv(ctx, emb, static_cast<int32_t>(prompt.size()), 0, &rows, &nv);
      n_past = static_cast<int32_t>(prompt.size());
    } else {
      float* e = qwen3_asr_embed_tokens(ctx, &tokens[s - 1], 1);
      ASSERT_NE(e, nullptr);
      logits = qwen3_asr_run_llm_kv(ctx, e, 1, n_past++, &rows, &nv);
      free(e);
    }
    ASSERT_NE(logits, nullptr) << "step " << s;
    ASSERT_EQ(static_cast<size_t>(nv), n_vocab);
    const float* want = ref.data() + s * n_vocab;
    const Diff d = compare(logits, want, n_vocab);
    worst = std::max(worst, d.max_diff);
    EXPECT_GT(d.max_ref, 1.0) << "step " << s;
    EXPECT_LT(d.max_diff, bound) << "step " << s << " (largest " << d.max_ref << ")";
    std::vector<float> sorted(want, want + n_vocab);
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
    if (sorted[0] - sorted[1] > 2 * bound) {
      EXPECT_EQ(std::max_element(logits, logits + n_vocab) - logits, tokens[s]) << "step " << s;
    }
    free(logits);
  }
  std::printf("qwen3-asr %s: log-mel %.2e, audio encoder %.2e, logits %.2e\n", tc.type, dm.max_diff, da.max_diff,
              worst);
  free(emb);
  free(audio);
  free(mel);
  qwen3_asr_free(ctx);
}

// F32: the encoder's weights and activations against float64, accumulation
// order; the cache holds keys and values in 16 bits and the single-token
// steps attend with 16-bit queries too: about 1e-3 relative on logits of
// order 7 (the prompt step stays near 4e-4, later steps reach 8e-3). Q8_0:
// every matrix and the activations of the 8-bit products rounded per block
// of 32 (half a step of max/127): about 1 % of the encoder's rows and of
// the logits.
INSTANTIATE_TEST_SUITE_P(Types, Qwen3AsrConverter,
                         testing::Values(TypeCase{"f32", 1e-4, 3e-2}, TypeCase{"q8_0", 1e-1, 3e-1}),
                         [](const testing::TestParamInfo<TypeCase>& i) { return std::string(i.param.type); });

TEST(Qwen3AsrConverterRefusal, CheckpointsTheEngineCannotRunAreRefusedWithTheReason) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  expect_refusals(
      "qwen3_asr", "convert_qwen3_asr.py", "model.gguf",
      {
          {"model_type", "not a Qwen3-ASR one"},
          {"bias", "attention projections carry biases"},
          {"window", "n_window 100 / n_window_infer 800"},
          {"width", "gives 64 values per token and the decoder takes 32"},
          {"rope", "RoPE scaling is 'yarn'"},
          {"missing", "no tensor thinker.model.layers.1.self_attn.k_norm.weight"},
          {"sliding", "the decoder attends inside a sliding window (use_sliding_window)"},
          {"layers", "audio_config num_hidden_layers 3 differs from encoder_layers 2"},
          {"extra_tensor", "does not map: thinker.audio_tower.layers.0.self_attn.k_norm.weight"},
          {"extra_key",
           "config.json's audio_config has the key use_gated_attention, which this converter does not know"},
          {"preprocessor", "preprocessor_config.json has dither = 1.0"},
          {"header", "model.safetensors has a malformed safetensors header (not JSON"},
          {"shard", "names the shard '../outside.safetensors', which lies outside the checkpoint folder"},
      });
}

}  // namespace
