// Kyutai STT: the rate conversion and the silence prefix, the quantiser's
// choices, the codec and the text LM against numpy passes, the chain
// transcript through greedy, sampled and beam decoding (and with an 8-bit
// cache), the beam's release of its cache copies, the planted probe that
// tells speech from silence, loading and its refusals, and the session
// route under every name.
#include <gtest/gtest.h>

#include <filesystem>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio_code_io.hpp"
#include "core/audio/resample.h"
#include "engine/kit/edit_refusals.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/session_run.hpp"
#include "engine/kit/speech.hpp"
#include "engine/kit/successor_chain.hpp"
#include "engine/kit/thread_table.hpp"
#include "families/kyutai_stt/kyutai_stt.h"
#include "family_registry.h"
#include "kyutai_stt_model.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace kyutai_stt_test {

using orvikasr_testkit::GgufModel;
using orvikasr_testkit::SuccessorChain;
namespace detail = orvikasr::kyutai_stt_detail;


struct Free {
  void operator()(kyutai_stt_context* c) const { kyutai_stt_free(c); }
};
using Ctx = std::unique_ptr<kyutai_stt_context, Free>;
struct ResultFree {
  void operator()(kyutai_stt_result* r) const { kyutai_stt_result_free(r); }
};
using Result = std::unique_ptr<kyutai_stt_result, ResultFree>;

// Tests write a model to a temporary file with open(), which yields a context, and feed samples to
// run(). Both capture stderr, so a test can look at the messages through the log argument.
class KyutaiStt : public ::testing::Test {
 protected:
  // Puts the built-in operations of this family into its slot before the first test, for the tests
  // that go through the session.
  static void SetUpTestSuite() {
    using orvikasr::family::Slot;
    orvikasr::family::install(Slot::kyutai_stt, orvikasr::family::builtin_ops(Slot::kyutai_stt));
  }
  // Clears the cache settings here and not in the test bodies, because a failed ASSERT returns
  // early and would otherwise leave them set for the tests that follow.
  void TearDown() override {
    for (const char* v : {"ORVIKASR_KV_QUANT", "ORVIKASR_KV_QUANT_V", "ORVIKASR_KV_ON_CPU"}) unsetenv(v);
  }
  // Returns null both when the file cannot be written and when loading is refused; *log is set in
  // the second case only. A given params replaces the defaults below as a whole, so the caller has
  // to set the thread count and the GPU switch too. Every call writes to the same path.
  Ctx open(const GgufModel& m, std::string* log = nullptr, kyutai_stt_context_params* params = nullptr) {
    const auto path = dir_.path() / "kyutai.gguf";
    if (!m.write(path)) return Ctx(nullptr);
    kyutai_stt_context_params p = kyutai_stt_context_default_params();
    p.n_threads = 2;
    p.use_gpu = false;
    p.verbosity = 0;
    testing::internal::CaptureStderr();
    Ctx c(kyutai_stt_init_from_file(path.c_str(), params != nullptr ? params : &p));
    const std::string err = testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = err;
    return c;
  }
  // A null result is an ordinary outcome here, meaning that the call was refused or that no text
  // came out, so callers check it before reading any field.
  static Result run(kyutai_stt_context* c, const std::vector<float>& pcm, std::string* log = nullptr) {
    testing::internal::CaptureStderr();
    Result r(kyutai_stt_transcribe_with_probs(c, pcm.data(), static_cast<int32_t>(pcm.size())));
    const std::string err = testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = err;
    return r;
  }
  // Copies the ids out, since the array belongs to the result; a null result gives an empty list.
  static std::vector<int32_t> ids_of(const kyutai_stt_result* r) {
    return r == nullptr ? std::vector<int32_t>{} : std::vector<int32_t>(r->token_ids, r->token_ids + r->n_tokens);
  }
  brelvo::testkit::TempDir dir_;
};

TEST_F(KyutaiStt, LinearConversionKeepsTheFirstSampleAndFloorsTheLength) {
  namespace rs = orvikasr::core_resample;
  struct Case {
    int64_t n;
    int32_t rate;
    int64_t out;
  };
  // The length is n * 24000 / rate rounded down: 999 samples at 16 kHz make 1498.5, hence 1498,
  // and one sample at 48 kHz makes 0.5, hence none. The first and last outputs sit on the first
  // and last inputs, so two samples stretched to three read 0.5, 1.0, 1.5.
  for (const Case& k :
       {Case{1, 16000, 1}, Case{2, 16000, 3}, Case{999, 16000, 1498}, Case{1000, 16000, 1500}, Case{441, 44100, 240},
        Case{10, 24000, 10}, Case{1, 48000, 0}, Case{3, 48000, 1}, Case{7, 8000, 21}}) {
    // A ramp stays a ramp: output m is input position m (n - 1) / (M - 1).
    std::vector<float> ramp(static_cast<size_t>(k.n));
    // Starting at 0.5 instead of 0 means that an output left at zero cannot pass for the first
    // sample.
    for (int64_t i = 0; i < k.n; ++i) ramp[static_cast<size_t>(i)] = 0.5f + static_cast<float>(i);
    const std::vector<float> y = rs::linear(ramp.data(), k.n, k.rate, 24000);
    ASSERT_EQ(static_cast<int64_t>(y.size()), k.out) << k.n << " @ " << k.rate;
    EXPECT_EQ(rs::linear_length(k.n, k.rate, 24000), k.out);
    if (k.out == 0) continue;
    EXPECT_EQ(y[0], ramp[0]);
    // Starting at 1 also keeps a single output sample, as for 3 samples at 48 kHz, from dividing
    // by out - 1 = 0.
    for (int64_t m = 1; m < k.out; ++m) {
      const double want = 0.5 + static_cast<double>(m) * static_cast<double>(k.n - 1) / static_cast<double>(k.out - 1);
      ASSERT_NEAR(y[static_cast<size_t>(m)], want, 1e-3) << k.n << " @ " << k.rate << " sample " << m;
    }
  }
  EXPECT_TRUE(rs::linear(nullptr, 5, 16000, 24000).empty());
  EXPECT_TRUE(rs::linear(std::vector<float>(5).data(), 5, 0, 24000).empty());
}

TEST_F(KyutaiStt, CodecInputFollowsTheRateSetterAndTheSilencePrefix) {
  GgufModel m = kyutai_model();
  m.set_f32("kyutai.stt.audio_silence_prefix_seconds", 0.25f);
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  const auto pcm = audio_code_test::noise(0.1, 5, 0.4f);  // 1600 samples
  struct Case {
    int32_t rate;  // set through the setter
    size_t body;   // samples after the 6000 zeros
  };
  // The prefix is 0.25 s at the codec's 24 kHz, so 6000 zeros whatever the input rate. The 1600
  // samples become 1600 * 24000 / rate: 2400 at 16 kHz and 4800 at 8 kHz. Rates of 0 and below
  // count as 16 kHz.
  for (const Case& k : {Case{0, 2400}, Case{-5, 2400}, Case{16000, 2400}, Case{24000, 1600}, Case{8000, 4800}}) {
    kyutai_stt_set_input_sample_rate(c.get(), k.rate);
    const auto x = detail::codec_input(c.get(), pcm.data(), static_cast<int32_t>(pcm.size()));
    ASSERT_EQ(x.size(), 6000 + k.body) << k.rate;
    for (size_t i = 0; i < 6000; ++i) ASSERT_EQ(x[i], 0.0f);
    EXPECT_EQ(x[6000], pcm[0]) << k.rate;
    // At the codec's own rate the samples must pass through bit for bit, so the comparison is
    // exact.
    if (k.rate == 24000) {
      EXPECT_EQ(std::vector<float>(x.begin() + 6000, x.end()), pcm);
    }
  }
}

TEST_F(KyutaiStt, QuantiserPicksTheNearestCodeAndTheLowestOnTies) {
  struct Case {
    const char* name;
    std::vector<float> frames;  // T x 2
    std::vector<std::vector<float>> books;
    std::vector<std::vector<int32_t>> want;
  };
  // In the empty-codebook case the first stage has nothing to subtract, so the second still sees
  // (1, 2) and picks code 0, which equals it. Had the residual been cleared, code 1, the zero
  // vector, would win. In the equal-codes case all three codes lie at squared distance 0.52 from
  // (0.4, 0.4), so order alone decides.
  const std::vector<Case> cases = {
      {"one code takes every frame", {1, 2, -3, 0.5f, 0, 0}, {{0.2f, -0.1f}}, {{0, 0, 0}}},
      {"plus and minus v split on the sign",
       {1, 1, -2, -0.5f, 0.3f, 0.2f, -0.1f, -0.3f},
       {{1, 1, -1, -1}},
       {{0, 1, 0, 1}}},
      {"equal codes: the first", {0.4f, 0.4f}, {{1, 0, 1, 0, 0, 1}}, {{0}}},
      {"equidistant frame: the first", {0, 0}, {{1, 0, -1, 0}}, {{0}}},
      // The second stage sees what the first left: 3 - 2 = 1 is nearest to code 2 (1.1).
      {"an empty codebook writes 0 and leaves the residual", {1, 2}, {{}, {1, 2, 0, 0}}, {{0}, {0}}},
      {"stages work on the residual", {3, 0}, {{0, 0, 2, 0}, {-1, 0, 0, 0, 1.1f, 0}}, {{1}, {2}}},
  };
  for (const Case& k : cases) {
    // The flag selects between two search routines, which have to agree on ties as well as on
    // clear cases.
    for (bool fast : {false, true}) {
      std::vector<std::vector<int32_t>> got;
      detail::quantise_group(k.frames.data(), static_cast<int32_t>(k.frames.size() / 2), 2, k.books, fast, got);
      EXPECT_EQ(got, k.want) << k.name << (fast ? " (core search)" : "");
    }
  }
  // Both searches agree on random frames; streams are appended after earlier ones.
  std::vector<float> frames = audio_code_test::noise(0.01, 9, 4.0f);  // 160 values: 40 frames of 4
  std::vector<std::vector<float>> books;
  for (uint32_t s = 0; s < 3; ++s) books.push_back(audio_code_test::noise(0.004, 20 + s, 2.0f));  // 16 codes
  // Both lists start with a stream from earlier, which has to survive: three stages appended to it
  // make four streams. A quantiser that overwrote its output would leave three.
  std::vector<std::vector<int32_t>> a = {{7}}, b = {{7}};
  detail::quantise_group(frames.data(), 40, 4, books, false, a);
  detail::quantise_group(frames.data(), 40, 4, books, true, b);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a, b);
}

TEST_F(KyutaiStt, CodebooksInTheFileForceTheCodes) {
  GgufModel m = kyutai_model();
  // One code in the first group; +v and -v as the first stage of the second.
  const std::vector<float> v = {0.3f, -0.7f, 0.2f, 0.5f};
  // The squared distances of a residual r to v and to -v differ by 4 times their dot product, so
  // the sign of that product fixes the code: 0 for v when it is positive or zero, 1 for -v when it
  // is negative.
  std::vector<float> pm = v;
  for (float x : v) pm.push_back(-x);
  m.add_tensor("mimi.quantizer.rvq_first.vq.layers.0._codebook.embedding", {kCdim, 1}, GGML_TYPE_F32,
               std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f});
  m.add_tensor("mimi.quantizer.rvq_rest.vq.layers.0._codebook.embedding", {kCdim, 2}, GGML_TYPE_F32, pm);
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  const auto pcm = audio_code_test::noise(8 * kSamplesPerFrame16k / 16000.0, 4, 0.5f);
  std::vector<std::vector<int32_t>> streams;
  std::vector<float> first, rest;
  // The last two arguments receive the projections that the two codebook groups quantise, laid out
  // frame by frame with kCdim values each. The expected codes below are computed from them.
  ASSERT_TRUE(detail::encode(c.get(), pcm.data(), static_cast<int32_t>(pcm.size()), streams, &first, &rest));
  ASSERT_EQ(streams.size(), 3u);
  ASSERT_EQ(streams[0].size(), 8u);
  EXPECT_EQ(streams[0], std::vector<int32_t>(8, 0));
  int positive = 0;
  for (size_t f = 0; f < 8; ++f) {
    float dot = 0.0f;
    // This is the dot product of frame f's projection with v. It may use the projection directly
    // because stage 0 of the second group works before anything has been subtracted.
    for (int64_t j = 0; j < kCdim; ++j) dot += rest[f * kCdim + static_cast<size_t>(j)] * v[static_cast<size_t>(j)];
    EXPECT_EQ(streams[1][f], dot >= 0.0f ? 0 : 1) << "frame " << f << " dot " << dot;
    positive += dot >= 0.0f;
  }
  // The third stream stays within its codebook.
  for (int32_t code : streams[2]) EXPECT_TRUE(code >= 0 && code < kCodes);
  (void)positive;
}

TEST_F(KyutaiStt, CodecMatchesNumpyAndMakesOneFramePer1920Samples) {
  const GgufModel m = kyutai_model();
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  // 1920 k samples at 24 kHz give k frames; fewer than one frame's worth give none.
  for (int k : {1, 3, 8}) {
    const auto pcm = audio_code_test::noise(k * kSamplesPerFrame16k / 16000.0, 2, 0.5f);
    std::vector<std::vector<int32_t>> streams;
    ASSERT_TRUE(detail::encode(c.get(), pcm.data(), static_cast<int32_t>(pcm.size()), streams));
    ASSERT_EQ(streams.size(), 3u);
    for (const auto& s : streams) EXPECT_EQ(s.size(), static_cast<size_t>(k)) << k;
  }
  {
    // 800 samples at 16 kHz become 1200, less than the 1920 of one frame. Encoding still succeeds;
    // it just yields streams without codes.
    const auto pcm = audio_code_test::noise(0.05, 2, 0.5f);  // 1200 samples at 24 kHz
    std::vector<std::vector<int32_t>> streams;
    ASSERT_TRUE(detail::encode(c.get(), pcm.data(), static_cast<int32_t>(pcm.size()), streams));
    for (const auto& s : streams) EXPECT_TRUE(s.empty());
  }
  // The skip leaves the test here, so the frame counts above are checked on machines without numpy
  // too.
  if (!audio_code_test::python_has_numpy()) GTEST_SKIP() << "numpy is not installed";
  const auto pcm = audio_code_test::noise(11 * kSamplesPerFrame16k / 16000.0, 6, 0.5f);
  audio_code_test::write_tensors(m, dir_.path());
  audio_code_test::write_raw(dir_ / "pcm.bin", pcm);
  std::vector<std::vector<int32_t>> streams;
  std::vector<float> first, rest;
  // The windowed causal mask, and none when the switch is set (even to "0").
  for (const char* noncausal : {static_cast<const char*>(nullptr), "0"}) {
    if (noncausal != nullptr) setenv("ORVIKASR_MIMI_NONCAUSAL", noncausal, 1);
    ASSERT_TRUE(detail::encode(c.get(), pcm.data(), static_cast<int32_t>(pcm.size()), streams, &first, &rest));
    // Removed again at once, so that the switch affects this one encoding and the final one below
    // runs with the mask.
    unsetenv("ORVIKASR_MIMI_NONCAUSAL");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the reference script reads it. The window and head count repeat what kyutai_model()
    // writes into the metadata.
    std::ofstream(dir_ / "cfg.json") << "{\"heads\": 2, \"layers\": 1, \"window\": 3, \"noncausal\": "
                                     << (noncausal != nullptr ? "true" : "false") << "}";
    ASSERT_TRUE(audio_code_test::run_reference("kyutai_codec", dir_.path()));
    for (const auto& [name, got] : {std::pair{"first.bin", &first}, std::pair{"rest.bin", &rest}}) {
      const auto want_tc = audio_code_test::read_floats(dir_ / name);  // T x cdim, frame-major
      ASSERT_EQ(want_tc.size(), got->size()) << name;
      // The tolerance below scales with the reference, so a reference near zero would make the
      // comparison say little; this rules that out.
      ASSERT_GT(audio_code_test::max_abs(want_tc), 0.05f);
      EXPECT_LT(audio_code_test::max_abs_diff(got->data(), want_tc.data(), got->size()),
                2e-4f * audio_code_test::max_abs(want_tc) + 1e-5f)
          << name << (noncausal != nullptr ? " without the mask" : " with the mask");
    }
  }
  // The last pass of the loop ran without the mask. Encoding again gives streams and projections
  // that belong to one masked pass.
  ASSERT_TRUE(detail::encode(c.get(), pcm.data(), static_cast<int32_t>(pcm.size()), streams, &first, &rest));
  // The codes are the quantiser's choice on those projections.
  std::vector<std::vector<float>> books_first = {m.values("mimi.quantizer.rvq_first.vq.layers.0._codebook.embedding")};
  std::vector<std::vector<float>> books_rest;
  for (int i = 0; i < 2; ++i) {
    books_rest.push_back(m.values("mimi.quantizer.rvq_rest.vq.layers." + std::to_string(i) + "._codebook.embedding"));
  }
  std::vector<std::vector<int32_t>> want;
  // The order of the two calls is the order of the streams: one from the first group, then two
  // from the second. Each group starts from its own projection, so nothing is subtracted between
  // the calls.
  detail::quantise_group(first.data(), 11, kCdim, books_first, false, want);
  detail::quantise_group(rest.data(), 11, kCdim, books_rest, false, want);
  EXPECT_EQ(streams, want);
}

TEST_F(KyutaiStt, LmStepsMatchNumpyOverTheCache) {
  if (!audio_code_test::python_has_numpy()) GTEST_SKIP() << "numpy is not installed";
  // Random weights and two layers make the logits depend on the attention, the feed-forward parts
  // and a cache for each layer; in a chain model they would hardly count.
  const GgufModel m = kyutai_model(LmPlan{false, {}}, 2);
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  const std::vector<int32_t> text = {kInitial, 5, 0, 11, 3, 7};
  // One code per text position in each stream. The 16 in the second stream equals kCard and reads
  // the extra last row of the embedding, just as kInitial does for the text.
  const std::vector<std::vector<int32_t>> streams = {{0, 3, 15, 9, 1, 2}, {4, 4, 0, 12, 7, 16}, {1, 2, 3, 5, 8, 13}};
  std::vector<std::vector<float>> logits;
  ASSERT_TRUE(detail::lm_logits(c.get(), text, streams, logits));
  ASSERT_EQ(logits.size(), text.size());
  audio_code_test::write_tensors(m, dir_.path());
  std::string s = "{\"heads\": 2, \"layers\": 2, \"card\": 16, \"max_period\": 10000.0, \"text\": [";
  for (size_t i = 0; i < text.size(); ++i) s += (i ? "," : "") + std::to_string(text[i]);
  s += "], \"streams\": [";
  for (size_t i = 0; i < streams.size(); ++i) {
    s += i ? ",[" : "[";
    for (size_t f = 0; f < streams[i].size(); ++f) s += (f ? "," : "") + std::to_string(streams[i][f]);
    s += "]";
  }
  std::ofstream(dir_ / "cfg.json") << s << "]}";
  ASSERT_TRUE(audio_code_test::run_reference("kyutai_lm", dir_.path()));
  const auto want = audio_code_test::read_floats(dir_ / "logits.bin");
  ASSERT_EQ(want.size(), text.size() * kTextCard);
  const float scale = audio_code_test::max_abs(want);
  ASSERT_GT(scale, 0.1f);
  for (size_t f = 0; f < text.size(); ++f) {
    ASSERT_EQ(logits[f].size(), kTextCard);
    // Each step is fed one position and reads the earlier ones from the cache, so a wrong cache
    // offset or rotary position would show from the second frame on.
    EXPECT_LT(audio_code_test::max_abs_diff(logits[f].data(), want.data() + f * kTextCard, kTextCard), 3e-3f * scale)
        << "frame " << f;
  }
  // An 8-bit cache stays close to the half-precision one.
  setenv("ORVIKASR_KV_QUANT", "q8_0", 1);
  std::vector<std::vector<float>> q8;
  ASSERT_TRUE(detail::lm_logits(c.get(), text, streams, q8));
  for (size_t f = 0; f < text.size(); ++f) {
    // The 8-bit run is held against the numpy logits too, not against the first run, with a bound
    // about 17 times wider to leave room for rounding in the cache.
    EXPECT_LT(audio_code_test::max_abs_diff(q8[f].data(), want.data() + f * kTextCard, kTextCard), 5e-2f * scale);
  }
}

TEST_F(KyutaiStt, ChainTranscriptGreedyBeamSampledAndWith8BitCache) {
  Ctx c = open(kyutai_model());
  ASSERT_NE(c, nullptr);
  const auto pcm = audio_code_test::noise(8 * kSamplesPerFrame16k / 16000.0, 3, 0.3f);
  // The chain runs 12, 1, 3, 2, 4, 5 and has eight frames to do so, enough for every token in it.
  const std::vector<int32_t> want = {1, 2, 4, 5};  // the padding token 3 and token 0 are not written
  Result g = run(c.get(), pcm);
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g->text, " hello world");
  EXPECT_EQ(ids_of(g.get()), want);
  for (int i = 0; i < g->n_tokens; ++i) {
    // The chain's head puts nearly the whole probability on the successor, so a lower value here
    // means that the layers or the audio disturb it.
    EXPECT_GT(g->probs[i], 0.99f);
    EXPECT_LE(g->probs[i], 1.0f);
  }
  // Beam search over saved cache copies writes the same; every copy is released
  // when it ends, and no more than the two rounds' worth are held at once.
  for (int32_t width : {2, 3}) {
    kyutai_stt_set_beam_size(c.get(), width);
    Result b = run(c.get(), pcm);
    ASSERT_NE(b, nullptr) << width;
    EXPECT_STREQ(b->text, " hello world") << width;
    EXPECT_EQ(ids_of(b.get()), want) << width;
    // The statistics describe the run just finished. At width 3 a round may hold 3 old copies, 3
    // new ones and 1 more, so at most 7; a count left above 0 afterwards would be a copy never
    // released.
    const detail::BeamStats st = detail::last_beam(c.get());
    EXPECT_EQ(st.in_use_after, 0);
    EXPECT_GE(st.peak_in_use, width);
    EXPECT_LE(st.peak_in_use, 2 * width + 1);
    EXPECT_LE(st.slots, 2 * width + 1);
  }
  // Width 0 or 1 is the greedy path again.
  kyutai_stt_set_beam_size(c.get(), 0);
  Result back = run(c.get(), pcm);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ids_of(back.get()), want);
  // An 8-bit cache (and a full-precision value cache beside it), and a cache on the CPU backend.
  for (const auto& [var, value] : {std::pair{"ORVIKASR_KV_QUANT", "q8_0"}, std::pair{"ORVIKASR_KV_QUANT_V", "f32"},
                                   std::pair{"ORVIKASR_KV_ON_CPU", "00"}}) {
    // The settings add up: the second pass runs with both cache types set and the third with all
    // three variables. They also stay in force for the sampled context below, until TearDown
    // clears them.
    setenv(var, value, 1);
    Result q = run(c.get(), pcm);
    ASSERT_NE(q, nullptr) << var;
    EXPECT_STREQ(q->text, " hello world") << var << "=" << value;
  }
  // Sampling at a temperature follows a chain this sharp too.
  kyutai_stt_context_params p = kyutai_stt_context_default_params();
  p.n_threads = 2;
  p.use_gpu = false;
  p.verbosity = 0;
  // A temperature above 0 turns on sampling, so the token is drawn and not simply the highest. The
  // text is still certain enough to compare, because the successor holds almost all the
  // probability.
  p.temperature = 0.7f;
  Ctx sampled = open(kyutai_model(), nullptr, &p);
  ASSERT_NE(sampled, nullptr);
  Result s = run(sampled.get(), pcm);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->text, " hello world");
}

TEST_F(KyutaiStt, FramesBoundTheTranscriptAndPaddingAloneIsNoResult) {
  struct Case {
    std::vector<int32_t> chain;
    int frames;  // codec frames of the input (0: shorter than one)
    int32_t beam;
    const char* text;  // null: no result
  };
  // One text token is decoded per frame, so three frames reach 1, 3, 2 and stop before "wor". In
  // the last case four tokens fill four of the five frames, and the fifth adds no text.
  const std::vector<Case> cases = {
      {{kInitial, 1, 3, 2, 4, 5}, 3, 1, " hello"},  // token 1, padding, token 2
      {{kInitial, 1, 3, 2, 4, 5}, 3, 3, " hello"},
      {{kInitial, 3, 0}, 6, 1, nullptr},  // padding only
      {{kInitial, 1, 2}, 0, 1, nullptr},  // no frame: nothing written
      {{kInitial, 1, 2}, 0, 2, " hel"},   // the beam keeps the first token of its prefill
      {{kInitial, 6, 7, 11, 8}, 5, 1, " it speaks!x"},
  };
  for (const Case& k : cases) {
    Ctx c = open(kyutai_model(LmPlan{true, k.chain}));
    ASSERT_NE(c, nullptr);
    kyutai_stt_set_beam_size(c.get(), k.beam);
    // For 0 frames the input is 0.03 s, 720 samples at 24 kHz: not empty, yet too short for a
    // frame.
    const double seconds = k.frames > 0 ? k.frames * kSamplesPerFrame16k / 16000.0 : 0.03;
    Result r = run(c.get(), audio_code_test::noise(seconds, 8, 0.3f));
    if (k.text == nullptr) {
      EXPECT_EQ(r, nullptr) << k.frames << " frames, beam " << k.beam;
      continue;
    }
    ASSERT_NE(r, nullptr) << k.frames << " frames, beam " << k.beam;
    EXPECT_STREQ(r->text, k.text) << k.frames << " frames, beam " << k.beam;
  }
}

TEST_F(KyutaiStt, TokenTextsAndSetters) {
  Ctx c = open(kyutai_model());
  ASSERT_NE(c, nullptr);
  // The piece comes back raw, with its word mark; turning the mark into a space belongs to the
  // transcript.
  EXPECT_STREQ(kyutai_stt_token_text(c.get(), 1), "\xe2\x96\x81hel");
  // Null and the empty string mean different things: id 12 is a valid token without a piece, while
  // id 13 lies outside the vocabulary.
  EXPECT_STREQ(kyutai_stt_token_text(c.get(), kInitial), "");  // the list holds text_card pieces
  EXPECT_EQ(kyutai_stt_token_text(c.get(), kInitial + 1), nullptr);
  EXPECT_EQ(kyutai_stt_token_text(c.get(), -1), nullptr);
  EXPECT_EQ(kyutai_stt_token_text(nullptr, 1), nullptr);
  kyutai_stt_set_beam_size(nullptr, 3);
  kyutai_stt_set_input_sample_rate(nullptr, 8000);
  kyutai_stt_free(nullptr);
  kyutai_stt_result_free(nullptr);
  const float one = 0.5f;
  EXPECT_EQ(kyutai_stt_transcribe_with_probs(c.get(), nullptr, 10), nullptr);
  EXPECT_EQ(kyutai_stt_transcribe_with_probs(c.get(), &one, 0), nullptr);
  EXPECT_EQ(kyutai_stt_transcribe_with_probs(nullptr, &one, 1), nullptr);
  // A rate that would stretch a short input past an hour is refused, not allocated.
  kyutai_stt_set_input_sample_rate(c.get(), 1);
  std::string log;
  // 4000 samples at 1 Hz last 4000 s, over the limit of 3600, and would become 96 million samples
  // at 24 kHz.
  EXPECT_EQ(run(c.get(), std::vector<float>(4000, 0.1f), &log), nullptr);
  EXPECT_NE(log.find("at most 3600 s"), std::string::npos) << log;
  kyutai_stt_set_input_sample_rate(c.get(), 16000);
  // A longer list: the extra pieces are ignored, the initial token gets its own.
  GgufModel longer = kyutai_model();
  std::vector<std::string> t = pieces();
  // The list grows to 14 entries while text_card stays 12, so position 12 names the initial token
  // and position 13 is out of range.
  t.insert(t.end(), {"<init>", "<extra>"});
  longer.set_str_array("tokenizer.ggml.tokens", t);
  Ctx l = open(longer);
  ASSERT_NE(l, nullptr);
  EXPECT_STREQ(kyutai_stt_token_text(l.get(), kInitial), "<init>");
  EXPECT_EQ(kyutai_stt_token_text(l.get(), kInitial + 1), nullptr);
  // No path, a missing file.
  EXPECT_EQ(kyutai_stt_init_from_file(nullptr, nullptr), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(kyutai_stt_init_from_file((dir_.path() / "absent.gguf").c_str(), nullptr), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kyutai_stt: failed to open"), std::string::npos) << err;
}

TEST_F(KyutaiStt, PlantedProbeTellsSpeechFromSilence) {
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("speech for the codec", dir_.path());
  if (speech.empty()) GTEST_SKIP() << "espeak-ng is not available";
  const std::vector<float> silence(speech.size(), 0.0f);
  // The semantic projections of silence and speech through the same codec.
  std::vector<float> quiet, spoken;
  int32_t frames = 0;
  {
    // This first model serves to measure the projections. The second one below has the same seed
    // and adds the same codec tensors before any language model tensor, so its projections are the
    // same and a codebook made from these fits it.
    Ctx c = open(kyutai_model());
    ASSERT_NE(c, nullptr);
    std::vector<std::vector<int32_t>> streams;
    ASSERT_TRUE(detail::encode(c.get(), silence.data(), static_cast<int32_t>(silence.size()), streams, &quiet));
    ASSERT_TRUE(detail::encode(c.get(), speech.data(), static_cast<int32_t>(speech.size()), streams, &spoken));
    frames = static_cast<int32_t>(streams[0].size());
  }
  ASSERT_GE(frames, 4);
  // Silence settles after the first frames (the causal padding differs from
  // the biases' constant); its projections from there on are all alike.
  const auto frame = [](const std::vector<float>& v, int32_t f) {
    return std::vector<float>(v.begin() + f * kCdim, v.begin() + (f + 1) * kCdim);
  };
  // Walks back from the last frame while the frame before still equals the last one. With 10
  // frames that are alike from frame 3 on, it stops at 3.
  int32_t settled = frames - 1;
  while (settled > 0 && audio_code_test::max_abs_diff(quiet.data() + (settled - 1) * kCdim,
                                                      quiet.data() + (frames - 1) * kCdim, kCdim) < 1e-5f) {
    --settled;
  }
  // At least three frames must be alike, or the equality could be chance and the silence might
  // still be drifting.
  ASSERT_LT(settled, frames - 2) << "silence never settles";
  // The probe's code is settled + 1, and it must stay below kCard to be an ordinary code of the
  // stream.
  ASSERT_LE(settled + 1, static_cast<int32_t>(kCard) - 1);
  int32_t loud = -1;
  float most = 0.0f;
  // Searching from the settled part on compares speech with steady silence, so the padding at the
  // start cannot pass for loudness.
  for (int32_t f = std::max(settled, 1); f < frames; ++f) {
    const float d = audio_code_test::max_abs_diff(spoken.data() + f * kCdim, quiet.data() + f * kCdim, kCdim);
    if (d > most) {
      most = d;
      loud = f;
    }
  }
  ASSERT_GT(most, 1e-3f) << "the codec lost the speech";
  // The probe: one code per distinct silence projection, and one more for
  // the loudest speech frame, which lights a unit no token lights; the head
  // turns that unit into token 7.
  std::vector<float> book;
  // If silence settles at frame 3, codes 0 to 3 hold its projections and code 4 the speech frame.
  // Silence then finds its own projection at a distance of about zero in every frame and never
  // picks the probe's code.
  for (int32_t f = 0; f <= settled; ++f) {
    const std::vector<float> q = frame(quiet, f);
    book.insert(book.end(), q.begin(), q.end());
  }
  const std::vector<float> l = frame(spoken, loud);
  book.insert(book.end(), l.begin(), l.end());
  LmPlan plan{true, {kInitial, 1, 3, 2, 4, 5}};
  // The last unit of the model width is used because the chain's tokens leave it dark; a unit
  // shared with a token would fire on text instead of sound.
  plan.probe_unit = static_cast<int32_t>(kD) - 1;
  plan.probe_code = settled + 1;
  GgufModel m = kyutai_model(plan);
  // Replaces the codebook that kyutai_model() filled at random. Its shape has to count settled + 1
  // silence codes and the probe, hence settled + 2.
  m.add_tensor("mimi.quantizer.rvq_first.vq.layers.0._codebook.embedding", {kCdim, settled + 2}, GGML_TYPE_F32, book);
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  Result s = run(c.get(), silence);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->text, " hello world");
  Result v = run(c.get(), speech);
  ASSERT_NE(v, nullptr);
  // Only the presence of token 7 is checked: which frames pick the probe's code depends on the
  // synthesised voice, and the tokens after it depend on where it fires.
  EXPECT_NE(std::string(v->text).find(" speaks"), std::string::npos) << v->text;
}

TEST_F(KyutaiStt, RefusesFilesNoGraphCanRun) {
  using orvikasr_testkit::SemanticEdit;
  const GgufModel base = kyutai_model();
  // The values are chosen to contradict the tensors or the arithmetic: 3 heads do not divide a
  // width of 64 or 8, 64 heads leave one value per head, 4 streams need an embedding the file
  // lacks, and text_card 13 asks for 14 embedding rows where there are 13.
  std::vector<SemanticEdit> table = orvikasr_testkit::join({
      orvikasr_testkit::retyped(base, {"lm.out_norm.alpha", "lm.transformer.layers.0.norm2.alpha",
                                       "mimi.enc_tfm.layers.0.norm1.weight", "mimi.encoder.model.4.blk1.bias"}),
      orvikasr_testkit::retyped(base, {"mimi.quantizer.rvq_rest.vq.layers.1._codebook.embedding"}, {GGML_TYPE_F16}),
      orvikasr_testkit::bad_rope_theta("kyutai.max_period"),
      orvikasr_testkit::bad_layer_count("kyutai.num_layers"),
      orvikasr_testkit::u32_values("kyutai.n_q", {4, 40}),
      orvikasr_testkit::u32_values("kyutai.num_heads", {3, 64}),
      orvikasr_testkit::u32_values("kyutai.mimi.encoder_num_heads", {3}),
      orvikasr_testkit::u32_values("kyutai.text_card", {13}),
      orvikasr_testkit::f32_values("kyutai.mimi.frame_rate", {0.0f, -12.5f}),
  });
  struct Reshape {
    const char* name;
    std::vector<int64_t> shape;
  };
  // Most shapes miss by one row or column, the kind of error that a rough size check lets through.
  // The qkv matrix with 2 * kC has room for two of its three parts.
  for (const Reshape& r : {Reshape{"lm.emb.1.weight", {kD, kCard}}, Reshape{"lm.text_emb.weight", {kD, kTextCard}},
                           Reshape{"lm.text_linear.weight", {kD, kTextCard + 1}},
                           Reshape{"mimi.quantizer.rvq_first.vq.layers.0._codebook.embedding", {kCdim + 1, kCodes}},
                           Reshape{"mimi.encoder.model.4.blk1.weight", {3, kC0 + 1, kC0 / 2}},
                           Reshape{"mimi.encoder.model.14.conv2.weight", {3, kC0, kC + 2}},
                           Reshape{"lm.transformer.layers.0.gating_in_w", {kD, 2 * kH + 1}},
                           Reshape{"mimi.enc_tfm.layers.0.attn.qkv_w", {kC, 2 * kC}}}) {
    const std::string name = r.name;
    const std::vector<int64_t> shape = r.shape;
    // The edit runs long after this loop, so the lambda keeps its own copies of the name and the
    // shape; references to these locals would dangle.
    table.push_back({"reshaped " + name, [name, shape](GgufModel& m) { m.reshape_tensor(name, shape); }, name});
  }
  for (const char* name : {"mimi.encoder.model.6.conv2.weight", "lm.transformer.layers.0.gating_out_w",
                           "mimi.quantizer.rvq_rest.vq.layers.1._codebook.embedding", "lm.emb.2.weight",
                           "mimi.enc_tfm.layers.0.ffn_up_w", "mimi.downsample.conv3.weight"}) {
    const std::string n = name;
    table.push_back({"missing " + n, [n](GgufModel& m) { m.drop_tensor(n); }, n});
  }
  orvikasr_testkit::expect_edits_refused(
      base, table, [&](const orvikasr_testkit::GgufModel& m, std::string* log) { return open(m, log); });
  // Optional tensors may be left out, and keys whose defaults fit the file.
  GgufModel lean = base;
  // These are optional: the model must load without them and still give the same transcript.
  for (const char* n : {"mimi.enc_tfm.layers.0.ls1", "mimi.enc_tfm.layers.0.norm1.bias",
                        "mimi.encoder.model.0.conv2.bias", "mimi.quantizer.rvq_rest.output_proj.weight"}) {
    lean.drop_tensor(n);
  }
  // The defaults have to agree with the file. The padding id is the telling one: the chain passes
  // through token 3, so a different default would write "<pad>" into the text checked below.
  for (const char* k : {"kyutai.mimi.sample_rate", "kyutai.mimi.frame_rate", "kyutai.languages", "kyutai.context",
                        "kyutai.max_period", "kyutai.existing_text_padding_id", "kyutai.stt.audio_delay_seconds"}) {
    lean.drop_key(k);
  }
  Ctx ok = open(lean);
  ASSERT_NE(ok, nullptr);
  Result r = run(ok.get(), audio_code_test::noise(8 * kSamplesPerFrame16k / 16000.0, 3, 0.3f));
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, " hello world");
  // The kit's sweep: refused or run, never an abort.
  for (const SemanticEdit& e : orvikasr_testkit::kit_edits(base)) {
    // Every edit starts from a fresh copy of the base, so the damage does not pile up. The result
    // of the run is ignored, since after such an edit either outcome is acceptable as long as the
    // call returns.
    GgufModel m = base;
    e.apply(m);
    Ctx c = open(m);
    if (c == nullptr) continue;
    run(c.get(), audio_code_test::noise(0.2));
  }
}

TEST_F(KyutaiStt, TranscribesThroughTheSessionUnderEveryName) {
  // The session opens the model from a path, so the file is written here directly and not through
  // open().
  const auto path = dir_.path() / "kyutai-stt-tiny.gguf";
  ASSERT_TRUE(kyutai_model().write(path));
  const auto pcm = audio_code_test::noise(8 * kSamplesPerFrame16k / 16000.0, 3, 0.3f);
  for (const char* backend : {"kyutai-stt", "kyutai", "moshi-stt", "kyutai-stt-2.6b"}) {
    const orvikasr_testkit::SessionRun run = orvikasr_testkit::transcribe_once(path, backend, pcm);
    // The transcript keeps the space of its first word start.
    const size_t first = run.text.find_first_not_of(' ');
    // Leading spaces are cut off before comparing. For an empty transcript the search finds
    // nothing, and starting at 0 then lets the check fail normally where substr would throw.
    EXPECT_EQ(run.text.substr(first == std::string::npos ? 0 : first), "hello world") << backend << run.log;
    EXPECT_EQ(run.words, 2) << backend;
  }
}

// The family through the session at every thread count and with the
// activation recorder on.
class KyutaiSttThreads : public KyutaiStt {};

TEST_F(KyutaiSttThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  const std::filesystem::path path = dir_ / "threads.gguf";
  ASSERT_TRUE(kyutai_model().write(path));
  const std::vector<float> pcm = audio_code_test::noise(8 * kSamplesPerFrame16k / 16000.0, 3, 0.3f);
  // The comparison is for equal bits, not for closeness: floating-point sums depend on their
  // order, so a split of the work that changes the order with the thread count would show here.
  thread_table::expect_session_same_bits(path.string(), "kyutai-stt", pcm);
}

}  // namespace kyutai_stt_test
