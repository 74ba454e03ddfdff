// Chinese numerals in the text of remote transcription results, written as
// digits: the character tables, the conversion of one run of numeral
// characters (with the 万/亿 display of large values), fractions and
// percentages, and the three patterns the percent rule applies to the number
// after 百分之. `normalize_cn_numbers` (cn_number_rules.hpp) builds the full
// rule pipeline on these.
//
// Everything here is a pure function of its input and safe on any thread. A
// run that cannot be converted comes back unchanged. The patterns are
// compiled once, on first use, and shared read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/regex.hpp"

namespace brelvo::remote_cn_numbers {

// The 34 numeral characters other than 点, in the order the patterns write
// them.
inline constexpr std::string_view kNumeralClassChars =
    "〇零一二两三四五六七八九十百千万亿兆廿卅壹貳參肆伍陸柒捌玖拾佰仟萬億";

// Digits of 〇零一二三四五六七八九 and of the financial forms 壹貳參肆伍陸柒捌玖;
// 两 has none.
std::optional<int> cn_digit_value(char32_t c);
// One of the 35 numeral characters: the 34 above and 点.
bool is_cn_number_char(char32_t c);
bool contains_cn_number_char(std::string_view text);
bool is_cn_unit_char(char32_t c);
// U+4E00..U+9FFF or U+3400..U+4DBF.
bool is_cjk_ideograph(char32_t c);
// A CJK ideograph that is not a numeral, % or ％, or an ASCII letter.
bool is_quantity_follower(char32_t c);
// A CJK ideograph that is not a numeral; false for none.
bool is_cjk_non_numeral(std::optional<char32_t> c);
// The text without its Unicode White_Space characters.
std::string remove_whitespace(std::string_view text);

// One run of numeral characters and ASCII digits in digits: digit-only runs
// transliterated (二零二四 → 2024), 点 as a decimal point (三点一四 → 3.14),
// values of 10^4 and more shown in 万 or 亿 with at most one decimal
// (三万五 → 3.5万, 两亿五千万 → 2.5亿). Unconvertible runs come back as given.
std::string convert_cn_numeral(std::string_view text);
// As above with white space removed and no 万/亿 display (三万 → 30000).
std::string convert_cn_numeral_plain(std::string_view text);
// 十/拾 → 10, 百/佰 → 100, 千/仟 → 1000 alone; else `convert_cn_numeral_plain`.
std::string convert_cn_denominator(std::string_view text);
// "{n}‰" for the exact text 1000, "{n}%" for 100, else "{n}/{d}".
std::string format_fraction(std::string_view numerator, std::string_view denominator);

// Group 1 the denominator run (before 分之), group 2 the numerator run.
const regex::Regex& fraction_pattern();
// Group 1 a digit number, group 2 one of 十 百 千 ("50/百").
const regex::Regex& slash_ratio_pattern();
// Two or more of % and ％.
const regex::Regex& percent_run_pattern();

// Replacers for one match of the fraction and slash-ratio patterns:
// 三分之一 → 1/3, 百分之五 → 5%, 50/百 → 50%, 5 / 千 → 5‰.
std::string rewrite_fraction(const regex::Captures& caps);
std::string rewrite_slash_ratio(const regex::Captures& caps);

}  // namespace brelvo::remote_cn_numbers
