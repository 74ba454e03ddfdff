// The two voice-activity detectors' reporting: the FireRed detector's
// progress sequence for recordings of one chunk and of several (60 s, 100 s,
// 10 min) and its total time line on every way out; the Whisper VAD's set-up
// and window log lines and a window computation that fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "families/firered_vad/firered_vad_impl.h"
#include "families/whisper/whisper.h"
#include "families/whisper/whisper_impl.h"
#include "firered_vad.h"
#include "testkit/testkit.hpp"
#include "vad_model.hpp"
#include "whisper_file.hpp"
#include "whisper_vad_file.hpp"

namespace fidelity_vad {
namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;

struct CtxFree {
  void operator()(firered_vad_context* c) const { firered_vad_free(c); }
};

std::unique_ptr<firered_vad_context, CtxFree> tiny_firered(const TempDir& dir) {
  const auto path = dir / "vad.gguf";
  if (!vad_test::random_model({3, 16, 8, 3, 2, 1, 1}).write(path)) return nullptr;
  testing::internal::CaptureStderr();
  std::unique_ptr<firered_vad_context, CtxFree> c(firered_vad_init(path.string().c_str()));
  testing::internal::GetCapturedStderr();
  return c;
}

std::vector<float> hum(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = 0.2f * std::sin(static_cast<float>(i % 16000) * 0.0628f);
  return x;
}

void record_progress(int32_t done, int32_t total, void* user) {
  EXPECT_EQ(total, 100);
  static_cast<std::vector<int32_t>*>(user)->push_back(done);
}

// The sequence of a three-block network: 0, features, normalisation, the
// network's steps (36 + 48 i / 2 after block i), spans, the array. The
// default chunk is 8192 frames, so 60 s is one chunk, 100 s two and 10 min
// eight; the caller sees the same sequence, each value once.
TEST(FireredProgress, TheMilestoneSequenceHoldsForEveryLength) {
  TempDir dir;
  auto c = tiny_firered(dir);
  ASSERT_NE(c, nullptr);
  const std::vector<int32_t> want = {0, 8, 12, 20, 28, 36, 60, 84, 90, 96, 99, 100};
  EXPECT_EQ(orvikasr::firered_vad::milestones(*c), std::vector<int32_t>(want.begin() + 1, want.end() - 2));
  for (const int seconds : {60, 100, 600}) {
    SCOPED_TRACE(seconds);
    const std::vector<float> pcm = hum(static_cast<size_t>(seconds) * 16000);
    std::vector<int32_t> seen;
    firered_vad_segment* spans = nullptr;
    int n = 0;
    ASSERT_EQ(firered_vad_detect_with_progress(c.get(), pcm.data(), static_cast<int>(pcm.size()), &spans, &n,
                                               record_progress, &seen, 0.4f, 0.2f, 0.2f),
              0);
    std::free(spans);
    EXPECT_EQ(seen, want);
  }
}

// The switch is read on every call: a process that ran a detection with it
// off prints the lines once it is on, and stops once it is off again.
TEST(FireredProgress, TheTotalTimeIsPrintedOnEveryWayOut) {
  TempDir dir;
  auto c = tiny_firered(dir);
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = hum(16000);
  struct Case {
    int n;
    int rc;
  };
  for (const char* value : {"0", "1", "0"}) {
    SCOPED_TRACE(value);
    ScopedEnv bench("FIRERED_VAD_BENCH", value);
    const bool on = value[0] != '0';
    for (const Case k : {Case{240, -1}, Case{16000, 0}}) {
      SCOPED_TRACE(k.n);
      firered_vad_segment* spans = nullptr;
      int n = 0;
      testing::internal::CaptureStderr();
      EXPECT_EQ(firered_vad_detect(c.get(), pcm.data(), k.n, &spans, &n, 0.4f, 0.2f, 0.2f), k.rc);
      const std::string err = testing::internal::GetCapturedStderr();
      std::free(spans);
      EXPECT_EQ(err.find("  firered_vad_bench: feature_extraction") != std::string::npos, on) << err;
      EXPECT_EQ(err.find("  firered_vad_bench: detect_total") != std::string::npos, on) << err;
    }
  }
  // A refused argument returns before the timer starts.
  ScopedEnv bench("FIRERED_VAD_BENCH", "1");
  testing::internal::CaptureStderr();
  int n = 0;
  firered_vad_segment* spans = nullptr;
  EXPECT_EQ(firered_vad_detect(nullptr, pcm.data(), 16000, &spans, &n, 0.4f, 0.2f, 0.2f), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("detect_total"), std::string::npos);
}

struct VadFree {
  void operator()(whisper_vad_context* v) const { whisper_vad_free(v); }
};

TEST(WhisperVadPaths, SetUpAndWindowLinesAndAFailedWindow) {
  TempDir dir;
  const auto path = dir / "vad.bin";
  whisper_test::write_bytes(path, fidelity::VadHeader{}.with_weights(11));
  testing::internal::CaptureStderr();
  std::unique_ptr<whisper_vad_context, VadFree> v(
      whisper_vad_init_from_file_with_params(path.c_str(), whisper_vad_default_context_params()));
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(v, nullptr) << log;
  EXPECT_NE(log.find("whisper_vad_init_context: compute buffer (VAD)   = "), std::string::npos) << log;

  std::vector<float> pcm(1000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(whisper_vad_detect_speech(v.get(), pcm.data(), 1000));
  log = testing::internal::GetCapturedStderr();
  for (const char* line :
       {"whisper_vad_detect_speech: detecting speech in 1000 samples\n", "whisper_vad_detect_speech: n_chunks: 2\n",
        "whisper_vad_detect_speech: props size: 2\n", "whisper_vad_detect_speech: chunk_len: 488 < n_window: 512\n",
        "whisper_vad_detect_speech: vad time = "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  ASSERT_EQ(whisper_vad_n_probs(v.get()), 2);
  const float first = whisper_vad_probs(v.get())[0];
  const float second = whisper_vad_probs(v.get())[1];
  EXPECT_GT(first, 0.0f);
  EXPECT_GT(second, 0.0f);

  // The second window fails: the loop stops there and the call fails (the
  // pre-pass must not go on with half the recording); the window not
  // computed keeps probability 0.
  orvikasr::whisper_detail::set_vad_compute_failure_for_tests(1);
  testing::internal::CaptureStderr();
  const bool ok = whisper_vad_detect_speech(v.get(), pcm.data(), 1000);
  log = testing::internal::GetCapturedStderr();
  orvikasr::whisper_detail::set_vad_compute_failure_for_tests(-1);
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("whisper_vad_detect_speech: failed to compute VAD graph\n"), std::string::npos) << log;
  EXPECT_NE(log.find("vad time = "), std::string::npos) << log;
  ASSERT_EQ(whisper_vad_n_probs(v.get()), 2);
  EXPECT_EQ(whisper_vad_probs(v.get())[0], first);
  EXPECT_EQ(whisper_vad_probs(v.get())[1], 0.0f);
}

}  // namespace
}  // namespace fidelity_vad
