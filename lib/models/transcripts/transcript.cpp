/*
 * Rounds times to whole milliseconds, either staying in seconds for the JSON output or as an
 * integer for the database.
 */
#include "models/transcripts/transcript.hpp"

#include <cmath>
#include <limits>

#include "common/text.hpp"

namespace brelvo::transcript {

double timestamp_format(double seconds) {
  // std::round keeps the sign of a zero, so -0.0004 s stays -0.0.
  return text::round_half_away_from_zero(seconds * 1000.0) / 1000.0;
}

std::int64_t seconds_to_millis(double seconds) {
  const double ms = text::round_half_away_from_zero(seconds * 1000.0);
  if (std::isnan(ms)) return 0;
  // As a double this literal is 2^63, one past the largest int64, so >= catches the values whose
  // cast would be undefined.
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

void TimeCodec::write(json::Writer& w, const double& seconds) { w.f64(timestamp_format(seconds)); }

}  // namespace brelvo::transcript
