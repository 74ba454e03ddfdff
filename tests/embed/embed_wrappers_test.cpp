// The owning wrappers of the library's handles and the subtitle vectors on
// top of them, on model files written by the tests: the input checks before
// a native call, the output checks after it, the error texts, and the
// progress of a list of passages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "core/embed/run_embed.hpp"
#include "core/embed/subtitle_to_vec.hpp"
#include "embed_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace re = brelvo::run_embed;
namespace stv = brelvo::subtitle_to_vec;

// The reference points into r. A caller that passes a temporary must use or copy the value within
// the same expression, as `const auto trimmed = value(...)` does. On a failed result the error
// text is recorded first, then std::get throws and ends the test.
template <class T>
const T& value(const re::EmbedResult<T>& r) {
  EXPECT_FALSE(re::failed(r)) << (re::failed(r) ? re::error_of(r).text : "");
  return std::get<T>(r);
}

// A success turns into "(no error)", which matches no expected message, so a call that wrongly
// succeeds shows up as a plain text mismatch.
template <class T>
std::string error_text(const re::EmbedResult<T>& r) {
  return re::failed(r) ? re::error_of(r).text : "(no error)";
}

class EmbedWrappers : public testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and cannot
  // stand in a function that returns a path.
  fs::path write(const embed_test::GgufModel& m, const std::string& name) {
    const fs::path p = dir_.path / name;
    EXPECT_TRUE(m.write(p));
    return p;
  }
  // GoogleTest builds a new fixture object for each test, so no test sees the model files of
  // another.
  embed_test::TempDir dir_;
};

TEST_F(EmbedWrappers, EmbeddingCopyChecksInOrder) {
  const float good[] = {0.5f, -0.25f};
  // The NaN comes second, so looking at the first value alone would miss it.
  const float bad[] = {0.5f, std::numeric_limits<float>::quiet_NaN()};
  struct Case {
    const float* data;
    std::int32_t n;
    bool check;
    std::size_t expected;
    const char* text;  // "" for success
  };
  // A null pointer fails before the length matters. A length of zero or less is refused even with
  // the check flag off, and with the flag on the length must also equal the expected one: 2
  // against 384 fails, 2 against 2 passes. Values that are not finite numbers are reported like a
  // failed inference.
  const Case cases[] = {
      {nullptr, 2, false, 0, "text embedding inference failed"},
      {good, 0, false, 0, "native inference returned an invalid embedding dimension: 0"},
      {good, -3, true, 2, "native inference returned an invalid embedding dimension: -3"},
      {good, 2, true, 384, "native inference returned an invalid embedding dimension: 2"},
      {bad, 2, false, 0, "text embedding inference failed"},
      {good, 2, true, 2, ""},
  };
  for (const Case& c : cases) {
    auto r = re::copy_embedding(c.data, c.n, c.check, c.expected, "text embedding");
    if (*c.text) {
      EXPECT_EQ(error_text(r), c.text);
    } else {
      EXPECT_EQ(value(r), (std::vector<float>{0.5f, -0.25f}));
    }
  }
}

TEST_F(EmbedWrappers, DenseEmbedderChecksItsInputsAndFixesItsDimension) {
  const fs::path model = write(embed_test::bert_model("bert"), "e.gguf");
  // The path given is the folder itself: it exists, but is reported the same way as a missing
  // file.
  EXPECT_EQ(error_text(re::DenseTextEmbedder::load(dir_.path, 0)), "model file not found: " + dir_.path.string());
  // The model file is good, so the refusal can only concern the thread count.
  EXPECT_EQ(error_text(re::DenseTextEmbedder::load(model, -1)), "thread count must be zero (automatic) or positive");
  auto loaded = re::DenseTextEmbedder::load(model, 1);
  ASSERT_FALSE(re::failed(loaded));
  // Refers into `loaded`, which must stay alive as long as e is used. The same object serves all
  // the calls below, because the dimension it remembers is part of the test.
  auto& e = std::get<re::DenseTextEmbedder>(loaded);
  EXPECT_FALSE(e.dimension());
  EXPECT_EQ(error_text(e.embed("   ")), "text embedding input cannot be empty");
  // The length 6 is given explicitly. Without it the string would end at the NUL and become "hel",
  // a valid input.
  EXPECT_EQ(error_text(e.embed(std::string("hel\0lo", 6))), "text contains an interior NUL byte");
  // Neither refused input has fixed the dimension; the first successful embedding below does.
  EXPECT_FALSE(e.dimension());
  const auto trimmed = value(e.embed("hello world"));
  EXPECT_EQ(e.dimension(), std::optional<std::size_t>(32));
  // Exact equality is intended: the surrounding blanks are removed before tokenizing, so both
  // calls run on the same text.
  EXPECT_EQ(value(e.embed("  hello world \n")), trimmed);
}

TEST_F(EmbedWrappers, RerankerScoresInDocumentOrderAndRefusesAnEmbedder) {
  const fs::path model = write(embed_test::bert_model("bert-rerank"), "r.gguf");
  const fs::path embedder = write(embed_test::bert_model("bert"), "e.gguf");
  // The embedder file is a readable model, so the refusal comes from its role and the message says
  // so after the path.
  EXPECT_EQ(error_text(re::TextReranker::load(embedder, 1)),
            "failed to load text reranker model: " + embedder.string() + " (the model is not a reranker)");
  auto loaded = re::TextReranker::load(model, 1);
  ASSERT_FALSE(re::failed(loaded));
  auto& r = std::get<re::TextReranker>(loaded);
  // An empty document list is a success with no scores, not an error.
  EXPECT_TRUE(value(r.rerank("hello", {})).empty());
  // One blank document refuses the whole call, even though the one before it is usable.
  const std::vector<std::string> blank{"world", " \t"};
  EXPECT_EQ(error_text(r.rerank("hello", blank)), "reranking document cannot be empty");
  EXPECT_EQ(error_text(r.rerank("  ", std::vector<std::string>{"world"})), "reranking query cannot be empty");
  const std::vector<std::string> docs{"world", "the cat."};
  // The same two documents swapped, so a[0] and b[1] both score "world", and a[1] and b[0] both
  // score "the cat.".
  const std::vector<std::string> reversed{"the cat.", "world"};
  const auto a = value(r.rerank("hello", docs));
  const auto b = value(r.rerank("hello", reversed));
  ASSERT_EQ(a.size(), 2u);
  // The pairs of a call share one packed batch: a pair's rows at another
  // place in it round apart in the last bits of the tiled products.
  EXPECT_NEAR(a[0], b[1], 1e-5 * std::max(1.0f, std::fabs(a[0])));
  // The tolerance is absolute for scores up to 1 and grows with larger ones: a score of 8 may
  // differ by 8e-5.
  EXPECT_NEAR(a[1], b[0], 1e-5 * std::max(1.0f, std::fabs(a[1])));
  // Needed for the two comparisons above to mean anything: a model that gave every document the
  // same score would pass them in whatever order the scores came back.
  EXPECT_GT(std::fabs(a[0] - a[1]), 1e-3);
}

TEST_F(EmbedWrappers, ImageEmbedderConfirmsTheReturnedLength) {
  const fs::path model = write(embed_test::clip_vision_model(), "v.gguf");
  EXPECT_EQ(error_text(re::VitImageEmbedder::load(dir_.path / "none.gguf", 1)),
            "model file not found: " + (dir_.path / "none.gguf").string());
  const fs::path text_model = write(embed_test::bert_model("bert"), "e.gguf");
  // rfind with position 0 tests for a prefix. The cause that follows the path is left open.
  EXPECT_EQ(error_text(re::VitImageEmbedder::load(text_model, 1))
                .rfind("failed to load CLIP/SigLIP image model: " + text_model.string(), 0),
            0u);
  auto loaded = re::VitImageEmbedder::load(model, 1);
  ASSERT_FALSE(re::failed(loaded));
  auto& v = std::get<re::VitImageEmbedder>(loaded);
  // Known right after loading, unlike the text embedder's, but it counts as confirmed only once an
  // encoded image has returned that length.
  EXPECT_EQ(v.dimension(), 16u);
  EXPECT_FALSE(v.dimension_confirmed());
  // A failed encode comes first, so the confirmation checked at the end stems from the successful
  // one.
  EXPECT_EQ(error_text(v.encode_file(dir_.path / "none.png")),
            "image file not found: " + (dir_.path / "none.png").string());
  ASSERT_TRUE(embed_test::write_png(dir_.path / "f.png", 28, 28, std::vector<uint8_t>(28 * 28 * 3, 90)));
  EXPECT_EQ(value(v.encode_file(dir_.path / "f.png")).size(), 16u);
  EXPECT_TRUE(v.dimension_confirmed());
}

// Points the subtitle code at this test's own folder through an environment variable. The variable
// belongs to the whole process, so it is removed after each test to keep the path from leaking
// into the next.
class SubtitleToVec : public EmbedWrappers {
 protected:
  void SetUp() override { ::setenv("BRELVO_MODEL_DIR", dir_.path.c_str(), 1); }
  void TearDown() override { ::unsetenv("BRELVO_MODEL_DIR"); }
  // Writes a small model under the file name that the subtitle code looks for.
  void install(const embed_test::Shape& s) {
    write(embed_test::bert_model("bert", s), "multilingual-e5-small-q8_0.gguf");
  }
  // The width is the 384 values that subtitle vectors must have, and 12 heads divide it into 32
  // each. One layer and a narrow feed-forward part keep the file small.
  static embed_test::Shape e5() {
    embed_test::Shape s;
    s.layers = 1;
    s.width = 384;
    s.heads = 12;
    s.ff = 64;
    return s;
  }
};

TEST_F(SubtitleToVec, PassagesKeepTheirTextAndReportProgress) {
  install(e5());
  std::vector<stv::SubtitleVectorizationProgress> seen;
  auto observe = [&](const stv::SubtitleVectorizationProgress& p) { seen.push_back(p); };
  // The blanks separate two rules: the result returns the text untouched, while the model is given
  // the trimmed text behind "passage: ".
  const std::vector<std::string> one{" hello world "};
  auto r = stv::vectorize_subtitle_texts_with_progress(one, observe);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->embeddings.size(), 1u);
  EXPECT_EQ(r->embeddings[0].text, " hello world ");
  EXPECT_EQ(r->dimension, 384u);
  EXPECT_EQ(r->model_path, (dir_.path / "multilingual-e5-small-q8_0.gguf").string());
  // A second embedder on the same file supplies the expected vectors, so the test pins the prefix
  // and the trimming without storing numbers.
  auto direct = re::DenseTextEmbedder::load(dir_.path / "multilingual-e5-small-q8_0.gguf", 1);
  ASSERT_FALSE(re::failed(direct));
  EXPECT_EQ(r->embeddings[0].embedding, value(std::get<re::DenseTextEmbedder>(direct).embed("passage: hello world")));
  // One report before any passage is done and one after the passage, so n passages give n + 1
  // reports.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].completed, 0u);
  EXPECT_EQ(seen[0].total, 1u);
  EXPECT_EQ(seen[0].progress_percent, 0u);
  EXPECT_EQ(seen[0].elapsed_ms, 0u);
  EXPECT_EQ(seen[1].completed, 1u);
  EXPECT_EQ(seen[1].progress_percent, 100u);

  // The observer only appends, so the reports of the first call must go before the next list is
  // counted.
  seen.clear();
  const std::vector<std::string> three{"hello", "world", "the cat"};
  ASSERT_TRUE(stv::vectorize_subtitle_texts_with_progress(three, observe));
  std::vector<unsigned> percents;
  for (const auto& p : seen) percents.push_back(p.progress_percent);
  // Percentages are rounded down: 1 of 3 gives 33 and 2 of 3 gives 66.
  EXPECT_EQ(percents, (std::vector<unsigned>{0, 33, 66, 100}));

  // Queries carry their own prefix and come out 384 long.
  auto q = stv::embed_subtitle_query("  hello world ");
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(*q, value(std::get<re::DenseTextEmbedder>(direct).embed("query: hello world")));
}

// The first three calls fail on their text although no model is installed either, which shows that
// the input is checked before the model is looked for.
TEST_F(SubtitleToVec, RefusalsComeBeforeTheModelAndNameIt) {
  std::vector<stv::SubtitleVectorizationProgress> seen;
  auto observe = [&](const stv::SubtitleVectorizationProgress& p) { seen.push_back(p); };
  const std::string prefix = "Subtitle vectorization failed: ";
  const std::vector<std::string> blank{"hello", "  "};
  auto a = stv::vectorize_subtitle_texts_with_progress(blank, observe);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), prefix + "subtitle text cannot be empty");
  auto b = stv::vectorize_subtitle_texts_with_progress({}, observe);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), prefix + "subtitle text list cannot be empty");
  auto c = stv::embed_subtitle_query("   ");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), prefix + "subtitle query cannot be empty");
  const std::vector<std::string> one{"hello"};
  // This text is valid, so the call gets as far as the search for the model file, which is not
  // there yet.
  auto d = stv::vectorize_subtitle_texts_with_progress(one, observe);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), prefix + "model multilingual-e5-small-q8_0.gguf was not found");
  // None of the refusals above sent a report, not even the starting one at 0 percent.
  EXPECT_TRUE(seen.empty());
  // An encoder can be made without a model present; its path is then empty.
  EXPECT_EQ(stv::make_subtitle_text_encoder()->model_path(), "");

  // This model loads and runs, so the refusal comes from the length of the vector it returns.
  install({});  // 32 wide
  auto e = stv::embed_subtitle_query("hello");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), prefix + "subtitle query embedding must contain 384 values, got 32");
  // The temporary stream replaces the old file and closes at the end of the statement, so the
  // bytes are on disk before the next call. The refusal that follows also shows that the model
  // loaded a moment ago is not reused.
  std::ofstream(dir_.path / "multilingual-e5-small-q8_0.gguf") << "GGUF broken";
  auto f = stv::vectorize_subtitle_texts_with_progress(one, observe);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().rfind(prefix + "failed to load text embedding model: ", 0), 0u) << f.error();
}

}  // namespace

#include "core/embed/search_shot.hpp"

namespace {

namespace ss = brelvo::search_shot;

TEST(ShotSearchRequest, TheFirstFailingCheckDecides) {
  struct Case {
    std::int64_t video;
    const char* query;
    std::uint32_t limit;
    const char* error;  // "" when valid
  };
  // The first row breaks all three rules and must report the video id; the third breaks two and
  // must report the query. The order is therefore id, query, limit, and the limit runs from 1 to
  // 200 with both ends allowed.
  const Case cases[] = {
      {0, "  ", 0, "brelvo.search.shot.error.invalid_video_id"},
      {-4, "sunset", 50, "brelvo.search.shot.error.invalid_video_id"},
      {1, " \t ", 0, "brelvo.search.shot.error.empty_query"},
      {1, "sunset", 0, "brelvo.search.shot.error.invalid_limit"},
      {1, "sunset", 201, "brelvo.search.shot.error.invalid_limit"},
      {1, "sunset", 1, ""},
      {1, "sunset", 200, ""},
  };
  for (const Case& c : cases) {
    const auto s = ss::validate_search_request(c.video, c.query, c.limit);
    EXPECT_EQ(s ? std::string() : s.error(), c.error) << c.video << " '" << c.query << "' " << c.limit;
  }
}

// An encoder with a fixed answer that records the model name it was given. It accepts exactly one
// text, so the query has to arrive as a list of one.
class FixedText final : public brelvo::indexing::analysis::TextEmbedder {
 public:
  brelvo::Result<std::vector<std::vector<float>>> embed_texts(std::string_view model,
                                                              std::span<const std::string> texts) override {
    // Copied into a string because the view need not stay valid after the call.
    seen_model = std::string(model);
    if (texts.size() != 1 || texts[0] == "fail") return brelvo::err(std::string("no such word"));
    return std::vector<std::vector<float>>{{1.0f, 0.0f}};
  }
  std::string seen_model;
};

TEST(ShotSearchRequest, TheQueryGoesThroughTheLentEncoderWithTheModelName) {
  FixedText text;
  auto v = ss::embed_query_with_cached_model(&text, "WeMM-Embedding-2B-Q4_K_M.gguf", "sunset");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(text.seen_model, "WeMM-Embedding-2B-Q4_K_M.gguf");
  // An encoder that fails and no encoder at all must give the same error code; the encoder's own
  // "no such word" is not passed on. The casts give both list entries one pointer type.
  for (auto* e : {static_cast<brelvo::indexing::analysis::TextEmbedder*>(&text),
                  static_cast<brelvo::indexing::analysis::TextEmbedder*>(nullptr)}) {
    auto f = ss::embed_query_with_cached_model(e, "m", "fail");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "brelvo.search.shot.error.embedding_failed");
  }
}

}  // namespace
