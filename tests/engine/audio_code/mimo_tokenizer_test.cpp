// The MiMo audio tokenizer: the resampler, the log-mel front end and the
// encoder against numpy, the code layout and rate, the quantiser's choices
// and the refusals of files no graph can run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio_code_io.hpp"
#include "core/audio/resample.h"
#include "core/kernels/rvq.h"
#include "engine/kit/capped_child.hpp"
#include "engine/kit/edit_refusals.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/speech.hpp"
#include "families/mimo_asr/mimo_tokenizer.h"
#include "testkit/testkit.hpp"

namespace mimo_tokenizer_test {

using audio_code_test::MimoTokShape;
using orvikasr_testkit::GgufModel;

// Lets a unique_ptr release a tokenizer context through the library's own free function. Code
// arrays returned by encode have a different owner rule: they are released with std::free, which
// is why Codes carries that function as its deleter.
struct Free {
  void operator()(mimo_tokenizer_context* c) const { mimo_tokenizer_free(c); }
};
using Ctx = std::unique_ptr<mimo_tokenizer_context, Free>;
using Codes = std::unique_ptr<int32_t, decltype(&std::free)>;

// Fixture for the tests that need a model on disk. It writes an in-memory GGUF to a temporary
// directory, opens it on the CPU with two threads, and can hand back whatever the library printed
// to stderr.
class MimoTokenizer : public ::testing::Test {
 protected:
  // Each call overwrites the same tok.gguf. A failed write returns an empty handle and leaves log
  // untouched. Stderr is captured around the init call, and gtest allows one stderr capture at a
  // time, so do not call this inside another capture.
  Ctx open(const GgufModel& m, std::string* log = nullptr, int verbosity = 0) {
    const auto path = dir_.path() / "tok.gguf";
    if (!m.write(path)) return Ctx(nullptr);
    mimo_tokenizer_context_params p = mimo_tokenizer_context_default_params();
    p.n_threads = 2;
    p.use_gpu = false;
    // The default of 0 is passed explicitly because the library's own default verbosity is 1,
    // which would add load messages to the captured log.
    p.verbosity = verbosity;
    testing::internal::CaptureStderr();
    Ctx c(mimo_tokenizer_init_from_file(path.c_str(), p));
    const std::string err = testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = err;
    return c;
  }
  // Codes come back as one flat array, frame after frame with eight stages each, so stage s of
  // frame t sits at t * 8 + s. The sample count is narrowed to int for the C interface. Like open,
  // this holds the stderr capture for the length of the call.
  static Codes encode(mimo_tokenizer_context* c, const std::vector<float>& pcm, int& frames,
                      std::string* log = nullptr) {
    testing::internal::CaptureStderr();
    Codes r(mimo_tokenizer_encode_pcm16k(c, pcm.data(), static_cast<int>(pcm.size()), &frames), &std::free);
    const std::string err = testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = err;
    return r;
  }
  // A new fixture object is built for each test, so tests do not see each other's files. Contexts
  // are locals of the test bodies and are therefore freed before this directory goes away.
  brelvo::testkit::TempDir dir_;
};

// 16000 to 24000 reduces to 3/2: raise the rate by three, then keep every second sample. The
// filter has 2 * 18 + 1 = 37 taps. Its sum is 3 rather than 1 because two of every three samples
// on the raised grid are zeros, and the gain makes up for them.
TEST(Resampler, FilterConstantsAt24k) {
  const auto f = orvikasr::core_resample::design(16000, 24000);
  EXPECT_EQ(f.up, 3);
  EXPECT_EQ(f.down, 2);
  EXPECT_EQ(f.centre, 18);
  ASSERT_EQ(f.taps.size(), 37u);
  double total = 0.0;
  for (float t : f.taps) total += t;
  EXPECT_NEAR(total, 3.0, 1e-5);
  // The three polyphase branches each pass a constant almost unchanged.
  const double want[3] = {0.9995, 1.0002, 1.0002};
  for (int b = 0; b < 3; ++b) {
    double s = 0.0;
    // Branch b uses every third tap starting at b: 13 taps for branch 0 and 12 each for branches 1
    // and 2. These are the taps that meet real input samples at one output phase, so each branch
    // must sum to about 1 by itself.
    for (size_t k = static_cast<size_t>(b); k < f.taps.size(); k += 3) s += f.taps[k];
    EXPECT_NEAR(s, want[b], 2e-4) << "branch " << b;
  }
  // Symmetric about the centre.
  for (size_t k = 0; k < 18; ++k) EXPECT_NEAR(f.taps[k], f.taps[36 - k], 1e-6f);
}

TEST(Resampler, OutputLengths) {
  struct Case {
    int64_t n;
    int32_t from, to;
    int64_t want;
  };
  // The expected length is n * to / from rounded up: 7 samples give 10.5 and so 11, and a single
  // sample gives 1.5 and so 2. Equal rates keep the length, and zero samples give zero.
  const Case cases[] = {{1, 16000, 24000, 2},  {160, 16000, 24000, 240}, {16000, 16000, 24000, 24000},
                        {7, 16000, 24000, 11}, {5, 16000, 16000, 5},     {3, 24000, 16000, 2},
                        {0, 16000, 24000, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(orvikasr::core_resample::output_length(c.n, c.from, c.to), c.want) << c.n;
    // At least one element is allocated so that the n = 0 case passes a real pointer. Its empty
    // result then comes from the count, while the null pointer is tried separately after the loop.
    std::vector<float> x(static_cast<size_t>(std::max<int64_t>(c.n, 1)), 0.5f);
    const auto y = orvikasr::core_resample::resample(x.data(), c.n, c.from, c.to);
    EXPECT_EQ(static_cast<int64_t>(y.size()), c.want) << c.n;
  }
  EXPECT_TRUE(orvikasr::core_resample::resample(nullptr, 10, 16000, 24000).empty());
}

TEST(Resampler, ConstantInputAndEdges) {
  const std::vector<float> ones(100, 1.0f);
  const auto y = orvikasr::core_resample::resample(ones.data(), 100, 16000, 24000);
  ASSERT_EQ(y.size(), 150u);
  // The filter reaches 18 steps to each side on the 48 kHz grid, which is 9 output samples.
  // Leaving out 10 at each end keeps the check to outputs whose taps all fall on real input.
  for (size_t l = 10; l + 10 < y.size(); ++l) EXPECT_NEAR(y[l], 1.0f, 1e-3f) << l;
  // The last output, index 149, lies at step 298 on the raised grid, just past the final input at
  // step 297. Taps reaching further find no signal, so the constant drops to about 0.69 instead of
  // staying at 1.
  EXPECT_NEAR(y.back(), 0.69f, 0.02f);
  // Equal rates copy the samples as they are.
  const std::vector<float> x = {0.1f, -0.2f, 0.3f};
  EXPECT_EQ(orvikasr::core_resample::resample(x.data(), 3, 16000, 16000), x);
}

TEST(Resampler, MatchesNumpy) {
  if (!audio_code_test::python_has_numpy()) GTEST_SKIP() << "numpy is not installed";
  brelvo::testkit::TempDir dir;
  // The reference script and the C++ code must see identical samples, so the noise is made once
  // here and handed over as a raw file. 0.02 s is 320 samples in and 480 out.
  const auto pcm = audio_code_test::noise(0.02, 3, 0.5f);
  audio_code_test::write_raw(dir / "pcm.bin", pcm);
  ASSERT_TRUE(audio_code_test::run_reference("resample", dir.path()));
  const auto want = audio_code_test::read_floats(dir / "out.bin");
  const auto got = orvikasr::core_resample::resample(pcm.data(), static_cast<int64_t>(pcm.size()), 16000, 24000);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_LT(audio_code_test::max_abs_diff(got.data(), want.data(), got.size()), 1e-5f);
}

TEST_F(MimoTokenizer, LogMelMatchesNumpyAndFrameCounts) {
  Ctx c = open(audio_code_test::mimo_tokenizer_model());
  ASSERT_NE(c, nullptr);
  struct Case {
    size_t n;
    int frames;
  };
  // The counts follow from resampling to 24 kHz and taking one frame per 240 samples plus one. For
  // example, 3211 samples become 4817, which holds 20 whole steps and gives 21 frames; one sample
  // becomes 2 and still gives 1 frame.
  for (const Case& k : {Case{1, 1}, Case{160, 2}, Case{16000, 101}, Case{3211, 21}}) {
    const auto pcm = audio_code_test::noise(static_cast<double>(k.n) / 16000.0, 11, 0.4f);
    int T = 0;
    const auto mel = orvikasr::mimo_tokenizer_detail::log_mel(c.get(), pcm.data(), static_cast<int>(pcm.size()), T);
    EXPECT_EQ(T, k.frames) << k.n;
    EXPECT_EQ(mel.size(), static_cast<size_t>(128 * T));
  }
  // Silence is the floor everywhere.
  const std::vector<float> zeros(800, 0.0f);
  int T = 0;
  const auto mel0 = orvikasr::mimo_tokenizer_detail::log_mel(c.get(), zeros.data(), 800, T);
  // Silence has no energy in any band, so each value is the logarithm of the 1e-7 floor, about
  // -16.12. Without a floor the logarithm of zero would be minus infinity.
  for (float v : mel0) ASSERT_NEAR(v, std::log(1e-7f), 1e-4f);
  // The skip comes this late on purpose of order: the frame counts and the silence floor above
  // need no numpy and are checked on machines without it.
  if (!audio_code_test::python_has_numpy()) GTEST_SKIP() << "numpy is not installed";
  auto pcm = audio_code_test::tone(0.25, 440.0);
  const auto n = audio_code_test::noise(0.25, 5, 0.05f);
  // Weak noise is laid over the tone so that bands away from 440 Hz also carry some energy and
  // take part in the comparison.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] += n[i];
  brelvo::testkit::TempDir dir;
  audio_code_test::write_raw(dir / "pcm.bin", pcm);
  std::ofstream(dir / "rate.txt") << 24000;
  ASSERT_TRUE(audio_code_test::run_reference("mel", dir.path()));
  const auto want = audio_code_test::read_floats(dir / "mel.bin");
  const auto got = orvikasr::mimo_tokenizer_detail::log_mel(c.get(), pcm.data(), static_cast<int>(pcm.size()), T);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(T, 26);
  float worst = 0.0f;
  for (size_t i = 0; i < got.size(); ++i) {
    // Log values: compare absolutely where the band holds energy.
    if (want[i] > -10.0f) worst = std::max(worst, std::abs(got[i] - want[i]));
  }
  EXPECT_LT(worst, 5e-3f);
}

TEST_F(MimoTokenizer, EncoderMatchesNumpy) {
  if (!audio_code_test::python_has_numpy()) GTEST_SKIP() << "numpy is not installed";
  const GgufModel m = audio_code_test::mimo_tokenizer_model();
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  brelvo::testkit::TempDir dir;
  // 0.1 s: 11 mel frames, 6 encoder frames (even: no pooling pad); 0.11 s: 12, 6 ... and an odd count.
  for (double seconds : {0.1, 0.125}) {
    // At 0.125 s there are 2000 samples, 3000 after resampling, 13 mel frames and 7 encoder
    // frames. Seven is odd, so this duration exercises the padding before frames are pooled in
    // pairs, which 0.1 s does not.
    const auto pcm = audio_code_test::noise(seconds, 9, 0.5f);
    audio_code_test::write_tensors(m, dir.path());
    audio_code_test::write_raw(dir / "pcm.bin", pcm);
    std::ofstream(dir / "cfg.json") << "{\"layers\": 4, \"heads\": 2}";
    ASSERT_TRUE(audio_code_test::run_reference("mimo_enc", dir.path()));
    const auto want = audio_code_test::read_floats(dir / "feats.bin");
    int P = 0;
    const auto got =
        orvikasr::mimo_tokenizer_detail::pooled_features(c.get(), pcm.data(), static_cast<int>(pcm.size()), P);
    ASSERT_EQ(got.size(), want.size()) << seconds;
    // P counts pooled frames, and each holds 8 features, the width of the small test model.
    EXPECT_EQ(static_cast<size_t>(P) * 8, got.size());
    // The bound is relative when the reference peaks above 1 and absolute otherwise, so small
    // features do not demand more precision than float arithmetic gives.
    EXPECT_LT(audio_code_test::max_abs_diff(got.data(), want.data(), got.size()),
              2e-3f * std::max(1.0f, audio_code_test::max_abs(want)))
        << seconds;
  }
}

TEST_F(MimoTokenizer, OneSecondGives26FramesOf8CodesIdenticalOnRepeat) {
  Ctx c = open(audio_code_test::mimo_tokenizer_model());
  ASSERT_NE(c, nullptr);
  const auto pcm = audio_code_test::noise(1.0, 13, 0.3f);
  int f1 = -1, f2 = -1;
  Codes a = encode(c.get(), pcm, f1);
  Codes b = encode(c.get(), pcm, f2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // One second gives 101 mel frames, halved with rounding up to 51 encoder frames and again to 26
  // code frames.
  EXPECT_EQ(f1, 26);
  EXPECT_EQ(f2, 26);
  for (int i = 0; i < 26 * 8; ++i) {
    ASSERT_EQ(a.get()[i], b.get()[i]) << i;
    ASSERT_GE(a.get()[i], 0);
    // The test codebooks have 16 entries, so valid codes run from 0 to 15.
    ASSERT_LT(a.get()[i], 16);
  }
  // A single sample still makes one code frame; the frame-count pointer may be null.
  const std::vector<float> one = {0.25f};
  int f = -1;
  // The sample becomes 2 at 24 kHz, then 1 mel frame and 1 encoder frame, which is padded to fill
  // its pooling pair.
  Codes single = encode(c.get(), one, f);
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(f, 1);
  Codes no_count(mimo_tokenizer_encode_pcm16k(c.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), &std::free);
  EXPECT_NE(no_count, nullptr);
}

TEST_F(MimoTokenizer, SpeechAndSilenceGiveDifferentCodes) {
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello world", dir_.path());
  // More than 8000 samples means over half a second of speech at 16 kHz, enough frames to compare
  // neighbours. A failure here points at the external speech tools, not at the tokenizer.
  ASSERT_GT(speech.size(), 8000u) << "espeak-ng or sox failed";
  const std::vector<float> silence(speech.size(), 0.0f);
  // On the CPU, and with use_gpu on a machine whose fallback is a second CPU backend.
  for (bool use_gpu : {false, true}) {
    const auto path = dir_.path() / "tok.gguf";
    ASSERT_TRUE(audio_code_test::mimo_tokenizer_model().write(path));
    // The context is opened by hand because the fixture's open fixes use_gpu to false.
    mimo_tokenizer_context_params p = mimo_tokenizer_context_default_params();
    p.n_threads = 2;
    p.use_gpu = use_gpu;
    p.verbosity = 0;
    Ctx c(mimo_tokenizer_init_from_file(path.c_str(), p));
    ASSERT_NE(c, nullptr);
    int fs = 0, fz = 0;
    Codes a = encode(c.get(), speech, fs);
    Codes z = encode(c.get(), silence, fz);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(z, nullptr);
    // Speech and silence have the same sample count, so the frame counts must agree before the
    // codes can be compared position by position.
    ASSERT_EQ(fs, fz);
    // Silence is the same frame throughout (apart from the padded edges); speech varies.
    int differ = 0, silence_changes = 0, speech_changes = 0;
    for (int t = 0; t < fs; ++t) {
      for (int s = 0; s < 8; ++s) {
        differ += a.get()[t * 8 + s] != z.get()[t * 8 + s] ? 1 : 0;
        // Frames near either end are affected by padding. With fs = 26, t runs from 3 to 23 and is
        // compared with t - 1, so frames 0, 1, 24 and 25 are never read here.
        if (t > 2 && t + 2 < fs) {
          silence_changes += z.get()[t * 8 + s] != z.get()[(t - 1) * 8 + s] ? 1 : 0;
          speech_changes += a.get()[t * 8 + s] != a.get()[(t - 1) * 8 + s] ? 1 : 0;
        }
      }
    }
    // There are 8 * fs codes, so this asks for more than one differing stage per frame on average,
    // not just a few stray differences.
    EXPECT_GT(differ, fs) << use_gpu;
    EXPECT_EQ(silence_changes, 0) << use_gpu;
    EXPECT_GT(speech_changes, 0) << use_gpu;
  }
}

TEST_F(MimoTokenizer, CodesAreTheEuclideanRvqOfTheFeatures) {
  // The same shape object builds the model and supplies the feature width and codebook size used
  // below, so the brute-force search stays in step with the file.
  const MimoTokShape shape;
  const GgufModel m = audio_code_test::mimo_tokenizer_model(shape);
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  const auto pcm = audio_code_test::noise(0.3, 17, 0.3f);
  int P = 0;
  const auto feats =
      orvikasr::mimo_tokenizer_detail::pooled_features(c.get(), pcm.data(), static_cast<int>(pcm.size()), P);
  ASSERT_GT(P, 0);
  int F = 0;
  Codes codes = encode(c.get(), pcm, F);
  ASSERT_NE(codes, nullptr);
  ASSERT_EQ(F, P);
  // The nearest code at every stage, by brute force on the residual.
  for (int t = 0; t < P; ++t) {
    // The residual starts as the whole feature vector of frame t. It is kept in double so that
    // rounding in the check stays well below that of the code under test.
    std::vector<double> r(feats.begin() + t * shape.d, feats.begin() + (t + 1) * shape.d);
    for (uint32_t s = 0; s < 8; ++s) {
      const auto book = m.values("encoder.quant.vq.layers." + std::to_string(s) + "._codebook.embed");
      int best = 0;
      double best_d = 1e300;
      for (int k = 0; k < shape.codes; ++k) {
        double d = 0.0;
        for (int64_t j = 0; j < shape.d; ++j) d += std::pow(r[j] - book[k * shape.d + j], 2);
        // A later entry must be closer by more than 1e-9 to replace the current one, so equal
        // distances keep the lowest index, the same tie rule the quantiser follows.
        if (d < best_d - 1e-9) best_d = d, best = k;
      }
      ASSERT_EQ(codes.get()[t * 8 + s], best) << "frame " << t << " stage " << s;
      // The chosen entry is subtracted before the next stage, which encodes what is left. An error
      // in an early stage would thus alter the input of every later one, which is why the test
      // stops at the first mismatch.
      for (int64_t j = 0; j < shape.d; ++j) r[j] -= book[best * shape.d + j];
    }
  }
}

TEST(MimoRvq, TiesPickTheLowestIndex) {
  // Codes 1 and 2 are the same vector; code 3 is the mirror of the input: 1 wins.
  const float book[] = {5, 5, 1, 0, 1, 0, -1, 0};
  // Squared lengths of the four codes, for example 5 * 5 + 5 * 5 = 50 for code 0. They must match
  // the book, as they are the part of a squared Euclidean distance that depends on the code alone.
  const float norm[] = {50, 1, 1, 1};
  const orvikasr::core_rvq::Codebook cb{book, norm, 4, 2};
  // Two frames of width 2. The first matches codes 1 and 2 exactly; the second is 0.01 + 0.01 =
  // 0.02 away from both, so the tie is tried at zero and at nonzero distance.
  const float x[] = {1, 0, 0.9f, 0.1f};
  int codes[2] = {-1, -1};
  ASSERT_TRUE(orvikasr::core_rvq::encode_euclidean(x, 2, 2, &cb, 1, codes));
  EXPECT_EQ(codes[0], 1);
  EXPECT_EQ(codes[1], 1);
  // Equidistant from codes 1 (1, 0) and 3 (-1, 0): the lower one.
  const float mid[] = {0, 0.3f};
  // Codes 1, 2 and 3 all lie at squared distance 1 + 0.09 = 1.09, while code 0 is far off at
  // 47.09.
  ASSERT_TRUE(orvikasr::core_rvq::encode_euclidean(mid, 1, 2, &cb, 1, codes));
  EXPECT_EQ(codes[0], 1);
}

// These files open successfully, and the lack of codebooks is reported when encoding is attempted.
TEST_F(MimoTokenizer, EncodeRefusesMissingStages) {
  struct Case {
    const char* name;
    std::function<void(GgufModel&)> edit;
    const char* message;
  };
  const Case cases[] = {
      {"six quantizers", [](GgufModel& m) { m.set_u32("mimo_tok.num_quantizers", 6); },
       "only 6 codebooks bound, need 8"},
      {"stage 6 without codebook", [](GgufModel& m) { m.drop_tensor("encoder.quant.vq.layers.6._codebook.embed"); },
       "missing codebook for stage 6"},
  };
  for (const Case& k : cases) {
    GgufModel m = audio_code_test::mimo_tokenizer_model();
    k.edit(m);
    Ctx c = open(m);
    ASSERT_NE(c, nullptr) << k.name;
    int f = -1;
    std::string log;
    Codes codes = encode(c.get(), audio_code_test::noise(0.2), f, &log);
    EXPECT_EQ(codes, nullptr) << k.name;
    // The count starts at -1, so a 0 here shows that the failing call wrote it and that callers
    // are not left with a stale frame count.
    EXPECT_EQ(f, 0) << k.name;
    EXPECT_NE(log.find(k.message), std::string::npos) << k.name << ": " << log;
  }
  // A stage beyond the eighth may be missing.
  MimoTokShape twelve;
  twelve.stages = 12;
  GgufModel m = audio_code_test::mimo_tokenizer_model(twelve);
  // Index 10 is the eleventh stage. Encoding produces eight codes per frame and so can do without
  // it.
  m.drop_tensor("encoder.quant.vq.layers.10._codebook.embed");
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  int f = 0;
  EXPECT_NE(encode(c.get(), audio_code_test::noise(0.2), f), nullptr);
}

// From verbosity 1 the open says what it loaded and where the quantiser
// runs; at 0 it says nothing.
TEST_F(MimoTokenizer, TheOpenSummarisesFromVerbosityOne) {
  for (const int verbosity : {0, 1}) {
    std::string log;
    Ctx c = open(audio_code_test::mimo_tokenizer_model(), &log, verbosity);
    ASSERT_NE(c, nullptr) << log;
    // The count is read from the file that open has just written, so the expected summary follows
    // the test model when tensors are added or removed. This must come after open.
    const size_t tensors = orvikasr_testkit::read_layout(dir_.path() / "tok.gguf").tensors.size();
    const std::string summary =
        "mimo_tokenizer: loaded " + std::to_string(tensors) + " tensors  encoder=4L/8  rvq=8 stages\n";
    // Comparing the two conditions for equality covers both directions: the line must appear at
    // verbosity 1 and must be absent at 0.
    EXPECT_EQ(log.find(summary) != std::string::npos, verbosity >= 1) << verbosity << ": " << log;
    EXPECT_EQ(log.find("mimo_tokenizer: RVQ backend=CPU\n") != std::string::npos, verbosity >= 1) << log;
  }
}

// A scheduler the address space cannot hold ends the open with the
// family's line. The open runs in a child capped above what the small file
// needs but below the scheduler's tables for 16384 nodes.
TEST_F(MimoTokenizer, ASchedulerThatCannotBeMadeEndsTheOpenWithItsLine) {
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under the address sanitizer";
  const auto path = dir_.path() / "tok.gguf";
  ASSERT_TRUE(audio_code_test::mimo_tokenizer_model().write(path));
  // The child's exit code tells the outcomes apart: 0 when the open was refused, 1 when it
  // succeeded, and 12 when the cap could not be set. The model file is written beforehand, outside
  // the cap.
  const orvikasr_testkit::ChildEnd end = orvikasr_testkit::run_in_child(dir_.path() / "child.err", [&] {
    mimo_tokenizer_context_params p = mimo_tokenizer_context_default_params();
    p.n_threads = 1;
    p.use_gpu = false;
    p.verbosity = 0;
    // The limit is 64 MiB and is applied inside the child, leaving the test process itself
    // unrestricted.
    if (!orvikasr_testkit::cap_address_space(64u << 20)) return 12;
    return mimo_tokenizer_init_from_file(path.c_str(), p) == nullptr ? 0 : 1;
  });
  // A normal exit is required first, because an abort or a crash on the failed allocation would
  // end the child by a signal instead of returning null.
  ASSERT_TRUE(end.exited) << "signal " << end.signal << "\n" << end.err;
  ASSERT_EQ(end.code, 0) << end.err;
  // The child runs at verbosity 0, so this also shows that the failure line is printed regardless
  // of the quiet setting.
  EXPECT_NE(end.err.find("mimo_tokenizer: failed to allocate scheduler\n"), std::string::npos) << end.err;
}

TEST_F(MimoTokenizer, BadArgumentsReturnNothing) {
  Ctx c = open(audio_code_test::mimo_tokenizer_model());
  ASSERT_NE(c, nullptr);
  const float x[4] = {0, 0, 0, 0};
  int f = 5;
  EXPECT_EQ(mimo_tokenizer_encode_pcm16k(nullptr, x, 4, &f), nullptr);
  EXPECT_EQ(f, 0);
  // The count is set to 5 again so that the next check sees a fresh write of 0, not the one left
  // by the previous call.
  f = 5;
  EXPECT_EQ(mimo_tokenizer_encode_pcm16k(c.get(), nullptr, 4, &f), nullptr);
  EXPECT_EQ(f, 0);
  EXPECT_EQ(mimo_tokenizer_encode_pcm16k(c.get(), x, 0, &f), nullptr);
  // Freeing a null context must do nothing, as cleanup code may reach it after a failed open.
  mimo_tokenizer_free(nullptr);
  mimo_tokenizer_context_params p = mimo_tokenizer_context_default_params();
  EXPECT_EQ(p.n_threads, 4);
  EXPECT_EQ(p.verbosity, 1);
  EXPECT_TRUE(p.use_gpu);
  // Captured and dropped to keep any message about the absent file out of the test output.
  testing::internal::CaptureStderr();
  EXPECT_EQ(mimo_tokenizer_init_from_file((dir_.path() / "absent.gguf").c_str(), p), nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(mimo_tokenizer_init_from_file(nullptr, p), nullptr);
}

TEST_F(MimoTokenizer, RefusesFilesNoGraphCanRun) {
  using orvikasr_testkit::SemanticEdit;
  const GgufModel base = audio_code_test::mimo_tokenizer_model();
  // The model width is 8. Of the head counts tried, 0 cannot divide it, 3 leaves a remainder and
  // 16 would give heads of width zero. The pooling values 1 and 3 miss the factor of two by which
  // encoder frames are reduced.
  std::vector<SemanticEdit> table = orvikasr_testkit::join({
      orvikasr_testkit::retyped(base, {"enc.norm.weight", "encoder.conv1.bias", "enc.blk.1.attn.q.bias"}),
      orvikasr_testkit::u32_values("mimo_tok.encoder_heads", {0, 3, 16}),
      orvikasr_testkit::u32_values("mimo_tok.avg_pooler", {1, 3}),
      orvikasr_testkit::bad_layer_count("mimo_tok.encoder_layers"),
  });
  table.push_back({"stem kernel of width 5",
                   [](GgufModel& m) {
                     m.reshape_tensor("encoder.conv1.weight", {5, 128, 8});
                   },
                   "encoder.conv1.weight"});
  table.push_back({"pooling kernel of width 3",
                   [](GgufModel& m) {
                     m.reshape_tensor("encoder.down_sample_layer.0.weight", {3, 8, 8});
                   },
                   "encoder.down_sample_layer.0.weight"});
  // The 16 entries stay, but each becomes 6 wide while the features are 8 wide, so no distance
  // between them could be formed.
  table.push_back({"codebook of another width",
                   [](GgufModel& m) {
                     m.reshape_tensor("encoder.quant.vq.layers.2._codebook.embed", {6, 16});
                   },
                   "encoder.quant.vq.layers.2._codebook.embed"});
  table.push_back({"fc2 of another width",
                   [](GgufModel& m) {
                     m.reshape_tensor("enc.blk.0.fc2.weight", {12, 8});
                   },
                   "enc.blk.0.fc2.weight"});
  table.push_back({"missing k projection", [](GgufModel& m) { m.drop_tensor("enc.blk.3.attn.k.weight"); },
                   "enc.blk.3.attn.k.weight"});
  orvikasr_testkit::expect_edits_refused(
      base, table, [&](const orvikasr_testkit::GgufModel& m, std::string* log) { return open(m, log); });
  // The kit's sweep: every file either opens and encodes or is refused, never aborts.
  for (const SemanticEdit& e : orvikasr_testkit::kit_edits(base)) {
    // Edits change the model in place, so each starts from its own copy of the base and does not
    // build on the one before.
    GgufModel m = base;
    e.apply(m);
    Ctx c = open(m);
    if (c == nullptr) continue;
    int f = 0;
    std::string log;
    encode(c.get(), audio_code_test::noise(0.05), f, &log);
  }
}

}  // namespace mimo_tokenizer_test
