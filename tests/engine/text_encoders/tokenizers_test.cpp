// The tokenizers on tables: the word-piece pre-tokenizer (classes, the fold
// table generated from the Unicode database, Hangul), the two ways of a
// word no piece covers, the restorers' unigram search and its greedy
// forms, and the description encoders' core_spm modes and fallback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/spm.h"
#include "core/text/wordpiece.h"

namespace {

namespace wp = orvikasr::core_wordpiece;
namespace spm = orvikasr::core_spm;

const std::string kTokMark = "\xE2\x96\x81";

TEST(PreTokenizer, WordsOfTheDocumentedTexts) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"Hello, \xE4\xB8\x96\xE7\x95\x8C!", {"Hello", ",", "\xE4\xB8\x96", "\xE7\x95\x8C", "!"}},
      {"ab\tcd", {"ab", "cd"}},
      {"ab\acd", {"abcd"}},                                  // a control character vanishes without splitting
      {std::string("ab\0cd", 5), {"abcd"}},                  // so does NUL
      {"ab\xEF\xBF\xBD" "cd", {"abcd"}},                     // and U+FFFD
      {"a\xC2\xA0" "b\xE2\x80\xA8" "c\xC2\x85" "d", {"a", "b", "c", "d"}},  // no-break space, line separator, NEL
      {"x\xE2\x80\x8By", {"xy"}},                            // a format character (zero-width space)
      {"\xE3\x80\x82\xE3\x80\x81" "a", {"\xE3\x80\x82", "\xE3\x80\x81", "a"}},  // CJK punctuation
      {"e=mc2 $5", {"e", "=", "mc2", "$", "5"}},
      {"   ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(wp::pretokenize(c.text), c.words) << c.text;
}

TEST(PreTokenizer, FoldTableLowersAndStripsAccents) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Hello", "hello"},
      {"Caf\xC3\xA9", "cafe"},
      {"\xEF\xBC\xA6", "\xEF\xBD\x86"},          // full-width F to full-width f
      {"\xC3\x85ngstr\xC3\xB6m", "angstrom"},
      {"\xCE\x86\xCE\xA3", "\xCE\xB1\xCF\x83"},  // Greek: accent stripped, capital lowered
      {"\xD0\x99", "\xD0\xB8"},                  // Cyrillic short I: decomposed, breve removed
      {"\xCC\x81", ""},                          // a combining mark alone
      {"\xE4\xB8\x96", "\xE4\xB8\x96"},          // an ideograph stays
      {"\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1"},               // Hangul GA: two jamo
      {"\xED\x9E\xA3", "\xE1\x84\x92\xE1\x85\xB5\xE1\x87\x82"},   // Hangul HIH: three jamo
  };
  for (const Case& c : cases) EXPECT_EQ(wp::normalize_word(c.in), c.out) << c.in;
}

TEST(PreTokenizer, CharacterClasses) {
  for (uint32_t cp : {0x20u, 0x09u, 0x0Bu, 0x0Cu, 0x85u, 0xA0u, 0x3000u, 0x2028u, 0x2029u}) {
    EXPECT_TRUE(wp::is_whitespace(cp)) << cp;
  }
  for (uint32_t cp : {0x07u, 0x1Fu, 0x7Fu, 0x200Bu, 0x0378u}) EXPECT_TRUE(wp::is_control(cp)) << cp;
  for (uint32_t cp : {0x09u, 0x0Au, 0x0Du, 0x85u, 0x41u}) EXPECT_FALSE(wp::is_control(cp)) << cp;
  for (uint32_t cp : {0x21u, 0x24u, 0x60u, 0x7Eu, 0x3002u, 0xFF0Cu, 0x00BFu}) EXPECT_TRUE(wp::is_punctuation(cp)) << cp;
  for (uint32_t cp : {0x61u, 0x30u, 0x20u, 0x4E16u}) EXPECT_FALSE(wp::is_punctuation(cp)) << cp;
  for (uint32_t cp : {0x4E00u, 0x9FFFu, 0x3400u, 0x20000u, 0x2A700u, 0xF900u, 0x2F800u}) {
    EXPECT_TRUE(wp::is_cjk(cp)) << cp;
  }
  for (uint32_t cp : {0x3041u, 0xAC00u, 0x2FA20u}) EXPECT_FALSE(wp::is_cjk(cp)) << cp;
}

TEST(WordPiece, LongestMatchAndTheTwoUnmatchedForms) {
  const wp::PieceMap map = {{"un", 1}, {"##aff", 2}, {"##able", 3}, {"x", 4}, {"a", 5}, {"b", 6},
                            {"unaffable", 7}, {"##x", 8}};
  struct Case {
    std::string word;
    wp::Unmatched mode;
    std::vector<int32_t> ids;
  };
  const Case cases[] = {
      {"unaffable", wp::Unmatched::kPerCharacter, {7}},
      {"unaffx", wp::Unmatched::kPerCharacter, {1, 2, 8}},
      {"unab", wp::Unmatched::kPerCharacter, {0, 0, 5, 6}},  // u and n have no piece of their own
      {"unab", wp::Unmatched::kUnknownTail, {1, 0}},
      {"zzz", wp::Unmatched::kUnknownTail, {0}},
      {"", wp::Unmatched::kUnknownTail, {}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> ids;
    const int32_t n = wp::encode_word(map, c.word, 0, c.mode, ids);
    EXPECT_EQ(ids, c.ids) << c.word;
    EXPECT_EQ(n, static_cast<int32_t>(c.ids.size())) << c.word;
  }
  std::vector<int32_t> ids{42};
  std::vector<std::string> pieces{"kept"};
  wp::encode_word(map, "unab", 0, wp::Unmatched::kUnknownTail, ids, &pieces);
  EXPECT_EQ(ids, (std::vector<int32_t>{42, 1, 0}));
  EXPECT_EQ(pieces, (std::vector<std::string>{"kept", "un", "[UNK]"}));
}

TEST(UnigramSearch, RestorerVocabularies) {
  const spm::PieceMap map = {{kTokMark + "hello", 5}, {kTokMark + "he", 6}, {"llo", 7}, {kTokMark, 8},
                             {"a", 9},             {kTokMark + "a", 10}, {"ab", 11}, {"abcde", 12}};
  const std::vector<float> scores = {0, 0, 0, 0, 0, -1, -0.5f, -0.4f, -3, -2, -1.5f, -1, -0.1f};
  spm::Vocab v{&map, &scores, 3, 0};
  struct Case {
    std::string text;
    int32_t max_bytes;
    std::vector<int32_t> ids;
  };
  const Case cases[] = {
      {"hello", 0, {6, 7}},         // -0.9 beats -1
      {"  \t\n ", 0, {}},           // white space only
      {"hello q a", 0, {6, 7, 8, 3, 10}},  // q is unknown: 10000 and the unknown id
      {"abcde", 0, {8, 12}},
      {"abcde", 4, {8, 11, 3, 3, 3}},  // "abcde" is 5 bytes: out of reach; "▁" then "ab" beats "▁a" then "b"
  };
  for (const Case& c : cases) {
    v.max_piece_bytes = c.max_bytes;
    std::vector<int32_t> ids;
    const std::string s = spm::join_words(c.text);
    ASSERT_TRUE(spm::viterbi(v, s, ids)) << c.text;
    EXPECT_EQ(ids, c.ids) << c.text;
  }
}

TEST(UnigramSearch, GreedyFormsWithoutScores) {
  const spm::PieceMap map = {{kTokMark + "he", 1}, {kTokMark + "hello", 2}, {"w", 3}, {kTokMark, 4}, {"bad", -1}};
  const std::vector<float> none;
  spm::Vocab v{&map, &none, 0, 0};
  // Per word: a word whose next character matches nothing ends with the unknown id.
  EXPECT_EQ(spm::greedy_words(v, "hello wxyz hex"), (std::vector<int32_t>{2, 4, 3, 0, 1, 0}));
  // Over the whole string: one unknown id per unmatched character; negative ids never match.
  EXPECT_EQ(spm::greedy_string(v, spm::join_words("hello wxy")), (std::vector<int32_t>{2, 4, 3, 0, 0}));
  EXPECT_EQ(spm::greedy_string(v, "bad"), (std::vector<int32_t>{0, 0, 0}));
}

TEST(CoreSpm, NormalisationUnigramAndBpe) {
  EXPECT_EQ(spm::normalize("a voice"), kTokMark + "a" + kTokMark + "voice");
  EXPECT_EQ(spm::normalize("a \tb\n"), kTokMark + "a" + kTokMark + kTokMark + "b" + kTokMark);
  const spm::PieceMap map = {{kTokMark + "a", 3}, {kTokMark, 4}, {"a", 5}, {"b", 6}, {"ab", 7}, {kTokMark + "ab", 8}};
  const std::vector<float> scores = {0, 0, 0, -1, -2, -2, -2, -1, -0.5f};
  // Unigram: a run of unknown characters is one unknown id.
  EXPECT_EQ(spm::encode_unigram(map, scores, 0, "ab"), (std::vector<int32_t>{8}));
  EXPECT_EQ(spm::encode_unigram(map, scores, 0, "a xyz"), (std::vector<int32_t>{3, 4, 0}));
  EXPECT_EQ(spm::encode_unigram(map, scores, 0, "a xyzb"), (std::vector<int32_t>{3, 4, 0, 6}));
  // BPE: the best-scored pair first; every unknown character its own id.
  EXPECT_EQ(spm::encode_bpe(map, scores, 0, "ab"), (std::vector<int32_t>{8}));
  EXPECT_EQ(spm::encode_bpe(map, scores, 0, "a xyz"), (std::vector<int32_t>{3, 4, 0, 0, 0}));
  // A merge whose id has no score is never taken.
  const std::vector<float> short_scores = {0, 0, 0, -1};
  EXPECT_EQ(spm::encode_bpe(map, short_scores, 0, "ab"), (std::vector<int32_t>{3, 6}));
}

TEST(CoreSpm, FallbackSearch) {
  const spm::PieceMap map = {{" ", 3}, {" a", 4}, {"voice", 5}, {"v", 6}, {"oice", 7}};
  const std::vector<float> none;
  const std::vector<float> scores = {0, 0, 0, -1, -1, -1, -1, -1};
  // Greedy: the longest token at each byte, unknown bytes one by one, then the end id.
  EXPECT_EQ(spm::encode_fallback(map, none, 1, 2, "a voice"), (std::vector<int32_t>{4, 3, 5, 1}));
  EXPECT_EQ(spm::encode_fallback(map, none, 1, 2, "aq"), (std::vector<int32_t>{4, 2, 1}));
  // Viterbi: fewer pieces win; an unknown byte costs 100.
  EXPECT_EQ(spm::encode_fallback(map, scores, 2, 0, "a voice"), (std::vector<int32_t>{4, 3, 5, 2}));
  EXPECT_EQ(spm::encode_fallback(map, scores, 2, 0, "aq"), (std::vector<int32_t>{4, 0, 2}));
  EXPECT_TRUE(spm::encode_fallback({}, none, 1, 2, "a").empty());
}

}  // namespace
