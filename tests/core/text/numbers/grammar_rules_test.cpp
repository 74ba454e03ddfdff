// The number grammars the build compiles (lib/core/text/numbers/grammars)
// through the normaliser that runs them: what each rule reads and writes,
// and what it leaves as said.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/text/numbers/number_normalisation.hpp"
#include "core/text/numbers/wetext_normalizer.hpp"

namespace brelvo::wetext {
namespace {

namespace fs = std::filesystem;

const fs::path kGrammars = BRELVO_NUMBER_GRAMMARS_DIR;

struct Case {
  const char* spoken;
  const char* written;
};

void expect_table(Language language, std::initializer_list<Case> cases) {
  Normalizer normalizer(kGrammars, language);
  for (const Case& c : cases) {
    auto written = normalizer.normalize(c.spoken);
    ASSERT_TRUE(written.ok()) << c.spoken << ": " << written.error();
    EXPECT_EQ(*written, c.written) << c.spoken;
  }
}

TEST(GrammarRules, TheBuiltFolderIsComplete) {
  EXPECT_TRUE(change_number_by_wetext_rs::validate_wetext_fst_dir(kGrammars).ok());
}

TEST(GrammarRules, ChineseNumbersAreWrittenInDigits) {
  expect_table(Language::kChinese, {
                                       // cardinals
                                       {"一千二百", "1200"},
                                       {"价格是一千二百元", "价格是1200元"},
                                       {"十五", "15"},
                                       {"五十", "50"},
                                       {"一百零五", "105"},
                                       {"一百五", "150"},
                                       {"一千零五十", "1050"},
                                       {"一千二", "1200"},
                                       {"两百五十个梨", "250个梨"},
                                       {"两万五千", "25000"},
                                       {"三万五", "35000"},
                                       {"一万零五百", "10500"},
                                       {"十二万", "120000"},
                                       {"三亿", "300000000"},
                                       {"一亿两千万", "120000000"},
                                       {"一亿零五", "100000005"},
                                       {"二零二四", "2024"},
                                       // decimals and signs
                                       {"三点一四", "3.14"},
                                       {"零点五", "0.5"},
                                       {"负五", "-5"},
                                       {"负三点五", "-3.5"},
                                       // percentages and fractions
                                       {"百分之五十", "50%"},
                                       {"百分之三点五", "3.5%"},
                                       {"百分之五", "5%"},
                                       {"三分之一", "1/3"},
                                       {"十分之一", "1/10"},
                                       // dates
                                       {"二零二四年三月五日", "2024年3月5日"},
                                       {"三月五号", "3月5号"},
                                       {"十二月", "12月"},
                                       {"九八年", "98年"},
                                       // times
                                       {"三点十五分", "3:15"},
                                       {"三点五分", "3:05"},
                                       {"十点零五分", "10:05"},
                                       {"八点半", "8:30"},
                                       {"三点二十", "3:20"},
                                       // ordinals
                                       {"第三章", "第3章"},
                                   });
}

TEST(GrammarRules, WordsThatOnlyLookLikeNumbersStay) {
  expect_table(Language::kChinese, {
                                       {"一", "一"},
                                       {"两", "两"},
                                       {"十", "十"},
                                       {"百", "百"},
                                       {"一个", "一个"},
                                       {"三个人", "三个人"},
                                       {"十分", "十分"},
                                       {"万一", "万一"},
                                       {"一一对应", "一一对应"},
                                       {"三点", "三点"},
                                       // approximate numbers are kept as said
                                       {"三十五六岁", "三十五六岁"},
                                       {"三四十个", "三四十个"},
                                       {"一百二三十人", "一百二三十人"},
                                       // other text, quotes and backslashes included
                                       {"hello world", "hello world"},
                                       {"他说\"好\"", "他说\"好\""},
                                       {"a\\b", "a\\b"},
                                   });
}

TEST(GrammarRules, JapaneseKanjiNumeralsAndEnglishTextPassing) {
  expect_table(Language::kJapanese, {
                                        {"二〇二四年三月五日", "2024年3月5日"},
                                        {"三千五百円", "3500円"},
                                        {"一億", "100000000"},
                                        {"一つ", "一つ"},
                                    });
  expect_table(Language::kEnglish, {{"twenty one 二十一", "twenty one 二十一"}});
}

}  // namespace
}  // namespace brelvo::wetext
