/*
 * Checks the conversion of Chinese numerals to digits at several levels: whole strings,
 * denominators, the fraction and ratio patterns with their rewriters, the character tables and the
 * integer parser. Most tests walk a table of input and expected output and stream the input into
 * the failure message, so a failing row names itself. The tables hold rounded and refused readings
 * beside the plain ones, so an edit to a row changes what the conversion promises. A round trip
 * over the integers from 0 to 9999 backs the hand-picked rows.
 */
#include "core/text/numbers/cn_numerals.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/text.hpp"
#include "core/text/numbers/cn_numeral_parser.hpp"

namespace brelvo::remote_cn_numbers {
namespace {

struct Case {
  std::string in;
  std::string out;
};

// The replacer is a plain function pointer, so a rewriter can be passed by name. Text outside the
// matches is kept, as the row with 约 and 的人 around a fraction shows.
std::string replace_all(const regex::Regex& re, std::string_view s, std::string (*replacer)(const regex::Captures&)) {
  return re.replace_all_with(s, replacer);
}

TEST(ConvertCnNumeral, ExampleTable) {
  // From 万 upwards the result keeps the unit and shortens the number, which can lose digits: 十万零一
  // is 100001 but gives 10万, and 99999999 rounds up to 10000万 without moving on to 亿. A decimal
  // point turns this off, so 三万点五 is 30000.5. A digit right after a unit takes the next lower
  // place, so 一百五 is 150, while 零 cancels that and 一百零五 is 105.
  const Case cases[] = {
      {"3.14", "3.14"},
      {"", ""},
      {"二零二四", "2024"},
      {"一二", "12"},
      {"十", "10"},
      {"两千", "2000"},
      {"三", "3"},
      {"零", "0"},
      {"一百二十三", "123"},
      {"九千九百九十九", "9999"},
      {"一万", "1万"},
      {"十二万", "12万"},
      {"三万五", "3.5万"},
      {"十万零一", "10万"},
      {"一亿", "1亿"},
      {"两亿五千万", "2.5亿"},
      {"一百万", "100万"},
      {"九千九百九十九万九千九百九十九", "10000万"},
      {"3万", "3万"},
      {"1亿2", "1.2亿"},
      {"三点一四", "3.14"},
      {"点五", "0.5"},
      {"三万点五", "30000.5"},
      {"3点5", "3.5"},
      {"廿五", "廿五"},
      {"卅", "卅"},
      {"百", "百"},
      {"千", "千"},
      {"一百五", "150"},
      {"三千二", "3200"},
      {"一百零五", "105"},
      {"十五", "15"},
      {"负五", "-5"},
      {"壹佰貳拾參", "123"},
      {"廿点五", "廿.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_cn_numeral(c.in), c.out) << c.in;
}

TEST(ConvertCnNumeral, ValuesBeyondSixtyFourBitsFallBack) {
  // 九百万兆 overflows: not digit-only, so it comes back unchanged.
  EXPECT_EQ(convert_cn_numeral("九百万兆兆"), "九百万兆兆");
  // A long digit-only run is transliterated even though it has no value.
  EXPECT_EQ(convert_cn_numeral("一二三四五六七八九零一二三四五六七八九零"), "12345678901234567890");
}

TEST(ConvertCnNumeralPlain, WritesLargeValuesOutAndIgnoresWhiteSpace) {
  // The same 三万 that convert_cn_numeral shortens to 3万 is written out here. Blanks inside the
  // numeral do not split it: " 三 万 五 " reads as 三万五, which is 35000.
  const Case cases[] = {
      {"三万", "30000"},     {" 三 万 五 ", "35000"}, {"", ""},     {"2.5", "2.5"},
      {"一点 二五", "1.25"}, {"点五", "0.5"},         {"廿", "廿"}, {"二零", "20"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_cn_numeral_plain(c.in), c.out) << c.in;
}

TEST(ConvertCnDenominator, LoneUnitsAreTheirValue) {
  // convert_cn_numeral leaves a lone 百 as it is, but below a fraction line it has to count as 100.
  const Case cases[] = {{"百", "100"}, {" 千 ", "1000"}, {"十", "10"}, {"拾", "10"},
                        {"佰", "100"}, {"仟", "1000"},   {"三", "3"},  {"二十", "20"}};
  for (const auto& c : cases) EXPECT_EQ(convert_cn_denominator(c.in), c.out) << c.in;
}

TEST(FormatFraction, ComparesTheDenominatorText) {
  EXPECT_EQ(format_fraction("5", "100"), "5%");
  EXPECT_EQ(format_fraction("5", "1000"), "5‰");
  // The denominator is compared as text, not as a number, so "100.0" gets a slash although it
  // equals 100. Only the exact strings "100" and "1000" lead to a sign in these cases.
  EXPECT_EQ(format_fraction("5", "100.0"), "5/100.0");
  EXPECT_EQ(format_fraction("1", "3"), "1/3");
}

TEST(RewriteFraction, ExampleTable) {
  // Blanks within a match are swallowed, the trailing one included, so the spaced 百分之五十 comes out
  // as "50%" with nothing after it.
  const Case cases[] = {
      {"三分之一", "1/3"},  {"百分之五", "5%"},         {"千分之三", "3‰"},
      {"十分之一", "1/10"}, {"百 分 之 五 十 ", "50%"}, {"约三分之二的人", "约2/3的人"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(fraction_pattern(), c.in, rewrite_fraction), c.out) << c.in;
}

TEST(RewriteSlashRatio, KeepsTheNumeratorAsWritten) {
  // 十 has no sign of its own, so it stays a ratio, 3/10, and the blanks around the slash are
  // dropped.
  const Case cases[] = {{"50/百", "50%"}, {"5 / 千", "5‰"}, {"3/十", "3/10"}, {"2.5/百", "2.5%"}};
  for (const auto& c : cases) {
    EXPECT_EQ(replace_all(slash_ratio_pattern(), c.in, rewrite_slash_ratio), c.out) << c.in;
  }
}

TEST(PercentRun, CollapsesTwoOrMoreSigns) {
  EXPECT_EQ(percent_run_pattern().replace_all("5%%", "%"), "5%");
  // A full-width ％ counts as a sign too, so a mixed run still collapses to one ASCII sign.
  EXPECT_EQ(percent_run_pattern().replace_all("5%％%", "%"), "5%");
  EXPECT_EQ(percent_run_pattern().replace_all("5%", "%"), "5%");
}

TEST(CharacterTables, MembersAndDigits) {
  // Decoding first makes the size a count of characters rather than of UTF-8 bytes. Adding a
  // numeral to the class means raising the 34 as well.
  std::u32string numerals = text::decode(kNumeralClassChars);
  EXPECT_EQ(numerals.size(), 34u);
  for (const char32_t c : numerals) EXPECT_TRUE(is_cn_number_char(c));
  EXPECT_TRUE(is_cn_number_char(U'点'));
  // The class and the parser differ here: 兩 is outside the class, yet the parser reads 兩百 as 200.
  EXPECT_FALSE(is_cn_number_char(U'兩'));
  EXPECT_FALSE(is_cn_number_char(U'5'));
  EXPECT_EQ(cn_digit_value(U'參'), 3);
  EXPECT_EQ(cn_digit_value(U'〇'), 0);
  // 两 has no digit value, unlike 〇 and 參, although the parser takes 两千 as 2000.
  EXPECT_EQ(cn_digit_value(U'两'), std::nullopt);
  EXPECT_TRUE(contains_cn_number_char("abc点"));
  EXPECT_FALSE(contains_cn_number_char("abc 123"));
}

TEST(CharacterTables, Followers) {
  EXPECT_TRUE(is_quantity_follower(U'人'));
  EXPECT_TRUE(is_quantity_follower(U'㐀'));  // extension A
  EXPECT_TRUE(is_quantity_follower(U'％'));
  EXPECT_TRUE(is_quantity_follower(U'x'));
  EXPECT_FALSE(is_quantity_follower(U'十'));
  EXPECT_FALSE(is_quantity_follower(U'5'));
  EXPECT_FALSE(is_quantity_follower(U'，'));
  EXPECT_TRUE(is_cjk_non_numeral(U'加'));
  EXPECT_FALSE(is_cjk_non_numeral(U'參'));
  // A missing character counts as no match, so a caller can pass an absent neighbour without
  // testing it first.
  EXPECT_FALSE(is_cjk_non_numeral(std::nullopt));
  EXPECT_EQ(remove_whitespace(" 一\t二\u3000三\u00a0"), "一二三");
}

TEST(NumeralParser, ReadsAndRejects) {
  // Each place takes one digit, so 一二万 and 12万 are refused while 1万2 is 10000 + 2 × 1000 = 12000.
  // Of the bare units only 十 and 拾 have a value. Large units multiply what stands before them: 一万亿
  // is 10^4 × 10^8, the same as 一兆.
  const std::pair<std::u32string, std::optional<std::int64_t>> cases[] = {
      {U"一百零五", 105},
      {U"十五", 15},
      {U"十", 10},
      {U"拾", 10},
      {U"二十", 20},
      {U"两千", 2000},
      {U"兩百", 200},
      {U"一百五", 150},
      {U"三千二", 3200},
      {U"三万五", 35000},
      {U"一万亿", 1'000'000'000'000},
      {U"一兆", 1'000'000'000'000},
      {U"三亿五千万", 350'000'000},
      {U"负十二", -12},
      {U"正七", 7},
      {U"12万", std::nullopt},
      {U"1万2", 12000},
      {U"百", std::nullopt},
      {U"千", std::nullopt},
      {U"万", std::nullopt},
      {U"廿五", std::nullopt},
      {U"卅", std::nullopt},
      {U"三点五", std::nullopt},
      {U"", std::nullopt},
      {U"负", std::nullopt},
      {U"一二万", std::nullopt},
      {U"一百千", std::nullopt},
      {U"九百万兆兆", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cn_numeral_parser::parse(in), out) << text::encode(in);
}

// Integers below 10^4 written in Chinese by a renderer that shares nothing
// with the parser, read back exactly.
std::string render_chinese(int n, bool liang) {
  static const char* kDigits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
  // Without this early return the loop would skip all four places and give an empty string.
  if (n == 0) return "零";
  const int places[] = {n / 1000, n / 100 % 10, n / 10 % 10, n % 10};
  static const char* kUnits[] = {"千", "百", "十", ""};
  std::string out;
  bool gap = false;
  for (int i = 0; i < 4; ++i) {
    const int d = places[i];
    if (d == 0) {
      // Zeros only raise a flag, and 零 is written when a later digit follows. So 1005 gives 一千零五
      // with a single 零, 1000 gives 一千, and leading zeros leave no trace.
      gap = !out.empty();
      continue;
    }
    if (gap) out += "零";
    gap = false;
    const bool bare_ten = i == 2 && d == 1 && out.empty();  // 十五, not 一十五
    // 两 replaces 二 only before 千 and 百: 2222 becomes 两千两百二十二.
    if (!bare_ten) out += (liang && d == 2 && i < 2) ? "两" : kDigits[d];
    out += kUnits[i];
  }
  return out;
}

TEST(ConvertCnNumeral, EveryIntegerBelowTenThousandComesBackExact) {
  // The range stops at 9999 because 10000 is written as 1万, which std::to_string would not match.
  for (int n = 0; n < 10'000; ++n) {
    ASSERT_EQ(convert_cn_numeral(render_chinese(n, false)), std::to_string(n)) << render_chinese(n, false);
    ASSERT_EQ(convert_cn_numeral(render_chinese(n, true)), std::to_string(n)) << render_chinese(n, true);
  }
}

TEST(PatternSemantics, AlternationIsLeftmostFirstAndClassesAreUnicode) {
  // G|GB then \b: G fails the boundary before B, so GB is taken.
  const auto unit = regex::compile_builtin(R"((\d+)\s*(G|GB)\b)");
  const auto caps = unit.captures("3 GB.");
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(caps->get(2)->text, "GB");
  // A Han character is a word character: no boundary between GB and 文.
  EXPECT_FALSE(unit.is_match("3GB文件"));
  // \d takes full-width and other Unicode digits, \s takes U+3000.
  EXPECT_EQ(slash_ratio_pattern().replace_all_with("３\u3000/\u3000百", rewrite_slash_ratio), "３%");
  EXPECT_TRUE(regex::compile_builtin(R"(^\d$)").is_match("٣"));
  // The no-break space and the line separator U+2028 are white space as well, so nothing in the
  // string is left for \S to match.
  EXPECT_FALSE(regex::compile_builtin(R"(\S)").is_match("\u3000\u00a0\u2028"));
}

}  // namespace
}  // namespace brelvo::remote_cn_numbers
