// Speaker-emotion recognition of a file's voice segments through the analysis
// helper's "serve-emotion" child: the model lookup, the checks made before a
// request, the wire form of a voice segment, the request and reply records,
// the normalisation of the returned labels and the process-wide client
// `emotion_sidecar()`.
//
// Stored labels are "eu" (neutral), "hap", "ang" and "sad"; the helper's
// "neu" becomes "eu". The helper reads a GGUF file
// ("wav2vec2-base-superb-er.gguf", converted from the public ONNX export by
// scripts/convert_emotion_classifier.py).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "core/audio_analysis/sidecar.hpp"
#include "models/vads/vads.hpp"

namespace brelvo::emotion_to_vec {

inline constexpr std::string_view kEmotionModelFile = "wav2vec2-base-superb-er.gguf";

// One voice segment on the wire; every key is written (absent values as
// null); on reading only the first five are required.
struct VadWire {
  std::int64_t id = 0;
  std::int64_t video_id = 0;
  std::int32_t segment_index = 0;
  double start_time = 0.0;
  double end_time = 0.0;
  std::optional<std::int64_t> speaker_id;
  std::optional<double> confidence;
  std::optional<std::int32_t> channel_index;
  std::optional<std::string> emotion;
  std::optional<double> emotion_confidence;
  std::optional<double> valence;
  std::optional<double> arousal;
  std::optional<double> dominance;
};
BRELVO_JSON_RECORD(VadWire, json::field<&Self::id>("id"), json::field<&Self::video_id>("videoId"),
                   json::field<&Self::segment_index>("segmentIndex"), json::field<&Self::start_time>("startTime"),
                   json::field<&Self::end_time>("endTime"), json::field<&Self::speaker_id>("speakerId"),
                   json::field<&Self::confidence>("confidence"), json::field<&Self::channel_index>("channelIndex"),
                   json::field<&Self::emotion>("emotion"),
                   json::field<&Self::emotion_confidence>("emotionConfidence"),
                   json::field<&Self::valence>("valence"), json::field<&Self::arousal>("arousal"),
                   json::field<&Self::dominance>("dominance"));

VadWire to_wire(const models::vads::StoredVadRecord& record);
models::vads::StoredVadRecord from_wire(const VadWire& wire);

struct EmotionRequest {
  std::string id;
  std::string audio_path;
  std::vector<VadWire> vads;
};
BRELVO_JSON_RECORD(EmotionRequest, json::field<&Self::id>("id"), json::field<&Self::audio_path>("audioPath"),
                   json::field<&Self::vads>("vads"));

struct EmotionResponse {
  json::Value id;
  std::optional<std::vector<VadWire>> result;
  std::optional<std::string> error;
};
BRELVO_JSON_RECORD(EmotionResponse, json::field<&Self::id>("id"), json::field<&Self::result>("result"),
                   json::field<&Self::error>("error"));

// BRELVO_WAV2VEC2_SUPERB_ER_MODEL, WAV2VEC2_SUPERB_ER_MODEL_PATH, then the
// model search's folders.
Result<std::filesystem::path> find_emotion_model(const AppContext* app);
// From the WAV header alone; the sample rate is not tested.
Status validate_audio(const std::filesystem::path& audio);
// Finite times, start at least 0 and before the end.
Status validate_vad(const VadWire& vad);
// The id of the only record, or "*".
std::string request_vad_label(std::span<const VadWire> vads);
// The stored label of the helper's, or none with no confidence.
VadWire normalize_emotion_result(VadWire vad);

Result<audio_analysis::SidecarReply> decode_reply(std::string_view line);

class EmotionSidecar {
 public:
  explicit EmotionSidecar(audio_analysis::SidecarSettings settings = {});
  Result<std::vector<VadWire>> recognize(std::span<const VadWire> vads, const std::filesystem::path& audio,
                                         const std::filesystem::path& model);
  audio_analysis::SidecarClient& client() { return client_; }

 private:
  audio_analysis::SidecarClient client_;
};

EmotionSidecar& emotion_sidecar();

}  // namespace brelvo::emotion_to_vec
