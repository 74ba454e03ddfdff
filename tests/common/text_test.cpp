/*
 * Compares the results of the text functions with values written out in tables. One mixed string
 * of 1-, 3- and 4-byte characters serves the offset tests, because bytes, UTF-16 units and
 * characters count differently in it: 9, 5 and 4. Offset conversions answer with an empty optional
 * where the place asked for is no character boundary, while the lossy conversions put U+FFFD for
 * what they cannot read. The tests share no changing state, so they can run in any order.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace brelvo::text {
namespace {

// "a", "中" (3 bytes, 1 unit), "😀" (4 bytes, 2 units), "b".
constexpr std::string_view kMixed =
    "a\xE4\xB8\xAD\xF0\x9F\x98\x80"
    "b";

TEST(TextUtf16, LengthCountsSurrogatePairsAsTwo) {
  struct Case {
    std::string_view text;
    size_t units;
    size_t chars;
  };
  const Case cases[] = {
      {"", 0, 0},    {"abc", 3, 3},  {"中文字幕", 4, 4}, {"😀", 2, 1},
      {"😀😀😀", 6, 3}, {kMixed, 5, 4}, {"\xFF", 1, 1},  // a stray byte reads as one U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_len(c.text), c.units) << c.text;
    EXPECT_EQ(char_count(c.text), c.chars) << c.text;
  }
}

TEST(TextUtf16, ByteAndUtf16OffsetsConvertAtBoundaries) {
  struct Case {
    size_t byte;
    size_t unit;
  };
  // Byte 8 is where "b" starts: one unit for "a", one for 中 and two for 😀 make unit 4. The last
  // pair is the end of the text, which counts as a boundary in both directions.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{4, 2}, Case{8, 4}, Case{9, 5}}) {
    EXPECT_EQ(byte_to_utf16_offset(kMixed, c.byte), c.unit) << c.byte;
    EXPECT_EQ(utf16_to_byte_offset(kMixed, c.unit), c.byte) << c.unit;
  }
}

TEST(TextUtf16, OffsetsInsideACharacterOrPastTheEndAreRejected) {
  EXPECT_EQ(byte_to_utf16_offset(kMixed, 2), std::nullopt);   // inside 中
  EXPECT_EQ(byte_to_utf16_offset(kMixed, 6), std::nullopt);   // inside 😀
  EXPECT_EQ(byte_to_utf16_offset(kMixed, 10), std::nullopt);  // past the end
  EXPECT_EQ(utf16_to_byte_offset(kMixed, 3), std::nullopt);   // between the halves of 😀
  EXPECT_EQ(utf16_to_byte_offset(kMixed, 6), std::nullopt);
}

// Units 2 to 4 are bytes 4 to 8, the emoji. An empty range at the very end gives an empty view,
// not a missing one; a start between surrogate halves, a reversed range and an end past unit 5
// give none.
TEST(TextUtf16, SliceByUtf16Offsets) {
  EXPECT_EQ(utf16_slice(kMixed, 2, 4), std::optional<std::string_view>("😀"));
  EXPECT_EQ(utf16_slice(kMixed, 1, 5), std::optional<std::string_view>("中😀b"));
  EXPECT_EQ(utf16_slice(kMixed, 5, 5), std::optional<std::string_view>(""));
  EXPECT_EQ(utf16_slice(kMixed, 3, 4), std::nullopt);
  EXPECT_EQ(utf16_slice(kMixed, 4, 2), std::nullopt);
  EXPECT_EQ(utf16_slice(kMixed, 0, 6), std::nullopt);
}

TEST(TextChars, CharIndexConversions) {
  EXPECT_EQ(char_to_byte_offset(kMixed, 2), 4u);
  EXPECT_EQ(char_to_byte_offset(kMixed, 4), 9u);
  EXPECT_EQ(char_to_byte_offset(kMixed, 5), std::nullopt);
  EXPECT_EQ(byte_to_char_index(kMixed, 8), 3u);
  EXPECT_EQ(byte_to_char_index(kMixed, 3), std::nullopt);
}

TEST(TextUtf16, RoundTripAndLoneSurrogates) {
  const std::u16string units = to_utf16(kMixed);
  EXPECT_EQ(units, u"a中😀b");
  EXPECT_EQ(from_utf16_lossy(units), kMixed);
  // A high half followed by "y" and a low half with nothing before it are each replaced alone, and
  // the letters around them stay. The array has no terminator, so its length is passed on the next
  // line.
  const char16_t lone[] = {u'x', 0xD83D, u'y', 0xDE00};
  EXPECT_EQ(from_utf16_lossy(std::u16string_view(lone, 4)), "x\uFFFDy\uFFFD");
}

TEST(TextUtf8, LossyReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Literals are split before a letter such as "b" because a hex escape takes every hex digit that
  // follows it.
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xF0\x9F\x98"
       "b",
       "a\uFFFD"
       "b"},                                             // truncated 4-byte sequence: one U+FFFD
      {"\xE0\x80", "\uFFFD\uFFFD"},                      // overlong lead, then a stray continuation
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xC3", "\uFFFD"},
      {"x\xC3\xA9", "x\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_utf8_lossy(c.in), c.out);
    // Ties the two functions together: text is valid exactly when the lossy reading changes
    // nothing.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
  EXPECT_EQ(decode("a😀"), U"a😀");
  EXPECT_EQ(encode(U"é中😀"), "é中😀");
  EXPECT_EQ(encode(std::u32string(1, char32_t{0xD800})), "\uFFFD");
}

TEST(TextCase, FullUnicodeMapping) {
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_lower("ÀÉÎ Ünïcode"), "àéî ünïcode");
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(to_upper("中文 abc"), "中文 ABC");
  EXPECT_EQ(to_lower(""), "");
}

// Folding for a case-blind search: every script's capitals meet their small
// letters, one character for one, so a place in the folded text is the same
// character's place in the original.
TEST(TextCase, SimpleFoldingKeepsOneCharacterForOne) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"ÜBERMORGEN Ça", "übermorgen ça"},
      {"ΑΘΗΝΑΣ αθηνας", "αθηνασ αθηνασ"},
      {"МОСКВА", "москва"},
      {"ԵՐԵՎԱՆ", "երեվան"},
      {"İSTANBUL ıI", "istanbul ıi"},
      {"STRAẞE straße", "straße straße"},
      {"ＡＢＣ", "ａｂｃ"},
      {"東京タワー 2024", "東京タワー 2024"},
      {"𐐀 😀", "𐐨 😀"},
      {"", ""},
      // Ill-formed bytes stay, the letters around them fold.
      {"A\xFF\xC3" "B", "a\xFF\xC3" "b"},
  };
  // Starts non-empty and is used again for each case, so a fold that appended to the buffer would
  // fail.
  std::string buffer = "left over";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fold_case(c.in), c.out);
    fold_case_into(c.in, buffer);
    EXPECT_EQ(buffer, c.out);
    // Lengths are compared in characters, since bytes may differ: İ takes two bytes and its folded
    // i takes one.
    EXPECT_EQ(decode(fold_case(c.in)).size(), decode(c.in).size());
  }
}

TEST(TextClasses, UnicodeCategories) {
  EXPECT_TRUE(is_whitespace(U'\u3000'));
  EXPECT_TRUE(is_whitespace(U'\u00A0'));
  EXPECT_TRUE(is_whitespace(U'\n'));
  EXPECT_FALSE(is_whitespace(U'\u200B'));  // zero width space is not White_Space
  EXPECT_FALSE(is_whitespace(U'a'));

  EXPECT_TRUE(is_alphanumeric(U'中'));
  EXPECT_TRUE(is_alphanumeric(U'é'));
  EXPECT_TRUE(is_alphanumeric(U'５'));  // full-width digit
  EXPECT_TRUE(is_numeric(U'Ⅻ'));
  EXPECT_FALSE(is_alphanumeric(U'_'));
  EXPECT_FALSE(is_alphanumeric(U'。'));

  EXPECT_TRUE(is_punctuation(U'，'));
  EXPECT_TRUE(is_punctuation(U'。'));
  EXPECT_TRUE(is_punctuation(U'-'));
  EXPECT_TRUE(is_punctuation(U'「'));
  EXPECT_FALSE(is_punctuation(U'$'));
  EXPECT_FALSE(is_punctuation(U'a'));

  EXPECT_TRUE(is_han(U'中'));
  EXPECT_TRUE(is_han(U'\U00020000'));
  EXPECT_FALSE(is_han(U'あ'));
  EXPECT_FALSE(is_han(U'、'));
  EXPECT_TRUE(in_script(U'あ', "Hiragana"));
  EXPECT_TRUE(in_script(U'あ', "Hira"));
  EXPECT_FALSE(in_script(U'ア', "Hiragana"));
  // An unknown script name answers false, like a character outside the script.
  EXPECT_FALSE(in_script(U'a', "NoSuchScript"));
}

TEST(TextTrim, UnicodeWhiteSpaceAtTheEnds) {
  EXPECT_EQ(trim("\u3000 abc\t\n"), "abc");
  EXPECT_EQ(trim("\u00A0x y\u2003"), "x y");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a \u3000"), "  a");
  EXPECT_EQ(trim(" \u3000 "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(" \xFF "), "\xFF");  // ill-formed bytes are not white space
}

TEST(TextRounding, HalvesAwayFromZero) {
  struct Case {
    double in;
    double out;
  };
  // The value just below 0.5 is there because adding 0.5 to it and taking the floor gives 1. The
  // two 2.5 rows tell this rounding from rounding to even. Zeros compare equal whatever their
  // sign, so the -0.4 row does not check the sign.
  const Case cases[] = {
      {0.5, 1},   {-0.5, -1}, {2.5, 3},       {-2.5, -3}, {1.4999999, 1}, {0.49999999999999994, 0},
      {-0.4, -0}, {7, 7},     {1e300, 1e300},
  };
  for (const auto& c : cases) EXPECT_EQ(round_half_away_from_zero(c.in), c.out) << c.in;
  // NaN is unequal to itself, so it cannot stand in the table.
  EXPECT_TRUE(std::isnan(round_half_away_from_zero(NAN)));
}

TEST(TextRounding, ToDecimalsScalesRoundsAndDivides) {
  struct Case {
    double in;
    int decimals;
    double out;
  };
  // The scaled product decides the result: 2.675 * 100 comes out as 267.5 and rounds up to 2.68,
  // while 1.005 * 100 comes out just below 100.5 and gives 1.0.
  const Case cases[] = {
      {1.23456, 3, 1.235}, {-1.23456, 3, -1.235}, {1.25, 1, 1.3}, {-1.25, 1, -1.3},
      {2.675, 2, 2.68},    {1.005, 2, 1.0},       {2.5, 0, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to_decimals(c.in, c.decimals), c.out) << c.in << " " << c.decimals;
}

}  // namespace
}  // namespace brelvo::text
