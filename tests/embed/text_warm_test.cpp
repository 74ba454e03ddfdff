// The text embedders (BERT-style and CLIP's text tower) and the rerankers
// make their work memory when they load, for the longest input they take (a
// whole context; the widest batch of pairs): no call after it grows the
// memory, the first included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embed_fixture.hpp"
#include "embed_models.h"

namespace {

using embed_test::TempDir;

// `words` times a word each of the fixture's vocabularies holds as one token.
std::string text_of(int words, const char* word) {
  std::string t;
  for (int i = 0; i < words; ++i) t += (i ? " " : "") + std::string(word);
  return t;
}

TEST(TextWarmBuffers, TheEmbedderAllocatesAtLoadAndNoTextGrowsIt) {
  TempDir dir;
  embed_test::Shape s;
  s.context = 64;
  const auto path = dir.path / "bert.gguf";
  ASSERT_TRUE(embed_test::bert_model("bert", s).write(path));
  std::unique_ptr<orvikembed::TextModel> m = orvikembed::load_bert(path.c_str(), 2, "bert");
  ASSERT_NE(m, nullptr) << orvikembed::last_error();
  const size_t loaded = m->work_bytes();
  EXPECT_GT(loaded, 0u) << "the load left the work memory to the first call";
  // A text cut to the context, one of the same length, short ones.
  for (const int words : {200, 200, 3, 1, 61}) {
    SCOPED_TRACE(words);
    std::vector<float> out;
    ASSERT_TRUE(m->encode(text_of(words, "hello"), out)) << orvikembed::last_error();
    EXPECT_EQ(loaded, m->work_bytes());
  }
}

TEST(TextWarmBuffers, TheClipTextTowerAllocatesAtLoadAndNoTextGrowsIt) {
  TempDir dir;
  embed_test::Shape s;
  s.context = 24;
  const auto path = dir.path / "clip-text.gguf";
  ASSERT_TRUE(embed_test::clip_text_model(s).write(path));
  std::unique_ptr<orvikembed::TextModel> m = orvikembed::load_clip_text(path.c_str(), 2);
  ASSERT_NE(m, nullptr) << orvikembed::last_error();
  const size_t loaded = m->work_bytes();
  EXPECT_GT(loaded, 0u) << "the load left the work memory to the first call";
  // A text cut to the context, one of the same length, short ones ("abc" is
  // one token).
  for (const int words : {60, 60, 1, 0, 21}) {
    SCOPED_TRACE(words);
    std::vector<float> out;
    ASSERT_TRUE(m->encode(text_of(words, "abc"), out)) << orvikembed::last_error();
    EXPECT_EQ(loaded, m->work_bytes());
  }
}

TEST(TextWarmBuffers, TheRerankersAllocateAtLoadAndNoBatchGrowsIt) {
  TempDir dir;
  embed_test::Shape s;
  s.context = 64;
  struct Case {
    const char* name;
    embed_test::GgufModel model;
  };
  std::vector<Case> cases;
  cases.push_back({"bert-rerank", embed_test::bert_model("bert-rerank", s)});
  cases.push_back({"deberta-v2-rerank", embed_test::deberta_model(s)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path / (std::string(c.name) + ".gguf");
    ASSERT_TRUE(c.model.write(path));
    std::unique_ptr<orvikembed::TextModel> m = std::string(c.name) == "bert-rerank"
                                                   ? orvikembed::load_bert(path.c_str(), 2, c.name)
                                                   : orvikembed::load_deberta(path.c_str(), 2);
    ASSERT_NE(m, nullptr) << orvikembed::last_error();
    const size_t loaded = m->work_bytes();
    EXPECT_GT(loaded, 0u) << "the load left the work memory to the first call";
    // Batches full to the row limit with pairs cut to the context, the same
    // again, a short lone pair, and a batch of many short pairs.
    const std::vector<std::pair<int, int>> calls = {{400, 200}, {400, 200}, {1, 2}, {300, 5}};
    for (const auto& [docs, words] : calls) {
      SCOPED_TRACE(std::to_string(docs) + " documents of " + std::to_string(words) + " words");
      std::vector<float> scores;
      ASSERT_TRUE(m->rerank(text_of(2, "hello"), std::vector<std::string>(docs, text_of(words, "hello")), scores))
          << orvikembed::last_error();
      ASSERT_EQ(scores.size(), static_cast<size_t>(docs));
      EXPECT_EQ(loaded, m->work_bytes());
    }
  }
}

}  // namespace
