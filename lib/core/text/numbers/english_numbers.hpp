// English number words written as digits, for English transcripts (which do
// not go through the finite-state grammars).
//
// Text rules: "three bet" → "3-bet", "one hundred and five" → "105",
// "five percent" → "5%", "ten k" → "10K", "five x" → "5x", "20%of" →
// "20% of". A lone small number ("one apple") stays a word unless a unit
// follows it. Word lists: a run of number words becomes one word spanning
// the run, taking in a following x, k, percent or (for 3, 4, 5) bet.
//
// Comparisons trim and lower-case ASCII letters. Nothing here fails;
// values beyond the unsigned 64-bit range stay in words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/transcripts/transcript.hpp"

namespace brelvo::numbers {

std::string apply_english_number_rules(std::string_view text);
std::vector<transcript::WordTimestamp> convert_english_word_runs(const std::vector<transcript::WordTimestamp>& words);

// "twenty-five" → "25", "three point one four" → "3.14"; nothing when the
// phrase is not a number. Numbers said one after another are never added
// up: "one two three four" → "1234", "nineteen ninety four" → "1994" (each
// below a hundred, their digits in order); "one hundred two hundred" or
// "one and two" stay words.
std::optional<std::string> english_number_words_to_digits(std::string_view phrase);
// Two or more pieces, or one holding "-" or a scale word or "point".
bool is_confident_english_number_phrase(std::string_view phrase);
// One number as English writes it ("two thousand twenty four", "three
// hundred and five"); nothing for separate numbers side by side.
std::optional<std::uint64_t> parse_english_number_words(const std::vector<std::string>& pieces);
std::optional<std::uint64_t> english_small_number_value(std::string_view word);
bool is_english_number_word(std::string_view word);
bool is_point_or_and(std::string_view word);

}  // namespace brelvo::numbers
