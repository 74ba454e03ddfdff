/*
 * Sends one audio file to the helper and turns the reply into stored events. recognize builds the
 * request line, the client hands the reply line to decode_reply, and the record travels back in a
 * std::any that recognize must cast to the very type decode_reply put in. The model lookup, the
 * option check and the window count stand apart: recognize calls none of them, so a caller runs
 * them first where it needs them.
 */
#include "core/audio_analysis/soundevents_to_vec.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/wav.hpp"
#include "core/worker/model_resolution.hpp"
#include "locales/locales.hpp"

namespace brelvo::soundevents_to_vec {
namespace fs = std::filesystem;

Result<fs::path> find_soundevents_model(const AppContext* app) {
  auto request = worker::model_file_request(app, kSoundEventModelFile, "[soundevents]",
                                            {"BRELVO_SOUNDEVENTS_MODEL", "SOUNDEVENTS_MODEL_PATH"});
  request.not_found_message = locales::message_with_args("soundevents.error.model_not_found",
                                                         {{"model_filename", std::string(kSoundEventModelFile)}});
  return worker::find_model_path(request);
}

Status validate_options(const RecognitionOptions& options) {
  const float t = options.confidence_threshold;
  // NaN needs the isfinite test: its comparisons are false, so it would pass the range check. The
  // ends 0 and 1 are accepted.
  if (options.window_seconds == 0 || options.top_k == 0 || !std::isfinite(t) || t < 0.0f || t > 1.0f) {
    return err(locales::message("soundevents.error.invalid_options"));
  }
  return ok_status();
}

Result<WavWindows> wav_duration_and_windows(const fs::path& audio, std::uint64_t window_seconds) {
  const std::string shown = text::from_utf8_lossy(audio.native());
  auto header = wav::read_wav_header(audio);
  // A zero sample rate arrives as an error text; it is singled out so that the message speaks of
  // empty audio, not of a failed load.
  if (!header && header.error() == wav::kZeroSampleRate) {
    return err(locales::message_with_args("soundevents.error.empty_audio", {{"audio_path", shown}}));
  }
  if (!header || header->channels == 0) {
    return err(locales::message_with_args(
        "soundevents.error.load_audio_failed",
        {{"audio_path", shown}, {"error", header ? std::string("the header declares no channels") : header.error()}}));
  }
  // Below 8 bits per sample this division gives 0; the guard then avoids dividing by zero and the
  // file ends as empty audio.
  const std::uint64_t bytes_per_sample = header->bits_per_sample / 8;
  const std::uint64_t samples = bytes_per_sample == 0 ? 0 : header->data_bytes / bytes_per_sample;
  if (header->sample_rate == 0 || samples < header->channels) {
    return err(locales::message_with_args("soundevents.error.empty_audio", {{"audio_path", shown}}));
  }
  const std::uint64_t frames = samples / header->channels;
  WavWindows out;
  out.duration_seconds = static_cast<double>(frames) / static_cast<double>(header->sample_rate);
  // For 800000 data bytes of 16-bit mono at 16000 Hz, 400000 frames last 25 s, and 10 s windows
  // give ceil(2.5) = 3.
  const double windows = std::ceil(out.duration_seconds / static_cast<double>(window_seconds));
  // As a double this maximum rounds up to 2^64, and casting a value that large back is undefined,
  // hence >= and a saturated count.
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  out.window_count = windows >= kMax ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(windows);
  if (out.window_count < 1) out.window_count = 1;
  return out;
}

Result<audio_analysis::SidecarReply> decode_reply(std::string_view line) {
  BRELVO_TRY(SidecarResponse response, json::read_record<SidecarResponse>(line));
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

audio_analysis::SidecarKind sound_event_kind() {
  return {"serve", "soundevents", "model path changed", "zeb-onnx"};
}

}  // namespace

Sidecar::Sidecar(audio_analysis::SidecarSettings settings)
    : client_(sound_event_kind(), decode_reply, std::move(settings)) {}

Result<std::vector<SoundEvent>> Sidecar::recognize(const fs::path& audio, const RecognitionOptions& options,
                                                   const fs::path& model) {
  const std::string& audio_text = audio.native();
  // The path travels as JSON text, which is UTF-8, so other bytes are refused before the client is
  // asked for anything.
  if (!text::is_valid_utf8(audio_text)) {
    return err(audio_analysis::sidecar_error("soundevents", "sidecar_protocol_failed",
                                             "the audio path is not valid UTF-8"));
  }
  auto line_for = [&](const std::string& id) -> Result<std::string> {
    SidecarRequest request{id, audio_text, options.window_seconds, options.top_k, options.confidence_threshold};
    return json::write_record(request);
  };
  auto inference_failed = [](std::string_view helper_error) {
    return locales::message_with_args("soundevents.error.inference_failed",
                                      {{"current", "1"}, {"total", "1"}, {"error", std::string(helper_error)}});
  };
  BRELVO_TRY(std::any result, client_.request(line_for, model, inference_failed));
  auto& recognised = std::any_cast<RecognitionResult&>(result);
  std::vector<SoundEvent> events;
  events.reserve(recognised.events.size());
  for (auto& e : recognised.events) {
    SoundEvent out;
    out.event_id = std::move(e.event_id);
    out.label = std::move(e.label);
    out.start_time = e.start_time;
    out.end_time = e.end_time;
    // The wire index is unsigned and the stored one signed: 2^63 and above become 2^63 - 1 instead
    // of turning negative.
    out.event_index = e.event_index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                          ? std::numeric_limits<std::int64_t>::max()
                          : static_cast<std::int64_t>(e.event_index);
    out.confidence = e.confidence;
    events.push_back(std::move(out));
  }
  return events;
}

Sidecar& sidecar() {
  // Initialising a local static is thread-safe, so simultaneous first calls share one client. With
  // no delete, its destructor never runs during static teardown.
  static Sidecar* const instance = new Sidecar();  // lives until the process ends
  return *instance;
}

}  // namespace brelvo::soundevents_to_vec
