// OmniASR on small GGUF files written here: the loader's refusals, the
// encoder against an independent numpy pass, greedy CTC and its text, the
// logits hand-out and the session under every backend name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/env.h"
#include "engine/kit/capped_child.hpp"
#include "engine/kit/family_files.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/thread_table.hpp"
#include "engine/kit/trace_lines.hpp"
#include "families/omniasr/omniasr.h"
#include "ggml-backend.h"
#include "omniasr_model.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using orvikasr_testkit::numpy_present;
using orvikasr_testkit::read_floats;
using orvikasr_testkit::write_floats;

using omniasr_test::kD;
using omniasr_test::kHeads;
using omniasr_test::kFfn;
using omniasr_test::kChannels;
using omniasr_test::kV;
using omniasr_test::kDd;
using omniasr_test::kRows;
using omniasr_test::kLangs;
using omniasr_test::kPieces;
using omniasr_test::Options;
using omniasr_test::model;
using omniasr_test::llm;
using omniasr_test::planted;

struct Ctx {
  omniasr_context* ctx = nullptr;
  explicit Ctx(omniasr_context* c) : ctx(c) {}
  ~Ctx() { omniasr_free(ctx); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  explicit operator bool() const { return ctx != nullptr; }
  omniasr_context* operator->() const { return ctx; }
};

omniasr_context* open(const GgufModel& m, const TempDir& dir, std::string* err = nullptr, int32_t budget = 512,
                      int32_t verbosity = 0) {
  const auto path = dir / "m.gguf";
  if (!m.write(path)) return nullptr;
  omniasr_context_params p = omniasr_context_default_params();
  p.n_threads = 2;
  p.verbosity = verbosity;
  p.max_new_tokens = budget;
  p.use_gpu = false;
  testing::internal::CaptureStderr();
  omniasr_context* c = omniasr_init_from_file(path.c_str(), &p);
  const std::string e = testing::internal::GetCapturedStderr();
  if (err != nullptr) *err = e;
  return c;
}

std::vector<float> noise(int32_t n, uint32_t seed = 5, float sd = 0.3f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, sd);
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) x = d(rng);
  return v;
}

// The reference logits of each model on `pcm`, case i's in dirs[i]
// ("want.f32"), from one run of the numpy pass: the interpreter and numpy
// start once for the whole table. False when the pass fails.
bool numpy_logits(const std::vector<const GgufModel*>& models, const std::vector<std::filesystem::path>& dirs,
                  const std::vector<float>& pcm) {
  std::string jobs;
  for (size_t i = 0; i < models.size(); ++i) {
    const auto tdir = dirs[i] / "tensors";
    std::filesystem::create_directories(tdir);
    std::ofstream manifest(tdir / "manifest.txt");
    for (const auto& t : models[i]->tensors()) {
      manifest << t.name;
      for (int64_t n : t.shape) manifest << ' ' << n;
      manifest << '\n';
      write_floats(tdir / (t.name + ".f32"), models[i]->values(t.name));
    }
    manifest.close();
    write_floats(dirs[i] / "pcm.f32", pcm);
    const std::string job =
        "'" + tdir.string() + "' '" + (dirs[i] / "pcm.f32").string() + "' '" + (dirs[i] / "want.f32").string() + "'";
    jobs += i == 0 ? job + " 5,2,2 " + std::to_string(kHeads) : " " + job;
  }
  const std::string cmd = "/usr/bin/python3 '" OMNI_TEST_DIR "/reference_omniasr.py' " + jobs;
  return std::system(cmd.c_str()) == 0;
}

std::vector<float> engine_logits(omniasr_context* c, const std::vector<float>& pcm, int32_t* frames) {
  float* logits = nullptr;
  int32_t V = 0;
  char* text = omniasr_transcribe_with_logits(c, pcm.data(), static_cast<int32_t>(pcm.size()), &logits, &V, frames);
  std::free(text);
  if (logits == nullptr) return {};
  std::vector<float> out(logits, logits + static_cast<size_t>(V) * static_cast<size_t>(*frames));
  std::free(logits);
  EXPECT_EQ(V, kV);
  return out;
}

TEST(OmniAsrEncoder, MatchesNumpy) {
  if (!numpy_present()) GTEST_SKIP() << "python3-numpy is not installed";
  struct Case {
    const char* name;
    Options o;
  };
  Options odd;
  odd.pos_k = 3;
  odd.pos_p = 2;
  Options bare;
  bare.pos_conv = false;
  bare.biases = false;
  bare.post_ln = false;
  Options one_group;
  one_group.pos_p = kD;
  Options no_pos;
  no_pos.pos_conv = false;
  Options no_bias;
  no_bias.biases = false;
  Options no_post;
  no_post.post_ln = false;
  const Case cases[] = {{"even kernel, two groups", Options{}},
                        {"odd kernel, four groups", odd},
                        {"one group", one_group},
                        {"no positional convolution", no_pos},
                        {"no biases", no_bias},
                        {"no post-extraction norm", no_post},
                        {"no positional convolution, no biases", bare}};
  const std::vector<float> pcm = noise(1203);
  TempDir dir;
  std::vector<GgufModel> models;
  std::vector<std::filesystem::path> dirs;
  for (const Case& c : cases) {
    models.push_back(model(c.o));
    dirs.push_back(dir / std::to_string(dirs.size()));
  }
  std::vector<const GgufModel*> refs;
  for (const GgufModel& m : models) refs.push_back(&m);
  ASSERT_TRUE(numpy_logits(refs, dirs, pcm));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    TempDir run;
    Ctx ctx(open(models[i], run));
    ASSERT_TRUE(ctx);
    int32_t T = 0;
    const std::vector<float> got = engine_logits(ctx.ctx, pcm, &T);
    EXPECT_EQ(T, orvikasr::omniasr::frame_count(*ctx.ctx, 1203));
    EXPECT_EQ(T, 59);  // (1203 - 10) / 5 + 1 = 239, then 119, then 59
    const std::vector<float> want = read_floats(dirs[i] / "want.f32");
    ASSERT_EQ(got.size(), want.size());
    ASSERT_FALSE(got.empty());
    float worst = 0.0f;
    float top = 0.0f;
    for (size_t i = 0; i < got.size(); ++i) {
      worst = std::max(worst, std::fabs(got[i] - want[i]));
      top = std::max(top, std::fabs(want[i]));
    }
    // Float rounding alone: every node rounds to 24 bits, the products sum
    // their few terms in the order the CPU's kernels choose (AVX2 and
    // AVX-512 differ), and a layer norm over rows that vary little (the
    // cases without biases) magnifies what reaches it about a hundredfold;
    // the logits (about 2.5) stay within 2e-4 of the exact function.
    EXPECT_GT(top, 1.0f);
    EXPECT_LT(worst, 2e-4f) << top;
  }
}

TEST(OmniAsrEncoder, DefaultStridesAreTheWav2vecStack) {
  TempDir dir;
  GgufModel m = model();
  m.drop_key("omniasr.cnn_strides");
  Ctx ctx(open(m, dir));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->cnn_strides, (std::vector<int32_t>{5, 2, 2, 2, 2, 2, 2}));
  EXPECT_EQ(orvikasr::omniasr::frame_count(*ctx.ctx, 1203), 59);
}

TEST(OmniAsrCtc, GreedyCollapsesHeldTokensAndDropsBlanks) {
  struct Case {
    const char* name;
    std::vector<int32_t> argmax;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {"repeat across a blank", {5, 5, 0, 5, 7, 7}, {5, 5, 7}},
      {"only blanks", {0, 0, 0}, {}},
      {"held then changed", {3, 3, 3, 4, 4, 3}, {3, 4, 3}},
      {"empty", {}, {}},
  };
  constexpr int32_t V = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> logits(c.argmax.size() * V, -1.0f);
    for (size_t t = 0; t < c.argmax.size(); ++t) logits[t * V + static_cast<size_t>(c.argmax[t])] = 2.0f;
    EXPECT_EQ(orvikasr::omniasr::ctc_greedy(logits.data(), V, static_cast<int32_t>(c.argmax.size())), c.want);
  }
  const std::vector<float> tie = {1.0f, 3.0f, 3.0f};  // the first maximum wins
  EXPECT_EQ(orvikasr::omniasr::ctc_greedy(tie.data(), 3, 1), (std::vector<int32_t>{1}));
  const std::vector<float> single = {4.0f, 9.0f};  // one column: always the blank
  EXPECT_TRUE(orvikasr::omniasr::ctc_greedy(single.data(), 1, 2).empty());
}

TEST(OmniAsrCtc, TextSkipsSpecialAndUnknownIdsAndMapsWordMarks) {
  TempDir dir;
  GgufModel m = model();
  std::vector<std::string> pieces = kPieces;
  pieces.push_back("\xE2\x96\x81");
  pieces.push_back("x\xE2\x96\x81y");
  m.set_str_array("tokenizer.ggml.tokens", pieces);
  Ctx ctx(open(m, dir));
  ASSERT_TRUE(ctx);
  struct Case {
    std::vector<int32_t> ids;
    const char* want;
  };
  const Case cases[] = {
      {{4, 5, 6}, "hello world"},
      {{0, 4, 1, 5, 2, 3}, "hello"},
      {{4, 99, -1, 5}, "hello"},
      {{5, 7, 5}, "lo lo"},
      {{8}, "x y"},
      {{0, 1, 2, 3}, ""},
      {{7, 7}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(orvikasr::omniasr::ids_text(*ctx.ctx, c.ids), c.want);
  EXPECT_STREQ(omniasr_token_text(ctx.ctx, 6), "\xE2\x96\x81world");
  EXPECT_STREQ(omniasr_token_text(ctx.ctx, -1), "");
  EXPECT_STREQ(omniasr_token_text(ctx.ctx, static_cast<int32_t>(pieces.size())), "");
  EXPECT_STREQ(omniasr_token_text(nullptr, 0), "");
}

TEST(OmniAsrCtc, PlantedHeadGivesItsPieceAndLogits) {
  TempDir dir;
  Ctx ctx(open(planted(6), dir));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = noise(1203);
  char* text = omniasr_transcribe(ctx.ctx, pcm.data(), 1203);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "world");
  std::free(text);

  // Destinations are cleared first; the counts stay 0 without a logits one.
  int32_t V = -5, T = -5;
  text = omniasr_transcribe_with_logits(ctx.ctx, pcm.data(), 1203, nullptr, &V, &T);
  EXPECT_STREQ(text, "world");
  std::free(text);
  EXPECT_EQ(V, 0);
  EXPECT_EQ(T, 0);
}

// At verbosity 1 the open counts what it loaded and the CTC pass what it
// decoded.
TEST(OmniAsrCtc, VerbosityOneCountsTheLoadAndTheDecode) {
  TempDir dir;
  std::string err;
  Ctx ctx(open(planted(6), dir, &err, 512, 1));
  ASSERT_TRUE(ctx) << err;
  EXPECT_NE(err.find("omniasr: loaded "), std::string::npos) << err;
  EXPECT_NE(err.find(" tensors, "), std::string::npos) << err;
  EXPECT_EQ(err.find("streaming mode"), std::string::npos) << err;
  const std::vector<float> pcm = noise(1203);
  testing::internal::CaptureStderr();
  char* text = omniasr_transcribe(ctx.ctx, pcm.data(), 1203);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(text, nullptr) << log;
  std::free(text);
  // The length is the text's before its outer spaces go: " world".
  EXPECT_NE(log.find("omniasr: decoded 1 tokens → 6 chars\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("logits frame 0"), std::string::npos) << log;

  GgufModel streaming = planted(6);
  streaming.set_u32("omniasr.n_special_tokens", 3);
  TempDir other;
  Ctx s(open(streaming, other, &err, 512, 1));
  ASSERT_TRUE(s) << err;
  EXPECT_NE(err.find("omniasr: streaming mode (segment_secs=15.0)\n"), std::string::npos) << err;
}

// At verbosity 2 the CTC pass tells the first values of the extractor's,
// the projection's and the head's outputs and frame 0's best token; the
// planted head's logits are its bias, 50 on token 6 and 0 elsewhere.
TEST(OmniAsrCtc, VerbosityTwoTellsTheGraphOutputsAndFrameZero) {
  TempDir dir;
  std::string err;
  Ctx ctx(open(planted(6), dir, &err, 512, 2));
  ASSERT_TRUE(ctx) << err;
  const std::vector<float> pcm = noise(1203);
  float* logits = nullptr;
  int32_t V = 0, T = 0;
  testing::internal::CaptureStderr();
  char* text = omniasr_transcribe_with_logits(ctx.ctx, pcm.data(), 1203, &logits, &V, &T);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(text, nullptr) << log;
  std::free(text);
  ASSERT_NE(logits, nullptr);
  std::free(logits);
  ASSERT_EQ(T, 59);
  const std::string frames = std::to_string(T);
  for (const std::string& line : {"  cnn_out: ne=[" + std::to_string(kChannels) + "," + frames + "], data[:5]=[",
                                  "  proj_out: ne=[" + std::to_string(kD) + "," + frames + "], data[:5]=[",
                                  "  logits: ne=[7," + frames + "], data[:5]=[0.0000,0.0000,0.0000,0.0000,0.0000]\n",
                                  std::string("  logits frame 0: argmax=6 (50.0000), blank(0)=0.0000\n")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // In the order of the pass: the statistics, then the decode's summary.
  EXPECT_LT(log.find("  cnn_out: "), log.find("  proj_out: ")) << log;
  EXPECT_LT(log.find("  logits frame 0"), log.find("omniasr: logits [7, 59], CTC decoding...\n")) << log;
}

TEST(OmniAsrCtc, OnlyBlanksGiveNoTextButStillTheLogits) {
  TempDir dir;
  Ctx ctx(open(planted(0), dir));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = noise(1203);
  float* logits = nullptr;
  int32_t V = 0, T = 0;
  EXPECT_EQ(omniasr_transcribe_with_logits(ctx.ctx, pcm.data(), 1203, &logits, &V, &T), nullptr);
  ASSERT_NE(logits, nullptr);
  EXPECT_EQ(V, kV);
  EXPECT_EQ(T, 59);
  std::free(logits);
}

TEST(OmniAsrCtc, BadInputGivesNullWithoutAbort) {
  TempDir dir;
  Ctx ctx(open(planted(5), dir));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = noise(100);
  const std::vector<float> silence(1203, 0.25f);  // constant: every normalised sample is 0
  EXPECT_EQ(omniasr_transcribe(nullptr, pcm.data(), 100), nullptr);
  EXPECT_EQ(omniasr_transcribe(ctx.ctx, nullptr, 100), nullptr);
  EXPECT_EQ(omniasr_transcribe(ctx.ctx, pcm.data(), 0), nullptr);
  EXPECT_EQ(omniasr_transcribe(ctx.ctx, pcm.data(), -3), nullptr);
  EXPECT_EQ(omniasr_transcribe(ctx.ctx, pcm.data(), 9), nullptr);  // shorter than the first kernel
  EXPECT_EQ(omniasr_transcribe(ctx.ctx, pcm.data(), 13), nullptr);  // no frame out of the second layer
  char* text = omniasr_transcribe(ctx.ctx, silence.data(), 1203);
  EXPECT_STREQ(text, "lo");
  std::free(text);
}

TEST(OmniAsrCtc, SpeechAndSilenceDiffer) {
  TempDir dir;
  Ctx ctx(open(model(), dir));
  ASSERT_TRUE(ctx);
  const std::vector<float> speech = noise(1203, 9);
  const std::vector<float> silence(1203, 0.0f);
  int32_t t1 = 0, t2 = 0;
  const std::vector<float> a = engine_logits(ctx.ctx, speech, &t1);
  const std::vector<float> b = engine_logits(ctx.ctx, silence, &t2);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  float diff = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) diff = std::max(diff, std::fabs(a[i] - b[i]));
  EXPECT_GT(diff, 0.1f);
  // Silence is the same in every frame away from the positional
  // convolution's padded ends.
  for (int32_t t = 3; t + 2 < t2; ++t) EXPECT_NEAR(b[static_cast<size_t>(t) * kV], b[2 * kV], 1e-4f) << t;
}

TEST(OmniAsrModel, SettersAndParams) {
  const omniasr_context_params p = omniasr_context_default_params();
  EXPECT_EQ(p.n_threads, 4);
  EXPECT_EQ(p.max_new_tokens, 512);
  EXPECT_EQ(p.verbosity, 1);
  EXPECT_EQ(p.language, nullptr);
  EXPECT_TRUE(p.use_gpu);
  EXPECT_EQ(p.beam_size, 1);
  TempDir dir;
  Ctx ctx(open(model(), dir));
  ASSERT_TRUE(ctx);
  for (auto [n, want] : {std::pair{0, 1}, std::pair{-3, 1}, std::pair{2, 2}, std::pair{5, 5}}) {
    omniasr_set_beam_size(ctx.ctx, n);
    EXPECT_EQ(ctx->beam_size, want);
  }
  omniasr_set_beam_size(nullptr, 3);
  omniasr_free(nullptr);
}

TEST(OmniAsrModel, LanguageTextIsCopied) {
  TempDir dir;
  ASSERT_TRUE(model().write(dir / "m.gguf"));
  std::string lang = "eng_Latn";
  omniasr_context_params p = omniasr_context_default_params();
  p.verbosity = 0;
  p.use_gpu = false;
  p.language = lang.c_str();
  Ctx ctx(omniasr_init_from_file((dir / "m.gguf").c_str(), &p));
  ASSERT_TRUE(ctx);
  lang.assign("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
  EXPECT_EQ(ctx->language, "eng_Latn");
}

struct Refusal {
  const char* name;
  void (*edit)(GgufModel&);
  const char* message;
};

const Refusal kRefusals[] = {
    {"decoder variant without its decoder", [](GgufModel& m) { m.set_u32("omniasr.model_type", 1); },
     "enc_proj.weight"},
    {"heads do not divide the width", [](GgufModel& m) { m.set_u32("omniasr.n_heads", 3); }, "heads"},
    {"head width against heads", [](GgufModel& m) { m.set_u32("omniasr.head_dim", 3); }, "heads"},
    {"no heads", [](GgufModel& m) { m.set_u32("omniasr.n_heads", 0); }, "omniasr.n_heads"},
    {"no convolution layers", [](GgufModel& m) { m.set_u32("omniasr.n_cnn_layers", 0); }, "omniasr.n_cnn_layers"},
    {"more layers than tensors", [](GgufModel& m) { m.set_u32("omniasr.n_cnn_layers", 4); }, "cnn.3.conv.weight"},
    {"stride 0", [](GgufModel& m) { m.set_i32_array("omniasr.cnn_strides", {5, 0, 2}); }, "stride"},
    {"negative stride", [](GgufModel& m) { m.set_i32_array("omniasr.cnn_strides", {5, 2, -2}); }, "stride"},
    {"strides as floats", [](GgufModel& m) { m.set_f32_array("omniasr.cnn_strides", {5, 2, 2}); },
     "omniasr.cnn_strides"},
    {"missing CTC head", [](GgufModel& m) { m.drop_tensor("ctc.weight"); }, "ctc.weight"},
    {"missing encoder norm", [](GgufModel& m) { m.drop_tensor("enc.1.ffn_ln.weight"); }, "enc.1.ffn_ln.weight"},
    {"projection of the wrong width", [](GgufModel& m) { m.reshape_tensor("proj.weight", {kChannels, kD + 1}); },
     "proj.weight"},
    {"second convolution on the wrong channels",
     [](GgufModel& m) { m.reshape_tensor("cnn.1.conv.weight", {3, kChannels + 1, kChannels}); }, "cnn.1.conv.weight"},
    {"first convolution with two input channels",
     [](GgufModel& m) { m.reshape_tensor("cnn.0.conv.weight", {10, 2, kChannels}); }, "cnn.0.conv.weight"},
    {"feed-forward widths disagree", [](GgufModel& m) { m.reshape_tensor("enc.0.ffn.down.weight", {kFfn + 2, kD}); },
     "enc.0.ffn.down.weight"},
    {"positional groups do not divide the width",
     [](GgufModel& m) { m.reshape_tensor("pos_conv.weight", {4, 3, kD}); }, "positional convolution"},
    {"positional convolution of another width",
     [](GgufModel& m) { m.reshape_tensor("pos_conv.weight", {4, 4, kD * 2}); }, "positional convolution"},
    {"quantised convolution kernel",
     [](GgufModel& m) { m.add_tensor("cnn.1.conv.weight", {32, kChannels, kChannels}, GGML_TYPE_Q8_0, 0.5f); },
     "cnn.1.conv.weight"},
    {"width changed", [](GgufModel& m) { m.set_u32("omniasr.d_model", 16); }, "proj.weight"},
};

class OmniAsrRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(OmniAsrRefusal, IsRefusedWithAMessage) {
  TempDir dir;
  GgufModel m = model();
  GetParam().edit(m);
  std::string err;
  Ctx ctx(open(m, dir, &err));
  EXPECT_FALSE(ctx);
  EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Files, OmniAsrRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& i) {
                           return orvikasr_testkit::case_name(i.param.name);
                         });

TEST(OmniAsrModel, UnreadableFilesAreRefused) {
  TempDir dir;
  omniasr_context_params p = omniasr_context_default_params();
  p.verbosity = 0;
  p.use_gpu = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(omniasr_init_from_file((dir / "absent.gguf").c_str(), &p), nullptr);
  brelvo::testkit::write_file(dir / "junk.gguf", "GGUF not really");
  EXPECT_EQ(omniasr_init_from_file((dir / "junk.gguf").c_str(), &p), nullptr);
  ASSERT_TRUE(model().write(dir / "cut.gguf"));
  const auto layout = orvikasr_testkit::read_layout(dir / "cut.gguf");
  ASSERT_TRUE(orvikasr_testkit::truncate_file(dir / "cut.gguf", layout.end_of("ctc.weight") - 8));
  EXPECT_EQ(omniasr_init_from_file((dir / "cut.gguf").c_str(), &p), nullptr);
  EXPECT_EQ(omniasr_init_from_file(nullptr, &p), nullptr);
  testing::internal::GetCapturedStderr();
}

// Semantic edits: refused with the tensor or key named; the kit's own sweep
// is refused or run, never aborted.
TEST(OmniAsrModel, SemanticEditsAreRefusedOrRunNeverAborted) {
  namespace kit = orvikasr_testkit;
  const GgufModel base = model();
  const auto named = kit::join({kit::retyped(base, kit::tensors_matching(base, {"ln", "bias"})),
                                kit::bad_layer_count("omniasr.n_enc_layers"),
                                kit::u32_values("omniasr.n_cnn_layers", {0, 3000000}),
                                kit::u32_values("omniasr.d_model", {0, 3000000})});
  ASSERT_FALSE(named.empty());
  const std::vector<float> pcm = noise(1203);
  for (const auto& e : kit::join({named, kit::kit_edits(base)})) {
    SCOPED_TRACE(e.name);
    GgufModel g = base;
    e.apply(g);
    TempDir dir;
    std::string err;
    Ctx ctx(open(g, dir, &err));
    if (ctx) {
      testing::internal::CaptureStderr();
      std::free(omniasr_transcribe(ctx.ctx, pcm.data(), 1203));
      testing::internal::GetCapturedStderr();
    }
    if (e.names.empty()) continue;
    EXPECT_FALSE(ctx);
    EXPECT_NE(err.find(e.names), std::string::npos) << err;
  }
}

TEST(OmniAsrLlm, PrefillEqualsSteps) {
  TempDir dir;
  Ctx ctx(open(model(llm()), dir));
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(omniasr_kv_alloc(ctx.ctx, 16));
  std::vector<float> rows = noise(5 * kDd, 3);
  const std::vector<float> whole = orvikasr::omniasr::decoder_logits(*ctx.ctx, rows.data(), 5, 0);
  ASSERT_EQ(whole.size(), static_cast<size_t>(kV));
  ggml_backend_buffer_clear(ctx->kv.buf.get(), 0);
  std::vector<float> last;
  for (int32_t i = 0; i < 5; ++i) {
    last = orvikasr::omniasr::decoder_logits(*ctx.ctx, rows.data() + i * kDd, 1, i);
    ASSERT_EQ(last.size(), static_cast<size_t>(kV)) << i;
  }
  for (int32_t v = 0; v < kV; ++v) EXPECT_NEAR(whole[v], last[v], 2e-3f) << v;
  // A step past the cache is refused, not written.
  EXPECT_TRUE(orvikasr::omniasr::decoder_logits(*ctx.ctx, rows.data(), 1, 16).empty());
}

TEST(OmniAsrLlm, DecoderPrefillMatchesNumpy) {
  if (!numpy_present()) GTEST_SKIP() << "python3-numpy is not installed";
  TempDir dir;
  const GgufModel m = model(llm());
  Ctx ctx(open(m, dir));
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(omniasr_kv_alloc(ctx.ctx, 16));
  const std::vector<float> rows = noise(6 * kDd, 8, 1.0f);
  const std::vector<float> got = orvikasr::omniasr::decoder_logits(*ctx.ctx, rows.data(), 6, 0);
  ASSERT_EQ(got.size(), static_cast<size_t>(kV));
  const auto tdir = dir / "dec";
  std::filesystem::create_directories(tdir);
  std::ofstream manifest(tdir / "manifest.txt");
  for (const auto& t : m.tensors()) {
    if (t.name.rfind("dec", 0) != 0 && t.name != "lm_head.weight") continue;
    manifest << t.name;
    for (int64_t n : t.shape) manifest << ' ' << n;
    manifest << '\n';
    write_floats(tdir / (t.name + ".f32"), m.values(t.name));
  }
  manifest.close();
  write_floats(dir / "rows.f32", rows);
  const std::string cmd = "/usr/bin/python3 '" OMNI_TEST_DIR "/reference_decoder.py' '" + tdir.string() + "' '" +
                          (dir / "rows.f32").string() + "' 6 omniasr '" + (dir / "want.f32").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::vector<float> want = read_floats(dir / "want.f32");
  ASSERT_EQ(want.size(), got.size());
  float worst = 0.0f, top = 0.0f;
  for (size_t i = 0; i < got.size(); ++i) {
    worst = std::max(worst, std::fabs(got[i] - want[i]));
    top = std::max(top, std::fabs(want[i]));
  }
  // The cache holds keys and values in half precision.
  EXPECT_LT(worst, 2e-3f * std::max(top, 1.0f)) << top;
}

// A decoder pass whose graph cannot be allocated fails with the line of its
// kind: in a child whose address space is capped a little above what the open
// model has mapped, the causal mask of 8192 rows (128 MB of F16 values, on the
// host and again in the graph's buffers) does not fit twice.
TEST(OmniAsrLlm, APassThatCannotBeAllocatedSaysSo) {
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under the address sanitizer";
  constexpr int32_t kRows = 8192;
  const std::pair<bool, const char*> cases[] = {{true, "omniasr-llm: prefill graph alloc failed"},
                                                {false, "omniasr-llm: token decoder graph alloc failed"}};
  for (const auto& [prefill, line] : cases) {
    TempDir dir;
    omniasr_context* c = nullptr;  // only the child opens it; it exits with the context open
    const std::vector<float> rows = noise(static_cast<size_t>(kRows) * kDd, 3);
    const orvikasr_testkit::ChildEnd end = orvikasr_testkit::run_pass_past_the_cap(
        dir / "child.err",
        [&] {
          c = open(model(llm()), dir);
          return c != nullptr && omniasr_kv_alloc(c, kRows + 1);
        },
        [&] { return orvikasr::omniasr::decoder_logits(*c, rows.data(), kRows, 0, prefill).empty(); });
    ASSERT_TRUE(end.exited) << line << ": signal " << end.signal << "\n" << end.err;
    ASSERT_EQ(end.code, 0) << line << "\n" << end.err;
    EXPECT_TRUE(orvikasr_testkit::has_line(end.err, line)) << end.err;
  }
}

TEST(OmniAsrLlm, SegmentPlanCutsAtFifteenSeconds) {
  TempDir dir;
  Ctx ctx(open(model(llm()), dir));
  ASSERT_TRUE(ctx);
  using Plan = std::vector<std::pair<int32_t, int32_t>>;
  // 15 s are 240000 / 1280 = 187 frames.
  struct Case {
    int32_t T;
    Plan want;
  };
  const Case cases[] = {
      {1, Plan{{0, 1}}},
      {187, Plan{{0, 187}}},
      {188, Plan{{0, 187}, {187, 1}}},
      {499, Plan{{0, 187}, {187, 187}, {374, 125}}},
  };
  for (const Case& c : cases) EXPECT_EQ(orvikasr::omniasr::segment_plan(*ctx.ctx, c.T), c.want) << c.T;
  ctx->n_special_tokens = 3;  // the streaming variant cuts even short audio at its length
  EXPECT_EQ(orvikasr::omniasr::segment_plan(*ctx.ctx, 100), (Plan{{0, 100}}));
}

TEST(OmniAsrLlm, LanguageIds) {
  TempDir dir;
  Ctx ctx(open(model(llm()), dir));
  ASSERT_TRUE(ctx);
  struct Case {
    const char* code;
    int32_t id;
  };
  const Case cases[] = {{"eng_Latn", 1}, {"deu_Latn", 2}, {"en", 1}, {"de", 2},
                        {"fr", 417},     {"", 417},       {"xx", 417}, {"EN", 417}};
  for (const Case& c : cases) EXPECT_EQ(orvikasr::omniasr::language_id(*ctx.ctx, c.code), c.id) << c.code;
}

TEST(OmniAsrLlm, FortySecondsDecodeInThreeSegmentsWithinTheBudget) {
  TempDir dir;
  std::string err;
  Ctx ctx(open(model(llm()), dir, &err, 4, 2));
  ASSERT_TRUE(ctx) << err;
  const std::vector<float> pcm = noise(40 * 16000);
  testing::internal::CaptureStderr();
  omniasr_result* r = omniasr_transcribe_with_probs(ctx.ctx, pcm.data(), static_cast<int32_t>(pcm.size()));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(r, nullptr) << log;
  EXPECT_NE(log.find("splitting into 3 segments (187 frames each"), std::string::npos) << log;
  EXPECT_EQ(r->n_tokens, 12);  // four tokens in each of the three segments, never the end token
  std::string want;
  for (int32_t i = 0; i < r->n_tokens; ++i) {
    ASSERT_TRUE(r->token_ids[i] == 5 || r->token_ids[i] == 6) << r->token_ids[i];
    EXPECT_GT(r->probs[i], 1.0f / kV);
    EXPECT_LE(r->probs[i], 1.0f);
    want += r->token_ids[i] == 5 ? "lo" : " world";
  }
  const size_t a = want.find_first_not_of(' ');
  EXPECT_EQ(std::string(r->text), want.substr(a));
  // At verbosity 2 each segment tells its prefill token and its first decoded
  // tokens, each with its piece.
  for (int32_t k = 0; k < 3 && r->n_tokens == 12; ++k) {
    const int32_t* seg = r->token_ids + 4 * k;
    const auto piece = [&](int32_t t) { return ctx->vocab[static_cast<size_t>(t)].c_str(); };
    EXPECT_TRUE(orvikasr_testkit::has_line(
        log, orvikasr_testkit::printf_text("  seg %d/3 prefill → token=%d (%s)", k + 1, seg[0], piece(seg[0]))))
        << k << "\n" << log;
    for (int32_t j = 0; j < 3; ++j) {
      EXPECT_TRUE(orvikasr_testkit::has_line(
          log, orvikasr_testkit::printf_text("  gen %d: token=%d (%s)", j, seg[j + 1], piece(seg[j + 1]))))
          << k << " " << j << "\n" << log;
    }
  }
  // The cache held the longest prefix (187 frames and the start token: no
  // language was given) and the budget.
  EXPECT_EQ(ctx->kv.max_ctx, 187 + 1 + 4);
  omniasr_result_free(r);

  // With a language its marker and row join the prefix.
  omniasr_context_params p = omniasr_context_default_params();
  p.verbosity = 0;
  p.use_gpu = false;
  p.max_new_tokens = 4;
  p.language = "de";
  Ctx de(omniasr_init_from_file((dir / "m.gguf").c_str(), &p));
  ASSERT_TRUE(de);
  r = omniasr_transcribe_with_probs(de.ctx, pcm.data(), static_cast<int32_t>(pcm.size()));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->n_tokens, 12);
  EXPECT_EQ(de->kv.max_ctx, 187 + 2 + 1 + 4);
  omniasr_result_free(r);
  EXPECT_EQ(omniasr_transcribe_with_probs(ctx.ctx, nullptr, 10), nullptr);
  omniasr_result_free(nullptr);
}

// At verbosity 1 the decoder tells the prefix it puts before the audio: the
// language pair only when the language is known, its id either way.
TEST(OmniAsrLlm, VerbosityOneTellsThePrefix) {
  TempDir dir;
  Ctx ctx(open(model(llm()), dir, nullptr, 2, 1));
  ASSERT_TRUE(ctx);
  struct Case {
    const char* language;
    const char* line;
  };
  const Case cases[] = {{"", "omniasr-llm: prefix len=11 (10 audio + BOS), lang_id=417, d=8"},
                        {"xx", "omniasr-llm: prefix len=11 (10 audio + BOS), lang_id=417, d=8"},
                        {"eng_Latn", "omniasr-llm: prefix len=13 (10 audio + lid + lang + BOS), lang_id=1, d=8"}};
  const std::vector<float> frames = noise(10 * kDd, 3);
  for (const Case& c : cases) {
    ctx->language = c.language;
    testing::internal::CaptureStderr();
    orvikasr::omniasr::decode_frames(*ctx.ctx, frames, 10, nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(orvikasr_testkit::has_line(log, c.line)) << c.language << "\n" << log;
  }
}

TEST(OmniAsrLlm, BeamKeepsToTheRowsAndTheBudget) {
  TempDir dir;
  Ctx ctx(open(model(llm()), dir, nullptr, 3));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = noise(20 * 16000);  // two segments
  omniasr_result* greedy = omniasr_transcribe_with_probs(ctx.ctx, pcm.data(), static_cast<int32_t>(pcm.size()));
  ASSERT_NE(greedy, nullptr);
  // Wider than the vocabulary every continuation of every hypothesis is
  // scored, the end token too: a short ended hypothesis may then win (the
  // scores are not length-normalised) and leave no text.
  for (int32_t width : {2, 4, 12}) {
    SCOPED_TRACE(width);
    omniasr_set_beam_size(ctx.ctx, width);
    omniasr_result* r = omniasr_transcribe_with_probs(ctx.ctx, pcm.data(), static_cast<int32_t>(pcm.size()));
    if (width > kV && r == nullptr) continue;
    ASSERT_NE(r, nullptr);
    EXPECT_LE(r->n_tokens, 6);
    if (width <= 4) {
      EXPECT_EQ(r->n_tokens, 6);
    }
    for (int32_t i = 0; i < r->n_tokens; ++i) {
      EXPECT_GE(r->token_ids[i], 0);
      EXPECT_LT(r->token_ids[i], kV);
      EXPECT_GT(r->probs[i], 0.0f);
      EXPECT_LE(r->probs[i], 1.0f);
    }
    omniasr_result_free(r);
  }
  omniasr_result_free(greedy);
}

TEST(OmniAsrLlm, SamplingDrawsFromTheVocabularyAndNearZeroIsGreedy) {
  TempDir dir;
  Ctx ctx(open(model(llm()), dir, nullptr, 5));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = noise(4 * 16000);
  auto ids_of = [&](float temperature) {
    ctx->temperature = temperature;
    omniasr_result* r = omniasr_transcribe_with_probs(ctx.ctx, pcm.data(), static_cast<int32_t>(pcm.size()));
    std::vector<int32_t> ids;
    if (r == nullptr) return ids;
    for (int32_t i = 0; i < r->n_tokens; ++i) {
      EXPECT_GE(r->token_ids[i], 0);
      EXPECT_LT(r->token_ids[i], kV);
      EXPECT_GT(r->probs[i], 0.0f);
      EXPECT_LE(r->probs[i], 1.0f);
      ids.push_back(r->token_ids[i]);
    }
    omniasr_result_free(r);
    return ids;
  };
  const std::vector<int32_t> greedy = ids_of(0.0f);
  ASSERT_EQ(greedy.size(), 5u);
  EXPECT_EQ(ids_of(1e-4f), greedy);
  EXPECT_LE(ids_of(2.0f).size(), 5u);
}

TEST(OmniAsrLlm, WithLogitsOnTheDecoderLeavesTheDestinationsCleared) {
  TempDir dir;
  Ctx ctx(open(model(llm()), dir, nullptr, 2));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = noise(3 * 16000);
  float* logits = reinterpret_cast<float*>(&ctx);
  int32_t V = 9, T = 9;
  char* text = omniasr_transcribe_with_logits(ctx.ctx, pcm.data(), static_cast<int32_t>(pcm.size()), &logits, &V, &T);
  EXPECT_NE(text, nullptr);
  std::free(text);
  EXPECT_EQ(logits, nullptr);
  EXPECT_EQ(V, 0);
  EXPECT_EQ(T, 0);
  // The CTC model gives no scored result.
  TempDir dir2;
  Ctx ctc(open(model(), dir2));
  ASSERT_TRUE(ctc);
  EXPECT_EQ(omniasr_transcribe_with_probs(ctc.ctx, pcm.data(), static_cast<int32_t>(pcm.size())), nullptr);
}

TEST(OmniAsrLlm, SplitOverTwoCpuBackendsGivesTheSameTokens) {
  const std::vector<float> pcm = noise(5 * 16000);
  auto run = [&](const char* layers, std::string* log) {
    brelvo::testkit::ScopedEnv env("ORVIKASR_N_GPU_LAYERS", layers);
    TempDir dir;
    Ctx ctx(open(model(llm()), dir, log, 6));
    EXPECT_TRUE(ctx);
    if (!ctx) return std::vector<int32_t>{};
    omniasr_result* r = omniasr_transcribe_with_probs(ctx.ctx, pcm.data(), static_cast<int32_t>(pcm.size()));
    EXPECT_NE(r, nullptr);
    if (r == nullptr) return std::vector<int32_t>{};
    std::vector<int32_t> ids(r->token_ids, r->token_ids + r->n_tokens);
    omniasr_result_free(r);
    return ids;
  };
  std::string plain_log, split_log;
  const std::vector<int32_t> plain = run(nullptr, &plain_log);
  const std::vector<int32_t> split = run("1", &split_log);
  EXPECT_EQ(plain_log.find("layer offload"), std::string::npos) << plain_log;
  EXPECT_NE(split_log.find("omniasr-llm: layer offload: gpu=[0,1), cpu=[1,2) (ORVIKASR_N_GPU_LAYERS=1)"),
            std::string::npos)
      << split_log;
  EXPECT_EQ(plain.size(), 6u);
  EXPECT_EQ(plain, split);
  std::string all_log;
  EXPECT_EQ(run("2", &all_log), plain);  // every layer on the first backend: a plain load
  EXPECT_EQ(all_log.find("layer offload"), std::string::npos) << all_log;
}

const Refusal kLlmRefusals[] = {
    {"start token past the rows", [](GgufModel& m) { m.set_u32("omniasr.bos_id", kRows); }, "omniasr.bos_id"},
    {"end token past the logits", [](GgufModel& m) { m.set_u32("omniasr.eos_id", kV + 5); }, "omniasr.eos_id"},
    {"odd decoder head", [](GgufModel& m) { m.set_u32("omniasr.head_dim_dec", 3); }, ""},
    {"decoder layers without tensors", [](GgufModel& m) { m.set_u32("omniasr.n_dec_layers", 3); }, "decoder layer 2"},
    {"projection of another width", [](GgufModel& m) { m.reshape_tensor("enc_proj.weight", {kD, kDd + 2}); },
     "enc_proj.weight"},
    {"missing token rows", [](GgufModel& m) { m.drop_tensor("tok_emb.weight"); }, "tok_emb.weight"},
    {"more logits than rows", [](GgufModel& m) { m.reshape_tensor("lm_head.weight", {kDd, kRows + 4}); }, ""},
    {"language rows of another width", [](GgufModel& m) { m.reshape_tensor("lang_emb.weight", {kDd + 1, kLangs}); },
     "lang_emb.weight"},
    {"unknown model type", [](GgufModel& m) { m.set_u32("omniasr.model_type", 2); }, "omniasr.model_type"},
};

class OmniAsrLlmRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(OmniAsrLlmRefusal, IsRefusedWithAMessage) {
  TempDir dir;
  GgufModel m = model(llm());
  GetParam().edit(m);
  std::string err;
  Ctx ctx(open(m, dir, &err));
  EXPECT_FALSE(ctx);
  EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Files, OmniAsrLlmRefusal, ::testing::ValuesIn(kLlmRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& i) {
                           return orvikasr_testkit::case_name(i.param.name);
                         });

TEST(OmniAsrSession, DecoderModelGivesWordsWithProbabilities) {
  TempDir dir;
  const auto path = dir / "m.gguf";
  ASSERT_TRUE(model(llm()).write(path));
  const std::vector<float> pcm = noise(2 * 16000);
  const orvikasr_session_params params = {2, 2, 0, 0, 1, -1};
  orvikasr_session* s = orvikasr_session_open_with_params(path.c_str(), "omniasr-llm", &params);
  ASSERT_NE(s, nullptr);
  testing::internal::CaptureStderr();
  orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size()));
  testing::internal::GetCapturedStderr();
  ASSERT_NE(r, nullptr);
  ASSERT_GE(orvikasr_session_result_n_segments(r), 1);
  EXPECT_NE(std::string(orvikasr_session_result_segment_text(r, 0)), "");
  ASSERT_GE(orvikasr_session_result_n_words(r, 0), 1);
  const float p = orvikasr_session_result_word_p(r, 0, 0);
  EXPECT_GT(p, 0.0f);
  EXPECT_LE(p, 1.0f);
  orvikasr_session_result_free(r);
  orvikasr_session_close(s);
}

TEST(OmniAsrSession, EveryNameTranscribesThePlantedPiece) {
  TempDir dir;
  const auto path = dir / "m.gguf";
  ASSERT_TRUE(planted(6).write(path));
  const std::vector<float> pcm = noise(16000);
  const orvikasr_session_params params = {2, 2, 0, 0, 1, -1};
  for (const char* name : {"omniasr", "omniasr-300m", "omniasr-llm", "omniasr-llm-unlimited", ""}) {
    SCOPED_TRACE(name);
    orvikasr_session* s = orvikasr_session_open_with_params(path.c_str(), name, &params);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(orvikasr_session_backend(s), *name != 0 ? name : "omniasr");
    orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size()));
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(orvikasr_session_result_n_segments(r), 1);
    EXPECT_STREQ(orvikasr_session_result_segment_text(r, 0), "world");
    orvikasr_session_result_free(r);
    orvikasr_session_close(s);
  }
  char out[32] = {};
  EXPECT_GT(orvikasr_detect_backend_from_gguf(path.c_str(), out, sizeof out), 0);
  EXPECT_STREQ(out, "omniasr");
}

TEST(OmniAsrSession, RefusedFileFailsTheOpen) {
  TempDir dir;
  const auto path = dir / "m.gguf";
  GgufModel m = model();
  m.drop_tensor("ctc.weight");
  ASSERT_TRUE(m.write(path));
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr_session_open_explicit(path.c_str(), "omniasr", 2), nullptr);
  testing::internal::GetCapturedStderr();
}

// ---------------------------------------------------------------------------
// The developer switches: dumps and stage times.

class OmniAsrSwitches : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    orvikasr::omniasr::detail::reset_switches_for_tests();
    orvikasr::orvikasr_env::detail::reset_warned_for_tests();
  }
  // One transcription with the logits, its text ("" for null) and its log.
  struct Run {
    std::string text;
    bool has_text = false;
    std::vector<float> logits;
    std::string log;
  };
  static Run run(omniasr_context* c, const std::vector<float>& pcm) {
    Run r;
    float* logits = nullptr;
    int32_t V = 0, T = 0;
    testing::internal::CaptureStderr();
    char* text = omniasr_transcribe_with_logits(c, pcm.data(), static_cast<int32_t>(pcm.size()), &logits, &V, &T);
    r.log = testing::internal::GetCapturedStderr();
    r.has_text = text != nullptr;
    if (text != nullptr) r.text = text;
    std::free(text);
    if (logits != nullptr) r.logits.assign(logits, logits + static_cast<size_t>(V) * static_cast<size_t>(T));
    std::free(logits);
    return r;
  }
  static bool has(const std::string& log, const std::string& what) { return log.find(what) != std::string::npos; }
};

TEST_F(OmniAsrSwitches, DumpDirWritesTheNamedTensorsAndChangesNothingElse) {
  TempDir dir;
  Options o;
  o.enc_layers = 6;  // layers 0, 1, 4 (a multiple of 4) and 5 (the last) are dumped
  Ctx ctx(open(model(o), dir));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = noise(1203);
  const Run plain = run(ctx.ctx, pcm);
  ASSERT_FALSE(plain.logits.empty());
  EXPECT_FALSE(has(plain.log, "DUMP")) << plain.log;

  const auto out = dir / "dumps";
  std::filesystem::create_directories(out);
  Run dumped;
  {
    ScopedEnv env("ORVIKASR_OMNIASR_DUMP_DIR", out.c_str());
    dumped = run(ctx.ctx, pcm);
  }
  EXPECT_EQ(dumped.has_text, plain.has_text);
  EXPECT_EQ(dumped.text, plain.text);
  EXPECT_EQ(dumped.logits, plain.logits);  // the same graph values, bit for bit

  std::vector<float> norm = pcm;
  orvikasr::omniasr::normalize_pcm(norm);
  EXPECT_EQ(read_floats(out / "pcm_norm.bin"), norm);
  EXPECT_EQ(read_floats(out / "logits.bin"), plain.logits);
  EXPECT_TRUE(has(dumped.log, "  DUMP: pcm_norm [1203] \xE2\x86\x92 " + (out / "pcm_norm.bin").string() + "\n"))
      << dumped.log;
  char first[128];
  std::snprintf(first, sizeof first, "  DUMP logits [%d, 59] first8: [%.4f, ", kV, plain.logits[0]);
  EXPECT_TRUE(has(dumped.log, first)) << dumped.log;
  struct Want {
    const char* name;
    size_t floats;  // 0: not dumped
  };
  const Want wants[] = {{"cnn_out", kChannels * 59}, {"proj_out", kD * 59},     {"pos_conv_out", kD * 59},
                        {"enc_layer_0", kD * 59},    {"enc_layer_1", kD * 59},  {"enc_layer_2", 0},
                        {"enc_layer_3", 0},          {"enc_layer_4", kD * 59},  {"enc_layer_5", kD * 59}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    const auto file = out / (std::string(w.name) + ".bin");
    EXPECT_EQ(std::filesystem::exists(file), w.floats > 0);
    if (w.floats == 0) continue;
    EXPECT_EQ(read_floats(file).size(), w.floats);
    EXPECT_TRUE(has(dumped.log, std::string("  DUMP ") + w.name + " [")) << dumped.log;
  }

  // The deprecated bare name still dumps, after its warning.
  const auto bare = dir / "bare";
  std::filesystem::create_directories(bare);
  {
    ScopedEnv env("OMNIASR_DUMP_DIR", bare.c_str());
    const Run r = run(ctx.ctx, pcm);
    EXPECT_TRUE(has(r.log, "'OMNIASR_DUMP_DIR' is deprecated")) << r.log;
    EXPECT_TRUE(has(r.log, "use 'ORVIKASR_OMNIASR_DUMP_DIR' instead")) << r.log;
    EXPECT_EQ(r.logits, plain.logits);
  }
  EXPECT_EQ(read_floats(bare / "logits.bin"), plain.logits);
}

TEST_F(OmniAsrSwitches, DumpDirMustBeAWritableDirectoryAndNoLinkIsFollowed) {
  TempDir dir;
  Ctx ctx(open(planted(6), dir));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = noise(1203);
  const auto file = dir / "a-file";
  std::ofstream(file) << "x";
  for (const std::filesystem::path& bad : {dir / "missing", file}) {
    SCOPED_TRACE(bad.string());
    ScopedEnv env("ORVIKASR_OMNIASR_DUMP_DIR", bad.c_str());
    const Run r = run(ctx.ctx, pcm);
    EXPECT_EQ(r.text, "world");
    EXPECT_TRUE(has(r.log, "omniasr: dump directory '" + bad.string() + "' is not a writable directory")) << r.log;
    EXPECT_FALSE(has(r.log, "DUMP")) << r.log;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

  // A dump name that is a link elsewhere is left alone, the target untouched.
  const auto out = dir / "dumps";
  std::filesystem::create_directories(out);
  const auto target = dir / "outside.bin";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, out / "logits.bin");
  ScopedEnv env("ORVIKASR_OMNIASR_DUMP_DIR", out.c_str());
  const Run r = run(ctx.ctx, pcm);
  EXPECT_EQ(r.text, "world");
  EXPECT_TRUE(has(r.log, "omniasr: cannot write the dump file '" + (out / "logits.bin").string() + "'")) << r.log;
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  EXPECT_TRUE(std::filesystem::exists(out / "pcm_norm.bin"));
}

TEST_F(OmniAsrSwitches, BenchTimesTheStagesAndAnyValueAsksForTheReport) {
  TempDir dir;
  Ctx ctx(open(planted(6), dir));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = noise(1203);
  struct Case {
    const char* name;   // the variable set (null: none)
    const char* value;
    bool timers;
    bool report;
    bool deprecated;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, false, false},
      {"ORVIKASR_OMNIASR_BENCH", "1", true, true, false},
      {"ORVIKASR_OMNIASR_BENCH", "yes", true, true, false},
      {"ORVIKASR_OMNIASR_BENCH", "0", false, true, false},
      {"ORVIKASR_OMNIASR_BENCH", "01", false, true, false},
      {"ORVIKASR_OMNIASR_BENCH", "", false, false, false},
      {"OMNIASR_BENCH", "1", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name != nullptr ? c.name : "unset") + "=" + (c.value != nullptr ? c.value : ""));
    reset();
    std::unique_ptr<ScopedEnv> env;
    if (c.name != nullptr) env = std::make_unique<ScopedEnv>(c.name, c.value);
    const Run r = run(ctx.ctx, pcm);
    EXPECT_EQ(r.text, "world");
    EXPECT_EQ(has(r.log, "  omniasr_bench: pcm_normalize"), c.timers) << r.log;
    EXPECT_EQ(has(r.log, "  omniasr_bench: encoder"), c.timers) << r.log;
    EXPECT_EQ(has(r.log, "omniasr: =========== performance report ===========\n"), c.report) << r.log;
    EXPECT_EQ(has(r.log, "'OMNIASR_BENCH' is deprecated"), c.deprecated) << r.log;
    if (!c.report) continue;
    // Every line of the report is the family's, in field order.
    const size_t at = r.log.find("omniasr: ===========");
    for (const char* field : {"audio:", "normalize:", "encoder alloc:", "encoder compute:", "encoder read:",
                              "prefill alloc:", "prefill compute:", "decode alloc:", "decode compute:", "readback:",
                              "total:", "realtime factor:"}) {
      const size_t f = r.log.find(std::string("\nomniasr: ") + field, at);
      EXPECT_NE(f, std::string::npos) << field << "\n" << r.log;
    }
    EXPECT_TRUE(has(r.log, "omniasr: audio:            0.08 s\n")) << r.log;
    EXPECT_TRUE(has(r.log, "omniasr: prefill alloc:    0.0 ms (0 nodes)\n")) << r.log;
  }

  // The timer switch is read once per process: a later change is not seen.
  reset();
  {
    ScopedEnv on("ORVIKASR_OMNIASR_BENCH", "1");
    EXPECT_TRUE(has(run(ctx.ctx, pcm).log, "omniasr_bench: encoder"));
  }
  EXPECT_TRUE(has(run(ctx.ctx, pcm).log, "omniasr_bench: encoder"));
  EXPECT_FALSE(has(run(ctx.ctx, pcm).log, "performance report"));

  // Verbosity 2 reports without the switch; an empty CTC text never does.
  reset();
  {
    omniasr_context_params p = omniasr_context_default_params();
    p.verbosity = 2;
    p.use_gpu = false;
    p.n_threads = 2;
    testing::internal::CaptureStderr();
    Ctx loud(omniasr_init_from_file((dir / "m.gguf").c_str(), &p));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loud);
    EXPECT_TRUE(has(run(loud.ctx, pcm).log, "omniasr: =========== performance report"));
  }
  TempDir blank_dir;
  Ctx blank(open(planted(0), blank_dir));
  ASSERT_TRUE(blank);
  ScopedEnv on("ORVIKASR_OMNIASR_BENCH", "1");
  const Run r = run(blank.ctx, pcm);
  EXPECT_FALSE(r.has_text);
  EXPECT_FALSE(has(r.log, "performance report")) << r.log;
}

TEST_F(OmniAsrSwitches, DecoderModelDumpsItsEncoderOutputAndReportsItsSteps) {
  TempDir dir;
  std::string err;
  Ctx ctx(open(model(llm()), dir, &err, 4));
  ASSERT_TRUE(ctx) << err;
  const std::vector<float> pcm = noise(16000);
  testing::internal::CaptureStderr();
  omniasr_result* plain = omniasr_transcribe_with_probs(ctx.ctx, pcm.data(), 16000);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(plain, nullptr);

  const auto out = dir / "dumps";
  std::filesystem::create_directories(out);
  ScopedEnv dump("ORVIKASR_OMNIASR_DUMP_DIR", out.c_str());
  ScopedEnv bench("ORVIKASR_OMNIASR_BENCH", "0");  // the report only
  testing::internal::CaptureStderr();
  omniasr_result* r = omniasr_transcribe_with_probs(ctx.ctx, pcm.data(), 16000);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(r, nullptr) << log;
  EXPECT_STREQ(r->text, plain->text);
  ASSERT_EQ(r->n_tokens, plain->n_tokens);
  for (int32_t i = 0; i < r->n_tokens; ++i) {
    EXPECT_EQ(r->token_ids[i], plain->token_ids[i]);
    EXPECT_EQ(r->probs[i], plain->probs[i]);
  }
  const std::vector<float> enc = read_floats(out / "encoder_output.bin");
  ASSERT_FALSE(enc.empty());
  EXPECT_EQ(enc.size() % kDd, 0u);
  EXPECT_TRUE(has(log, "  DUMP: encoder_output [" + std::to_string(enc.size()) + "] \xE2\x86\x92 ")) << log;
  EXPECT_FALSE(std::filesystem::exists(out / "logits.bin"));
  EXPECT_FALSE(has(log, "omniasr_bench:")) << log;
  // One prefill and a step per fed token (the budget is 4).
  int steps = -1, nodes = -1, prefill_nodes = -1;
  const size_t d = log.find("omniasr: decode alloc:");
  ASSERT_NE(d, std::string::npos) << log;
  ASSERT_EQ(std::sscanf(log.c_str() + log.find("(", d), "(%d steps, %d nodes)", &steps, &nodes), 2) << log;
  const size_t pf = log.find("omniasr: prefill alloc:");
  ASSERT_NE(pf, std::string::npos);
  ASSERT_EQ(std::sscanf(log.c_str() + log.find("(", pf), "(%d nodes)", &prefill_nodes), 1) << log;
  EXPECT_GT(prefill_nodes, 0);
  EXPECT_GE(steps, 1);
  EXPECT_LE(steps, 4);
  EXPECT_GT(nodes, 0);
  omniasr_result_free(r);
  omniasr_result_free(plain);
}

// OmniASR's CTC logits at every thread count (its decoder model's step is
// the shared LLM decoder's, whose own table covers it).
TEST(OmniAsrThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  const GgufModel ctc = model();
  const std::vector<float> pcm = noise(6000);
  thread_table::expect_same_bits_in_every_mode(
      {{"CTC logits",
        [&](const thread_table::RunMode& mode) {
          thread_table::FamilyRun run(mode);
          TempDir d;
          const auto path = d / "m.gguf";
          if (!ctc.write(path)) return std::vector<float>{};
          omniasr_context_params p = omniasr_context_default_params();
          p.n_threads = mode.threads;
          p.verbosity = 0;
          p.use_gpu = false;
          Ctx c(omniasr_init_from_file(path.c_str(), &p));
          if (!c) return std::vector<float>{};
          int32_t T = 0;
          return engine_logits(c.ctx, pcm, &T);
        }}});
}

}  // namespace
