// The Chinese number rules: one text in, the same text with its Chinese
// numbers written as digits out.
//
// An ordered list of pattern rules. Pieces that must come out unchanged, or
// that a rule of their own converts (fractions, slash ratios, approximate
// numbers such as 三四十岁 → 30～40岁, fixed phrases with 一), are first put
// aside behind numbered placeholder tokens and put back at the end. In
// between: ranges with units (三到五GB → 3-5GB), decimals with 点, the
// remaining numeral runs (keeping idioms such as 十分, 万一 and 一个), 负
// numbers (负五度 → -5 度), and spacing between numbers and the words around
// them. Never fails; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/regex.hpp"

namespace brelvo::remote_cn_numbers {

std::string normalize_cn_numbers(std::string_view text);

// The pieces below are the pipeline's replacers, exposed for their tests.
// `store` is the approximation store of one call.
using ApproxStore = std::vector<std::string>;

// Appends `value` and returns "__CN_APPROX_TOKEN_{index}__".
std::string protect_approx(ApproxStore& store, std::string value);
std::string protect_pairwise(ApproxStore& store, const regex::Captures& caps);
std::string rewrite_hundreds_tens_approx(ApproxStore& store, const regex::Captures& caps);
std::string rewrite_tens_approx(ApproxStore& store, const regex::Captures& caps);
// `subject` is the text the pattern runs over: a match right after another
// numeral or digit is the tail of a longer number (二零二四年), not an
// approximation, and is left to the later steps.
std::string rewrite_units_approx(ApproxStore& store, std::string_view subject, const regex::Captures& caps);
std::string rewrite_cn_range_with_unit(const regex::Captures& caps);
std::string rewrite_cn_decimal(const regex::Captures& caps);
std::string rewrite_point_decimal(const regex::Captures& caps);
// `subject` is the whole text the numeral-run pattern runs over; the
// decision looks at the characters around the match.
std::string convert_numeral_run(std::string_view subject, const regex::Captures& caps);

}  // namespace brelvo::remote_cn_numbers
