/*
 * Prepares voice segments for the emotion helper and turns its answers back into storable records.
 * Callers convert stored records with to_wire, check the audio and each segment, then pass them to
 * EmotionSidecar::recognize, which sends one JSON line through the generic sidecar client.
 * decode_reply runs on the client's reader thread and packs the records into a std::any that
 * recognize unpacks again. Each returned record is normalised before it is handed out, and
 * from_wire makes it a stored record again.
 */
#include "core/audio_analysis/emotion_to_vec.hpp"

#include <fmt/format.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/wav.hpp"
#include "core/worker/model_resolution.hpp"
#include "locales/locales.hpp"

namespace brelvo::emotion_to_vec {
namespace fs = std::filesystem;

// The values are matched by position, so their order must follow the field order of VadWire; a
// swap of two doubles would still compile.
VadWire to_wire(const models::vads::StoredVadRecord& r) {
  return VadWire{r.id,         r.video_id,  r.segment_index, r.start_time,         r.end_time,
                 r.speaker_id, r.confidence, r.channel_index, r.emotion,           r.emotion_confidence,
                 r.valence,    r.arousal,   r.dominance};
}

models::vads::StoredVadRecord from_wire(const VadWire& w) {
  models::vads::StoredVadRecord r;
  r.id = w.id;
  r.video_id = w.video_id;
  r.segment_index = w.segment_index;
  r.start_time = w.start_time;
  r.end_time = w.end_time;
  r.speaker_id = w.speaker_id;
  r.confidence = w.confidence;
  r.channel_index = w.channel_index;
  r.emotion = w.emotion;
  r.emotion_confidence = w.emotion_confidence;
  r.valence = w.valence;
  r.arousal = w.arousal;
  r.dominance = w.dominance;
  return r;
}

Result<fs::path> find_emotion_model(const AppContext* app) {
  auto request = worker::model_file_request(app, kEmotionModelFile, "[wav2vec2-superb-er]",
                                            {"BRELVO_WAV2VEC2_SUPERB_ER_MODEL", "WAV2VEC2_SUPERB_ER_MODEL_PATH"});
  request.not_found_message = locales::message_with_args("emotion.error.model_not_found",
                                                         {{"model_filename", std::string(kEmotionModelFile)}});
  return worker::find_model_path(request);
}

Status validate_audio(const fs::path& audio) {
  const std::string shown = text::from_utf8_lossy(audio.native());
  auto header = wav::read_wav_header(audio);
  // A header refused only for its zero sample rate is accepted, since the rate is not tested here.
  // This path returns before the empty-data check, as there is no header value to look at.
  if (!header && header.error() == wav::kZeroSampleRate) return ok_status();
  if (!header) {
    return err(
        locales::message_with_args("emotion.error.load_audio_failed", {{"audio_path", shown}, {"error", header.error()}}));
  }
  if (header->data_bytes == 0) {
    return err(locales::message_with_args("emotion.error.empty_audio", {{"audio_path", shown}}));
  }
  return ok_status();
}

namespace {

// 2 for 2.0, 3.5 for 3.5.
std::string plain_number(double v) {
  // The finite test comes first because casting NaN or infinity to an integer is undefined; the
  // 1e15 bound keeps the cast well within long long.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
  return fmt::format("{}", v);
}

}  // namespace

Status validate_vad(const VadWire& vad) {
  // NaN and infinite times fail the finite tests, and a segment from 3.0 to 3.0 is refused because
  // the start must be strictly smaller.
  if (std::isfinite(vad.start_time) && std::isfinite(vad.end_time) && vad.start_time >= 0.0 &&
      vad.start_time < vad.end_time) {
    return ok_status();
  }
  return err(locales::message_with_args("emotion.error.invalid_vad_range", {{"vad_id", std::to_string(vad.id)},
                                                                            {"start", plain_number(vad.start_time)},
                                                                            {"end", plain_number(vad.end_time)}}));
}

std::string request_vad_label(std::span<const VadWire> vads) {
  return vads.size() == 1 ? std::to_string(vads.front().id) : std::string("*");
}

// Label and confidence stand or fall together: "neu" with 0.8 becomes "eu" with 0.8, while "hap"
// with 1.2, or any unknown label, clears both. Since "eu" maps to itself, a second pass changes
// nothing.
VadWire normalize_emotion_result(VadWire vad) {
  std::optional<std::string> label;
  if (vad.emotion) {
    const std::string t(text::trim(*vad.emotion));
    if (t == "neu" || t == "eu") label = "eu";
    else if (t == "hap" || t == "ang" || t == "sad") label = t;
  }
  const auto& c = vad.emotion_confidence;
  if (!label || !c || !std::isfinite(*c) || *c < 0.0 || *c > 1.0) {
    vad.emotion.reset();
    vad.emotion_confidence.reset();
  } else {
    vad.emotion = std::move(label);
  }
  return vad;
}

// The id stays a raw JSON value so that the reader can test its type. A reply without a result
// leaves has_result false, which the client tells apart from an empty list of records.
Result<audio_analysis::SidecarReply> decode_reply(std::string_view line) {
  BRELVO_TRY(EmotionResponse response, json::read_record<EmotionResponse>(line));
  audio_analysis::SidecarReply reply;
  reply.id = std::move(response.id);
  reply.error = std::move(response.error);
  if (response.result) {
    reply.has_result = true;
    reply.result = std::move(*response.result);
  }
  return reply;
}

namespace {

audio_analysis::SidecarKind emotion_kind() {
  return {"serve-emotion", "emotion", "model or head path changed", "zeb-onnx emotion"};
}

}  // namespace

EmotionSidecar::EmotionSidecar(audio_analysis::SidecarSettings settings)
    : client_(emotion_kind(), decode_reply, std::move(settings)) {}

Result<std::vector<VadWire>> EmotionSidecar::recognize(std::span<const VadWire> vads, const fs::path& audio,
                                                       const fs::path& model) {
  const std::string& audio_text = audio.native();
  // The path travels inside JSON text, so an invalid one is refused before any child is started.
  if (!text::is_valid_utf8(audio_text)) {
    return err(audio_analysis::sidecar_error("emotion", "sidecar_protocol_failed", "the audio path is not valid UTF-8"));
  }
  // Called once per attempt with a new id; the segments are copied each time, so a retry sends the
  // same data.
  auto line_for = [&](const std::string& id) -> Result<std::string> {
    EmotionRequest request{id, audio_text, std::vector<VadWire>(vads.begin(), vads.end())};
    return json::write_record(request);
  };
  const std::string label = request_vad_label(vads);
  auto inference_failed = [&label](std::string_view helper_error) {
    return locales::message_with_args("emotion.error.inference_failed",
                                      {{"vad_id", label}, {"error", std::string(helper_error)}});
  };
  BRELVO_TRY(std::any result, client_.request(line_for, model, inference_failed));
  // The type must match the one decode_reply stores in the any; any other type would make this
  // cast throw.
  auto& records = std::any_cast<std::vector<VadWire>&>(result);
  std::vector<VadWire> out;
  out.reserve(records.size());
  for (auto& r : records) out.push_back(normalize_emotion_result(std::move(r)));
  return out;
}

// One client, and so one helper child, serves the task and the index run; the static is
// initialised once even under concurrent first calls.
EmotionSidecar& emotion_sidecar() {
  static EmotionSidecar* const instance = new EmotionSidecar();  // lives until the process ends
  return *instance;
}

}  // namespace brelvo::emotion_to_vec
