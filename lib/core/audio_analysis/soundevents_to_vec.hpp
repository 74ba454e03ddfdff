// Sound-event recognition of a 16 kHz WAV file through the analysis helper's
// "serve" child: the model lookup, the option check, the measurement of the
// audio from its header, the request and reply records, and the process-wide
// client `sidecar()`.
//
// The helper reads its model from a GGUF file ("ced-base.gguf", converted
// from the public ONNX export by scripts/convert_audio_tagger.py).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "core/audio_analysis/sidecar.hpp"
#include "models/sound_events/sound_event.hpp"

namespace brelvo::soundevents_to_vec {

inline constexpr std::string_view kSoundEventModelFile = "ced-base.gguf";

BRELVO_JSON_RECORD(SoundEvent, json::field<&Self::start_time>("startTime"), json::field<&Self::end_time>("endTime"),
                   json::field<&Self::event_id>("eventId"), json::field<&Self::event_index>("eventIndex"),
                   json::field<&Self::label>("label"), json::field<&Self::confidence>("confidence"));

struct RecognitionOptions {
  std::uint64_t window_seconds = 10;
  std::uint64_t top_k = 5;
  float confidence_threshold = 0.55f;
};

struct SidecarRequest {
  std::string id;
  std::string audio_path;
  std::uint64_t window_seconds = 10;
  std::uint64_t top_k = 5;
  float confidence_threshold = 0.55f;
};
BRELVO_JSON_RECORD(SidecarRequest, json::field<&Self::id>("id"), json::field<&Self::audio_path>("audioPath"),
                   json::field<&Self::window_seconds>("windowSeconds"), json::field<&Self::top_k>("topK"),
                   json::field<&Self::confidence_threshold>("confidenceThreshold"));

// The events' index is unsigned on the wire: a negative or fractional one
// does not decode.
struct WireSoundEvent {
  double start_time = 0.0;
  double end_time = 0.0;
  std::string event_id;
  std::uint64_t event_index = 0;
  std::string label;
  double confidence = 0.0;
};
BRELVO_JSON_RECORD(WireSoundEvent, json::field<&Self::start_time>("startTime"),
                   json::field<&Self::end_time>("endTime"), json::field<&Self::event_id>("eventId"),
                   json::field<&Self::event_index>("eventIndex"), json::field<&Self::label>("label"),
                   json::field<&Self::confidence>("confidence"));

struct RecognitionResult {
  std::string audio_path;
  std::vector<WireSoundEvent> events;
};
BRELVO_JSON_RECORD(RecognitionResult, json::field<&Self::audio_path>("audioPath"),
                   json::field<&Self::events>("events"));

struct SidecarResponse {
  json::Value id;
  std::optional<RecognitionResult> result;
  std::optional<std::string> error;
};
BRELVO_JSON_RECORD(SidecarResponse, json::field<&Self::id>("id"), json::field<&Self::result>("result"),
                   json::field<&Self::error>("error"));

// The model file: BRELVO_SOUNDEVENTS_MODEL, then SOUNDEVENTS_MODEL_PATH (each
// naming the file itself), then the model search's folders.
Result<std::filesystem::path> find_soundevents_model(const AppContext* app);
Status validate_options(const RecognitionOptions& options);

struct WavWindows {
  double duration_seconds = 0.0;
  std::uint64_t window_count = 0;
};
// From the WAV header alone.
Result<WavWindows> wav_duration_and_windows(const std::filesystem::path& audio, std::uint64_t window_seconds);

// The reply decoder of the "serve" child.
Result<audio_analysis::SidecarReply> decode_reply(std::string_view line);

class Sidecar {
 public:
  explicit Sidecar(audio_analysis::SidecarSettings settings = {});
  Result<std::vector<SoundEvent>> recognize(const std::filesystem::path& audio, const RecognitionOptions& options,
                                            const std::filesystem::path& model);
  audio_analysis::SidecarClient& client() { return client_; }

 private:
  audio_analysis::SidecarClient client_;
};

// The process-wide client, made on first use and kept until the process ends.
Sidecar& sidecar();

}  // namespace brelvo::soundevents_to_vec
