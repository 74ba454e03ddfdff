// The AI correction engine: the subtitle segments of one transcript go to an
// LLM in batches of 30 (at most 3 in flight), each reply is read as a list of
// word-level edits {segment_id, wrong, correct}, every edit is checked
// against its segment's text (one exact match, no overlap) and the accepted
// edits are applied; the word texts of each segment are then re-aligned to
// the new text by a character alignment (longest common subsequence).
//
// Offsets count Unicode scalar values. A run against the maker's service is
// accounted as an AI task; a run against the user's own endpoint is not, and
// never carries the account token. The cancel flag is read before and after
// every LLM call. Blocking (the batches run on threads of their own); errors
// are catalogue texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::ai_correction {

inline constexpr std::size_t kBatchSize = 30;
inline constexpr std::size_t kMaxBatchesInFlight = 3;

struct WordLevel {
  std::optional<std::string> text;
  std::optional<std::string> word;
  double start = 0.0;
  double end = 0.0;
  std::optional<double> confidence;
  std::optional<double> probability;
  // text if present, else word, else "".
  std::string get_text() const;
};

struct SubtitleSegment {
  std::uint64_t id = 0;
  std::string text;
  double start = 0.0;
  double end = 0.0;
  std::vector<WordLevel> words;
};

// The JSON forms (keys in alphabetical order; a non-finite time is null).
json::Value to_json(const WordLevel& word);
json::Value to_json(const SubtitleSegment& segment);

struct WordCorrection {
  std::string wrong;
  std::string correct;
  std::uint32_t start = 0;  // characters, inclusive
  std::uint32_t end = 0;    // characters, exclusive
};
BRELVO_JSON_RECORD(WordCorrection, json::field<&Self::wrong>("wrong"), json::field<&Self::correct>("correct"),
                   json::field<&Self::start>("start"), json::field<&Self::end>("end"));

struct CorrectionOutcome {
  std::vector<SubtitleSegment> segments;
  std::vector<std::vector<WordCorrection>> corrections;
  std::uint32_t changed = 0;
  std::uint32_t calls = 0;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  double elapsed = 0.0;
};

using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total, float percent)>;

struct CorrectionRequest {
  std::vector<SubtitleSegment> segments;
  std::string manuscript;
  std::string language;
  std::vector<std::string> hot_words;
  std::string base_url;
  std::string api_key;
  std::string model;
  std::string auth_token;
  bool custom_supplier = false;
  std::shared_ptr<const std::atomic<bool>> cancel;
  ProgressCallback progress;
};

Result<CorrectionOutcome> correct_subtitles(const CorrectionRequest& request);

// One list of accepted edits per batch segment, each sorted by start.
Result<std::vector<std::vector<WordCorrection>>> parse_correction_batch(std::string_view reply,
                                                                        const std::vector<SubtitleSegment>& segments);

// `corrections`: one segment's list, sorted by start, not overlapping.
std::string apply_word_corrections_to_text(std::string_view text, const std::vector<WordCorrection>& corrections);

SubtitleSegment sync_word_texts(SubtitleSegment segment);

// old.size() + 1 offsets into `new_chars`.
std::vector<std::size_t> align_char_boundaries(std::u32string_view old_chars, std::u32string_view new_chars);

// "Invalid correction result JSON: <detail>" in the current locale.
std::string invalid_result(std::string_view detail);

// The system text of every batch for these references.
std::string build_system_prompt(const std::vector<std::string>& hot_words, std::string_view language,
                                std::string_view manuscript);
// {"segments":[{"id":..,"text":..},...]}, compact.
std::string build_user_prompt(const std::vector<SubtitleSegment>& batch);

}  // namespace brelvo::ai_correction
