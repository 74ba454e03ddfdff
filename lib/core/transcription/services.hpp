// The parts a transcription reaches beyond this module, each behind one
// narrow interface that the application fills at set-up: speaker
// identification of a stored transcript, the subtitle text encoder, and the
// post-transcription audio analysis (speaker emotions and sound events).
//
// A part left empty is "not available": the step that needs it ends with
// that part's text below and changes nothing, so a missing part never
// crashes a run.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/transcripts/subtitle_embedder.hpp"
#include "models/transcripts/stored_transcript.hpp"

namespace brelvo::transcription {

using models::transcripts::StoredTranscriptRecord;
using models::transcripts::StoredTranscriptSegment;

inline constexpr std::string_view kSpeakerRecognitionUnavailable = "Speaker recognition is not available";
inline constexpr std::string_view kSubtitleEncoderUnavailable = "Subtitle text encoder is not available";
inline constexpr std::string_view kAudioAnalysisUnavailable = "Audio analysis is not available";

using PercentCallback = std::function<void(std::uint32_t percent)>;

// One identification run: reads the stored transcript's segments with the
// audio, assigns speakers, persists the transcript again and answers the
// reloaded record. It watches `cancel` and ends with "Task paused".
struct SpeakerRecognitionRequest {
  const AppContext* app = nullptr;
  std::filesystem::path app_database;  // where the workspace is registered
  std::int32_t workspace_id = 0;
  std::filesystem::path media_path;
  std::filesystem::path audio_path;
  std::vector<StoredTranscriptSegment> segments;
  PercentCallback progress;                   // may be empty
  std::shared_ptr<std::atomic<bool>> cancel;  // may be null
};
using SpeakerRecognizer = std::function<Result<StoredTranscriptRecord>(const SpeakerRecognitionRequest&)>;

// The text encoder of subtitle vectors (384 values each). Passages and
// queries are embedded with their own prefixes, which are the encoder's
// business.
class SubtitleTextEncoder : public transcripts::SubtitleEmbedder {
 public:
  // The model file the vectors come from, as the front end is told.
  virtual std::string model_path() const = 0;
  virtual Result<std::vector<float>> embed_query(std::string_view query) = 0;
  // The model a vector of `dimension` values from the encoder's model file
  // now records, the query's and the passages' alike.
  virtual vec_db::VectorModel vector_model(std::size_t dimension) const = 0;
};

// The emotion and sound-event analysis of one media file after its
// transcript is stored. `progress` takes (kind, percent) with kind
// "sound_events" or "emotions".
struct AudioAnalysisRequest {
  std::int32_t workspace_id = 0;
  std::string relative_path;
  std::filesystem::path media_path;
  bool emotions = true;
  bool sound_events = true;
  std::function<void(std::string_view kind, std::uint32_t percent)> progress;
};
using AudioAnalysis = std::function<Status(const AudioAnalysisRequest&)>;

// Opens a model file of an optional stage ("speakers", "audio_analysis")
// as the part that runs it would, and says why it does not open. Empty where
// the parts lent run no model file of their own (stand-ins).
using ModelOpenCheck = std::function<Status(std::string_view stage, const std::filesystem::path& model)>;

struct TranscriptionServices {
  SpeakerRecognizer recognize_speakers;
  ModelOpenCheck open_model;
  std::shared_ptr<SubtitleTextEncoder> subtitle_encoder;
  AudioAnalysis analyze_audio;
};

}  // namespace brelvo::transcription
