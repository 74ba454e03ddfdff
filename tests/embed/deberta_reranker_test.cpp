// The DeBERTa-v2 reranker: a random checkpoint in its publisher's layout
// (make_deberta_checkpoint.py: config.json, tokenizer.json, a safetensors
// file and an ONNX export), converted by scripts/convert_embedding_model.py
// from either source and scored by the library, against that script's numpy
// pass of the published structure; the relative-position buckets against the
// published formula; the converter's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "deberta_checkpoint.hpp"
#include "embed_fixture.hpp"
#include "embed_models.h"
#include "orvikembed.h"

namespace {

using embed_test::quoted;
using embed_test::read_floats;
using embed_test::run_command;
using embed_test::TempDir;
using embed_test::convert_deberta;
using embed_test::make_deberta_checkpoint;

std::string join(const std::vector<int32_t>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s;
}

struct Doc {
  const char* text;
  std::vector<int32_t> ids;  // the pieces of the checkpoint's vocabulary
};

const std::vector<Doc>& docs() {
  static const std::vector<Doc> d{
      {"the cat sat on the mat.", {6, 7, 8, 9, 6, 10, 11}},
      {"a dog", {12, 13}},
      {"hello  cats", {4, 7, 14}},
      {"the cat sat on the mat. the dog sat on a mat. hello world",
       {6, 7, 8, 9, 6, 10, 11, 6, 13, 8, 9, 12, 10, 11, 4, 5}},
  };
  return d;
}

// [CLS] hello world [SEP] document [SEP], the document cut to the context.
std::string pairs(uint32_t context) {
  std::string out;
  for (const Doc& d : docs()) {
    std::vector<int32_t> ids{1, 4, 5, 2};
    const size_t room = context - 3 - 2;
    for (size_t i = 0; i < d.ids.size() && i < room; ++i) ids.push_back(d.ids[i]);
    ids.push_back(2);
    out += (out.empty() ? "" : ";") + join(ids);
  }
  return out;
}

std::vector<float> rerank(const std::filesystem::path& model, int32_t threads) {
  orvikembed_ctx* ctx = orvikembed_init(model.c_str(), threads);
  if (ctx == nullptr) {
    ADD_FAILURE() << orvikembed_last_error();
    return {};
  }
  EXPECT_EQ(orvikembed_is_reranker(ctx), 1);
  std::vector<const char*> texts;
  for (const Doc& d : docs()) texts.push_back(d.text);
  std::vector<float> scores(texts.size(), NAN);
  const int32_t n = orvikembed_rerank_batch(ctx, "hello world", texts.data(), static_cast<int32_t>(texts.size()),
                                            scores.data());
  EXPECT_EQ(n, static_cast<int32_t>(texts.size())) << orvikembed_last_error();
  orvikembed_free(ctx);
  return scores;
}

struct Variant {
  const char* name;
  uint32_t context;
};

TEST(DebertaReranker, ConvertedCheckpointsScoreAsThePublishedStructure) {
  for (const Variant v : {Variant{"published", 16}, Variant{"own-projections", 32}}) {
    SCOPED_TRACE(v.name);
    TempDir dir;
    ASSERT_EQ(make_deberta_checkpoint(dir.path, v.name, pairs(v.context)), 0);
    const std::vector<float> want = read_floats(dir.path / "expected.f32");
    ASSERT_EQ(want.size(), docs().size());
    for (const char* source : {"safetensors", "onnx"}) {
      SCOPED_TRACE(source);
      ASSERT_EQ(convert_deberta(dir.path, source, "f32.gguf", "f32"), 0);
      const std::vector<float> got = rerank(dir.path / "f32.gguf", 2);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], 1e-4f * std::max(1.0f, std::fabs(want[i]))) << "document " << i;
      }
    }
    // Q8_0 matrices: the same ranking signal within the blocks' rounding.
    ASSERT_EQ(convert_deberta(dir.path, "safetensors", "q8.gguf", "q8_0"), 0);
    const std::vector<float> q8 = rerank(dir.path / "q8.gguf", 2);
    ASSERT_EQ(q8.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(q8[i], want[i], 0.05f) << "document " << i;
  }
}

// The published table (256 buckets over 512 positions) with pairs far
// longer than a search's: the load keeps the projected rows of short pairs
// only, and a call whose pairs reach further projects the rows they take
// before it runs. Every score stays the numpy pass's; on 8-bit weights a
// short pair keeps its bits across the growth, and a long pair scores the
// same bits on a model that had its rows from its first call.
TEST(DebertaReranker, PairsLongerThanTheLoadsRowsScoreAsThePublishedStructure) {
  struct Text {
    std::string text;
    std::vector<int32_t> ids;
  };
  std::vector<Text> texts;
  for (size_t i = 0; i < 3; ++i) texts.push_back({docs()[i].text, docs()[i].ids});
  const size_t short_count = texts.size();
  // The first document again and again: pairs of 89 and 285 tokens.
  for (const int repeats : {12, 40}) {
    Text t;
    for (int r = 0; r < repeats; ++r) {
      t.text += (r ? " " : "") + std::string(docs()[0].text);
      t.ids.insert(t.ids.end(), docs()[0].ids.begin(), docs()[0].ids.end());
    }
    texts.push_back(t);
  }
  std::string pairs;
  for (const Text& t : texts) {
    std::vector<int32_t> ids{1, 4, 5, 2};
    ids.insert(ids.end(), t.ids.begin(), t.ids.end());
    ids.push_back(2);
    pairs += (pairs.empty() ? "" : ";") + join(ids);
  }
  TempDir dir;
  ASSERT_EQ(make_deberta_checkpoint(dir.path, "wide-table", pairs), 0);
  const std::vector<float> want = read_floats(dir.path / "expected.f32");
  ASSERT_EQ(want.size(), texts.size());
  ASSERT_EQ(convert_deberta(dir.path, "safetensors", "f32.gguf", "f32"), 0);
  ASSERT_EQ(convert_deberta(dir.path, "safetensors", "q8.gguf", "q8_0"), 0);
  std::vector<std::string> all, few;
  for (const Text& t : texts) all.push_back(t.text);
  few.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(short_count));
  struct Weights {
    const char* file;
    float tolerance;  // relative to the score (at least 1), of the numpy pass's
    bool same_bits;
  };
  for (const Weights w : {Weights{"f32.gguf", 1e-4f, false}, Weights{"q8.gguf", 0.05f, true}}) {
    SCOPED_TRACE(w.file);
    std::unique_ptr<orvikembed::TextModel> m = orvikembed::load_deberta((dir.path / w.file).c_str(), 2);
    ASSERT_NE(m, nullptr) << orvikembed::last_error();
    const size_t loaded = m->kept_bytes();
    EXPECT_GT(loaded, 0u);
    auto expect_reference = [&](const std::vector<float>& got) {
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], w.tolerance * std::max(1.0f, std::fabs(want[i]))) << "document " << i;
      }
    };
    std::vector<float> before, grown, after;
    ASSERT_TRUE(m->rerank("hello world", few, before)) << orvikembed::last_error();
    expect_reference(before);
    EXPECT_EQ(m->kept_bytes(), loaded) << "short pairs projected rows again";
    ASSERT_TRUE(m->rerank("hello world", all, grown)) << orvikembed::last_error();
    expect_reference(grown);
    // 405 of the 512 rows for the longest pair, 127 kept from the load;
    // the near distances' columns for the attention (as many bytes as the
    // load's rows, half of what it keeps) stay as they were.
    EXPECT_LT(3 * (loaded / 2) + loaded / 2, m->kept_bytes());
    ASSERT_TRUE(m->rerank("hello world", few, after)) << orvikembed::last_error();
    expect_reference(after);
    if (!w.same_bits) continue;
    EXPECT_EQ(before, after);
    std::unique_ptr<orvikembed::TextModel> fresh = orvikembed::load_deberta((dir.path / w.file).c_str(), 2);
    ASSERT_NE(fresh, nullptr) << orvikembed::last_error();
    std::vector<float> longest;
    ASSERT_TRUE(fresh->rerank("hello world", {all.back()}, longest)) << orvikembed::last_error();
    ASSERT_EQ(longest.size(), 1u);
    EXPECT_EQ(longest[0], grown.back());
  }
}

TEST(DebertaReranker, BucketsFollowThePublishedFormula) {
  // make_log_bucket_position with 256 buckets and 512 positions (the
  // published reranker's), worked out in single precision: exact within
  // the middle 128, then ceil(log(|d| / 128) / log(511 / 128) · 127) + 128.
  struct Case {
    int32_t d, bucket;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{-1, -1}, Case{127, 127}, Case{128, 128}, Case{-128, -128},
                       Case{129, 129}, Case{130, 130}, Case{200, 169}, Case{-200, -169}, Case{511, 255},
                       Case{600, 270}}) {
    EXPECT_EQ(orvikembed::deberta_relative_bucket(c.d, 256, 512), c.bucket) << "distance " << c.d;
  }
  // Without buckets the distance is its own row.
  EXPECT_EQ(orvikembed::deberta_relative_bucket(-300, 0, 512), -300);
}

TEST(DebertaReranker, TheConverterRefusesWhatTheLibraryDoesNotRun) {
  for (const char* variant : {"two-labels", "convolution", "position-to-position"}) {
    SCOPED_TRACE(variant);
    TempDir dir;
    ASSERT_EQ(make_deberta_checkpoint(dir.path, variant, "1,4,2,6,2"), 0);
    EXPECT_NE(run_command("/usr/bin/python3 '" EMBED_CONVERTER "' --kind deberta-v2-rerank --safetensors " +
                          quoted(dir.path / "model.safetensors") + " --config " + quoted(dir.path / "config.json") +
                          " --tokenizer " + quoted(dir.path / "tokenizer.json") + " --out " +
                          quoted(dir.path / "r.gguf") + " 2>/dev/null"),
              0);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "r.gguf"));
  }
}

}  // namespace
