// The voice-activity detector on the real Silero VAD v5 weights: the ONNX
// file that scripts/setup fetches is converted by scripts/convert_silero_vad.py,
// then the detector runs on espeak-ng speech between digital silences, on
// silence and on white noise, and its probabilities are compared with ONNX
// Runtime on the same weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/kit/speech.hpp"
#include "families/whisper/whisper.h"
#include "families/whisper/whisper_impl.h"
#include "testkit/testkit.hpp"
#include "whisper_file.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kDeps = WHISPER_VAD_DEPS;

// The suite converts the ONNX file once, and each test then loads its own context from the
// resulting vad.bin. skip_ and failure_ carry the outcome from the suite set-up to SetUp(): a
// missing dependency skips every test, while a converter that ran and failed makes every test
// fail.
class WhisperVad : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder is made before the dependency checks, so both early returns leave valid pointers
    // for TearDownTestSuite() to delete.
    folder_ = new brelvo::testkit::TempDir;
    dir_ = new fs::path(folder_->path());
    if (!fs::exists(kDeps / "silero_vad_v5.onnx")) {
      skip_ = "the Silero VAD ONNX file is not in " + kDeps.string() + " (run scripts/setup)";
      return;
    }
    // Probes the same interpreter that runs the converter below, so a module found here is also
    // found there.
    if (std::system("/usr/bin/python3 -c 'import onnx, numpy' >/dev/null 2>&1") != 0) {
      skip_ = "python3-onnx is not installed (scripts/setup installs it)";
      return;
    }
    // The one run writes two files: vad.bin for the detector, and rounded.onnx, which
    // ProbabilitiesAgreeWithOnnxRuntime hands to ONNX Runtime as its reference model.
    const std::string cmd = std::string("/usr/bin/python3 '") + WHISPER_CONVERTER + "' '" +
                            (kDeps / "silero_vad_v5.onnx").string() + "' '" + (*dir_ / "vad.bin").string() +
                            "' --rounded-onnx '" + (*dir_ / "rounded.onnx").string() + "'";
    if (std::system(cmd.c_str()) != 0) failure_ = "the converter failed: " + cmd;
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete folder_;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
    // Loading is captured because LoadsTheConvertedNetwork reads the log. The capture ends before
    // the assertion, since GoogleTest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    vad_ = whisper_vad_init_from_file_with_params((*dir_ / "vad.bin").c_str(), whisper_vad_default_context_params());
    log_ = testing::internal::GetCapturedStderr();
    ASSERT_NE(vad_, nullptr) << log_;
  }
  // GoogleTest also runs this after SetUp() has skipped or failed, and vad_ is then still null.
  void TearDown() override { whisper_vad_free(vad_); }

  // Two utterances between digital silences.
  std::vector<float> speech() {
    std::vector<float> a = orvikasr_testkit::espeak_pcm("the quick brown fox jumps over the lazy dog", *dir_, 0.6, 1.2);
    std::vector<float> b = orvikasr_testkit::espeak_pcm("one two three four five six", *dir_, 0.0, 0.8);
    // One empty utterance empties the whole result, which the callers take as a missing espeak-ng
    // or sox and answer with a skip.
    if (a.empty() || b.empty()) return {};
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  struct Span {
    double start, end;  // seconds
  };
  // Detection leaves its probabilities in vad_ and the segments are derived from them, so the two
  // calls must stay in this order. The result is copied into plain spans before the library's
  // object is freed.
  std::vector<Span> segments(const std::vector<float>& pcm, whisper_vad_params params = whisper_vad_default_params()) {
    testing::internal::CaptureStderr();
    const bool ok = whisper_vad_detect_speech(vad_, pcm.data(), static_cast<int>(pcm.size()));
    whisper_vad_segments* s = ok ? whisper_vad_segments_from_probs(vad_, params) : nullptr;
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok);
    std::vector<Span> out;
    for (int i = 0; i < whisper_vad_segments_n_segments(s); ++i) {
      const whisper_vad_segment* seg = whisper_vad_segments_at(s, i);
      // Segment times are in hundredths of a second: a start of 150 becomes 1.5.
      out.push_back({seg->start / 100.0, seg->end / 100.0});
    }
    whisper_vad_free_segments(s);
    return out;
  }

  static inline brelvo::testkit::TempDir* folder_ = nullptr;
  static inline fs::path* dir_ = nullptr;
  static inline std::string skip_;
  static inline std::string failure_;
  whisper_vad_context* vad_ = nullptr;
  std::string log_;
};

// Where the audio has signal: 10 ms frames above -40 dBFS peak, gaps under
// 300 ms bridged.
std::vector<std::pair<double, double>> envelope(const std::vector<float>& pcm) {
  std::vector<std::pair<double, double>> spans;
  // At 16 kHz 160 samples last 10 ms, so frame 60 starts at sample 9600, which is 0.6 s.
  const size_t frame = 160;
  for (size_t f = 0; f * frame < pcm.size(); ++f) {
    float peak = 0.0f;
    // The upper bound is clipped to the sample count because the last frame may be short.
    for (size_t i = f * frame; i < std::min(pcm.size(), (f + 1) * frame); ++i) peak = std::max(peak, std::fabs(pcm[i]));
    // An amplitude of 0.01 is -40 dBFS, as 20 * log10(0.01) = -40.
    if (peak < 0.01f) continue;
    const double t0 = f * 0.01, t1 = (f + 1) * 0.01;
    // With a last span ending at 0.70, a loud frame at 0.95 leaves a gap of 0.25 and stretches
    // that span to 0.96. A loud frame at 1.05 instead leaves 0.35 and opens a new span.
    if (!spans.empty() && t0 - spans.back().second < 0.3) {
      spans.back().second = t1;
    } else {
      spans.emplace_back(t0, t1);
    }
  }
  return spans;
}


// Checks the loader's own report, captured by SetUp(), so a change in its wording fails here even
// when the network loads.
TEST_F(WhisperVad, LoadsTheConvertedNetwork) {
  EXPECT_NE(log_.find("model type: silero-16k"), std::string::npos) << log_;
  EXPECT_NE(log_.find("encoder_in_channels[0] = 129"), std::string::npos);
  EXPECT_NE(log_.find("lstm_hidden_size = 128"), std::string::npos);
}

TEST_F(WhisperVad, FindsEachUtteranceWhereTheAudioHasSpeech) {
  const std::vector<float> pcm = speech();
  if (pcm.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
  const auto expected = envelope(pcm);
  // Fails when a pause inside an utterance reaches 300 ms or the silence between the two falls
  // below it; either would spoil the reference.
  ASSERT_EQ(expected.size(), 2u);
  const auto found = segments(pcm);
  // Fatal on a mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(found.size(), expected.size());
  for (size_t i = 0; i < found.size(); ++i) {
    // The tolerance is ten envelope frames: for an expected start of 0.61, a found 0.53 passes and
    // 0.49 does not.
    EXPECT_NEAR(found[i].start, expected[i].first, 0.1) << "utterance " << i;
    EXPECT_NEAR(found[i].end, expected[i].second, 0.1) << "utterance " << i;
  }
}

// The merge step reports its count whenever two or more segments reach it,
// also when none of them lie close enough to merge; one segment skips it.
TEST_F(WhisperVad, MergeStepReportsItsCountForTwoOrMoreSegments) {
  const std::vector<float> pcm = speech();
  if (pcm.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
  // The second case depends on the layout speech() produces: the first half of the samples must
  // yield exactly one segment, so new texts or silences can shift that midpoint and break it.
  const struct {
    size_t n_samples;  // the first ones of the two utterances
    int segments;
    const char* line;  // null: no merge line at all
  } cases[] = {
      {pcm.size(), 2, "whisper_vad_segments_from_probs: Merged 0 adjacent segments, now have 2 segments\n"},
      {pcm.size() / 2, 1, nullptr},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(whisper_vad_detect_speech(vad_, pcm.data(), static_cast<int>(c.n_samples)));
    whisper_vad_segments* s = whisper_vad_segments_from_probs(vad_, whisper_vad_default_params());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(whisper_vad_segments_n_segments(s), c.segments) << c.n_samples;
    whisper_vad_free_segments(s);
    if (c.line != nullptr) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    } else {
      // Searches for the bare word, so a merge line with any count would fail the case.
      EXPECT_EQ(log.find("Merged"), std::string::npos) << log;
    }
  }
}

TEST_F(WhisperVad, FindsNothingInSilenceOrQuietNoise) {
  const std::vector<float> silence(5 * 16000, 0.0f);
  EXPECT_TRUE(segments(silence).empty());
  std::vector<float> noise(5 * 16000);
  // The fixed seed gives the same noise on every run with the same standard library.
  std::mt19937 rng(11);
  // For zero-mean noise the standard deviation is the RMS level, here 10^(-1.5), about 0.032. That
  // lies above the 0.01 envelope() counts as signal, so a detector going by that level alone would
  // report speech.
  std::normal_distribution<float> n(0.0f, std::pow(10.0f, -30.0f / 20.0f));  // -30 dBFS RMS
  for (float& v : noise) v = n(rng);
  EXPECT_TRUE(segments(noise).empty());
}

TEST_F(WhisperVad, OneSampleIsOneZeroPaddedWindow) {
  const float x = 0.1f;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(whisper_vad_detect_speech(vad_, &x, 1));
  testing::internal::GetCapturedStderr();
  // The window count has to round up; rounding down would give no probability for a single sample.
  EXPECT_EQ(whisper_vad_n_probs(vad_), 1);
  EXPECT_LT(whisper_vad_probs(vad_)[0], 0.5f);
}

TEST_F(WhisperVad, ProbabilitiesAgreeWithOnnxRuntime) {
  if (!fs::exists(kDeps / "node_modules" / "onnxruntime-node")) {
    GTEST_SKIP() << "onnxruntime-node is not in " << kDeps << " (run scripts/setup)";
  }
  const std::vector<float> pcm = speech();
  if (pcm.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
  {
    // The inner scope closes the stream, so all samples are on disk before node reads them.
    std::ofstream f(*dir_ / "pcm.f32", std::ios::binary);
    f.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * sizeof(float)));
  }
  // ONNX Runtime leaves its telemetry's session and log files in TMPDIR:
  // the suite's folder takes them.
  const std::string cmd = "TMPDIR='" + dir_->string() + "' NODE_PATH='" + (kDeps / "node_modules").string() +
                          "' node '" WHISPER_TEST_DIR "/npm/vad_reference.js' '" + (*dir_ / "rounded.onnx").string() +
                          "' '" + (*dir_ / "pcm.f32").string() + "' '" + (*dir_ / "ort.f32").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // Opening at the end makes tellg() return the file size: 400 bytes give 100 floats. The seek
  // back to 0 must come before the read.
  std::ifstream f(*dir_ / "ort.f32", std::ios::binary | std::ios::ate);
  std::vector<float> ref(static_cast<size_t>(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(ref.data()), static_cast<std::streamsize>(ref.size() * sizeof(float)));

  testing::internal::CaptureStderr();
  ASSERT_TRUE(whisper_vad_detect_speech(vad_, pcm.data(), static_cast<int>(pcm.size())));
  testing::internal::GetCapturedStderr();
  // Both sides must have produced the same number of windows, as the loop below reads the
  // detector's array up to ref.size().
  ASSERT_EQ(static_cast<size_t>(whisper_vad_n_probs(vad_)), ref.size());
  double max_diff = 0.0, max_p = 0.0;
  for (size_t i = 0; i < ref.size(); ++i) {
    // Keeps the worst window rather than an average, so one wrong probability cannot hide among
    // many good ones.
    max_diff = std::max(max_diff, static_cast<double>(std::fabs(whisper_vad_probs(vad_)[i] - ref[i])));
    max_p = std::max(max_p, static_cast<double>(ref[i]));
  }
  EXPECT_GT(max_p, 0.9);  // the reference does hear the speech
  EXPECT_LT(max_diff, 1e-4);
}

TEST_F(WhisperVad, PrePassKeepsOnlySpeechAndMapsTimesBack) {
  const std::vector<float> pcm = speech();
  if (pcm.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
  const brelvo::testkit::TempDir model_dir;
  const fs::path& mdir = model_dir.path();
  whisper_test::Dims d;
  // The pre-pass takes a whisper_context and its state, so a model with one layer on each side is
  // written just to provide them.
  d.n_audio_layer = d.n_text_layer = 1;
  whisper_test::empty_model(d).write(mdir / "m.bin");
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = false;
  testing::internal::CaptureStderr();
  whisper_context* ctx = whisper_init_from_file_with_params((mdir / "m.bin").c_str(), p);
  float* filtered = nullptr;
  int n_filtered = 0;
  const bool ok =
      ctx != nullptr && whisper_vad(ctx, ctx->state, (*dir_ / "vad.bin").c_str(), whisper_vad_default_params(),
                                    pcm.data(), static_cast<int>(pcm.size()), &filtered, &n_filtered);
  const std::string log = testing::internal::GetCapturedStderr();
  // Must stay fatal and ahead of the next lines: ok is false when ctx is null, and ctx->state is
  // read below.
  ASSERT_TRUE(ok) << log;
  // The map is a flat array with two values per point: point i starts at map[2 * i], and the loop
  // below compares those first values.
  const int64_t* map = nullptr;
  const int n_points = whisper_state_vad_time_map(ctx->state, &map);
  EXPECT_EQ(n_points, 5) << log;
  EXPECT_LT(n_filtered, static_cast<int>(pcm.size()));
  // 1600 samples are 0.1 s at 16 kHz, so a nearly empty result fails as well as an uncut one.
  EXPECT_GT(n_filtered, 1600);
  // The map starts at the first segment's source time and runs forward.
  for (int i = 1; i < n_points; ++i) EXPECT_GT(map[2 * i], map[2 * (i - 1)]);
  // The filtered samples belong to the caller after the call and are released with free.
  std::free(filtered);
  whisper_free(ctx);
}

}  // namespace
