// Dolphin on small GGUF files written here: the loader's refusals, the
// encoder and the decoder against numpy passes, decoder causality, the
// prompt detection, the text and the family through the session, with a
// planted audio probe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dolphin_models.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/speech.hpp"
#include "families/dolphin/dolphin.h"
#include "families/dolphin/dolphin_impl.h"
#include "orvikasr.h"
#include "engine/kit/thread_table.hpp"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
namespace dl = orvikasr::dolphin_impl;

// These repeat the defaults of Dims, which dolphin_model() leaves alone. Buffer sizes, indices and
// script arguments are computed from them, so both places must change together.
constexpr int32_t kMels = 16, kD = 8, kEncH = 2, kU = 8, kKc = 3, kKm = 3, kDecH = 2, kC = 2, kPe = 16, kPd = 64;

// kPieces must come before kV, which reads it during start-up. kV is 12 and fits only models
// without extra pieces.
const std::vector<std::string>& kPieces = dolphin_test::fixed_pieces();
const int32_t kV = static_cast<int32_t>(kPieces.size());

GgufModel dolphin_model(int32_t enc_layers = 1, int32_t dec_layers = 1, uint32_t seed = 5) {
  dolphin_test::Dims d;
  d.enc_layers = enc_layers;
  d.dec_layers = dec_layers;
  d.seed = seed;
  return dolphin_test::model(d);
}

dolphin_context_params quiet(int32_t beam = 10, int32_t threads = 2) {
  dolphin_context_params p = dolphin_context_default_params();
  p.verbosity = 0;
  p.use_gpu = false;
  p.n_threads = threads;
  p.beam_size = beam;
  return p;
}

// Frees the context at the end of the scope, also when an ASSERT leaves the test early. Null is
// accepted. Keep one Ctx per context, as a copy would free it twice.
struct Ctx {
  dolphin_context* c = nullptr;
  explicit Ctx(dolphin_context* x) : c(x) {}
  ~Ctx() { dolphin_free(c); }
};

// The fixed seed makes the clip repeatable. At 16000 samples a second the sine lies near 76 Hz,
// and 8000 samples last half a second.
std::vector<float> noise(size_t n, uint32_t seed = 9) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, 0.1f);
  std::vector<float> pcm(n);
  for (size_t i = 0; i < n; ++i) pcm[i] = nd(rng) + 0.2f * std::sin(0.03f * static_cast<float>(i));
  return pcm;
}

bool python_has_numpy() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

void write_f32(const std::filesystem::path& p, const std::vector<float>& v) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

std::vector<float> read_f32(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  std::vector<float> v(static_cast<size_t>(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

void dump_tensors(const GgufModel& m, const TempDir& dir) {
  for (const auto& t : m.tensors()) write_f32(dir / (t.name + ".f32"), m.values(t.name));
}

// The script leaves its answer in out.f32 inside dir, so args must name that same directory. A
// failing script yields an empty vector, which then fails the size check in expect_close instead
// of passing unnoticed.
std::vector<float> numpy(const TempDir& dir, const std::string& args) {
  const std::string cmd = "/usr/bin/python3 '" ENC_DEC_TEST_DIR "/reference_dolphin.py' " + args;
  if (std::system(cmd.c_str()) != 0) return {};
  return read_f32(dir / "out.f32");
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tol * (1.0f + std::fabs(want[i]))) << what << " at " << i;
  }
}

// --- Loading ---------------------------------------------------------------

TEST(DolphinLoad, OpensAndFreesQuietly) {
  TempDir dir;
  ASSERT_TRUE(dolphin_model().write(dir / "m.gguf"));
  testing::internal::CaptureStderr();
  dolphin_context* c = dolphin_init_from_file((dir / "m.gguf").c_str(), quiet());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(err, "");
  // The lookup takes the bare code and finds the piece in angle brackets. Failure is -1 because 0
  // is a real id, that of "<blank>".
  EXPECT_EQ(dolphin_token_id(c, "zh"), 6);
  EXPECT_EQ(dolphin_token_id(c, "US"), 11);
  EXPECT_EQ(dolphin_token_id(c, "fr"), -1);
  EXPECT_EQ(dolphin_token_id(c, ""), -1);
  EXPECT_EQ(dolphin_token_id(c, nullptr), -1);
  dolphin_free(c);
  dolphin_free(nullptr);
  dolphin_result_free(nullptr);
  EXPECT_EQ(dolphin_init_from_file(nullptr, quiet()), nullptr);
  EXPECT_EQ(dolphin_init_from_file((dir / "absent.gguf").c_str(), quiet()), nullptr);
}

TEST(DolphinLoad, AMissingTensorFailsTheLoad) {
  // The list reaches into block 1 of both stacks, hence the two layers below: a loader that
  // checked just block 0 would let those cases through.
  const char* names[] = {"enc.cmvn.mean",        "enc.cmvn.istd",         "enc.sub.conv1.bias",
                         "enc.pe",               "ctc.weight",            "ctc.bias",
                         "dec.embed.weight",     "dec.pe",                "dec.out.bias",
                         "enc.blk.1.attn.pos_bias_v", "enc.blk.0.cgmlp.csgu_conv.weight", "enc.blk.1.norm_final.bias",
                         "dec.blk.0.src_attn.v.bias", "dec.blk.1.ff.w2.weight", "dec.blk.1.norm3.weight"};
  for (const char* name : names) {
    TempDir dir;
    GgufModel m = dolphin_model(2, 2);
    m.drop_tensor(name);
    ASSERT_TRUE(m.write(dir / "m.gguf"));
    testing::internal::CaptureStderr();
    dolphin_context* c = dolphin_init_from_file((dir / "m.gguf").c_str(), quiet());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr) << name;
    dolphin_free(c);
    EXPECT_NE(err.find(std::string("required tensor '") + name + "'"), std::string::npos) << err;
    EXPECT_NE(err.find("dolphin: failed to load"), std::string::npos) << err;
  }
}

TEST(DolphinLoad, SemanticEditsAreRefusedWithoutAbort) {
  using orvikasr_testkit::SemanticEdit;
  // Each value breaks something the graphs rely on. Width 8 does not divide by 3 heads, 7 units
  // cannot be halved for the gate, and a vocabulary of 11 or 13 disagrees with the 12 pieces. An
  // id of 12 is one past the last piece. The retyped tensors are ones that model() does not give
  // the matrix type.
  std::vector<SemanticEdit> edits = orvikasr_testkit::join({
      orvikasr_testkit::retyped(dolphin_model(), {"enc.norm_out.weight", "enc.blk.0.cgmlp.csgu_conv.weight",
                                                  "enc.blk.0.merge_conv.weight", "dec.pe", "enc.pe",
                                                  "enc.blk.0.cgmlp.csgu_norm.bias"},
                                {GGML_TYPE_F16}),
      orvikasr_testkit::u32_values("dolphin.vocab", {0, 11, 13, 3000000}),
      orvikasr_testkit::u32_values("dolphin.enc_heads", {0, 3}),
      orvikasr_testkit::u32_values("dolphin.dec_heads", {0, 3}),
      orvikasr_testkit::u32_values("dolphin.cgmlp_units", {0, 7}),
      orvikasr_testkit::u32_values("dolphin.cgmlp_kernel", {0}),
      orvikasr_testkit::u32_values("dolphin.d_model", {0}),
      orvikasr_testkit::u32_values("dolphin.n_mels", {0}),
      orvikasr_testkit::u32_values("dolphin.blank_id", {12}),
      orvikasr_testkit::u32_values("dolphin.eos_id", {12}),
      orvikasr_testkit::u32_values("dolphin.notimestamp_id", {3000000}),
      orvikasr_testkit::bad_layer_count("dolphin.enc_layers"),
      orvikasr_testkit::bad_layer_count("dolphin.dec_layers"),
  });
  // Keys whose value the tensors then contradict: the refusal names the tensor.
  const std::vector<SemanticEdit> contradicted = orvikasr_testkit::join({
      orvikasr_testkit::u32_values("dolphin.cgmlp_units", {6}),
      orvikasr_testkit::u32_values("dolphin.cgmlp_kernel", {5}),
      orvikasr_testkit::u32_values("dolphin.merge_kernel", {2}),
      orvikasr_testkit::u32_values("dolphin.d_model", {16}),
      orvikasr_testkit::u32_values("dolphin.n_mels", {4, 32}),
  });
  // These values look plausible alone, so the shapes must expose them: 6 units halve cleanly to 3,
  // but the stored gate tensors have 4 channels. Setting names makes the loop below also look for
  // a quoted tensor name in the message.
  for (SemanticEdit e : contradicted) {
    e.names = "tensor '";
    edits.push_back(e);
  }
  // Gives the head 13 rows for 12 pieces, so id 12 could win with no piece to print.
  edits.push_back({"ctc head wider than the vocabulary",
                   [](GgufModel& m) { m.reshape_tensor("ctc.weight", {kD, kV + 1}); }, "ctc.weight"});
  edits.push_back({"position table of another width",
                   [](GgufModel& m) { m.reshape_tensor("enc.pe", {kD + 1, kPe}); }, ""});
  // A kernel of 20 does not fit even once on 16 mel bins, so the stem would have no output.
  edits.push_back({"stem kernel wider than the mel bins",
                   [](GgufModel& m) { m.reshape_tensor("enc.sub.conv0.weight", {20, 3, 1, kC}); }, ""});
  for (const SemanticEdit& e : edits) {
    SCOPED_TRACE(e.name);
    TempDir dir;
    GgufModel m = dolphin_model();
    e.apply(m);
    ASSERT_TRUE(m.write(dir / "m.gguf"));
    testing::internal::CaptureStderr();
    dolphin_context* c = dolphin_init_from_file((dir / "m.gguf").c_str(), quiet());
    const std::string err = testing::internal::GetCapturedStderr();
    // Getting back here with null is part of the check, since an abort in the loader would end the
    // whole test program.
    EXPECT_EQ(c, nullptr);
    dolphin_free(c);
    EXPECT_NE(err.find("dolphin: failed to load"), std::string::npos) << err;
    if (!e.names.empty()) {
      EXPECT_NE(err.find(e.names), std::string::npos) << err;
    }
  }
}

// No outcome is asserted, because an edit may leave a usable file. What counts is that loading,
// and transcribing where loading works, returns instead of crashing. A null result may go straight
// to dolphin_result_free.
TEST(DolphinLoad, KitSweepRefusesOrRuns) {
  const GgufModel base = dolphin_model();
  const std::vector<float> pcm = noise(8000);
  for (const auto& e : orvikasr_testkit::kit_edits(base)) {
    SCOPED_TRACE(e.name);
    TempDir dir;
    GgufModel m = base;
    e.apply(m);
    ASSERT_TRUE(m.write(dir / "m.gguf"));
    testing::internal::CaptureStderr();
    dolphin_context* c = dolphin_init_from_file((dir / "m.gguf").c_str(), quiet(3));
    if (c != nullptr) dolphin_result_free(dolphin_transcribe_ex(c, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr, nullptr));
    dolphin_free(c);
    testing::internal::GetCapturedStderr();
  }
}

// --- Graphs against numpy --------------------------------------------------

TEST(DolphinGraphs, EncoderMatchesNumpy) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  for (int32_t layers : {1, 2}) {
    SCOPED_TRACE(layers);
    TempDir dir;
    const GgufModel m = dolphin_model(layers, 1, 17 + layers);
    ASSERT_TRUE(m.write(dir / "m.gguf"));
    Ctx c(dolphin_init_from_file((dir / "m.gguf").c_str(), quiet()));
    ASSERT_NE(c.c, nullptr);
    const int32_t T = 30;
    std::mt19937 rng(4);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> feats(static_cast<size_t>(T) * kMels);
    for (float& v : feats) v = nd(rng);
    std::vector<float> enc;
    int32_t t_enc = 0;
    ASSERT_TRUE(dl::run_encoder(*c.c, feats, T, enc, t_enc));
    // Two steps of kernel 3 and stride 2 without padding turn 30 frames into 14 and then 6, as the
    // model builder computes for the mel bins.
    EXPECT_EQ(t_enc, ((T - 3) / 2 + 1 - 3) / 2 + 1);
    // run_encoder takes the features before normalisation, while the script is given them after
    // it, so the step is repeated here. istd is a factor, not a divisor.
    const std::vector<float> mean = m.values("enc.cmvn.mean"), istd = m.values("enc.cmvn.istd");
    std::vector<float> normed(feats.size());
    for (int32_t t = 0; t < T; ++t) {
      for (int32_t k = 0; k < kMels; ++k) {
        const size_t i = static_cast<size_t>(t) * kMels + k;
        normed[i] = (feats[i] - mean[static_cast<size_t>(k)]) * istd[static_cast<size_t>(k)];
      }
    }
    dump_tensors(m, dir);
    write_f32(dir / "feats.f32", normed);
    char args[256];
    std::snprintf(args, sizeof(args), "encoder '%s' %d %d %d %d %d %d %d %d %d", dir.path().c_str(), kD, kEncH, kU,
                  kKc, kKm, layers, kC, kMels, T);
    expect_close(enc, numpy(dir, args), 2e-3f, "encoder");
  }
}

// The encoder and the decoder's log-probabilities at every thread count.
TEST(DolphinThreads, TheGraphsGiveTheSameBitsAtEveryThreadCount) {
  // The cases run after this loop has ended, so each lambda holds its own copies of m and T.
  std::vector<thread_table::BlockCase> cases;
  for (int32_t T : {30, 60}) {
    const GgufModel m = dolphin_model(2, 2, 29);
    cases.push_back({"frames " + std::to_string(T), [m, T](const thread_table::RunMode& mode) {
                       thread_table::FamilyRun run(mode);
                       TempDir dir;
                       std::vector<float> out;
                       if (!m.write(dir / "m.gguf")) return out;
                       Ctx c(dolphin_init_from_file((dir / "m.gguf").c_str(), quiet(10, mode.threads)));
                       if (c.c == nullptr) return out;
                       // Seeded inside the case so that each run gets the same features; a
                       // generator shared between runs would move on and change the output by
                       // itself.
                       std::mt19937 rng(4);
                       std::normal_distribution<float> nd(0.0f, 1.0f);
                       std::vector<float> feats(static_cast<size_t>(T) * kMels);
                       for (float& v : feats) v = nd(rng);
                       int32_t t_enc = 0;
                       if (!dl::run_encoder(*c.c, feats, T, out, t_enc)) return std::vector<float>{};
                       // The ids are the start token, the four prompt tokens and three text
                       // pieces. The decoder reads out as its memory, so the log-probabilities are
                       // appended only afterwards. For 30 frames that makes 6 * 8 encoder values
                       // and 8 * 12 log-probabilities, 144 in all.
                       const std::vector<float> lp =
                           dl::decoder_log_probs(*c.c, {2, 6, 7, 4, 5, 8, 9, 8}, out, t_enc);
                       out.insert(out.end(), lp.begin(), lp.end());
                       return out;
                     }});
  }
  // There is no tolerance here. Floating-point sums depend on their order, so work split between
  // threads must be added up in an order that does not follow the thread count.
  thread_table::expect_same_bits_in_every_mode(cases);
}

TEST(DolphinGraphs, DecoderMatchesNumpyAndIsCausal) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  TempDir dir;
  const GgufModel m = dolphin_model(1, 2, 23);
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  Ctx c(dolphin_init_from_file((dir / "m.gguf").c_str(), quiet()));
  ASSERT_NE(c.c, nullptr);
  const int32_t te = 6;
  std::mt19937 rng(8);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> mem(static_cast<size_t>(te) * kD);
  for (float& v : mem) v = nd(rng);
  const std::vector<int32_t> ids = {2, 6, 7, 4, 5, 8, 9, 8};
  const std::vector<float> got = dl::decoder_log_probs(*c.c, ids, mem, te);
  dump_tensors(m, dir);
  write_f32(dir / "mem.f32", mem);
  {
    std::ofstream f(dir / "ids.i32", std::ios::binary);
    f.write(reinterpret_cast<const char*>(ids.data()), static_cast<std::streamsize>(ids.size() * sizeof(int32_t)));
  }
  char args[256];
  // The literal 2 is the decoder depth passed to dolphin_model above, and the two must change
  // together.
  std::snprintf(args, sizeof(args), "decoder '%s' %d %d %d %d %zu %d", dir.path().c_str(), kD, kDecH, 2, kV,
                ids.size(), te);
  expect_close(got, numpy(dir, args), 2e-3f, "decoder");
  // Each row is a distribution and depends only on the tokens up to it.
  for (size_t r = 0; r < ids.size(); ++r) {
    double s = 0.0;
    for (int32_t v = 0; v < kV; ++v) s += std::exp(static_cast<double>(got[r * kV + static_cast<size_t>(v)]));
    EXPECT_NEAR(s, 1.0, 1e-4);
  }
  for (size_t cut : {1u, 3u, 5u}) {
    // A prefix must reproduce the leading rows of the full run, which for cut 3 are the first 36
    // values. If a position could see later tokens, its row would change once the tokens after the
    // cut are gone.
    std::vector<int32_t> head(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::vector<float> part = dl::decoder_log_probs(*c.c, head, mem, te);
    ASSERT_EQ(part.size(), cut * kV);
    for (size_t i = 0; i < part.size(); ++i) EXPECT_NEAR(part[i], got[i], 1e-4) << "cut " << cut;
  }
  // A sequence past the position table is refused.
  testing::internal::CaptureStderr();
  // This is 65 tokens against 64 position rows. The message must appear even at verbosity 0.
  EXPECT_TRUE(dl::decoder_log_probs(*c.c, std::vector<int32_t>(kPd + 1, 8), mem, te).empty());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("position table"), std::string::npos);
}

TEST(DolphinGraphs, LogSoftmaxOfOneTokenIsZero) {
  // With a single entry the probability is 1 whatever the score, so its log must be exactly 0.
  float row[1] = {3.5f};
  dl::log_softmax_row(row, 1);
  EXPECT_EQ(row[0], 0.0f);
}

// --- Decoding ----------------------------------------------------------------

struct PromptCase {
  const char* language;
  const char* region;
  const char* want_language;
  const char* want_region;
};

// The planted weights make detection predictable: position 0 points to "<zh>" and position 1 to
// "<CN>", whatever language token stands there. That is why a given "en" still gets region CN when
// the region is left open.
TEST(DolphinDecode, LanguageAndRegionDetection) {
  TempDir dir;
  ASSERT_TRUE(dolphin_model().write(dir / "m.gguf"));
  Ctx c(dolphin_init_from_file((dir / "m.gguf").c_str(), quiet()));
  ASSERT_NE(c.c, nullptr);
  const std::vector<float> pcm = noise(8000);
  const PromptCase cases[] = {
      {nullptr, nullptr, "zh", "CN"},  // both detected
      {"zh", nullptr, "zh", "CN"},    // only the region detected
      {"en", nullptr, "en", "CN"},    // the given language stays
      {nullptr, "US", "zh", "CN"},    // without a language both are detected, the region is not used
      {"fr", "US", "zh", "CN"},       // an unknown code counts as none
      {"en", "US", "en", "US"},       // both given: no detection
      {"zh", "CN", "zh", "CN"},
  };
  for (const PromptCase& pc : cases) {
    SCOPED_TRACE(std::string(pc.language ? pc.language : "null") + "/" + (pc.region ? pc.region : "null"));
    dolphin_result* r = dolphin_transcribe_ex(c.c, pcm.data(), static_cast<int32_t>(pcm.size()), pc.language, pc.region);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->language, pc.want_language);
    EXPECT_STREQ(r->region, pc.want_region);
    // The prompt leads the result, without the start token, so index 0 is already the language.
    // This check must stop the test first, because the next lines read up to index 3.
    ASSERT_GE(r->n_tokens, 4);
    EXPECT_EQ(r->tokens[0], dolphin_token_id(c.c, pc.want_language));
    EXPECT_EQ(r->tokens[1], dolphin_token_id(c.c, pc.want_region));
    EXPECT_EQ(r->tokens[2], 4);
    EXPECT_EQ(r->tokens[3], 5);
    std::string raw;
    for (int32_t i = 0; i < r->n_tokens; ++i) raw += kPieces[static_cast<size_t>(r->tokens[i])];
    EXPECT_EQ(std::string(r->raw_text), raw);
    dolphin_result_free(r);
  }
}

TEST(DolphinDecode, InputEdges) {
  TempDir dir;
  ASSERT_TRUE(dolphin_model().write(dir / "m.gguf"));
  // Beam 1 keeps a single hypothesis. With 50 the search asks for more candidates than the 12
  // tokens there are and must limit itself.
  for (int32_t beam : {1, 3, 50}) {  // 50 is above the vocabulary
    SCOPED_TRACE(beam);
    Ctx c(dolphin_init_from_file((dir / "m.gguf").c_str(), quiet(beam)));
    ASSERT_NE(c.c, nullptr);
    const std::vector<float> pcm = noise(8000);
    dolphin_result* r = dolphin_transcribe_ex(c.c, pcm.data(), static_cast<int32_t>(pcm.size()), "zh", "CN");
    ASSERT_NE(r, nullptr);
    dolphin_result_free(r);
    // Each refusal has its own cause: null samples, no samples, no context, then clips too short
    // for a stage. Two stem steps of kernel 3 and stride 2 need seven feature frames: 7 becomes 3
    // and then 1, while 6 becomes 2, less than a kernel.
    EXPECT_EQ(dolphin_transcribe_ex(c.c, nullptr, 8000, nullptr, nullptr), nullptr);
    EXPECT_EQ(dolphin_transcribe_ex(c.c, pcm.data(), 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(dolphin_transcribe_ex(nullptr, pcm.data(), 8000, nullptr, nullptr), nullptr);
    EXPECT_EQ(dolphin_transcribe_ex(c.c, pcm.data(), 399, nullptr, nullptr), nullptr);  // no filterbank frame
    EXPECT_EQ(dolphin_transcribe_ex(c.c, pcm.data(), 1000, nullptr, nullptr), nullptr);  // no encoder frame
    // Long input runs past the encoder's position table: refused, no abort.
    const std::vector<float> long_pcm = noise(32000);
    // The 16 rows reach to 70 feature frames: 70 becomes 34 and then 16, but 71 becomes 35 and
    // then 17. Checking the message tells this null from the other refusals.
    testing::internal::CaptureStderr();
    EXPECT_EQ(dolphin_transcribe_ex(c.c, long_pcm.data(), static_cast<int32_t>(long_pcm.size()), nullptr, nullptr),
              nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("position table"), std::string::npos);
  }
}

struct TextCase {
  const char* name;
  std::vector<std::string> pieces;
  std::vector<int32_t> tokens;
  std::string text;
};

// The mark U+2581 becomes a space, and one at the very start of the text is dropped, so the marked
// "ni" followed by "hao" reads "nihao".
TEST(DolphinDecode, TextAssembly) {
  const std::string m = "\xE2\x96\x81";
  const std::vector<std::string> plain = {"<zh>", "<CN>", "<asr>", "<nt>", m + "ni", "hao", m, "<b>", "x" + m + "y"};
  std::vector<std::string> timed = plain;
  // The insertion moves later ids up by one: "hao" goes from 5 to 6 and "<b>" from 7 to 8. Lying
  // after "<30.00>", "<b>" is now printed, while the plain list drops it.
  timed.insert(timed.begin() + 4, "<30.00>");  // ids 0..4 special
  const TextCase cases[] = {
      {"special pieces left out, mark at the start", plain, {0, 1, 2, 3, 4, 5}, "nihao"},
      {"trailing mark leaves one space", plain, {0, 1, 2, 3, 5, 6}, "hao "},
      {"mark inside a piece", plain, {0, 1, 2, 3, 8}, "x y"},
      {"without <30.00> every <..> piece is special", plain, {0, 1, 2, 3, 7, 5}, "hao"},
      {"with <30.00> a later <..> piece is text", timed, {0, 1, 2, 3, 8, 6}, "<b>hao"},
      {"only the prompt", plain, {0, 1, 2, 3}, ""},
  };
  for (const TextCase& c : cases) {
    std::map<std::string, int32_t> ids;
    for (size_t i = 0; i < c.pieces.size(); ++i) ids[c.pieces[i]] = static_cast<int32_t>(i);
    std::string text, raw, want_raw;
    dl::assemble_text(c.tokens, c.pieces, ids, text, raw);
    for (int32_t t : c.tokens) want_raw += c.pieces[static_cast<size_t>(t)];
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(raw, want_raw) << c.name;
  }
}

// --- Through the session ---------------------------------------------------

TEST(DolphinSession, TranscribesThroughTheSession) {
  TempDir dir;
  const auto path = dir / "m.gguf";
  ASSERT_TRUE(dolphin_model().write(path));
  const std::vector<float> pcm = noise(8000);
  const int32_t n = static_cast<int32_t>(pcm.size());
  // A second context on the same file supplies the expected text, so the test checks what the
  // session passes on, not what the random weights happen to decode.
  Ctx direct(dolphin_init_from_file(path.c_str(), quiet()));
  ASSERT_NE(direct.c, nullptr);
  // setting is the session's single string, and the other two are the codes it must amount to.
  // Null and "auto" both leave language and region to detection.
  const struct {
    const char* setting;
    const char* language;
    const char* region;
  } cases[] = {{nullptr, nullptr, nullptr}, {"auto", nullptr, nullptr}, {"en-US", "en", "US"}, {"en", "en", nullptr}};
  const orvikasr_session_params p{2, 2, 0, 0, 1, -1};
  orvikasr_session* s = orvikasr_session_open_with_params(path.c_str(), "dolphin", &p);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(orvikasr_session_backend(s), "dolphin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "null");
    dolphin_result* want = dolphin_transcribe_ex(direct.c, pcm.data(), n, c.language, c.region);
    ASSERT_NE(want, nullptr);
    orvikasr_session_result* r = orvikasr_session_transcribe_lang(s, pcm.data(), n, c.setting);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(orvikasr_session_result_n_segments(r), 1);
    EXPECT_EQ(std::string(orvikasr_session_result_segment_text(r, 0)), std::string(want->text));
    // Times are in hundredths of a second, so 8000 samples end at 50. The cast comes before the
    // multiplication because a 32-bit product would overflow beyond about 21 million samples, some
    // 22 minutes of audio.
    EXPECT_EQ(orvikasr_session_result_segment_t1(r, 0), static_cast<int64_t>(n) * 100 / 16000);
    orvikasr_session_result_free(r);
    dolphin_result_free(want);
  }
  orvikasr_session_close(s);
  // A refused file fails the open.
  GgufModel bad = dolphin_model();
  bad.drop_tensor("dec.pe");
  ASSERT_TRUE(bad.write(dir / "bad.gguf"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr_session_open_with_params((dir / "bad.gguf").c_str(), "dolphin", &p), nullptr);
  testing::internal::GetCapturedStderr();
}

TEST(DolphinSession, SpeechAndSilenceDecodeDifferently) {
  TempDir dir;
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello there", dir.path());
  if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
  // Same length as the speech, so a difference in the tokens cannot come from the duration.
  const std::vector<float> silence(speech.size(), 0.0f);
  const int32_t n = static_cast<int32_t>(speech.size());
  dolphin_test::Dims d;
  // The default 16 rows cover only 70 feature frames, so the tables are enlarged for a spoken
  // clip. The decoder needs the start token, four prompt tokens and at most one piece per encoder
  // frame: 5 + 1024 = 1029, which fits in 1100.
  d.enc_pe = 1024;
  d.dec_pe = 1100;
  d.extra_pieces = 20;
  const auto path = dir / "m.gguf";
  ASSERT_TRUE(dolphin_test::model(d).write(path));
  Ctx direct(dolphin_init_from_file(path.c_str(), quiet()));
  ASSERT_NE(direct.c, nullptr);
  const orvikasr_session_params p{2, 2, 0, 0, 1, -1};
  orvikasr_session* s = orvikasr_session_open_with_params(path.c_str(), "dolphin", &p);
  ASSERT_NE(s, nullptr);
  std::vector<std::vector<int32_t>> tokens;
  for (const std::vector<float>* pcm : {&speech, &silence}) {
    // Both codes are given, so the two clips share one prompt and a difference in their tokens has
    // to come after it.
    dolphin_result* want = dolphin_transcribe_ex(direct.c, pcm->data(), n, "en", "US");
    ASSERT_NE(want, nullptr);
    tokens.emplace_back(want->tokens, want->tokens + want->n_tokens);
    orvikasr_session_result* r = orvikasr_session_transcribe_lang(s, pcm->data(), n, "en-US");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(orvikasr_session_result_n_segments(r), 1);
    EXPECT_EQ(std::string(orvikasr_session_result_segment_text(r, 0)), std::string(want->text));
    orvikasr_session_result_free(r);
    dolphin_result_free(want);
  }
  orvikasr_session_close(s);
  EXPECT_NE(tokens[0], tokens[1]);
}

TEST(DolphinSession, PlantedProbeTellsSpeechFromSilence) {
  // The CTC head ignores the audio and offers the same candidates for any
  // clip, "\u2581ni" and "hao" among them; the decoder's rescoring picks one.
  // Position rows 4 and 5 light units 2 and 3: both pieces read unit 2, the
  // end token reads unit 3, so after the prompt one piece and then the end
  // are likely. The probe sits in the cross attention: zero queries attend
  // evenly, identity values give the mean encoder frame, and the output
  // projection writes its component along speech minus silence into unit 7,
  // which "\u2581ni" also reads. Silence leaves unit 7 at zero and "hao" wins.
  TempDir dir;
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello there", dir.path());
  if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
  const std::vector<float> silence(speech.size(), 0.0f);
  dolphin_test::Dims dims;
  dims.enc_pe = 1024;
  dims.dec_pe = 1100;
  dims.seed = 17;
  GgufModel m = dolphin_test::model(dims);
  constexpr int32_t kEos = 3, kNi = 8, kHao = 9, kUnit = kD - 1;
  std::vector<float> ctc_b(static_cast<size_t>(kV), -10.0f);
  // With zero weights each frame scores by these biases alone. After the softmax the blank holds
  // about 0.91 and the two pieces about 0.045 each, so the CTC side ranks them equal and leaves
  // the choice to the decoder.
  ctc_b[0] = 4.0f;
  ctc_b[kNi] = 1.0f;
  ctc_b[kHao] = 1.0f;
  m.add_tensor("ctc.weight", {kD, kV}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(kD * kV), 0.0f));
  m.add_tensor("ctc.bias", {kV}, GGML_TYPE_F32, ctc_b);
  // Starts from the model's own table to keep rows 0 and 1, which drive language and region
  // detection. The start token and four prompt tokens fill positions 0 to 4, so row 4 decides the
  // first text token and row 5 what follows it.
  std::vector<float> pe = m.values("dec.pe");
  pe[static_cast<size_t>(4 * kD + 2)] = 40.0f;
  pe[static_cast<size_t>(5 * kD + 3)] = 40.0f;
  m.add_tensor("dec.pe", {kD, dims.dec_pe}, GGML_TYPE_F32, pe);
  std::vector<float> out = m.values("dec.out.weight");
  // Equal weights on unit 2 favour neither piece, so unit 7 alone is planted to break the tie. Its
  // weight for id 8 lands at 8 * 8 + 7 = 71.
  out[static_cast<size_t>(kNi * kD + 2)] = 12.0f;
  out[static_cast<size_t>(kHao * kD + 2)] = 12.0f;
  out[static_cast<size_t>(kEos * kD + 3)] = 12.0f;
  out[static_cast<size_t>(kNi * kD + kUnit)] = 12.0f;
  std::vector<float> means[2];
  {
    // This file serves only to measure the encoder. The changes made before and after it touch ctc
    // and dec tensors alone, so the frame means found here also hold for the final file.
    ASSERT_TRUE(m.write(dir / "plain.gguf"));
    Ctx x(dolphin_init_from_file((dir / "plain.gguf").c_str(), quiet()));
    ASSERT_NE(x.c, nullptr);
    const std::vector<float>* clips[2] = {&speech, &silence};
    for (int i = 0; i < 2; ++i) {
      int32_t T = 0, t_enc = 0;
      const std::vector<float> feats = dl::features(*x.c, clips[i]->data(), static_cast<int32_t>(clips[i]->size()), T);
      ASSERT_GT(T, 0);
      std::vector<float> enc;
      ASSERT_TRUE(dl::run_encoder(*x.c, feats, T, enc, t_enc));
      ASSERT_GT(t_enc, 0);
      ASSERT_EQ(enc.size(), static_cast<size_t>(t_enc) * kD);
      means[i].assign(kD, 0.0f);
      for (int32_t t = 0; t < t_enc; ++t) {
        for (int32_t j = 0; j < kD; ++j) means[i][j] += enc[static_cast<size_t>(t) * kD + j] / static_cast<float>(t_enc);
      }
    }
  }
  std::vector<float> w(kD);
  double norm2 = 0.0, at_silence = 0.0;
  for (int32_t j = 0; j < kD; ++j) norm2 += std::pow(means[0][j] - means[1][j], 2);
  // The next loop divides by norm2, so the test stops here if the encoder gives the two clips
  // nearly the same mean.
  ASSERT_GT(norm2, 1e-3);
  for (int32_t j = 0; j < kD; ++j) {
    // Dividing by the squared distance makes the product of w with the speech mean exceed that
    // with the silence mean by 1. If the means differ by 2 in one unit only, norm2 is 4, w is 0.5
    // there, and 0.5 * 2 = 1.
    w[j] = static_cast<float>((means[0][j] - means[1][j]) / norm2);
    at_silence += w[j] * means[1][j];
  }
  const float gain = 20.0f;
  const std::string p = "dec.blk.0.src_attn.";
  const std::vector<float> zero_w(static_cast<size_t>(kD * kD), 0.0f), zero_b(static_cast<size_t>(kD), 0.0f);
  // Zero queries score each frame 0 whatever the keys hold, and a softmax over equal scores weighs
  // the frames equally. The random key weights can therefore stay.
  m.add_tensor(p + "q.weight", {kD, kD}, GGML_TYPE_F32, zero_w).add_tensor(p + "q.bias", {kD}, GGML_TYPE_F32, zero_b);
  std::vector<float> eye(static_cast<size_t>(kD * kD), 0.0f);
  // The identity also survives two heads, as each carries its own four units and joining them
  // restores the frame.
  for (int32_t j = 0; j < kD; ++j) eye[static_cast<size_t>(j * kD + j)] = 1.0f;
  m.add_tensor(p + "v.weight", {kD, kD}, GGML_TYPE_F32, eye).add_tensor(p + "v.bias", {kD}, GGML_TYPE_F32, zero_b);
  std::vector<float> o(zero_w), ob(zero_b);
  // Only row 7 is filled, so this attention writes to no other unit. It computes the gain times
  // the product of w with the mean frame, and the bias below removes the silence value, which
  // leaves 20 for speech and 0 for silence.
  for (int32_t j = 0; j < kD; ++j) o[static_cast<size_t>(kUnit * kD + j)] = gain * w[j];
  ob[kUnit] = static_cast<float>(-gain * at_silence);
  m.add_tensor(p + "o.weight", {kD, kD}, GGML_TYPE_F32, o).add_tensor(p + "o.bias", {kD}, GGML_TYPE_F32, ob);
  m.add_tensor("dec.out.weight", {kD, kV}, GGML_TYPE_F32, out);
  const auto path = dir / "probe.gguf";
  ASSERT_TRUE(m.write(path));
  const orvikasr_session_params sp{2, 2, 0, 0, 1, -1};
  orvikasr_session* s = orvikasr_session_open_with_params(path.c_str(), "dolphin", &sp);
  ASSERT_NE(s, nullptr);
  std::vector<std::string> texts;
  for (const std::vector<float>* pcm : {&speech, &silence}) {
    orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm->data(), static_cast<int32_t>(pcm->size()));
    ASSERT_NE(r, nullptr);
    std::string all;
    for (int32_t i = 0; i < orvikasr_session_result_n_segments(r); ++i) all += orvikasr_session_result_segment_text(r, i);
    orvikasr_session_result_free(r);
    texts.push_back(all);
  }
  orvikasr_session_close(s);
  EXPECT_NE(texts[0], texts[1]);
  // The piece loses its leading mark in the text. The exact words are needed as well, because two
  // wrong but different answers would pass the check above.
  EXPECT_EQ(texts[0], "ni") << texts[0];
  EXPECT_EQ(texts[1], "hao") << texts[1];
}

}  // namespace
