// The re-cut of stored word texts against the straightforward alignment it
// replaces: a full longest-common-subsequence table over the words' joined
// characters and the segment text, written out here as the reference, its
// alignment cut into words by the same rule.
// Tables of English, Chinese and mixed segments, unedited and edited, and a
// seeded spread of generated ones must come out the same; segments past the
// reference's size bound must still follow their text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "core/transcripts/transcript_helpers.hpp"

namespace brelvo::app_speed_test {
namespace {

using transcripts::align_word_texts;

// The reference: the alignment from the whole (n + 1) x (m + 1) table,
// walked from the front, cut into words by the store's own rule.
std::vector<std::string> reference_align(const std::vector<std::string>& words, std::string_view segment_text) {
  std::u32string joined;
  for (const std::string& w : words) joined += text::decode(w);
  const std::u32string target = text::decode(segment_text);
  const std::size_t n = joined.size();
  const std::size_t m = target.size();
  std::vector<std::size_t> match(n, transcripts::kNoCharacterMatch);
  if (m > 0) {
    std::vector<std::uint32_t> table((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;) {
      for (std::size_t j = m; j-- > 0;) {
        at(i, j) = joined[i] == target[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    for (std::size_t i = 0, j = 0; i < n && j < m;) {
      if (joined[i] == target[j]) {
        match[i++] = j++;
      } else if (at(i + 1, j) >= at(i, j + 1)) {
        ++i;
      } else {
        ++j;
      }
    }
  }
  return transcripts::word_texts_on_alignment(words, segment_text, match);
}

struct Segment {
  const char* name;
  std::vector<std::string> words;
  std::string text;
};

TEST(WordRecutEquivalence, TablesOfEnglishChineseAndMixedSegments) {
  const Segment segments[] = {
      // English, unedited, in the ways a text can spell its words
      {"en rule", {"Hello,", "world."}, "Hello, world."},
      {"en spaces", {"We", "met", "at", "10", "o'clock", "!"}, "We met at 10 o'clock !"},
      {"en store rule before punctuation", {"We", "met", "at", "10", "!"}, "We met at 10!"},
      {"en double spaces and edges", {"so", "it", "goes"}, "  so  it\tgoes "},
      {"en empty words", {"", "so", "", "it", ""}, "so it"},
      {"en inner space word", {"New York", "City"}, "New York City"},
      {"en words with spaces", {" hello", " world "}, "hello world"},
      {"en white space only", {"a", "b"}, "   "},
      // English, edited
      {"en replaced word", {"the", "quick", "brown", "fox"}, "the quick red fox"},
      {"en inserted words", {"hello", "world"}, "hello there big world"},
      {"en deleted word", {"one", "two", "three"}, "one three"},
      {"en punctuation added", {"Hello", "world"}, "Hello, world!"},
      {"en case changed", {"hello", "World"}, "Hello world"},
      {"en repeated letters", {"aa", "a"}, "a aa"},
      {"en text emptied", {"x", "y"}, ""},
      {"en prefix added", {"b"}, "ab"},
      {"en all new", {"alpha", "beta"}, "gamma delta epsilon"},
      // Chinese
      {"zh unedited", {"你", "好", "世界"}, "你好世界"},
      {"zh unedited punctuation", {"你好", "，", "世界", "。"}, "你好，世界。"},
      {"zh replaced character", {"你", "好", "吗"}, "你坏吗"},
      {"zh inserted", {"今天", "天气"}, "今天的天气很好"},
      {"zh deleted", {"我", "们", "走", "吧"}, "我走吧"},
      {"zh punctuation edited", {"你好", "世界"}, "你好，世界！"},
      {"zh spaced out", {"你", "好"}, "你 好"},
      // Mixed
      {"mixed no separator", {"我", "用", "Claude", "写", "代码"}, "我用Claude写代码"},
      {"mixed store rule", {"我", "用", "Claude", "写", "代码"}, "我用 Claude 写代码"},
      {"mixed edited", {"我", "用", "Claude", "写", "代码"}, "我用Codex写代码"},
      {"mixed numbers", {"第", "2", "个", "iPhone"}, "第 2 个 iPhone"},
      {"mixed astral", {"好", "👍", "ok"}, "好👍 ok"},
      {"mixed astral edited", {"好", "👍"}, "好👎"},
      {"mixed invalid bytes", {"a\xff", "b"}, "a\xff b"},
      {"mixed fullwidth space", {"日本", "語"}, "日本\u3000語"},
  };
  for (const Segment& s : segments) {
    EXPECT_EQ(align_word_texts(s.words, s.text), reference_align(s.words, s.text)) << s.name;
  }
}

// Words drawn from a vocabulary, written into a text by one of the joining
// rules, then edited a few characters at a time (or not at all).
TEST(WordRecutEquivalence, GeneratedSegmentsMatchTheFullTable) {
  const std::vector<std::string> vocabulary = {
      "the", "a", "cut", "edit", "Take", "2", "42", "ok", ",", ".", "!", "?", "don't", "re-take",
      "你", "好", "我们", "剪辑", "，", "。", "视频", "第", "个", "Claude", "GPU", "😀", "ß", "Ωmega"};
  const std::vector<std::string> inserts = {"x", " ", "，", "好", "e", "😀", "  ", "Z"};
  std::mt19937 rng(20261216);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> words(1 + pick(14));
    for (std::string& w : words) w = vocabulary[pick(vocabulary.size())];
    if (pick(8) == 0) words[pick(words.size())] = "";
    std::string text;
    const std::size_t rule = pick(3);
    for (const std::string& w : words) {
      if (!text.empty() && !w.empty() && (rule == 1 || (rule == 2 && pick(2) == 0))) text += ' ';
      text += w;
    }
    std::u32string chars = text::decode(text);
    const std::size_t edits = pick(3) == 0 ? 0 : 1 + pick(3);
    for (std::size_t e = 0; e < edits; ++e) {
      const std::size_t at = chars.empty() ? 0 : pick(chars.size() + 1);
      switch (pick(3)) {
        case 0:
          chars.insert(at, text::decode(inserts[pick(inserts.size())]));
          break;
        case 1:
          if (at < chars.size()) chars.erase(at, 1);
          break;
        default:
          if (at < chars.size()) chars[at] = text::decode(inserts[pick(inserts.size())]).front();
          break;
      }
    }
    text = text::encode(chars);
    ASSERT_EQ(align_word_texts(words, text), reference_align(words, text))
        << "round " << round << " text '" << text << "'";
  }
}

// Segments whose full table would pass the bound (the old reading left them
// unsynchronised): the words still follow the text.
TEST(WordRecutEquivalence, LongSegmentsStillFollowTheirText) {
  std::vector<std::string> words;
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    words.push_back("word" + std::to_string(i));
    text += (i ? " " : "") + words.back();
  }
  // Unedited: the words come back as they are.
  EXPECT_EQ(align_word_texts(words, text), words);

  // One word edited in the middle: that word alone changes.
  std::string edited = text;
  const std::string old_word = " word1500 ";
  edited.replace(edited.find(old_word), old_word.size(), " wxyz1500 ");
  std::vector<std::string> expected = words;
  expected[1500] = "wxyz1500";
  EXPECT_EQ(align_word_texts(words, edited), expected);

  // A wholly different text: shared out by position, every character kept.
  std::string other;
  for (int i = 0; i < 3000; ++i) other += (i ? " " : "") + std::string("zq") + std::to_string(i * 7);
  const std::vector<std::string> spread = align_word_texts(words, other);
  ASSERT_EQ(spread.size(), words.size());
  std::string rebuilt;
  for (const std::string& w : spread) rebuilt += w;
  std::string visible;
  for (char c : other) {
    if (c != ' ') visible += c;
  }
  std::string rebuilt_visible;
  for (char c : rebuilt) {
    if (c != ' ') rebuilt_visible += c;
  }
  EXPECT_EQ(rebuilt_visible, visible);
  EXPECT_FALSE(spread.front().empty());
  EXPECT_FALSE(spread.back().empty());
}

// The ASCII shortcut of case mapping gives what ICU gives.
TEST(CaseMappingEquivalence, AsciiMapsAsIcuDoes) {
  std::string ascii;
  for (int c = 1; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
  // A non-ASCII character sends the whole text through ICU.
  EXPECT_EQ(text::to_lower(ascii) + "é", text::to_lower(ascii + "É"));
  EXPECT_EQ(text::to_upper(ascii) + "É", text::to_upper(ascii + "é"));
  EXPECT_EQ(text::to_lower(""), "");
}

}  // namespace
}  // namespace brelvo::app_speed_test
