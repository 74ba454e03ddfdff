// The options of a remote transcription as the user chose them, and their
// check against the media before anything is queued or uploaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::remote_transcribe {

struct RemoteTranscriptionOptions {
  std::string language;
  std::uint32_t max_line_length = 0;
  bool hotwords_enabled = false;
  bool recognize_speakers = false;
  std::optional<double> start_time;  // seconds; both set: only that range
  std::optional<double> end_time;
};
BRELVO_JSON_RECORD(RemoteTranscriptionOptions, json::field<&Self::language>("language"),
                   json::field<&Self::max_line_length>("maxLineLength"),
                   json::field<&Self::hotwords_enabled>("hotwordsEnabled"),
                   json::field<&Self::recognize_speakers>("recognizeSpeakers"),
                   json::field<&Self::start_time>("startTime"), json::field<&Self::end_time>("endTime"));

// A blank language or a line length outside 5..100:
// `remote_transcription.invalid_options`. A range must have both ends, finite,
// 0 <= start < end <= the media duration (so no range fits a duration of 0):
// otherwise `remote_transcription.invalid_range`. No range at all is fine.
Status validate_options(const RemoteTranscriptionOptions& options, double media_duration_seconds);

}  // namespace brelvo::remote_transcribe
