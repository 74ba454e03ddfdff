/*
 * Checks the steps that turn decoder tokens into a session result: pieces are grouped into words,
 * repeated words are dropped, and text and words are appended as segments. The append functions
 * create the result when the pointer is null and hand it back, and on a null text they free it and
 * reset the pointer. Copying tokens into plain arrays and looking up language names are tested on
 * their own.
 */
#include "result_assembly.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/kernels/graph_ops.h"
#include "language_names.h"
#include "testkit/testkit.hpp"

using namespace orvikasr;

namespace {

orvikasr_session_word tok(const char* text, int64_t t0, int64_t t1, float p) { return {text, t0, t1, p}; }

TEST(GroupTokens, PiecesBecomeWordsWithTheirPunctuation) {
  const auto words = group_tokens_into_words({tok(" Hel", 0, 10, 0.8f), tok("lo", 10, 20, 0.6f), tok(",", 20, 21, 1.0f),
                                              tok(" world", 30, 40, 0.5f), tok("!", 40, 41, 0.5f)});
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].text, "Hello,");
  // A word spans from the start of its first piece to the end of its last, here the comma at 21.
  // The leading space starts the word but is not part of its text.
  EXPECT_EQ(words[0].t0, 0);
  EXPECT_EQ(words[0].t1, 21);
  EXPECT_NEAR(words[0].p, 0.8f, 1e-6f);
  EXPECT_EQ(words[1].text, "world!");
  EXPECT_NEAR(words[1].p, 0.5f, 1e-6f);
}

TEST(GroupTokens, LoneSpacesEndWordsAndPunctuationNeverStartsOne) {
  auto w = group_tokens_into_words({tok(" ", 0, 0, 1), tok("a", 0, 1, 1), tok(" ", 1, 1, 1), tok("b", 2, 3, 1)});
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].text, "a");
  EXPECT_EQ(w[1].text, "b");
  // The space before the comma would normally start a word, but a piece of pure punctuation joins
  // the word before it and loses that space.
  w = group_tokens_into_words({tok("Hi", 0, 1, 1), tok(" ,", 1, 2, 1)});
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].text, "Hi,");
  // With no word before it the quote has to open one, and "ok" joins it for want of a space. The
  // empty token adds nothing.
  w = group_tokens_into_words({tok("\"", 0, 1, 1), tok("ok", 1, 2, 1), tok("", 2, 2, 1)});
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].text, "\"ok");
  // CJK pieces follow the same rule: without a leading space they join, so only the third piece
  // starts a new word.
  w = group_tokens_into_words({tok("你", 0, 1, 1), tok("好", 1, 2, 1), tok(" 世界", 2, 3, 1)});
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].text, "你好");
}

TEST(DropWordLoops, RemovesRepeatsAndLeavesCleanListsAlone) {
  brelvo::testkit::ScopedEnv off("ORVIKASR_NGRAM_LOOPFIX_OFF", nullptr);
  std::vector<orvikasr_session_word> words;
  for (int i = 0; i < 5; ++i) words.push_back(tok("la", i, i + 1, 1));
  drop_word_loops(words);
  ASSERT_EQ(words.size(), 3u);
  // The first three words survive with their own times; the third still starts at 2.
  EXPECT_EQ(words[2].t0, 2);
  std::vector<orvikasr_session_word> clean = {tok("a", 0, 1, 1), tok("b", 1, 2, 1)};
  drop_word_loops(clean);
  EXPECT_EQ(clean.size(), 2u);
}

TEST(AppendSegment, TextAndTokens) {
  orvikasr_session_result* r = nullptr;
  ASSERT_EQ(append_segment_from_text_and_tokens(r, 32000, "hi there", {tok(" hi", 0, 5, 1), tok(" there", 5, 9, 1)}),
            r);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->segments.size(), 1u);
  // 32000 samples become 200, so times are hundredths of a second at 16000 samples per second.
  EXPECT_EQ(r->segments[0].t1, 200);
  EXPECT_EQ(r->segments[0].words.size(), 2u);
  char* text = static_cast<char*>(std::malloc(3));
  std::memcpy(text, "", 1);
  append_segment_from_text(r, 16001, text);
  ASSERT_EQ(r->segments.size(), 2u);
  EXPECT_EQ(r->segments[1].text, "");
  // 16001 samples would be 100.006 hundredths; the fraction is lost.
  EXPECT_EQ(r->segments[1].t1, 100);
  // The two segments already collected go with the result, and r is reset to null, so nothing is
  // left for the test to free.
  EXPECT_EQ(append_segment_from_text(r, 10, nullptr), nullptr);  // a null text frees the result
  EXPECT_EQ(r, nullptr);
  orvikasr_session_result_free(nullptr);
}

// A result's arrays hold one value per token whatever the length of the
// probability list: a short list is padded with 0, a long one cut.
TEST(CopyTokens, OneProbabilityPerToken) {
  struct Case {
    std::vector<int32_t> ids;
    std::vector<float> probs;
    std::vector<float> want;
  };
  const Case cases[] = {
      {{7, 8, 9}, {0.5f, 0.25f, 1.0f}, {0.5f, 0.25f, 1.0f}},
      {{7, 8, 9}, {0.5f}, {0.5f, 0.0f, 0.0f}},
      {{7, 8, 9}, {}, {0.0f, 0.0f, 0.0f}},
      {{7}, {0.5f, 0.25f, 1.0f}, {0.5f}},
  };
  for (const Case& c : cases) {
    int32_t* ids = nullptr;
    float* probs = nullptr;
    ASSERT_TRUE(core_graph_ops::copy_tokens(c.ids, c.probs, ids, probs));
    ASSERT_NE(ids, nullptr);
    // The probability array exists even for an empty list, as long as there are tokens.
    ASSERT_NE(probs, nullptr);
    EXPECT_EQ(std::vector<int32_t>(ids, ids + c.ids.size()), c.ids);
    EXPECT_EQ(std::vector<float>(probs, probs + c.ids.size()), c.want);
    // The caller owns both arrays and releases them with free, not delete.
    std::free(ids);
    std::free(probs);
  }
  // No tokens: both arrays null (whatever the outputs held before).
  int32_t stale_id = 0;
  float stale_p = 0.0f;
  // Both outputs point at stack variables, so copy_tokens has to overwrite them without trying to
  // free what they held.
  int32_t* ids = &stale_id;
  float* probs = &stale_p;
  EXPECT_TRUE(core_graph_ops::copy_tokens({}, {0.5f}, ids, probs));
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(probs, nullptr);
}

TEST(LanguageNames, KnownCodesAndEverythingElseUnchanged) {
  EXPECT_EQ(language_name_for_code("en"), "English");
  EXPECT_EQ(language_name_for_code("zh"), "Chinese");
  EXPECT_EQ(language_name_for_code("vi"), "Vietnamese");
  // The lookup is exact: upper case and region suffixes do not match, and an unknown code comes
  // back as it is.
  for (const char* c : {"EN", "en-US", "zh-CN", "auto", "", "xx"}) EXPECT_EQ(language_name_for_code(c), c);
}

}  // namespace
