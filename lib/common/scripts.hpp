// Which characters belong to the scripts that are written without spaces
// between their words, block by block, so that every rule about such text
// (joining words, tokens of smart removal, word search, numbers, alignment)
// names the blocks it means instead of spelling code points again.
//
// Han, kana, Thai, Lao, Khmer and Myanmar are written without spaces
// between words; Korean puts spaces between its words like the Latin
// scripts, so Hangul is named apart and is not unspaced. The composite
// predicates cover the blocks as Unicode assigns them today and whole
// planes where new blocks of the same kind land (the ideographic planes 2
// and 3). A rule that is fixed to a narrower set composes the blocks below.
// Pure functions of one Unicode scalar value.
#pragma once

namespace brelvo::scripts {

constexpr bool in_range(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }

// ---- Han ----

// CJK Unified Ideographs (U+4E00..U+9FFF) and Extension A (U+3400..U+4DBF).
constexpr bool is_cjk_unified_bmp(char32_t c) { return in_range(c, 0x4E00, 0x9FFF) || in_range(c, 0x3400, 0x4DBF); }
// CJK Compatibility Ideographs (U+F900..U+FAFF).
constexpr bool is_cjk_compatibility_bmp(char32_t c) { return in_range(c, 0xF900, 0xFAFF); }
// The Supplementary and Tertiary Ideographic Planes (U+20000..U+3FFFF):
// Extensions B to I, the Compatibility Ideographs Supplement.
constexpr bool is_cjk_supplementary(char32_t c) { return in_range(c, 0x20000, 0x3FFFF); }
// The blocks of those planes by the Unicode version that added them, for
// rules fixed to the ideographs of their time.
constexpr bool is_cjk_extension_b(char32_t c) { return in_range(c, 0x20000, 0x2A6DF); }
// Extensions C, D and E (U+2A700..U+2CEAF).
constexpr bool is_cjk_extensions_c_to_e(char32_t c) { return in_range(c, 0x2A700, 0x2CEAF); }
constexpr bool is_cjk_extension_f(char32_t c) { return in_range(c, 0x2CEB0, 0x2EBEF); }
constexpr bool is_cjk_extension_g(char32_t c) { return in_range(c, 0x30000, 0x3134F); }
// Every Han ideograph of the blocks above.
constexpr bool is_ideograph(char32_t c) {
  return is_cjk_unified_bmp(c) || is_cjk_compatibility_bmp(c) || is_cjk_supplementary(c);
}

// ---- kana ----

// Hiragana and Katakana (U+3040..U+30FF).
constexpr bool is_kana_bmp(char32_t c) { return in_range(c, 0x3040, 0x30FF); }
// Katakana Phonetic Extensions (U+31F0..U+31FF).
constexpr bool is_kana_phonetic_extension(char32_t c) { return in_range(c, 0x31F0, 0x31FF); }
// Halfwidth Katakana with its marks (U+FF66..U+FF9F).
constexpr bool is_halfwidth_katakana(char32_t c) { return in_range(c, 0xFF66, 0xFF9F); }
// Kana Extended-B, Kana Supplement, Kana Extended-A and Small Kana
// Extension (U+1AFF0..U+1B16F).
constexpr bool is_kana_supplement(char32_t c) { return in_range(c, 0x1AFF0, 0x1B16F); }
constexpr bool is_kana(char32_t c) {
  return is_kana_bmp(c) || is_kana_phonetic_extension(c) || is_halfwidth_katakana(c) || is_kana_supplement(c);
}

// ---- Hangul (written with spaces) ----

// Hangul Syllables (U+AC00..U+D7AF).
constexpr bool is_hangul_syllable(char32_t c) { return in_range(c, 0xAC00, 0xD7AF); }
// Syllables and jamo: Hangul Jamo (U+1100..U+11FF), Compatibility Jamo
// (U+3130..U+318F), Jamo Extended-A (U+A960..U+A97F) and -B (U+D7B0..U+D7FF),
// the halfwidth jamo (U+FFA0..U+FFDC).
constexpr bool is_hangul(char32_t c) {
  return is_hangul_syllable(c) || in_range(c, 0x1100, 0x11FF) || in_range(c, 0x3130, 0x318F) ||
         in_range(c, 0xA960, 0xA97F) || in_range(c, 0xD7B0, 0xD7FF) || in_range(c, 0xFFA0, 0xFFDC);
}

// ---- South-East Asian scripts without spaces ----

constexpr bool is_thai(char32_t c) { return in_range(c, 0x0E00, 0x0E7F); }
constexpr bool is_lao(char32_t c) { return in_range(c, 0x0E80, 0x0EFF); }
// Khmer (U+1780..U+17FF) and Khmer Symbols (U+19E0..U+19FF).
constexpr bool is_khmer(char32_t c) { return in_range(c, 0x1780, 0x17FF) || in_range(c, 0x19E0, 0x19FF); }
// Myanmar (U+1000..U+109F), Extended-B (U+A9E0..U+A9FF), Extended-A
// (U+AA60..U+AA7F).
constexpr bool is_myanmar(char32_t c) {
  return in_range(c, 0x1000, 0x109F) || in_range(c, 0xA9E0, 0xA9FF) || in_range(c, 0xAA60, 0xAA7F);
}
constexpr bool is_unspaced_southeast_asian(char32_t c) {
  return is_thai(c) || is_lao(c) || is_khmer(c) || is_myanmar(c);
}

// A character of a script written without spaces between its words: Han,
// kana, Thai, Lao, Khmer, Myanmar.
constexpr bool is_unspaced_letter(char32_t c) {
  return is_ideograph(c) || is_kana(c) || is_unspaced_southeast_asian(c);
}

// ---- punctuation and forms that go with CJK text ----

// CJK Symbols and Punctuation (U+3000..U+303F): the ideographic space,
// 、。〈〉《》「」『』【】〜 and the iteration marks.
constexpr bool is_cjk_symbol_or_punctuation(char32_t c) { return in_range(c, 0x3000, 0x303F); }
// The Halfwidth and Fullwidth Forms block (U+FF00..U+FFEF), halfwidth kana
// and jamo included.
constexpr bool is_halfwidth_or_fullwidth_form(char32_t c) { return in_range(c, 0xFF00, 0xFFEF); }
// The full-width ASCII variants and the halfwidth CJK punctuation
// (U+FF01..U+FF65): ！，：；？（）０-９Ａ-Ｚ｡｢｣､･.
constexpr bool is_fullwidth_ascii_or_cjk_punctuation(char32_t c) { return in_range(c, 0xFF01, 0xFF65); }

}  // namespace brelvo::scripts
