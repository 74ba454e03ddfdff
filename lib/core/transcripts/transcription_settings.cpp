/*
 * Turns values from the config store into the settings records of a transcription run. Each load
 * function fetches one key and passes the optional value to its `_from` function, where one shared
 * template reads the record or takes its defaults. Nothing is cached here, so each load asks the
 * store again.
 */
#include "core/transcripts/transcription_settings.hpp"

#include <nlohmann/json.hpp>

#include "common/app_context.hpp"
#include "core/stores/config_store.hpp"

namespace brelvo::transcripts {

namespace {

// The read error is dropped here, so a caller cannot tell a replaced record from one that was
// stored with the default values.
template <class T>
T read_or_defaults(const std::optional<json::Value>& stored) {
  if (!stored) return T::defaults();
  auto read = json::from_value<T>(*stored);
  return read ? std::move(*read) : T::defaults();
}

}  // namespace

LocalTranscriptionSettings LocalTranscriptionSettings::defaults() {
  LocalTranscriptionSettings s;
  s.enable_cuda = false;
  s.model = std::string(kDefaultTranscriptionModel);
  s.language = "auto";
  s.max_subtitle_length = 25;
  s.hotwords_enabled = true;
  s.hotwords = std::vector<std::string>{};
  return s;
}

SpeakerRecognitionSettings SpeakerRecognitionSettings::defaults() {
  SpeakerRecognitionSettings s;
  s.speaker_model = std::string(kDefaultSpeakerModel);
  s.auto_speaker_count = true;
  s.speaker_count = 3;
  s.enable_voiceprint = true;
  return s;
}

LocalTranscriptionSettings local_transcription_settings_from(const std::optional<json::Value>& stored) {
  return read_or_defaults<LocalTranscriptionSettings>(stored);
}

SpeakerRecognitionSettings speaker_recognition_settings_from(const std::optional<json::Value>& stored) {
  return read_or_defaults<SpeakerRecognitionSettings>(stored);
}

Result<LocalTranscriptionSettings> load_local_transcription_settings(const AppContext& app) {
  BRELVO_TRY(auto stored, config_store::get_config_value(app, kLocalTranscriptionSettingsKey));
  return local_transcription_settings_from(stored);
}

Result<SpeakerRecognitionSettings> load_speaker_recognition_settings(const AppContext& app) {
  BRELVO_TRY(auto stored, config_store::get_config_value(app, kSpeakerSettingsKey));
  return speaker_recognition_settings_from(stored);
}

std::optional<std::vector<std::string>> enabled_hotwords(const LocalTranscriptionSettings& settings) {
  // Comparing the optional itself with false matches only a stored false; a test with `!` would
  // also turn the hot words off when the field is unset.
  if (settings.hotwords_enabled == false) return std::nullopt;
  // An empty list still differs from nullopt: the feature is on with no words.
  return settings.hotwords.value_or(std::vector<std::string>{});
}

}  // namespace brelvo::transcripts
