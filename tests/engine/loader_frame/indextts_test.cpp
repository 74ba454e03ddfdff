// IndexTTS: the tokenizer tables and their checks, the refused 0-layer
// file, and the BigVGAN vocoder (lists, switches, upsampler preparation in
// every stored type, the setter's replace-and-fail rule, the session's codec
// path).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "engine/kit/gguf_model.hpp"
#include "families/indextts/indextts_tables.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

GgufModel gpt_model(uint32_t n_layers = 2) {
  GgufModel m("indextts");
  m.set_u32("indextts.n_layers", n_layers);
  // Mel tokens within the 8 rows of the mel embedding.
  m.set_u32("indextts.start_mel_token", 6).set_u32("indextts.stop_mel_token", 7);
  for (const char* n :
       {"text_embedding.weight", "mel_embedding.weight", "text_pos.weight", "mel_pos.weight", "mel_head.weight"}) {
    m.add_tensor(n, {16, 8}, GGML_TYPE_F16);
  }
  m.add_tensor("final_norm.weight", {16}).add_tensor("final_norm.bias", {16});
  for (uint32_t i = 0; i < n_layers; ++i) {
    const std::string p = "gpt.h." + std::to_string(i) + ".";
    // The four matrices of a block are stored as F16, while the norms and biases below take the
    // model builder's default type. The shape 16 by 8 is what the loader's c_attn.w ne=(16,8) line
    // reports further down.
    for (const char* w : {"attn.c_attn.weight", "attn.c_proj.weight", "mlp.c_fc.weight", "mlp.c_proj.weight"}) {
      m.add_tensor(p + w, {16, 8}, GGML_TYPE_F16);
    }
    for (const char* v : {"ln_1.weight", "ln_1.bias", "ln_2.weight", "ln_2.bias", "attn.c_attn.bias",
                          "attn.c_proj.bias", "mlp.c_fc.bias", "mlp.c_proj.bias"}) {
      m.add_tensor(p + v, {16});
    }
  }
  return m;
}

// Holds the result of one load and frees the context when the scope ends. The refused cases leave
// ctx null, so indextts_free is also run on null here. Use a fresh object for each load, because
// load overwrites ctx without freeing the earlier one.
struct Loaded {
  indextts_context* ctx = nullptr;
  std::string err;
  ~Loaded() { indextts_free(ctx); }
};

// Writes the model, opens it and keeps what the loader printed. It must return void because
// ASSERT_TRUE does a plain return, and that return leaves only this helper. If the write fails,
// ctx stays null and err stays empty, and the caller goes on to its own checks.
void load(const fs::path& p, const GgufModel& m, Loaded& out, int32_t verbosity = 1, int64_t seed = 0) {
  ASSERT_TRUE(m.write(p));
  indextts_context_params params = indextts_context_default_params();
  params.verbosity = verbosity;
  params.seed = seed;
  // The capture wraps just the init call. GoogleTest allows one stderr capture at a time, so it
  // has to be closed before another load begins.
  testing::internal::CaptureStderr();
  out.ctx = indextts_init_from_file(p.string().c_str(), &params);
  out.err = testing::internal::GetCapturedStderr();
}

TEST(IndexTts, TokenizerTablesSeedAndByteLevelFallback) {
  TempDir dir;
  {
    // gpt_model sets no tokenizer keys, so this load takes the byte-level path with 0 tokens and
    // still succeeds. The fallback line is looked for at verbosity 1, and the non-zero seed 7 must
    // reach the context unchanged.
    Loaded l;
    load(dir / "a.gguf", gpt_model(), l, 1, 7);
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_FALSE(l.ctx->tokenizer_loaded);
    EXPECT_NE(l.err.find("indextts: tokenizer fallback (byte-level) (0 tokens)"), std::string::npos) << l.err;
    EXPECT_EQ(l.ctx->seed, 7);
  }
  {
    GgufModel m = gpt_model();
    // The token "x" stands at index 5 and again at index 9. The map keeps the later one, so
    // token_ids.at("x") is 9, while the scores keep one entry for each of the 10 listed tokens,
    // duplicates included.
    std::vector<std::string> tokens = {"a", "b", "c", "d", "e", "x", "f", "g", "h", "x"};
    m.set_str_array("tokenizer.ggml.tokens", tokens);
    m.set_f32_array("tokenizer.ggml.scores", std::vector<float>(tokens.size(), -1.0f));
    Loaded l;
    load(dir / "b.gguf", m, l, 0);
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_TRUE(l.ctx->tokenizer_loaded);
    EXPECT_EQ(l.ctx->token_ids.at("x"), 9);
    EXPECT_EQ(l.ctx->scores.size(), tokens.size());
    // The helper passed its default seed of 0, which the loader swaps for the built-in seed. The
    // next check uses rfind with position 0, which can match only at the very start of the text,
    // so it tests a prefix.
    EXPECT_EQ(l.ctx->seed, orvikasr::indextts::kBuiltinSeed);
    // Verbosity 0: only the shape line.
    EXPECT_EQ(l.err.rfind("indextts: c_attn.w ne=(16,8) text_emb ne=(16,8) mel_head ne=(16,8)\n", 0), 0u) << l.err;
  }
}

TEST(IndexTts, RefusesScoresOfAnotherWidthOrCountAndZeroLayers) {
  // One refused file: edit changes a good model, and names is text that must appear in stderr. The
  // edits are lambdas without captures, which is what lets them convert to plain function
  // pointers.
  struct Case {
    const char* what;
    void (*edit)(GgufModel&);
    const char* names;
  };
  const Case cases[] = {
      {"scores as integers",
       [](GgufModel& m) {
         // Two tokens and two scores, so the counts agree and only the integer element type can
         // cause the refusal.
         m.set_str_array("tokenizer.ggml.tokens", {"a", "b"});
         m.set_i32_array("tokenizer.ggml.scores", {1, 2});
       },
       "tokenizer.ggml.scores"},
      {"scores shorter than the tokens",
       [](GgufModel& m) {
         // Here the element type is right and the count is wrong: three tokens against one score.
         m.set_str_array("tokenizer.ggml.tokens", {"a", "b", "c"});
         m.set_f32_array("tokenizer.ggml.scores", {1.0f});
       },
       "tokenizer.ggml.scores"},
      {"zero layers", [](GgufModel& m) { m.set_u32("indextts.n_layers", 0); }, "indextts.n_layers"},
      {"a block without its fc weight", [](GgufModel& m) { m.drop_tensor("gpt.h.1.mlp.c_fc.weight"); },
       "indextts: missing tensors in GPT block 1\nindextts: failed to bind model tensors"},
  };
  // Each round starts from a fresh model and directory, so no edit carries over. The zero-layer
  // case changes just the metadata count; the tensors of both blocks are still in the file.
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = gpt_model();
    c.edit(m);
    Loaded l;
    load(dir / "m.gguf", m, l);
    EXPECT_EQ(l.ctx, nullptr) << c.what;
    EXPECT_NE(l.err.find(c.names), std::string::npos) << c.what << "\n" << l.err;
  }
}

TEST(IndexTts, AnAbsentBiasIsNamedButTheBlockLoads) {
  TempDir dir;
  GgufModel m = gpt_model();
  // Unlike the fc weight in the refused cases, a missing norm bias doesn't stop the load. It is
  // named in stderr and its pointer stays null, so code that uses ln_1_b has to allow for null.
  m.drop_tensor("gpt.h.0.ln_1.bias");
  Loaded l;
  load(dir / "m.gguf", m, l);
  ASSERT_NE(l.ctx, nullptr) << l.err;
  EXPECT_NE(l.err.find("gpt.h.0.ln_1.bias"), std::string::npos) << l.err;
  EXPECT_EQ(l.ctx->layers[0].ln_1_b, nullptr);
  // The file stores final_norm.weight and final_norm.bias, and the load still leaves head.ln_f_w
  // null without refusing the file.
  EXPECT_EQ(l.ctx->head.ln_f_w, nullptr);
}

// ---------------------------------------------------------------- vocoder

GgufModel vocoder_model(ggml_type ups_type, const std::vector<float>& ups0) {
  // ups0 must hold 32 * 2 * 2 = 128 values to fill the first upsampler, the only tensor whose type
  // and data the caller picks. Its first dimension of 32 is also one full Q8_0 block, which ggml
  // needs to quantize a row.
  GgufModel m("indextts-bigvgan");
  m.set_u32("indextts.bigvgan.num_upsamples", 2);
  m.add_tensor("conv_pre.weight", {3, 8, 4}, GGML_TYPE_F16);
  m.add_tensor("conv_post.weight", {3, 4, 1}, GGML_TYPE_F16);
  m.add_tensor("ups.0.0.weight", {32, 2, 2}, ups_type, ups0);
  m.add_tensor("ups.1.0.weight", {32, 2, 2}, GGML_TYPE_F32);
  m.add_tensor("ups.2.0.weight", {32, 2, 2}, GGML_TYPE_F32);  // beyond num_upsamples: not prepared
  return m;
}

// Owns one vocoder handle and the text printed while opening it. Call open once per object, since
// it overwrites v without a free; the destructor also runs for refused files, where v is null.
struct Voc {
  indextts_voc_context* v = nullptr;
  std::string err;
  ~Voc() { indextts_voc_free(v); }
  void open(const fs::path& p, bool use_gpu = false) {
    testing::internal::CaptureStderr();
    v = indextts_voc_init(p.string().c_str(), 1, use_gpu);
    err = testing::internal::GetCapturedStderr();
  }
};

// Gives values from -1.0 to 1.0 in steps of 0.125, which F16 stores exactly. The cycle of 17
// doesn't divide 32, so neighbouring kernels start at different values: element 0 is -1.0, while
// element 32 has 32 % 17 = 15 and is 0.875. Mixed-up kernels would therefore show in a comparison.
std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 17) * 0.125f - 1.0f;
  return v;
}

TEST(IndexTtsVocoder, UpsamplersArePreparedFromEveryFloatTypeThroughItsOwnConversion) {
  const std::vector<float> src = ramp(32 * 2 * 2);
  // The expected matrix comes from the shared upsample_matrix on the unrounded floats. The test
  // therefore checks reading each stored type and the upload, not the arithmetic of that function.
  const std::vector<float> want = orvikasr::core_frame::upsample_matrix(src.data(), 32, 2, 2);
  for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    TempDir dir;
    ASSERT_TRUE(vocoder_model(t, src).write(dir / "v.gguf"));
    Voc v;
    v.open(dir / "v.gguf");
    ASSERT_NE(v.v, nullptr) << v.err;
    ASSERT_NE(v.v->ups_w[0], nullptr);
    EXPECT_NE(v.v->ups_w[1], nullptr);
    // The file has a third upsampler, but num_upsamples is 2, so slots 0 and 1 are filled and slot
    // 2 stays null.
    EXPECT_EQ(v.v->ups_w[2], nullptr);
    // The prepared weights are read back as 32-bit floats whatever type the file stored. Q8_0
    // needs the tolerance: with a peak of 1.0 its step is 1/127, so a stored weight can be off by
    // about 0.004.
    std::vector<float> got(want.size());
    ggml_backend_tensor_get(v.v->ups_w[0], got.data(), 0, got.size() * sizeof(float));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.01f) << ggml_type_name(t) << " " << i;
    EXPECT_NE(v.err.find("indextts-voc: SnakeBeta = anti-aliased (CPU; default)"), std::string::npos);
  }
}

TEST(IndexTtsVocoder, ListsReplaceTheirFirstSlotsAndBadListsAreRefused) {
  TempDir dir;
  {
    GgufModel m = vocoder_model(GGML_TYPE_F32, ramp(128));
    // Four rates fill the first four slots and the last two keep their defaults, giving
    // [5,5,3,3,2,2]. The five kernel sizes on the next line exceed three slots, so 4 and 5 are
    // dropped. Lists the file doesn't set are printed with their defaults.
    m.set_i32_array("indextts.bigvgan.upsample_rates", {5, 5, 3, 3});
    m.set_i32_array("indextts.bigvgan.resblock_kernel_sizes", {1, 2, 3, 4, 5});
    ASSERT_TRUE(m.write(dir / "a.gguf"));
    Voc v;
    v.open(dir / "a.gguf");
    ASSERT_NE(v.v, nullptr) << v.err;
    EXPECT_NE(v.err.find("upsample_rates=[5,5,3,3,2,2] kernels=[8,8,4,4,4,4]"), std::string::npos) << v.err;
    EXPECT_NE(v.err.find("resblock_kernels=[1,2,3] dilations=[1,3,5]"), std::string::npos) << v.err;
  }
  struct Bad {
    const char* what;
    void (*edit)(GgufModel&);
    const char* names;
  };
  const Bad bad[] = {
      {"rates as floats", [](GgufModel& m) { m.set_f32_array("indextts.bigvgan.upsample_rates", {4.0f}); },
       "indextts.bigvgan.upsample_rates"},
      {"a zero rate",
       [](GgufModel& m) {
         // The first rate is valid and the second is zero, so the message must give the index of
         // the bad entry, [1], and not just the key.
         m.set_i32_array("indextts.bigvgan.upsample_rates", {4, 0});
       },
       "indextts.bigvgan.upsample_rates[1]"},
      {"no conv_post", [](GgufModel& m) { m.drop_tensor("conv_post.weight"); },
       "indextts-voc: missing conv_pre or conv_post weights"},
  };
  for (const Bad& b : bad) {
    GgufModel m = vocoder_model(GGML_TYPE_F32, ramp(128));
    b.edit(m);
    if (!m.write(dir / "b.gguf")) continue;
    Voc v;
    v.open(dir / "b.gguf");
    EXPECT_EQ(v.v, nullptr) << b.what;
    EXPECT_NE(v.err.find(b.names), std::string::npos) << b.what << "\n" << v.err;
  }
}

TEST(IndexTtsVocoder, SwitchRulesDecideTheSnakeModeAndTheGpu) {
  using orvikasr::indextts::VocSwitches;
  struct Case {
    VocSwitches s;
    bool raw;
    bool gpu;
  };
  // The four fields are filled by position, and null means the switch is not set. The first turns
  // both results on with "1"; the second does so with "0", the reverse sense. The third allows the
  // GPU but leaves the snake mode alone. For the fourth, "cpu" and an empty string keep the CPU,
  // while "metal" and "Native" allow the GPU.
  const Case cases[] = {
      {{}, false, false},
      {{"1", nullptr, nullptr, nullptr}, true, true},
      {{"0", nullptr, nullptr, nullptr}, false, false},
      {{nullptr, "0", nullptr, nullptr}, true, true},
      {{nullptr, "1", nullptr, nullptr}, false, false},
      {{nullptr, nullptr, "1", nullptr}, false, true},
      {{nullptr, nullptr, nullptr, "cpu"}, false, false},
      {{nullptr, nullptr, nullptr, "metal"}, false, true},
      {{nullptr, nullptr, nullptr, "Native"}, false, true},
      {{nullptr, nullptr, nullptr, ""}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvikasr::indextts::snake_raw(c.s), c.raw);
    EXPECT_EQ(orvikasr::indextts::voc_gpu_allowed(c.s), c.gpu);
  }
  // use_gpu with the default rule: the notice, and the CPU as main backend.
  TempDir dir;
  ASSERT_TRUE(vocoder_model(GGML_TYPE_F32, ramp(128)).write(dir / "v.gguf"));
  Voc v;
  v.open(dir / "v.gguf", true);
  ASSERT_NE(v.v, nullptr) << v.err;
  EXPECT_NE(v.err.find("indextts-voc: GPU disabled for vocoder"), std::string::npos) << v.err;
  EXPECT_EQ(v.v->frame.main, v.v->frame.cpu.get());
}

TEST(IndexTtsVocoder, TheSetterReplacesFailsCleanlyAndTheSessionForwardsTheCodecPath) {
  TempDir dir;
  ASSERT_TRUE(gpt_model().write(dir / "m.gguf"));
  ASSERT_TRUE(vocoder_model(GGML_TYPE_F16, ramp(128)).write(dir / "v.gguf"));
  indextts_context_params p = indextts_context_default_params();
  p.verbosity = 0;
  testing::internal::CaptureStderr();
  indextts_context* ctx = indextts_init_from_file((dir / "m.gguf").string().c_str(), &p);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(indextts_set_vocoder_path(ctx, (dir / "v.gguf").string().c_str()), 0);
  EXPECT_NE(ctx->vocoder, nullptr);
  // The path doesn't exist, so the load fails after the working vocoder has been released. A
  // caller that gets -1 here has no vocoder left, not the earlier one.
  EXPECT_EQ(indextts_set_vocoder_path(ctx, (dir / "missing.gguf").string().c_str()), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx->vocoder, nullptr) << "the earlier vocoder is freed first";
  EXPECT_NE(err.find("indextts: failed to load BigVGAN vocoder from '"), std::string::npos) << err;
  EXPECT_EQ(indextts_set_vocoder_path(ctx, nullptr), -1);
  indextts_free(ctx);
  // A null path gives a null handle, and freeing a null handle must do nothing.
  EXPECT_EQ(indextts_voc_init(nullptr, 1, false), nullptr);
  indextts_voc_free(nullptr);

  testing::internal::CaptureStderr();
  orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), "indextts-1.5", 1);
  ASSERT_NE(s, nullptr);
  // The session passes on the setter's result unchanged, 0 for success and -1 for failure.
  EXPECT_EQ(orvikasr_session_set_codec_path(s, (dir / "v.gguf").string().c_str()), 0);
  EXPECT_EQ(orvikasr_session_set_codec_path(s, (dir / "missing.gguf").string().c_str()), -1);
  orvikasr_session_close(s);
  testing::internal::GetCapturedStderr();
}

}  // namespace
