// The input records of the task kinds, stored as compact camelCase JSON in
// `task_executions.parameters_json`, and the settings records that the task
// module reads from the config store beside them (snake_case keys).
//
// Writing: json::write_record (members in declared order, no white space,
// an empty optional as null). The user's authentication token is never
// written (`authToken` is read-only here): the enqueue side hands it to the
// queue, which sets it in the handler's copy of the parameters.
//
// Reading: members in any order, unknown members ignored, a repeated member
// is "duplicate field", an absent required one "missing field"; an array of
// the values in declared order reads too. Handlers read their record with
// `parse_task_parameters` (catalogue texts) or
// `parse_task_parameters_plain` (fixed English texts).
//
// `options` and `request` belong to the transcription and export modules; they
// are held as free-form JSON here until those modules' records replace them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/result.hpp"
#include "core/task_queue/task_execution.hpp"

namespace brelvo::task_queue {

// "workspace_index"
struct WorkspaceIndexTaskParameters {
  int32_t workspace_id = 0;
  std::optional<std::string> relative_path;  // none: the whole workspace
  bool lightweight = false;
};
BRELVO_JSON_RECORD(WorkspaceIndexTaskParameters, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::relative_path>("relativePath"),
                   json::field<&Self::lightweight>("lightweight").or_default());

// "face_recognition"
struct FaceRecognitionTaskParameters {
  int32_t workspace_id = 0;
  std::string relative_path;
};
BRELVO_JSON_RECORD(FaceRecognitionTaskParameters, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::relative_path>("relativePath"));

// "speaker_recognition"
struct SpeakerRecognitionTaskParameters {
  int32_t workspace_id = 0;
  std::string media_file_path;
};
BRELVO_JSON_RECORD(SpeakerRecognitionTaskParameters, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::media_file_path>("mediaFilePath"));

// "local_transcription"
struct LocalTranscriptionTaskParameters {
  int32_t workspace_id = 0;
  std::string media_file_path;
  bool run_post_transcription_audio_analysis = true;
  // The file has a transcript the run is to replace (the page sends true
  // then); the run's transcript takes its place, with or without it, only
  // once it is stored.
  bool replace_existing = false;
};
BRELVO_JSON_RECORD(
    LocalTranscriptionTaskParameters, json::field<&Self::workspace_id>("workspaceId"),
    json::field<&Self::media_file_path>("mediaFilePath"),
    json::field<&Self::run_post_transcription_audio_analysis>("runPostTranscriptionAudioAnalysis").or_default(),
    json::field<&Self::replace_existing>("replaceExisting").or_default());

// "remote_transcription"
struct RemoteTranscriptionTaskParameters {
  int32_t workspace_id = 0;
  std::string media_file_path;
  json::Value options;     // the remote transcription settings as the user chose them
  std::string auth_token;  // empty when the queue holds none
};
BRELVO_JSON_RECORD(RemoteTranscriptionTaskParameters, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::media_file_path>("mediaFilePath"), json::field<&Self::options>("options"),
                   json::field<&Self::auth_token>("authToken").or_default().skip_write());

// "speaker_emotion_recognition"
struct SpeakerEmotionRecognitionTaskParameters {
  int32_t workspace_id = 0;
  std::string media_file_path;
  std::string relative_path;
  bool recognize_emotions = true;
  bool recognize_audio_events = true;
};
BRELVO_JSON_RECORD(SpeakerEmotionRecognitionTaskParameters, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::media_file_path>("mediaFilePath"),
                   json::field<&Self::relative_path>("relativePath"),
                   json::field<&Self::recognize_emotions>("recognizeEmotions").or_default(),
                   json::field<&Self::recognize_audio_events>("recognizeAudioEvents").or_default());

enum class ShotVisualAnalysisMode { Deep, Light };
BRELVO_JSON_ENUM(ShotVisualAnalysisMode, {ShotVisualAnalysisMode::Deep, "deep"},
                 {ShotVisualAnalysisMode::Light, "light"});

// "shot_visual_understanding"
struct ShotVisualUnderstandingTaskParameters {
  int32_t workspace_id = 0;
  std::string relative_path;
  ShotVisualAnalysisMode analysis_mode = ShotVisualAnalysisMode::Deep;
};
BRELVO_JSON_RECORD(ShotVisualUnderstandingTaskParameters, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::relative_path>("relativePath"),
                   json::field<&Self::analysis_mode>("analysisMode").or_default());

// "ai_duplicate_detection"; `manuscript` holds the user's custom rules.
struct AiDuplicateDetectionTaskParameters {
  std::string manuscript;
  int32_t workspace_id = 0;
  std::string media_file_path;
  std::string auth_token;
};
BRELVO_JSON_RECORD(AiDuplicateDetectionTaskParameters, json::field<&Self::manuscript>("manuscript").or_default(),
                   json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::media_file_path>("mediaFilePath"),
                   json::field<&Self::auth_token>("authToken").or_default().skip_write());

// "ai_highlight_detection"
struct AiHighlightDetectionTaskParameters {
  int32_t workspace_id = 0;
  std::string media_file_path;
  std::string auth_token;
  std::string custom_highlight_rules;
};
BRELVO_JSON_RECORD(AiHighlightDetectionTaskParameters, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::media_file_path>("mediaFilePath"),
                   json::field<&Self::auth_token>("authToken").or_default().skip_write(),
                   json::field<&Self::custom_highlight_rules>("customHighlightRules"));

// "transcript_selection_export" and "clip_composition"
struct TranscriptSelectionExportTaskParameters {
  int32_t workspace_id = 0;
  json::Value request;  // the media export request
};
BRELVO_JSON_RECORD(TranscriptSelectionExportTaskParameters, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::request>("request"));

// "clip_multiple_export"
struct MultipleClipExportTaskParameters {
  int32_t workspace_id = 0;
  json::Value request;  // the shot export request
};
BRELVO_JSON_RECORD(MultipleClipExportTaskParameters, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::request>("request"));

// ---------------------------------------------------------------------------
// Config store records.

// One element of the "model_supplier" array.
struct StoredModelSupplierConfig {
  std::string supplier_id;
  bool enabled = false;
  std::string api_url;
  std::string api_key;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> models;
};
BRELVO_JSON_RECORD(StoredModelSupplierConfig, json::field<&Self::supplier_id>("supplier_id"),
                   json::field<&Self::enabled>("enabled"), json::field<&Self::api_url>("api_url"),
                   json::field<&Self::api_key>("api_key"), json::field<&Self::model>("model"),
                   json::field<&Self::models>("models"));

struct ActionModelSelection {
  std::optional<std::string> supplier_id;
  std::optional<std::string> model;
};
BRELVO_JSON_RECORD(ActionModelSelection, json::field<&Self::supplier_id>("supplier_id"),
                   json::field<&Self::model>("model"));

// The value of "action_model_settings"; other members are ignored.
struct StoredActionModelSettings {
  std::optional<ActionModelSelection> ai_highlight_detection;
  std::optional<ActionModelSelection> ai_detect_duplicate;
};
BRELVO_JSON_RECORD(StoredActionModelSettings, json::field<&Self::ai_highlight_detection>("ai_highlight_detection"),
                   json::field<&Self::ai_detect_duplicate>("ai_detect_duplicate"));

// The value of "settings.local_transcription": absent or null = not set.
struct LocalTranscriptionTaskSettings {
  std::optional<bool> recognize_speakers;
  std::optional<bool> recognize_emotions;
  std::optional<bool> recognize_audio_events;
};
BRELVO_JSON_RECORD(LocalTranscriptionTaskSettings, json::field<&Self::recognize_speakers>("recognizeSpeakers"),
                   json::field<&Self::recognize_emotions>("recognizeEmotions"),
                   json::field<&Self::recognize_audio_events>("recognizeAudioEvents"));

// ---------------------------------------------------------------------------
// Reading a run's parameters.

// The failure texts of the two reading forms.
std::string parameters_missing_message();                          // catalogue, current locale
std::string parameters_invalid_message(const std::string& error);  // catalogue, current locale
inline constexpr std::string_view kPlainParametersMissing = "Task parameters are missing";
std::string plain_parameters_invalid_message(const std::string& error);  // "Failed to parse task parameters: {}"

// The record of the run, or `task.error.parameters_missing` /
// `task.error.parameters_invalid` with the reader's text.
template <class T>
Result<T> parse_task_parameters(const TaskExecutionRecord& record) {
  if (!record.parameters_json) return err(parameters_missing_message());
  auto parsed = json::read_record<T>(*record.parameters_json);
  if (!parsed) return err(parameters_invalid_message(parsed.error()));
  return parsed;
}

// The same with the fixed texts "Task parameters are missing" and
// "Failed to parse task parameters: {}".
template <class T>
Result<T> parse_task_parameters_plain(const TaskExecutionRecord& record) {
  if (!record.parameters_json) return err(std::string(kPlainParametersMissing));
  auto parsed = json::read_record<T>(*record.parameters_json);
  if (!parsed) return err(plain_parameters_invalid_message(parsed.error()));
  return parsed;
}

}  // namespace brelvo::task_queue
