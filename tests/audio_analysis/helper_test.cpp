// The real helper program (zeb-onnx) behind the client, on model files with
// a planned head and espeak-ng speech followed by a tone burst: the windows'
// classes come back merged into events with the AudioSet labels, the voice
// segments with their emotion; a model file the helper cannot read is the
// helper's error, not a crash; a path holding a NUL is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "analysis_fixture.hpp"
#include "common/process.hpp"
#include "core/audio_analysis/emotion_to_vec.hpp"
#include "core/audio_analysis/soundevents_to_vec.hpp"
#include "testkit/testkit.hpp"

namespace {
namespace fs = std::filesystem;
using namespace brelvo;

audio_analysis::SidecarSettings real_helper() {
  audio_analysis::SidecarSettings s;
  s.locate_program = []() -> Result<fs::path> { return fs::path(ZEB_ONNX_PATH); };
  return s;
}

class AnalysisHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    pcm = analysis_test::speech_with_tone(dir.path());
    ASSERT_GT(pcm.size(), 32000u);
    analysis_test::write_wav16(wav, pcm);
  }
  testkit::TempDir dir;
  fs::path wav = dir / "clip.wav";
  std::vector<float> pcm;
};

TEST_F(AnalysisHelper, SoundEventsOfEveryWindowAreMergedWithTheirAudioSetLabels) {
  const fs::path model = dir / "ced-base.gguf";
  ASSERT_TRUE(analysis_test::tagger_model({}, {{0, 9.0f}, {137, 8.0f}}, -9.0f).write(model));
  soundevents_to_vec::Sidecar sidecar(real_helper());
  soundevents_to_vec::RecognitionOptions options;
  options.window_seconds = 1;
  auto events = sidecar.recognize(wav, options, model);
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 2u);
  std::sort(events->begin(), events->end(), [](const auto& a, const auto& b) { return a.event_index < b.event_index; });
  const double duration = static_cast<double>(pcm.size()) / 16000.0;
  EXPECT_EQ((*events)[0].event_id, "/m/09x0r");
  EXPECT_EQ((*events)[0].label, "Speech");
  EXPECT_EQ((*events)[1].event_index, 137);
  EXPECT_EQ((*events)[1].label, "Music");
  for (const auto& e : *events) {
    EXPECT_EQ(e.start_time, 0.0);
    EXPECT_NEAR(e.end_time, duration, 1e-9);
    EXPECT_GT(e.confidence, 0.99);
  }
  // A second file on the same child.
  const fs::path other = dir / "other.wav";
  analysis_test::write_wav16(other, std::vector<float>(pcm.begin(), pcm.begin() + 8000));
  const auto pid = sidecar.client().running_pid();
  auto short_events = sidecar.recognize(other, options, model);
  ASSERT_TRUE(short_events) << short_events.error();
  EXPECT_EQ(short_events->size(), 2u);
  EXPECT_EQ(sidecar.client().running_pid(), pid);
}

TEST_F(AnalysisHelper, EveryVoiceSegmentGetsItsEmotionAndATooShortOneNone) {
  const fs::path model = dir / "emotion.gguf";
  ASSERT_TRUE(analysis_test::emotion_model(1).write(model));  // "hap"
  emotion_to_vec::EmotionSidecar sidecar(real_helper());
  std::vector<emotion_to_vec::VadWire> vads(3);
  const double times[3][2] = {{0.5, 1.5}, {1.6, 2.4}, {2.5, 2.5001}};
  for (int i = 0; i < 3; ++i) {
    vads[i].id = 10 + i;
    vads[i].video_id = 1;
    vads[i].segment_index = i;
    vads[i].start_time = times[i][0];
    vads[i].end_time = times[i][1];
  }
  auto r = sidecar.recognize(vads, wav, model);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ((*r)[i].id, 10 + i);
    EXPECT_EQ((*r)[i].emotion, "hap");
    ASSERT_TRUE((*r)[i].emotion_confidence);
    EXPECT_GT(*(*r)[i].emotion_confidence, 0.99);
  }
  EXPECT_FALSE((*r)[2].emotion);
}

TEST_F(AnalysisHelper, AFileTheHelperCannotReadIsItsErrorText) {
  testkit::write_file(dir / "broken.gguf", "not a model");
  soundevents_to_vec::Sidecar sidecar(real_helper());
  auto events = sidecar.recognize(wav, {}, dir / "broken.gguf");
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error(), "Sound-event recognition failed for window 1 / 1: " + (dir / "broken.gguf").string() +
                                " is not a readable GGUF file");
  auto missing_audio = sidecar.recognize(dir / "none.wav", {}, dir / "broken.gguf");
  ASSERT_FALSE(missing_audio);
}

// The helper asked for "<file>\u0000x" while <file> exists: the name the
// request gives is refused, never cut at the NUL to read that file.
TEST_F(AnalysisHelper, APathWithANulIsRefusedNotCutShort) {
  const fs::path tagger = dir / "ced-base.gguf";
  const fs::path emotion = dir / "emotion.gguf";
  ASSERT_TRUE(analysis_test::tagger_model({}, {{0, 9.0f}}, -9.0f).write(tagger));
  ASSERT_TRUE(analysis_test::emotion_model(1).write(emotion));
  const std::string named = nlohmann::json(wav.string() + std::string("\0x", 2)).dump();
  struct Case {
    const char* mode;
    fs::path model;
    std::string rest;  // the request's other members
  };
  const Case cases[] = {
      {"serve", tagger, R"("windowSeconds":1,"topK":2,"confidenceThreshold":0.5)"},
      {"serve-emotion", emotion, R"("vads":[{"startTime":0.5,"endTime":1.5}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    process::Options o;
    o.stdin_mode = process::Stdio::Pipe;
    const std::string requests = R"({"id":1,"audioPath":)" + named + "," + c.rest + "}\n" + R"({"id":2,"audioPath":)" +
                                 nlohmann::json(wav.string()).dump() + "," + c.rest + "}\n";
    auto out = process::run_capture({ZEB_ONNX_PATH, "--model", c.model.string(), "--concurrency", "1", c.mode}, o,
                                    requests);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->status.code, 0) << out->stderr_text;
    std::map<int, nlohmann::json> replies;
    std::istringstream lines(out->stdout_text);
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line);
      replies[j["id"].get<int>()] = j;
    }
    ASSERT_EQ(replies.size(), 2u) << out->stdout_text;
    EXPECT_EQ(replies[1].dump(), R"({"error":"the request's audioPath holds a NUL character","id":1})");
    // The same file named as it is is read.
    EXPECT_TRUE(replies[2].contains("result")) << replies[2].dump();
  }
}

}  // namespace
