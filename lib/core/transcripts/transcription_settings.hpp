// The two settings records of the transcription runs, kept by the front end
// in the config store ("settings.local_transcription", "settings.speaker")
// and only read here, at the start of each run.
//
// Every field is optional. A stored object is read key by key: a known key
// with a value of the right type sets its field; null, or a missing key,
// leaves it unset (it does not take the default record's value); unknown
// keys are skipped. A value that does not read as the record (not an object,
// a wrong type anywhere, a number out of range) is replaced whole and
// silently by the default record, as is a missing value. Only a failure of
// the config store itself reaches the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo {
struct AppContext;
}

namespace brelvo::transcripts {

inline constexpr std::string_view kLocalTranscriptionSettingsKey = "settings.local_transcription";
inline constexpr std::string_view kSpeakerSettingsKey = "settings.speaker";
inline constexpr std::string_view kDefaultTranscriptionModel = "qwen3-asr-0.6b-q8_0";
inline constexpr std::string_view kDefaultSpeakerModel = "wespeaker-resnet34-voxceleb";

struct LocalTranscriptionSettings {
  std::optional<bool> enable_cuda;
  std::optional<std::string> model;
  std::optional<std::string> language;  // a language code, or "auto"
  std::optional<std::uint64_t> max_subtitle_length;
  std::optional<bool> hotwords_enabled;
  std::optional<std::vector<std::string>> hotwords;

  // Every field set: CUDA off, the default model, "auto", 25, hot words on
  // with an empty list.
  static LocalTranscriptionSettings defaults();
};
BRELVO_JSON_RECORD(LocalTranscriptionSettings, json::field<&Self::enable_cuda>("enableCuda"),
                   json::field<&Self::model>("model"), json::field<&Self::language>("language"),
                   json::field<&Self::max_subtitle_length>("maxSubtitleLength"),
                   json::field<&Self::hotwords_enabled>("hotwordsEnabled"), json::field<&Self::hotwords>("hotwords"));

struct SpeakerRecognitionSettings {
  std::optional<std::string> speaker_model;
  std::optional<bool> auto_speaker_count;
  std::optional<std::int32_t> speaker_count;  // used when the count is not chosen automatically
  std::optional<bool> enable_voiceprint;

  // Every field set: the default model, automatic count, 3, voiceprints on.
  static SpeakerRecognitionSettings defaults();
};
BRELVO_JSON_RECORD(SpeakerRecognitionSettings, json::field<&Self::speaker_model>("speakerModel"),
                   json::field<&Self::auto_speaker_count>("autoSpeakerCount"),
                   json::field<&Self::speaker_count>("speakerCount"),
                   json::field<&Self::enable_voiceprint>("enableVoiceprint"));

// The record read from a stored value by the rules above (none: nothing
// stored).
LocalTranscriptionSettings local_transcription_settings_from(const std::optional<json::Value>& stored);
SpeakerRecognitionSettings speaker_recognition_settings_from(const std::optional<json::Value>& stored);

Result<LocalTranscriptionSettings> load_local_transcription_settings(const AppContext& app);
Result<SpeakerRecognitionSettings> load_speaker_recognition_settings(const AppContext& app);

// The hot words a run passes: none when `hotwordsEnabled` is false, else the
// list (empty when unset). An unset `hotwordsEnabled` counts as true.
std::optional<std::vector<std::string>> enabled_hotwords(const LocalTranscriptionSettings& settings);

}  // namespace brelvo::transcripts
