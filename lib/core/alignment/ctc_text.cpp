#include "core/alignment/ctc_text.hpp"

#include <vector>

#include "common/text.hpp"

namespace brelvo::alignment {

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) ||
         (c >= 0x2B820 && c <= 0x2CEAF) || (c >= 0x2CEB0 && c <= 0x2EBEF) || (c >= 0x30000 && c <= 0x3134F);
}

bool is_spaced_script_char(char32_t c) {
  if (c >= 0x0E00 && c <= 0x0E7F) return false;  // Thai
  if (is_cjk_ideograph(c)) return false;
  if (c >= 0x3040 && c <= 0x30FF) return false;  // kana
  if (c >= 0xAC00 && c <= 0xD7AF) return false;  // Hangul syllables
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
    if (text::is_whitespace(cps[i]) && i > 0 && i + 1 < cps.size() && is_cjk_ideograph(cps[i - 1]) &&
        is_cjk_ideograph(cps[i + 1])) {
      continue;
    }
    kept.push_back(cps[i]);
  }
  return std::string(text::trim(text::encode(kept)));
}

}  // namespace brelvo::alignment
