#include "models/transcripts/transcripts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "locales/locales.hpp"

namespace brelvo::models::transcripts {

namespace {

// Seconds to whole milliseconds. A time that is not finite or does not fit
// saturates instead of being converted out of range (which C++ leaves
// undefined); NaN gives 0.
std::int64_t seconds_to_ms(double seconds) {
  const double ms = text::round_half_away_from_zero(seconds * 1000.0);
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

}  // namespace

std::size_t corrected_offset(std::size_t position, std::span<const TextCorrection> corrections, bool to_end) {
  std::int64_t shift = 0;
  for (const TextCorrection& c : corrections) {
    if (c.start >= position) break;
    if (position < c.end) {
      std::int64_t mapped = std::max<std::int64_t>(0, shift + static_cast<std::int64_t>(c.start));
      if (to_end) mapped += static_cast<std::int64_t>(c.replacement_len);
      return static_cast<std::size_t>(mapped);
    }
    shift += static_cast<std::int64_t>(c.replacement_len) - (static_cast<std::int64_t>(c.end) - static_cast<std::int64_t>(c.start));
  }
  return static_cast<std::size_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(position) + shift));
}

std::string correction_database_error(std::string_view error) {
  return locales::message_with_args("ai_correction.failed", {{"error", std::string(error)}});
}

std::string asr_error(std::string_view error) {
  return locales::message_with_args("index.error.asr_vectorization_failed", {{"error", std::string(error)}});
}

std::vector<json::Value> word_timestamps_json(std::span<const transcript::WordTimestamp> words,
                                              std::uint64_t& next_word_id) {
  std::vector<json::Value> out;
  out.reserve(words.size());
  for (const transcript::WordTimestamp& w : words) {
    json::Value o = json::Value::object();
    o["id"] = next_word_id++;
    o["word"] = std::string(text::trim(w.word));
    o["startMs"] = seconds_to_ms(w.start);
    o["endMs"] = seconds_to_ms(w.end);
    if (w.confidence && std::isfinite(*w.confidence)) {
      o["confidence"] = static_cast<double>(*w.confidence);
    } else {
      o["confidence"] = nullptr;
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace brelvo::models::transcripts
