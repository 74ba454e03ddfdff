// The number grammars the build compiles (lib/core/text/numbers/grammars)
// through the normaliser that runs them: what each rule reads and writes,
// and what it leaves as said.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/text/numbers/number_normalisation.hpp"
#include "core/text/numbers/wetext_normalizer.hpp"

namespace brelvo::wetext {
namespace {

namespace fs = std::filesystem;

// The build passes this path in as a macro, so the tests run against compiled grammars on disk,
// not against a copy of their own.
const fs::path kGrammars = BRELVO_NUMBER_GRAMMARS_DIR;

struct Case {
  const char* spoken;
  const char* written;
};

// One normaliser serves the whole table, so each row also runs after whatever state the earlier
// rows left in it. A failed reading ends the table, because its result must not be dereferenced; a
// wrong text only marks its row and the rest still run. The ASSERT leaves this helper, not the
// test that called it.
void expect_table(Language language, std::initializer_list<Case> cases) {
  Normalizer normalizer(kGrammars, language);
  for (const Case& c : cases) {
    auto written = normalizer.normalize(c.spoken);
    ASSERT_TRUE(written.ok()) << c.spoken << ": " << written.error();
    EXPECT_EQ(*written, c.written) << c.spoken;
  }
}

TEST(GrammarRules, TheBuiltFolderIsComplete) {
  // This asks only whether the files are in place, since empty files pass the same check elsewhere
  // in the tests. Their content is covered by the tables below.
  EXPECT_TRUE(numbers::validate_wetext_fst_dir(kGrammars).ok());
}

TEST(GrammarRules, ChineseNumbersAreWrittenInDigits) {
  // Large numbers are written out in full here: 十二万 is 120000, where convert_cn_numeral gives 12万.
  // The meaning of 点 hangs on what follows it: 三点一四 is the decimal 3.14, 三点十五分 is the time 3:15,
  // and 三点五分 pads its minute to 3:05. Digits said one by one, as in a year, are copied in order
  // and not added.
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
  // A number word alone or a small count stays in characters, while 五十 and 第三章 in the table above
  // are converted. In 十分 and 万一 the numerals are part of ordinary words. An approximate number
  // such as 三十五六, thirty-five or thirty-six, has no single digit string that says the same.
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
  // 一つ stays because its numeral belongs to a native counting word, while 三千五百円 is a plain amount.
  expect_table(Language::kJapanese, {
                                        {"二〇二四年三月五日", "2024年3月5日"},
                                        {"三千五百円", "3500円"},
                                        {"一億", "100000000"},
                                        {"一つ", "一つ"},
                                    });
  // The English grammar lets even Chinese numerals through. Spoken English numbers are turned into
  // digits by separate rules, not by this grammar.
  expect_table(Language::kEnglish, {{"twenty one 二十一", "twenty one 二十一"}});
}

// Two readings of the same cost (十五 then 千 as said, or 十 as said then
// 五千): the one the grammars have always written is kept.
TEST(GrammarRules, ReadingsOfEqualCostKeepTheirChoice) {
  expect_table(Language::kChinese, {{"十五千", "15千"}, {"七百分", "700分"}});
  // 一千億 is 1000 × 10^8 = 10^11, a one followed by eleven zeros. In 十七百分 the split falls after 17,
  // and 百分 stays as said.
  expect_table(Language::kJapanese, {{"十七百分", "17百分"}, {"一千億", "100000000000"}});
}

// Texts the one-pass search must read exactly as the composition does:
// ordinary sentences, numbers against the ends of the text (where a
// formatted line is cut), mixed scripts, long runs of digits, quotes and
// backslashes, and readings that tie in cost.
const std::vector<std::string> kChineseTexts = {
    "价格是一千二百元", "我们今天讨论剪辑流程", "二零二四年三月五日下午三点十五分开会", "百分之三点五的人", "三分之一",
    "第三章第十二节", "负三点五度", "十分重要的一万零五百个", "三十五六岁", "一百二三十人", "八点半", "两万五千",
    "三", "三点", "万一", "一千二百\n三百", "五十 ", " 六十", "第3章 chapter 三百", "用Brelvo剪辑the interview三GB",
    "一二三四五六七八九零一二三四五六七八九零一二三四五六七八九零", "九九九九九九九九九九九九九九九九",
    "一亿两千万零五", "十五千5秒兩億萬二5〇万年二", "他说\"一百\"", "a\\b一千", "%3日八七七月五一千億半秒"};
const std::vector<std::string> kJapaneseTexts = {
    "二〇二四年三月五日", "三千五百円です", "今日は一億人", "十七百分七二今点六年点で三い", "三時十五分",
    "一つ", "第三章", "五時半", "〇〇〇一二三四五六七八九", "千二百 five 三"};

// Numeral-dense texts drawn from a fixed seed.
std::vector<std::string> drawn_texts(const std::vector<std::string>& pieces, std::size_t count, std::size_t longest,
                                     unsigned seed) {
  // The C++ standard fixes the output of mt19937 for a given seed. Taking a plain remainder avoids
  // the standard distributions, whose results may differ between libraries, so a failing text
  // comes up again on every platform.
  std::mt19937 pick(seed);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    // Each text has between 1 and longest pieces. A piece can hold several characters, as 百分之
    // does, so the limit counts pieces and not characters. Since pieces are whole characters or
    // words, the joined text stays valid UTF-8.
    const std::size_t n = 1 + pick() % longest;
    for (std::size_t k = 0; k < n; ++k) text += pieces[pick() % pieces.size()];
    out.push_back(std::move(text));
  }
  return out;
}

// The quote and the backslash are here because tagged text travels inside quotes, where a quote
// has to be escaped. Variant forms such as 萬 and 億 stand beside 万 and 亿 so that both kinds meet in
// one number.
const std::vector<std::string> kChinesePieces = {"零", "〇", "一", "二", "两", "三", "四", "五", "六", "七", "八",
                                                 "九", "十", "百", "千", "万", "亿", "点", "负", "百分之", "分之",
                                                 "第", "年", "月", "日", "号", "分", "秒", "半", "我", "长", " ",
                                                 "1", "5", ".", "%", "A", "\"", "\\", "兩", "萬", "億"};
const std::vector<std::string> kJapanesePieces = {"〇", "零", "一", "二", "三", "四", "五", "六", "七", "八",
                                                  "九", "十", "百", "千", "万", "億", "点", "第", "年", "月",
                                                  "日", "時", "分", "秒", "半", "今", "は", "で", " ", "3", "%"};

// The two normalisers read the same grammars and differ only in the search, with composition as
// the reference. No expected text is needed, which is what makes drawn input usable.
void expect_same_readings(Language language, std::vector<std::string> texts) {
  Normalizer one_pass(kGrammars, language, Normalizer::Search::kLinear);
  Normalizer composed(kGrammars, language, Normalizer::Search::kComposition);
  for (const std::string& text : texts) {
    auto fast = one_pass.normalize(text);
    auto slow = composed.normalize(text);
    // Both searches have to succeed or fail together. A text that neither can read counts as
    // agreement, and the wording of the errors is not compared.
    ASSERT_EQ(fast.ok(), slow.ok()) << text;
    if (fast.ok()) {
      EXPECT_EQ(*fast, *slow) << text;
    }
  }
}

TEST(GrammarSearch, OnePassReadsEveryTextAsTheComposition) {
  std::vector<std::string> zh = kChineseTexts;
  // The vector of drawn texts is a temporary that lives until the loop ends, so its strings can be
  // moved out. The seed differs from the one used for Japanese.
  for (std::string& t : drawn_texts(kChinesePieces, 150, 16, 1)) zh.push_back(std::move(t));
  expect_same_readings(Language::kChinese, zh);
  std::vector<std::string> ja = kJapaneseTexts;
  for (std::string& t : drawn_texts(kJapanesePieces, 150, 16, 2)) ja.push_back(std::move(t));
  expect_same_readings(Language::kJapanese, ja);
  expect_same_readings(Language::kEnglish, {"twenty one 二十一", "one point five", "3 . 5", "\"quoted\" a\\b"});
}

// The work of a reading grows with the text and no faster: a bounded number
// of search states per byte read, for short and long texts alike.
TEST(GrammarSearch, StatesVisitedPerByteStayBounded) {
  // The limit is on search states, not on time, so the outcome does not depend on the speed of the
  // machine. Two Han characters take six bytes in UTF-8 and so add 600 states to the allowance.
  constexpr double kStatesPerByte = 100;
  for (const auto& [language, pieces] : {std::pair{Language::kChinese, kChinesePieces},
                                         std::pair{Language::kJapanese, kJapanesePieces}}) {
    // The number of texts falls as their length grows, 300, 50 and 6 of them, so each round draws
    // at most 2400 pieces. If the work grew with the square of the length, the round of 400 would
    // break the limit long before the round of 8.
    for (const std::size_t longest : {8, 48, 400}) {
      // search_steps is compared with the bytes of all texts in the round, so each round needs a
      // normaliser whose count starts afresh.
      Normalizer normalizer(kGrammars, language);
      std::size_t bytes = 0;
      for (const std::string& text : drawn_texts(pieces, 2400 / longest, longest, 7)) {
        ASSERT_TRUE(normalizer.normalize(text).ok()) << text;
        bytes += text.size();
      }
      EXPECT_LE(static_cast<double>(normalizer.search_steps()), kStatesPerByte * static_cast<double>(bytes))
          << "texts of up to " << longest << " pieces";
    }
  }
}

}  // namespace
}  // namespace brelvo::wetext
