// FireRed ASR on small GGUF files written here: the loader's refusals, the
// two attention paths of the encoder, batched against single decoder
// steps, greedy and beam decoding of a planted successor chain, the stop on
// a repeated tail, the CTC fallback and the session route, with a planted
// audio probe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/speech.hpp"
#include "firered_models.hpp"
#include "families/firered_asr/firered_asr.h"
#include "families/firered_asr/firered_asr_impl.h"
#include "orvikasr.h"
#include "engine/kit/thread_table.hpp"
#include "testkit/testkit.hpp"

namespace {
namespace firered_case {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
namespace fr = orvikasr::firered_impl;

// These repeat the defaults of Plan's d, vocab and pe_maxlen and must change with them, since the
// tests size buffers and edit tensor shapes from them.
constexpr int32_t kD = 8, kV = 300, kPeMax = 40;
using firered_test::chain;
using firered_test::kEos;
using firered_test::kSos;
using firered_test::Plan;

GgufModel firered_model(const Plan& p, uint32_t seed = 3) { return firered_test::model(p, seed); }

// Verbosity 0 silences progress lines, but load errors still reach stderr, which the refusal test
// depends on.
firered_asr_context_params quiet(int32_t beam = 1, int32_t threads = 2) {
  firered_asr_context_params p = firered_asr_context_default_params();
  p.verbosity = 0;
  p.use_gpu = false;
  p.n_threads = threads;
  p.beam_size = beam;
  return p;
}

// Owns the context and frees it on scope exit, also when an ASSERT returns early. It must not be
// copied, because both copies would free the same pointer; open returns it as a temporary, which
// C++17 constructs directly in the caller's variable. A null context is allowed.
struct Ctx {
  firered_asr_context* c;
  explicit Ctx(firered_asr_context* x) : c(x) {}
  ~Ctx() { firered_asr_free(c); }
};

// The generator is seeded afresh on each call, so equal lengths give equal samples and every run
// of a test hears the same audio.
std::vector<float> noise(size_t n) {
  std::mt19937 rng(2);
  std::normal_distribution<float> nd(0.0f, 0.1f);
  std::vector<float> v(n);
  for (float& x : v) x = nd(rng);
  return v;
}

// pieces_text(10, 12) gives "t10 t11 t12". The range must not be empty, because substr(1) throws
// on an empty string.
std::string pieces_text(int32_t from, int32_t to) {
  std::string s;
  for (int32_t t = from; t <= to; ++t) s += " t" + std::to_string(t);
  return s.substr(1);
}

// ASSERT cannot be used in a function that returns a value, so a failed write is only recorded
// here and callers check c.c for null themselves.
Ctx open(const TempDir& dir, const GgufModel& m, int32_t beam = 1) {
  EXPECT_TRUE(m.write(dir / "m.gguf"));
  return Ctx(firered_asr_init_from_file((dir / "m.gguf").c_str(), quiet(beam)));
}

// The encoder (graph and host attention) and the decoding's probabilities
// at every thread count.
TEST(FireRedThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  std::vector<thread_table::BlockCase> cases;
  // Two beam widths times two attention paths give four cases.
  for (int32_t beam : {1, 3}) {
    for (bool host : {false, true}) {
      Plan p = chain();
      p.enc_layers = 2;
      const GgufModel m = firered_model(p, 13);
      cases.push_back({std::string("beam ") + std::to_string(beam) + (host ? ", host attention" : ""),
                       [m, beam, host](const thread_table::RunMode& mode) {
                         thread_table::FamilyRun run(mode);
                         TempDir dir;
                         std::vector<float> out;
                         if (!m.write(dir / "m.gguf")) return out;
                         Ctx c(firered_asr_init_from_file((dir / "m.gguf").c_str(), quiet(beam, mode.threads)));
                         if (c.c == nullptr) return out;
                         std::mt19937 rng(15);
                         std::uniform_real_distribution<float> u(0.0f, 1.0f);
                         std::vector<float> sub(static_cast<size_t>(9) * 608);  // the file's position table holds 9 rows
                         for (float& v : sub) v = u(rng);
                         // The encoder output goes first, so a difference in the encoder shows up
                         // even when the decoded tokens agree.
                         out = fr::run_encoder(*c.c, sub, 9, host);
                         const std::vector<float> pcm = noise(24000);
                         firered_asr_result* r =
                             firered_asr_transcribe_with_probs(c.c, pcm.data(), static_cast<int32_t>(pcm.size()));
                         for (int32_t i = 0; r != nullptr && i < r->n_tokens; ++i) {
                           // Ids lie below 300, which a float holds exactly, so they can share one
                           // bit comparison with the probabilities.
                           out.push_back(static_cast<float>(r->token_ids[i]));
                           out.push_back(r->probs[i]);
                         }
                         firered_asr_result_free(r);
                         return out;
                       }});
    }
  }
  thread_table::expect_same_bits_in_every_mode(cases);
}

TEST(FireRedLoad, RefusesWithoutAbort) {
  // Each case makes one defect in an otherwise valid model and names a fragment that the error
  // text must contain, so a refusal for some other reason fails the test.
  struct Case {
    const char* name;
    void (*edit)(GgufModel&);
    const char* says;
  };
  // The short position table has 2 x 40 - 2 = 78 rows, one below the 79 required. Three heads
  // leave a remainder for width 8 and the message names the width, while zero heads must be
  // reported under firered.n_head.
  const Case cases[] = {
      {"CMVN stored as F16", [](GgufModel& m) { m.retype_tensor("cmvn.std", GGML_TYPE_F16); }, "cmvn.std"},
      {"CMVN of the wrong length", [](GgufModel& m) { m.reshape_tensor("cmvn.mean", {79}); }, "cmvn.mean"},
      {"position table too short",
       [](GgufModel& m) { m.reshape_tensor("enc.pe.pe", {kD, 2 * kPeMax - 2}); }, "enc.pe.pe"},
      {"encoder tensor missing", [](GgufModel& m) { m.drop_tensor("enc.0.mhsa.lin_pos.weight"); }, "lin_pos"},
      {"decoder layer tensor missing", [](GgufModel& m) { m.drop_tensor("dec.0.xattn.w_ks.weight"); }, "xattn.w_ks"},
      {"CTC head missing", [](GgufModel& m) { m.drop_tensor("ctc.weight"); }, "ctc.weight"},
      {"feature width other than 80", [](GgufModel& m) { m.set_u32("firered.idim", 81); }, "firered.idim"},
      {"heads that do not divide the width", [](GgufModel& m) { m.set_u32("firered.n_head", 3); }, "firered.d_model"},
      {"no heads", [](GgufModel& m) { m.set_u32("firered.n_head", 0); }, "firered.n_head"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A fresh model per case keeps the defects from adding up.
    GgufModel m = firered_model(chain());
    c.edit(m);
    ASSERT_TRUE(m.write(dir / "m.gguf"));
    testing::internal::CaptureStderr();
    firered_asr_context* x = firered_asr_init_from_file((dir / "m.gguf").c_str(), quiet());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(x, nullptr);
    // Normally this frees null; it matters when a load succeeds against expectation, so that the
    // failure does not leak a context as well.
    firered_asr_free(x);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  // Null must be accepted at the edges of the API: loading returns null, and both free functions
  // do nothing. Ctx and the tests' cleanup paths rely on that.
  EXPECT_EQ(firered_asr_init_from_file(nullptr, quiet()), nullptr);
  firered_asr_free(nullptr);
  firered_asr_result_free(nullptr);
}

// Feeds the same subsampled features through both attention implementations. The audio front end
// is left out, so a difference can only come from the encoder.
TEST(FireRedEncoder, HostAndGraphAttentionAgree) {
  for (int32_t layers : {1, 2}) {
    SCOPED_TRACE(layers);
    TempDir dir;
    Plan p = chain();
    p.enc_layers = layers;
    Ctx c = open(dir, firered_model(p));
    ASSERT_NE(c.c, nullptr);
    const int32_t T = 12;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> sub(static_cast<size_t>(T) * 608);
    for (float& v : sub) v = u(rng);
    // The last argument picks the path: true for attention computed on the host, false for the
    // graph.
    const std::vector<float> a = fr::run_encoder(*c.c, sub, T, true);
    const std::vector<float> b = fr::run_encoder(*c.c, sub, T, false);
    // Both sizes are asserted before the loop, since it indexes b with a's length.
    ASSERT_EQ(a.size(), static_cast<size_t>(T) * kD);
    ASSERT_EQ(a.size(), b.size());
    // The tolerance is absolute near zero and relative for large values: at b = 3 it is 4e-4.
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-4f * (1.0f + std::fabs(b[i])));
  }
}

// The shell returns a nonzero status both when the interpreter is absent and when the import
// fails, so either case leads to a skip and not to a failure.
bool python_has_numpy() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// Writes bare floats in the machine's byte order with no header, so a reader has to know the shape
// from elsewhere.
void write_f32(const std::filesystem::path& p, const std::vector<float>& v) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

// Checks the encoder against a separate numpy computation, which catches errors that the host and
// graph paths could share. Weights, input and result pass through files in the temporary
// directory.
TEST(FireRedEncoder, MatchesNumpy) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  for (int32_t layers : {1, 2}) {
    SCOPED_TRACE(layers);
    TempDir dir;
    Plan p = chain();
    p.enc_layers = layers;
    // The seeds are 12 and 13, so the two layer counts also run on different weights.
    const GgufModel m = firered_model(p, 11 + static_cast<uint32_t>(layers));
    Ctx c = open(dir, m);
    ASSERT_NE(c.c, nullptr);
    const int32_t T = 9;
    std::mt19937 rng(15);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> sub(static_cast<size_t>(T) * 608);
    for (float& v : sub) v = u(rng);
    const std::vector<float> got = fr::run_encoder(*c.c, sub, T, false);
    // One file per tensor, named after the tensor, lets the script find each weight by its GGUF
    // name.
    for (const auto& t : m.tensors()) write_f32(dir / (t.name + ".f32"), m.values(t.name));
    write_f32(dir / "sub.f32", sub);
    char cmd[512];
    // ENC_DEC_TEST_DIR is a string literal joined to its neighbours at compile time. The single
    // quotes keep a path with spaces as one shell argument.
    std::snprintf(cmd, sizeof(cmd), "/usr/bin/python3 '" ENC_DEC_TEST_DIR "/reference_firered.py' '%s' %d 2 %d 3 %d",
                  dir.path().c_str(), kD, layers, T);
    ASSERT_EQ(std::system(cmd), 0);
    std::ifstream f(dir / "out.f32", std::ios::binary);
    std::vector<float> want(got.size());
    f.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size() * sizeof(float)));
    // A short or missing output file is caught here; otherwise the zeros left in want would be
    // compared as if they were results.
    ASSERT_EQ(f.gcount(), static_cast<std::streamsize>(want.size() * sizeof(float)));
    // The bound is twenty times wider than the one between the two native paths, leaving room for
    // numpy's different rounding and summation order.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-3f * (1.0f + std::fabs(want[i]))) << i;
  }
}

// Runs three hypotheses together and one at a time and requires the same logits, so batching may
// neither mix rows nor depend on their number. The end of the test covers the sharing of key and
// value lists and the reuse of graphs.
TEST(FireRedDecoder, BatchedStepsEqualSingleSteps) {
  TempDir dir;
  Ctx c = open(dir, firered_model(chain()));
  ASSERT_NE(c.c, nullptr);
  const int32_t T = 5;
  std::mt19937 rng(6);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> enc(static_cast<size_t>(T) * kD);
  for (float& v : enc) v = nd(rng);
  auto st = fr::make_state(*c.c, enc, T);
  // Starts a hypothesis with empty key and value lists, one of each for the model's single decoder
  // layer. The lists sit behind shared pointers, so copying a Hyp copies the pointers and not the
  // contents.
  auto fresh = [] {
    fr::Hyp h;
    h.tokens = {kSos};
    h.k = {std::make_shared<std::vector<float>>()};
    h.v = {std::make_shared<std::vector<float>>()};
    return h;
  };
  // The first and third paths agree for two positions and part at the last, 11 against 30, so rows
  // with equal history must still be told apart.
  const std::vector<std::vector<int32_t>> paths = {{kSos, 10, 11}, {kSos, 12, 7}, {kSos, 10, 30}};
  std::vector<fr::Hyp> single(paths.size(), fresh()), batch(paths.size(), fresh());
  // The vector constructor copies one Hyp into all slots, which leaves every row pointing at the
  // same lists. Assigning fresh() to each slot gives every row its own.
  for (auto& h : single) h = fresh();
  for (auto& h : batch) h = fresh();
  for (int32_t pos = 0; pos < 3; ++pos) {
    std::vector<fr::Hyp*> all;
    for (size_t r = 0; r < paths.size(); ++r) {
      // The token for this position overwrites the last entry and is not appended, so tokens stays
      // at length one while the key and value lists carry the history.
      batch[r].tokens.back() = paths[r][static_cast<size_t>(pos)];
      single[r].tokens.back() = paths[r][static_cast<size_t>(pos)];
      all.push_back(&batch[r]);
    }
    // The result holds one block of kV logits per hypothesis, in the order of the pointers passed;
    // row r starts at r * kV.
    const std::vector<float> lb = fr::step(*c.c, *st, all, pos);
    for (size_t r = 0; r < paths.size(); ++r) {
      std::vector<fr::Hyp*> one{&single[r]};
      const std::vector<float> ls = fr::step(*c.c, *st, one, pos);
      for (int32_t v = 0; v < kV; ++v) ASSERT_NEAR(lb[r * kV + static_cast<size_t>(v)], ls[static_cast<size_t>(v)], 1e-4f);
    }
  }
  // Shared lists are copied before they grow: the parent keeps its positions.
  fr::Hyp parent = batch[0];
  // This copy shares its lists with parent until a step has to extend them.
  fr::Hyp child = parent;
  // Three steps of width 8 have run, so the size is 24 here and the child's must be 32 after the
  // next step.
  const size_t before = parent.k[0]->size();
  std::vector<fr::Hyp*> one{&child};
  fr::step(*c.c, *st, one, 3);
  EXPECT_EQ(parent.k[0]->size(), before);
  EXPECT_EQ(child.k[0]->size(), before + kD);
  // One projection graph per full shape: the same weights at another row
  // count add graphs, the same row count reuses them.
  const size_t graphs = fr::matvec_graphs(*c.c);
  // One-row graphs already exist from the single steps above, so another one-row step must leave
  // the count unchanged.
  fr::step(*c.c, *st, one, 4);
  EXPECT_EQ(fr::matvec_graphs(*c.c), graphs);
}

// Loads the same file with the switch unset, empty, "0" and "1" and expects identical log lines
// and the same transcript each time.
TEST(FireRedLoad, EncoderOnCpuSwitchKeepsEveryWeightInHostMemory) {
  TempDir dir;
  const GgufModel m = firered_model(chain());
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  const std::vector<float> pcm = noise(6400);
  // The cast makes the first element a const char*; a bare nullptr has its own type and the braced
  // list could not be deduced.
  for (const char* value : {static_cast<const char*>(nullptr), "", "0", "1"}) {
    SCOPED_TRACE(value != nullptr ? value : "unset");
    ScopedEnv sw("ORVIKASR_FIRERED_ENC_CPU", value);
    firered_asr_context_params p = quiet(1);
    // The backend and weight lines checked below are printed at verbosity 1, so the silent default
    // of quiet() will not do.
    p.verbosity = 1;
    // A GPU is asked for, yet the expected lines name the CPU, so the test describes a setup where
    // computing falls to the CPU.
    p.use_gpu = true;
    testing::internal::CaptureStderr();
    Ctx c(firered_asr_init_from_file((dir / "m.gguf").c_str(), p));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(c.c, nullptr);
    // Computing on the CPU, the file's weights are in host memory whatever
    // the switch says; the transcript is the chain's.
    EXPECT_NE(err.find("firered_asr: backend ready (compute=CPU, weights=CPU)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("firered_asr: loading weights to CPU (Q4_K SIMD decoder)...\n"), std::string::npos) << err;
    // This capture only keeps the verbose output of the transcription off the test log. GoogleTest
    // allows one stderr capture at a time, so each must be closed before the next starts.
    testing::internal::CaptureStderr();
    firered_asr_result* r = firered_asr_transcribe_with_probs(c.c, pcm.data(), static_cast<int32_t>(pcm.size()));
    testing::internal::GetCapturedStderr();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->text), pieces_text(10, 15));
    firered_asr_result_free(r);
  }
}

// The load summary says whether the decoder's projection graphs are kept:
// only a value beginning with "0" turns the cache off.
TEST(FireRedLoad, SummaryNamesTheProjectionCacheState) {
  TempDir dir;
  const GgufModel m = firered_model(chain());
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  struct Case {
    const char* value;
    int32_t verbosity;
    const char* line;  // null: no cache line at all
  };
  // "0ff" begins with the digit zero and turns the cache off, while "off" begins with a letter and
  // leaves it on. The last case shows that verbosity 0 drops the line even though the switch is
  // set.
  const Case cases[] = {
      {nullptr, 1, "firered_asr: decoder matvec cache ON\n"}, {"", 1, "firered_asr: decoder matvec cache ON\n"},
      {"0", 1, "firered_asr: decoder matvec cache OFF\n"},   {"0ff", 2, "firered_asr: decoder matvec cache OFF\n"},
      {"1", 1, "firered_asr: decoder matvec cache ON\n"},    {"off", 1, "firered_asr: decoder matvec cache ON\n"},
      {"0", 0, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.value != nullptr ? k.value : "unset") + " at " + std::to_string(k.verbosity));
    ScopedEnv sw("ORVIKASR_FIRERED_MATVEC_CACHE", k.value);
    firered_asr_context_params p = quiet(1);
    p.verbosity = k.verbosity;
    testing::internal::CaptureStderr();
    // The summary is printed during loading, so every case needs a load of its own inside the
    // capture.
    Ctx c(firered_asr_init_from_file((dir / "m.gguf").c_str(), p));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(c.c, nullptr);
    if (k.line == nullptr) {
      EXPECT_EQ(err.find("matvec cache"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(k.line), std::string::npos) << err;
      // Printed once, after the backend line and before the weights load.
      EXPECT_LT(err.find("firered_asr: backend ready"), err.find(k.line)) << err;
      EXPECT_LT(err.find(k.line), err.find("firered_asr: loading weights to")) << err;
    }
  }
}

// Both searches must return the planted chain with its ids and probabilities.
TEST(FireRedDecode, GreedyAndBeamDecodeTheChain) {
  TempDir dir;
  const GgufModel m = firered_model(chain());
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  const std::vector<float> pcm = noise(6400);
  for (int32_t beam : {1, 3}) {
    SCOPED_TRACE(beam);
    Ctx c(firered_asr_init_from_file((dir / "m.gguf").c_str(), quiet(beam)));
    ASSERT_NE(c.c, nullptr);
    firered_asr_result* r = firered_asr_transcribe_with_probs(c.c, pcm.data(), static_cast<int32_t>(pcm.size()));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->text), pieces_text(10, 15));
    // Six tokens are 10 to 15; neither sos nor eos is counted.
    ASSERT_EQ(r->n_tokens, 6);
    for (int32_t i = 0; i < r->n_tokens; ++i) {
      EXPECT_EQ(r->token_ids[i], 10 + i);
      if (beam == 1) {
        // Greedy decoding must report exactly 1 on this planted chain, while the beam only has to
        // stay above one half and not exceed 1.
        EXPECT_EQ(r->probs[i], 1.0f);
      } else {
        EXPECT_GT(r->probs[i], 0.5f);
        EXPECT_LE(r->probs[i], 1.0f);
      }
    }
    firered_asr_result_free(r);
  }
}

TEST(FireRedDecode, BeamWithHostFloatProjectionsDecodesTheSame) {
  TempDir dir;
  const GgufModel m = firered_model(chain());
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  const std::vector<float> pcm = noise(6400);
  // Holds copies of what a run produced, because the result and the context are both freed before
  // run returns.
  struct Run {
    std::vector<int32_t> ids;
    std::vector<float> probs;
    size_t graphs = 0;
  };
  // The lambda returns a value, so failures are recorded with EXPECT and followed by an early
  // return, which leaves an empty Run for the caller's checks to reject.
  auto run = [&](int32_t beam) {
    Run out;
    Ctx c(firered_asr_init_from_file((dir / "m.gguf").c_str(), quiet(beam)));
    EXPECT_NE(c.c, nullptr);
    if (c.c == nullptr) return out;
    firered_asr_result* r = firered_asr_transcribe_with_probs(c.c, pcm.data(), static_cast<int32_t>(pcm.size()));
    EXPECT_NE(r, nullptr);
    if (r == nullptr) return out;
    out.ids.assign(r->token_ids, r->token_ids + r->n_tokens);
    out.probs.assign(r->probs, r->probs + r->n_tokens);
    // The count belongs to the context and has to be read while c is alive.
    out.graphs = fr::matvec_graphs(*c.c);
    firered_asr_result_free(r);
    return out;
  };
  const Run graphs = run(3);
  // Without projection graphs in the reference run, finding none after the switch is set would
  // prove nothing.
  ASSERT_GT(graphs.graphs, 0u);
  // Set only after the reference run; it stays in force until the end of the test, so the greedy
  // run at the bottom sees it too.
  ScopedEnv on("ORVIKASR_FIRERED_BEAM_F32", "1");
  // The beam's projections are host products: no projection graph is made,
  // and the search keeps its tokens; its probabilities move only by the
  // products' summation order.
  const Run host = run(3);
  EXPECT_EQ(host.graphs, 0u);
  EXPECT_EQ(host.ids, graphs.ids);
  // Sizes must agree before the loop reads both lists by the same index.
  ASSERT_EQ(host.probs.size(), graphs.probs.size());
  for (size_t i = 0; i < host.probs.size(); ++i) EXPECT_NEAR(host.probs[i], graphs.probs[i], 1e-5f) << i;
  // Greedy decoding ignores the switch.
  EXPECT_GT(run(1).graphs, 0u);
}

TEST(FireRedDecode, SmallVocabularyGivesOnePieceVerbatim) {
  TempDir dir;
  Plan p = chain();
  // 256 is the largest vocabulary that takes this path; the other tests use 300. The chain's ids
  // stay below 21, so the plan still fits.
  p.vocab = 256;
  const GgufModel m = firered_model(p);
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  const std::vector<float> pcm = noise(6400);
  for (int32_t beam : {1, 4}) {  // at most 256 pieces: greedy whatever the width
    SCOPED_TRACE(beam);
    Ctx c(firered_asr_init_from_file((dir / "m.gguf").c_str(), quiet(beam)));
    ASSERT_NE(c.c, nullptr);
    firered_asr_result* r = firered_asr_transcribe_with_probs(c.c, pcm.data(), static_cast<int32_t>(pcm.size()));
    ASSERT_NE(r, nullptr);
    // Only the first token's piece comes back, with its leading mark kept, where the normal path
    // would give "t10" and go on to t15.
    EXPECT_EQ(std::string(r->text), "\xE2\x96\x81t10");
    // The piece is returned as text only, so no token ids are reported.
    EXPECT_EQ(r->n_tokens, 0);
    firered_asr_result_free(r);
  }
}

// An empty decoder result must hand over to the CTC head and not yield an empty transcript.
TEST(FireRedDecode, EosAtTheFirstStepFallsBackToCtc) {
  TempDir dir;
  Plan p = chain();
  // Only the entry after sos changes. Its unit now points at eos, so the decoder ends before it
  // emits a token.
  p.next[kSos] = kEos;
  Ctx c = open(dir, firered_model(p));
  ASSERT_NE(c.c, nullptr);
  const std::vector<float> pcm = noise(6400);
  firered_asr_result* r = firered_asr_transcribe_with_probs(c.c, pcm.data(), static_cast<int32_t>(pcm.size()));
  ASSERT_NE(r, nullptr);
  // The head favours token 20 on every frame, yet the text has it once, because CTC merges repeats
  // of the same token.
  EXPECT_EQ(std::string(r->text), "t20");
  EXPECT_EQ(r->n_tokens, 0);
  // Text from the CTC head comes without per-token data, so callers must not read token_ids here.
  EXPECT_EQ(r->token_ids, nullptr);
  firered_asr_result_free(r);
}

// The verbosity lines of the front end, the encoder and the decoder, and
// with the timing switch the stage timers, the step lines and the matvec
// summary; none of it changes the transcript.
// The stage timers' switch is read once per process, so the run with it
// set is a child process's; it exits 0 when the transcript is the chain's.
TEST(FireRedDiagnosticsDeathTest, VerbosityAndTimingLines) {
  // In the threadsafe style the child starts the test program again and runs this test up to
  // EXPECT_EXIT, so it begins with the timer switch unread and writes its own model file.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  ASSERT_TRUE(firered_model(chain()).write(dir / "m.gguf"));
  const std::string path = (dir / "m.gguf").string();
  // More than 100 fbank frames, at most 40 after the subsampling.
  const std::vector<float> pcm = noise(17600);
  using testing::AllOf;
  using testing::HasSubstr;
  // setenv affects only the child. The 17600 samples give 108 fbank frames and 27 subsampled ones,
  // which is also the step limit. Steps 0 to 5 emit tokens 10 to 15 and step 6 yields eos, hence
  // "step 6/27" beside "6 tokens". _Exit neither flushes streams nor runs destructors, so the
  // result and context are freed and stderr is flushed by hand first.
  EXPECT_EXIT(
      {
        setenv("ORVIKASR_FIRERED_BENCH", "1", 1);
        firered_asr_context_params p = quiet(1);
        p.verbosity = 2;
        firered_asr_context* c = firered_asr_init_from_file(path.c_str(), p);
        firered_asr_result* r =
            c != nullptr ? firered_asr_transcribe_with_probs(c, pcm.data(), static_cast<int32_t>(pcm.size())) : nullptr;
        const bool ok = r != nullptr && std::string(r->text) == pieces_text(10, 15) && r->n_tokens == 6;
        firered_asr_result_free(r);
        firered_asr_free(c);
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      AllOf(HasSubstr("  firered_bench: fbank "), HasSubstr("firered_asr: 108 fbank frames\n"),
            HasSubstr("  fbank t=0 first 5: ["), HasSubstr("  fbank t=100 first 5: ["),
            HasSubstr("  firered_bench: conv2d_subsample "), HasSubstr("firered_asr: subsampled to 27 frames (608-dim)\n"),
            HasSubstr("  firered_bench: encoder "), HasSubstr("  enc_out t=0 first 8: ["),
            HasSubstr("firered_asr: decoder weights cached + K/V pre-computed in "),
            HasSubstr("firered_asr: decoder starting (max_len=27, beam=1, layers=1)\n"),
            HasSubstr("firered_asr: decode step 0/27 ("), HasSubstr("firered: step 0: "), HasSubstr("ms (logit="),
            HasSubstr("firered_asr: decode step 6/27 ("), HasSubstr("firered: decoder matvec dispatch: "),
            HasSubstr(" calls ("), HasSubstr(" [cache ON]\n"), HasSubstr("firered_asr: decoder produced 6 tokens in "),
            HasSubstr("  firered_bench: decoder ")));
  // Without the switch and at verbosity 0 none of it is printed.
  ScopedEnv bench("ORVIKASR_FIRERED_BENCH", nullptr);
  // The shorter variable name is cleared as well, so a setting in the caller's environment cannot
  // turn the output on.
  ScopedEnv legacy("FIRERED_BENCH", nullptr);
  Ctx c(firered_asr_init_from_file(path.c_str(), quiet(1)));
  ASSERT_NE(c.c, nullptr);
  testing::internal::CaptureStderr();
  firered_asr_result* r = firered_asr_transcribe_with_probs(c.c, pcm.data(), static_cast<int32_t>(pcm.size()));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->text), pieces_text(10, 15));
  firered_asr_result_free(r);
  EXPECT_EQ(err.find("firered"), std::string::npos) << err;
}

// The CTC path says what it decoded, with the first frames' choices.
TEST(FireRedDiagnostics, CtcPathLines) {
  TempDir dir;
  Plan p = chain();
  p.next[kSos] = kEos;
  ASSERT_TRUE(firered_model(p).write(dir / "m.gguf"));
  firered_asr_context_params params = quiet(1);
  // The CTC lines already appear at verbosity 1.
  params.verbosity = 1;
  Ctx c(firered_asr_init_from_file((dir / "m.gguf").c_str(), params));
  ASSERT_NE(c.c, nullptr);
  const std::vector<float> pcm = noise(6400);
  testing::internal::CaptureStderr();
  firered_asr_result* r = firered_asr_transcribe_with_probs(c.c, pcm.data(), static_cast<int32_t>(pcm.size()));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->text), "t20");
  firered_asr_result_free(r);
  const size_t ctc = err.find("firered_asr: CTC decoded ");
  ASSERT_NE(ctc, std::string::npos) << err;
  // Searching from ctc onwards also checks the order: the frame count must follow the opening
  // words of the same report.
  EXPECT_NE(err.find(" frames \xE2\x86\x92 ", ctc), std::string::npos) << err;
  const size_t firsts = err.find("  CTC first 20 argmax: [", ctc);
  ASSERT_NE(firsts, std::string::npos) << err;
  // Cuts out the single line, without its newline, so that the closing bracket can be checked as
  // its last character.
  const std::string list = err.substr(firsts, err.find('\n', firsts) - firsts);
  EXPECT_EQ(list.back(), ']') << list;
  // The comma matters: the heading itself contains "20" but never "20,", so only a listed choice
  // can match.
  EXPECT_NE(list.find("20,"), std::string::npos) << list;
}

// Uses a plan that never reaches eos, so decoding ends either through the repetition check or at
// the step limit.
TEST(FireRedDecode, RepeatedTailStopsGreedyDecoding) {
  TempDir dir;
  Plan p = chain();
  // 11 now leads back to 10. The entries from 12 on stay planted but are never reached.
  p.next[11] = 10;  // sos 10 11 10 11 ...
  Ctx c = open(dir, firered_model(p));
  ASSERT_NE(c.c, nullptr);
  const std::vector<float> pcm = noise(6400);  // 10 subsampled frames: at most 10 steps
  struct Case {
    const char* value;
    std::string text;
  };
  // The check stops after the fourth copy of the pair, at 8 tokens. With the check disabled,
  // decoding runs to the limit of 10 steps and adds one more pair.
  const std::string four = "t10 t11 t10 t11 t10 t11 t10 t11";
  const Case cases[] = {{nullptr, four}, {"0", four}, {"", four}, {"1", four + " t10 t11"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value ? k.value : "unset");
    // All cases share one loaded context, so the variable has to take effect at transcription time
    // and not only at load.
    ScopedEnv env("ORVIKASR_FIRERED_NO_REPEAT_BREAK", k.value);
    firered_asr_result* r = firered_asr_transcribe_with_probs(c.c, pcm.data(), static_cast<int32_t>(pcm.size()));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->text), k.text);
    firered_asr_result_free(r);
  }
}

// Walks the limits of the C interface: null handles, null audio, too little and too much audio,
// and token ids outside the vocabulary.
TEST(FireRedDecode, InputEdges) {
  TempDir dir;
  Ctx c = open(dir, firered_model(chain()));
  ASSERT_NE(c.c, nullptr);
  const std::vector<float> pcm = noise(16000 * 3);  // 3 s: past 40 subsampled frames
  EXPECT_EQ(firered_asr_transcribe_with_probs(nullptr, pcm.data(), 100), nullptr);
  EXPECT_EQ(firered_asr_transcribe_with_probs(c.c, nullptr, 100), nullptr);
  EXPECT_EQ(firered_asr_transcribe_with_probs(c.c, pcm.data(), 0), nullptr);
  // 240 samples are one too few and 241 are the smallest accepted input, so this pair fixes the
  // boundary.
  EXPECT_EQ(firered_asr_transcribe_with_probs(c.c, pcm.data(), 240), nullptr);
  firered_asr_result* r = firered_asr_transcribe_with_probs(c.c, pcm.data(), 241);
  EXPECT_NE(r, nullptr);
  firered_asr_result_free(r);
  testing::internal::CaptureStderr();
  // The model's position table covers 40 subsampled frames. Longer audio must be refused with a
  // message, not decoded in part.
  EXPECT_EQ(firered_asr_transcribe_with_probs(c.c, pcm.data(), static_cast<int32_t>(pcm.size())), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("input too long"), std::string::npos);
  // A token's text is the stored piece with its leading mark, unlike the transcript, where pieces
  // are joined with spaces.
  EXPECT_STREQ(firered_asr_token_text(c.c, 10), "\xE2\x96\x81t10");
  EXPECT_EQ(firered_asr_token_text(c.c, -1), nullptr);
  // Valid ids run from 0 to kV - 1, so 300 is the first one past the end.
  EXPECT_EQ(firered_asr_token_text(c.c, kV), nullptr);
  EXPECT_EQ(firered_asr_token_text(nullptr, 1), nullptr);
}

// Repeats the chain test through the general session interface, choosing the family by its name.
TEST(FireRedSession, TranscribesThroughTheSession) {
  TempDir dir;
  const auto path = dir / "m.gguf";
  ASSERT_TRUE(firered_model(chain()).write(path));
  const std::vector<float> pcm = noise(6400);
  const orvikasr_session_params p{2, 2, 0, 0, 1, -1};
  orvikasr_session* s = orvikasr_session_open_with_params(path.c_str(), "firered-asr", &p);
  ASSERT_NE(s, nullptr);
  orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size()));
  ASSERT_NE(r, nullptr);
  ASSERT_GE(orvikasr_session_result_n_segments(r), 1);
  // The session may split the text into several segments, so they are joined before the search.
  std::string all;
  for (int32_t i = 0; i < orvikasr_session_result_n_segments(r); ++i) all += orvikasr_session_result_segment_text(r, i);
  // t15 is the last token of the chain, so finding it shows that decoding ran to the end.
  EXPECT_NE(all.find("t15"), std::string::npos) << all;
  orvikasr_session_result_free(r);
  orvikasr_session_close(s);
}

TEST(FireRedSession, SpeechAndSilenceDecodeDifferently) {
  // The decoder ends at once, so the CTC head over the encoder frames
  // decides: speech and silence differ only when the audio reaches them.
  TempDir dir;
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello there", dir.path());
  if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
  // Equal length gives both clips the same number of frames, so a difference in text cannot come
  // from duration.
  const std::vector<float> silence(speech.size(), 0.0f);
  Plan p = chain();
  p.next[kSos] = kEos;
  // Without a favoured token the CTC biases are all zero, and the encoder frames alone choose the
  // output.
  p.ctc_token = -1;
  // The default table of 40 frames refuses 3 seconds of audio; 400 leaves room for the spoken
  // clip.
  p.pe_maxlen = 400;
  const auto path = dir / "m.gguf";
  ASSERT_TRUE(firered_model(p, 21).write(path));
  const orvikasr_session_params sp{2, 2, 0, 0, 1, -1};
  orvikasr_session* s = orvikasr_session_open_with_params(path.c_str(), "firered-asr", &sp);
  ASSERT_NE(s, nullptr);
  std::vector<std::string> texts;
  for (const std::vector<float>* pcm : {&speech, &silence}) {
    orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm->data(), static_cast<int32_t>(pcm->size()));
    std::string all;
    // A missing result counts as empty text. The check at the end that speech gives some text
    // keeps a failed run from passing as a difference.
    if (r != nullptr) {
      for (int32_t i = 0; i < orvikasr_session_result_n_segments(r); ++i) all += orvikasr_session_result_segment_text(r, i);
    }
    orvikasr_session_result_free(r);
    texts.push_back(all);
  }
  orvikasr_session_close(s);
  EXPECT_NE(texts[0], texts[1]);
  EXPECT_FALSE(texts[0].empty());
}

TEST(FireRedSession, PlantedProbeTellsSpeechFromSilence) {
  // The probe sits in the first decoder layer's cross attention: zero
  // queries attend evenly, so with identity values the layer sees the mean
  // of the encoder frames; its output projection writes that mean's
  // component along speech minus silence into a unit no token lights, and
  // the output row of token 40 reads that unit. Silence leaves the unit at
  // zero and the chain decodes as planned; speech turns it into token 40.
  TempDir dir;
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello there", dir.path());
  if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
  const std::vector<float> silence(speech.size(), 0.0f);
  Plan plan = chain();
  plan.pe_maxlen = 400;
  // The model is built once and loaded unaltered to measure the encoder; the later edits touch
  // only decoder tensors, so the measured means still hold for the probe file.
  GgufModel m = firered_model(plan, 23);
  std::vector<float> means[2];
  {
    Ctx c = open(dir, m);
    ASSERT_NE(c.c, nullptr);
    const std::vector<float>* clips[2] = {&speech, &silence};
    for (int i = 0; i < 2; ++i) {
      int32_t t_sub = 0;
      // encode runs the front end and the encoder on raw samples and reports the number of
      // subsampled frames through t_sub.
      const std::vector<float> enc = fr::encode(*c.c, clips[i]->data(), static_cast<int32_t>(clips[i]->size()), t_sub);
      ASSERT_GT(t_sub, 0);
      ASSERT_EQ(enc.size(), static_cast<size_t>(t_sub) * kD);
      means[i].assign(kD, 0.0f);
      for (int32_t t = 0; t < t_sub; ++t) {
        // Each frame is divided by the count as it is added, so the sum is already the mean.
        for (int32_t j = 0; j < kD; ++j) means[i][j] += enc[static_cast<size_t>(t) * kD + j] / static_cast<float>(t_sub);
      }
    }
  }
  std::vector<float> w(kD);
  double norm2 = 0.0, at_silence = 0.0;
  for (int32_t j = 0; j < kD; ++j) norm2 += std::pow(means[0][j] - means[1][j], 2);
  // The next loop divides by norm2, so the two means must be clearly apart.
  ASSERT_GT(norm2, 1e-3);
  for (int32_t j = 0; j < kD; ++j) {
    // Dividing by the squared length makes w times (speech mean - silence mean) equal to 1,
    // however far apart the clips lie.
    w[j] = static_cast<float>((means[0][j] - means[1][j]) / norm2);
    at_silence += w[j] * means[1][j];
  }
  const int32_t unit = kD - 1;  // the chain lights units 0 to 6
  const int32_t token = 40;
  const float gain = 30.0f;
  const std::string e = "dec.0.xattn.";
  // Adding a tensor under an existing name is used here to replace the filler from firered_model.
  // Zero weights together with a zero bias make every query zero.
  m.add_tensor(e + "w_qs.weight", {kD, kD}, GGML_TYPE_F32, std::vector<float>(kD * kD, 0.0f));
  m.add_tensor(e + "w_qs.bias", {kD}, GGML_TYPE_F32, std::vector<float>(kD, 0.0f));
  std::vector<float> eye(kD * kD, 0.0f);
  for (int32_t j = 0; j < kD; ++j) eye[static_cast<size_t>(j * kD + j)] = 1.0f;
  m.add_tensor(e + "w_vs.weight", {kD, kD}, GGML_TYPE_F32, eye);
  m.add_tensor(e + "w_vs.bias", {kD}, GGML_TYPE_F32, std::vector<float>(kD, 0.0f));
  std::vector<float> fc(kD * kD, 0.0f), fb(kD, 0.0f);
  // Only the row of the probe unit is filled, at offsets 56 to 63, so this layer adds nothing to
  // the units that carry the chain.
  for (int32_t j = 0; j < kD; ++j) fc[static_cast<size_t>(unit * kD + j)] = gain * w[j];
  // The bias removes silence's own component. The unit gets 30 x (w·mean - at_silence), which is
  // 30 for the speech mean and 0 for the silence mean.
  fb[unit] = static_cast<float>(-gain * at_silence);
  m.add_tensor(e + "fc.weight", {kD, kD}, GGML_TYPE_F32, fc);
  m.add_tensor(e + "fc.bias", {kD}, GGML_TYPE_F32, fb);
  // The planted output matrix is read back and changed in one place, index 40 x 8 + 7 = 327, so
  // the chain's own entries survive.
  std::vector<float> prj = m.values("dec.prj.weight");
  prj[static_cast<size_t>(token * kD + unit)] = 20.0f;
  m.add_tensor("dec.prj.weight", {kD, kV}, GGML_TYPE_F32, prj);
  const auto path = dir / "probe.gguf";
  ASSERT_TRUE(m.write(path));
  const orvikasr_session_params sp{2, 2, 0, 0, 1, -1};
  orvikasr_session* s = orvikasr_session_open_with_params(path.c_str(), "firered-asr", &sp);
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
  // rfind with position 0 only matches at the start, so the first decoded token must be t40.
  EXPECT_EQ(texts[0].rfind("t40", 0), 0u) << texts[0];
  // Silence must still give the whole chain, which shows that the probe stays inactive without
  // speech.
  EXPECT_NE(texts[1].find(pieces_text(10, 15)), std::string::npos) << texts[1];
}

}  // namespace firered_case
}  // namespace
