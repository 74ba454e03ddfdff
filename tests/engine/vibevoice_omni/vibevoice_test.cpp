// VibeVoice on small GGUF files written here: the loader's refusals, the
// speech features against an independent numpy pass, chunked encoding
// against one pass, the offline prompt and its chain decode with
// probabilities, ternary weights, the streaming windows and their cache,
// and the session under its names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/runtime/env.h"
#include "engine/kit/audio_probe.hpp"
#include "engine/kit/capped_child.hpp"
#include "engine/kit/family_files.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/speech.hpp"
#include "engine/kit/successor_chain.hpp"
#include "engine/kit/thread_table.hpp"
#include "families/vibevoice/vibevoice.h"
#include "ggml-cpu.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"
#include "vibevoice_model.hpp"

namespace vibevoice_tests {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using orvikasr_testkit::numpy_present;
using orvikasr_testkit::read_floats;
using orvikasr_testkit::SuccessorChain;
using orvikasr_testkit::write_floats;
namespace vv = orvikasr::vibevoice;

using vibevoice_test::kD;
using vibevoice_test::kRows;
using vibevoice_test::kC;
using vibevoice_test::kRatios;
using vibevoice_test::kDepths;
using vibevoice_test::kPieces;
using vibevoice_test::Options;
using vibevoice_test::model;
using vibevoice_test::streaming;

// Owns the context and frees it at scope end, also when loading gave null. Copying is deleted
// because two owners would free the same pointer twice. The tests declare it after its TempDir, so
// the context goes first and the folder holding its file second.
struct Ctx {
  vibevoice_context* ctx = nullptr;
  explicit Ctx(vibevoice_context* c) : ctx(c) {}
  ~Ctx() { vibevoice_free(ctx); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  explicit operator bool() const { return ctx != nullptr; }
  vibevoice_context* operator->() const { return ctx; }
};

// Writes the model to m.gguf in the given folder and loads it on the CPU with two threads. The
// file name is fixed, so tests that keep two contexts alive use two folders. Returns null when the
// file cannot be written, leaving err as it was, or when the loader refuses it, with the loader's
// output in err.
vibevoice_context* open(const GgufModel& m, const TempDir& dir, std::string* err = nullptr, int32_t seed = 0) {
  const auto path = dir / "m.gguf";
  if (!m.write(path)) return nullptr;
  vibevoice_context_params p = vibevoice_context_default_params();
  p.n_threads = 2;
  p.verbosity = 0;
  p.use_gpu = false;
  p.seed = seed;
  // googletest allows one stderr capture at a time, so open() must not be called while a caller's
  // own capture is running.
  testing::internal::CaptureStderr();
  vibevoice_context* c = vibevoice_init_from_file(path.c_str(), &p);
  const std::string e = testing::internal::GetCapturedStderr();
  if (err != nullptr) *err = e;
  return c;
}

// Seeded Gaussian samples: the same arguments give the same samples within a build, which lets
// separate runs be compared. The distribution's exact values are up to the standard library, so
// expectations are computed from them and not written down.
std::vector<float> noise(int32_t n, uint32_t seed = 5, float sd = 0.3f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, sd);
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) x = d(rng);
  return v;
}

// Runs the encoders and both connectors and copies the T rows of W values into a vector, so the
// tests need not track the C buffer. An empty vector means that the call returned null.
std::vector<float> features(vibevoice_context* c, const std::vector<float>& pcm, int32_t* T) {
  int32_t W = 0;
  *T = 0;
  float* f = vibevoice_encode_speech(c, pcm.data(), static_cast<int32_t>(pcm.size()), T, &W);
  if (f == nullptr) return {};
  // The rows later replace prompt embeddings, so their width has to be the decoder's and not an
  // encoder's.
  EXPECT_EQ(W, kD);
  std::vector<float> out(f, f + static_cast<size_t>(*T) * W);
  // The buffer belongs to the caller and is released with free, not delete.
  std::free(f);
  return out;
}

// Turns a list into one command-line argument, for instance {8, 5, 5} into "8,5,5"; the separator
// is left out while the string is still empty.
std::string join(const std::vector<int32_t>& v) {
  std::string s;
  for (const int32_t x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

// Computes the same features independently: the encoder and connector tensors go to disk as raw
// floats, a manifest gives each name with its dimensions, and a Python script writes the expected
// rows to want.f32. Returns an empty vector when the script fails, which the caller's size check
// then reports.
std::vector<float> numpy_features(const GgufModel& m, const TempDir& dir, const std::vector<float>& pcm) {
  const auto tdir = dir / "tensors";
  std::filesystem::create_directories(tdir);
  std::ofstream manifest(tdir / "manifest.txt");
  for (const auto& t : m.tensors()) {
    // A match at position 0 means that the name starts with "lm". This leaves out the decoder,
    // including its two tables of 151936 rows, which the features do not depend on.
    if (t.name.rfind("lm", 0) == 0) continue;
    manifest << t.name;
    for (int64_t n : t.shape) manifest << ' ' << n;
    manifest << '\n';
    write_floats(tdir / (t.name + ".f32"), m.values(t.name));
  }
  // Closed before the script starts, since lines still in the stream's buffer would not be in the
  // file it reads.
  manifest.close();
  write_floats(dir / "pcm.f32", pcm);
  // The 7 is the number of encoder stages and must agree with n_encoder_stages in the model. The
  // paths are quoted for the shell.
  const std::string cmd = "/usr/bin/python3 '" OMNI_TEST_DIR "/reference_vibevoice.py' '" + tdir.string() + "' '" +
                          (dir / "pcm.f32").string() + "' 7 " + join(kRatios) + " " + join(kDepths) + " '" +
                          (dir / "want.f32").string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  return read_floats(dir / "want.f32");
}

TEST(VibeVoiceEncoder, FeaturesMatchNumpy) {
  if (!numpy_present()) GTEST_SKIP() << "python3-numpy is not installed";
  TempDir dir;
  const GgufModel m = model();
  Ctx ctx(open(m, dir));
  ASSERT_TRUE(ctx);
  // The product of the ratios: 8*5*5*4*2*2 = 3200 samples per frame.
  EXPECT_EQ(ctx->encoder_stride, 3200);
  // Whole frames, a partial last frame, and one frame of a few samples.
  for (int32_t n : {12800, 10001, 700}) {
    SCOPED_TRACE(n);
    // The length doubles as the seed, so each length gets noise of its own.
    const std::vector<float> pcm = noise(n, static_cast<uint32_t>(n));
    int32_t T = 0;
    const std::vector<float> got = features(ctx.ctx, pcm, &T);
    // Rounds up: 12800 samples give 4 frames, 10001 give (10001 + 3199) / 3200 = 4, and 700 give
    // 1.
    EXPECT_EQ(T, (n + 3199) / 3200);
    const std::vector<float> want = numpy_features(m, dir, pcm);
    // Fatal on purpose: the loop below indexes both vectors with the same counter.
    ASSERT_EQ(want.size(), got.size());
    ASSERT_FALSE(got.empty());
    float worst = 0.0f, top = 0.0f;
    for (size_t i = 0; i < got.size(); ++i) {
      worst = std::max(worst, std::fabs(got[i] - want[i]));
      top = std::max(top, std::fabs(want[i]));
    }
    // The tolerance grows with the largest expected value but does not fall below 1e-3, so
    // features close to zero are not held to an impossibly small error.
    EXPECT_LT(worst, 1e-3f * std::max(top, 1.0f)) << top;
  }
}

// Checks that a started frame counts as a frame: 3200 samples fill one, 3201 need a second, and
// 60000 are 18.75 frames and give 19. Afterwards a null buffer, a zero length and a null context
// each have to give null, even with no place to write the sizes.
TEST(VibeVoiceEncoder, FrameCounts) {
  TempDir dir;
  Ctx ctx(open(model(), dir));
  ASSERT_TRUE(ctx);
  struct Case {
    int32_t n, T;
  };
  for (const Case c : {Case{1, 1}, Case{3200, 1}, Case{3201, 2}, Case{60000, 19}}) {
    int32_t T = 0;
    EXPECT_FALSE(features(ctx.ctx, noise(c.n), &T).empty()) << c.n;
    EXPECT_EQ(T, c.T) << c.n;
  }
  EXPECT_EQ(vibevoice_encode_speech(ctx.ctx, nullptr, 10, nullptr, nullptr), nullptr);
  // The temporary vector lives until the end of the full expression, so its data pointer is valid
  // during the call.
  EXPECT_EQ(vibevoice_encode_speech(ctx.ctx, noise(10).data(), 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(vibevoice_encode_speech(nullptr, noise(10).data(), 10, nullptr, nullptr), nullptr);
}

// Encodes the same audio once under the default lengths and once cut into chunks by the
// environment, and expects the same rows. Samples are at 24 kHz here: 1.3 s are 31200 samples, or
// 9.75 frames, cut to 9 * 3200 = 28800, and 2.5 s are 60000, cut to 18 * 3200 = 57600.
TEST(VibeVoiceEncoder, ChunkedEqualsOnePass) {
  TempDir dir;
  Ctx ctx(open(model(), dir));
  ASSERT_TRUE(ctx);
  // Overrides that are not whole frames are cut to them (10.01 s is 10 s);
  // a left context longer than a chunk drops all of its own frames.
  struct Case {
    int32_t seconds;
    const char* chunk;
    // Null stands for the variable being unset; the expected 240000 samples are then 10 s.
    const char* context;
    int64_t chunk_samples, context_samples;
  };
  const Case cases[] = {{25, "10.01", nullptr, 240000, 240000}, {5, "1.3", "2.5", 28800, 57600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    const std::vector<float> pcm = noise(c.seconds * 24000, 11);
    int32_t T1 = 0;
    // Taken before the overrides are set. The default chunk of 7200000 samples is longer than
    // either test signal, so this is the one-pass result.
    const std::vector<float> whole = features(ctx.ctx, pcm, &T1);
    ASSERT_EQ(T1, (c.seconds * 24000 + 3199) / 3200);
    // Both overrides end with the loop body, so the next case's reference pass runs under the
    // defaults again.
    ScopedEnv chunk("ORVIKASR_VIBEVOICE_ENCODER_CHUNK_SECONDS", c.chunk);
    ScopedEnv context("ORVIKASR_VIBEVOICE_ENCODER_CONTEXT_SECONDS", c.context);
    int64_t cs = 0, xs = 0;
    // The lengths are checked on their own first: if the overrides were ignored, the comparison
    // below would pass without having cut anything.
    vv::chunk_lengths(*ctx.ctx, &cs, &xs);
    EXPECT_EQ(cs, c.chunk_samples);
    EXPECT_EQ(xs, c.context_samples);
    int32_t T2 = 0;
    const std::vector<float> parts = features(ctx.ctx, pcm, &T2);
    ASSERT_EQ(T2, T1);
    float worst = 0.0f;
    for (size_t i = 0; i < whole.size(); ++i) worst = std::max(worst, std::fabs(whole[i] - parts[i]));
    // A small tolerance and not equality, because the chunks run through graphs of other lengths.
    EXPECT_LT(worst, 1e-4f);
  }
  // Values that give no positive length fall back to the default of 7200000 samples, which is 300
  // s at 24 kHz.
  for (const char* bad : {"abc", "0", "-3", ""}) {
    ScopedEnv env("ORVIKASR_VIBEVOICE_ENCODER_CHUNK_SECONDS", bad);
    int64_t chunk = 0, context = 0;
    vv::chunk_lengths(*ctx.ctx, &chunk, &context);
    EXPECT_EQ(chunk, 7200000) << bad;
  }
  // 0.01 s are 240 samples, less than a frame. Cutting to whole frames alone would give 0, so the
  // result is raised to one frame.
  ScopedEnv tiny("ORVIKASR_VIBEVOICE_ENCODER_CONTEXT_SECONDS", "0.01");
  int64_t chunk = 0, context = 0;
  vv::chunk_lengths(*ctx.ctx, &chunk, &context);
  EXPECT_EQ(context, 3200);  // never below one frame
}

// The context is opened without a GPU, so whichever value the switch has, the features must come
// out equal to the last bit, not merely close. The stderr capture keeps any messages about the
// choice out of the test log.
TEST(VibeVoiceEncoder, ForcedOntoTheCpuBackendGivesTheSameFeatures) {
  TempDir dir;
  Ctx ctx(open(model(), dir));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = noise(9600, 6);
  int32_t T = 0;
  const std::vector<float> plain = features(ctx.ctx, pcm, &T);
  for (const char* where : {"cpu", "gpu", "other"}) {
    ScopedEnv env("ORVIKASR_VIBEVOICE_ENC_BACKEND", where);
    testing::internal::CaptureStderr();
    const std::vector<float> moved = features(ctx.ctx, pcm, &T);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(moved, plain) << where;
  }
}

// With sampling on, the features depend on the seed: the same seed repeats them, another seed
// changes them, and switching sampling on changes them against the plain run.
TEST(VibeVoiceEncoder, PosteriorSamplingFollowsTheSeed) {
  const std::vector<float> pcm = noise(9600, 4);
  // Loads a new context per run, because the seed is a load parameter and a fresh context starts
  // its random sequence from the beginning.
  auto run = [&](int32_t seed) {
    TempDir dir;
    Ctx ctx(open(model(), dir, nullptr, seed));
    EXPECT_TRUE(ctx);
    if (!ctx) return std::vector<float>{};
    int32_t T = 0;
    return features(ctx.ctx, pcm, &T);
  };
  // Must come before the switch is set, which stays on until the end of the test.
  const std::vector<float> plain = run(0);
  ScopedEnv on("ORVIKASR_VIBEVOICE_ASR_SAMPLE", "1");
  const std::vector<float> s0 = run(0), s42 = run(42), s7 = run(7);
  // Seed 0 is not a sequence of its own: it gives the same features as 42.
  EXPECT_EQ(s0, s42);
  EXPECT_EQ(run(7), s7);
  EXPECT_NE(s0, s7);
  EXPECT_NE(s0, plain);
}

// Pins the order in which fill_randn uses its generator. For 20 values it first draws 20 numbers,
// then fills the last 16 places again from 16 further draws; only the first 4 values survive from
// the first round. Changing that order would change the sampled features for a given seed.
TEST(VibeVoiceEncoder, NormalValuesInBlocksOfSixteen) {
  std::mt19937 a(42), b(42), c(42);
  std::vector<float> twenty(20), sixteen(16), later(16);
  vv::fill_randn(twenty.data(), 20, a);
  vv::fill_randn(sixteen.data(), 16, b);
  // Moves c past 20 draws, to where a stood when it began to refill its last block.
  for (int i = 0; i < 20; ++i) c();
  vv::fill_randn(later.data(), 16, c);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(twenty[static_cast<size_t>(i)], sixteen[static_cast<size_t>(i)]) << i;
  // Places 4 to 19 of the long fill match places 0 to 15 of a fill that starts 20 draws later.
  for (int i = 4; i < 20; ++i) EXPECT_EQ(twenty[static_cast<size_t>(i)], later[static_cast<size_t>(i - 4)]) << i;
  std::mt19937 d(42), e(42);
  float one = 0.0f;
  vv::fill_randn(&one, 1, d);
  vv::fill_randn(sixteen.data(), 16, e);
  // A fill shorter than a block gives the value that a whole block from the same seed has in that
  // place.
  EXPECT_EQ(one, sixteen[0]);
  std::mt19937 f(9);
  std::vector<float> many(16000);
  vv::fill_randn(many.data(), 16000, f);
  double sum = 0.0, sq = 0.0;
  for (const float x : many) {
    sum += x;
    sq += static_cast<double>(x) * x;
  }
  // The mean of 16000 unit normal values has a standard error of about 0.008 and their mean square
  // one of about 0.011, so 0.05 leaves wide room; the fixed seed makes the outcome repeatable.
  EXPECT_NEAR(sum / 16000, 0.0, 0.05);
  EXPECT_NEAR(sq / 16000, 1.0, 0.05);
}

// The numpy decoder's logits of the last of five rows through the model's
// language model (`mode` " bitnet" rounds the products' inputs as the
// switch does); false with a failure when the pass fails.
bool reference_prefill(const GgufModel& m, const TempDir& dir, const std::vector<float>& rows, const char* mode,
                       std::vector<float>& want) {
  const auto tdir = dir / "lm";
  std::filesystem::create_directories(tdir);
  std::ofstream manifest(tdir / "manifest.txt");
  for (const auto& t : m.tensors()) {
    // Keeps the layers, the final norm and the head. The token embedding is left out, because the
    // input rows are handed over as vectors already.
    if (t.name.rfind("lm.layers", 0) != 0 && t.name != "lm.norm.weight" && t.name != "lm_head.weight") continue;
    manifest << t.name;
    for (int64_t n : t.shape) manifest << ' ' << n;
    manifest << '\n';
    write_floats(tdir / (t.name + ".f32"), m.values(t.name));
  }
  manifest.close();
  write_floats(dir / "rows.f32", rows);
  // The row count of 5 is fixed in the command, so rows must hold 5 * kD values. The mode is
  // appended directly, so a non-empty one has to bring its own leading space.
  const std::string cmd = "/usr/bin/python3 '" OMNI_TEST_DIR "/reference_decoder.py' '" + tdir.string() + "' '" +
                          (dir / "rows.f32").string() + "' 5 vibevoice '" + (dir / "want.f32").string() + "'" + mode;
  if (std::system(cmd.c_str()) != 0) {
    // A non-fatal failure, because this function returns a value and a fatal assertion needs a
    // void one; the callers assert on the result and stop there.
    ADD_FAILURE() << "the reference failed: " << cmd;
    return false;
  }
  want = read_floats(dir / "want.f32");
  return true;
}

// A pass whose graph cannot be allocated gives no logits and no line of its
// own: the transcription that runs it tells the failure ("prefill failed").
TEST(VibeVoiceDecoder, APassThatCannotBeAllocatedFailsWithoutALine) {
  // The cap limits the address space of the process, and the address sanitizer reserves far more
  // of it than the cap would allow.
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under the address sanitizer";
  TempDir dir;
  Options o;
  o.dense = true;
  // Written before the child runs, so the child only has to load it.
  ASSERT_TRUE(model(o).write(dir / "m.gguf"));
  // The pass's causal mask alone is 128 MB of F16 values, on the host and
  // again in the graph's buffers.
  constexpr int32_t kN = 8192;
  // The context and the cache are declared outside the two callbacks because the first one fills
  // them and the second one uses them.
  vibevoice_context* c = nullptr;
  orvikasr::core_kv_cache::Cache kv;
  const std::vector<float> rows(static_cast<size_t>(kN) * kD, 0.01f);
  // The first callback loads the model and sizes the cache for kN + 1 positions; the second holds
  // nothing but the pass and succeeds when run_lm returns no logits. Loading and the failing
  // allocation are thereby told apart.
  const orvikasr_testkit::ChildEnd end = orvikasr_testkit::run_pass_past_the_cap(
      dir / "child.err",
      [&] {
        vibevoice_context_params p = vibevoice_context_default_params();
        p.n_threads = 1;
        p.verbosity = 0;
        p.use_gpu = false;
        c = vibevoice_init_from_file((dir / "m.gguf").c_str(), &p);
        return c != nullptr && vv::ensure_stream_kv(*c, kv, kN + 1);
      },
      [&] { return vv::run_lm(*c, kv, rows.data(), kN, 0).empty(); });
  // An end by signal would mean that the failed allocation aborted the process and was not
  // reported through an empty result.
  ASSERT_TRUE(end.exited) << "signal " << end.signal << "\n" << end.err;
  ASSERT_EQ(end.code, 0) << end.err;
  EXPECT_EQ(end.err.find("vibevoice:"), std::string::npos) << end.err;
}

// Checks the decoder in two ways: five rows at once against the same rows fed singly, which tests
// the cache and the positions, and five rows at once against the numpy decoder, which tests the
// arithmetic.
TEST(VibeVoiceDecoder, PrefillMatchesNumpyAndSteps) {
  TempDir dir;
  Options o;
  // With the chain weights the layer adds almost nothing, and an error in attention or
  // feed-forward would hardly reach the logits.
  o.dense = true;
  const GgufModel m = model(o);
  Ctx ctx(open(m, dir));
  ASSERT_TRUE(ctx);
  orvikasr::core_kv_cache::Cache kv;
  ASSERT_TRUE(vv::ensure_stream_kv(*ctx.ctx, kv, 16));
  const std::vector<float> rows = noise(5 * kD, 8, 1.0f);
  const std::vector<float> got = vv::run_lm(*ctx.ctx, kv, rows.data(), 5, 0);
  // One set of logits for five rows: only the last position's are returned.
  ASSERT_EQ(got.size(), static_cast<size_t>(kRows));
  // Row by row on the cache gives the same last logits.
  std::vector<float> last;
  // Starts again at position 0 on the cache just used, so each step overwrites the entries of the
  // earlier pass. The last argument is the number of positions before the row.
  for (int32_t i = 0; i < 5; ++i) last = vv::run_lm(*ctx.ctx, kv, rows.data() + i * kD, 1, i);
  ASSERT_EQ(last.size(), got.size());
  float step_gap = 0.0f;
  // Every 101st logit is enough here, about 1500 of the 151936; the numpy comparison below looks
  // at all of them.
  for (size_t i = 0; i < got.size(); i += 101) step_gap = std::max(step_gap, std::fabs(got[i] - last[i]));
  EXPECT_LT(step_gap, 2e-3f);
  // Freed before the possible skip, because GTEST_SKIP returns from the test and the cache has no
  // destructor doing it here.
  orvikasr::core_kv_cache::free(kv);
  if (!numpy_present()) GTEST_SKIP() << "python3-numpy is not installed";
  std::vector<float> want;
  ASSERT_TRUE(reference_prefill(m, dir, rows, "", want));
  ASSERT_EQ(want.size(), got.size());
  float worst = 0.0f, top = 0.0f;
  for (size_t i = 0; i < got.size(); ++i) {
    worst = std::max(worst, std::fabs(got[i] - want[i]));
    top = std::max(top, std::fabs(want[i]));
  }
  // The cache holds keys and values in half precision.
  EXPECT_LT(worst, 2e-3f * std::max(top, 1.0f)) << top;
}

// Pins the prompt id by id, since a shifted id would change what the model reads without any
// error. The arguments are 19 speech frames, 60000 samples for the spoken duration, no context,
// the text form, and the assistant header switched on.
TEST(VibeVoicePrompt, TwoAndAHalfSecondsInTheTextForm) {
  TempDir dir;
  Ctx ctx(open(model(), dir));
  ASSERT_TRUE(ctx);
  const vv::Prompt p = vv::build_prompt(*ctx.ctx, 19, 60000, nullptr, vv::PromptForm::kText, true);
  const std::vector<int32_t> system = {151644, 8948, 198,  2610, 525,  264,  10950, 17847,  429, 1356, 55136, 7699, 1946,
                                       1119,   1467, 2550, 304,  4718, 3561, 13,    151645, 198, 151644, 872,  198};
  // 25 system ids, then 21 for speech (a start mark, 19 placeholders and an end mark), then 22 for
  // the request: 68 in all.
  ASSERT_EQ(p.ids.size(), system.size() + 21 + 22);
  EXPECT_EQ(std::vector<int32_t>(p.ids.begin(), p.ids.begin() + 25), system);
  EXPECT_EQ(p.ids[25], 151646);
  EXPECT_EQ(p.speech_at, 26);  // the rows go over the placeholders, not the start mark
  EXPECT_EQ(std::count(p.ids.begin(), p.ids.end(), 151648), 19);
  // The end mark follows the last placeholder at once: 26 + 19 = 45.
  EXPECT_EQ(p.ids[26 + 19], 151647);
  // The run 17, 13, 20, 15 is the duration of 60000 samples, 2.50 seconds, spelled digit by digit;
  // the last three ids are the assistant header.
  const std::vector<int32_t> user = {198,  1986, 374, 264, 220,    17,  13,     20,    15,  6486, 7699,
                                     11,   4486, 1356, 3114, 432,  13, 151645, 198, 151644, 77091, 198};
  EXPECT_EQ(std::vector<int32_t>(p.ids.end() - 22, p.ids.end()), user);

  // White space only is no context; the legacy form puts one more id in
  // the system block.
  EXPECT_EQ(vv::build_prompt(*ctx.ctx, 19, 60000, " \t\n\r ", vv::PromptForm::kText, true).ids, p.ids);
  // The additional id is a 198 at index 20. The text form has 151645 there, so that one moves to
  // 21 and the speech rows begin one place later.
  const vv::Prompt legacy = vv::build_prompt(*ctx.ctx, 3, 60000, nullptr, vv::PromptForm::kLegacy, true);
  EXPECT_EQ(legacy.speech_at, 27);
  EXPECT_EQ(legacy.ids[20], 198);
  EXPECT_EQ(legacy.ids[21], 151645);
  // Without the assistant header the prompt ends on 151645, 198, three ids earlier than with it.
  const vv::Prompt bare = vv::build_prompt(*ctx.ctx, 3, 60000, nullptr, vv::PromptForm::kJson, false);
  EXPECT_EQ(bare.ids.back(), 198);
  EXPECT_EQ(bare.ids[bare.ids.size() - 2], 151645);
  EXPECT_EQ(std::count(bare.ids.begin(), bare.ids.end(), 29073), 1);

  // A context: its lead-in, its ids through the merges, then the request.
  const vv::Prompt with = vv::build_prompt(*ctx.ctx, 3, 60000, "  ab b ", vv::PromptForm::kText, true);
  const std::vector<int32_t> lead = {6486, 7699, 11, 448, 4960, 3546, 25};
  const auto at = std::search(with.ids.begin(), with.ids.end(), lead.begin(), lead.end());
  // The iterator is advanced by up to 16 below, so a failed search has to stop the test here.
  ASSERT_NE(at, with.ids.end());
  // "ab" merges; " b" has no merge and stays its two pieces.
  EXPECT_EQ(std::vector<int32_t>(at + 7, at + 10), (std::vector<int32_t>{8, 3, 2}));
  EXPECT_EQ(std::vector<int32_t>(at + 10, at + 16), (std::vector<int32_t>{271, 5501, 1356, 3114, 432, 13}));
}

// Covers how a duration is spelled and how the prompt switch is read, including its default for a
// small and for a wide model.
TEST(VibeVoicePrompt, FormsAndDurations) {
  struct Case {
    int64_t n;
    std::vector<int32_t> ids;
  };
  // Digit d is id 15 + d and the point is 13. 296000 samples at 24 kHz are 12.333 s and become
  // "12.33"; a single sample is "0.00", so there are always two decimals.
  const Case cases[] = {{296000, {16, 17, 13, 18, 18}}, {60000, {17, 13, 20, 15}}, {1, {15, 13, 15, 15}}};
  for (const Case& c : cases) EXPECT_EQ(vv::duration_ids(c.n), c.ids) << c.n;
  TempDir dir;
  Ctx ctx(open(model(), dir));
  ASSERT_TRUE(ctx);
  struct Form {
    const char* value;
    vv::PromptForm form;
    bool header;
  };
  // An unknown value behaves like an unset one, and "no-assistant-header" leaves the form at text
  // and only turns the header off.
  const Form forms[] = {{nullptr, vv::PromptForm::kText, true},  {"text", vv::PromptForm::kText, true},
                        {"json", vv::PromptForm::kJson, true},   {"legacy", vv::PromptForm::kLegacy, true},
                        {"no-assistant-header", vv::PromptForm::kText, false},
                        {"other", vv::PromptForm::kText, true}};
  for (const Form& f : forms) {
    ScopedEnv env("ORVIKASR_VIBEVOICE_ASR_PROMPT", f.value);
    // Starts as false so that the cases expecting true show that prompt_form really writes it.
    bool header = false;
    EXPECT_EQ(vv::prompt_form(*ctx.ctx, &header), f.form) << (f.value ? f.value : "unset");
    EXPECT_EQ(header, f.header);
  }
  ctx->d_lm = 3584;  // a wide model defaults to the JSON form
  bool header = false;
  EXPECT_EQ(vv::prompt_form(*ctx.ctx, &header), vv::PromptForm::kJson);
  // Put back because the context still has its weights at the old width.
  ctx->d_lm = kD;
}

// Covers both ways from text to ids, by piece lookup for a file without merges and by merges for a
// file with them, then the way back and the arg-max with its probability.
TEST(VibeVoiceTokens, TokenizersAndText) {
  TempDir dir;
  Options no_merges;
  no_merges.merges = false;
  Ctx ctx(open(model(no_merges), dir));
  ASSERT_TRUE(ctx);
  // Leading separators are skipped, the carriage return stays in its word.
  EXPECT_EQ(vv::tokenize_by_vocab(*ctx.ctx, "  a\tb\r"), (std::vector<int32_t>{1, 9, 10}));
  // The longest piece wins: "ab" is id 8 and not 1 followed by 2.
  EXPECT_EQ(vv::tokenize_by_vocab(*ctx.ctx, "ab"), (std::vector<int32_t>{8}));
  EXPECT_TRUE(vv::tokenize_by_vocab(*ctx.ctx, " \n\t").empty());
  // The end mark, id 7, and the two ids outside the list add nothing, while "<|x" stays because it
  // only resembles a special token. The space mark of id 6 turns into a space.
  EXPECT_EQ(vv::detokenize_ids(*ctx.ctx, {4, 5, 7, 6, -1, 999, 11}), "hello world<|x");
  // The single-token call gives the raw piece with its space mark, unlike detokenize_ids.
  EXPECT_STREQ(vibevoice_token_text(ctx.ctx, 6), "\xC4\xA0world");
  EXPECT_STREQ(vibevoice_token_text(ctx.ctx, -1), "");
  // The first index past the list; like a negative id or a null context it gives an empty string
  // and not null.
  EXPECT_STREQ(vibevoice_token_text(ctx.ctx, static_cast<int32_t>(kPieces.size())), "");
  EXPECT_STREQ(vibevoice_token_text(nullptr, 1), "");
  // A second folder, because the first context is still open on the file in the first one.
  TempDir dir2;
  Ctx merged(open(model(), dir2));
  ASSERT_TRUE(merged);
  EXPECT_EQ(vv::tokenize_qwen(*merged.ctx, "ab"), (std::vector<int32_t>{8}));
  float p = 0.0f;
  // Of two equal maxima the first index is chosen, which keeps greedy decoding repeatable.
  EXPECT_EQ(vv::argmax({1.0f, 5.0f, 5.0f}, &p), 1);
  // The softmax of (1, 5, 5) at index 1: e^5 / (e + 2e^5) = 1 / (2 + e^-4), about 0.495.
  EXPECT_NEAR(p, 1.0 / (2.0 + std::exp(-4.0)), 1e-6);
  EXPECT_EQ(vv::argmax({}, &p), -1);
  EXPECT_EQ(p, 0.0f);
}

// The prompt ends with id 198, where the default chain starts: 198 leads to 4, 5, 6 and then
// 151645. The text is therefore "hel", "lo" and " world" however the noise sounds.
TEST(VibeVoiceTranscribe, ChainDecodesWithProbabilities) {
  TempDir dir;
  std::string err;
  Ctx ctx(open(model(), dir, &err));
  ASSERT_TRUE(ctx) << err;
  const std::vector<float> pcm = noise(60000);
  vibevoice_result* r = vibevoice_transcribe_with_probs_and_context(ctx.ctx, pcm.data(), 60000, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "hello world");
  // The stop token ends the decoding and is neither counted nor given a probability.
  ASSERT_EQ(r->n_tokens, 3);
  EXPECT_EQ(std::vector<int32_t>(r->token_ids, r->token_ids + 3), (std::vector<int32_t>{4, 5, 6}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_GT(r->probs[i], 0.9f);
    EXPECT_LE(r->probs[i], 1.0f);
  }
  vibevoice_result_free(r);
  // The cache was sized for the prompt and 512 tokens; a shorter buffer
  // reuses it.
  const int32_t cap = ctx->kv.max_ctx;
  // 25 + 21 + 22 + 512 = 580 positions for this prompt of 19 frames.
  EXPECT_EQ(cap, 25 + 21 + 22 + 512);
  r = vibevoice_transcribe_with_probs_and_context(ctx.ctx, pcm.data(), 30000, "ab");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "hello world");
  vibevoice_result_free(r);
  // An unchanged capacity shows that the second call did not allocate a larger cache.
  EXPECT_EQ(ctx->kv.max_ctx, cap);
  // Bad arguments give a null result, and both free functions accept null, so callers need no
  // check before releasing.
  EXPECT_EQ(vibevoice_transcribe_with_probs_and_context(ctx.ctx, nullptr, 10, nullptr), nullptr);
  EXPECT_EQ(vibevoice_transcribe_with_probs_and_context(ctx.ctx, pcm.data(), 0, nullptr), nullptr);
  EXPECT_EQ(vibevoice_transcribe_with_probs_and_context(nullptr, pcm.data(), 10, nullptr), nullptr);
  vibevoice_result_free(nullptr);
  vibevoice_free(nullptr);
}

// The dump folder receives the encoders' stages and the decoding's values,
// written as raw 4-byte values; a reference features file replaces the
// audio's features, and one that is not whole rows is ignored with a word.
TEST(VibeVoiceTranscribe, DeveloperSwitchesDumpAndInjectFeatures) {
  TempDir dir;
  Ctx ctx(open(model(), dir));
  ASSERT_TRUE(ctx);
  const auto dumps = dir / "dumps";
  std::filesystem::create_directories(dumps);
  const std::vector<float> pcm = noise(24000);
  // Size of a dump in bytes, or -1 when there is none. The error_code form keeps an absent file
  // from throwing, so it shows up as a plain failed comparison.
  auto bytes = [&](const char* name) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(dumps / (std::string(name) + ".bin"), ec);
    return ec ? -1 : static_cast<int64_t>(n);
  };
  {
    ScopedEnv dump("ORVIKASR_VIBEVOICE_DUMP_DIR", dumps.c_str());
    testing::internal::CaptureStderr();
    vibevoice_result* r = vibevoice_transcribe_with_probs_and_context(ctx.ctx, pcm.data(), 24000, nullptr);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->text, "hello world");
    // Copied out before the result is released, for the size check further down.
    const int64_t generated = r->n_tokens;
    vibevoice_result_free(r);
    // 24000 samples are 7.5 frames, so 8 rows. With the two marks and the 22 request ids the
    // prompt has 57 ids, and its dump 228 bytes.
    const int64_t P = 25 + 8 + 2 + 22;  // the prompt of a second: 8 speech rows
    EXPECT_EQ(bytes("prompt_ids"), 4 * P);
    EXPECT_EQ(bytes("speech_features"), 4 * 8 * kD);
    EXPECT_EQ(bytes("prefix_embeds"), 4 * P * kD);
    // The vocabulary size is taken from the dump itself, and the first step's logits must then
    // have the same length.
    const int64_t vocab = bytes("prefill_logits") / 4;
    EXPECT_GT(vocab, 0);
    EXPECT_EQ(bytes("step_000_logits"), 4 * vocab);
    EXPECT_EQ(bytes("generated_ids"), 4 * generated);
    // The speech features are the ones the prompt holds at its speech rows.
    const std::vector<float> features = read_floats(dumps / "speech_features.bin");
    const std::vector<float> prefix = read_floats(dumps / "prefix_embeds.bin");
    ASSERT_EQ(prefix.size(), static_cast<size_t>(P * kD));
    bool found = false;
    // Moves by whole rows of kD values, so a match in the middle of a row does not count.
    for (size_t at = 0; !found && at + features.size() <= prefix.size(); at += kD) {
      found = std::equal(features.begin(), features.end(), prefix.begin() + static_cast<std::ptrdiff_t>(at));
    }
    EXPECT_TRUE(found);
    // Each encoder stage of both tokenizers, by its own name.
    std::map<std::string, int> kept;
    for (const auto& e : std::filesystem::directory_iterator(dumps)) {
      const std::string name = e.path().filename().string();
      // Four prefixes, stages and downsampling steps for each of the two encoders. Only non-empty
      // files are counted, and the map reaches size 4 only when each prefix was seen.
      for (const char* kind : {"at_enc_enc_stage_", "st_enc_enc_stage_", "at_enc_enc_ds_", "st_enc_enc_ds_"}) {
        if (name.rfind(kind, 0) == 0 && e.file_size() > 0) ++kept[kind];
      }
    }
    EXPECT_EQ(kept.size(), 4u);
  }
  // Three rows of reference features in place of the audio's eight.
  write_floats(dir / "ref.f32", std::vector<float>(3 * kD, 0.5f));
  {
    ScopedEnv ref("ORVIKASR_VIBEVOICE_REF_FEATURES", (dir / "ref.f32").c_str());
    ScopedEnv dump("ORVIKASR_VIBEVOICE_DUMP_DIR", dumps.c_str());
    testing::internal::CaptureStderr();
    vibevoice_result* r = vibevoice_transcribe_with_probs_and_context(ctx.ctx, pcm.data(), 24000, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    // Released before the checks and without a null test, as the function accepts null.
    vibevoice_result_free(r);
    EXPECT_NE(err.find("vibevoice: INJECTING reference features [3, " + std::to_string(kD) + "] from " +
                       (dir / "ref.f32").string() + "\n"),
              std::string::npos)
        << err;
    // The prompt held the file's 3 rows, not the audio's 8.
    EXPECT_EQ(bytes("prompt_ids"), 4 * (25 + 3 + 2 + 22));
    // Read from the same folder as before: the new run replaced the 8 rows written by the first
    // one.
    EXPECT_EQ(read_floats(dumps / "speech_features.bin"), std::vector<float>(3 * kD, 0.5f));
  }
  // Not a whole number of rows: ignored, the audio's features are used.
  write_floats(dir / "odd.f32", std::vector<float>(3 * kD + 1, 0.5f));
  {
    // The file holds 3 * 8 + 1 = 25 floats, which cannot be cut into rows of 8.
    ScopedEnv ref("ORVIKASR_VIBEVOICE_REF_FEATURES", (dir / "odd.f32").c_str());
    testing::internal::CaptureStderr();
    vibevoice_result* r = vibevoice_transcribe_with_probs_and_context(ctx.ctx, pcm.data(), 24000, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->text, "hello world");
    vibevoice_result_free(r);
    EXPECT_NE(err.find("vibevoice: VIBEVOICE_REF_FEATURES '" + (dir / "odd.f32").string() + "' has " +
                       std::to_string(3 * kD + 1) + " floats, not a positive multiple of d_lm=" + std::to_string(kD) +
                       " -- ignoring\n"),
              std::string::npos)
        << err;
  }
  // A link in place of the dump folder's file is never written through.
  const auto target = dir / "elsewhere.bin";
  { std::ofstream(target) << "keep"; }
  // The earlier run left a regular file under this name, and creating a link over it would throw.
  std::filesystem::remove(dumps / "prompt_ids.bin");
  std::filesystem::create_symlink(target, dumps / "prompt_ids.bin");
  {
    ScopedEnv dump("ORVIKASR_VIBEVOICE_DUMP_DIR", dumps.c_str());
    testing::internal::CaptureStderr();
    vibevoice_result* r = vibevoice_transcribe_with_probs_and_context(ctx.ctx, pcm.data(), 24000, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    // A dump that cannot be written costs only a message; the transcription still gives its
    // result.
    ASSERT_NE(r, nullptr);
    vibevoice_result_free(r);
    EXPECT_NE(err.find("vibevoice: cannot write the dump file '" + dumps.string() + "/prompt_ids.bin'"),
              std::string::npos)
        << err;
  }
  // Reads the link's target itself; its first word must still be the one put there above.
  std::ifstream kept(target);
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "keep");
}

// A single token's row comes from the kept one-token graph, built once and
// giving the rows the general lookup gives; VIBEVOICE_PERSIST_EMBED=0 (read
// once per process, so in a child) keeps every lookup on the general path.
TEST(VibeVoiceDecoderDeathTest, PersistentOneTokenEmbedding) {
  // In this style googletest starts the test program again for the child, so the child has not yet
  // read the switch, which is read once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string path = (dir / "m.gguf").string();
  ASSERT_TRUE(model().write(path));
  // Loads quietly; verbosity is raised later and only around the lookups whose log lines are
  // looked at.
  auto load = [&] {
    vibevoice_context_params p = vibevoice_context_default_params();
    p.use_gpu = false;
    p.verbosity = 0;
    return vibevoice_init_from_file(path.c_str(), &p);
  };
  // First, before this process reads the switch.
  EXPECT_EXIT(
      {
        setenv("VIBEVOICE_PERSIST_EMBED", "0", 1);
        vibevoice_context* c = load();
        bool ok = c != nullptr;
        if (ok) {
          // Raised so that the graph's message would appear if the graph were built after all; the
          // matcher below expects it to be absent.
          c->params.verbosity = 1;
          // Two ids in one call take the general path, which makes their rows the reference for
          // the single lookups.
          const std::vector<float> pair = vv::embed_tokens(*c, {4, 5});
          ok = vv::embed_tokens(*c, {4}) == std::vector<float>(pair.begin(), pair.begin() + kD) &&
               c->embed_graph == nullptr;
        }
        vibevoice_free(c);
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), testing::Not(testing::HasSubstr("persistent embed micro-graph")));
  Ctx ctx(load());
  ASSERT_TRUE(ctx);
  const std::vector<float> pair = vv::embed_tokens(*ctx.ctx, {4, 5});
  ASSERT_EQ(pair.size(), static_cast<size_t>(2 * kD));
  // The message is only printed at this level, so it has to be set before the first single lookup.
  ctx->params.verbosity = 1;
  testing::internal::CaptureStderr();
  const std::vector<float> four = vv::embed_tokens(*ctx.ctx, {4});
  const std::vector<float> five = vv::embed_tokens(*ctx.ctx, {5});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(ctx->embed_graph, nullptr);
  EXPECT_FALSE(ctx->embed_graph_failed);
  // Comparing the whole text proves that two lookups logged once, so the graph was built once and
  // then reused.
  EXPECT_EQ(err, "vibevoice: persistent embed micro-graph active (CPU)\n");
  EXPECT_EQ(four, std::vector<float>(pair.begin(), pair.begin() + kD));
  EXPECT_EQ(five, std::vector<float>(pair.begin() + kD, pair.end()));
  // An id outside the table: no row, and the kept graph still serves.
  testing::internal::CaptureStderr();
  // 1 << 30 lies far beyond the 151936 rows of the table; the lookup gives an empty vector and
  // must not mark the kept graph as failed.
  EXPECT_TRUE(vv::embed_tokens(*ctx.ctx, {1 << 30}).empty());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(vv::embed_tokens(*ctx.ctx, {4}), four);
  EXPECT_FALSE(ctx->embed_graph_failed);
}

// Two ends of decoding: the token budget when the chain never reaches a stop token, and a stop
// token as the very first choice.
TEST(VibeVoiceTranscribe, BudgetAndStops) {
  TempDir dir;
  Options cycle;
  // 5 leads back to 4, so only the budget can end the decoding.
  cycle.chain = {198, 4, 5, 4};  // never stops
  std::string err;
  Ctx ctx(open(model(cycle), dir, &err));
  ASSERT_TRUE(ctx) << err;
  ctx->params.max_new_tokens = 5;
  const std::vector<float> pcm = noise(24000);
  vibevoice_result* r = vibevoice_transcribe_with_probs_and_context(ctx.ctx, pcm.data(), 24000, nullptr);
  ASSERT_NE(r, nullptr);
  // Tokens 4, 5, 4, 5, 4, 5, which read "hello" three times.
  EXPECT_EQ(r->n_tokens, 6);  // the prefill's token and five more
  EXPECT_STREQ(r->text, "hellohellohello");
  vibevoice_result_free(r);
  TempDir dir2;
  Options first_stop;
  first_stop.chain = {198, 151645};
  Ctx stop(open(model(first_stop), dir2));
  ASSERT_TRUE(stop);
  // A decoding without a single token gives a null result and not an empty text.
  EXPECT_EQ(vibevoice_transcribe_with_probs_and_context(stop.ctx, pcm.data(), 24000, nullptr), nullptr);
}

// Runs the whole chain with the feed-forward output matrix in each of the two ternary formats. The
// expected text is the same as with floats because the chain does not depend on the layer's small
// contribution.
TEST(VibeVoiceTranscribe, TernaryWeightsLoadAndRun) {
  for (ggml_type t : {GGML_TYPE_TQ1_0, GGML_TYPE_TQ2_0}) {
    SCOPED_TRACE(ggml_type_name(t));
    TempDir dir;
    Options o;
    o.ffn_down = t;
    std::string err;
    Ctx ctx(open(model(o), dir, &err));
    ASSERT_TRUE(ctx) << err;
    // The flag follows from the weights' type: it is true here and false for the all-float model
    // at the end.
    EXPECT_TRUE(ctx->ternary);
    const std::vector<float> pcm = noise(24000);
    vibevoice_result* r = vibevoice_transcribe_with_probs_and_context(ctx.ctx, pcm.data(), 24000, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->text, "hello world");
    vibevoice_result_free(r);
  }
  TempDir dir;
  Ctx plain(open(model(), dir));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->ternary);
}

// A probe planted in the decoder's layer makes the first token depend on
// the speech rows: speech and silence of the same length decode differently
// only when the encoders, the connectors and the splice carry the audio.
TEST(VibeVoiceTranscribe, PlantedProbeMakesSpeechAndSilenceDiffer) {
  TempDir dir;
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello world", dir.path());
  ASSERT_GT(speech.size(), 8000u) << "espeak-ng or sox failed";
  // As many samples as the speech, so both prompts have the same length and differ only in the
  // speech rows.
  const std::vector<float> silence(speech.size(), 0.0f);
  const int32_t n = static_cast<int32_t>(speech.size());
  GgufModel m = model();
  std::vector<float> sp, si;
  int32_t T = 0;
  {
    // A block of its own, so the context is gone before the weights are changed and the model is
    // opened a second time.
    Ctx ctx(open(m, dir));
    ASSERT_TRUE(ctx);
    sp = features(ctx.ctx, speech, &T);
    si = features(ctx.ctx, silence, &T);
    ASSERT_FALSE(sp.empty());
  }
  // Only the length is needed, and with no context text a blank vibevoice_context is enough to
  // build the prompt.
  const int32_t P = static_cast<int32_t>(vv::build_prompt(vibevoice_context{}, T, n, nullptr, vv::PromptForm::kText,
                                                          true)
                                             .ids.size());
  // The same plan that model() used, which tells which embedding units the chain leaves free for
  // the probe.
  const SuccessorChain chain = SuccessorChain::plan(kRows, Options{}.chain);
  const orvikasr_testkit::AudioProbe probe =
      orvikasr_testkit::plan_audio_probe(sp, si, T, kD, chain.free_units(kD), P);
  ASSERT_TRUE(probe.ok) << "speech and silence rows do not differ in the free units";
  const std::string p = "lm.layers.0";
  // With zero queries all attention scores are equal, so the layer takes the plain mean over the
  // rows it sees, speech rows included.
  m.add_tensor(p + ".attn.q_proj.weight", {kD, kD}, GGML_TYPE_F32, std::vector<float>(kD * kD, 0.0f));
  // The query bias would make the scores unequal again, and the value bias would add the same
  // amount for silence as for speech.
  m.drop_tensor(p + ".attn.q_proj.bias");
  m.drop_tensor(p + ".attn.v_proj.bias");
  std::vector<float> v(static_cast<size_t>(kD) * 4, 0.0f);
  // Fills the first of the four value outputs: it becomes each row's projection on the direction,
  // and the other three stay zero.
  std::copy(probe.direction.begin(), probe.direction.end(), v.begin());
  m.add_tensor(p + ".attn.v_proj.weight", {kD, 4}, GGML_TYPE_F32, v);
  std::vector<float> out(static_cast<size_t>(kD) * kD, 0.0f);
  // Carries that first value into the free unit and nothing into the other units.
  out[static_cast<size_t>(probe.unit) * kD] = 1.0f;
  m.add_tensor(p + ".attn.o_proj.weight", {kD, kD}, GGML_TYPE_F32, out);
  std::vector<float> head = m.values("lm_head.weight");
  // Row 5 of the head is token "lo". The gain is added on top of the chain's weights, so without
  // the probe's signal the chain decides as before.
  head[static_cast<size_t>(5) * kD + static_cast<size_t>(probe.unit)] += probe.gain;
  m.add_tensor("lm_head.weight", {kD, kRows}, GGML_TYPE_F16, head);
  TempDir dir2;
  Ctx ctx(open(m, dir2));
  ASSERT_TRUE(ctx);
  auto run = [&](const std::vector<float>& pcm) {
    vibevoice_result* r = vibevoice_transcribe_with_probs_and_context(ctx.ctx, pcm.data(), n, nullptr);
    // A visible word for a null result, so a failed run shows up in the comparison as text.
    std::string text = r != nullptr ? r->text : "<null>";
    vibevoice_result_free(r);
    return text;
  };
  // The probe holds for every step: speech keeps the forced token.
  ctx->params.max_new_tokens = 2;
  // Silence follows the chain through 4, 5 and 6: the prefill's token and the two steps allowed.
  EXPECT_EQ(run(silence), "hello world") << "silence adds nothing along the probe";
  // The lift on token 5 beats the chain at the prefill and at both steps, which gives "lo" three
  // times.
  EXPECT_EQ(run(speech), "lololo");
}

// Loading succeeds without encoders, so the lack can only be told when audio arrives: the result
// is null and the message names the tensors.
TEST(VibeVoiceTranscribe, ModelWithoutEncodersSaysSo) {
  TempDir dir;
  Options o;
  o.encoders = false;
  Ctx ctx(open(model(o), dir));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = noise(24000);
  testing::internal::CaptureStderr();
  EXPECT_EQ(vibevoice_transcribe_with_probs_and_context(ctx.ctx, pcm.data(), 24000, nullptr), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("missing at_enc and st_enc encoder tensors"), std::string::npos) << err;
}

// A window covers 83200 samples and moves on by 22 frames, 70400 samples. Windows start at 0,
// 70400, 140800 and 211200; the last has only 28800 samples and is padded. Each one decodes to
// "hello".
TEST(VibeVoiceStream, TenSecondsGiveFourWindows) {
  TempDir dir;
  std::string err;
  Ctx ctx(open(model(streaming()), dir, &err));
  ASSERT_TRUE(ctx) << err;
  const std::vector<float> pcm = noise(240000);
  vibevoice_result* r = vibevoice_transcribe_with_probs_and_context(ctx.ctx, pcm.data(), 240000, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "hellohellohellohello");
  // The streaming path returns text alone, so callers must not expect ids here.
  EXPECT_EQ(r->n_tokens, 0);
  EXPECT_EQ(r->token_ids, nullptr);
  vibevoice_result_free(r);
}

// The streaming dumps: the prompt at open, then each window's values.
TEST(VibeVoiceStream, DumpFolderGetsEveryWindow) {
  TempDir dir;
  std::string err;
  Ctx ctx(open(model(streaming()), dir, &err));
  ASSERT_TRUE(ctx) << err;
  const auto dumps = dir / "dumps";
  std::filesystem::create_directories(dumps);
  ScopedEnv dump("ORVIKASR_VIBEVOICE_DUMP_DIR", dumps.c_str());
  const std::vector<float> pcm = noise(240000);
  vibevoice_result* r = vibevoice_transcribe_with_probs_and_context(ctx.ctx, pcm.data(), 240000, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "hellohellohellohello");
  vibevoice_result_free(r);
  // Size in bytes, or -1 for a dump that was not written, as the check for a fifth window expects.
  auto bytes = [&](const std::string& name) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(dumps / (name + ".bin"), ec);
    return ec ? -1 : static_cast<int64_t>(n);
  };
  EXPECT_GT(bytes("prompt_ids"), 0);
  EXPECT_GT(bytes("prefill_logits"), 0);
  // The first and the last of the four windows, numbered from zero.
  for (const char* chunk : {"chunk_000_", "chunk_003_"}) {
    SCOPED_TRACE(chunk);
    const std::string c = chunk;
    // A row is 4 * kD = 32 bytes, so the remainder shows whether only whole rows were written.
    EXPECT_EQ(bytes(c + "speech_features") % (4 * kD), 0);
    EXPECT_GT(bytes(c + "speech_features"), 0);
    EXPECT_EQ(bytes(c + "audio_logits"), bytes("prefill_logits"));
    EXPECT_EQ(bytes(c + "step_000_logits"), bytes("prefill_logits"));
    // The keys of a single position, one key/value head of 4 numbers, written as 4-byte values: 16
    // bytes.
    EXPECT_EQ(bytes(c + "kv_key0_tail"), 4 * static_cast<int64_t>(ctx->n_kv_heads) * ctx->head_dim);
    EXPECT_GT(bytes(c + "generated_ids"), 0);
    EXPECT_EQ(bytes(c + "generated_ids") % 4, 0);
  }
  EXPECT_EQ(bytes("chunk_004_speech_features"), -1);
}

// The return value counts the windows processed by that call, with -1 for a misuse. The test goes
// through buffering, the look-ahead, the final feed and the calls that are refused.
TEST(VibeVoiceStream, FeedsConsumeWholeWindows) {
  TempDir dir;
  Ctx ctx(open(model(streaming()), dir));
  ASSERT_TRUE(ctx);
  std::vector<std::string> texts;
  // Without captures the lambda converts to the C callback type, and the list to fill travels
  // through the user pointer.
  auto collect = [](const char* text, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(text); };
  vibevoice_stream* s = vibevoice_stream_open(ctx.ctx, "  ");
  ASSERT_NE(s, nullptr);
  const std::vector<float> pcm = noise(83200);
  EXPECT_EQ(vibevoice_stream_feed(s, pcm.data(), 70400, 0, collect, &texts), 0);  // a window needs 83200
  // 70400 + 12800 = 83200 samples complete the first window. It uses up 70400 of them and keeps
  // 12800 as look-ahead for the next one.
  EXPECT_EQ(vibevoice_stream_feed(s, pcm.data() + 70400, 12800, 0, collect, &texts), 1);
  EXPECT_EQ(texts, (std::vector<std::string>{"hello"}));
  // Only the look-ahead is left: the final feed processes nothing.
  EXPECT_EQ(vibevoice_stream_feed(s, nullptr, 0, 1, collect, &texts), 0);
  // Once a final feed was made the stream takes no more audio, however little.
  EXPECT_EQ(vibevoice_stream_feed(s, pcm.data(), 10, 0, collect, &texts), -1);  // finished
  vibevoice_stream_close(s);

  s = vibevoice_stream_open(ctx.ctx, "ab");
  ASSERT_NE(s, nullptr);
  // Samples announced without a buffer and a negative count are both refused, and the stream stays
  // usable, as the feed after them shows.
  EXPECT_EQ(vibevoice_stream_feed(s, nullptr, 5, 0, nullptr, nullptr), -1);
  EXPECT_EQ(vibevoice_stream_feed(s, pcm.data(), -1, 0, nullptr, nullptr), -1);
  // New audio that is shorter than a window is still decoded on the final feed, unlike a leftover
  // look-ahead, which an earlier window has already heard.
  EXPECT_EQ(vibevoice_stream_feed(s, pcm.data(), 1000, 1, collect, &texts), 1);  // one padded window
  vibevoice_stream_close(s);
  EXPECT_EQ(vibevoice_stream_feed(nullptr, pcm.data(), 10, 0, nullptr, nullptr), -1);
  vibevoice_stream_close(nullptr);

  // Offline models and files without merges have no streams.
  TempDir dir2;
  Ctx offline(open(model(), dir2));
  ASSERT_TRUE(offline);
  EXPECT_EQ(vibevoice_stream_open(offline.ctx, nullptr), nullptr);
  EXPECT_EQ(vibevoice_stream_open(nullptr, nullptr), nullptr);
  TempDir dir3;
  Options o = streaming();
  o.merges = false;
  Ctx bare(open(model(o), dir3));
  ASSERT_TRUE(bare);
  EXPECT_EQ(vibevoice_stream_open(bare.ctx, nullptr), nullptr);
}

// Follows the cache through its growth: it starts at 1024 positions and doubles until the request
// fits, and the model's position limit is checked apart from the capacity.
TEST(VibeVoiceStream, PromptAndCacheGrowth) {
  const std::string plain = vv::streaming_prompt(nullptr);
  EXPECT_EQ(plain.size(), 160u);
  EXPECT_EQ(plain.back(), '\n');
  EXPECT_EQ(vv::streaming_prompt(" \t\n"), plain);
  // The context is trimmed and put in front of the closing line break, which is why the first 159
  // of the 160 characters are compared.
  EXPECT_EQ(vv::streaming_prompt("  Bob  "), plain.substr(0, 159) + " and extra info: Bob\n");
  TempDir dir;
  Ctx ctx(open(model(streaming()), dir));
  ASSERT_TRUE(ctx);
  orvikasr::core_kv_cache::Cache kv;
  ASSERT_TRUE(vv::ensure_stream_kv(*ctx.ctx, kv, 10));
  EXPECT_EQ(kv.max_ctx, 1024);
  // Set by hand to stand for a stream under way; growing must keep the count, or the next window
  // would start at the wrong position.
  kv.n_past = 700;
  ASSERT_TRUE(vv::ensure_stream_kv(*ctx.ctx, kv, 1500));
  EXPECT_EQ(kv.max_ctx, 2048);
  EXPECT_EQ(kv.n_past, 700);  // the history stays
  // 2048 and 4096 are too small for 5000, so the capacity becomes 8192.
  ASSERT_TRUE(vv::ensure_stream_kv(*ctx.ctx, kv, 5000));
  EXPECT_EQ(kv.max_ctx, 8192);
  ctx->max_position_embeddings = 6000;
  ASSERT_TRUE(vv::ensure_stream_kv(*ctx.ctx, kv, 5000));
  EXPECT_EQ(kv.max_ctx, 8192);
  testing::internal::CaptureStderr();
  // The cache already has 8192 positions, but 6001 is above the limit of 6000. The limit is
  // therefore tested even when no growth is needed.
  EXPECT_FALSE(vv::ensure_stream_kv(*ctx.ctx, kv, 6001));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("streaming context limit exceeded (6001 > 6000 tokens)"), std::string::npos) << err;
  orvikasr::core_kv_cache::free(kv);
  // A limit below the prompt and its reserve refuses the stream.
  TempDir dir2;
  Options small = streaming();
  // Goes into the file as max_position_embeddings, so here the limit comes from the loader and not
  // from a changed field.
  small.max_pos = 300;
  Ctx tight(open(model(small), dir2));
  ASSERT_TRUE(tight);
  testing::internal::CaptureStderr();
  EXPECT_EQ(vibevoice_stream_open(tight.ctx, nullptr), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("streaming context limit exceeded"), std::string::npos);
}

// Places the layers by the environment variable. With 0 of the single layer on the GPU side, the
// load logs the split and decoding must still give the chain's text; with 1 nothing is split and
// nothing is logged.
TEST(VibeVoiceModel, SplitOverTwoCpuBackendsLogsTheOffload) {
  std::string log;
  {
    ScopedEnv env("ORVIKASR_N_GPU_LAYERS", "0");
    TempDir dir;
    Ctx ctx(open(model(), dir, &log));
    ASSERT_TRUE(ctx) << log;
    const std::vector<float> pcm = noise(24000);
    vibevoice_result* r = vibevoice_transcribe_with_probs_and_context(ctx.ctx, pcm.data(), 24000, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->text, "hello world");
    vibevoice_result_free(r);
  }
  // The ranges are half open: [0,0) is empty and [0,1) holds layer 0.
  EXPECT_NE(log.find("vibevoice: layer offload (lm.layers.): gpu=[0,0), cpu=[0,1) (ORVIKASR_N_GPU_LAYERS=0)"),
            std::string::npos)
      << log;
  ScopedEnv env("ORVIKASR_N_GPU_LAYERS", "1");
  TempDir dir;
  // open() replaces the text in log, so nothing of the first load's message is left for the search
  // below.
  Ctx ctx(open(model(), dir, &log));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(log.find("layer offload"), std::string::npos) << log;
}

// The three flags are integers of any width, true when non-zero.
TEST(VibeVoiceModel, FlagsAreTrueWhenNonZero) {
  // The last three fields are the flags expected after loading. Each case changes one key and so
  // also shows that the other two keep their values.
  struct Case {
    const char* name;
    std::function<void(GgufModel&)> set;
    bool streaming, normalize, decoder;
  };
  const std::vector<Case> cases = {
      {"streaming 2", [](GgufModel& m) { m.set_u32("vibevoice.asr_streaming", 2); }, true, true, false},
      {"streaming -1 in 8 bits", [](GgufModel& m) { m.set_i8("vibevoice.asr_streaming", -1); }, true, true, false},
      {"streaming 0 in 64 bits", [](GgufModel& m) { m.set_u64("vibevoice.asr_streaming", 0); }, false, true, false},
      {"normalisation 255", [](GgufModel& m) { m.set_u8("vibevoice.streaming.normalize_audio", 255); }, true, true,
       false},
      {"normalisation 0", [](GgufModel& m) { m.set_i32("vibevoice.streaming.normalize_audio", 0); }, true, false,
       false},
      {"decoder 7", [](GgufModel& m) { m.set_u32("vibevoice.has_decoder", 7); }, true, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    // The base already streams, so cases that leave that key alone expect streaming to be true,
    // and the 64-bit zero has to turn it off.
    GgufModel m = model(streaming());
    k.set(m);
    std::string log;
    Ctx ctx(open(m, dir, &log));
    ASSERT_TRUE(ctx) << log;
    EXPECT_EQ(ctx->asr_streaming, k.streaming);
    EXPECT_EQ(ctx->normalize_audio, k.normalize);
    EXPECT_EQ(ctx->has_decoder != 0, k.decoder);
  }
}

TEST(VibeVoiceModel, KeysOfTheWrongTypeKeepTheirDefaults) {
  TempDir dir;
  GgufModel m = model(streaming());
  m.set_bool("vibevoice.asr_streaming", true);  // a bool is not an integer: offline
  Ctx ctx(open(m, dir));
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(ctx->asr_streaming);
  // The file has none of these keys, so the values are the loader's own defaults, which the window
  // arithmetic of the streaming tests relies on.
  EXPECT_EQ(ctx->chunk_frames, 22);
  EXPECT_EQ(ctx->frame_samples, 3200);
  EXPECT_EQ(ctx->text_chunk_end_id, 151665);
  const vibevoice_context_params p = vibevoice_context_default_params();
  // The defaults of the C interface, which callers get when they change nothing; the tests' own
  // open() overrides several of them.
  EXPECT_EQ(p.n_threads, 4);
  EXPECT_EQ(p.max_new_tokens, 0);
  EXPECT_EQ(p.verbosity, 1);
  EXPECT_TRUE(p.use_gpu);
  EXPECT_EQ(p.seed, 0);
  EXPECT_TRUE(p.flash_attn);
}

// One defect and the words its refusal must contain. The edit is a plain function pointer, so the
// lambdas in the table cannot capture anything.
struct Refusal {
  const char* name;
  void (*edit)(GgufModel&);
  const char* message;
};

// Each entry spoils one thing in an otherwise loadable model, so a refusal can be traced to it.
// For example, a head_dim of 2 makes 2 * 2 = 4 against a width of 8, and two declared layers leave
// layer 1 without tensors.
const Refusal kRefusals[] = {
    {"missing block feed-forward", [](GgufModel& m) { m.drop_tensor("at_enc.s.6.0.ffn.up.weight"); },
     "at_enc.s.6.0.ffn.up.weight"},
    {"missing connector", [](GgufModel& m) { m.drop_tensor("se_conn.fc2.weight"); }, "se_conn.fc2.weight"},
    {"connector of another width", [](GgufModel& m) { m.reshape_tensor("at_conn.fc1.weight", {4, 6}); },
     "at_conn.fc1.weight"},
    {"too few strides", [](GgufModel& m) { m.set_i32_array("vibevoice.encoder_ratios", {8, 5}); }, "encoder_ratios"},
    {"strides as floats", [](GgufModel& m) { m.set_f32_array("vibevoice.encoder_ratios", {8, 5}); },
     "encoder_ratios"},
    {"stage on the wrong channels", [](GgufModel& m) { m.reshape_tensor("st_enc.ds.2.0.conv.weight", {3, 5, kC}); },
     "st_enc.ds.2.0.conv.weight"},
    {"deep stage", [](GgufModel& m) { m.set_i32_array("vibevoice.encoder_depths", {0, 0, 1, 0, 0, 0, 3000000}); },
     "encoder_depths"},
    {"heads against the width", [](GgufModel& m) { m.set_u32("vibevoice.head_dim", 2); }, "heads"},
    {"embedding rows below the prompt ids",
     [](GgufModel& m) {
       // 151000 rows do not reach the speech placeholder 151648, whose row the prompt has to look
       // up.
       m.add_tensor("lm.tok_emb.weight", {kD, 151000}, GGML_TYPE_F16, 0.1f);
       m.drop_tensor("lm_head.weight");  // the head is the embedding
     },
     "151648"},
    {"missing decoder norm", [](GgufModel& m) { m.drop_tensor("lm.norm.weight"); }, "lm.norm.weight"},
    {"layers without tensors", [](GgufModel& m) { m.set_u32("vibevoice.n_lm_layers", 2); }, "decoder layer 1"},
    {"chunk end past the rows",
     [](GgufModel& m) {
       // The base model is offline, so the edit switches streaming on as well; id 200000 is then
       // past the 151936 rows.
       m.set_u32("vibevoice.asr_streaming", 1);
       m.set_u32("vibevoice.streaming.text_chunk_end_id", 200000);
     },
     "text_chunk_end_id"},
    {"streaming without a hop",
     [](GgufModel& m) {
       m.set_u32("vibevoice.asr_streaming", 1);
       // A window that moves on by zero frames would never get through the audio.
       m.set_u32("vibevoice.streaming.chunk_frames", 0);
     },
     "chunk_frames"},
    {"tokens not strings", [](GgufModel& m) { m.set_f32_array("tokenizer.ggml.tokens", {1.0f}); },
     "tokenizer.ggml.tokens"},
};

class VibeVoiceRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(VibeVoiceRefusal, IsRefusedWithAMessage) {
  TempDir dir;
  GgufModel m = model();
  // Applied to the model in memory before open() writes it, so the file itself is well formed and
  // only its content is at odds.
  GetParam().edit(m);
  std::string err;
  Ctx ctx(open(m, dir, &err));
  EXPECT_FALSE(ctx);
  // The message has to name the tensor or key, not merely announce a failure.
  EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Files, VibeVoiceRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& i) {
                           // googletest takes only letters, digits and underscores in these names,
                           // so the readable ones are converted.
                           return orvikasr_testkit::case_name(i.param.name);
                         });

// Files that are damaged as files and not in their meaning: absent, wrong after the first four
// bytes, cut short, and a null path. Each has to give null.
TEST(VibeVoiceModel, UnreadableFilesAreRefused) {
  TempDir dir;
  vibevoice_context_params p = vibevoice_context_default_params();
  p.verbosity = 0;
  p.use_gpu = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(vibevoice_init_from_file((dir / "absent.gguf").c_str(), &p), nullptr);
  brelvo::testkit::write_file(dir / "junk.gguf", "GGUF not really");
  EXPECT_EQ(vibevoice_init_from_file((dir / "junk.gguf").c_str(), &p), nullptr);
  ASSERT_TRUE(model().write(dir / "cut.gguf"));
  const auto layout = orvikasr_testkit::read_layout(dir / "cut.gguf");
  // Cuts 8 bytes before the end of the head's data. The header stays whole, so the damage shows
  // only when tensor extents are compared with the file's size.
  ASSERT_TRUE(orvikasr_testkit::truncate_file(dir / "cut.gguf", layout.end_of("lm_head.weight") - 8));
  EXPECT_EQ(vibevoice_init_from_file((dir / "cut.gguf").c_str(), &p), nullptr);
  EXPECT_EQ(vibevoice_init_from_file(nullptr, &p), nullptr);
  testing::internal::GetCapturedStderr();
}

// Applies many edits to keys and tensors. One that names an expected message must be refused with
// it; any other may load, but must then get through a transcription without ending the process.
TEST(VibeVoiceModel, SemanticEditsAreRefusedOrRunNeverAborted) {
  namespace kit = orvikasr_testkit;
  const GgufModel base = model();
  // These come on top of the kit's general edits: other types for norms, biases and gammas, and
  // odd values for the layer count, the rope base and the width.
  const auto named = kit::join({kit::retyped(base, kit::tensors_matching(base, {"norm", "bias", "gamma"})),
                                kit::bad_layer_count("vibevoice.n_lm_layers"),
                                kit::bad_rope_theta("vibevoice.rope_theta"),
                                kit::u32_values("vibevoice.d_lm", {0, 3000000})});
  const std::vector<float> pcm = noise(4000);
  for (const auto& e : kit::join({named, kit::kit_edits(base)})) {
    SCOPED_TRACE(e.name);
    // A fresh copy, so edits do not add up from one round to the next.
    GgufModel g = base;
    e.apply(g);
    TempDir dir;
    std::string err;
    Ctx ctx(open(g, dir, &err));
    if (ctx) {
      // Keeps each run short; the edits are many and the text does not matter.
      ctx->params.max_new_tokens = 2;
      testing::internal::CaptureStderr();
      // The result may be null here, and the free function accepts that.
      vibevoice_result_free(vibevoice_transcribe_with_probs_and_context(ctx.ctx, pcm.data(), 4000, nullptr));
      testing::internal::GetCapturedStderr();
    }
    if (e.names.empty()) continue;
    EXPECT_FALSE(ctx);
    EXPECT_NE(err.find(e.names), std::string::npos) << err;
  }
}

TEST(VibeVoiceSession, NamesTranscribeTheChainWithWordConfidences) {
  TempDir dir;
  const auto path = dir / "m.gguf";
  ASSERT_TRUE(model().write(path));
  // One second, as the session takes audio at 16 kHz while the direct calls above take 24 kHz.
  const std::vector<float> pcm = noise(16000);
  const orvikasr_session_params params = {2, 2, 0, 0, 1, -1};
  for (const char* name : {"vibevoice", "vibevoice-1.5b", "vibevoice-streaming", ""}) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_with_params(path.c_str(), name, &params);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr);
    // The listed names lead to one and the same backend.
    EXPECT_STREQ(orvikasr_session_backend(s), "vibevoice");
    testing::internal::CaptureStderr();
    orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size()));
    testing::internal::GetCapturedStderr();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(orvikasr_session_result_n_segments(r), 1);
    EXPECT_STREQ(orvikasr_session_result_segment_text(r, 0), "hello world");
    ASSERT_GE(orvikasr_session_result_n_words(r, 0), 1);
    // The chain makes its tokens nearly certain, so the first word's confidence must be high and,
    // as a probability, not above 1.
    const float p = orvikasr_session_result_word_p(r, 0, 0);
    EXPECT_GT(p, 0.9f);
    EXPECT_LE(p, 1.0f);
    orvikasr_session_result_free(r);
    orvikasr_session_close(s);
  }
  // A streaming file answers window by window: one segment of their texts.
  ASSERT_TRUE(model(streaming()).write(dir / "stream.gguf"));
  const std::vector<float> ten = noise(160000);  // 10 s at 16 kHz: four windows at 24 kHz
  testing::internal::CaptureStderr();
  orvikasr_session* s = orvikasr_session_open_with_params((dir / "stream.gguf").c_str(), "vibevoice-streaming", &params);
  // Guarded and not asserted, because an assertion here would leave the test with the stderr
  // capture still running.
  orvikasr_session_result* r =
      s != nullptr ? orvikasr_session_transcribe(s, ten.data(), static_cast<int32_t>(ten.size())) : nullptr;
  testing::internal::GetCapturedStderr();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(orvikasr_session_result_n_segments(r), 1);
  EXPECT_STREQ(orvikasr_session_result_segment_text(r, 0), "hellohellohellohello");
  orvikasr_session_result_free(r);
  orvikasr_session_close(s);

  GgufModel broken = model();
  broken.drop_tensor("at_conn.fc1.weight");
  ASSERT_TRUE(broken.write(dir / "broken.gguf"));
  testing::internal::CaptureStderr();
  // A connector tensor short, the load is refused, and the session passes that on as null.
  EXPECT_EQ(orvikasr_session_open_explicit((dir / "broken.gguf").c_str(), "vibevoice", 2), nullptr);
  testing::internal::GetCapturedStderr();
}

// ---------------------------------------------------------------------------
// The decoder's switches: attention precision and BitNet activation quantization.

class VibeVoiceSwitches : public ::testing::Test {
 protected:
  // The switches are read once per process and then kept, so they are cleared on both sides:
  // before, against values kept by earlier tests, and after, for the tests that follow.
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    vv::detail::reset_switches_for_tests();
    // Deprecation messages are remembered too; without this only the first case of a run would log
    // one.
    orvikasr::orvikasr_env::detail::reset_warned_for_tests();
  }

  // One prefill of n rows through the shared step with the graph seen: the
  // logits, the precisions of its fused attention nodes and its number of
  // custom (quantization) nodes.
  struct Pass {
    std::vector<float> logits;
    std::vector<int32_t> precisions;
    int32_t custom = 0;
  };
  static Pass prefill(vibevoice_context* c, const std::vector<float>& rows, int32_t n) {
    Pass p;
    orvikasr::core_kv_cache::Cache kv;
    // An empty Pass is the sign of failure, so the tests check the logits before they use the
    // rest.
    if (!vv::ensure_stream_kv(*c, kv, 16)) return p;
    orvikasr::core_llm::Runner r;
    r.sched = c->sched;
    r.meta = &c->compute_meta;
    r.graph_nodes = 65536;
    // The callback gets the graph and finds its target through the argument, since a function
    // pointer cannot carry captures.
    r.inspect = [](ggml_cgraph* gf, int32_t, int32_t, void* arg) {
      auto* out = static_cast<Pass*>(arg);
      for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        const ggml_tensor* t = ggml_graph_node(gf, i);
        if (t->op == GGML_OP_FLASH_ATTN_EXT) out->precisions.push_back(ggml_flash_attn_ext_get_prec(t));
        if (t->op == GGML_OP_MAP_CUSTOM1) ++out->custom;
      }
    };
    r.inspect_arg = &p;
    int32_t nv = 0;
    // Goes through the step function directly and not through run_lm, because only the runner
    // gives access to the graph.
    float* l = orvikasr::core_llm::step(c->llm, r, kv, rows.data(), n, 0, &nv);
    if (l != nullptr) p.logits.assign(l, l + nv);
    // The logits come as a buffer the caller frees, and a null one passes through here without
    // harm.
    std::free(l);
    orvikasr::core_kv_cache::free(kv);
    return p;
  }
};

TEST_F(VibeVoiceSwitches, ValuesAndDefaults) {
  // The value to set and the state expected of both switches, so each case also shows that it
  // leaves the other switch alone.
  struct Case {
    const char* name;  // null: unset
    const char* value;
    bool f32;
    bool bitnet;
  };
  // Only the exact spelling "default" lowers the precision; "Default" keeps F32. For the
  // quantization "10" counts as on and "yes" as off. The names without the ORVIKASR_ prefix still
  // work.
  const Case prec[] = {{nullptr, nullptr, true, false},
                       {"ORVIKASR_VIBEVOICE_ATTN_PREC", "default", false, false},
                       {"ORVIKASR_VIBEVOICE_ATTN_PREC", "Default", true, false},
                       {"ORVIKASR_VIBEVOICE_ATTN_PREC", "f32", true, false},
                       {"ORVIKASR_VIBEVOICE_ATTN_PREC", "", true, false},
                       {"VIBEVOICE_ATTN_PREC", "default", false, false},
                       {"ORVIKASR_VIBEVOICE_BITNET_ACT_QUANT", "1", true, true},
                       {"ORVIKASR_VIBEVOICE_BITNET_ACT_QUANT", "10", true, true},
                       {"ORVIKASR_VIBEVOICE_BITNET_ACT_QUANT", "0", true, false},
                       {"ORVIKASR_VIBEVOICE_BITNET_ACT_QUANT", "yes", true, false},
                       {"ORVIKASR_VIBEVOICE_BITNET_ACT_QUANT", "", true, false},
                       {"VIBEVOICE_BITNET_ACT_QUANT", "1", true, true}};
  for (const Case& c : prec) {
    SCOPED_TRACE(std::string(c.name != nullptr ? c.name : "unset") + "=" + (c.value != nullptr ? c.value : ""));
    // Has to come before the variable is read in each round, or the first case's values would
    // answer for all of them.
    reset();
    // A pointer, because the unset case must not create a variable at all; it is released at the
    // end of the round, which ends the setting.
    std::unique_ptr<ScopedEnv> env;
    if (c.name != nullptr) env = std::make_unique<ScopedEnv>(c.name, c.value);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vv::attn_prec_f32_enabled(), c.f32);
    EXPECT_EQ(vv::bitnet_act_quant_enabled(), c.bitnet);
    const std::string log = testing::internal::GetCapturedStderr();
    // A name without the prefix must log its deprecation, and one with the prefix must not; the
    // comparison below checks both directions.
    const bool legacy = c.name != nullptr && std::string(c.name).rfind("ORVIKASR_", 0) != 0;
    EXPECT_EQ(log.find(std::string("'") + (c.name != nullptr ? c.name : "-") + "' is deprecated") !=
                  std::string::npos,
              legacy)
        << log;
  }
  // Read once: a later change is not seen until the switches are reset.
  reset();
  // These two calls store the values, so the variables set after them must go unnoticed.
  EXPECT_TRUE(vv::attn_prec_f32_enabled());
  EXPECT_FALSE(vv::bitnet_act_quant_enabled());
  ScopedEnv a("ORVIKASR_VIBEVOICE_ATTN_PREC", "default");
  ScopedEnv b("ORVIKASR_VIBEVOICE_BITNET_ACT_QUANT", "1");
  EXPECT_TRUE(vv::attn_prec_f32_enabled());
  EXPECT_FALSE(vv::bitnet_act_quant_enabled());
}

// The CPU's fused attention computes in F32 whatever the node asks, so the
// switch changes the nodes' precision and nothing the CPU computes.
TEST_F(VibeVoiceSwitches, AttentionPrecisionIsTheFusedAttentionsOnly) {
  Options o;
  o.dense = true;
  const GgufModel m = model(o);
  const std::vector<float> rows = noise(3 * kD, 8, 1.0f);  // below the CPU prefill node's rows
  TempDir d1;
  Ctx f32(open(m, d1));
  ASSERT_TRUE(f32);
  const Pass a = prefill(f32.ctx, rows, 3);
  // Needed between the two runs, since the first one has fixed the precision for the process.
  reset();
  ScopedEnv env("ORVIKASR_VIBEVOICE_ATTN_PREC", "default");
  TempDir d2;
  Ctx def(open(m, d2));
  ASSERT_TRUE(def);
  const Pass b = prefill(def.ctx, rows, 3);
  ASSERT_FALSE(a.logits.empty());
  // Without any fused attention node the loops below would pass without having checked anything.
  ASSERT_FALSE(a.precisions.empty());
  ASSERT_EQ(a.precisions.size(), b.precisions.size());
  for (const int32_t p : a.precisions) EXPECT_EQ(p, GGML_PREC_F32);
  for (const int32_t p : b.precisions) EXPECT_EQ(p, GGML_PREC_DEFAULT);
  EXPECT_EQ(a.custom, 0);
  EXPECT_EQ(b.custom, 0);
  EXPECT_EQ(a.logits, b.logits);
}

// The quantization node on rows chosen for its edges (exact halves at a
// scale of 1, a zero row, a row below the 1e-5 floor, negative maxima)
// against numpy; every step is one float rounding on both sides (the
// product, the exact integer rounding, the quotient), so they agree bit for
// bit.
TEST_F(VibeVoiceSwitches, BitnetActQuantRoundsEachRowLikeNumpy) {
  if (!numpy_present()) GTEST_SKIP() << "python3-numpy is not installed";
  // The same 8 as in the reshape of the Python command; both have to change together.
  constexpr int64_t kW = 8;
  std::vector<float> x = {127.0f, 2.5f,  -2.5f, 0.5f,   -0.5f, 1.5f,  -126.5f, 3.25f,   // scale 1: halves away from 0
                          0.0f,   0.0f,  0.0f,  0.0f,   0.0f,  0.0f,  0.0f,    0.0f,    // all zero
                          1e-7f,  -3e-7f, 2e-7f, 0.0f,  5e-8f, -1e-7f, 4e-7f,  -2e-7f,  // below the floor
                          -3.0f,  0.7f,  1.1f,  -0.02f, 2.9f,  -1.4f, 0.33f,   0.0f};   // a negative maximum
  // Three random rows after the four chosen ones, 7 rows in all.
  const std::vector<float> rnd = noise(3 * kW, 11, 2.0f);
  x.insert(x.end(), rnd.begin(), rnd.end());
  const int64_t rows = static_cast<int64_t>(x.size()) / kW;
  // 16 MiB with allocation switched on, so tensor data lies in the context and can be copied in
  // and read directly.
  ggml_init_params ip = {static_cast<size_t>(16) << 20, nullptr, false};
  ggml_context* g = ggml_init(ip);
  ASSERT_NE(g, nullptr);
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, kW, rows);
  std::memcpy(in->data, x.data(), x.size() * sizeof(float));
  ggml_tensor* out = vv::bitnet_act_quant(g, in);
  ggml_cgraph* gf = ggml_new_graph(g);
  ggml_build_forward_expand(gf, out);
  // Three threads for seven rows, so the rows cannot be shared out evenly.
  ASSERT_EQ(ggml_graph_compute_with_ctx(g, gf, 3), GGML_STATUS_SUCCESS);
  // Copied out first, because ggml_free releases the memory that the output lies in.
  const std::vector<float> got(static_cast<float*>(out->data), static_cast<float*>(out->data) + x.size());
  ggml_free(g);
  TempDir dir;
  write_floats(dir / "x.f32", x);
  // The rounding is written out as sign times floor(|y| + 0.5), since numpy's own round takes
  // halves to the even number and would turn 2.5 into 2. In the third row the floor gives a scale
  // of 127 / 1e-5, so 4e-7 becomes 5.08 and rounds to 5.
  const std::string cmd =
      "/usr/bin/python3 -c \"import numpy as np, sys; x = np.fromfile(sys.argv[1], np.float32).reshape(-1, 8); "
      "s = np.float32(127) / np.maximum(np.abs(x).max(axis=1, keepdims=True), np.float32(1e-5)); y = x * s; "
      "q = (np.sign(y) * np.floor(np.abs(y).astype(np.float64) + 0.5)).astype(np.float32); "
      "(np.clip(q, -128, 127) / s).astype(np.float32).tofile(sys.argv[2])\" '" +
      (dir / "x.f32").string() + "' '" + (dir / "want.f32").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::vector<float> want = read_floats(dir / "want.f32");
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "value " << i << " of " << x[i];
  // The first row's maximum is 127, so its scale is 1 and the rounded values come back unchanged:
  // 2.5 to 3, -2.5 to -3, 0.5 to 1 and -126.5 to -127.
  EXPECT_EQ(got[1], 3.0f);
  EXPECT_EQ(got[2], -3.0f);
  EXPECT_EQ(got[3], 1.0f);
  EXPECT_EQ(got[6], -127.0f);
}

// With the switch the four inputs of every layer's products are quantized:
// the prefill follows numpy's pass with the same quantization, and without
// it the graph has no such node.
TEST_F(VibeVoiceSwitches, BitnetActQuantPrefillMatchesNumpy) {
  Options o;
  o.dense = true;
  const GgufModel m = model(o);
  const std::vector<float> rows = noise(5 * kD, 8, 1.0f);
  TempDir d1;
  Ctx plain_ctx(open(m, d1));
  ASSERT_TRUE(plain_ctx);
  // Run before the switch is set, as the comparison without quantization.
  const Pass plain = prefill(plain_ctx.ctx, rows, 5);
  reset();
  ScopedEnv env("ORVIKASR_VIBEVOICE_BITNET_ACT_QUANT", "1");
  TempDir dir;
  Ctx ctx(open(m, dir));
  ASSERT_TRUE(ctx);
  const Pass got = prefill(ctx.ctx, rows, 5);
  ASSERT_EQ(got.logits.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(plain.custom, 0);
  // One layer with four quantized inputs, so 4 nodes.
  EXPECT_EQ(got.custom, 4 * ctx->n_lm_layers);
  // Shows that the quantization reaches the result; without this, nodes whose output is not used
  // would go unnoticed when numpy is absent.
  EXPECT_NE(got.logits, plain.logits);
  if (!numpy_present()) GTEST_SKIP() << "python3-numpy is not installed";
  std::vector<float> want;
  ASSERT_TRUE(reference_prefill(m, dir, rows, " bitnet", want));
  ASSERT_EQ(want.size(), got.logits.size());
  float worst = 0.0f, top = 0.0f;
  for (size_t i = 0; i < want.size(); ++i) {
    worst = std::max(worst, std::fabs(got.logits[i] - want[i]));
    top = std::max(top, std::fabs(want[i]));
  }
  // As the plain prefill: the cache holds keys and values in half precision
  // (the quantization grid itself is the same on both sides; a value that
  // lands within float rounding of a half step could flip one step, which
  // these rows do not).
  EXPECT_LT(worst, 2e-3f * std::max(top, 1.0f)) << top;
}

// VibeVoice through the session at every thread count.
TEST(VibeVoiceThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  TempDir dir;
  const auto path = dir / "m.gguf";
  ASSERT_TRUE(model().write(path));
  // One second at the session's 16 kHz.
  const std::vector<float> pcm = noise(16000);
  // The comparison is of bits and not within a tolerance, so work whose result depends on how it
  // is shared among threads would show here.
  thread_table::expect_session_same_bits(path.string(), "vibevoice", pcm, "VibeVoice");
}

}  // namespace vibevoice_tests
