#include "core/text/numbers/cn_number_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brelvo::remote_cn_numbers {
namespace {

struct RuleCase {
  std::string in;
  std::string out;
};

void expect_table(std::initializer_list<RuleCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(normalize_cn_numbers(c.in), c.out) << c.in;
}

TEST(NormalizeCnNumbers, QuickExitLeavesTextsWithoutNumbers) {
  expect_table({{"Hello world, 3 items", "Hello world, 3 items"}, {"3个", "3个"}, {"", ""}});
}

TEST(NormalizeCnNumbers, NumeralRuns) {
  expect_table({{"五十", "50"},
                {"一百二十三", "123"},
                {"十", "10"},
                {"百", "百"},
                {"千", "千"},
                {"一万", "1万"},
                {"十二万", "12万"},
                {"三", "三"},
                {"两", "两"},
                {"第三章", "第 3 章"},
                {"二零二四年", "2024 年"},
                {"廿五", "廿五"},
                {"A三", "A3"},
                {"三B", "3B"}});
}

TEST(NormalizeCnNumbers, KeptIdioms) {
  expect_table({{"十分", "十分"},
                {"十足", "十足"},
                {"百分", "百分"},
                {"万一", "万一"},
                {"十几个", "十几个"},
                {"一个", "一个"},
                {"一样", "一样"},
                {"一次性", "一次性"},
                {"三个", "三个"},
                {"他參加", "他參加"}});
}

TEST(NormalizeCnNumbers, Approximations) {
  expect_table({{"三四十岁", "30～40岁"},
                {"一百二三十人", "120～130人"},
                {"三十五六岁", "35、36岁"},
                {"五六个", "5、6个"},
                {"一百二三个", "102、103个"},
                {"一两个", "1、2个"},
                {"两两组合", "两两组合"},
                {"两 两组合", "两 两组合"}});
  // Two digits closing a longer number are not an approximation.
  expect_table({{"二零二四年", "2024 年"}, {"3二四年", "324 年"}});
  // Without a following character the patterns need, the digits are not an
  // approximation (and a run of two digits is read digit by digit).
  EXPECT_NE(normalize_cn_numbers("三四十").find("～"), 0u);
  EXPECT_EQ(normalize_cn_numbers("三四十").find("～"), std::string::npos);
  // A follower that is not a quantity keeps the match for the later steps.
  EXPECT_EQ(normalize_cn_numbers("三四十，").find("～"), std::string::npos);
}

// The quantity an approximation counts is a common ideograph (the CJK
// Unified Ideographs and Extension A), or % or a Latin letter; kana, Thai,
// Hangul and the rarer ideographs of the other planes are not.
TEST(NormalizeCnNumbers, ApproximationFollowersByScript) {
  struct Case {
    const char* follower;
    bool approximation;
  };
  const Case cases[] = {{"岁", true},     {"\u4E00", false},  // a numeral itself is no quantity
                        {"\u4E01", true}, {"\u9FFF", true},  {"\u3400", true},      {"\u4DBF", true},
                        {"%", true},      {"x", true},       {"\U00020000", false}, {"\uF900", false},
                        {"つ", false},    {"ｺ", false},      {"คน", false},         {"명", false}};
  for (const Case& c : cases) {
    const std::string out = normalize_cn_numbers(std::string("三四十") + c.follower);
    EXPECT_EQ(out.find("～") != std::string::npos, c.approximation) << c.follower << " -> " << out;
  }
}

TEST(NormalizeCnNumbers, Decimals) {
  expect_table({{"三点五", "3.5"}, {"点五", "0.5"}, {"3点5", "3.5"}, {"十二 点 五", "12.5"}, {"三万点五", "3万.5"}});
}

TEST(NormalizeCnNumbers, FractionsAndSlashRatiosComeBackAsWritten) {
  expect_table({{"三分之一", "三分之一"}, {"50/百", "50/百"}, {"约三分之一的五本书", "约三分之一的 5 本书"}});
}

TEST(NormalizeCnNumbers, NegativeNumbers) {
  expect_table({{"温度负3", "温度 -3"}, {"负五度", "-5 度"}, {"负的3%", "-3%"}});
}

TEST(NormalizeCnNumbers, RangesWithUnits) {
  // Step 16 also reaches the written ranges (kept as the rules read).
  expect_table({{"三到五GB", "3 -5GB"}, {"3 - 5 GB", "3 -5GB"}, {"十 到 二十 W", "10 -20W"}});
  // No word boundary between GB and a Han character: not a range with a unit.
  EXPECT_EQ(normalize_cn_numbers("三到五GB文件").find("-"), std::string::npos);
}

TEST(NormalizeCnNumbers, PlaceholderTokensInTheInputAreRestoredToo) {
  // A token text already in the input is replaced when its store has that
  // entry: the documented consequence of restoring by replace-all.
  // (The fraction's match takes in the blank after it.)
  EXPECT_EQ(normalize_cn_numbers("三分之一 __CN_RATIO_TOKEN_0__"), "三分之一 三分之一 ");
}

TEST(ApproximationReplacers, StoreAndToken) {
  ApproxStore store;
  EXPECT_EQ(protect_approx(store, "a"), "__CN_APPROX_TOKEN_0__");
  EXPECT_EQ(protect_approx(store, "b"), "__CN_APPROX_TOKEN_1__");
  EXPECT_EQ(store, (ApproxStore{"a", "b"}));
}

}  // namespace
}  // namespace brelvo::remote_cn_numbers
