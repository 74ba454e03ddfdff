/*
 * Checks the text clean-up rules in two layers. The first rules take one string and return the
 * cleaned one, and are run from tables of input and exact output. The passes for a language or
 * script take a list of segments and must change the text and the word list together, so these
 * tests compare both, and the word times where words are dropped, joined or split.
 */
#include "core/remote_transcribe/text_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelvo::remote_transcript_format {
namespace {

struct Case {
  std::string in;
  std::string out;
};

WordTimestamp word(std::string text, double start, double end) { return WordTimestamp{std::move(text), start, end, {}}; }

// The times are read from the first and last word before the list is moved away. Without words the
// segment runs from 0 to 1 and holds an empty list, not an unset one.
Segment segment(std::string text, std::vector<WordTimestamp> words) {
  Segment s;
  s.text = std::move(text);
  s.start = words.empty() ? 0.0 : words.front().start;
  s.end = words.empty() ? 1.0 : words.back().end;
  s.words = std::move(words);
  return s;
}

std::vector<std::string> texts(const Segment& s) {
  std::vector<std::string> out;
  for (const auto& w : *s.words) out.push_back(w.word);
  return out;
}

TEST(PercentPhrases, ChineseTable) {
  // Blanks inside the numeral and right after it go with the phrase, and 点 gives the decimal
  // point. When no numeral follows, the phrase stays as written.
  const Case cases[] = {
      {"百分之三", "3%"},
      {"百分之两", "2%"},
      {"百分之百", "100%"},
      {"百分之二十五", "25%"},
      {"增长了百分之 三 点 五", "增长了3.5%"},
      {"百分之", "百分之"},
      {"百分之个", "百分之个"},
      {"约百分之三十 左右", "约30%左右"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_percent_phrases(c.in), c.out) << c.in;
}

TEST(CommasAndQuotes, ChineseTable) {
  // Commas and semicolons of either width turn into a blank. An opening quote goes only at the
  // start or after a sentence mark, and several in a row go together. Closing quotes stay, even
  // when their partner is gone.
  const Case cases[] = {
      {"你好，世界；再见", "你好 世界 再见"},
      {"。“你好”", "。你好”"},
      {"“你好”", "你好”"},
      {"好！ 「『对』", "好！ 对』"},
      {"他说“好”", "他说“好”"},
      {"a,b;c", "a b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_commas_and_quotes(c.in), c.out) << c.in;
}

TEST(NumbersAndUnits, Table) {
  // "20 24年" is read as one year and gets a blank before 年, while the single digits of "1 2年" are
  // left alone. Units and model names match by exact case, so "16 gb" and "QWEN 3" keep their
  // blanks.
  const Case cases[] = {
      {"20 24年", "2024 年"},
      {"1 2年", "1 2年"},
      {"3 - 5 GB", "3-5GB"},
      {"16 GB", "16GB"},
      {"GPT 4", "GPT4"},
      {"H 100", "H100"},
      {"Qwen 3", "Qwen3"},
      {"QWEN 3", "QWEN 3"},
      {"3.5 GHz 处理器", "3.5GHz 处理器"},
      {"16 gb", "16 gb"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_numbers_and_units(c.in), c.out) << c.in;
}

TEST(LatinCjkSpaces, Table) {
  // Only a blank with a Latin letter on one side and a CJK or kana character on the other is taken
  // out. Blanks at either end, between two Latin words, between 語 and と, or next to a digit stay;
  // digits have their own rule below.
  const Case cases[] = {
      {"ab 中文 cd", "ab中文cd"},
      {"  ab 中文", "  ab中文"},
      {"中文 ", "中文 "},
      {"ab cd", "ab cd"},
      {"中文 123", "中文 123"},
      {"日本語 と English", "日本語 とEnglish"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_latin_cjk_spaces(c.in), c.out) << c.in;
  const Case digit_cases[] = {
      {"第 3 章", "第3章"},
      {"第 ３ 章", "第３章"},
      {"ab 3", "ab 3"},
      {" 3 章", " 3章"},
  };
  for (const auto& c : digit_cases) EXPECT_EQ(remove_cjk_digit_spaces(c.in), c.out) << c.in;
}

TEST(LatinCjkSpaces, WordsLoseTheSpacesBetweenThemAndTheBlanksInBetween) {
  auto out = unspace_latin_cjk_segments(
      {segment("用 GPU 训练", {word("用 ", 0, 1), word(" ", 1, 1.1), word("GPU ", 1.1, 2), word("训练", 2, 3)})});
  EXPECT_EQ(out[0].text, "用GPU训练");
  // The word that was only a blank is emptied but keeps its place, so the list still has four
  // entries.
  EXPECT_EQ(texts(out[0]), (std::vector<std::string>{"用", "", "GPU", "训练"}));
}

TEST(CharacterClasses, Table) {
  EXPECT_TRUE(is_cjk_or_kana(U'中'));
  EXPECT_TRUE(is_cjk_or_kana(U'か'));
  EXPECT_TRUE(is_cjk_or_kana(U'ｱ'));
  EXPECT_FALSE(is_cjk_or_kana(U'a'));
  EXPECT_TRUE(is_latin_cjk_pair(U'a', U'中'));
  EXPECT_TRUE(is_latin_cjk_pair(U'中', U'Z'));
  // Digits don't count as Latin, which is what keeps "中文 123" apart in the table above.
  EXPECT_FALSE(is_latin_cjk_pair(U'1', U'中'));
  EXPECT_TRUE(is_all_alphabetic("Größe"));
  EXPECT_FALSE(is_all_alphabetic(""));
  EXPECT_FALSE(is_all_alphabetic("ab1"));
}

TEST(EnglishRules, TextAndWordsLoseLeadingCommasAndTrailingMarks) {
  auto out = apply_english_rules({segment(", hello  world .", {word(",", 0, 0.1), word(", hello", 0.1, 1),
                                                              word(" ", 1, 1.1), word("world.", 1.1, 2),
                                                              word(" ?", 2, 2.1)})});
  // Here, words left with no text are removed, unlike in the blank-removing pass. The lone comma
  // goes, so the first word starts at 0.1 and not at 0.
  EXPECT_EQ(out[0].text, "hello world");
  EXPECT_EQ(texts(out[0]), (std::vector<std::string>{"hello", "world"}));
  EXPECT_DOUBLE_EQ((*out[0].words)[0].start, 0.1);
}

TEST(GermanRules, TextTable) {
  const Case cases[] = {
      {"Gr ö ße", "Größe"},
      {"Die Größ e", "Die Größe"},
      {"GRÖß er", "GRÖßer"},
      {"ich kannnicht", "ich kann nicht"},
      {"nicht", "nicht"},
  };
  // The word list is empty in these cases, so the rules must work on the text alone.
  for (const auto& c : cases) EXPECT_EQ(apply_german_rules({segment(c.in, {})})[0].text, c.out) << c.in;
}

// A lone "ö" pulls in the word on each side, and the joined word spans from the first start to the
// last end.
TEST(GermanRules, SpecialLetterWordJoinsItsNeighbours) {
  auto out = apply_german_rules({segment("Gr ö ße", {word("Gr", 0, 1), word("ö", 1, 2), word("ße", 2, 3)})});
  ASSERT_EQ(out[0].words->size(), 1u);
  EXPECT_EQ((*out[0].words)[0].word, "Größe");
  EXPECT_DOUBLE_EQ((*out[0].words)[0].start, 0);
  EXPECT_DOUBLE_EQ((*out[0].words)[0].end, 3);
}

TEST(GermanRules, GroessWordTakesItsEnding) {
  auto out = apply_german_rules({segment("größ e", {word("größ ", 0, 1), word("e", 1, 1.5)})});
  EXPECT_EQ(texts(out[0]), (std::vector<std::string>{"größe"}));
  EXPECT_DOUBLE_EQ((*out[0].words)[0].end, 1.5);
}

TEST(GermanRules, NichtWordSplitsByCharacterShare) {
  auto out = apply_german_rules({segment("kannnicht.", {word(" kannnicht. ", 1, 10)})});
  ASSERT_EQ(out[0].words->size(), 2u);
  const auto& w = *out[0].words;
  EXPECT_EQ(w[0].word, " kann ");
  EXPECT_EQ(w[1].word, "nicht. ");
  // The nine letters share the nine seconds, without the blanks and the period: "kann" is 4 of 9,
  // so the cut falls at 1 + 4 = 5. The period stays with the second half.
  EXPECT_DOUBLE_EQ(w[0].end, 1 + 9.0 * 4 / 9);
  EXPECT_DOUBLE_EQ(w[1].start, w[0].end);
  EXPECT_DOUBLE_EQ(w[1].end, 10);
}

TEST(JapaneseRules, TrailingIdeographicCommasGo) {
  auto out = apply_japanese_rules({segment("こんにちは、、", {word("こんにちは、、", 0, 1)}),
                                   segment("Python の 本", {word("Python ", 1, 2), word("の本", 2, 3)})},
                                  false);
  EXPECT_EQ(out[0].text, "こんにちは");
  EXPECT_EQ(texts(out[0]), (std::vector<std::string>{"こんにちは"}));
  // With false, the blank between Latin and kana goes, while the one between の and 本 stays. With
  // true, as below, it is kept, and the trailing comma still goes.
  EXPECT_EQ(out[1].text, "Pythonの 本");
  EXPECT_EQ(texts(out[1]), (std::vector<std::string>{"Python", "の本"}));
  auto spaced = apply_japanese_rules({segment("Python の本、", {})}, true);
  EXPECT_EQ(spaced[0].text, "Python の本");
}

TEST(CjkDigits, SegmentsAndWords) {
  auto out = unspace_cjk_digits({segment("第 3 章", {word("第 3", 0, 1)})});
  EXPECT_EQ(out[0].text, "第3章");
  EXPECT_EQ(texts(out[0]), (std::vector<std::string>{"第3"}));
}

}  // namespace
}  // namespace brelvo::remote_transcript_format
