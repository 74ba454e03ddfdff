// Hojo ASR on a tiny model written by the test: the encoder and adapter
// against a numpy pass (reference_hojo.py), the chunk plan and the tiled
// stem, the decoder's weights making it write a planned transcript greedily
// and by beam search, a probe planted on the speech rows, the load checks,
// the dumps and the session route.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/kit/audio_probe.hpp"
#include "engine/kit/capped_child.hpp"
#include "engine/kit/edit_refusals.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/session_run.hpp"
#include "engine/kit/speech.hpp"
#include "engine/kit/successor_chain.hpp"
#include "engine/kit/thread_table.hpp"
#include "families/hojo_asr/hojo_asr.h"
#include "family_registry.h"
#include "hojo_model.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace hojo_test {

using brelvo::testkit::TempDir;
using orvikasr::hojo_asr_plan;
using orvikasr::hojo_asr_plan_chunks;
using orvikasr_testkit::GgufModel;

// The sample count is seconds times 16000, cut to a whole number, so tone(1.7) gives 27200
// samples. Two fixed sines keep the signal the same from run to run, and their sum stays within
// 0.4 of zero.
std::vector<float> tone(double seconds) {
  std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 440.0 * i / 16000.0) +
                                0.1 * std::sin(2.0 * M_PI * 1870.0 * i / 16000.0));
  }
  return pcm;
}

// unique_ptr skips its deleter on null, so a refused open needs no special handling by the holder.
struct CtxFree {
  void operator()(hojo_asr_context* c) const { hojo_asr_free(c); }
};
using Ctx = std::unique_ptr<hojo_asr_context, CtxFree>;
using Floats = std::unique_ptr<float, decltype(&std::free)>;

// A zero status means the import worked. The interpreter path is the one the reference script is
// started with later, so the check speaks for the same installation.
bool python_with_numpy() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// Writes bare floats in host byte order, with no header or shape. The reader has to learn the
// shapes elsewhere, here from config.json.
void write_floats(const std::filesystem::path& p, const float* v, size_t n) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v), static_cast<std::streamsize>(n * sizeof(float)));
}

// Opening at the end makes tellg return the byte size, which is then cut to whole floats. A
// missing file gives an empty vector, which the size assertions in the caller turn into a failure.
std::vector<float> read_floats(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  if (!f) return {};
  const auto n = static_cast<size_t>(f.tellg()) / sizeof(float);
  std::vector<float> v(n);
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(float)));
  return v;
}

// The length comes from b alone, so a must point to at least b.size() floats. Check the sizes
// before calling this, because a raw pointer can't be checked here.
float max_abs_diff(const float* a, const std::vector<float>& b) {
  float d = 0.0f;
  for (size_t i = 0; i < b.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

// Sets an environment switch for one scope.
struct EnvSet {
  // An own copy of the name, because the destructor needs it after the constructor's argument may
  // be gone.
  std::string name;
  // setenv copies the value and here overwrites an existing one, so passing the c_str() of a
  // temporary path is fine. The destructor unsets the variable rather than putting an old value
  // back, so scopes for the same name must not be nested.
  EnvSet(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~EnvSet() { unsetenv(name.c_str()); }
};

class HojoAsr : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    using orvikasr::family::Slot;
    // Runs once before the first test of a suite, and again for a suite built on a derived
    // fixture, so the family's slot is filled before a test goes through the session.
    orvikasr::family::install(Slot::hojo_asr, orvikasr::family::builtin_ops(Slot::hojo_asr));
  }
  // Writes the model under one fixed name in the test's own folder and loads it from there, so a
  // second open in the same test reuses that path. Null means either that the write failed, in
  // which case log is left as it was, or that the load was refused.
  Ctx open(const GgufModel& m, std::string* log = nullptr) {
    const auto path = dir_ / "hojo.gguf";
    if (!m.write(path)) return Ctx(nullptr);
    hojo_asr_context_params p = hojo_asr_context_default_params();
    p.n_threads = 2;
    p.verbosity = 0;
    // googletest allows one stderr capture at a time, so this helper and transcribe must not be
    // called while a test holds its own capture.
    testing::internal::CaptureStderr();
    Ctx c(hojo_asr_init_from_file(path.c_str(), p));
    const std::string err = testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = err;
    return c;
  }
  // Returns the text as a string after freeing the C buffer. A null result becomes "<null>", which
  // keeps a failed run apart from an empty transcript in the comparisons.
  std::string transcribe(hojo_asr_context* c, const std::vector<float>& pcm, std::string* log = nullptr) {
    testing::internal::CaptureStderr();
    std::unique_ptr<char, decltype(&std::free)> t(hojo_asr_transcribe(c, pcm.data(), static_cast<int32_t>(pcm.size())),
                                                  &std::free);
    const std::string err = testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = err;
    return t != nullptr ? std::string(t.get()) : std::string("<null>");
  }
  // The embedded rows of a five-token prompt (begin, two letters, the two words).
  static Floats prompt_rows(hojo_asr_context* c) {
    const int32_t ids[] = {kBos, 5, 9, kHelloTok, kWorldTok};
    // One row of kA floats per id, so row i starts at i * kA. The caller owns the buffer through
    // Floats.
    return Floats(hojo_asr_embed_tokens(c, ids, 5), &std::free);
  }
  // The encoder rows of `pcm`.
  std::vector<float> encode(hojo_asr_context* c, const std::vector<float>& pcm, int32_t* t_enc) {
    int32_t n_mels = 0, n_frames = 0, dim = 0;
    Floats mel(hojo_asr_compute_mel(c, pcm.data(), static_cast<int32_t>(pcm.size()), &n_mels, &n_frames), &std::free);
    // An empty vector stands for failure of either stage. In this branch t_enc has not been
    // written, so callers should look at the rows or start the count at zero.
    if (mel == nullptr) return {};
    testing::internal::CaptureStderr();
    Floats enc(hojo_asr_run_encoder(c, mel.get(), n_mels, n_frames, t_enc, &dim), &std::free);
    testing::internal::GetCapturedStderr();
    if (enc == nullptr) return {};
    // Copies t_enc rows of dim floats out of the malloc'd buffer, which Floats then releases.
    return std::vector<float>(enc.get(), enc.get() + static_cast<size_t>(*t_enc) * dim);
  }
  TempDir dir_;
};

TEST(HojoAsrPlan, ChunksAndEncoderFrames) {
  struct Case {
    // frames is the mel length, chunk the longest piece cut from it, and infer the sub-window used
    // inside a chunk when encoder frames are counted. lens and enc hold the expected values per
    // chunk.
    int32_t frames, chunk, infer;
    std::vector<int32_t> lens, enc;
  } cases[] = {
      {100, 3000, 3000, {100}, {13}},           // 1 s: 13 encoder frames
      {1, 3000, 3000, {1}, {1}},                // less than a hop
      {3001, 3000, 3000, {3000, 1}, {375, 1}},  // 30 s and one hop
      {6000, 3000, 3000, {3000, 3000}, {375, 375}},
      {250, 100, 100, {100, 100, 50}, {13, 13, 7}},
      {100, 100, 30, {100}, {13}},  // three windows of 30 (4 each) and 10 (2), capped at 13
      {100, 3000, 0, {100}, {0}},   // no sub-window: nothing to encode
  };
  for (const Case& k : cases) {
    // The expected counts follow length / 8 rounded up for each window: 100 gives 13, 50 gives 7
    // and 1 gives 1. With sub-windows of 30 a chunk of 100 sums to 4 + 4 + 4 + 2 = 14, and the cap
    // brings it back to the 13 of the undivided chunk.
    const hojo_asr_plan p = hojo_asr_plan_chunks(k.frames, k.chunk, k.infer);
    // Fatal on purpose, since the loop below indexes both lists by the same i.
    ASSERT_EQ(p.chunks.size(), k.lens.size()) << k.frames;
    int32_t total = 0;
    for (size_t i = 0; i < p.chunks.size(); ++i) {
      EXPECT_EQ(p.chunks[i].len, k.lens[i]) << k.frames;
      EXPECT_EQ(p.chunks[i].enc_frames, k.enc[i]) << k.frames << " chunk " << i;
      // Only the last chunk may be short, so chunk i starts at i times the full chunk length.
      EXPECT_EQ(p.chunks[i].start, static_cast<int32_t>(i) * k.chunk);
      total += k.enc[i];
    }
    EXPECT_EQ(p.t_enc, total);
  }
  // No frames, or a chunk length of zero, gives a plan without chunks. That differs from a zero
  // sub-window in the table above, where the chunk stays and has zero encoder frames.
  EXPECT_TRUE(hojo_asr_plan_chunks(0, 3000, 3000).chunks.empty());
  EXPECT_TRUE(hojo_asr_plan_chunks(100, 0, 3000).chunks.empty());
}

TEST(HojoAsrPlan, RepetitionPenaltyAndRate) {
  std::vector<float> l = {2.0f, -2.0f, 1.0f, -1.0f};
  // Id 1 appears twice, and 7 and -3 lie outside the four logits, so one call covers duplicates
  // and both ends of the range check.
  const int32_t ids[] = {0, 1, 1, 7, -3};
  // A positive logit is divided by the penalty and a negative one multiplied, so both move down: 2
  // / 2 = 1 and -2 * 2 = -4. Penalising the repeated id twice would have given -8.
  hojo_asr_apply_repetition_penalty(l.data(), 4, ids, 5, 2.0f);
  EXPECT_EQ(l, (std::vector<float>{1.0f, -4.0f, 1.0f, -1.0f}));  // each id once, out-of-range ids ignored
  // A penalty of 1 must leave the logits as they are.
  hojo_asr_apply_repetition_penalty(l.data(), 4, ids, 5, 1.0f);
  EXPECT_EQ(l, (std::vector<float>{1.0f, -4.0f, 1.0f, -1.0f}));
  EXPECT_DOUBLE_EQ(hojo_asr_tokens_per_sec(), 8.0);
}

TEST_F(HojoAsr, MelFramesFollowTheHop) {
  Ctx c = open(hojo_file());
  ASSERT_NE(c, nullptr);
  // 16160 samples are one hop of 160 more than a second and give 101 frames. A clip of 100
  // samples, shorter than a hop, still gives one frame.
  struct Case {
    int32_t samples, frames;
  } cases[] = {{16000, 100}, {100, 1}, {16160, 101}, {480000 + 160, 3001}};
  for (const Case& k : cases) {
    const std::vector<float> pcm(static_cast<size_t>(k.samples), 0.01f);
    int32_t n_mels = 0, n_frames = 0;
    Floats mel(hojo_asr_compute_mel(c.get(), pcm.data(), k.samples, &n_mels, &n_frames), &std::free);
    ASSERT_NE(mel, nullptr);
    EXPECT_EQ(n_mels, kMels);
    EXPECT_EQ(n_frames, k.frames) << k.samples;
  }
  // Missing samples are refused with a null result, and the two null count pointers must not be
  // written through on that path.
  EXPECT_EQ(hojo_asr_compute_mel(c.get(), nullptr, 10, nullptr, nullptr), nullptr);
}

TEST_F(HojoAsr, TiledStemEqualsUntiled) {
  Ctx c = open(hojo_file());
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = tone(2.3);  // three chunks of 100, 100 and 30 mel frames
  int32_t t_untiled = 0, t_tiled = 0, t_default = 0;
  std::vector<float> untiled, tiled, by_default;
  {
    // The switch has to be in force while the encoder runs, so each setting lives in its own block
    // around one encode call. The last call runs after both blocks, with the variable unset, to
    // cover the default.
    EnvSet e("ORVIKASR_HOJO_ASR_CONV_TILE", "0");
    untiled = encode(c.get(), pcm, &t_untiled);
  }
  {
    EnvSet e("ORVIKASR_HOJO_ASR_CONV_TILE", "3");
    tiled = encode(c.get(), pcm, &t_tiled);
  }
  by_default = encode(c.get(), pcm, &t_default);
  // Mel lengths of 100, 100 and 30 give 13, 13 and 4 encoder frames. Checking the untiled count
  // against fixed numbers first keeps the two comparisons after it from agreeing on a wrong
  // length.
  ASSERT_EQ(t_untiled, 13 + 13 + 4);
  ASSERT_EQ(t_tiled, t_untiled);
  ASSERT_EQ(t_default, t_untiled);
  ASSERT_EQ(tiled.size(), untiled.size());
  // Tiling may change rounding, so the rows are compared within a small tolerance and not bit for
  // bit.
  EXPECT_LT(max_abs_diff(tiled.data(), untiled), 1e-5f);
  EXPECT_LT(max_abs_diff(by_default.data(), untiled), 1e-5f);
}

TEST_F(HojoAsr, EncoderAndAdapterMatchTheNumpyPass) {
  if (!python_with_numpy()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  const GgufModel m = hojo_file(false);
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  const std::filesystem::path d = dir_ / "ref";
  std::filesystem::create_directories(d);
  // Hands the script the model's F32 tensors, one file per tensor, named after it. Tensors of
  // other types are left out, so a weight the reference needs has to be stored as F32.
  for (const auto& t : m.tensors()) {
    if (t.type != GGML_TYPE_F32) continue;
    const std::vector<float> v = m.values(t.name);
    write_floats(d / (t.name + ".bin"), v.data(), v.size());
  }
  // 1.7 seconds make 170 mel frames, cut into chunks of 100 and 70, so the comparison also covers
  // a short last chunk.
  const std::vector<float> pcm = tone(1.7);  // two chunks
  int32_t n_mels = 0, n_frames = 0;
  Floats mel(hojo_asr_compute_mel(c.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &n_mels, &n_frames),
             &std::free);
  ASSERT_NE(mel, nullptr);
  write_floats(d / "mel.bin", mel.get(), static_cast<size_t>(n_mels) * n_frames);
  int32_t t_enc = 0, dim = 0;
  testing::internal::CaptureStderr();
  Floats enc(hojo_asr_run_encoder(c.get(), mel.get(), n_mels, n_frames, &t_enc, &dim), &std::free);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(enc, nullptr);
  ASSERT_EQ(dim, kOut);
  // Saves the engine's own encoder rows so that the adapter reference can start from the same
  // input. Encoder rounding then does not add to the adapter's difference.
  write_floats(d / "enc.bin", enc.get(), static_cast<size_t>(t_enc) * dim);
  int32_t T = 0, hidden = 0;
  // The adapter returns a second malloc'd buffer through this pointer. It goes into an owner
  // before the first assertion, because a failed ASSERT returns from the test at once.
  float* after_raw = nullptr;
  Floats speech(hojo_asr_run_adapter(c.get(), enc.get(), t_enc, dim, &T, &hidden, &after_raw), &std::free);
  Floats after(after_raw, &std::free);
  ASSERT_NE(speech, nullptr);
  ASSERT_NE(after, nullptr);
  ASSERT_EQ(T, t_enc);
  ASSERT_EQ(hidden, kA);
  {
    // The block closes the stream, and so flushes it, before the script reads the file. The values
    // must match the model's metadata and the engine's sizes, since the script gets raw floats
    // without shapes.
    std::ofstream cfg(d / "config.json");
    cfg << "{\"n_mels\": " << kMels << ", \"d_model\": " << kEncD << ", \"conv_ch\": " << kConvCh
        << ", \"output_dim\": " << kOut << ", \"heads\": 2, \"eps\": 1e-5, \"n_frames\": " << n_frames
        << ", \"n_window\": 50, \"n_window_infer\": 100, \"max_pos\": 200, \"layers\": 2, \"ffn\": " << kEncFfn
        << ", \"proj\": " << kProj << ", \"hidden\": " << kA << ", \"ad_heads\": " << kAdHeads
        << ", \"kernel\": " << kKernel << ", \"units\": " << kUnits << ", \"ad_eps\": 1e-5, \"ff_scale\": 0.5"
        << ", \"T\": " << T << ", \"pe_rows\": " << kPeRows << ", \"blocks\": 2}";
  }
  const std::string script = std::string("/usr/bin/python3 ") + AUDIO_LLM_TEST_DIR + "/reference_hojo.py " + d.string();
  ASSERT_EQ(std::system((script + " encoder").c_str()), 0);
  // Both runs of the script leave their result in out.bin, so the encoder's reference must be read
  // before the adapter run replaces it.
  const std::vector<float> ref_enc = read_floats(d / "out.bin");
  // Confirms the length first, because max_abs_diff reads that many floats through the raw engine
  // pointer.
  ASSERT_EQ(ref_enc.size(), static_cast<size_t>(t_enc) * kOut);
  EXPECT_LT(max_abs_diff(enc.get(), ref_enc), 2e-3f);
  ASSERT_EQ(std::system((script + " adapter").c_str()), 0);
  const std::vector<float> ref_speech = read_floats(d / "out.bin");
  const std::vector<float> ref_after = read_floats(d / "after.bin");
  ASSERT_EQ(ref_speech.size(), static_cast<size_t>(T) * kA);
  EXPECT_LT(max_abs_diff(speech.get(), ref_speech), 2e-3f);
  EXPECT_LT(max_abs_diff(after.get(), ref_after), 2e-3f);
}

TEST_F(HojoAsr, AdapterEdges) {
  GgufModel m = hojo_file(false);
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  // One row more than the position table holds, so the refused call below is still given valid
  // memory for the length it claims.
  std::vector<float> enc(static_cast<size_t>(kPeRows + 1) * kOut, 0.1f);
  // Replaces the constant fill with values that vary from entry to entry, so rows are not all
  // alike.
  for (size_t i = 0; i < enc.size(); ++i) enc[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
  int32_t T = 0, hidden = 0;
  // A single row is the shortest input. It must work, and its result is also the reference for the
  // F16 check below.
  Floats one(hojo_asr_run_adapter(c.get(), enc.data(), 1, kOut, &T, &hidden, nullptr), &std::free);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(T, 1);
  // A length equal to the table size is still accepted, and the three null out pointers are
  // allowed. One row more is the first length refused.
  Floats full(hojo_asr_run_adapter(c.get(), enc.data(), kPeRows, kOut, nullptr, nullptr, nullptr), &std::free);
  EXPECT_NE(full, nullptr);
  testing::internal::CaptureStderr();
  Floats over(hojo_asr_run_adapter(c.get(), enc.data(), kPeRows + 1, kOut, nullptr, nullptr, nullptr), &std::free);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(over, nullptr);
  EXPECT_NE(err.find("401 adapter frames exceed the 400-row position table"), std::string::npos) << err;
  // Rows one float wider than the adapter's input must be refused, not read with the wrong stride.
  EXPECT_EQ(hojo_asr_run_adapter(c.get(), enc.data(), 4, kOut + 1, nullptr, nullptr, nullptr), nullptr);

  // A position bias stored as F16 reads as its F32 values.
  const std::vector<float> ref(one.get(), one.get() + kA);
  // One bias of each kind, in different blocks, so the F16 path is taken for both u and v while
  // their partners stay as they were.
  m.retype_tensor("adapter.blk.0.attn.pos_bias_u", GGML_TYPE_F16);
  m.retype_tensor("adapter.blk.1.attn.pos_bias_v", GGML_TYPE_F16);
  Ctx h = open(m);
  ASSERT_NE(h, nullptr);
  Floats half(hojo_asr_run_adapter(h.get(), enc.data(), 1, kOut, nullptr, nullptr, nullptr), &std::free);
  ASSERT_NE(half, nullptr);
  // The tolerance is wider than in the other comparisons because F16 storage rounds the biases
  // themselves.
  EXPECT_LT(max_abs_diff(half.get(), ref), 1e-2f);
}

TEST_F(HojoAsr, PrefillOfRowsEqualsSteps) {
  Ctx c = open(hojo_file(false));
  ASSERT_NE(c, nullptr);
  Floats rows = prompt_rows(c.get());
  ASSERT_NE(rows, nullptr);
  ASSERT_TRUE(hojo_asr_kv_init(c.get(), 8));
  int32_t flag = 0, n = 0;
  // Five rows go in at position 0, yet only kVocab logits come back, those of the last row. That
  // is why the result can be compared with the last single step below.
  Floats all(hojo_asr_run_llm_kv(c.get(), rows.get(), 5, 0, &flag, &n), &std::free);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(n, kVocab);
  // Starts the cache afresh, so the steps do not build on what the five-row pass stored.
  ASSERT_TRUE(hojo_asr_kv_init(c.get(), 8));
  Floats last(nullptr, &std::free);
  for (int32_t i = 0; i < 5; ++i) {
    // The position passed is the number of rows already in the cache. Each step must follow the
    // one before it, since row i attends to the i rows stored earlier.
    last.reset(hojo_asr_run_llm_kv(c.get(), rows.get() + static_cast<size_t>(i) * kA, 1, i, nullptr, nullptr));
    ASSERT_NE(last, nullptr);
  }
  EXPECT_LT(max_abs_diff(last.get(), std::vector<float>(all.get(), all.get() + kVocab)), 1e-3f);
  // A pass past the cache is refused.
  testing::internal::CaptureStderr();
  // Four rows starting at position 5 would need nine places in a cache of eight.
  EXPECT_EQ(hojo_asr_run_llm_kv(c.get(), rows.get(), 4, 5, nullptr, nullptr), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("kv overflow"), std::string::npos);
  // An id outside the embedding is refused.
  const int32_t bad = kVocab;
  testing::internal::CaptureStderr();
  EXPECT_EQ(hojo_asr_embed_tokens(c.get(), &bad, 1), nullptr);
  testing::internal::GetCapturedStderr();
}

TEST_F(HojoAsr, TheCacheTypeComesFromTheSharedSwitchAloneAndStaysOnThePrimaryBackend) {
  Ctx c = open(hojo_file(false));
  ASSERT_NE(c, nullptr);
  Floats rows = prompt_rows(c.get());
  ASSERT_NE(rows, nullptr);
  // The logits of the last of five prompt rows and of one step after them,
  // both reading the values the cache keeps, on a cache made under `env`.
  auto logits = [&](const std::vector<std::pair<const char*, const char*>>& env, std::string* log) {
    // Held by pointer because EnvSet unsets its variable when destroyed, so a temporary copied
    // into the vector would clear the switch straight away. The vector lives until the lambda
    // returns, which keeps the switches in force for the cache set-up and both passes.
    std::vector<std::unique_ptr<EnvSet>> set;
    for (const auto& [name, value] : env) set.push_back(std::make_unique<EnvSet>(name, value));
    testing::internal::CaptureStderr();
    std::vector<float> out;
    // Each call makes a new cache, since a change of switch can only show in a cache made after
    // it.
    if (hojo_asr_kv_init(c.get(), 8)) {
      Floats a(hojo_asr_run_llm_kv(c.get(), rows.get(), 4, 0, nullptr, nullptr), &std::free);
      // The first pass takes four rows. This one adds the fifth at position 4 and has to read back
      // what the cache kept, so a different storage type can show in its logits.
      Floats b(hojo_asr_run_llm_kv(c.get(), rows.get() + 4 * kA, 1, 4, nullptr, nullptr), &std::free);
      if (a != nullptr && b != nullptr) {
        // The result is both sets of logits end to end, 2 * kVocab floats, or empty when a step
        // failed. The size checks on the caller's side rely on that.
        out.assign(a.get(), a.get() + kVocab);
        out.insert(out.end(), b.get(), b.get() + kVocab);
      }
    }
    *log = testing::internal::GetCapturedStderr();
    return out;
  };
  std::string log;
  const std::vector<float> base = logits({}, &log);
  ASSERT_EQ(base.size(), static_cast<size_t>(2 * kVocab)) << log;
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    // Whether the logits must differ from those made with no switch set.
    bool changes;
  };
  const Case cases[] = {
      {{{"ORVIKASR_KV_QUANT_K", "f32"}}, false},
      {{{"ORVIKASR_KV_QUANT_V", "f32"}}, false},
      {{{"ORVIKASR_KV_QUANT_K", "f32"}, {"ORVIKASR_KV_QUANT_V", "f32"}}, false},
      {{{"ORVIKASR_KV_ON_CPU", "1"}}, false},
      // The shared switch does apply: full-precision values change the logits.
      {{{"ORVIKASR_KV_QUANT", "f32"}}, true},
  };
  for (const Case& k : cases) {
    const std::vector<float> got = logits(k.env, &log);
    const std::string what = std::string(k.env.front().first) + "=" + k.env.front().second;
    ASSERT_EQ(got.size(), base.size()) << what << ": " << log;
    // Exact comparison is meant here: a switch that is not read must leave the same bits, while
    // the shared one must change at least one value.
    EXPECT_EQ(got != base, k.changes) << what;
    // A switch without effect must not be mentioned in the log either.
    EXPECT_EQ(log.find("ORVIKASR_KV"), std::string::npos) << what << ": " << log;
  }
}

// A decoder pass whose graph the address space cannot hold ends with the
// family's own line and no logits. The pass runs in a child whose address
// space is capped a little above what the open model has mapped.
TEST_F(HojoAsr, ADecoderPassThatCannotBeAllocatedSaysSo) {
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under the address sanitizer";
  ASSERT_TRUE(hojo_file(false).write(dir_ / "h.gguf"));
  // The pass's causal mask alone is 128 MB of F16 values, on the host and
  // again in the graph's buffers.
  constexpr int32_t kRows = 8192;
  // Shared by the two lambdas: the first loads the model and makes the cache, the second runs the
  // pass on them.
  hojo_asr_context* c = nullptr;
  const std::vector<float> rows(static_cast<size_t>(kRows) * kA, 0.01f);
  const orvikasr_testkit::ChildEnd end = orvikasr_testkit::run_pass_past_the_cap(
      dir_ / "child.err",
      [&] {
        hojo_asr_context_params p = hojo_asr_context_default_params();
        p.n_threads = 1;
        p.verbosity = 0;
        c = hojo_asr_init_from_file((dir_ / "h.gguf").string().c_str(), p);
        // The cache has room for one row more than the pass uses, so the pass cannot fail with the
        // overflow refusal and must get as far as its allocation.
        return c != nullptr && hojo_asr_kv_init(c, kRows + 1);
      },
      [&] { return hojo_asr_run_llm_kv(c, rows.data(), kRows, 0, nullptr, nullptr) == nullptr; });
  // A crash or abort would end the child by a signal. A clean exit shows that the failed
  // allocation came back as a null result.
  ASSERT_TRUE(end.exited) << "signal " << end.signal << "\n" << end.err;
  ASSERT_EQ(end.code, 0) << end.err;
  EXPECT_NE(end.err.find("hojo_asr: llm alloc failed\n"), std::string::npos) << end.err;
  // The failure must be reported by the allocation line, not by a line about the graph.
  EXPECT_EQ(end.err.find("llm_kv graph"), std::string::npos) << end.err;
}

TEST_F(HojoAsr, TranscribesThePlannedTextGreedyAndWithBeams) {
  // One beam is the greedy path; two and four go through beam search. All three must give the same
  // planned text.
  for (uint32_t beams : {1u, 2u, 4u}) {
    Ctx c = open(hojo_file(true, beams));
    ASSERT_NE(c, nullptr) << beams;
    EXPECT_EQ(transcribe(c.get(), tone(1.0)), "hello world") << beams << " beams";
    // A longer second call grows the cache (and rebuilds the beam slots).
    EXPECT_EQ(transcribe(c.get(), tone(3.2)), "hello world") << beams << " beams";
    // A shorter clip after a longer one runs in a cache already grown, so leftovers of the
    // previous call would show here.
    EXPECT_EQ(transcribe(c.get(), tone(0.5)), "hello world") << beams << " beams";
  }
}

TEST_F(HojoAsr, BeamSearchLimitsAndNonFiniteLogits) {
  Ctx c = open(hojo_file(true, 2));
  ASSERT_NE(c, nullptr);
  const int32_t bos = kBos;
  Floats row(hojo_asr_embed_tokens(c.get(), &bos, 1), &std::free);
  // Sixteen places hold the begin row plus the ten steps allowed in the longest search below.
  ASSERT_TRUE(hojo_asr_kv_init(c.get(), 16));
  int32_t n = 0;
  // Puts the begin token at position 0 and keeps its logits. The searches below start from these
  // logits with one position already used.
  Floats logits(hojo_asr_run_llm_kv(c.get(), row.get(), 1, 0, nullptr, &n), &std::free);
  ASSERT_NE(logits, nullptr);
  std::vector<int32_t> ids;
  std::vector<float> probs;
  // Every candidate of the first step is done at a limit of 1.
  ASSERT_TRUE(orvikasr::hojo_asr_beam_search(c.get(), logits.get(), n, 1, 1, 2, kEos, 1.0f, 2.0f, ids, probs));
  EXPECT_EQ(ids, (std::vector<int32_t>{kHelloTok}));
  // probs runs parallel to ids, one probability per token kept.
  ASSERT_EQ(probs.size(), 1u);
  EXPECT_GT(probs[0], 0.9f);
  // The whole plan, its end id removed.
  ASSERT_TRUE(orvikasr::hojo_asr_beam_search(c.get(), logits.get(), n, 1, 10, 3, kEos, 1.0f, 2.0f, ids, probs));
  EXPECT_EQ(ids, (std::vector<int32_t>{kHelloTok, kWorldTok}));
  // Logits with nothing finite end the search instead of ranking NaNs.
  const std::vector<float> nan(static_cast<size_t>(n), std::nanf(""));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(orvikasr::hojo_asr_beam_search(c.get(), nan.data(), n, 1, 10, 2, kEos, 1.0f, 2.0f, ids, probs));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("non-finite logits"), std::string::npos);
}

TEST_F(HojoAsr, AnExplicitBudgetBelowTheTranscriptStopsAtTheFloorOfTen) {
  // A chain that never ends: hello world hello world ...
  GgufModel m = hojo_file();
  // The last entry makes hello the successor of world, so the chain returns to its start and does
  // not reach the end id. Only the token limit can stop it.
  const auto loop = orvikasr_testkit::SuccessorChain::plan(kVocab, {kBos, kHelloTok, kWorldTok, kHelloTok});
  // Embedding and head are replaced together because they encode one plan: the head must recognise
  // the rows that this embedding produces.
  m.add_tensor("llm.embed.weight", {kA, kVocab}, GGML_TYPE_F32, loop.embedding(kA));
  m.add_tensor("llm.lm_head.weight", {kA, kVocab}, GGML_TYPE_F32, loop.head(kA));
  // With a penalty of 1, repeated words are not pushed down, so the loop continues up to the
  // limit.
  m.set_f32("hojo_asr.gen.repetition_penalty", 1.0f);
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  hojo_asr_set_max_new_tokens(c.get(), 5);
  hojo_asr_set_max_new_tokens(c.get(), 0);  // keeps 5
  std::string log;
  const std::string text = transcribe(c.get(), tone(1.0), &log);
  // The request was for 5 tokens, but the run stops at 10, the lowest limit that takes effect.
  EXPECT_NE(log.find("stopped at the 10-token limit"), std::string::npos) << log;
  // Ten tokens of a two-word loop, collapsed by the loop fix.
  EXPECT_EQ(text.rfind("hello world", 0), 0u) << text;
  EXPECT_LT(text.size(), 10u * 6u);
}

TEST_F(HojoAsr, PlantedProbeMakesSpeechAndSilenceDecodeDifferently) {
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello world", dir_.path());
  ASSERT_GT(speech.size(), 8000u) << "espeak-ng or sox failed";
  // Silence has the same length as the speech, so both clips give the same number of adapter rows.
  // The loop below relies on this, as it keeps a single T for the two.
  const std::vector<float> silence(speech.size(), 0.0f);
  GgufModel m = hojo_file();
  std::vector<float> sp_rows, si_rows;
  int32_t T = 0;
  {
    Ctx plain = open(m);
    ASSERT_NE(plain, nullptr);
    // Before the probe is planted both clips must give the same text, which shows that the decoder
    // follows its plan whatever the audio. A later difference then comes from the probe.
    ASSERT_EQ(transcribe(plain.get(), speech), "hello world");
    ASSERT_EQ(transcribe(plain.get(), silence), "hello world");
    // Collects the adapter's rows for each clip. The pointers let the loop fill sp_rows and
    // si_rows in place.
    for (auto [pcm, rows] : {std::pair{&speech, &sp_rows}, std::pair{&silence, &si_rows}}) {
      int32_t t_enc = 0;
      const std::vector<float> enc = encode(plain.get(), *pcm, &t_enc);
      ASSERT_FALSE(enc.empty());
      Floats s(hojo_asr_run_adapter(plain.get(), enc.data(), t_enc, kOut, &T, nullptr, nullptr), &std::free);
      ASSERT_NE(s, nullptr);
      rows->assign(s.get(), s.get() + static_cast<size_t>(T) * kA);
    }
  }
  // Looks for a direction that separates the two sets of rows using only units the planned chain
  // leaves free, so planting it does not disturb the transcript's own weights.
  const orvikasr_testkit::AudioProbe probe =
      orvikasr_testkit::plan_audio_probe(sp_rows, si_rows, T, kA, chain().free_units(kA), T + 1);
  ASSERT_TRUE(probe.ok) << "speech and silence rows do not differ in the free units";
  // Zero queries give every key the same score, so the softmax spreads evenly and the first
  // layer's attention becomes a plain average over the rows visible so far. The audio rows then
  // reach the probe without a tuned query.
  m.tensor("llm.blk.0.attn.q.weight")->values.assign(static_cast<size_t>(kA) * kLlmHeads * kHd, 0.0f);
  m.retype_tensor("llm.blk.0.attn.q.weight", GGML_TYPE_F32);
  std::vector<float> v(static_cast<size_t>(kA) * kHd, 0.0f);
  // Fills the first kA weights, the row behind the first value component. That component becomes
  // the dot product of a row with the probe direction, and the others stay zero.
  std::copy(probe.direction.begin(), probe.direction.end(), v.begin());
  m.tensor("llm.blk.0.attn.v.weight")->values = v;
  m.retype_tensor("llm.blk.0.attn.v.weight", GGML_TYPE_F32);
  std::vector<float> out(static_cast<size_t>(kLlmHeads) * kHd * kA, 0.0f);
  // Routes the first component of the first head into the chosen free unit. The matrix is stored
  // as kLlmHeads * kHd inputs per output, so the entry for output unit u sits at u times that
  // width.
  out[static_cast<size_t>(probe.unit) * kLlmHeads * kHd] = 1.0f;
  m.tensor("llm.blk.0.attn.o.weight")->values = out;
  std::vector<float> head = m.values("llm.lm_head.weight");
  // Whatever reaches the free unit now raises the logit of the second word in proportion to gain.
  // Adding to the entry keeps the planned head weights intact.
  head[static_cast<size_t>(kWorldTok) * kA + static_cast<size_t>(probe.unit)] += probe.gain;
  m.tensor("llm.lm_head.weight")->values = head;
  Ctx probed = open(m);
  ASSERT_NE(probed, nullptr);
  const std::string a = transcribe(probed.get(), speech);
  const std::string b = transcribe(probed.get(), silence);
  EXPECT_EQ(b, "hello world") << "silence adds nothing along the probe";
  // With speech the raised logit wins at the first step, so the text opens with the second word
  // instead of the first.
  EXPECT_EQ(a.rfind("world", 0), 0u) << a;
  EXPECT_NE(a, b);
}

TEST_F(HojoAsr, FilesTheGraphsCannotRunAreRefusedAtOpen) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> breaks;
    // Text that must appear in the load log, so a case fails if the file is refused for some other
    // reason.
    const char* message;
  };
  const Case cases[] = {
      {"missing encoder tensor", [](GgufModel& m) { m.drop_tensor("enc.blk.1.ffn.fc2.bias"); },
       "enc.blk.1.ffn.fc2.bias"},
      {"missing adapter tensor", [](GgufModel& m) { m.drop_tensor("adapter.blk.1.conv.pw2.weight"); },
       "adapter.blk.1.conv.pw2.weight"},
      {"vocabulary size unlike the head", [](GgufModel& m) { m.set_u32("hojo_asr.llm.vocab_size", kVocab - 1); },
       "hojo_asr.llm.vocab_size"},
      {"adapter narrower than the decoder", [](GgufModel& m) { m.set_u32("hojo_asr.adapter.hidden_size", 32); },
       "hojo_asr.adapter.hidden_size"},
      {"even convolution kernel", [](GgufModel& m) { m.set_u32("hojo_asr.adapter.cnn_module_kernel", 4); },
       "cnn_module_kernel"},
      {"begin id past the logits", [](GgufModel& m) { m.set_u32("hojo_asr.bos_token_id", kVocab + 5); },
       "hojo_asr.bos_token_id"},
      {"position table narrower than the adapter",
       [](GgufModel& m) {
         // One column too few for the adapter's width. The row count is small but is not what the
         // case is about.
         m.reshape_tensor("adapter.pe", {kA - 1, 10});
       },
       "adapter.pe"},
      {"stem projection of the wrong width",
       [](GgufModel& m) {
         m.reshape_tensor("enc.conv_out.weight", {kConvCh * 2, kEncD});
       },
       "enc.conv_out.weight"},
      {"heads that do not divide", [](GgufModel& m) { m.set_u32("hojo_asr.llm.num_kv_heads", 3); }, "kv"},
      {"too many beams", [](GgufModel& m) { m.set_u32("hojo_asr.gen.num_beams", 1000); }, "hojo_asr.gen.num_beams"},
  };
  for (const Case& k : cases) {
    // A new model for each case, so one broken part does not carry over and hide the next.
    GgufModel m = hojo_file();
    k.breaks(m);
    std::string log;
    Ctx c = open(m, &log);
    EXPECT_EQ(c, nullptr) << k.what;
    EXPECT_NE(log.find(k.message), std::string::npos) << k.what << ": " << log;
  }
}

TEST_F(HojoAsr, OptionalPartsOfTheFile) {
  // No mel bank: a Slaney bank is rebuilt, with the warning.
  GgufModel m = hojo_file();
  m.drop_tensor("audio.mel_filters");
  // open replaces this string each time, so each search below sees only the messages of the latest
  // load.
  std::string log;
  Ctx c = open(m, &log);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(log.find("no baked mel filterbank in the GGUF (absent)"), std::string::npos) << log;
  EXPECT_EQ(transcribe(c.get(), tone(1.0)), "hello world");
  // A bank without its window is "present but wrong shape/type".
  GgufModel w = hojo_file();
  w.drop_tensor("audio.mel_window");
  Ctx cw = open(w, &log);
  ASSERT_NE(cw, nullptr);
  EXPECT_NE(log.find("present but wrong shape/type"), std::string::npos) << log;
  // No output head: the logits come from the token embedding.
  GgufModel tied = hojo_file();
  tied.drop_tensor("llm.lm_head.weight");
  Ctx ct = open(tied, &log);
  ASSERT_NE(ct, nullptr) << log;
  int32_t n = 0;
  const int32_t id = kHelloTok;
  Floats row(hojo_asr_embed_tokens(ct.get(), &id, 1), &std::free);
  ASSERT_TRUE(hojo_asr_kv_init(ct.get(), 4));
  Floats logits(hojo_asr_run_llm_kv(ct.get(), row.get(), 1, 0, nullptr, &n), &std::free);
  ASSERT_NE(logits, nullptr);
  EXPECT_EQ(n, kVocab);
  // Fed the first word, the tied model ranks that same word highest, because its output is scored
  // against the rows it was fed from. The planned head would have picked the successor.
  EXPECT_EQ(std::max_element(logits.get(), logits.get() + n) - logits.get(), kHelloTok);
  // A layer without its query norm runs without it.
  GgufModel nq = hojo_file();
  // Only layer 1 loses its norm, so the run mixes a layer with a query norm and one without.
  nq.drop_tensor("llm.blk.1.attn.q_norm.weight");
  Ctx cq = open(nq, &log);
  ASSERT_NE(cq, nullptr) << log;
  EXPECT_NE(log.find("layer 1 has no query norm"), std::string::npos) << log;
  EXPECT_EQ(transcribe(cq.get(), tone(1.0)), "hello world");
}

TEST_F(HojoAsr, DumpsAreWrittenWholeUnderTheirName) {
  Ctx c = open(hojo_file());
  ASSERT_NE(c, nullptr);
  const auto enc = dir_ / "enc.f32";
  const auto ad = dir_ / "speech.f32";
  {
    EnvSet e1("ORVIKASR_HOJO_ASR_ENC_DUMP", enc.c_str());
    EnvSet e2("ORVIKASR_HOJO_ASR_ADAPTER_DUMP", ad.c_str());
    std::string log;
    EXPECT_EQ(transcribe(c.get(), tone(1.0), &log), "hello world");
    // The log gives width first and then frames; one second of audio makes 13 encoder frames. The
    // adapter dump below is therefore 13 * 64 * 4 = 3328 bytes.
    EXPECT_NE(log.find("dumped encoder_output (12,13)"), std::string::npos) << log;
    EXPECT_NE(log.find("dumped speech_embeds (64,13)"), std::string::npos) << log;
  }
  EXPECT_EQ(std::filesystem::file_size(enc), 13u * kOut * sizeof(float));
  EXPECT_EQ(std::filesystem::file_size(ad), 13u * kA * sizeof(float));
  // A leftover file with .tmp. in its name would mean that a dump was not moved to its final name.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
  }
  // A folder that does not exist: nothing written, the run goes on.
  EnvSet e3("ORVIKASR_HOJO_ASR_ENC_DUMP", (dir_ / "no" / "such.f32").c_str());
  EXPECT_EQ(transcribe(c.get(), tone(1.0)), "hello world");
}

TEST_F(HojoAsr, TranscribesThroughTheSessionUnderEachName) {
  const auto path = dir_ / "hojo-tiny.gguf";
  ASSERT_TRUE(hojo_file(true, 2).write(path));
  const std::vector<float> pcm = tone(1.0);
  // The null entry leaves the backend to be detected from the file. It needs the cast because a
  // bare nullptr has a type of its own and the list could not be deduced as const char*.
  for (const char* backend : {static_cast<const char*>(nullptr), "hojo-asr", "hojo_asr", "hojo"}) {
    const char* name = backend != nullptr ? backend : "(detected)";
    const orvikasr_testkit::SessionRun run = orvikasr_testkit::transcribe_once(path, backend, pcm);
    // The run reports one canonical name, whichever spelling was asked for.
    EXPECT_EQ(run.backend, "hojo-asr") << name << run.log;
    EXPECT_EQ(run.text, "hello world") << name << run.log;
  }
}

// Wrong values in well-formed files: the named edits are refused naming
// their tensor or key; the kit's sweep is refused or runs, never aborts.
TEST_F(HojoAsr, SemanticEditsAreRefusedAndTheSweepNeverAborts) {
  namespace kit = orvikasr_testkit;
  const GgufModel base = hojo_file(true, 2);
  const auto named =
      kit::join({kit::bad_norm_eps("hojo_asr.llm.rms_norm_eps"), kit::bad_norm_eps("hojo_asr.enc.layer_norm_eps"),
                 kit::bad_layer_count("hojo_asr.enc.encoder_layers"), kit::bad_layer_count("hojo_asr.llm.num_layers"),
                 kit::u32_values("hojo_asr.llm.head_dim", {15})});
  // The callback goes through the fixture's open, so the refusals are judged by the same load path
  // and captured log as in the other tests.
  orvikasr_testkit::expect_edits_refused(
      base, named, [&](const orvikasr_testkit::GgufModel& m, std::string* log) { return open(m, log); });
  const std::vector<float> pcm = tone(0.5);
  for (const auto& e : kit::kit_edits(base)) {
    // Each edit is applied to its own copy of base, so edits do not pile up.
    GgufModel m = base;
    e.apply(m);
    Ctx c = open(m);
    // A refusal is a valid outcome here. A model that does open must also get through a
    // transcription.
    if (c == nullptr) continue;
    // The text is ignored, since an edited model may write something else. What counts is that the
    // call returns.
    transcribe(c.get(), pcm);
  }
}

// The family through the session at every thread count and with the
// activation recorder on.
class HojoAsrThreads : public HojoAsr {};

TEST_F(HojoAsrThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  const std::filesystem::path path = dir_ / "threads.gguf";
  ASSERT_TRUE(hojo_file(true, 2).write(path));
  // Real speech rather than a tone, synthesised into the test's folder; the size check that
  // follows stops the test when the clip is half a second or shorter.
  const std::vector<float> pcm = orvikasr_testkit::espeak_pcm("hello world", path.parent_path());
  ASSERT_GT(pcm.size(), 8000u) << "espeak-ng or sox failed";
  thread_table::expect_session_same_bits(path.string(), "", pcm);
}

}  // namespace hojo_test
