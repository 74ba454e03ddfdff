// The script classes of unspaced writing: the first and the last code point
// of every block each predicate takes, and the neighbours just outside.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/scripts.hpp"

namespace brelvo {
namespace {

// One table row: a predicate, the label printed when it fails, and sample code points on both
// sides of its limits.
struct Predicate {
  const char* name;
  // Takes char32_t because the samples reach beyond 16 bits, up to 0x40000.
  std::function<bool(char32_t)> test;
  // Must be accepted. A class made of several ranges lists the ends of each, as 0x3400 to 0x4DBF
  // and 0x4E00 to 0x9FFF.
  std::vector<char32_t> inside;
  // Must be refused. These are mostly the first value minus one and the last plus one: 0x0E00 to
  // 0x0E7F gives 0x0DFF and 0x0E80.
  std::vector<char32_t> outside;
};

TEST(ScriptClasses, BoundaryCodePointsOfEveryBlock) {
  using namespace scripts;
  // Some classes meet exactly, so moving one limit affects two rows: 0xFF9F is the last halfwidth
  // katakana and 0xFFA0 already counts as hangul. Combined classes can be wider than the narrow
  // ones: 0x2EBF0 is refused by extension F yet accepted as an ideograph, and 0xD7B0 is no hangul
  // syllable yet still hangul. In contrast, 0x3005 and 0x3007 lie in the symbol range and must not
  // count as ideographs.
  const std::vector<Predicate> table = {
      {"cjk_unified_bmp", is_cjk_unified_bmp, {0x3400, 0x4DBF, 0x4E00, 0x9FFF}, {0x33FF, 0x4DC0, 0x4DFF, 0xA000}},
      {"cjk_compatibility_bmp", is_cjk_compatibility_bmp, {0xF900, 0xFAFF}, {0xF8FF, 0xFB00}},
      {"cjk_supplementary", is_cjk_supplementary, {0x20000, 0x2A6DF, 0x2F800, 0x3134F, 0x3FFFF}, {0x1FFFF, 0x40000}},
      {"cjk_extension_b", is_cjk_extension_b, {0x20000, 0x2A6DF}, {0x1FFFF, 0x2A6E0}},
      {"cjk_extensions_c_to_e", is_cjk_extensions_c_to_e, {0x2A700, 0x2B73F, 0x2B740, 0x2CEAF}, {0x2A6FF, 0x2CEB0}},
      {"cjk_extension_f", is_cjk_extension_f, {0x2CEB0, 0x2EBEF}, {0x2CEAF, 0x2EBF0}},
      {"cjk_extension_g", is_cjk_extension_g, {0x30000, 0x3134F}, {0x2FFFF, 0x31350}},
      {"ideograph",
       is_ideograph,
       {0x3400, 0x4DBF, 0x4E00, 0x9FFF, 0xF900, 0xFAFF, 0x20000, 0x2EBF0, 0x323AF, 0x3FFFF},
       {0x33FF, 0x4DC0, 0xA000, 0xF8FF, 0xFB00, 0x1FFFF, 0x40000, 0x3007, 0x3005}},
      {"kana_bmp", is_kana_bmp, {0x3040, 0x30FF}, {0x303F, 0x3100}},
      {"kana_phonetic_extension", is_kana_phonetic_extension, {0x31F0, 0x31FF}, {0x31EF, 0x3200}},
      {"halfwidth_katakana", is_halfwidth_katakana, {0xFF66, 0xFF9F}, {0xFF65, 0xFFA0}},
      {"kana_supplement", is_kana_supplement, {0x1AFF0, 0x1B000, 0x1B16F}, {0x1AFEF, 0x1B170}},
      {"kana",
       is_kana,
       {0x3040, 0x30FF, 0x31F0, 0x31FF, 0xFF66, 0xFF9F, 0x1AFF0, 0x1B16F},
       {0x303F, 0x3100, 0x31EF, 0x3200, 0xFF65, 0xFFA0, 0x1AFEF, 0x1B170}},
      {"hangul_syllable", is_hangul_syllable, {0xAC00, 0xD7AF}, {0xABFF, 0xD7B0}},
      {"hangul",
       is_hangul,
       {0xAC00, 0xD7AF, 0x1100, 0x11FF, 0x3130, 0x318F, 0xA960, 0xA97F, 0xD7B0, 0xD7FF, 0xFFA0, 0xFFDC},
       {0xABFF, 0x10FF, 0x1200, 0x312F, 0x3190, 0xA95F, 0xA980, 0xD800, 0xFF9F, 0xFFDD}},
      {"thai", is_thai, {0x0E00, 0x0E7F}, {0x0DFF, 0x0E80}},
      {"lao", is_lao, {0x0E80, 0x0EFF}, {0x0E7F, 0x0F00}},
      {"khmer", is_khmer, {0x1780, 0x17FF, 0x19E0, 0x19FF}, {0x177F, 0x1800, 0x19DF, 0x1A00}},
      {"myanmar",
       is_myanmar,
       {0x1000, 0x109F, 0xA9E0, 0xA9FF, 0xAA60, 0xAA7F},
       {0x0FFF, 0x10A0, 0xA9DF, 0xAA00, 0xAA5F, 0xAA80}},
      {"unspaced_southeast_asian",
       is_unspaced_southeast_asian,
       {0x0E00, 0x0EFF, 0x1000, 0x109F, 0x1780, 0x19FF, 0xA9E0, 0xAA7F},
       {0x0DFF, 0x0F00, 0x0FFF, 0x10A0, 0x177F, 0x1A00}},
      {"unspaced_letter",
       is_unspaced_letter,
       {0x4E00, 0x3400, 0xF900, 0x20000, 0x3FFFF, 0x3040, 0x30FF, 0xFF66, 0x1B000, 0x0E00, 0x0E80, 0x1000, 0x1780},
       // Hangul is written with spaces; Latin, punctuation and the ideographic space are no letters.
       {0xAC00, 0xD7AF, 0x1100, U'a', U'1', 0x3000, 0x3002, 0xFF01, 0x0DFF}},
      {"cjk_symbol_or_punctuation", is_cjk_symbol_or_punctuation, {0x3000, 0x3001, 0x303F}, {0x2FFF, 0x3040}},
      {"halfwidth_or_fullwidth_form", is_halfwidth_or_fullwidth_form, {0xFF00, 0xFFEF}, {0xFEFF, 0xFFF0}},
      {"fullwidth_ascii_or_cjk_punctuation", is_fullwidth_ascii_or_cjk_punctuation, {0xFF01, 0xFF65}, {0xFF00, 0xFF66}},
  };
  // The expectations do not stop the loop, so one run reports each wrong code point in the table.
  for (const Predicate& p : table) {
    // The cast makes the code point print as a number, and std::hex gives it the digits used in
    // the table, so 0x4DBF shows as U+4dbf.
    for (char32_t c : p.inside) EXPECT_TRUE(p.test(c)) << p.name << " U+" << std::hex << static_cast<unsigned>(c);
    for (char32_t c : p.outside) EXPECT_FALSE(p.test(c)) << p.name << " U+" << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace brelvo
