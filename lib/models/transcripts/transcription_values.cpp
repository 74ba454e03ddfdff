/*
 * Reads the system clock as whole seconds and narrows 64-bit values to 32 bits with a range check.
 */
#include "models/transcripts/transcription_values.hpp"

#include <chrono>
#include <limits>

#include <fmt/core.h>

namespace brelvo::models::transcripts {

std::int64_t unix_timestamp_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

Result<std::int32_t> to_i32(std::int64_t value, std::string_view field) {
  // Tested before the cast, on the 64-bit value: 2147483647 passes and 2147483648 is refused
  // instead of wrapping round.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return err(fmt::format("{} is out of i32 range: {}", field, value));
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace brelvo::models::transcripts
