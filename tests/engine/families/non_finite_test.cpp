// Audio and weights no recogniser can make sense of never crash the engine:
// every recogniser, through orvikasr_session_transcribe, given audio with a
// NaN or an infinity (refused by the session before any family sees it),
// audio at 1e30, silence, a single sample, 399 samples, and a file whose
// weight matrices are all NaN. Each case runs in a child process of its
// own, so a crash shows as the failed case it is and the table goes on.
// Sound speech-like noise through the sound file comes first in each row,
// so that the rest of the row means something.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/canary/canary_model.hpp"
#include "engine/enc_dec_asr/dolphin_models.hpp"
#include "engine/enc_dec_asr/firered_models.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/moss_asr/moss_models.hpp"
#include "engine/nemotron_gigaam/models.hpp"
#include "engine/parakeet/parakeet_model.hpp"
#include "engine/qwen3_asr/qwen3_asr_model.hpp"
#include "engine/sanm/sanm_models.hpp"
#include "engine/streaming_asr/models.hpp"
#include "engine/vad_align/w2v_model.hpp"
#include "engine/whisper/decode_fixture.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// One recogniser: its backend name and a writer of its model (and side
// files) into a folder; with `nan_weight` its matrices hold NaN only.
struct Recogniser {
  const char* name;
  const char* backend;
  std::function<fs::path(const fs::path& dir, bool nan_weight)> write;
};
void PrintTo(const Recogniser& r, std::ostream* os) { *os << r.name; }

// Every matrix NaN, so that whatever path a family takes its logits are NaN.
void poison_matrices(GgufModel& m) {
  for (const auto& t : m.tensors()) {
    if (t.shape.size() < 2) continue;
    int64_t n = 1;
    for (int64_t d : t.shape) n *= d;
    m.tensor(t.name)->values.assign(static_cast<size_t>(n), std::numeric_limits<float>::quiet_NaN());
  }
}

Recogniser gguf(const char* name, const char* backend, std::function<GgufModel()> model,
                std::function<void(const fs::path&)> side = nullptr) {
  return {name, backend, [model, side](const fs::path& dir, bool nan_weight) {
            GgufModel m = model();
            if (nan_weight) poison_matrices(m);
            const fs::path path = dir / "model.gguf";
            EXPECT_TRUE(m.write(path));
            if (side) side(dir);
            return path;
          }};
}

void moonshine_tokens(const fs::path& dir) {
  streaming_test::write_bytes(dir / "tokenizer.bin",
                              streaming_test::token_file_bytes(streaming_test::moonshine_vocab({})));
}

fs::path whisper_file(const fs::path& dir, bool nan_weight) {
  decode_test::Ids ids;
  whisper_test::ModelFile f = decode_test::tiny_model(0, ids);
  if (nan_weight) {
    for (auto& t : f.tensors) {
      if (t.ne.size() >= 2) std::fill(t.values.begin(), t.values.end(), std::nanf(""));
    }
  }
  const fs::path path = dir / "ggml-tiny.bin";
  f.write(path);
  return path;
}

moss_test::Options small_moss() {
  moss_test::Options o;
  o.small_file = true;
  return o;
}

std::vector<Recogniser> recognisers() {
  namespace ct = canary_test;
  const std::string mark = "\xE2\x96\x81";
  return {
      {"whisper", "whisper", whisper_file},
      gguf("parakeet", "parakeet", [] { return parakeet_test::model({}); }),
      gguf("nemotron", "nemotron", [] { return nemo_giga_test::nemotron_chain({}, {0, 1, 2, 3, 4, 5}); }),
      gguf("gigaam", "gigaam", [] { return nemo_giga_test::gigaam_chain({}, {0, 1, 2, 3}); }),
      gguf("gigaam_ctc", "gigaam",
           [] {
             nemo_giga_test::GigaamOptions o;
             o.ctc = true;
             return nemo_giga_test::gigaam_model(o);
           }),
      gguf("lfm2_audio", "lfm2-audio",
           [] { return nemo_giga_test::lfm2_audio_chain({}, {{708, 40}, {40, 41}, {41, 42}, {42, 2}}); }),
      gguf("xasr", "xasr",
           [] {
             streaming_test::XasrOptions o;
             o.chain = {5, 9, 7};
             return streaming_test::xasr_model(o);
           }),
      gguf("moonshine", "moonshine",
           [] {
             streaming_test::MoonshineOptions o;
             o.chain = {7, 3, 9, 2};
             return streaming_test::moonshine_model(o);
           },
           moonshine_tokens),
      gguf("moonshine_streaming", "moonshine-streaming",
           [] {
             streaming_test::StreamingOptions o;
             o.chain = {7, 3, 9, 2};
             return streaming_test::streaming_model(o);
           },
           moonshine_tokens),
      gguf("canary", "canary", [] { return ct::scripted({}, {ct::kHello, ct::kComma, ct::kWorld, ct::kStop}); }),
      gguf("canary_ctc", "canary-ctc",
           [mark] { return ct::ctc_model({}, {mark + "the", mark + "cat", "s"}); }),
      gguf("canary_qwen", "canary-qwen",
           [] { return ct::qwen_model({}, {ct::kQwenHello, ct::kQwenWorld, ct::kQwenStop, ct::kQwenImEnd}); }),
      gguf("paraformer", "paraformer", [] { return sanm_test::paraformer({}); }),
      gguf("sensevoice", "sensevoice", [] { return sanm_test::sensevoice_tags(); }),
      gguf("funasr", "funasr", [] { return sanm_test::funasr({}); }),
      gguf("dolphin", "dolphin",
           [] {
             dolphin_test::Dims d;
             d.enc_pe = 64;
             return dolphin_test::model(d);
           }),
      gguf("firered_asr", "firered-asr", [] { return firered_test::model(firered_test::chain()); }),
      gguf("qwen3_asr", "qwen3", [] { return qwen3_asr_test::tiny_model().gguf; }),
      gguf("moss_transcribe", "moss-transcribe", [] { return moss_test::transcribe_model(small_moss()); }),
      gguf("moss_diarize", "moss-diarize", [] { return moss_test::diarize_model(small_moss()); }),
      gguf("moss_audio", "moss-audio", [] { return moss_test::audio_model(small_moss()); }),
      gguf("wav2vec2", "wav2vec2", [] { return w2v_test::model(); }),
  };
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

int transcribe_in_child(const fs::path& model, const char* backend, const std::vector<float>& pcm) {
  const orvikasr_session_params p{2, 1, 0, 0, 1, -1};
  orvikasr_session* s = orvikasr_session_open_with_params(model.c_str(), backend, &p);
  if (s == nullptr) return kNotOpened;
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

struct Outcome {
  bool exited = false;  // false: killed by a signal
  int code = -1;        // exit code, or the signal
  std::string err;      // the child's standard error
};

Outcome run_in_child(const fs::path& err_file, const std::function<int()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) dup2(fd, STDERR_FILENO);
    const int code = body();
    std::fflush(stderr);
    _exit(code);
  }
  Outcome out;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return out;
  out.exited = WIFEXITED(status);
  out.code = out.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  std::ifstream f(err_file);
  std::stringstream ss;
  ss << f.rdbuf();
  out.err = ss.str();
  return out;
}

using Case = std::tuple<Recogniser, Input>;

class NonFinite : public ::testing::TestWithParam<Case> {};

TEST_P(NonFinite, EndsWithoutACrash) {
  const Recogniser& rec = std::get<0>(GetParam());
  const Input& in = std::get<1>(GetParam());
  TempDir dir;
  const fs::path model = rec.write(dir.path(), in.nan_weight);
  const std::vector<float> pcm = in.pcm();
  const Outcome o = run_in_child(dir / "child.err", [&] { return transcribe_in_child(model, rec.backend, pcm); });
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
                         ::testing::Combine(::testing::ValuesIn(recognisers()), ::testing::ValuesIn(inputs())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
