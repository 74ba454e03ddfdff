/*
 * Classifies characters by script and removes stray spaces from CJK text. The string functions
 * decode to code points first, so the tests see whole characters, not bytes.
 */
#include "core/alignment/ctc_text.hpp"

#include <vector>

#include "common/scripts.hpp"
#include "common/text.hpp"

namespace brelvo::alignment {

bool is_cjk_ideograph(char32_t c) {
  return scripts::is_cjk_unified_bmp(c) || scripts::is_cjk_compatibility_bmp(c) || scripts::is_cjk_extension_b(c) ||
         scripts::is_cjk_extensions_c_to_e(c) || scripts::is_cjk_extension_f(c) || scripts::is_cjk_extension_g(c);
}

bool is_spaced_script_char(char32_t c) {
  // Letters of these scripts are alphabetic too, so they must be turned away before the general
  // test below would accept them.
  if (scripts::is_thai(c) || is_cjk_ideograph(c) || scripts::is_kana_bmp(c) || scripts::is_hangul_syllable(c))
    return false;
  if (is_letter_or_digit(c)) return true;
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF);
}

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return text::is_alphabetic(c) || text::is_numeric(c);
}

bool has_letter_or_digit(std::string_view s) {
  for (char32_t c : text::decode(s)) {
    if (is_letter_or_digit(c)) return true;
  }
  return false;
}

std::string remove_whitespace_between_cjk(std::string_view input) {
  const std::u32string cps = text::decode(input);
  std::u32string kept;
  kept.reserve(cps.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    // Neighbours are looked up in the input, not in `kept`: of two adjacent spaces each sees the
    // other, so both stay.
    if (text::is_whitespace(cps[i]) && i > 0 && i + 1 < cps.size() && is_cjk_ideograph(cps[i - 1]) &&
        is_cjk_ideograph(cps[i + 1])) {
      continue;
    }
    kept.push_back(cps[i]);
  }
  return std::string(text::trim(text::encode(kept)));
}

}  // namespace brelvo::alignment
