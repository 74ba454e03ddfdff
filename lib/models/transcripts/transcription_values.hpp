// Two value helpers of the transcription commands that the record layer
// needs as well, so they live below both: the wall clock in Unix seconds and
// the narrowing of stored 64-bit values to the 32-bit ids the front end uses.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace brelvo::models::transcripts {

// Whole seconds since the Unix epoch; 0 when the clock reads before it.
std::int64_t unix_timestamp_now();

// `value` when it fits a signed 32-bit integer, else
// "<field> is out of i32 range: <value>".
Result<std::int32_t> to_i32(std::int64_t value, std::string_view field);

}  // namespace brelvo::models::transcripts
