// The vector database through the real sqlite-vec extension.
#include "models/db/vec_db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>

#include "db_fixture.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"

namespace brelvo::vec_db {
namespace {

namespace fs = std::filesystem;
using db::Connection;
using db::Transaction;
using db::test::column_names;
using db::test::DbTest;
using db::test::scalar;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives each test a workspace folder whose vector database does not exist yet. The extension must
// be registered before the first connection is opened, since the schema contains vec0 tables.
class VecDbTest : public DbTest {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so a missing extension shows up as
  // one clear message.
  void SetUp() override {
    auto st = ensure_sqlite_vec_extension_registered();
    ASSERT_TRUE(st.ok()) << st.error();
  }

  fs::path path() const { return workspace_vector_database_path_for_root(dir.path() / "ws"); }

  // The pool is opened only to create the file and its schema. It ends with this function, and the
  // test goes on with a single plain connection to the same file.
  Connection open_fresh() {
    auto pool = open_vector_database(path());
    EXPECT_TRUE(pool.ok()) << (pool ? "" : pool.error());
    return db::test::open_existing(path());
  }
};

// Builds a vector with 1 at axis and tilt at the following position, wrapping round at the end. It
// needs axis below dims and at least two dimensions. With a tilt the length is no longer 1: a tilt
// of 0.5 gives sqrt(1.25).
std::vector<float> unit(std::size_t dims, std::size_t axis, float tilt = 0.0f) {
  std::vector<float> v(dims, 0.0f);
  v[axis] = 1.0f;
  v[(axis + 1) % dims] = tilt;
  return v;
}

// On failure it records a test failure and returns an empty string, so the caller carries on
// without reading a missing value.
std::string json(const std::vector<float>& v) {
  auto r = vector_to_json(v);
  EXPECT_TRUE(r.ok());
  return r ? *r : std::string();
}

TEST_F(VecDbTest, PathIsUnderTheHiddenFolder) {
  EXPECT_EQ(workspace_vector_database_path_for_root("/media/My Show"), fs::path("/media/My Show/.brelvo/vec.sqlite"));
}

TEST_F(VecDbTest, FreshFileHasTheVectorSchema) {
  Connection c = open_fresh();
  // ElementsAre compares order as well as content, so a new table needs its place in this
  // alphabetical list. The helper tables that vec0 and FTS5 create for their own storage are not
  // part of it.
  EXPECT_THAT(db::test::table_names(c),
              ElementsAre("face_clusters", "face_embedding_config", "face_embeddings", "face_occurrences",
                          "keyframe_embeddings", "keyframes", "media_search_documents", "media_search_fts",
                          "person_embeddings", "shots", "subtitle_embedding_models", "subtitle_embeddings", "vads",
                          "vector_models"));
  // Maps each index to its table and columns. Column order counts, as SQLite searches a composite
  // index from its leftmost column. The whole map is compared, so an additional index fails the
  // test just as a missing one does.
  const std::map<std::string, std::string> expected_indexes = {
      {"idx_media_search_documents_media_file_id", "media_search_documents(media_file_id)"},
      {"idx_media_search_documents_project_space_id", "media_search_documents(project_space_id)"},
      {"idx_media_search_documents_document_type", "media_search_documents(document_type)"},
      {"idx_media_search_documents_time_range", "media_search_documents(time_start_ms, time_end_ms)"},
      {"idx_shots_video_id", "shots(video_id)"},
      {"idx_shots_video_pts", "shots(video_id, start_pts, end_pts)"},
      {"idx_keyframes_video_id", "keyframes(video_id)"},
      {"idx_keyframes_shot_id", "keyframes(shot_id)"},
      {"idx_keyframes_video_timestamp", "keyframes(video_id, timestamp_ms)"},
      {"idx_face_occurrences_video_time", "face_occurrences(video_id, timestamp_ms)"},
      {"idx_face_occurrences_shot_id", "face_occurrences(shot_id)"},
      {"idx_face_occurrences_person_id", "face_occurrences(person_id)"},
      {"idx_face_clusters_video_cluster", "face_clusters(video_id, cluster_id)"},
      {"idx_vads_video_id", "vads(video_id)"},
      {"idx_vads_speaker_id", "vads(speaker_id)"},
      {"idx_vads_emotion", "vads(emotion)"},
  };
  EXPECT_EQ(db::test::index_definitions(c), expected_indexes);
  EXPECT_THAT(column_names(c, "media_search_documents"),
              ElementsAre("id", "project_space_id", "media_file_id", "source_table", "source_record_id",
                          "document_type", "title", "content_text", "summary_text", "language", "speaker_name",
                          "tag_names_json", "time_start_ms", "time_end_ms", "thumbnail_path", "metadata_json",
                          "search_weight", "created_at", "updated_at"));
  EXPECT_THAT(column_names(c, "keyframes"),
              ElementsAre("id", "video_id", "shot_id", "sample_position", "pts", "timestamp_ms", "thumbnail_path",
                          "embedding_model", "embedding_dimension"));
  EXPECT_THAT(
      column_names(c, "face_occurrences"),
      ElementsAre("id", "video_id", "shot_id", "person_id", "pts", "timestamp_ms", "bbox_x", "bbox_y", "bbox_w",
                  "bbox_h", "detection_score", "face_quality", "yaw", "pitch", "roll", "thumbnail_path", "created_at",
                  "embedding_model", "embedding_dimension"));
  EXPECT_THAT(column_names(c, "face_clusters"), ElementsAre("occurrence_id", "video_id", "cluster_id", "created_at"));
  EXPECT_THAT(column_names(c, "media_search_fts"),
              ElementsAre("title", "content_text", "summary_text", "speaker_name"));
  // Joins the columns into one string: id 1, model auraface-v1-f16 and dimension 512.
  EXPECT_EQ(scalar(c, "SELECT id || model_name || dimension FROM face_embedding_config"), "1auraface-v1-f16512");
  // The vector length is fixed in the declaration of a vec0 table, so it is looked up in the
  // stored CREATE statement, for example float[2048].
  for (const auto& [table, dims] : std::map<std::string, std::string>{{"keyframe_embeddings", "2048"},
                                                                      {"subtitle_embeddings", "384"},
                                                                      {"face_embeddings", "512"},
                                                                      {"person_embeddings", "512"}}) {
    EXPECT_THAT(scalar(c, "SELECT sql FROM sqlite_master WHERE name = '" + table + "'"),
                HasSubstr("float[" + dims + "]"))
        << table;
  }
}

TEST_F(VecDbTest, RerunningTheScriptKeepsAChangedFaceConfiguration) {
  Connection c = open_fresh();
  ASSERT_TRUE(c.execute_script("UPDATE face_embedding_config SET model_name = 'other', dimension = 256").ok());
  // Runs the whole schema script over a database that already has it. That must succeed, and it
  // must neither reset the edited row nor add another: count 1, "other" and 256 give "1other256".
  ASSERT_TRUE(c.execute_script(vector_schema_sql()).ok()) << c.last_error();
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) || model_name || dimension FROM face_embedding_config"), "1other256");
}

TEST_F(VecDbTest, NearestKeyFramesThroughVec0) {
  Connection c = open_fresh();
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx.ok());
    auto insert = c.prepare("INSERT INTO keyframe_embeddings (rowid, embedding) VALUES (?1, ?2)");
    ASSERT_TRUE(insert.ok());
    // Row id n points along axis n, so the id of a hit tells its direction.
    for (int id = 1; id <= 3; ++id) {
      ASSERT_TRUE(insert->bind_all(id, json(unit(2048, static_cast<std::size_t>(id)))).ok());
      ASSERT_TRUE(insert->run().ok()) << c.last_error();
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  // Closest to axis 2, a little towards axis 3.
  auto query = c.prepare(
      "SELECT rowid, vec_distance_cosine(embedding, ?1) AS distance FROM keyframe_embeddings "
      "ORDER BY distance LIMIT 2");
  ASSERT_TRUE(query.ok()) << query.error();
  // The query vector has 1 on axis 2 and 0.5 on axis 3. Row 2 is nearest, row 3 next, and row 1 is
  // at a right angle with distance 1, so LIMIT 2 leaves it out.
  ASSERT_TRUE(query->bind_all(json(unit(2048, 2, 0.5f))).ok());
  std::vector<std::pair<std::int64_t, double>> hits;
  ASSERT_TRUE(query->for_each([&](const db::Row& r) { hits.emplace_back(r.i64(0), r.f64(1)); }).ok());
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].first, 2);
  // Cosine distance is 1 minus the dot product over the lengths. Here the dot product is 1 and the
  // lengths are 1 and sqrt(1.25), about 1.118, so the distance is about 0.1056. For row 3 it is 1
  // - 0.5/1.118, about 0.553.
  EXPECT_NEAR(hits[0].second, 1.0 - 1.0 / std::sqrt(1.25), 1e-6);
  EXPECT_EQ(hits[1].first, 3);

  // 384 numbers do not fit a column declared for 2048, so the insert must fail and not pad the
  // vector.
  auto wrong_size =
      c.execute("INSERT INTO keyframe_embeddings (rowid, embedding) VALUES (?1, ?2)", 9, json(unit(384, 0)));
  EXPECT_FALSE(wrong_size.ok());
}

TEST_F(VecDbTest, Vec0UpsertIsDeleteThenInsert) {
  Connection c = open_fresh();
  // The two vectors are at right angles, so their cosine distance is 1 and the final check can
  // tell which one was stored.
  const std::string first = json(unit(512, 0));
  const std::string second = json(unit(512, 1));
  ASSERT_TRUE(c.execute("INSERT INTO person_embeddings (person_id, embedding) VALUES (?1, ?2)", 7, first).ok());
  // vec0 does not honour OR REPLACE: the second write of a key is refused.
  auto replace =
      c.execute("INSERT OR REPLACE INTO person_embeddings (person_id, embedding) VALUES (?1, ?2)", 7, second);
  ASSERT_FALSE(replace.ok());
  EXPECT_THAT(replace.error(), HasSubstr("UNIQUE"));
  {
    // One transaction around both statements, so that a failed insert cannot leave the person
    // without an embedding.
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(c.execute("DELETE FROM person_embeddings WHERE person_id = ?1", 7).ok());
    ASSERT_TRUE(c.execute("INSERT INTO person_embeddings (person_id, embedding) VALUES (?1, ?2)", 7, second).ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM person_embeddings"), "1");
  // The distance of the stored vector to second is 0 apart from rounding; had first survived, it
  // would be 1. The JSON can stand inside the quotes because it holds only numbers, commas and
  // brackets.
  EXPECT_EQ(scalar(c, "SELECT vec_distance_cosine(embedding, '" + second + "') < 1e-6 FROM person_embeddings"), "1");
}

TEST_F(VecDbTest, ShotsOwnTheirKeyFramesAndFaces) {
  Connection c = open_fresh();
  // Parents come before children: the shot first, then the key frame and face that refer to it,
  // and last the cluster row that refers to the face.
  ASSERT_TRUE(c.execute_script(R"sql(
    INSERT INTO shots (id, video_id, shot_index, start_pts, end_pts, start_ms, end_ms) VALUES (1, 10, 0, 0, 10, 0, 400);
    INSERT INTO keyframes (video_id, shot_id, sample_position, pts, timestamp_ms, thumbnail_path)
        VALUES (10, 1, 'middle', 5, 200, '/t.jpg');
    INSERT INTO face_occurrences (id, video_id, shot_id, pts, timestamp_ms, bbox_x, bbox_y, bbox_w, bbox_h,
                                  detection_score) VALUES (1, 10, 1, 5, 200, 0.0, 0.5, 1.0, 0.5, 0.9);
    INSERT INTO face_clusters (occurrence_id, video_id, cluster_id) VALUES (1, 10, 0);
  )sql")
                  .ok())
      << c.last_error();
  struct Case {
    const char* box;
    bool accepted;
  };
  // Boxes are x, y, width, height as fractions of the picture. Refused in turn are a zero width, a
  // zero height, a negative x and a y above 1. The last box touches the right and bottom edges
  // exactly (0.5 + 0.5 = 1) and must pass, which guards against too strict a limit.
  for (const Case& tc :
       {Case{"0.0, 0.0, 0.0, 0.5", false}, Case{"0.5, 0.5, 0.5, 0.0", false}, Case{"-0.1, 0.0, 0.5, 0.5", false},
        Case{"0.5, 1.1, 0.2, 0.2", false}, Case{"0.5, 0.0, 0.5, 1.0", true}}) {
    const std::string sql = std::string(
                                "INSERT INTO face_occurrences (video_id, pts, timestamp_ms, bbox_x, bbox_y, "
                                "bbox_w, bbox_h, detection_score) VALUES (10, 0, 0, ") +
                            tc.box + ", 0.5)";
    EXPECT_EQ(c.execute_script(sql).ok(), tc.accepted) << tc.box;
  }
  // Deleting the shot has to reach its dependants. A cluster row has no shot column, so its
  // removal goes by way of the occurrence.
  ASSERT_TRUE(c.execute("DELETE FROM shots WHERE id = ?1", 1).ok());
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM keyframes"), "0");
  // Counts only faces tied to a shot, because the box accepted above was stored without one and
  // outlives the delete.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM face_occurrences WHERE shot_id IS NOT NULL"), "0");
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM face_clusters"), "0");
}

TEST_F(VecDbTest, SearchDocumentsFullText) {
  Connection c = open_fresh();
  // Only the content column contains the word, and with a capital and an accent. Finding it with
  // "cafe" shows that the index folds both.
  ASSERT_TRUE(c.execute("INSERT INTO media_search_fts (rowid, title, content_text) VALUES (?1, ?2, ?3)", 4, "Interview",
                        "The Café opens at noon")
                  .ok());
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT rowid FROM media_search_fts WHERE media_search_fts MATCH ?1", "cafe"),
            4);
}

TEST(VectorJsonTest, ShortestFloatText) {
  // Each number is written with the fewest digits that read back as the same float: 0.1f gives 0.1
  // and not 0.100000001, and 1.0f loses its fraction.
  const std::vector<float> v{0.70710677f, 1.0f, -2.5e-8f, 0.1f};
  auto text = vector_to_json(v);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "[0.70710677,1,-2.5e-08,0.1]");
  EXPECT_EQ(*vector_to_json(std::vector<float>{}), "[]");
  // JSON has no notation for NaN or infinity, so one such element fails the whole vector.
  EXPECT_FALSE(vector_to_json(std::vector<float>{1.0f, std::numeric_limits<float>::quiet_NaN()}).ok());
  EXPECT_FALSE(vector_to_json(std::vector<float>{std::numeric_limits<float>::infinity()}).ok());
}

// Runs in a fresh process so that the registration can fail first.
TEST(VecExtensionDeathTest, FailedRegistrationStopsVectorDatabasesOnly) {
  // The threadsafe style starts the test program again for the child instead of only forking, so a
  // registration made by an earlier test is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::TempDir dir;
  auto body = [&] {
    // The first attempt decides for the whole process. The next call returns the same error even
    // where the real extension could be found.
    auto first = detail::ensure_registered_from({dir / "nowhere" / "vec0.so"});
    auto again = ensure_sqlite_vec_extension_registered();
    auto vector = open_vector_database(dir / ".brelvo" / "vec.sqlite");
    auto content = db::open_content_database(dir / ".brelvo" / "db.sqlite");
    // The vector database must fail before touching the disk, while the content database, which
    // needs no extension, still opens in the same folder.
    const bool ok = !first.ok() && !again.ok() && first.error() == again.error() && !vector.ok() &&
                    vector.error() == first.error() && content.ok() &&
                    !std::filesystem::exists(dir / ".brelvo" / "vec.sqlite");
    // EXPECT_EXIT matches its pattern against the child's stderr, so the message has to be printed
    // there.
    std::cerr << (first.ok() ? std::string("registered") : first.error()) << "\n";
    // exit() skips the TempDir's destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir.path(), ec);
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "Failed to load the sqlite-vec extension: vec0.so not found");
}

TEST(VecExtensionTest, FoundInTheBuildTree) {
  const auto places = detail::extension_candidates();
  ASSERT_FALSE(places.empty());
  EXPECT_EQ(places.front().filename(), "vec0.so");
  EXPECT_TRUE(ensure_sqlite_vec_extension_registered().ok());
  // Any connection opened afterwards has the module, whatever the file.
  testkit::TempDir dir;
  // A plain open in an unrelated folder, without the vector schema, shows that registration works
  // per process and not per file.
  auto c = Connection::open(dir / "any.sqlite");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(scalar(*c, "SELECT vec_version()"), "v0.1.9");
}

}  // namespace
}  // namespace brelvo::vec_db
