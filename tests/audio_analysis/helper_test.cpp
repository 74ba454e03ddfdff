// The real helper program (zeb-onnx) behind the client, on model files with
// a planned head and espeak-ng speech followed by a tone burst: the windows'
// classes come back merged into events with the AudioSet labels, the voice
// segments with their emotion; a model file the helper cannot read is the
// helper's error, not a crash.
#include <gtest/gtest.h>

#include <algorithm>

#include "analysis_fixture.hpp"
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

}  // namespace
