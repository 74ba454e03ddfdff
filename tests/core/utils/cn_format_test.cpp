/*
 * Runs cn_format over a table of texts and language tags and compares the whole result. Each row
 * becomes a test of its own, named after the row, so one failing text does not hide the others. A
 * separate test covers the digit and boundary helpers directly.
 */
#include "core/utils/cn_format.hpp"

#include <gtest/gtest.h>

namespace brelvo::utils {
namespace {

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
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

// Traced under "auto", 第一，G P T 四 becomes 第1GPT 4: the lone 一 turns into 1, the comma after it
// goes, the spaced letters join, and 四 turns into 4 but keeps its space. Commas depend on
// grouping: 1,000 stays, 1,2,3 becomes 123. Many rows expect their input back unchanged; they mark
// where a rule must stop, so a wider rule shows up there first.
INSTANTIATE_TEST_SUITE_P(
    Cases, CnFormat,
    ::testing::Values(
        Case{"OtherLanguageUnchanged", "A B C 第一，", "en", "A B C 第一，"},
        Case{"TagTrimmedAndCaseFolded", "A B C", " ZH-CN ", "ABC"},
        Case{"CnAndAutoTags", "你好 A B", "auto", "你好 AB"},
        // "auto" tidies only where Chinese text is; English keeps its words.
        Case{"AutoEnglishArticle", "I have a dog", "auto", "I have a dog"},
        Case{"AutoEnglishIsA", "This is a test", "auto", "This is a test"},
        Case{"AutoEnglishSpelledLetters", "Take a look at a b c", "auto", "Take a look at a b c"},
        Case{"AutoEnglishDigitComma", "I have 3, maybe 4", "auto", "I have 3, maybe 4"},
        Case{"AutoSpacedLettersAlone", "A B C", "auto", "A B C"},
        Case{"AutoMixedKeepsLatinSpaces", "我们用 Brelvo 剪辑 the interview", "auto",
             "我们用 Brelvo 剪辑 the interview"},
        Case{"AutoMixedSentence", "我说 I have a dog 对吧", "auto", "我说 I have a dog 对吧"},
        Case{"AutoChineseAsZh", "第一，G P T 四", "auto", "第1GPT 4"},
        // An ordinary word and a spaced letter are two words in any language.
        Case{"ZhEnglishArticle", "I have a dog", "zh", "I have a dog"},
        Case{"ZhEnglishIsA", "This is a test", "zh", "This is a test"},
        Case{"ZhLetterRunAfterWord", "Take a look at a b c", "zh", "Take a look at abc"},
        // Grouping commas are part of the number.
        Case{"GroupingComma", "有1,000人", "zh", "有1,000人"}, Case{"GroupingCommaAlone", "1,000", "zh", "1,000"},
        Case{"GroupingCommas", "1,000,000 和 12,345", "zh", "1,000,000 和 12,345"},
        Case{"GroupingCommaAuto", "2,500 元", "auto", "2,500 元"}, Case{"LoneDigitCommasStillGo", "1,2,3", "zh", "123"},
        Case{"NumberAfterWordStaysApart", "It costs 1,000 dollars, not 3.5", "zh", "It costs 1,000 dollars, not 3.5"},
        Case{"SpacedLettersJoin", "A B C", "zh", "ABC"}, Case{"LetterThenPairStays", "A BC", "zh", "A BC"},
        Case{"PairThenSinglesJoin", "AB C D", "zh", "ABCD"}, Case{"WordThenDigitJoins", "version 2", "zh", "version2"},
        Case{"DoubleSpaceStays", "A  B", "zh", "A  B"},
        Case{"BetweenChineseKeepsOuterSpaces", "你好 A B 世界", "zh", "你好 AB 世界"},
        Case{"OrdinalThenCommaDropped", "第一，", "zh", "第1"},
        Case{"LoneNumeralsAndCommas", "一，二，三", "zh", "123"}, Case{"AdjacentNumeralsStay", "一二", "zh", "一二"},
        Case{"TenIsNoDigit", "第十", "zh", "第十"}, Case{"AcronymThenNumeral", "G P T 四", "zh", "GPT 4"},
        Case{"QuoteAfterFullStopDropped", "好。\u201d 然后", "zh", "好。 然后"}, Case{"Empty", "", "zh", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// 两 counts as 2, while 〇 and 十 give -1 for "no digit", in line with 第十 staying as it is in the
// table. A null pointer counts as a boundary.
TEST(CnFormatHelpers, DigitsAndBoundaries) {
  EXPECT_EQ(chinese_digit_value(U'两'), 2);
  EXPECT_EQ(chinese_digit_value(U'〇'), -1);
  EXPECT_EQ(chinese_digit_value(U'十'), -1);
  // The helper takes a pointer, so the characters need variables whose address can be passed.
  const char32_t ideographic_space = U'\u3000';
  const char32_t han = U'中';
  EXPECT_TRUE(is_number_boundary(nullptr));
  EXPECT_TRUE(is_number_boundary(&ideographic_space));
  EXPECT_FALSE(is_number_boundary(&han));
}

}  // namespace
}  // namespace brelvo::utils
