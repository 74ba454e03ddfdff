// Subtitle vectors in a real vector database with sqlite-vec.
#include "models/subtitle_embeddings/subtitle_embeddings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "../db/db_fixture.hpp"
#include "models/db/vec_db.hpp"

namespace brelvo::models::subtitle_embeddings {
namespace {

namespace fs = std::filesystem;

// The generator is taken by reference, so every call advances it and successive vectors differ.
std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(kSubtitleEmbeddingDimension);
  for (float& x : v) x = d(rng);
  return v;
}

// The model the rows of these tests record and their queries embed with.
const vec_db::VectorModel kModel{"text-model.gguf", kSubtitleEmbeddingDimension};

// Reference result for the search test: 0 for the same direction, 1 for orthogonal vectors, 2 for
// opposite ones. Lengths cancel out, so scaling a vector changes nothing. Both inputs need the
// same size and a non-zero length, as a zero vector would divide by zero.
double cosine_distance(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Each factor is widened before the multiplication, so both the products and the sums are
    // computed in double precision.
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return 1.0 - dot / (std::sqrt(na) * std::sqrt(nb));
}

// Tests write through the pool and read through vec_path, which the search, load and count calls
// open by themselves. No content database is involved, so the segment ids are plain numbers chosen
// by the tests.
class SubtitleEmbeddingsTest : public db::test::DbTest {
 protected:
  void SetUp() override {
    auto p = vec_db::open_vector_database(vec_path);
    ASSERT_TRUE(p) << p.error();
    pool.emplace(std::move(*p));
  }
  void TearDown() override {
    // The pool is empty if opening failed in SetUp, so it is checked before it is closed.
    if (pool) pool->close();
    pool.reset();
    DbTest::TearDown();
  }
  // A new connection per call sees committed rows only, so a count of zero also means nothing was
  // committed.
  std::string count() {
    db::Connection c = db::test::open_existing(vec_path);
    return db::test::scalar(c, "SELECT COUNT(*) FROM subtitle_embeddings");
  }

  fs::path vec_path = dir.path() / "ws" / ".brelvo" / "vec.sqlite";
  std::optional<db::Pool> pool;
  // The fixed seed makes a run repeatable. Adding a random_vector() call to a test changes all the
  // vectors drawn after it in that test.
  std::mt19937 rng{42};
};

TEST_F(SubtitleEmbeddingsTest, AnInvalidRowWritesNothing) {
  // The first row is valid and the second is one value short of 384. The valid row must not be
  // stored either, so the batch succeeds or fails as a whole.
  std::vector<SubtitleEmbeddingRow> rows{{1, random_vector(rng)}, {2, std::vector<float>(383, 0.5f)}};
  EXPECT_EQ(upsert_subtitle_embeddings(*pool, rows).error(), "subtitle embedding must contain 384 finite values");
  rows[1].embedding = random_vector(rng);
  // This vector has the right length, so the error must come from the check for finite values.
  rows[1].embedding[7] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(upsert_subtitle_embeddings(*pool, rows).error(), "subtitle embedding must contain 384 finite values");
  // Zero is the first id outside the accepted range.
  rows[1] = {0, random_vector(rng)};
  EXPECT_EQ(upsert_subtitle_embeddings(*pool, rows).error(), "transcript segment id must be greater than zero");
  EXPECT_EQ(count(), "0");
}

TEST_F(SubtitleEmbeddingsTest, UpsertingTheSameSegmentTwiceReplacesItsVector) {
  const std::vector<SubtitleEmbeddingRow> first{{5, random_vector(rng)}, {6, random_vector(rng)}};
  ASSERT_EQ(upsert_subtitle_embeddings(*pool, first).value(), 2u);
  const std::vector<SubtitleEmbeddingRow> second{{5, random_vector(rng)}};
  // The return value counts the rows given, including replaced ones: writing segment 5 again
  // returns 1 although the table does not grow.
  ASSERT_EQ(upsert_subtitle_embeddings(*pool, second).value(), 1u);
  EXPECT_EQ(count(), "2");

  // Id 7 has no vector; it is left out of the result without an error.
  const std::vector<int64_t> ids{5, 6, 7};
  auto loaded = load_subtitle_embeddings(vec_path, ids);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 2u);
  for (const SubtitleEmbeddingRow& r : *loaded) {
    // Rows are matched by id because no load order is assumed. Exact float equality is expected,
    // since a stored vector comes back unchanged.
    EXPECT_EQ(r.embedding, r.segment_id == 5 ? second[0].embedding : first[1].embedding) << r.segment_id;
  }
  EXPECT_EQ(upsert_subtitle_embeddings(*pool, {}).value(), 0u);
}

TEST_F(SubtitleEmbeddingsTest, DeleteRemovesOnlyTheGivenIds) {
  ASSERT_TRUE(upsert_subtitle_embeddings(
      *pool, std::vector<SubtitleEmbeddingRow>{{1, random_vector(rng)}, {2, random_vector(rng)}}));
  // Id 99 is not stored, and deleting it still succeeds; the vector of segment 2 remains.
  ASSERT_TRUE(delete_subtitle_embeddings(*pool, std::vector<int64_t>{1, 99}));
  EXPECT_EQ(count(), "1");
}

TEST_F(SubtitleEmbeddingsTest, SearchRequestChecksComeFirstAndEmptyCandidatesOpenNothing) {
  const std::vector<float> query = random_vector(rng);
  // Neither the file nor its folder exists, so any call that succeeds here cannot have read a
  // database.
  const auto missing = dir.path() / "nowhere" / "vec.sqlite";
  // A limit of zero is refused although the candidate list is empty, which shows that the request
  // is checked before the shortcut for no candidates. The next call does the same with a query of
  // 10 values.
  EXPECT_EQ(search_subtitle_embeddings(missing, query, kModel, 1, {}, 0).error(), "invalid subtitle embedding search request");
  EXPECT_EQ(search_subtitle_embeddings(missing, std::vector<float>(10, 1.0f), kModel, 1, {}, 3).error(),
            "invalid subtitle embedding search request");
  EXPECT_TRUE(search_subtitle_embeddings(missing, query, kModel, 1, {}, 3).value().hits.empty());
  EXPECT_FALSE(fs::exists(missing));
  // With one candidate the database is needed, so the search fails, and it must not create the
  // file as a side effect.
  EXPECT_FALSE(search_subtitle_embeddings(missing, query, kModel, 1, std::vector<int64_t>{1}, 3));
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(SubtitleEmbeddingsTest, SearchOver401CandidatesEqualsABruteForceRanking) {
  std::vector<SubtitleEmbeddingRow> rows;
  for (int64_t id = 1; id <= 401; ++id) rows.push_back({id, random_vector(rng), 3, kModel});
  // Row index 400 holds id 401. Mixing half of the query with a twentieth of the old vector keeps
  // it nearly parallel: noise is a tenth of the signal, so the distance is about 0.005.
  // Independent random vectors of this width lie near distance 1, which makes the winner clear.
  const std::vector<float> query = random_vector(rng);
  // The nearest one sits in the second chunk of 400 ids.
  for (std::size_t i = 0; i < query.size(); ++i)
    rows[400].embedding[i] = query[i] * 0.5f + rows[400].embedding[i] * 0.05f;
  ASSERT_TRUE(upsert_subtitle_embeddings(*pool, rows));

  std::vector<int64_t> candidates;
  for (const auto& r : rows) candidates.push_back(r.segment_id);
  // An id without a vector must neither fail the search nor take up one of the 12 places.
  candidates.push_back(5000);  // no stored vector
  const uint32_t limit = 12;
  auto found = search_subtitle_embeddings(vec_path, query, kModel, 3, candidates, limit);
  ASSERT_TRUE(found) << found.error();
  const auto* hits = &found->hits;

  // Computed after row 401 was changed, so the ranking matches what was stored. Pairs sort by
  // distance first and by id on a tie.
  std::vector<std::pair<double, int64_t>> expected;
  for (const auto& r : rows) expected.emplace_back(cosine_distance(query, r.embedding), r.segment_id);
  std::sort(expected.begin(), expected.end());
  // Fatal, because the loop below indexes hits up to the limit.
  ASSERT_EQ(hits->size(), limit);
  EXPECT_EQ((*hits)[0].segment_id, 401);
  for (uint32_t i = 0; i < limit; ++i) {
    EXPECT_EQ((*hits)[i].segment_id, expected[i].second) << i;
    // The order must match exactly, while the distance gets a small tolerance for the rounding
    // difference from the double precision reference.
    EXPECT_NEAR((*hits)[i].distance, expected[i].first, 1e-5) << i;
  }
}

TEST_F(SubtitleEmbeddingsTest, CandidatesWithoutVectorsGiveNoHits) {
  // The stored row has the right model, so the empty result comes from the candidate list alone:
  // the search does not fall back to vectors outside it.
  ASSERT_TRUE(upsert_subtitle_embeddings(*pool, std::vector<SubtitleEmbeddingRow>{{1, random_vector(rng), 0, kModel}}));
  EXPECT_TRUE(
      search_subtitle_embeddings(vec_path, random_vector(rng), kModel, 1, std::vector<int64_t>{2, 3}, 5).value().hits.empty());
}

// Every row records its model; a search of the fixture's model ranks only
// its rows and counts those of any other (another name, another width, or
// none recorded).
struct StoredModels {
  // Becomes the suffix of the test name, so it must be unique and hold letters, digits or
  // underscores.
  const char* name;
  std::vector<vec_db::VectorModel> rows;  // segment ids 1, 2, ...
  std::vector<int64_t> ranked;            // the ids the search finds, in any order
  vec_db::ModelCounts counts;
};

// Joins the database fixture with the parameter interface, so each case starts with an empty
// vector database.
class SubtitleSearchByModel : public SubtitleEmbeddingsTest, public ::testing::WithParamInterface<StoredModels> {};

TEST_P(SubtitleSearchByModel, OnlyTheQueryModelsVectorsRank) {
  std::vector<SubtitleEmbeddingRow> rows;
  std::vector<int64_t> ids;
  for (const vec_db::VectorModel& model : GetParam().rows) {
    // The id is the current size plus one, giving 1, 2, 3 in the order of the models in the case.
    ids.push_back(static_cast<int64_t>(ids.size() + 1));
    rows.push_back({ids.back(), random_vector(rng), 1, model});
  }
  const StoredModels& c = GetParam();
  ASSERT_TRUE(upsert_subtitle_embeddings(*pool, rows));
  // The limit of 10 is above the row count of every case, so a missing id is due to its model and
  // not to the cut-off.
  auto found = search_subtitle_embeddings(vec_path, random_vector(rng), kModel, 1, ids, 10);
  ASSERT_TRUE(found) << found.error();
  std::vector<int64_t> got;
  for (const auto& h : found->hits) got.push_back(h.segment_id);
  // The vectors are random, so the rank order is unknown; sorting allows comparison with the
  // ascending expected list.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, c.ranked);
  // In OwnBesideOthers the models are another name, the own one and an unnamed one: id 2 ranks,
  // own is 1 and others is 2.
  EXPECT_EQ(found->models.own, c.counts.own);
  EXPECT_EQ(found->models.others, c.counts.others);

  // The model each row recorded comes back with it.
  auto loaded = load_subtitle_embeddings(vec_path, ids);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), c.rows.size());
  for (const auto& r : *loaded) {
    // Undoes the numbering above, so segment id 1 is the model at index 0.
    const vec_db::VectorModel& want = c.rows.at(static_cast<std::size_t>(r.segment_id - 1));
    // A model for which known() is false is expected back as a default one, not with the width it
    // was given.
    EXPECT_EQ(r.model, want.known() ? want : vec_db::VectorModel{}) << r.segment_id;
  }
}

const vec_db::VectorModel kOtherName{"other-model.gguf", kSubtitleEmbeddingDimension};
// Only the recorded width is 256. The vector stored with it still has the full dimension, so the
// upsert accepts it and the search has to tell it apart by the record.
const vec_db::VectorModel kOtherWidth{"text-model.gguf", 256};
const vec_db::VectorModel kUnnamed{"", kSubtitleEmbeddingDimension};

// The last braces of each case are the own and other counts, which add up to the number of its
// rows. The lambda turns the name field into the readable test suffix.
INSTANTIATE_TEST_SUITE_P(
    Models, SubtitleSearchByModel,
    ::testing::Values(StoredModels{"Own", {kModel, kModel}, {1, 2}, {2, 0}},
                      StoredModels{"OtherName", {kOtherName, kOtherName}, {}, {0, 2}},
                      StoredModels{"OtherWidth", {kOtherWidth}, {}, {0, 1}},
                      StoredModels{"Unnamed", {kUnnamed, kUnnamed}, {}, {0, 2}},
                      StoredModels{"OwnBesideOthers", {kOtherName, kModel, kUnnamed}, {2}, {1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// A vector written again records its new model; one written without a model
// forgets the old record, and a deleted one leaves no record behind.
TEST_F(SubtitleEmbeddingsTest, TheRecordFollowsEveryWrite) {
  // Starts with a record for every segment: another model for 1 and the own model for 2 and 3.
  ASSERT_TRUE(upsert_subtitle_embeddings(
      *pool, std::vector<SubtitleEmbeddingRow>{{1, random_vector(rng), 0, kOtherName}, {2, random_vector(rng), 0, kModel},
                                               {3, random_vector(rng), 0, kModel}}));
  // Segment 1 changes its model, and segment 2 is written without one, which must remove its
  // record instead of leaving the old one.
  ASSERT_TRUE(upsert_subtitle_embeddings(
      *pool, std::vector<SubtitleEmbeddingRow>{{1, random_vector(rng), 0, kModel}, {2, random_vector(rng)}}));
  ASSERT_TRUE(delete_subtitle_embeddings(*pool, std::vector<int64_t>{3}));
  db::Connection c = db::test::open_existing(vec_path);
  // A single entry must be left. A leftover record of segment 2 or 3, or a second one for segment
  // 1, would add another part after a semicolon.
  EXPECT_EQ(db::test::scalar(c, "SELECT group_concat(m.segment_id || ' ' || v.name || ' ' || v.dimension, ';') FROM "
                                "subtitle_embedding_models m JOIN vector_models v ON v.id = m.model_id"),
            "1 text-model.gguf 384");
}

}  // namespace
}  // namespace brelvo::models::subtitle_embeddings
