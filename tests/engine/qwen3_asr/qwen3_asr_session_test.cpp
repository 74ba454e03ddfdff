// Qwen3-ASR through the engine session: a tiny synthetic model (its decoder
// follows a successor chain, so it always writes the planned transcript)
// transcribes espeak-ng speech end to end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/kit/speech.hpp"
#include "engine/kit/thread_table.hpp"
#include "family_registry.h"
#include "orvikasr.h"
#include "qwen3_asr_model.hpp"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::TempDir;

// Walks the string one character at a time: the lead byte gives the length, then the bytes after
// it must be continuations. C3 B1 passes, as C3 >> 5 is 6 (two bytes) and B1 >> 6 is 2.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Length 0 means a byte that cannot start a character; the second test catches a character cut
    // off by the end of the string, before its bytes are read.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += n;
  }
  return true;
}

// An owned copy of a session result, so that the result can be freed before the checks run. The
// times stay at -1 when there is no segment.
struct Transcript {
  std::string text;
  std::vector<std::string> words;
  int64_t t0 = -1;
  int64_t t1 = -1;
  int32_t segments = 0;
};

// Joins the segment texts without a separator. The start time comes from the first segment and the
// end time from the last.
Transcript read(orvikasr_session_result* r) {
  Transcript t;
  t.segments = orvikasr_session_result_n_segments(r);
  for (int32_t i = 0; i < t.segments; ++i) {
    t.text += orvikasr_session_result_segment_text(r, i);
    if (i == 0) t.t0 = orvikasr_session_result_segment_t0(r, i);
    t.t1 = orvikasr_session_result_segment_t1(r, i);
    for (int32_t j = 0; j < orvikasr_session_result_n_words(r, i); ++j) {
      t.words.emplace_back(orvikasr_session_result_word_text(r, i, j));
    }
  }
  return t;
}

class Qwen3AsrSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    using orvikasr::family::Slot;
    // Runs once per suite, before its tests open a session, so that the qwen3-asr slot has its
    // operations.
    orvikasr::family::install(Slot::qwen3_asr, orvikasr::family::builtin_ops(Slot::qwen3_asr));
  }

  void SetUp() override {
    pcm_ = orvikasr_testkit::espeak_pcm("hello world", dir_.path());
    // 8000 samples are half a second at 16 kHz. Missing speech tools stop the test here instead of
    // showing up as a transcription error.
    ASSERT_GT(pcm_.size(), 8000u) << "espeak-ng or sox failed";
  }

  // Writes the tiny model and opens it on the CPU with two threads. A failed write also gives
  // null, which the callers assert on. Each call overwrites the same file in the fixture's
  // directory.
  orvikasr_session* open(const qwen3_asr_test::TinyOptions& o, const char* backend) {
    const auto path = dir_ / "qwen3-asr-tiny.gguf";
    if (!qwen3_asr_test::tiny_model(o).gguf.write(path)) return nullptr;
    orvikasr_session_params p{};
    p.version = 2;
    p.n_threads = 2;
    p.use_gpu = 0;
    p.verbosity = 0;
    p.flash_attn = 1;
    p.gpu_device = -1;
    return orvikasr_session_open_with_params(path.string().c_str(), backend, &p);
  }

  TempDir dir_;
  std::vector<float> pcm_;
};

TEST_F(Qwen3AsrSession, TranscribesSpeechDeterministically) {
  orvikasr_session* s = open({GGML_TYPE_Q8_0, false}, nullptr);  // backend detected from the file
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(orvikasr_session_backend(s), "qwen3");
  const auto n = static_cast<int32_t>(pcm_.size());
  orvikasr_session_result* first = orvikasr_session_transcribe(s, pcm_.data(), n);
  ASSERT_NE(first, nullptr);
  const Transcript a = read(first);
  orvikasr_session_result_free(first);
  // The second run uses the same open session, so state left by the first, such as cached
  // positions, would show up as a difference.
  orvikasr_session_result* second = orvikasr_session_transcribe(s, pcm_.data(), n);
  ASSERT_NE(second, nullptr);
  const Transcript b = read(second);
  orvikasr_session_result_free(second);
  orvikasr_session_close(s);

  ASSERT_EQ(a.segments, 1);
  // The pieces decode to " hello world"; the session drops the leading space.
  EXPECT_EQ(a.text, "hello world");
  EXPECT_TRUE(valid_utf8(a.text));
  EXPECT_EQ(a.words, std::vector<std::string>({"hello", "world"}));
  EXPECT_EQ(a.t0, 0);
  // Times are in hundredths of a second: 24000 samples give 24000 * 100 / 16000 = 150.
  EXPECT_EQ(a.t1, static_cast<int64_t>(pcm_.size()) * 100 / 16000);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.words, b.words);
}

TEST_F(Qwen3AsrSession, LanguageHintAndMultibyteText) {
  // A transcript piece of two-byte UTF-8 characters ("ñandú" as one byte-level piece).
  qwen3_asr_test::TinyOptions o;
  o.transcript = {
      "\xC4\xA0\xC3\x83\xC2\xB1"
      "and"
      "\xC3\x83\xC2\xBA"};
  orvikasr_session* s = open(o, "qwen3");
  ASSERT_NE(s, nullptr);
  orvikasr_session_result* r =
      orvikasr_session_transcribe_lang(s, pcm_.data(), static_cast<int32_t>(pcm_.size()), "es");
  ASSERT_NE(r, nullptr);
  const Transcript t = read(r);
  orvikasr_session_result_free(r);
  orvikasr_session_close(s);
  EXPECT_EQ(t.text,
            "\xC3\xB1"
            "and"
            "\xC3\xBA");
  EXPECT_TRUE(valid_utf8(t.text));
}

TEST_F(Qwen3AsrSession, RaonVariantTranscribes) {
  // The adaptor variant has to end in the same transcript, since only the audio path differs.
  orvikasr_session* s = open({GGML_TYPE_F32, true}, "raon-speech");
  ASSERT_NE(s, nullptr);
  orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm_.data(), static_cast<int32_t>(pcm_.size()));
  ASSERT_NE(r, nullptr);
  const Transcript t = read(r);
  orvikasr_session_result_free(r);
  orvikasr_session_close(s);
  EXPECT_EQ(t.text, "hello world");
}

}  // namespace

namespace {

// Audio shorter than one mel hop gives no result, and says why.
TEST_F(Qwen3AsrSession, TooShortAudioIsRefusedWithAReason) {
  orvikasr_session* s = open({GGML_TYPE_Q8_0, false}, nullptr);
  ASSERT_NE(s, nullptr);
  // A hop is 160 samples, so 159 is the longest input that still has to be refused.
  for (const int32_t n : {1, 100, 159}) {
    testing::internal::CaptureStderr();
    orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm_.data(), n);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, nullptr) << n;
    // Null when the expectation above holds; the call releases the result if it does not.
    orvikasr_session_result_free(r);
    EXPECT_NE(err.find("too short for one mel frame"), std::string::npos) << n << ": " << err;
  }
  orvikasr_session_close(s);
}

// Qwen3-ASR through the session at every thread count, with F32 and Q8_0
// matrices.
class Qwen3AsrThreads : public Qwen3AsrSession {};

TEST_F(Qwen3AsrThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  std::vector<thread_table::BlockCase> cases;
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
    // One file per type, because the cases run after this loop and both files have to exist by
    // then.
    const auto path = dir_ / (std::string("threads-") + ggml_type_name(type) + ".gguf");
    ASSERT_TRUE(qwen3_asr_test::tiny_model({type, false}).gguf.write(path));
    // `path` is captured by value since the lambda outlives this iteration. `this` is enough for
    // pcm_, as the fixture lives until the cases have run.
    cases.push_back({ggml_type_name(type), [this, path](const thread_table::RunMode& mode) {
                       return thread_table::session_values(path.string(), "", mode, pcm_);
                     }});
  }
  thread_table::expect_same_bits_in_every_mode(cases);
}

}  // namespace
