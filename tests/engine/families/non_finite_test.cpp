// Audio and weights no recogniser can make sense of never crash the engine:
// every recogniser, through orvikasr_session_transcribe, given audio with a
// NaN or an infinity (refused by the session before any family sees it),
// audio at 1e30, silence, a single sample, 399 samples, and a file whose
// weight matrices are all NaN. Each case runs in a child process of its
// own, so a crash shows as the failed case it is and the table goes on.
// Sound speech-like noise through the sound file comes first in each row,
// so that the rest of the row means something.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "orvikasr.h"
#include "recognisers.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using recogniser_table::Outcome;
using recogniser_table::Recogniser;
using recogniser_table::run_in_child;

// Every matrix NaN, so that whatever path a family takes its logits are NaN.
void poison_matrices(GgufModel& m) {
  for (const auto& t : m.tensors()) {
    if (t.shape.size() < 2) continue;
    int64_t n = 1;
    for (int64_t d : t.shape) n *= d;
    m.tensor(t.name)->values.assign(static_cast<size_t>(n), std::numeric_limits<float>::quiet_NaN());
  }
}

void poison_whisper(whisper_test::ModelFile& f) {
  for (auto& t : f.tensors) {
    if (t.ne.size() >= 2) std::fill(t.values.begin(), t.values.end(), std::nanf(""));
  }
}

// What a case hands the session.
struct Input {
  const char* name;
  bool nan_weight;  // the model's matrices are NaN; the audio is speech-like noise
  std::function<std::vector<float>()> pcm;
  bool refused;         // the session refuses the audio, naming its non-finite sample
  bool speech = false;  // the sound file and sound audio: a result is due
};
void PrintTo(const Input& in, std::ostream* os) { *os << in.name; }

std::vector<float> noise(size_t n, float amp) {
  std::vector<float> v(n);
  uint32_t s = 12345;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = amp * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
  }
  return v;
}

std::vector<float> with(std::vector<float> v, size_t at, float value) {
  v[at] = value;
  return v;
}

const std::vector<Input>& inputs() {
  static const std::vector<Input> kInputs = {
      {"speech", false, [] { return noise(16000, 0.3f); }, false, true},
      {"nan", false, [] { return with(noise(16000, 0.3f), 8000, std::numeric_limits<float>::quiet_NaN()); }, true},
      {"inf", false, [] { return with(noise(16000, 0.3f), 0, std::numeric_limits<float>::infinity()); }, true},
      {"loud", false, [] { return noise(16000, 1e30f); }, false},
      {"silence", false, [] { return std::vector<float>(16000, 0.0f); }, false},
      {"one_sample", false, [] { return noise(1, 0.3f); }, false},
      {"399_samples", false, [] { return noise(399, 0.3f); }, false},
      {"nan_weight", true, [] { return noise(16000, 0.3f); }, false},
  };
  return kInputs;
}

// What the child saw: 0 a result, 1 no result, 2 the open failed, 3 a
// result whose segment times are not in order.
enum ChildCode { kResult = 0, kNoResult = 1, kNotOpened = 2, kBadTimes = 3 };

int transcribe_in_child(const fs::path& model, const fs::path& codec, const char* backend,
                        const std::vector<float>& pcm) {
  const orvikasr_session_params p{2, 1, 0, 0, 1, -1};
  orvikasr_session* s = orvikasr_session_open_with_params(model.c_str(), backend, &p);
  if (s == nullptr) return kNotOpened;
  if (!codec.empty() && orvikasr_session_set_codec_path(s, codec.c_str()) != 0) {
    orvikasr_session_close(s);
    return kNotOpened;
  }
  orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size()));
  int code = r == nullptr ? kNoResult : kResult;
  for (int32_t i = 0; r != nullptr && i < orvikasr_session_result_n_segments(r); ++i) {
    const int64_t t0 = orvikasr_session_result_segment_t0(r, i), t1 = orvikasr_session_result_segment_t1(r, i);
    if (t0 < 0 || t1 < t0) code = kBadTimes;
    const char* text = orvikasr_session_result_segment_text(r, i);
    if (text != nullptr && text[0] != '\0') {
      std::fprintf(stderr, "words [%lld, %lld]: %s\n", static_cast<long long>(t0), static_cast<long long>(t1), text);
    }
  }
  orvikasr_session_result_free(r);
  orvikasr_session_close(s);
  return code;
}

using Case = std::tuple<Recogniser, Input>;

class NonFinite : public ::testing::TestWithParam<Case> {};

TEST_P(NonFinite, EndsWithoutACrash) {
  const Recogniser& rec = std::get<0>(GetParam());
  const Input& in = std::get<1>(GetParam());
  TempDir dir;
  const fs::path model = in.nan_weight ? recogniser_table::write_model(rec, dir.path(), poison_matrices, poison_whisper)
                                       : recogniser_table::write_model(rec, dir.path(), nullptr, nullptr);
  const std::vector<float> pcm = in.pcm();
  const fs::path codec = recogniser_table::write_codec(rec, dir.path());
  const Outcome o =
      run_in_child(dir / "child.err", [&] { return transcribe_in_child(model, codec, rec.backend, pcm); });
  ASSERT_TRUE(o.exited) << "killed by signal " << o.code << "\n" << o.err;
  if (in.refused) {
    EXPECT_EQ(o.code, kNoResult) << o.err;
    EXPECT_NE(o.err.find("non-finite sample"), std::string::npos) << o.err;
    return;
  }
  EXPECT_NE(o.code, kBadTimes) << o.err;
  if (in.speech) {
    // The sound file transcribes: the rest of the table means something.
    EXPECT_EQ(o.code, kResult) << o.err;
  } else if (in.nan_weight) {
    // A model whose numbers are all NaN opens (the loader cannot know)
    // and gives no words, saying why.
    EXPECT_NE(o.code, kNotOpened) << o.err;
    EXPECT_EQ(o.err.find("words ["), std::string::npos) << "words from NaN weights:\n" << o.err;
  } else {
    EXPECT_TRUE(o.code == kResult || o.code == kNoResult) << o.code << "\n" << o.err;
  }
  if (o.code != kResult) {
    EXPECT_FALSE(o.err.empty()) << "no result and no message";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryRecogniser, NonFinite,
                         ::testing::Combine(::testing::ValuesIn(recogniser_table::recognisers()), ::testing::ValuesIn(inputs())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
