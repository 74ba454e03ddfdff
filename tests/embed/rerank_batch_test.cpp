// A reranker call's pairs scored in one packed batch against the same pairs
// scored one call each, for the BERT-style and the DeBERTa-v2 cross-encoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "cross_encoder.h"
#include "deberta_checkpoint.hpp"
#include "embed_fixture.hpp"
#include "orvikembed.h"

namespace {

using embed_test::TempDir;

// Random documents of 1 .. `most` words drawn from `words`.
std::vector<std::string> random_documents(const std::vector<const char*>& words, size_t count, int most,
                                          uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out(count);
  for (std::string& d : out) {
    const int n = 1 + static_cast<int>(rng() % static_cast<uint32_t>(most));
    for (int i = 0; i < n; ++i) d += (i ? " " : "") + std::string(words[rng() % words.size()]);
  }
  return out;
}

// The scores of one call over every document, and of one call per document.
void expect_batched_equals_pairs(const std::filesystem::path& model, const std::string& query,
                                 const std::vector<std::string>& texts) {
  orvikembed_ctx* ctx = orvikembed_init(model.c_str(), 3);
  ASSERT_NE(ctx, nullptr) << orvikembed_last_error();
  std::vector<const char*> ptrs;
  for (const std::string& t : texts) ptrs.push_back(t.c_str());
  std::vector<float> batched(texts.size(), NAN);
  ASSERT_EQ(orvikembed_rerank_batch(ctx, query.c_str(), ptrs.data(), static_cast<int32_t>(ptrs.size()),
                                    batched.data()),
            static_cast<int32_t>(ptrs.size()))
      << orvikembed_last_error();
  // The attention of a pair reads its own rows only, with the same tiles in
  // any batch, and every product sums each value over the whole inner
  // dimension in one sgemm; what differs is the products of a lone pair
  // shorter than the core product's fewest rows (ggml's own product) and the
  // sgemm's row blocking, which may reorder a sum: F32 rounding, nothing more.
  float spread = 0.0f;
  for (float s : batched) spread = std::max(spread, std::fabs(s));
  for (size_t i = 0; i < texts.size(); ++i) {
    float alone = NAN;
    ASSERT_EQ(orvikembed_rerank_batch(ctx, query.c_str(), &ptrs[i], 1, &alone), 1) << orvikembed_last_error();
    EXPECT_NEAR(batched[i], alone, 2e-5f * std::max(1.0f, spread)) << "document " << i << ": " << texts[i];
  }
  orvikembed_free(ctx);
}

TEST(RerankerBatch, OneBatchedCallScoresEveryPairAsItsOwnCall) {
  TempDir dir;
  {
    SCOPED_TRACE("bert-rerank");
    // Pairs of up to 128 tokens, more than one batch's rows in all.
    embed_test::Shape s;
    s.context = 128;
    const auto path = dir.path / "bert.gguf";
    ASSERT_TRUE(embed_test::bert_model("bert-rerank", s).write(path));
    const auto texts = random_documents({"hello", "world", "the", "cat", "unaffable", "elan", ".", "cats"}, 240, 90, 7);
    size_t words = 0;
    for (const std::string& t : texts) words += static_cast<size_t>(std::count(t.begin(), t.end(), ' ')) + 1;
    ASSERT_GT(words, static_cast<size_t>(orvikembed::kBatchTokens));
    expect_batched_equals_pairs(path, "hello world", texts);
  }
  {
    SCOPED_TRACE("deberta-v2-rerank");
    ASSERT_EQ(embed_test::make_deberta_checkpoint(dir.path, "published", "1,4,2,6,2"), 0);
    ASSERT_EQ(embed_test::convert_deberta(dir.path, "safetensors", "deberta.gguf", "f32"), 0);
    expect_batched_equals_pairs(dir.path / "deberta.gguf", "hello world",
                                random_documents({"the", "cat", "sat", "on", "a", "mat.", "dog", "hello"}, 40, 14, 9));
  }
}

// On 8-bit weights every product takes the same 8-bit kernel in a batch of
// one pair as among a hundred (the batch's rows and its first rows filled
// up to the kernel's fewest), each row's values a function of that row
// alone: a pair scores the same bits alone as in the batch, the pooler's
// and the classifier's products included.
TEST(RerankerBatch, OnQ8WeightsAPairScoresTheSameBitsAloneAsInTheBatch) {
  TempDir dir;
  embed_test::Shape s;
  s.context = 64;
  const auto texts = random_documents({"hello", "world", "the", "cat", "unaffable", "elan", ".", "cats"}, 100, 30, 5);
  std::vector<const char*> ptrs;
  for (const std::string& t : texts) ptrs.push_back(t.c_str());
  for (const embed_test::NamedModel& c : embed_test::reranker_models(s, GGML_TYPE_Q8_0)) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path / (std::string(c.name) + ".gguf");
    ASSERT_TRUE(c.model.write(path));
    orvikembed_ctx* ctx = orvikembed_init(path.c_str(), 3);
    ASSERT_NE(ctx, nullptr) << orvikembed_last_error();
    std::vector<float> batched(texts.size(), NAN);
    ASSERT_EQ(orvikembed_rerank_batch(ctx, "hello world", ptrs.data(), static_cast<int32_t>(ptrs.size()),
                                      batched.data()),
              static_cast<int32_t>(ptrs.size()))
        << orvikembed_last_error();
    for (size_t i = 0; i < texts.size(); i += 7) {
      float alone = NAN;
      ASSERT_EQ(orvikembed_rerank_batch(ctx, "hello world", &ptrs[i], 1, &alone), 1) << orvikembed_last_error();
      EXPECT_EQ(batched[i], alone) << "document " << i << ": " << texts[i];
    }
    orvikembed_free(ctx);
  }
}

}  // namespace
