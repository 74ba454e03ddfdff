/*
 * Maps text positions through a list of replacements, builds the catalogue texts for failed writes
 * and turns recognised words into the JSON objects that are stored.
 */
#include "models/transcripts/transcripts.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "locales/locales.hpp"

namespace brelvo::models::transcripts {

std::size_t corrected_offset(std::size_t position, std::span<const TextCorrection> corrections, bool to_end) {
  // Sums the length changes of the corrections that end at or before the position. With [2, 5)
  // replaced by 1 unit, position 7 gives 7 + (1 - 3) = 5, while position 3 gives 2, or 3 with
  // `to_end`. The sum is signed because replacements may be shorter than what they replace.
  std::int64_t shift = 0;
  for (const TextCorrection& c : corrections) {
    // Ascending order means no later correction can matter either. A position equal to a start
    // counts as before the correction, so an insertion at 4 leaves position 4 at 4.
    if (c.start >= position) break;
    if (position < c.end) {
      std::int64_t mapped = std::max<std::int64_t>(0, shift + static_cast<std::int64_t>(c.start));
      if (to_end) mapped += static_cast<std::int64_t>(c.replacement_len);
      return static_cast<std::size_t>(mapped);
    }
    shift += static_cast<std::int64_t>(c.replacement_len) -
             (static_cast<std::int64_t>(c.end) - static_cast<std::int64_t>(c.start));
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
    o["startMs"] = transcript::seconds_to_millis(w.start);
    o["endMs"] = transcript::seconds_to_millis(w.end);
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
