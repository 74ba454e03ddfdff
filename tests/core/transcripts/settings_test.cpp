// The transcription and speaker settings as read from the config store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/app_context.hpp"
#include "core/stores/config_store.hpp"
#include "core/transcripts/transcription_settings.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::transcripts_test {
namespace {

using namespace brelvo::transcripts;
using namespace brelvo::models::transcripts;

// Turns a JSON literal into the optional that the settings readers take. Text that fails to parse
// is recorded as a test failure and becomes nullopt, the same input as nothing stored. The literal
// null does parse, so it arrives as a present null value and not as nullopt.
std::optional<json::Value> parsed(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::optional<json::Value>(*v) : std::nullopt;
}

TEST(TranscriptionSettingsTest, NothingStoredGivesTheDefaultRecord) {
  const LocalTranscriptionSettings s = local_transcription_settings_from(std::nullopt);
  EXPECT_EQ(s.model, "qwen3-asr-0.6b-q8_0");
  EXPECT_EQ(s.language, "auto");
  EXPECT_EQ(s.enable_cuda, false);
  EXPECT_EQ(s.max_subtitle_length, 25u);
  // The result is an optional list, and an optional without a value never equals an empty vector.
  // This therefore asks for hot words that are on with none listed, not for hot words switched
  // off.
  EXPECT_EQ(enabled_hotwords(s), std::vector<std::string>{});
  const SpeakerRecognitionSettings sp = speaker_recognition_settings_from(std::nullopt);
  EXPECT_EQ(sp.speaker_model, "wespeaker-resnet34-voxceleb");
  EXPECT_EQ(sp.speaker_count, 3);
  EXPECT_EQ(sp.auto_speaker_count, true);
  EXPECT_EQ(sp.enable_voiceprint, true);
}

TEST(TranscriptionSettingsTest, AnObjectSetsOnlyTheKeysItHolds) {
  // An empty object counts as stored settings, so its missing members stay unset. The defaults,
  // such as a speaker count of 3, stand in only for a record that is absent or malformed.
  const SpeakerRecognitionSettings empty = speaker_recognition_settings_from(parsed("{}"));
  EXPECT_FALSE(empty.speaker_count);
  EXPECT_FALSE(empty.auto_speaker_count);
  EXPECT_FALSE(empty.speaker_model);

  const LocalTranscriptionSettings s = local_transcription_settings_from(
      parsed(R"({"model":"m","language":null,"hotwordsEnabled":false,"hotwords":["a"],"recognizeSpeakers":true})"));
  EXPECT_EQ(s.model, "m");
  EXPECT_FALSE(s.language);
  EXPECT_FALSE(s.enable_cuda);
  EXPECT_FALSE(enabled_hotwords(s));  // hot words switched off win over the list

  const LocalTranscriptionSettings unset = local_transcription_settings_from(parsed(R"({"hotwords":["x"]})"));
  EXPECT_EQ(enabled_hotwords(unset), std::vector<std::string>{"x"});
  // Neither the switch nor the list is stored here, yet the answer is an empty list with a value:
  // a missing switch does not turn hot words off.
  EXPECT_EQ(enabled_hotwords(local_transcription_settings_from(parsed("{}"))), std::vector<std::string>{});
}

TEST(TranscriptionSettingsTest, AMalformedValueFallsBackToTheDefaultRecordWhole) {
  // One bad member discards its valid neighbours too: the first case holds the model "other", but
  // the default model is expected because enableCuda is a string. Values that are not objects,
  // null included, end the same way.
  const char* local_cases[] = {R"({"enableCuda":"false","model":"other"})",
                               R"({"maxSubtitleLength":-1})",
                               R"({"maxSubtitleLength":2.5,"model":"other"})",
                               R"({"hotwords":[1]})",
                               R"("text")",
                               "3",
                               "null"};
  for (const char* text : local_cases) {
    const LocalTranscriptionSettings s = local_transcription_settings_from(parsed(text));
    EXPECT_EQ(s.model, "qwen3-asr-0.6b-q8_0") << text;
    EXPECT_EQ(s.max_subtitle_length, 25u) << text;
  }
  // The count must be written as an integer within range: 2.0 is refused although it is whole, and
  // 3000000000 lies above 2147483647, the largest signed 32-bit value.
  const char* speaker_cases[] = {R"({"speakerCount":2.0})", R"({"speakerCount":3000000000})",
                                 R"({"autoSpeakerCount":"true","speakerModel":"x"})", "[]", "null"};
  for (const char* text : speaker_cases) {
    const SpeakerRecognitionSettings s = speaker_recognition_settings_from(parsed(text));
    EXPECT_EQ(s.speaker_count, 3) << text;
    EXPECT_EQ(s.speaker_model, "wespeaker-resnet34-voxceleb") << text;
  }
}

TEST(TranscriptionSettingsTest, LoadsFromTheConfigStore) {
  testkit::TempDir dir;
  AppContext ctx;
  ctx.app_data_dir = dir.path();
  auto fresh = load_speaker_recognition_settings(ctx);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->speaker_count, 3);
  ASSERT_TRUE(config_store::set_config_value(ctx, "settings.speaker", *parsed(R"({"speakerCount":5})")));
  auto stored = load_speaker_recognition_settings(ctx);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->speaker_count, 5);
  // The stored object replaces the default record and is not laid over it, so this flag is unset
  // although its default is true.
  EXPECT_FALSE(stored->enable_voiceprint);
  auto local = load_local_transcription_settings(ctx);
  ASSERT_TRUE(local) << local.error();
  // Writing the speaker settings leaves the local ones alone, so these still come from the
  // defaults.
  EXPECT_EQ(local->language, "auto");
}

}  // namespace
}  // namespace brelvo::transcripts_test
