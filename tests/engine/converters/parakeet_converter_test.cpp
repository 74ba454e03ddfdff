// The Parakeet converter: a random TDT transducer in NeMo's published
// archive (a tar of the YAML config, the SentencePiece model and a PyTorch
// zip checkpoint) converted to the Parakeet GGUF and run through the family's
// C entry points, against a numpy pass of the published model (NeMo's
// log-mel front end, FastConformer encoder, prediction and joint networks,
// TDT greedy decoding); and the archives the converter must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "converter_run.hpp"
#include "core/blocks/transducer.h"
#include "core/diagnostics/imatrix.h"
#include "core/kernels/gemm_q8.h"
#include "engine/kit/gguf_model.hpp"
#include "families/parakeet/parakeet.h"
#include "families/parakeet/parakeet_impl.h"
#include "gguf.h"
#include "testkit/testkit.hpp"

namespace fs = std::filesystem;
using namespace converter_test;
namespace ct = orvikasr::core_transducer;

namespace {

class ParakeetConverter : public testing::TestWithParam<TypeCase> {};

TEST_P(ParakeetConverter, NemoArchiveRunsLikeThePublishedModel) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  const TypeCase& tc = GetParam();
  const bool q8 = std::string(tc.type) == "q8_0";
  TempDir dir;
  const fs::path model =
      convert_checkpoint("parakeet", "convert_parakeet.py", dir.path(), "model.gguf", {"--type", tc.type});
  ASSERT_FALSE(model.empty());
  if (q8) {
    // The same checkpoint in F32: the Q8_0 matrices are ggml's quantization
    // of it, the rest its values.
    const fs::path f32 = dir.path() / "f32.gguf";
    ASSERT_EQ(convert("convert_parakeet.py", {(dir.path() / "ckpt").string(), f32.string()}).rc, 0);
    EXPECT_GT(expect_q8_0_as_ggml(f32, model), 0u);
  }
  EXPECT_EQ(gguf_string(model, "general.source.format"), "nemo");
  EXPECT_EQ(gguf_string(model, "general.source.file"), "ckpt");
  EXPECT_EQ(gguf_string(model, "general.source.class"),
            "nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel");

  parakeet_context_params p = parakeet_context_default_params();
  p.use_gpu = false;
  p.n_threads = 2;
  testing::internal::CaptureStderr();
  parakeet_context* ctx = parakeet_init_from_file(model.c_str(), p);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(ctx, nullptr) << log;
  ASSERT_EQ(ctx->vocab.size(), 30u);
  if (q8) {
    // The matrices stay Q8_0 in memory, so the encoder takes the 8-bit
    // products (on every machine with AVX2).
    for (const ggml_tensor* t : {ctx->layers[0].q_w, ctx->layers[0].ff1_l1_w, ctx->layers[1].pw1_w}) {
      EXPECT_EQ(t->type, GGML_TYPE_Q8_0) << ggml_get_name(t);
    }
    EXPECT_NE(orvikasr::core_gemm_q8::form(), orvikasr::core_gemm_q8::Form::kNone);
  }
  EXPECT_EQ(ctx->vocab[1], "\xe2\x96\x81the");

  // Front end, frames first; all float32 arithmetic against a float64
  // reference (the log of small energies and the normalisation amplify the
  // FFT's rounding a little).
  const std::vector<float> pcm = read_f32(dir.path() / "pcm.f32");
  int32_t t_mel = 0;
  const std::vector<float> mel =
      orvikasr::parakeet_compute_mel(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), t_mel);
  const std::vector<float> ref_mel = read_f32(dir.path() / "ref_mel.f32");
  ASSERT_EQ(mel.size(), ref_mel.size());
  const Diff dm = compare(mel.data(), ref_mel.data(), mel.size());
  EXPECT_LT(dm.max_diff, 2e-4) << "log-mel (largest " << dm.max_ref << ")";

  // Encoder frames through the C entry, from the audio.
  int t_enc = 0, width = 0;
  float* enc = parakeet_encode(ctx, pcm.data(), static_cast<int>(pcm.size()), &t_enc, &width);
  ASSERT_NE(enc, nullptr);
  const std::vector<float> ref_enc = read_f32(dir.path() / "ref_enc.f32");
  ASSERT_EQ(static_cast<size_t>(t_enc) * width, ref_enc.size());
  const Diff de = compare(enc, ref_enc.data(), ref_enc.size());
  EXPECT_LT(de.max_diff, tc.enc_bound) << "encoder (largest " << de.max_ref << ")";

  // The first decoding step: the joint on frame 0 after the blank's
  // prediction step.
  ct::build_pred_cache(ctx->pred_c, ctx->pred_w, static_cast<int32_t>(ctx->pred_hidden));
  ct::build_joint_cache(ctx->joint_c, ctx->joint_w, static_cast<int32_t>(ctx->joint_hidden),
                        static_cast<int32_t>(ctx->d_model), static_cast<int32_t>(ctx->pred_hidden));
  ct::pred_state st;
  st.reset(static_cast<int32_t>(ctx->pred_hidden));
  std::vector<float> pred_out, enc_proj, logits;
  ct::pred_step(ctx->pred_c, static_cast<int32_t>(ctx->blank_id), st, pred_out);
  ct::joint_enc_project(ctx->joint_c, enc, enc_proj);
  ct::joint_forward(ctx->joint_c, enc_proj.data(), pred_out, logits);
  const std::vector<float> ref_logits = read_f32(dir.path() / "ref_logits0.f32");
  ASSERT_EQ(logits.size(), ref_logits.size());
  const Diff dl = compare(logits.data(), ref_logits.data(), logits.size());
  EXPECT_GT(dl.max_ref, 1.0);
  EXPECT_LT(dl.max_diff, tc.out_bound) << "first joint step (largest " << dl.max_ref << ")";
  free(enc);

  // Tokens through the transcription entry, as far as the reference's
  // decisions had margins rounding cannot overturn.
  parakeet_result* r = parakeet_transcribe_ex(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), 0);
  ASSERT_NE(r, nullptr);
  const std::vector<int32_t> ref_tokens = read_i32(dir.path() / "ref_tokens.i32");
  // The reference marks where its margins fall below 2e-3, a step Q8_0's
  // rounding can take: a Q8_0 file's tokens are not compared.
  const int32_t sure = q8 ? 0 : read_i32(dir.path() / "ref_sure.i32").at(0);
  ASSERT_GE(sure, q8 ? 0 : 3) << "the reference's margins left too few tokens to compare";
  EXPECT_GT(r->n_tokens, 0);
  ASSERT_GE(r->n_tokens, sure);
  for (int32_t i = 0; i < sure; ++i) EXPECT_EQ(r->tokens[i].id, ref_tokens[static_cast<size_t>(i)]) << "token " << i;
  if (!q8 && sure == static_cast<int32_t>(ref_tokens.size())) {
    EXPECT_EQ(r->n_tokens, sure);
  }
  std::printf("parakeet %s: log-mel %.2e, encoder %.2e, joint %.2e, %d of %zu tokens compared\n", tc.type, dm.max_diff,
              de.max_diff, dl.max_diff, sure, ref_tokens.size());
  parakeet_result_free(r);
  parakeet_free(ctx);
}

// F32: normalised layer outputs of order 1, the reference in float64:
// accumulation order over two layers. Q8_0: every matrix rounded to 8 bits
// per block of 32 (half a step of max/127, about 0.4 % of the block's
// largest weight) and so are the activations of the 8-bit products: about
// 1 % of the encoder's outputs of order 3 and of the joint's logits of order
// 5 (seen: 3.5e-2 and 5.2e-2); a block written in another layout moves them
// by their own size.
INSTANTIATE_TEST_SUITE_P(Types, ParakeetConverter,
                         testing::Values(TypeCase{"f32", 2e-4, 1e-4}, TypeCase{"q8_0", 1e-1, 2e-1}),
                         [](const testing::TestParamInfo<TypeCase>& i) { return std::string(i.param.type); });

// The open's warm-up computes a layer of the encoder over 30 s of zeros;
// neither the importance matrix nor the activation dump may see it. What
// they record is the audio a session passes: the rows of its encoder
// frames, the subsampler's output for its length.
TEST(ParakeetConverterDiagnostics, ImportanceMatrixAndDumpReflectTheInputNotTheWarmUp) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  using brelvo::testkit::ScopedEnv;
  namespace imx = orvikasr::core_imatrix::detail;
  TempDir dir;
  const fs::path model = convert_checkpoint("parakeet", "convert_parakeet.py", dir.path(), "model.gguf");
  ASSERT_FALSE(model.empty());
  const std::vector<float> pcm = read_f32(dir.path() / "pcm.f32");
  parakeet_context_params p = parakeet_context_default_params();
  p.use_gpu = false;
  p.n_threads = 2;
  // Opens the model with the tool on, encodes `seconds` of the audio and
  // returns the dump's value count (-1 without a dump) and the frames.
  const auto run = [&](const fs::path& dump, double seconds, int& t_enc) {
    imx::reset_for_tests();
    ScopedEnv out("ORVIKASR_ACTDUMP_OUT", dump.c_str());
    ScopedEnv name("ORVIKASR_ACTDUMP_TENSOR", "fc_subsampler_stages");
    ScopedEnv sums("ORVIKASR_IMATRIX_OUT", (dir.path() / "imatrix.gguf").c_str());
    testing::internal::CaptureStderr();
    parakeet_context* ctx = parakeet_init_from_file(model.c_str(), p);
    int width = 0;
    float* enc =
        ctx == nullptr ? nullptr : parakeet_encode(ctx, pcm.data(), static_cast<int>(seconds * 16000), &t_enc, &width);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(enc, nullptr) << log;
    free(enc);
    parakeet_free(ctx);
    orvikasr_imatrix_flush();
    const std::vector<float> raw = read_f32(dump);
    return raw.size() < 2 ? int64_t{-1} : *reinterpret_cast<const int64_t*>(raw.data());
  };
  int t_long = 0, t_short = 0;
  const int64_t n_long = run(dir.path() / "long.bin", 2.0, t_long);
  // The first layer's feed-forward saw the session's frames only.
  {
    const orvikasr_testkit::LoadedGguf read(dir.path() / "imatrix.gguf");
    ASSERT_NE(read.g, nullptr);
    const int64_t key = gguf_find_key(read.g, "count.encoder.layers.0.ff1.linear1.weight");
    ASSERT_GE(key, 0);
    EXPECT_EQ(gguf_get_val_u64(read.g, key), static_cast<uint64_t>(t_long));
  }
  fs::remove(dir.path() / "imatrix.gguf");
  const int64_t n_short = run(dir.path() / "short.bin", 1.0, t_short);
  imx::reset_for_tests();
  ASSERT_GT(n_long, 0);
  ASSERT_GT(n_short, 0);
  ASSERT_LT(t_short, t_long);
  // The subsampler's output grows with the audio (channels x bands x a
  // quarter of the mel frames); the warm-up's would be one size for both.
  EXPECT_GT(n_long, n_short);
  EXPECT_GT(n_short, 0);
}

TEST(ParakeetConverterRefusal, ArchivesTheEngineCannotRunAreRefusedWithTheReason) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  expect_refusals("parakeet", "convert_parakeet.py", "model.gguf",
                  with_nemo_refusals({
                      {"ctc", "a pure CTC model, not a transducer"},
                      {"canary", "convert it with convert_canary.py"},
                      {"subsampling", "encoder.subsampling is 'striding'"},
                      {"attention", "encoder.self_attention_model is 'abs_pos'"},
                      {"durations", "the TDT durations are [0, 1, 2, 4, 8]"},
                      {"normalize", "preprocessor.normalize is 'all_features'"},
                      {"missing", "no tensor encoder.layers.1.self_attn.pos_bias_v"},
                      {"tokenizer", "lacks the tokenizer model 4ab1_tokenizer.model"},
                      {"pickle", "asks for os.system"},
                  }));
}

}  // namespace
