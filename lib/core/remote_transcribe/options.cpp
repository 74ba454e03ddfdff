/*
 * Refuses unusable options with a localised message, testing language and line length before the
 * time range, so the first error wins when both are wrong.
 */
#include "core/remote_transcribe/options.hpp"

#include <cmath>

#include "common/text.hpp"
#include "locales/locales.hpp"

namespace brelvo::remote_transcribe {

Status validate_options(const RemoteTranscriptionOptions& options, double media_duration_seconds) {
  if (text::trim(options.language).empty() || options.max_line_length < 5 || options.max_line_length > 100) {
    return err(locales::message("remote_transcription.invalid_options"));
  }
  if (!options.start_time && !options.end_time) return ok_status();
  // A range with one end fails here, as does a NaN duration, since comparing with NaN is false.
  const bool fits = options.start_time && options.end_time && std::isfinite(*options.start_time) &&
                    std::isfinite(*options.end_time) && *options.start_time >= 0 &&
                    *options.end_time > *options.start_time && *options.end_time <= media_duration_seconds;
  if (!fits) return err(locales::message("remote_transcription.invalid_range"));
  return ok_status();
}

}  // namespace brelvo::remote_transcribe
