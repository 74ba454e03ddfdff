// The Canary converter: a random multitask model in NeMo's published archive
// (aggregate tokenizer of a special-token and a language SentencePiece
// model, PyTorch zip weights) converted to the Canary GGUF and run through
// the family's entry points, against a numpy pass of the published model
// (log-mel, FastConformer encoder with its input scaling, pre-norm
// transformer decoder on the task prompt, greedy decoding); and the archives
// the converter must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "converter_run.hpp"
#include "core/kernels/gemm_q8.h"
#include "families/canary/canary.h"
#include "families/canary/canary_impl.h"

namespace fs = std::filesystem;
using namespace converter_test;

namespace {

class CanaryConverter : public testing::TestWithParam<TypeCase> {};

TEST_P(CanaryConverter, NemoArchiveRunsLikeThePublishedModel) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  const TypeCase& tc = GetParam();
  const bool q8 = std::string(tc.type) == "q8_0";
  TempDir dir;
  const fs::path model =
      convert_checkpoint("canary", "convert_canary.py", dir.path(), "model.gguf", {"--type", tc.type});
  ASSERT_FALSE(model.empty());
  if (q8) {
    const fs::path f32 = dir.path() / "f32.gguf";
    ASSERT_EQ(convert("convert_canary.py", {(dir.path() / "ckpt").string(), f32.string()}).rc, 0);
    EXPECT_GT(expect_q8_0_as_ggml(f32, model), 0u);
  }
  EXPECT_EQ(gguf_string(model, "general.source.format"), "nemo");
  EXPECT_EQ(gguf_string(model, "general.source.class"),
            "nemo.collections.asr.models.aed_multitask_models.EncDecMultiTaskModel");

  canary_context_params p = canary_context_default_params();
  p.use_gpu = false;
  p.n_threads = 2;
  p.verbosity = 0;
  testing::internal::CaptureStderr();
  canary_context* ctx = canary_init_from_file(model.c_str(), p);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(ctx, nullptr) << log;
  // The aggregate tokenizer's ids: the special tokens first, then the
  // language's pieces.
  EXPECT_EQ(canary_str_to_token(ctx, "<|endoftext|>"), 1);
  EXPECT_EQ(canary_str_to_token(ctx, "\xe2\x96\x81the"), 13);
  if (q8) {
    // The matrices stay Q8_0 in memory: the encoder takes the 8-bit products.
    for (const ggml_tensor* t : {ctx->enc_layers[0].q_w, ctx->enc_layers[1].ff2_l2_w}) {
      EXPECT_EQ(t->type, GGML_TYPE_Q8_0) << ggml_get_name(t);
    }
    EXPECT_NE(orvikasr::core_gemm_q8::form(), orvikasr::core_gemm_q8::Form::kNone);
  }

  const std::vector<float> pcm = read_f32(dir.path() / "pcm.f32");
  int32_t t_mel = 0, n_enc = 0;
  const std::vector<float> mel = orvikasr::canary_compute_mel(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), t_mel);
  const std::vector<float> ref_mel = read_f32(dir.path() / "ref_mel.f32");
  ASSERT_EQ(mel.size(), ref_mel.size());
  const Diff dm = compare(mel.data(), ref_mel.data(), mel.size());
  EXPECT_LT(dm.max_diff, 2e-4) << "log-mel (largest " << dm.max_ref << ")";

  // F32 encoder against the float64 reference, the input scaling folded
  // into the subsampler's projection by the converter.
  const std::vector<float> enc = orvikasr::canary_run_encoder(ctx, mel.data(), 32, t_mel, n_enc);
  const std::vector<float> ref_enc = read_f32(dir.path() / "ref_enc.f32");
  ASSERT_EQ(enc.size(), ref_enc.size());
  const Diff de = compare(enc.data(), ref_enc.data(), enc.size());
  EXPECT_LT(de.max_diff, tc.enc_bound) << "encoder (largest " << de.max_ref << ")";

  // The prompt's logits.
  const double bound = tc.out_bound;
  ASSERT_TRUE(orvikasr::canary_build_cross_cache(ctx, enc.data(), n_enc));
  const char* prompt_pieces[] = {
      "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|en|>", "<|pnc|>",
      "<|notimestamp|>",    "<|nodiarize|>"};
  std::vector<int32_t> prompt;
  for (const char* piece : prompt_pieces) prompt.push_back(canary_str_to_token(ctx, piece));
  const std::vector<float> logits = orvikasr::canary_decoder_step(ctx, prompt.data(), 8, 0);
  const std::vector<float> ref_logits = read_f32(dir.path() / "ref_logits0.f32");
  ASSERT_EQ(logits.size(), ref_logits.size());
  const Diff dl = compare(logits.data(), ref_logits.data(), logits.size());
  EXPECT_GT(dl.max_ref, 1.0);
  EXPECT_LT(dl.max_diff, bound) << "prompt logits (largest " << dl.max_ref << ")";

  // Greedy tokens through the transcription entry, up to the first decision
  // whose margin rounding could overturn.
  canary_set_max_new_tokens(ctx, 12);
  canary_result* r = canary_transcribe_ex(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), "en", "en", true, 0);
  ASSERT_NE(r, nullptr);
  const std::vector<int32_t> ref_tokens = read_i32(dir.path() / "ref_tokens.i32");
  const std::vector<float> margins = read_f32(dir.path() / "ref_margins.f32");
  size_t sure = 0;
  while (sure < margins.size() && margins[sure] > 2 * bound) ++sure;
  sure = std::min(sure, ref_tokens.size());
  ASSERT_GE(sure, q8 ? 0u : 3u) << "the reference's margins left too few tokens to compare";
  ASSERT_GE(static_cast<size_t>(r->n_tokens), sure);
  for (size_t i = 0; i < sure; ++i) EXPECT_EQ(r->tokens[i].id, ref_tokens[i]) << "token " << i;
  std::printf("canary %s: log-mel %.2e, encoder %.2e, prompt logits %.2e, %zu of %zu tokens compared\n", tc.type,
              dm.max_diff, de.max_diff, dl.max_diff, sure, ref_tokens.size());
  canary_result_free(r);
  canary_free(ctx);
}

// F32: the encoder against float64 by accumulation order; cross-attention
// keys and values and the self cache are 16-bit floats, 2^-11 relative on
// every attended value, logits of order 5. Q8_0: every matrix and the
// activations of the 8-bit products rounded per block of 32 (half a step of
// max/127): about 1 % of the encoder's outputs and of the logits.
INSTANTIATE_TEST_SUITE_P(Types, CanaryConverter,
                         testing::Values(TypeCase{"f32", 2e-4, 1e-2}, TypeCase{"q8_0", 1e-1, 2e-1}),
                         [](const testing::TestParamInfo<TypeCase>& i) { return std::string(i.param.type); });

TEST(CanaryConverterRefusal, ArchivesTheEngineCannotRunAreRefusedWithTheReason) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  expect_refusals("canary", "convert_canary.py", "model.gguf",
                  with_nemo_refusals({
                      {"rnnt", "not a Canary (EncDecMultiTaskModel) model"},
                      {"prompt", "lacks the prompt tokens <|emo:undefined|>"},
                      {"width", "projects the encoder output into the decoder"},
                      {"activation", "transf_decoder.hidden_act is 'gelu'"},
                      {"missing", "no tensor transf_decoder._decoder.layers.1.second_sub_layer.key_net.bias"},
                      {"built_encoder", "transf_decoder.encoder is set"},
                      {"final_norm", "transf_decoder.pre_ln_final_layer_norm is False"},
                      {"head",
                       "head._target_ is nemo.collections.asr.parts.submodules.token_classifier."
                       "SequenceClassifier"},
                      {"prompt_tokenizer", "AggregateTokenizer, not a Canary tokenizer"},
                      {"transf_encoder", "a transformer encoder of 2 layers"},
                  }));
}

}  // namespace
