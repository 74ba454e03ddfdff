// The language rules that rewrite a remote transcription's segment and word
// texts before they become subtitles: Chinese percentages, commas and opening
// quotes, joins of numbers with units and of product names with numbers, the
// spacing between CJK script and Latin letters or digits, the leading commas
// and trailing sentence marks of English lines, split German words and the
// trailing ideographic commas of Japanese lines. Pure functions; they never
// fail and never log. The patterns are compiled once and shared read-only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/regex.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::remote_transcript_format {

using transcript::Segment;
using transcript::WordTimestamp;

// 百分之 and the run of numerals after it become "<number>%" (百分之三 → 3%).
std::string convert_percent_phrases(std::string_view text);
std::string rewrite_percent(const regex::Captures& caps);

// , ; ， ； become spaces; a run of opening quotes at a sentence start goes.
std::string clean_commas_and_quotes(std::string_view text);
std::string keep_quote_lead(const regex::Captures& caps);

// 3 - 5 GB → 3-5GB, 16 GB → 16GB, GPT 4 → GPT4, 20 24年 → 2024 年.
std::string join_numbers_and_units(std::string_view text);
std::string join_year_digits(const regex::Captures& caps);

// Runs of U+0020 between an ASCII letter and CJK or kana (either order) go.
std::string remove_latin_cjk_spaces(std::string_view text);
// Runs of U+0020 between CJK or kana and a digit (either order) go.
std::string remove_cjk_digit_spaces(std::string_view text);

bool is_latin_cjk_pair(char32_t a, char32_t b);
bool is_cjk_or_kana(char32_t c);
// Non-empty and every character Alphabetic.
bool is_all_alphabetic(std::string_view text);

// Segment-list rules: same segments, same order.
std::vector<Segment> space_latin_cjk_segments(std::vector<Segment> segments);
std::vector<Segment> unspace_latin_cjk_segments(std::vector<Segment> segments);
std::vector<Segment> apply_english_rules(std::vector<Segment> segments);
std::vector<Segment> apply_german_rules(std::vector<Segment> segments);
// Spaced letters joined, white space between ideographs removed, unit
// words and percentages written as symbols, Latin–CJK spacing added or
// removed, commas and opening quotes cleaned, numbers joined with units.
std::vector<Segment> apply_chinese_rules(std::vector<Segment> segments, bool add_latin_cjk_space);
// Trailing 、 go, spaced letters join; Latin–CJK spacing added or removed.
std::vector<Segment> apply_japanese_rules(std::vector<Segment> segments, bool add_latin_cjk_space);
// remove_cjk_digit_spaces on every segment text and word text.
std::vector<Segment> unspace_cjk_digits(std::vector<Segment> segments);

}  // namespace brelvo::remote_transcript_format
