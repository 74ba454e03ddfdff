// The per-file subtitle vector search (a scan of the vectors held in memory,
// the file's partition) against the query it replaces: the cosine distance
// of every candidate row, 400 ids per statement, merged. Same hits, same
// distances, on a real vector database with sqlite-vec, for several files,
// vectors of no known file, candidates without vectors and more candidates
// than one nearest-neighbour query takes. And an older vector database,
// rebuilt by the migration, keeps every vector and answers as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>

#include "core/speed/vector_hits.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"
#include "models/db/sqlite.hpp"
#include "models/db/vec_db.hpp"
#include "models/subtitle_embeddings/subtitle_embeddings.hpp"
#include "models/subtitle_embeddings/vector_memory.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::app_speed_test {
namespace {

namespace fs = std::filesystem;
namespace se = models::subtitle_embeddings;

using vector_hits_test::random_vector;

std::int32_t total_order(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// The replaced query: every candidate's distance computed from its row.
std::vector<se::SubtitleEmbeddingHit> reference_search(const fs::path& database, const std::vector<float>& query,
                                                       const std::vector<std::int64_t>& candidates,
                                                       std::uint32_t limit) {
  std::vector<se::SubtitleEmbeddingHit> hits;
  auto conn = db::Connection::open(database);
  EXPECT_TRUE(conn) << conn.error();
  const std::string query_json = vec_db::vector_to_json(query).value();
  for (std::size_t at = 0; at < candidates.size(); at += 400) {
    const std::size_t n = std::min<std::size_t>(400, candidates.size() - at);
    std::string sql =
        "SELECT rowid, vec_distance_cosine(embedding, ?1) AS distance FROM subtitle_embeddings WHERE rowid IN (";
    for (std::size_t i = 0; i < n; ++i) sql += (i ? ",?" : "?") + std::to_string(i + 2);
    sql += ") ORDER BY distance ASC LIMIT ?" + std::to_string(n + 2);
    auto stmt = conn->prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    EXPECT_TRUE(stmt->bind(1, query_json));
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(stmt->bind(static_cast<int>(i + 2), candidates[at + i]));
    EXPECT_TRUE(stmt->bind(static_cast<int>(n + 2), limit));
    EXPECT_TRUE(stmt->for_each([&](const db::Row& r) { hits.push_back({r.i64(0), r.get<float>(1)}); }));
  }
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    return total_order(a.distance) < total_order(b.distance);
  });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

using vector_hits_test::expect_same_hits;

// The model every row written here records and every query embeds with.
const vec_db::VectorModel kModel{"text-model.gguf", se::kSubtitleEmbeddingDimension};

class VectorSearchEquivalence : public ::testing::Test {
 protected:
  void write(std::vector<se::SubtitleEmbeddingRow> rows) {
    auto pool = vec_db::open_vector_database(vec_path);
    ASSERT_TRUE(pool) << pool.error();
    for (auto& r : rows) r.model = kModel;
    auto written = se::upsert_subtitle_embeddings(*pool, rows);
    pool->close();
    ASSERT_TRUE(written) << written.error();
  }
  testkit::TempDir dir;
  fs::path vec_path = dir.path() / ".brelvo" / "vec.sqlite";
  std::mt19937 rng{7};
};

TEST_F(VectorSearchEquivalence, SameHitsAsTheFullCandidateScan) {
  // Files 1 to 3 with 300 segments each; 40 vectors of no known file.
  std::vector<se::SubtitleEmbeddingRow> rows;
  std::map<std::int64_t, std::vector<std::int64_t>> ids_of;
  std::int64_t id = 1;
  for (std::int64_t file = 1; file <= 3; ++file) {
    for (int i = 0; i < 300; ++i, ++id) {
      rows.push_back({id, random_vector(rng), file});
      ids_of[file].push_back(id);
    }
  }
  for (int i = 0; i < 40; ++i, ++id) {
    rows.push_back({id, random_vector(rng), 0});
    ids_of[0].push_back(id);
  }
  write(rows);

  std::vector<std::int64_t> candidates = ids_of[2];
  candidates.insert(candidates.end(), ids_of[0].begin(), ids_of[0].begin() + 20);
  candidates.push_back(99999);  // no stored vector
  std::shuffle(candidates.begin(), candidates.end(), rng);
  for (std::uint32_t limit : {1u, 5u, 50u, 400u, 1000u}) {
    const std::vector<float> query = random_vector(rng);
    auto got = se::search_subtitle_embeddings(vec_path, query, kModel, 2, candidates, limit);
    ASSERT_TRUE(got) << got.error();
    expect_same_hits(got->hits, reference_search(vec_path, query, candidates, limit), "limit " + std::to_string(limit));
  }
  // A file none of whose candidates has a vector.
  EXPECT_TRUE(
      se::search_subtitle_embeddings(vec_path, random_vector(rng), kModel, 9, std::vector<std::int64_t>{5000, 5001}, 5)
          .value()
          .hits.empty());
}

TEST_F(VectorSearchEquivalence, MoreCandidatesThanOneNearestNeighbourQueryTakes) {
  std::vector<se::SubtitleEmbeddingRow> rows;
  std::vector<std::int64_t> candidates;
  for (std::int64_t id = 1; id <= 4200; ++id) {
    rows.push_back({id, random_vector(rng), 5});
    candidates.push_back(id);
  }
  write(rows);
  const std::vector<float> query = random_vector(rng);
  for (std::uint32_t limit : {3u, 4200u}) {
    auto got = se::search_subtitle_embeddings(vec_path, query, kModel, 5, candidates, limit);
    ASSERT_TRUE(got) << got.error();
    expect_same_hits(got->hits, reference_search(vec_path, query, candidates, limit), "limit " + std::to_string(limit));
  }
}

TEST_F(VectorSearchEquivalence, EqualDistancesComeInCandidateOrder) {
  const std::vector<float> v = random_vector(rng);
  write({{10, v, 1}, {11, v, 1}, {12, v, 0}, {13, random_vector(rng), 1}});
  auto got = se::search_subtitle_embeddings(vec_path, v, kModel, 1, std::vector<std::int64_t>{12, 13, 11, 10}, 3);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->hits.size(), 3u);
  EXPECT_EQ(got->hits[0].segment_id, 12);
  EXPECT_EQ(got->hits[1].segment_id, 11);
  EXPECT_EQ(got->hits[2].segment_id, 10);
}

// A vector database written before the table was partitioned, beside its
// content database: the migration keeps every vector, files each under its
// segment's media file (partition 0 for a segment the content database does
// not know), and the search answers what the old query answered.
TEST_F(VectorSearchEquivalence, AnOlderVectorDatabaseKeepsItsVectorsAndAnswers) {
  fs::create_directories(vec_path.parent_path());
  const fs::path content_path = dir.path() / ".brelvo" / "db.sqlite";
  ASSERT_TRUE(db::open_database_with_schema(content_path, db::content_schema_sql()));
  {
    db::ConnectOptions options;
    options.foreign_keys = false;
    auto c = db::Connection::open(content_path, options);
    ASSERT_TRUE(c) << c.error();
    for (int file = 1; file <= 2; ++file) {
      ASSERT_TRUE(c->execute("INSERT INTO media_files (id, project_space_id, file_path, file_name, media_type) "
                             "VALUES (?1, 1, ?2, ?2, 'video')",
                             file, "/m/" + std::to_string(file) + ".mp4"));
      ASSERT_TRUE(c->execute("INSERT INTO transcripts (id, project_space_id, media_file_id) VALUES (?1, 1, ?2)",
                             file + 10, file));
    }
    for (int segment = 1; segment <= 60; ++segment) {
      ASSERT_TRUE(c->execute("INSERT INTO transcript_segments (id, transcript_id, segment_index, start_ms, end_ms, "
                             "text) VALUES (?1, ?2, ?1, 0, 1, 'x')",
                             segment, segment <= 30 ? 11 : 12));
    }
  }
  ASSERT_TRUE(vec_db::ensure_sqlite_vec_extension_registered());
  std::map<std::int64_t, std::vector<float>> stored;
  {
    auto c = db::Connection::open(vec_path);
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->execute_script("CREATE VIRTUAL TABLE subtitle_embeddings USING vec0(embedding float[384])"));
    for (std::int64_t id = 1; id <= 70; ++id) {  // 61..70: segments gone from the content database
      stored[id] = random_vector(rng);
      ASSERT_TRUE(c->execute("INSERT INTO subtitle_embeddings (rowid, embedding) VALUES (?1, ?2)", id,
                             vec_db::vector_to_json(stored[id]).value()));
    }
  }
  std::vector<std::int64_t> file_two;
  for (std::int64_t id = 31; id <= 60; ++id) file_two.push_back(id);
  file_two.push_back(65);  // its segment's file is no longer known
  const std::vector<float> query = random_vector(rng);
  const auto before = reference_search(vec_path, query, file_two, 7);

  auto pool = vec_db::open_vector_database(vec_path);
  ASSERT_TRUE(pool) << pool.error();
  pool->close();
  {
    auto c = db::Connection::open(vec_path);
    ASSERT_TRUE(c) << c.error();
    auto stmt = c->prepare("SELECT rowid, media_file_id FROM subtitle_embeddings ORDER BY rowid");
    ASSERT_TRUE(stmt);
    std::map<std::int64_t, std::int64_t> partition;
    ASSERT_TRUE(stmt->for_each([&](const db::Row& r) { partition[r.i64(0)] = r.i64(1); }));
    ASSERT_EQ(partition.size(), 70u);
    EXPECT_EQ(partition[1], 1);
    EXPECT_EQ(partition[30], 1);
    EXPECT_EQ(partition[31], 2);
    EXPECT_EQ(partition[60], 2);
    EXPECT_EQ(partition[61], 0);
  }
  std::vector<std::int64_t> all;
  for (std::int64_t id = 1; id <= 70; ++id) all.push_back(id);
  auto loaded = se::load_subtitle_embeddings(vec_path, all);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 70u);
  for (const auto& row : *loaded) EXPECT_EQ(row.embedding, stored[row.segment_id]) << row.segment_id;

  auto after = se::search_subtitle_embeddings(vec_path, query, kModel, 2, file_two, 7);
  ASSERT_TRUE(after) << after.error();
  // The older file's vectors name no model: another model's to any query.
  EXPECT_TRUE(after->hits.empty());
  EXPECT_TRUE(after->models.only_other_models());
  // Once they record the query's model, they answer as before.
  {
    auto c = db::Connection::open(vec_path);
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->execute("INSERT INTO vector_models (id, name, dimension) VALUES (1, ?1, ?2)", kModel.name,
                           static_cast<std::int64_t>(kModel.dimension)));
    ASSERT_TRUE(c->execute_script(
        "INSERT INTO subtitle_embedding_models (segment_id, model_id) SELECT rowid, 1 FROM subtitle_embeddings"));
  }
  se::release_vectors_in_memory();
  after = se::search_subtitle_embeddings(vec_path, query, kModel, 2, file_two, 7);
  ASSERT_TRUE(after) << after.error();
  expect_same_hits(after->hits, before, "migrated");
}

}  // namespace
}  // namespace brelvo::app_speed_test
