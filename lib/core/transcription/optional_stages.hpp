// The stages after a transcript is stored that need a model the user may not
// have installed: speaker recognition (the speaker embedding model), the
// subtitle vectors (the text embedding model) and the audio analysis (the
// sound-event and emotion models). A stage whose model
// file the model search does not find is skipped: a warning goes to the log
// and "transcription-stage-skipped" tells the front end why, and the run goes
// on to completion (word search needs no vectors). A stage whose model is
// there but whose part is not lent or fails ends the run with the stage's
// own message.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "core/audio_analysis/emotion_to_vec.hpp"
#include "core/audio_analysis/soundevents_to_vec.hpp"
#include "core/transcription/services.hpp"

namespace brelvo::transcription {

inline constexpr std::string_view kStageSkippedEvent = "transcription-stage-skipped";
inline constexpr std::string_view kSubtitleEmbeddingModelFile = "multilingual-e5-small-q8_0.gguf";
inline constexpr std::string_view kSoundEventModelFile = soundevents_to_vec::kSoundEventModelFile;
inline constexpr std::string_view kEmotionModelFile = emotion_to_vec::kEmotionModelFile;
inline constexpr std::string_view kSubtitleVectorsStage = "subtitle_vectors";
inline constexpr std::string_view kAudioAnalysisStage = "audio_analysis";
inline constexpr std::string_view kSpeakersStage = "speakers";

// The payload of "transcription-stage-skipped"; `taskId` is none outside a
// task. `message` is in the user's language.
struct StageSkippedEvent {
  std::optional<std::string> task_id;
  std::string stage;
  std::string media_file_path;
  std::string model_file;
  std::string message;
};
BRELVO_JSON_RECORD(StageSkippedEvent, json::field<&Self::task_id>("taskId"), json::field<&Self::stage>("stage"),
                   json::field<&Self::media_file_path>("mediaFilePath"), json::field<&Self::model_file>("modelFile"),
                   json::field<&Self::message>("message"));

struct StageRun {
  const AppContext* app = nullptr;
  std::optional<std::string> task_id;
  std::filesystem::path app_database;
  std::int32_t workspace_id = 0;
  std::filesystem::path media_path;
  std::shared_ptr<std::atomic<bool>> pause;  // may be null
};

// Whether speaker recognition can run: its model file (the speaker settings'
// choice) is found and, through `open_model` when given, opens. When it does
// not, the skip is logged and told and the answer is false: a damaged file
// is skipped as a missing one is, and the message names the file. Settings
// that cannot be read answer true: the stage itself then fails with the
// reason.
bool speaker_stage_ready(const StageRun& run, const ModelOpenCheck& open_model = {});

// The subtitle vectors of the stored segments.
Status run_subtitle_vector_stage(const StageRun& run, SubtitleTextEncoder* encoder,
                                 std::span<const StoredTranscriptSegment> segments, const PercentCallback& progress);

// The audio analysis of `request` (emotions, sound events), each kind only
// when its model file is found and (through `open_model` when given) opens;
// `analyze` may be empty (not lent).
Status run_audio_analysis_stage(const StageRun& run, const AudioAnalysis& analyze, AudioAnalysisRequest request,
                                const ModelOpenCheck& open_model = {});

}  // namespace brelvo::transcription
