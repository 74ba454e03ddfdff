// Parakeet's model file and encoder: the loader's table of accepted and
// refused files, the semantic edits and the kit's sweep, the front end's
// frame counts, the encoder against a numpy forward pass, the attention
// forms against each other, graph reuse and the memory guard.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/kernels/attention.h"
#include "core/kernels/bf16_products.h"
#include "core/kernels/gemm_q8.h"
#include "core/kernels/matrix_tiles.h"
#include "core/kernels/simd_math.h"
#include "engine/kit/conformer_nodes.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "families/parakeet/parakeet_impl.h"
#include "ggml-cpu.h"
#include "parakeet_model.hpp"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using parakeet_test::Ctx;
using parakeet_test::Options;

std::string capture_open(const GgufModel& m, const TempDir& dir, Ctx& out) {
  testing::internal::CaptureStderr();
  out.ctx = parakeet_test::open(m, dir / "m.gguf");
  return testing::internal::GetCapturedStderr();
}

struct LoadCase {
  const char* name;
  std::function<void(GgufModel&)> edit;
  bool opens;
  std::vector<std::string> says;
};

TEST(ParakeetLoad, TableOfFiles) {
  const std::vector<LoadCase> cases = {
      {"valid",
       [](GgufModel&) {},
       true,
       {"parakeet: vocab=6", "BN folded into conv_dw weights for 2 layers", "fused Q/K/V projections for 2 layers"}},
      {"missing tensors listed",
       [](GgufModel& m) { m.drop_tensor("encoder.layers.1.attn.pos_bias_u").drop_tensor("joint.out.bias"); },
       false,
       {"'encoder.layers.1.attn.pos_bias_u'", "'joint.out.bias'", "2 required tensor(s) missing"}},
      {"pure CTC file",
       [](GgufModel& m) { m.drop_tensor("decoder.embed.weight").drop_tensor("decoder.lstm.0.w_ih"); },
       false,
       {"it is a pure CTC", "failed to load"}},
      {"blank beyond the joint",
       [](GgufModel& m) { m.set_u32("parakeet.blank_id", 40); },
       false,
       {"decoder.embed.weight"}},
      {"six durations",
       [](GgufModel& m) { m.set_u32("parakeet.n_tdt_durations", 6); },
       false,
       {"parakeet.n_tdt_durations"}},
      {"narrow joint output",
       [](GgufModel& m) {
         m.add_tensor("joint.out.weight", {8, 9}, GGML_TYPE_F32, 1.0f)
             .add_tensor("joint.out.bias", {9}, GGML_TYPE_F32, 1.0f);
       },
       false,
       {"joint.out.weight"}},
      {"CTC size past the head",
       [](GgufModel& m) {
         m.set_bool("parakeet.has_ctc", true).set_u32("parakeet.ctc_vocab_size", 9);
         m.add_tensor("ctc.weight", {16, 7}, GGML_TYPE_F32, 1.0f).add_tensor("ctc.bias", {7}, GGML_TYPE_F32, 1.0f);
       },
       false,
       {"parakeet.ctc_vocab_size"}},
      {"CTC head without bias",
       [](GgufModel& m) {
         m.set_bool("parakeet.has_ctc", true).set_u32("parakeet.ctc_vocab_size", 7);
         m.add_tensor("ctc.weight", {16, 7}, GGML_TYPE_F32, 1.0f);
       },
       true,
       {"ctc tensors missing"}},
      {"even conv kernel", [](GgufModel& m) { m.set_u32("parakeet.conv_kernel", 4); }, false, {"parakeet.conv_kernel"}},
      {"heads times width off",
       [](GgufModel& m) { m.set_u32("parakeet.head_dim", 5); },
       false,
       {"differs from d_model"}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GgufModel m = parakeet_test::model(Options{});
    c.edit(m);
    Ctx ctx;
    const std::string err = capture_open(m, dir, ctx);
    EXPECT_EQ(static_cast<bool>(ctx), c.opens) << err;
    for (const std::string& s : c.says) EXPECT_NE(err.find(s), std::string::npos) << s << "\n" << err;
    if (ctx) {
      EXPECT_FALSE(ctx->use_ctc);
    }
  }
}

TEST(ParakeetLoad, SingleLstmWithCtcHeadDecodesWithCtc) {
  TempDir dir;
  Options o;
  o.pred_layers = 1;
  o.ctc = true;
  Ctx ctx;
  const std::string err = capture_open(parakeet_test::model(o), dir, ctx);
  ASSERT_TRUE(ctx) << err;
  EXPECT_TRUE(ctx->use_ctc);
  EXPECT_NE(err.find("CTC head loaded (vocab=7)"), std::string::npos);
  EXPECT_NE(err.find("defaulting to CTC decode"), std::string::npos);
}

TEST(ParakeetLoad, WeightPreparationSwitches) {
  struct Case {
    const char* name;
    std::function<void(Options&, GgufModel&)> edit;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::string> says;
    std::vector<std::string> not_says;
  };
  const std::vector<Case> cases = {
      {"F16 pointwise, F32 attention: kept",
       [](Options& o, GgufModel&) { o.pw_type = GGML_TYPE_F16; },
       {},
       {},
       {"repacked"}},
      {"F16 pointwise on request",
       [](Options& o, GgufModel&) { o.pw_type = GGML_TYPE_F16; },
       {{"ORVIKASR_FC_PW_Q8", "1"}},
       {"repacked 4 F16 conv pw tensors to Q8_0"},
       {}},
      {"F16 pointwise, Q8_0 attention: repacked",
       [](Options& o, GgufModel&) {
         o.pw_type = GGML_TYPE_F16;
         o.matrix_type = GGML_TYPE_Q8_0;
       },
       {},
       {"repacked 4 F16 conv pw tensors to Q8_0"},
       {}},
      {"empty fusion switch keeps fusing",
       [](Options&, GgufModel&) {},
       {{"ORVIKASR_FC_FUSED_QKV", ""}},
       {"fused Q/K/V projections for 2 layers"},
       {}},
      {"partial biases are not fused",
       [](Options&, GgufModel& m) { m.drop_tensor("encoder.layers.0.attn.k.bias"); },
       {},
       {"fused Q/K/V projections for 1 layers"},
       {}},
      {"no layers",
       [](Options& o, GgufModel&) { o.n_layers = 0; },
       {},
       {"BN folded into conv_dw weights for 0 layers"},
       {"fused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.d_model = 32;
    o.head_dim = 8;
    o.ff = 32;
    o.channels = 16;
    GgufModel scratch;
    c.edit(o, scratch);
    GgufModel m = parakeet_test::model(o);
    c.edit(o, m);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (auto [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    TempDir dir;
    Ctx ctx;
    const std::string err = capture_open(m, dir, ctx);
    ASSERT_TRUE(ctx) << err;
    for (const std::string& s : c.says) EXPECT_NE(err.find(s), std::string::npos) << s << "\n" << err;
    for (const std::string& s : c.not_says) EXPECT_EQ(err.find(s), std::string::npos) << s << "\n" << err;
    const std::vector<float> pcm = parakeet_test::noise(16000);
    int t_enc = 0;
    float* enc = parakeet_encode(ctx.ctx, pcm.data(), 16000, &t_enc, nullptr);
    EXPECT_NE(enc, nullptr);
    std::free(enc);
  }
}

TEST(ParakeetLoad, AttentionContextSwitchAndJapaneseVocabulary) {
  for (auto [v, l, r] : {std::tuple{"70,0", 70, 0}, std::tuple{"70", -1, -1}}) {
    ScopedEnv e("ORVIKASR_PARAKEET_ATT_CONTEXT", v);
    TempDir dir;
    Ctx ctx(parakeet_test::open(parakeet_test::model(Options{}), dir / "m.gguf"));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->att_context_left, l);
    EXPECT_EQ(ctx->att_context_right, r);
    for (auto [kana, want] : {std::pair{51, 1}, std::pair{50, 0}, std::pair{0, 0}}) {
      ctx->vocab.assign(static_cast<size_t>(kana), "\xE3\x81\x82");
      ctx->vocab.resize(100, "ab");
      ctx->vocab.push_back("<unk>");
      EXPECT_EQ(parakeet_vocab_is_japanese(ctx.ctx), want) << kana;
    }
    ctx->vocab.clear();
    EXPECT_EQ(parakeet_vocab_is_japanese(ctx.ctx), 0);
  }
}

TEST(ParakeetLoad, SemanticEditsAndKitSweepNeverAbort) {
  const GgufModel base = parakeet_test::model(Options{});
  const auto norms = orvikasr_testkit::tensors_matching(base, {"norm", "bias"});
  const auto table = orvikasr_testkit::join({orvikasr_testkit::retyped(base, norms, {GGML_TYPE_F16, GGML_TYPE_Q8_0}),
                                             // A model without conformer layers is a valid file here
                                             // (the subsampler alone), so only the huge count is refused.
                                             orvikasr_testkit::u32_values("parakeet.n_layers", {3000000u}),
                                             orvikasr_testkit::u32_values("parakeet.n_tdt_durations", {6u}),
                                             orvikasr_testkit::kit_edits(base)});
  const std::vector<float> pcm = parakeet_test::noise(8000);
  for (const auto& e : table) {
    SCOPED_TRACE(e.name);
    TempDir dir;
    GgufModel m = base;
    e.apply(m);
    Ctx ctx;
    const std::string err = capture_open(m, dir, ctx);
    if (!e.names.empty()) {
      EXPECT_FALSE(ctx);
      EXPECT_NE(err.find(e.names), std::string::npos) << err;
    }
    if (ctx) parakeet_result_free(parakeet_transcribe_ex(ctx.ctx, pcm.data(), static_cast<int32_t>(pcm.size()), 0));
  }
}

TEST(ParakeetEncoder, OneSecondIsHundredMelFramesAndThirteenEncoderFrames) {
  TempDir dir;
  Ctx ctx(parakeet_test::open(parakeet_test::model(Options{}), dir / "m.gguf"));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = parakeet_test::noise(16000);
  int32_t t_mel = 0;
  const std::vector<float> mel = orvikasr::parakeet_compute_mel(ctx.ctx, pcm.data(), 16000, t_mel);
  EXPECT_EQ(t_mel, 100);
  int t_enc = 0, width = 0;
  float* enc = parakeet_encode(ctx.ctx, pcm.data(), 16000, &t_enc, &width);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(t_enc, 13);
  EXPECT_EQ(width, 16);
  std::free(enc);
  EXPECT_EQ(parakeet_est_enc_frames(ctx.ctx, 16000), 12);
  // The shortest inputs: no frame at all, then a single mel frame.
  EXPECT_EQ(parakeet_encode(ctx.ctx, pcm.data(), 100, &t_enc, nullptr), nullptr);
  enc = parakeet_encode(ctx.ctx, pcm.data(), 160, &t_enc, nullptr);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(t_enc, 1);
  std::free(enc);
  parakeet_result_free(parakeet_transcribe_ex(ctx.ctx, pcm.data(), 170, 0));
  EXPECT_EQ(parakeet_transcribe_ex(ctx.ctx, nullptr, 16000, 0), nullptr);
  EXPECT_EQ(parakeet_transcribe_ex(nullptr, pcm.data(), 16000, 0), nullptr);
  EXPECT_EQ(parakeet_decode_frames(ctx.ctx, pcm.data(), 0, 16, 0), nullptr);
}

TEST(ParakeetEncoder, MelWidthMismatchIsRefused) {
  TempDir dir;
  Ctx ctx(parakeet_test::open(parakeet_test::model(Options{}), dir / "m.gguf"));
  ASSERT_TRUE(ctx);
  std::vector<float> mel(20 * 40, 0.1f);
  int32_t t_enc = 0;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(orvikasr::parakeet_run_encoder(ctx.ctx, mel.data(), 20, 40, t_enc).empty());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("mel feature mismatch (20 vs 16)"), std::string::npos);
}

class EncoderRun {
 public:
  explicit EncoderRun(const Options& o = Options{}) {
    ctx.ctx = parakeet_test::open(parakeet_test::model(o), dir / "m.gguf");
    pcm = parakeet_test::noise(static_cast<size_t>(16000 * 1.6));
    if (ctx) mel = orvikasr::parakeet_compute_mel(ctx.ctx, pcm.data(), static_cast<int32_t>(pcm.size()), t_mel);
  }
  std::vector<float> run() {
    int32_t t = 0;
    return orvikasr::parakeet_run_encoder(ctx.ctx, mel.data(), 16, t_mel, t);
  }
  TempDir dir;
  Ctx ctx;
  std::vector<float> pcm;
  std::vector<float> mel;
  int32_t t_mel = 0;
};

float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 1e30f;
  float m = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// The encoder's output on one thread, after checking that two, three and
// eight give the same bits (the encoder sets its backend's threads from
// the context's count); empty where a run gave nothing.
std::vector<float> expect_same_bits_on_threads(EncoderRun& r) {
  r.ctx->n_threads = 1;
  const std::vector<float> one = r.run();
  EXPECT_FALSE(one.empty());
  for (int threads : {2, 3, 8}) {
    r.ctx->n_threads = threads;
    const std::vector<float> out = r.run();
    EXPECT_EQ(one.size(), out.size()) << threads << " threads";
    if (one.size() == out.size() && !one.empty()) {
      EXPECT_EQ(0, std::memcmp(one.data(), out.data(), one.size() * sizeof(float))) << threads << " threads";
    }
  }
  return one;
}

// A model of `type` matrices whose rows are whole Q8_0 blocks.
Options block_shapes(ggml_type type) {
  Options o;
  o.matrix_type = type;
  o.d_model = 32;
  o.head_dim = 8;
  o.ff = 64;
  o.channels = 16;
  return o;
}

bool python_has_numpy() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

std::vector<float> numpy_encoder(const EncoderRun& r, int left, int right) {
  const auto mel_path = r.dir / "mel.f32";
  const auto out_path = r.dir / "out.f32";
  std::ofstream(mel_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(r.mel.data()), static_cast<std::streamsize>(r.mel.size() * sizeof(float)));
  const std::string cmd = "/usr/bin/python3 '" PARAKEET_TEST_DIR "/reference_encoder.py' '" +
                          (r.dir / "m.gguf").string() + "' '" + mel_path.string() + "' " + std::to_string(r.t_mel) +
                          " " + std::to_string(left) + " " + std::to_string(right) + " '" + out_path.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(out_path, std::ios::binary);
  std::vector<float> out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> v(out.size() / sizeof(float));
  std::ifstream g(out_path, std::ios::binary);
  g.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

TEST(ParakeetEncoder, MatchesNumpyWithFullAndLimitedContext) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  Options o;
  o.dw_type = GGML_TYPE_F16;  // the folded weights then run from their F32 copies
  EncoderRun r(o);
  ASSERT_TRUE(r.ctx);
  ASSERT_NE(r.ctx->layers[0].dw_weight_f32, nullptr);
  EXPECT_EQ(ggml_backend_buffer_get_usage(r.ctx->layers[0].dw_weight_f32->buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  for (auto [l, rr] : {std::pair{-1, -1}, std::pair{3, 2}}) {
    SCOPED_TRACE(l);
    parakeet_set_att_context(r.ctx.ctx, l, rr);
    const std::vector<float> got = r.run();
    const std::vector<float> want = numpy_encoder(r, l, rr);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_FALSE(got.empty());
    // The bound of ggml's flash kernel (ORVIKASR_FC_FUSED_ATTN=0), which
    // rounds the position term to 16 bits inside its mask; the fused node
    // meets numpy within 1e-4 (the test below).
    EXPECT_LT(max_diff(got, want), 2e-3f);
  }
}

// F16 weights go through the F32 tile products (the activations stay F32),
// so the encoder meets numpy far inside the flash bound above; Q8_0 weights
// through the same products give the same bits on any number of threads.
TEST(ParakeetEncoder, F16WeightsMatchNumpyAndQ8WeightsGiveTheSameBitsOnAnyThreadCount) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  Options o;
  o.matrix_type = GGML_TYPE_F16;
  EncoderRun f16(o);
  ASSERT_TRUE(f16.ctx);
  const std::vector<float> got = f16.run();
  const std::vector<float> want = numpy_encoder(f16, -1, -1);
  ASSERT_EQ(got.size(), want.size());
  ASSERT_FALSE(got.empty());
  EXPECT_LT(max_diff(got, want), 1e-4f);

  EncoderRun q8(block_shapes(GGML_TYPE_Q8_0));
  ASSERT_TRUE(q8.ctx);
  expect_same_bits_on_threads(q8);
}

// A Q8_0 model's subsampler takes its two pointwise stages on 8-bit
// products, as its layers' products are (where the machine has an 8-bit
// form, AVX2 or wider): the encoder then gives the same bits on any number of
// threads, and stays within the rounding of those stages' inputs of the
// same model with the stages in F32 (ORVIKASR_FC_STEM_Q8=0). A model of
// F16 matrices keeps them in F32.
TEST(ParakeetEncoder, AnEightBitModelsSubsamplerTakesItsPointwiseStagesOnEightBitProducts) {
  const ScopedEnv keep_graph("ORVIKASR_PARAKEET_ENC_CACHE", "1");  // the graph stays in the context
  const bool eight_bit_form = orvikasr::core_gemm_q8::form() != orvikasr::core_gemm_q8::Form::kNone;
  auto pointwise_nodes = [](const EncoderRun& r) {
    const ggml_cgraph* gf = r.ctx->encoder_graph_cache.graph;
    int n = 0;
    for (int i = 0; gf != nullptr && i < ggml_graph_n_nodes(const_cast<ggml_cgraph*>(gf)); ++i) {
      n += orvikasr::core_gemm_q8::is_pointwise_node(ggml_graph_node(const_cast<ggml_cgraph*>(gf), i));
    }
    return n;
  };
  for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_F16}) {
    SCOPED_TRACE(ggml_type_name(type));
    Options o = block_shapes(type);
    o.channels = 32;  // whole blocks of channels
    EncoderRun r(o);
    ASSERT_TRUE(r.ctx);
    const std::vector<float> one = expect_same_bits_on_threads(r);
    ASSERT_FALSE(one.empty());
    const bool eight_bit = type == GGML_TYPE_Q8_0 && eight_bit_form;
    EXPECT_EQ(pointwise_nodes(r), eight_bit ? 2 : 0);
    if (!eight_bit) continue;
    std::vector<float> f32_stem;
    {
      const ScopedEnv off("ORVIKASR_FC_STEM_Q8", "0");
      EncoderRun plain(o);
      ASSERT_TRUE(plain.ctx);
      f32_stem = plain.run();
      EXPECT_EQ(pointwise_nodes(plain), 0);
    }
    ASSERT_EQ(f32_stem.size(), one.size());
    float scale = 0.0f;
    for (float v : f32_stem) scale = std::max(scale, std::fabs(v));
    // Each stage's inputs move by at most half a step of 1/127 of their
    // block's largest value; the layers' own 8-bit rounding follows.
    EXPECT_LT(max_diff(one, f32_stem), 0.03f * scale) << "largest output " << scale;
    EXPECT_GT(max_diff(one, f32_stem), 0.0f) << "the stages' rounding shows";
  }
}

// A session makes its layers' position products when it opens, for its
// longest window (30 s): a call of that window or a shorter one reads its
// rows of them, with no product on a position weight in its graph, and
// gives the bits of a session that computes them in every call
// (ORVIKASR_FC_STORED_POSITIONS=0); a longer call computes its own.
TEST(ParakeetEncoder, ACallReadsTheSessionsStoredPositionProductsAndGivesTheBitsOfComputingThem) {
  const ScopedEnv keep_graph("ORVIKASR_PARAKEET_ENC_CACHE", "1");  // the graph stays in the context
  auto position_products = [](const EncoderRun& r) {
    const ggml_cgraph* gf = r.ctx->encoder_graph_cache.graph;
    int n = 0;
    for (int i = 0; gf != nullptr && i < ggml_graph_n_nodes(const_cast<ggml_cgraph*>(gf)); ++i) {
      const ggml_tensor* node = ggml_graph_node(const_cast<ggml_cgraph*>(gf), i);
      for (const auto& l : r.ctx->layers) n += node->src[0] == l.pos_w;
    }
    return n;
  };
  for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_F32}) {
    SCOPED_TRACE(ggml_type_name(type));
    const Options o = block_shapes(type);
    EncoderRun stored(o);
    std::unique_ptr<EncoderRun> computed;
    {
      const ScopedEnv off("ORVIKASR_FC_STORED_POSITIONS", "0");
      computed = std::make_unique<EncoderRun>(o);
    }
    ASSERT_TRUE(stored.ctx);
    ASSERT_TRUE(computed->ctx);
    const int32_t Z = stored.ctx->encoder_calls.positions.frames();
    EXPECT_GT(Z, 0);
    EXPECT_EQ(computed->ctx->encoder_calls.positions.frames(), 0);
    const int layers = static_cast<int>(stored.ctx->layers.size());
    const int32_t warm_mel = orvikasr::fc_warm_mel_frames(stored.ctx->sample_rate, stored.ctx->hop_length);
    const std::vector<float> pcm = parakeet_test::noise(static_cast<size_t>(warm_mel + 300) * stored.ctx->hop_length);
    int32_t all = 0;
    const std::vector<float> mel =
        orvikasr::parakeet_compute_mel(stored.ctx.ctx, pcm.data(), static_cast<int32_t>(pcm.size()), all);
    ASSERT_GT(all, warm_mel + 200);
    // 1.6 s, the warm window, and 2 s past it: the first frames of the mel.
    for (int32_t t_mel : {160, warm_mel, warm_mel + 200}) {
      SCOPED_TRACE(t_mel);
      int32_t t = 0;
      const std::vector<float> a = orvikasr::parakeet_run_encoder(stored.ctx.ctx, mel.data(), 16, t_mel, t);
      const int computed_in_stored = position_products(stored);
      if (t_mel == warm_mel) {
        EXPECT_EQ(t, Z);
      }
      const std::vector<float> b = orvikasr::parakeet_run_encoder(computed->ctx.ctx, mel.data(), 16, t_mel, t);
      EXPECT_EQ(position_products(*computed), layers);
      EXPECT_EQ(computed_in_stored, t > Z ? layers : 0);
      ASSERT_EQ(a.size(), b.size());
      ASSERT_FALSE(a.empty());
      if (type == GGML_TYPE_Q8_0 && !orvikasr::core_matrix_tiles::available()) {
        // Each row of an 8-bit product is its input row's alone.
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
      } else {
        // The F32 products of another count of rows may take another path;
        // on the matrix tiles, so may the Q8_0 ones (fewer rows than the
        // tiles take go on the 8-bit products, which round the rows apart).
        float scale = 0.0f;
        for (float v : b) scale = std::max(scale, std::fabs(v));
        EXPECT_LE(max_diff(a, b), (type == GGML_TYPE_Q8_0 ? 2e-2f : 1e-5f) * scale);
      }
    }
  }
}

// On Q8_0 weights each feed-forward's hidden rows go from its first
// product to its second as rounded blocks, the SiLU in the first product's
// tiles: no SiLU node over them and no F32 hidden rows. On F16 weights the
// two products keep ggml's SiLU between them.
TEST(ParakeetEncoder, AFeedForwardOnEightBitWeightsPassesItsHiddenRowsAsRoundedBlocks) {
  const ScopedEnv keep_graph("ORVIKASR_PARAKEET_ENC_CACHE", "1");  // the graph stays in the context
  for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_F16}) {
    SCOPED_TRACE(ggml_type_name(type));
    const Options o = block_shapes(type);
    EncoderRun r(o);
    ASSERT_TRUE(r.ctx);
    ASSERT_FALSE(r.run().empty());
    const ggml_cgraph* gf = r.ctx->encoder_graph_cache.graph;
    ASSERT_NE(gf, nullptr);
    int rounded = 0, hidden_silu = 0, bf16_attention = 0;
    for (int i = 0; i < ggml_graph_n_nodes(const_cast<ggml_cgraph*>(gf)); ++i) {
      const ggml_tensor* n = ggml_graph_node(const_cast<ggml_cgraph*>(gf), i);
      bf16_attention += orvikasr::core_attention::takes_bf16_products(n);
      for (const auto& l : r.ctx->layers) {
        if (n->src[0] == l.ff1_l2_w || n->src[0] == l.ff2_l2_w) rounded += n->src[1]->type == GGML_TYPE_I8;
      }
      hidden_silu += n->op == GGML_OP_UNARY && ggml_get_unary_op(n) == GGML_UNARY_OP_SILU && n->ne[0] == o.ff;
    }
    const int ffs = 2 * static_cast<int>(r.ctx->layers.size());
    const bool eight_bit =
        type == GGML_TYPE_Q8_0 && orvikasr::core_gemm_q8::form() != orvikasr::core_gemm_q8::Form::kNone;
    EXPECT_EQ(rounded, eight_bit ? ffs : 0);
    EXPECT_EQ(hidden_silu, eight_bit ? 0 : ffs);
    // The attention of 8-bit layers takes BF16 pairs where they outrun its
    // F32 products.
    const bool bf16 = type == GGML_TYPE_Q8_0 && orvikasr::core_bf16::pairs_outrun_f32(o.head_dim);
    EXPECT_EQ(bf16_attention, bf16 ? static_cast<int>(r.ctx->layers.size()) : 0);
  }
}

// Each layer's first norm is made in the pass of the layer before's output
// norm, and each convolution module's gate, depthwise convolution (the
// batch norm folded into its taps) and SiLU are one node, with no ggml SiLU
// of the model's width left in the graph; on F32 and on 8-bit weights.
TEST(ParakeetEncoder, EachLayersFirstNormRunsInThePassOfTheLayerBeforesOutputNormAndItsConvolutionModuleInOne) {
  if (!orvikasr::core_simd_math::cpu_has_avx2_fma()) GTEST_SKIP() << "the joined nodes need AVX2 and FMA";
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    EncoderRun r(block_shapes(type));
    ASSERT_TRUE(r.ctx);
    engine_kit::ConformerNodes seen(r.ctx->layers, static_cast<int64_t>(r.ctx->d_model));
    ggml_backend_sched_set_eval_callback(r.ctx->sched.get(), engine_kit::ConformerNodes::watch, &seen);
    const bool ran = !r.run().empty();
    ggml_backend_sched_set_eval_callback(r.ctx->sched.get(), nullptr, nullptr);
    ASSERT_TRUE(ran);
    ASSERT_EQ(seen.first.size(), 2u);
    seen.expect_joined_layers_and_one_node_modules();
  }
}

TEST(ParakeetEncoder, FusedProjectionEqualsSeparate) {
  EncoderRun fused;
  ASSERT_TRUE(fused.ctx);
  ASSERT_NE(fused.ctx->layers[0].qkv_weight, nullptr);
  // The joined weight is a weight, as the model's own are, for a scheduler
  // to keep the product beside it.
  EXPECT_EQ(ggml_backend_buffer_get_usage(fused.ctx->layers[0].qkv_weight->buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  ScopedEnv off("ORVIKASR_FC_FUSED_QKV", "0");
  EncoderRun separate;
  ASSERT_EQ(separate.ctx->layers[0].qkv_weight, nullptr);
  EXPECT_LT(max_diff(fused.run(), separate.run()), 1e-5f);
}

TEST(ParakeetEncoder, AttentionFormsAgree) {
  EncoderRun r;
  ASSERT_TRUE(r.ctx);
  const std::vector<float> flash = r.run();
  std::vector<float> manual, tiled, ggml_flash;
  {
    ScopedEnv e("ORVIKASR_FC_NO_FLASH", "1");
    manual = r.run();
  }
  {
    ScopedEnv e("ORVIKASR_FC_FUSED_ATTN", "0");
    ggml_flash = r.run();
  }
  {
    ScopedEnv e("ORVIKASR_FC_TILED_ATTN", "1");
    ScopedEnv b("ORVIKASR_FC_TILED_BLOCK", "8");
    ScopedEnv d("ORVIKASR_FC_MEM_DEBUG", "1");
    testing::internal::CaptureStderr();
    tiled = r.run();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("tiled attn ENGAGED: T=20 BS=8"), std::string::npos);
  }
  // The fused node keeps the position term in F32; ggml's flash kernel
  // rounds it to 16 bits inside its mask.
  EXPECT_LT(max_diff(flash, manual), 1e-4f);
  EXPECT_LT(max_diff(ggml_flash, manual), 1e-2f);
  EXPECT_GT(max_diff(ggml_flash, flash), 0.0f);  // the switch takes the other kernel
  EXPECT_LT(max_diff(manual, tiled), 1e-4f);

  parakeet_set_att_context(r.ctx.ctx, 3, 2);
  std::vector<float> windowed, local_manual;
  {
    ScopedEnv d("ORVIKASR_FC_MEM_DEBUG", "1");
    testing::internal::CaptureStderr();
    windowed = r.run();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("windowed=1 local=0"), std::string::npos);
  }
  ScopedEnv w("ORVIKASR_FC_WINDOWED_ATTN", "0");
  const std::vector<float> local_flash = r.run();
  {
    ScopedEnv e("ORVIKASR_FC_NO_FLASH", "1");
    local_manual = r.run();
  }
  EXPECT_LT(max_diff(windowed, local_manual), 1e-4f);
  EXPECT_LT(max_diff(local_flash, local_manual), 1e-4f);
  EXPECT_GT(max_diff(local_manual, manual), 1e-3f);  // the context changes the result
}

TEST(ParakeetEncoder, MasksAndPositions) {
  const std::vector<float> m = orvikasr::fc_local_mask(6, 1, 0, 2);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      const bool open = i < 2 || j < 2 || (j >= i - 1 && j <= i);
      EXPECT_EQ(m[static_cast<size_t>(i * 6 + j)], open ? 0.0f : -1e9f) << i << "," << j;
    }
  }
  orvikasr::fc_layer_params p;
  p.att_left = 70;
  p.att_right = 0;
  const auto w = orvikasr::fc_choose_attention(p, 1000);
  EXPECT_TRUE(w.windowed);
  EXPECT_EQ(w.block, 70);
  EXPECT_EQ(w.n_blocks, 15);
  EXPECT_EQ(orvikasr::fc_band_mask(1000, 70, 70, 0, 0).size(), 210u * 70u * 15u);
  p.windowed_switch = false;
  EXPECT_TRUE(orvikasr::fc_choose_attention(p, 1000).limited);
  p.windowed_switch = true;
  const auto shortw = orvikasr::fc_choose_attention(p, 100);
  EXPECT_FALSE(shortw.windowed);
  EXPECT_TRUE(shortw.limited);
  const auto open = orvikasr::fc_choose_attention(p, 60);
  EXPECT_FALSE(open.windowed || open.limited);
  const std::vector<float> t = orvikasr::fc_position_table(4, 2);  // positions 1, 0, -1
  ASSERT_EQ(t.size(), 12u);
  EXPECT_FLOAT_EQ(t[0], std::sin(1.0f));
  EXPECT_FLOAT_EQ(t[1], std::cos(1.0f));
  EXPECT_FLOAT_EQ(t[4], 0.0f);
  EXPECT_FLOAT_EQ(t[5], 1.0f);
}

TEST(ParakeetEncoder, GraphReuseIsBitIdenticalAndFollowsTheContext) {
  EncoderRun r;
  ASSERT_TRUE(r.ctx);
  ScopedEnv cache("ORVIKASR_PARAKEET_ENC_CACHE", "1");
  ScopedEnv probe("ORVIKASR_PARAKEET_ENC_PROBE", "1");
  testing::internal::CaptureStderr();
  const std::vector<float> a = r.run();
  const std::vector<float> b = r.run();
  parakeet_set_att_context(r.ctx.ctx, 3, 2);
  const std::vector<float> c = r.run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  const size_t f1 = err.find("cache=fill");
  const size_t re = err.find("cache=reuse");
  ASSERT_NE(f1, std::string::npos);
  ASSERT_NE(re, std::string::npos);
  EXPECT_LT(f1, re);
  EXPECT_NE(err.find("cache=fill", re), std::string::npos) << err;
}

TEST(ParakeetEncoder, GuardRefusesLargeGraphs) {
  Options o;
  o.n_heads = 8;
  o.head_dim = 2;
  TempDir dir;
  Ctx ctx(parakeet_test::open(parakeet_test::model(o), dir / "m.gguf"));
  ASSERT_TRUE(ctx);
  ScopedEnv mb("ORVIKASR_PARAKEET_AVAILABLE_MB", "100");
  std::vector<float> mel(static_cast<size_t>(24000) * 16, 0.0f);
  int32_t t_enc = 0;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(orvikasr::parakeet_run_encoder(ctx.ctx, mel.data(), 16, 24000, t_enc).empty());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("est 2197 MiB exceeds safe share of 100 MiB available (T=3000, H=8)"), std::string::npos) << err;
  ScopedEnv off("ORVIKASR_PARAKEET_MEM_COEFF", "0");
  std::vector<float> small(static_cast<size_t>(100) * 16, 0.0f);
  EXPECT_FALSE(orvikasr::parakeet_run_encoder(ctx.ctx, small.data(), 16, 100, t_enc).empty());
}

}  // namespace
