// Speaker identification for a transcript: the audio is loaded, every
// segment is cut into clauses, each clause embedded with the speaker model
// (and matched against registered voiceprints), the embeddings clustered,
// clusters named after registered speakers where the matches agree, and a
// new transcript returned whose segments carry speaker names and whose
// speaker list is rebuilt. Synchronous; progress goes to the callback as
// (translated message, percent) once per step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::speakers {

struct SpeakerRecognitionOptions {
  std::optional<std::string> speaker_model = std::string("wespeaker-resnet34-voxceleb.gguf");
  std::optional<std::filesystem::path> speaker_db_dir;
  std::optional<std::uint32_t> speaker_count;
  double min_embedding_window_s = 2.0;
  float clustering_threshold = 0.5f;
  float voiceprint_match_threshold = 0.7f;
  bool auto_speaker_count = true;
  bool voiceprint_matching = true;
};

struct SpeakerProgressUpdate {
  std::string message;
  std::uint8_t percent = 0;
};
using SpeakerProgressFn = std::function<void(const SpeakerProgressUpdate&)>;

// 20 + round(current / total x 60).
std::uint8_t extracting_percent(std::size_t current, std::size_t total);

// Resolves the model from the options' setting, then runs the next one.
Result<transcript::Transcript> identify_speakers_for_transcript_with_options_and_progress(
    const AppContext* app, const std::filesystem::path& audio_path, const transcript::Transcript& input,
    const SpeakerRecognitionOptions& options, const SpeakerProgressFn& progress);

Result<transcript::Transcript> identify_speakers_for_transcript_at_model_path_with_options_and_progress(
    const std::filesystem::path& audio_path, const transcript::Transcript& input,
    const std::filesystem::path& model_path, const SpeakerRecognitionOptions& options,
    const SpeakerProgressFn& progress);

}  // namespace brelvo::speakers
