/*
 * Checks how spoken English numbers become digits in whole strings, in the word parser with its
 * predicates, and in timed words, where a run of number words is merged into one. The timed tests
 * add what the text tests cannot see: the merged word has to span its sources, and its confidence
 * is cleared. Many rows expect the input back unchanged, because a word such as "one" is often no
 * number worth writing in digits.
 */
#include "core/text/numbers/english_numbers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "word_lists.hpp"

namespace brelvo::numbers {
namespace {

using testkit::texts;

using transcript::WordTimestamp;

TEST(ApplyEnglishNumberRules, ExampleTable) {
  // A lone small number needs a neighbour that calls for digits: "eighteen" and "one apple" stay,
  // while "Seventeen players" and "one percent" change. A compound or a scale word is enough by
  // itself, as in "twenty-five" and "a hundred". What follows "point" is appended as digits, not
  // added, so "one point twenty" keeps its zero and gives 1.20.
  const std::pair<std::string, std::string> cases[] = {
      {"three bet", "3-bet"},
      {"Four-bit", "4-bet"},
      {"3 bid", "3-bet"},
      {"one hundred and five people", "105 people"},
      {"a hundred", "100"},
      {"twenty-five", "25"},
      {"two thousand twenty", "2020"},
      {"I have one apple", "I have one apple"},
      {"one percent", "1%"},
      {"five percent", "5%"},
      {"ten k", "10K"},
      {"five x", "5x"},
      {"50 percentage", "50%"},
      {"20%of", "20% of"},
      {"three point one four", "3.14"},
      {"one point twenty", "1.20"},
      {"point five and one point", "point five and one point"},
      {"Seventeen players", "17 players"},
      {"eighteen", "eighteen"},
      {"one hundred", "100"},
      {"twenty five dollars", "25 dollars"},
      {"ten big blinds", "10 big blinds"},
      {"a billion billion billion", "a billion billion billion"},  // three numbers, not their sum
      {"ninety hundred hundred hundred hundred hundred hundred hundred hundred hundred",
       "ninety hundred hundred hundred hundred hundred hundred hundred hundred hundred"},  // beyond 64 bits
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(apply_english_number_rules(in), out) << in;
}

TEST(EnglishNumberWords, ConversionPieces) {
  EXPECT_EQ(english_number_words_to_digits("twenty-five"), "25");
  // A decimal needs a number on both sides of the point, and a scale word does not serve as the
  // digits after it.
  EXPECT_EQ(english_number_words_to_digits("point five"), std::nullopt);
  EXPECT_EQ(english_number_words_to_digits("one point"), std::nullopt);
  EXPECT_EQ(english_number_words_to_digits("one point hundred"), std::nullopt);
  // Scale words that do not fall are separate numbers, never multiplied or
  // added together.
  EXPECT_EQ(english_number_words_to_digits("eighteen billion billion"), std::nullopt);
  EXPECT_EQ(
      english_number_words_to_digits("one hundred hundred hundred hundred hundred hundred hundred hundred hundred"),
      std::nullopt);
  // Falling scales do add up: 999 × 10^9 + 900 × 10^6 = 999900000000.
  EXPECT_EQ(english_number_words_to_digits("nine hundred ninety nine billion nine hundred million"), "999900000000");
  // "and" may join number words but has no value, so alone it gives no number rather than zero.
  EXPECT_EQ(parse_english_number_words({"and"}), std::nullopt);
  EXPECT_EQ(parse_english_number_words({}), std::nullopt);
  // Before a scale word "a" counts as one.
  EXPECT_EQ(parse_english_number_words({"a", "thousand"}), 1000u);
  // Confidence comes from the form of the phrase, not from its size: a single small word is too
  // common in prose, while a scale word, a hyphenated compound or two number words in a row are
  // enough.
  EXPECT_FALSE(is_confident_english_number_phrase("five"));
  EXPECT_TRUE(is_confident_english_number_phrase("Hundred"));
  EXPECT_TRUE(is_confident_english_number_phrase("twenty-one"));
  EXPECT_TRUE(is_confident_english_number_phrase("two three"));
  EXPECT_EQ(english_small_number_value(" Ninety "), 90u);
  // Scale words are kept out of the small numbers, since they multiply instead of adding.
  EXPECT_EQ(english_small_number_value("hundred"), std::nullopt);
  EXPECT_TRUE(is_english_number_word("MILLION"));
  EXPECT_TRUE(is_point_or_and(" And"));
}

// Every word gets the confidence 0.9, which makes a cleared value on a merged word easy to tell
// from an untouched one.
std::vector<WordTimestamp> words(std::initializer_list<const char*> list) { return testkit::make_words(list, 0.9f); }

TEST(ConvertEnglishWordRuns, RunsAndUnits) {
  const auto dollars = convert_english_word_runs(words({"twenty", "five", "dollars"}));
  ASSERT_EQ(texts(dollars), (std::vector<std::string>{"25", "dollars"}));
  EXPECT_DOUBLE_EQ(dollars[0].start, 0.0);
  EXPECT_DOUBLE_EQ(dollars[0].end, 1.5);  // the end of "five"
  // No confidence is worked out for the merged word, while "dollars", which was not touched, keeps
  // its own.
  EXPECT_FALSE(dollars[0].confidence.has_value());
  EXPECT_EQ(dollars[1].confidence, 0.9f);

  const auto bet = convert_english_word_runs(words({"three", "bet"}));
  ASSERT_EQ(texts(bet), (std::vector<std::string>{"3-bet"}));
  EXPECT_DOUBLE_EQ(bet[0].end, 1.5);

  // The hyphen depends on the number: 3 joins with "bet", but 10 is converted and stays a word of
  // its own.
  EXPECT_EQ(texts(convert_english_word_runs(words({"ten", "bet"}))), (std::vector<std::string>{"10", "bet"}));
  // A run that ends in "point" has no decimal digits, so both words are given back as they were.
  EXPECT_EQ(texts(convert_english_word_runs(words({"two", "point"}))), (std::vector<std::string>{"two", "point"}));
  EXPECT_EQ(texts(convert_english_word_runs(words({"five", "x"}))), (std::vector<std::string>{"5x"}));
  EXPECT_EQ(texts(convert_english_word_runs(words({"ten", "K"}))), (std::vector<std::string>{"10K"}));
  EXPECT_EQ(texts(convert_english_word_runs(words({"one", "percent"}))), (std::vector<std::string>{"1%"}));
  EXPECT_EQ(texts(convert_english_word_runs(words({"a", "hundred", "people"}))),
            (std::vector<std::string>{"100", "people"}));
  EXPECT_EQ(texts(convert_english_word_runs(words({"I", "have", "one", "apple"}))),
            (std::vector<std::string>{"I", "have", "one", "apple"}));
  // The trailing "and" is not part of the number and returns as a separate word after 1.5.
  EXPECT_EQ(texts(convert_english_word_runs(words({"one", "point", "five", "and"}))),
            (std::vector<std::string>{"1.5", "and"}));
  EXPECT_EQ(texts(convert_english_word_runs(words({"ten", "big", "blinds"}))),
            (std::vector<std::string>{"10", "big", "blinds"}));
  // A word that starts no run goes through the text rules.
  EXPECT_EQ(texts(convert_english_word_runs(words({"20%of"}))), (std::vector<std::string>{"20% of"}));
}

}  // namespace
}  // namespace brelvo::numbers
