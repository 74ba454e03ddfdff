// The text embedders (BERT-style and CLIP's text tower) and the rerankers
// make their work memory when they load, for the longest input they take (a
// whole context; the widest batch of pairs): no call after it grows the
// memory, the first included. The text towers pack their 8-bit weights
// there too.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "embed_fixture.hpp"
#include "core/kernels/gemm_q8.h"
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
  for (const embed_test::NamedModel& c : embed_test::reranker_models(s)) {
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

// A call's graph headers take the scratch memory an earlier call on the
// thread released (no mapping and faulting in of megabytes per call), and
// two graphs alive at once never share it.
TEST(TextWarmBuffers, GraphScratchMemoryIsReusedAndNeverShared) {
  const uint8_t* first = nullptr;
  {
    orvikembed::GraphScratch a;
    ASSERT_TRUE(a.init());
    first = a.memory.get();
    ASSERT_NE(first, nullptr);
    orvikembed::GraphScratch b;
    ASSERT_TRUE(b.init());
    EXPECT_NE(b.memory.get(), first);
    EXPECT_NE(ggml_new_tensor_1d(b.ctx.get(), GGML_TYPE_F32, 4), nullptr);
  }
  orvikembed::GraphScratch c;
  ASSERT_TRUE(c.init());
  orvikembed::GraphScratch d;
  ASSERT_TRUE(d.init());
  const std::vector<const uint8_t*> reused = {c.memory.get(), d.memory.get()};
  EXPECT_NE(reused[0], reused[1]);
  EXPECT_TRUE(reused[0] == first || reused[1] == first);
  // A scratch started again keeps its memory and starts an empty graph.
  const uint8_t* held = c.memory.get();
  ASSERT_TRUE(c.init());
  EXPECT_EQ(c.memory.get(), held);
  EXPECT_EQ(ggml_graph_n_nodes(c.graph), 0);
}

// The text towers take a query's few rows, so they pack their layers' Q8_0
// product weights once at load (the six matrices of each layer: 40/34 of
// their bytes, at least), and so do the rerankers, whose batches are a few
// hundred rows; F32 weights keep the products' own packing. Each model
// keeps its own packs: two models open at once, and one opened after
// another is freed, give the same embedding as the first.
TEST(TextWarmBuffers, TheTextTowersPackTheirQ8WeightsAtLoad) {
  TempDir dir;
  embed_test::Shape s;
  s.layers = 2;
  s.width = 64;
  s.heads = 4;
  s.ff = 128;
  s.context = 40;
  const auto bert_q8 = dir.path / "bert-q8.gguf", clip_q8 = dir.path / "clip-q8.gguf";
  const auto bert_f32 = dir.path / "bert-f32.gguf", rerank_q8 = dir.path / "rerank-q8.gguf";
  ASSERT_TRUE(embed_test::bert_model("bert", s, GGML_TYPE_Q8_0).write(bert_q8));
  ASSERT_TRUE(embed_test::clip_text_model(s, 64, GGML_TYPE_Q8_0).write(clip_q8));
  ASSERT_TRUE(embed_test::bert_model("bert", s).write(bert_f32));
  ASSERT_TRUE(embed_test::bert_model("bert-rerank", s, GGML_TYPE_Q8_0).write(rerank_q8));
  // q, k, v, o: width x width; up and down: width x ff; Q8_0 is 34 bytes a block of 32.
  const size_t layer_bytes = (4 * 64 * 64 + 2 * 64 * 128) / 32 * 34;
  const bool packs = orvikasr::core_gemm_q8::form() != orvikasr::core_gemm_q8::Form::kNone;
  // The form's bytes a column and block of 32 in a pack.
  const auto packed_block = static_cast<size_t>(orvikasr::core_gemm_q8::packed_block_bytes(orvikasr::core_gemm_q8::form()));
  struct Case {
    const char* name;
    std::function<std::unique_ptr<orvikembed::TextModel>(int32_t threads)> load;
    const char* word;
  };
  const Case towers[] = {
      {"bert", [&](int32_t threads) { return orvikembed::load_bert(bert_q8.c_str(), threads, "bert"); }, "hello"},
      {"clip-text", [&](int32_t threads) { return orvikembed::load_clip_text(clip_q8.c_str(), threads); }, "abc"},
  };
  for (const Case& c : towers) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<orvikembed::TextModel> a = c.load(2);
    ASSERT_NE(a, nullptr) << orvikembed::last_error();
    if (packs) {
      EXPECT_GE(a->packed_bytes(), 2 * layer_bytes * packed_block / 34);
    } else {
      EXPECT_EQ(a->packed_bytes(), 0u);
    }
    std::vector<float> first, beside, after;
    ASSERT_TRUE(a->encode(text_of(20, c.word), first)) << orvikembed::last_error();
    {
      std::unique_ptr<orvikembed::TextModel> b = c.load(2);
      ASSERT_NE(b, nullptr) << orvikembed::last_error();
      EXPECT_EQ(b->packed_bytes(), a->packed_bytes());
      ASSERT_TRUE(b->encode(text_of(20, c.word), beside)) << orvikembed::last_error();
    }
    // The weights packed on one thread, or side by side on more threads
    // than the layers have weights: the same packs.
    for (const int32_t threads : {1, 15}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      std::unique_ptr<orvikembed::TextModel> t = c.load(threads);
      ASSERT_NE(t, nullptr) << orvikembed::last_error();
      EXPECT_EQ(t->packed_bytes(), a->packed_bytes());
      std::vector<float> got;
      ASSERT_TRUE(t->encode(text_of(20, c.word), got)) << orvikembed::last_error();
      EXPECT_EQ(got, first);
    }
    a.reset();
    std::unique_ptr<orvikembed::TextModel> d = c.load(2);
    ASSERT_NE(d, nullptr) << orvikembed::last_error();
    ASSERT_TRUE(d->encode(text_of(20, c.word), after)) << orvikembed::last_error();
    EXPECT_EQ(first, beside);
    EXPECT_EQ(first, after);
  }
  std::unique_ptr<orvikembed::TextModel> f32 = orvikembed::load_bert(bert_f32.c_str(), 2, "bert");
  ASSERT_NE(f32, nullptr) << orvikembed::last_error();
  EXPECT_EQ(f32->packed_bytes(), 0u);
  // A reranker's batches are a few hundred rows, each of them one thread's:
  // its products read packs too, the joined projections' among them.
  std::unique_ptr<orvikembed::TextModel> rerank = orvikembed::load_bert(rerank_q8.c_str(), 2, "bert-rerank");
  ASSERT_NE(rerank, nullptr) << orvikembed::last_error();
  if (packs) {
    EXPECT_GE(rerank->packed_bytes(), 2 * layer_bytes * packed_block / 34);
  } else {
    EXPECT_EQ(rerank->packed_bytes(), 0u);
  }
}

}  // namespace
