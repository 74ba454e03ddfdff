#include "core/utils/cn_format.hpp"

#include <gtest/gtest.h>

namespace brelvo::utils {
namespace {

struct Case {
  const char* name;
  const char* input;
  const char* language;
  const char* expected;
};

class CnFormat : public ::testing::TestWithParam<Case> {};

TEST_P(CnFormat, Tidies) {
  const Case& c = GetParam();
  EXPECT_EQ(cn_format(c.input, c.language), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CnFormat,
    ::testing::Values(
        Case{"OtherLanguageUnchanged", "A B C 第一，", "en", "A B C 第一，"},
        Case{"TagTrimmedAndCaseFolded", "A B C", " ZH-CN ", "ABC"}, Case{"CnAndAutoTags", "A B", "auto", "AB"},
        Case{"SpacedLettersJoin", "A B C", "zh", "ABC"}, Case{"LetterThenPairStays", "A BC", "zh", "A BC"},
        Case{"PairThenSinglesJoin", "AB C D", "zh", "ABCD"}, Case{"WordThenDigitJoins", "version 2", "zh", "version2"},
        Case{"DoubleSpaceStays", "A  B", "zh", "A  B"},
        Case{"BetweenChineseKeepsOuterSpaces", "你好 A B 世界", "zh", "你好 AB 世界"},
        Case{"OrdinalThenCommaDropped", "第一，", "zh", "第1"},
        Case{"LoneNumeralsAndCommas", "一，二，三", "zh", "123"}, Case{"AdjacentNumeralsStay", "一二", "zh", "一二"},
        Case{"TenIsNoDigit", "第十", "zh", "第十"}, Case{"AcronymThenNumeral", "G P T 四", "zh", "GPT 4"},
        Case{"QuoteAfterFullStopDropped", "好。\u201d 然后", "zh", "好。 然后"}, Case{"Empty", "", "zh", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(CnFormatHelpers, DigitsAndBoundaries) {
  EXPECT_EQ(chinese_digit_value(U'两'), 2);
  EXPECT_EQ(chinese_digit_value(U'〇'), -1);
  EXPECT_EQ(chinese_digit_value(U'十'), -1);
  const char32_t ideographic_space = U'\u3000';
  const char32_t han = U'中';
  EXPECT_TRUE(is_number_boundary(nullptr));
  EXPECT_TRUE(is_number_boundary(&ideographic_space));
  EXPECT_FALSE(is_number_boundary(&han));
}

}  // namespace
}  // namespace brelvo::utils
