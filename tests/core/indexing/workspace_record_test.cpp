/*
 * Checks that the workspace row of a content database, and whatever refers to it, ends up under
 * the expected id and folder. The first fixture calls the repair on an open pool with a made-up
 * folder path. The other two build a real folder whose databases still describe
 * "/work/spaces/demo" under id 3, then carry it to id 9 and read the rows back. Rows are planted
 * and read with raw SQL, so the results do not depend on the code under test. Failure cases matter
 * as much as success here: a refused step must leave the earlier state in place.
 */
#include <gtest/gtest.h>

#include "core/indexing/workspace_record.hpp"
#include "indexing_fixture.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"
#include "models/db/sqlite.hpp"
#include "models/db/vec_db.hpp"

namespace brelvo::indexing {
namespace {

namespace fs = std::filesystem;

// Runs the repair on one content database in a temporary folder. The pool stays open for the whole
// test, so the helpers and the repair work through the same pool.
class WorkspaceRecordTest : public ::testing::Test {
 protected:
  // The schema must be in place before the pool is opened, since the helpers insert into its
  // tables at once.
  void SetUp() override {
    ASSERT_TRUE(db::open_database_with_schema(path(), db::content_schema_sql()).ok());
    auto p = open_index_database(path());
    ASSERT_TRUE(p.ok()) << p.error();
    pool_.emplace(std::move(*p));
  }
  fs::path path() const { return tmp_.path() / "db.sqlite"; }
  const db::Pool& pool() const { return *pool_; }

  // The ASSERT lines leave only this helper, not the calling test; a failed script is reported,
  // and the test then runs on without its rows.
  void exec(const std::string& sql) {
    auto c = pool().acquire();
    ASSERT_TRUE(c.ok());
    auto r = (*c)->execute_script(sql);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // A failed query is a test failure in itself and answers -1, a value that no count or id
  // expected here can equal.
  std::int64_t one(const std::string& sql) {
    auto c = pool().acquire();
    auto v = (*c)->query_one<std::int64_t>(sql);
    EXPECT_TRUE(v.ok()) << (v ? "" : v.error());
    return v ? *v : -1;
  }
  // An error comes back as text in angle brackets, so the caller's comparison fails and shows the
  // database's message.
  std::string text(const std::string& sql) {
    auto c = pool().acquire();
    auto v = (*c)->query_one<std::string>(sql);
    return v ? *v : "<" + v.error() + ">";
  }
  // A row of every moved table that belongs to workspace `id`.
  void fill(std::int64_t id, const std::string& tag) {
    const std::string s = std::to_string(id);
    // The transcript takes its media id from last_insert_rowid(), so its INSERT must come right
    // after the one for media_files. `tag` goes into the paths and names; the failed move test
    // relies on "a" giving a tag named "tag-a".
    exec("INSERT INTO media_files (project_space_id, file_path, file_name, media_type) VALUES (" + s + ", '/m/" + tag +
         ".mp4', '" + tag +
         ".mp4', 'video');"
         "INSERT INTO transcripts (project_space_id, media_file_id) VALUES (" +
         s +
         ", last_insert_rowid());"
         "INSERT INTO tags (project_space_id, name) VALUES (" +
         s + ", 'tag-" + tag +
         "');"
         "INSERT INTO speakers (project_space_id, display_name) VALUES (" +
         s + ", 'spk-" + tag +
         "');"
         "INSERT INTO operation_logs (project_space_id, action, message) VALUES (" +
         s +
         ", 'a', 'm');"
         "INSERT INTO task_executions (project_space_id, task_type) VALUES (" +
         s +
         ", 't');"
         "INSERT INTO data_statistics (project_space_id, stat_scope, stat_name, stat_value) VALUES (" +
         s + ", 's', 'n', 1);");
  }
  // Adds up the rows of the seven tables that fill() writes, so one fill() counts as 7. A table
  // added to one list must be added to the other, or a row left behind would go unnoticed.
  std::int64_t rows_of(std::int64_t id) {
    std::int64_t n = 0;
    for (const char* t :
         {"media_files", "transcripts", "tags", "speakers", "operation_logs", "task_executions", "data_statistics"}) {
      n += one(std::string("SELECT COUNT(*) FROM ") + t + " WHERE project_space_id = " + std::to_string(id));
    }
    return n;
  }

  testkit::TempDir tmp_;
  std::optional<db::Pool> pool_;
  // Used only as text: no such folder is created, and the repair succeeds all the same.
  const fs::path folder_ = "/work/spaces/demo";
};

TEST_F(WorkspaceRecordTest, AnEmptyDatabaseGetsTheRowAndASecondRepairRefreshesIt) {
  ASSERT_TRUE(ensure_workspace_record(pool(), 7, "Demo", folder_).ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM project_spaces"), 1);
  EXPECT_EQ(text("SELECT local_path FROM project_spaces WHERE id = 7"), "/work/spaces/demo");
  // Plants values that a refresh must treat differently: the name and the archived flag are
  // replaced, `created_at` keeps its 5, and `updated_at` must rise above 5.
  exec("UPDATE project_spaces SET name = 'Old', is_archived = 1, created_at = 5, updated_at = 5");
  ASSERT_TRUE(ensure_workspace_record(pool(), 7, "Renamed", folder_).ok());
  EXPECT_EQ(text("SELECT name FROM project_spaces WHERE id = 7"), "Renamed");
  EXPECT_EQ(one("SELECT is_archived FROM project_spaces WHERE id = 7"), 0);
  EXPECT_EQ(one("SELECT created_at FROM project_spaces WHERE id = 7"), 5);
  EXPECT_GT(one("SELECT updated_at FROM project_spaces WHERE id = 7"), 5);
}

TEST_F(WorkspaceRecordTest, AnOlderRowForTheFolderTakesTheExpectedId) {
  // Id 7 has no row yet, but row 3 already holds the folder's path. The repair has to recognise
  // the workspace by that path and renumber it, not add a second row.
  exec(
      "INSERT INTO project_spaces (id, name, local_path, created_at, updated_at) "
      "VALUES (3, 'Old', '/work/spaces/demo', 11, 11)");
  fill(3, "a");
  ASSERT_TRUE(ensure_workspace_record(pool(), 7, "Demo", folder_).ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM project_spaces"), 1);
  // The 11 of row 3 survives, so the renumbered workspace keeps its creation time.
  EXPECT_EQ(one("SELECT created_at FROM project_spaces WHERE id = 7"), 11);
  // One row from each of the seven tables moved; the 0 for id 3 shows they were not copied.
  EXPECT_EQ(rows_of(7), 7);
  EXPECT_EQ(rows_of(3), 0);
}

TEST_F(WorkspaceRecordTest, BothRowsExistTheOlderOneIsMergedIntoTheExpectedOne) {
  // Here the expected id is taken by a row with another path, while row 3 holds the right one. Row
  // 7 must stay, take over the path and receive the rows of 3.
  exec(
      "INSERT INTO project_spaces (id, name, local_path) VALUES (3, 'Old', '/work/spaces/demo');"
      "INSERT INTO project_spaces (id, name, local_path) VALUES (7, 'Other', '/elsewhere')");
  fill(3, "a");
  ASSERT_TRUE(ensure_workspace_record(pool(), 7, "Demo", folder_).ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM project_spaces"), 1);
  EXPECT_EQ(text("SELECT local_path FROM project_spaces WHERE id = 7"), "/work/spaces/demo");
  // Moved before the stale row went, so its cascade deleted nothing.
  EXPECT_EQ(rows_of(7), 7);
}

TEST_F(WorkspaceRecordTest, AFailedMoveLeavesEverythingAsItWas) {
  // Workspace 7 already owns a tag named "tag-a", the name fill(3, "a") gives to workspace 3.
  // Moving that tag would leave two of the same name in one workspace, which the database refuses,
  // so the merge fails partway.
  exec(
      "INSERT INTO project_spaces (id, name, local_path) VALUES (3, 'Old', '/work/spaces/demo');"
      "INSERT INTO project_spaces (id, name, local_path) VALUES (7, 'Other', '/elsewhere');"
      "INSERT INTO tags (project_space_id, name) VALUES (7, 'tag-a')");
  fill(3, "a");
  auto r = ensure_workspace_record(pool(), 7, "Demo", folder_);
  ASSERT_FALSE(r.ok());
  // rfind(prefix, 0) == 0 asks whether the message starts with the prefix. The rest is the
  // database's own text and is left open.
  EXPECT_EQ(r.error().rfind("Failed to migrate tags rows from workspace 3 to 7: ", 0), 0u) << r.error();
  EXPECT_EQ(one("SELECT COUNT(*) FROM project_spaces"), 2);
  // Rows of 3 that were moved before the tags failed have to be back, which needs the whole merge
  // in one transaction. Workspace 7 keeps just the tag it had.
  EXPECT_EQ(rows_of(3), 7);
  EXPECT_EQ(rows_of(7), 1);
  EXPECT_EQ(text("SELECT local_path FROM project_spaces WHERE id = 7"), "/elsewhere");
}

TEST_F(WorkspaceRecordTest, VerificationWritesNothingForAnExistingRowAndRepairsAMissingOne) {
  // Name, path and archived flag all differ from what the call below passes, so any refresh would
  // show. This is the difference from ensure_workspace_record, which overwrites an existing row.
  exec("INSERT INTO project_spaces (id, name, local_path, is_archived, updated_at) VALUES (7, 'Keep', '/x', 1, 9)");
  ASSERT_TRUE(verify_workspace_record_before_upsert(pool(), 7, "Demo", folder_).ok());
  EXPECT_EQ(text("SELECT name FROM project_spaces WHERE id = 7"), "Keep");
  EXPECT_EQ(one("SELECT updated_at FROM project_spaces WHERE id = 7"), 9);
  // Id 8 has no row, so the same call falls back to creating one.
  ASSERT_TRUE(verify_workspace_record_before_upsert(pool(), 8, "New", "/y").ok());
  EXPECT_EQ(text("SELECT name FROM project_spaces WHERE id = 8"), "New");
}

TEST_F(WorkspaceRecordTest, ARepairTurnsForeignKeyEnforcementOnForItsConnection) {
  // The fixture's pool is closed first, then replaced by one that opens the same file with
  // enforcement off.
  pool_->close();
  db::PoolOptions options = db::single_connection_pool_options();
  options.connect.foreign_keys = false;
  auto lax = db::Pool::open(path(), options);
  ASSERT_TRUE(lax.ok());
  pool_.emplace(std::move(*lax));
  ASSERT_EQ(one("PRAGMA foreign_keys"), 0);
  exec(
      "INSERT INTO project_spaces (id, name, local_path) VALUES (3, 'Old', '/work/spaces/demo');"
      "INSERT INTO project_spaces (id, name, local_path) VALUES (7, 'Other', '/elsewhere')");
  fill(3, "a");
  ASSERT_TRUE(ensure_workspace_record(pool(), 7, "Demo", folder_).ok());
  EXPECT_EQ(one("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(rows_of(7), 7);
}

// A folder that arrives with the ".brelvo" of its earlier place: the
// database of `root` describes "/work/spaces/demo" under id 3.
class ArrivedFolderRecordsTest : public ::testing::Test {
 protected:
  // The root is made canonical because the tests compare stored paths with it as plain text; a
  // temporary folder reached through a symbolic link would otherwise have two spellings.
  void SetUp() override {
    root_ = fs::canonical(tmp_.path()) / "arrived";
    fs::create_directories(root_ / ".brelvo");
    ASSERT_TRUE(db::open_database_with_schema(database(), db::content_schema_sql()).ok());
  }
  fs::path database() const { return root_ / ".brelvo" / "db.sqlite"; }
  std::string root_text() const { return root_.string(); }

  // Opens the database for this one call and lets go of it on return, so no connection of the test
  // is left open while carry_workspace_records_to() works on the file.
  void exec(const std::string& sql) {
    auto p = open_index_database(database());
    ASSERT_TRUE(p.ok()) << p.error();
    auto c = p->acquire();
    ASSERT_TRUE(c.ok());
    auto r = (*c)->execute_script(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error();
  }
  // Never fails the test by itself: an error reads as "<message>" and a missing value as "<null>",
  // both of which fail the caller's comparison. Counts and ids are read as text too, hence
  // expected values such as "1".
  std::string text(const std::string& sql) {
    auto p = open_index_database(database());
    if (!p) return "<" + p.error() + ">";
    auto c = p->acquire();
    auto v = (*c)->query_optional<std::string>(sql);
    if (!v) return "<" + v.error() + ">";
    return *v ? **v : "<null>";
  }

  testkit::TempDir tmp_;
  fs::path root_;
};

// Each table entry becomes one row, is carried, and is read back by its position in the list. The
// entries that stay are close misses: "demo2" and "demo-x" begin with the same characters as the
// earlier root but are other folders, "/work/spaces/e.wav" lies beside it, and "a.wav" is
// relative. A plain prefix match without the following slash would wrongly change the first two.
TEST_F(ArrivedFolderRecordsTest, EveryPathBelowTheEarlierRootFollowsAndNoOtherDoes) {
  struct Stored {
    const char* table;
    const char* column;
    const char* value;
    const char* below;  // the part below the earlier root, or null when it stays
  };
  const Stored kStored[] = {
      {"media_files", "file_path", "/work/spaces/demo/a.wav", "/a.wav"},
      {"media_files", "file_path", "/work/spaces/demo/clips/b.wav", "/clips/b.wav"},
      {"media_files", "proxy_video_path", "/work/spaces/demo/.brelvo/proxy/v2/clips/b.mp4",
       "/.brelvo/proxy/v2/clips/b.mp4"},
      {"media_files", "file_path", "/work/spaces/demo2/c.wav", nullptr},
      {"media_files", "file_path", "/work/spaces/demo-x/d.wav", nullptr},
      {"media_files", "file_path", "/work/spaces/e.wav", nullptr},
      {"media_file_metadata", "metadata_value", "/work/spaces/demo/.brelvo/indexes/peaks/a.json",
       "/.brelvo/indexes/peaks/a.json"},
      {"media_file_metadata", "metadata_value", "a.wav", nullptr},
      {"speakers", "face_image_path", "/work/spaces/demo/.brelvo/face/1.jpg", "/.brelvo/face/1.jpg"},
  };
  exec("INSERT INTO project_spaces (id, name, local_path, created_at) VALUES (3, 'Demo', '/work/spaces/demo', 11)");
  int n = 0;
  // Row ids are the positions from 1 to 9. The checking loop counts the same way, so both must
  // walk the list in the same order.
  for (const Stored& s : kStored) {
    const std::string v = s.value;
    const std::string k = std::to_string(++n);
    if (std::string(s.table) == "media_files" && std::string(s.column) == "file_path") {
      exec("INSERT INTO media_files (id, project_space_id, file_path, file_name, media_type) VALUES (" + k + ", 3, '" +
           v + "', 'f', 'audio')");
    } else if (std::string(s.column) == "proxy_video_path") {
      // The file path is a filler such as "/p3", outside the earlier root, so only the proxy path
      // of this row can change.
      exec(
          "INSERT INTO media_files (id, project_space_id, file_path, file_name, media_type, proxy_video_path) VALUES "
          "(" +
          k + ", 3, '/p" + k + "', 'f', 'video', '" + v + "')");
    } else if (std::string(s.table) == "media_file_metadata") {
      // Metadata needs a media file to belong to, so one is added first under the same number,
      // with a filler path such as "/m7".
      exec("INSERT INTO media_files (id, project_space_id, file_path, file_name, media_type) VALUES (" + k +
           ", 3, '/m" + k +
           "', 'f', 'audio');"
           "INSERT INTO media_file_metadata (media_file_id, metadata_key, metadata_value) VALUES (" +
           k + ", 'k', '" + v + "')");
    } else {
      exec("INSERT INTO speakers (id, project_space_id, display_name, face_image_path) VALUES (" + k + ", 3, 's" + k +
           "', '" + v + "')");
    }
  }
  ASSERT_TRUE(carry_workspace_records_to(root_, 9, "Arrived").ok());
  EXPECT_EQ(text("SELECT COUNT(*) FROM project_spaces"), "1");
  EXPECT_EQ(text("SELECT local_path FROM project_spaces WHERE id = 9"), root_text());
  // The earlier row was renumbered from 3 to 9 and not replaced by a new one, so its creation time
  // is still 11.
  EXPECT_EQ(text("SELECT created_at FROM project_spaces WHERE id = 9"), "11");
  n = 0;
  for (const Stored& s : kStored) {
    const std::string k = std::to_string(++n);
    // Metadata rows were inserted without an id of their own; they are found by the media file
    // they belong to.
    const std::string key = std::string(s.table) == "media_file_metadata" ? "media_file_id" : "id";
    const std::string now = text(std::string("SELECT ") + s.column + " FROM " + s.table + " WHERE " + key + " = " + k);
    // Only the root part is exchanged: "/work/spaces/demo/clips/b.wav" becomes the new root
    // followed by "/clips/b.wav", while "/work/spaces/demo2/c.wav" must come back unchanged.
    EXPECT_EQ(now, s.below ? root_text() + s.below : std::string(s.value)) << s.value;
  }
  // The workspace id moves for every row, including those whose path had to stay.
  EXPECT_EQ(text("SELECT COUNT(*) FROM media_files WHERE project_space_id <> 9"), "0");
  EXPECT_EQ(text("SELECT COUNT(*) FROM speakers WHERE project_space_id <> 9"), "0");
}

// The arrived folder's vector database, with key frames, faces and search
// documents stored under the earlier root, and a speaker's voice profile and
// a queued task of the content database naming files there too.
class ArrivedFolderVectorsTest : public ArrivedFolderRecordsTest {
 protected:
  // The base SetUp has to run first: it creates the ".brelvo" folder and the content database used
  // here.
  void SetUp() override {
    ArrivedFolderRecordsTest::SetUp();
    // Opening creates the vector database with its tables; it is closed at once, since vec_exec()
    // and vec_text() open it anew for each call.
    auto v = vec_db::open_vector_database(vectors());
    ASSERT_TRUE(v.ok()) << v.error();
    v->close();
    // The JSON values mix what must follow with what must not: a path below the earlier root, one
    // under the similarly named "demo2", one elsewhere, and a number. A replacement on the raw
    // text without regard to folder limits would damage the "demo2" path.
    exec(
        "INSERT INTO project_spaces (id, name, local_path) VALUES (3, 'Demo', '/work/spaces/demo');"
        "INSERT INTO media_files (id, project_space_id, file_path, file_name, media_type) "
        "VALUES (1, 3, '/work/spaces/demo/a.mp4', 'a.mp4', 'video');"
        "INSERT INTO speakers (id, project_space_id, display_name, voice_profile_json) VALUES (1, 3, 'Ann', "
        "'{\"speakerCode\":\"speaker-1-2\",\"sampleAudioPath\":\"/work/spaces/demo/.brelvo/speakers/ann.wav\","
        "\"sourceAudioPath\":\"/work/spaces/demo2/x.wav\",\"startMs\":5}');"
        "INSERT INTO task_executions (id, project_space_id, task_type, parameters_json) VALUES (1, 3, 'index', "
        "'{\"files\":[\"/work/spaces/demo/a.mp4\",\"/elsewhere/b.mp4\"]}')");
    // The shot goes in before the key frame and the face that refer to it. The search document
    // carries the earlier root twice, in a column and inside its JSON, next to a relative path
    // that must stay.
    vec_exec(
        "INSERT INTO shots (id, video_id, shot_index, start_pts, end_pts, start_ms, end_ms) "
        "VALUES (1, 1, 0, 0, 10, 0, 400);"
        "INSERT INTO keyframes (id, video_id, shot_id, sample_position, pts, timestamp_ms, thumbnail_path) "
        "VALUES (1, 1, 1, 'middle', 5, 200, '/work/spaces/demo/.brelvo/keyframes/1/0.jpg');"
        "INSERT INTO face_occurrences (id, video_id, shot_id, pts, timestamp_ms, bbox_x, bbox_y, bbox_w, bbox_h, "
        "detection_score, thumbnail_path) "
        "VALUES (1, 1, 1, 5, 200, 0.1, 0.1, 0.5, 0.5, 0.9, '/work/spaces/demo/.brelvo/face/1/0.jpg');"
        "INSERT INTO media_search_documents (id, project_space_id, media_file_id, source_table, "
        "source_record_id, document_type, content_text, thumbnail_path, metadata_json) VALUES (1, 3, 1, "
        "'media_files', 1, 'media', 'a', '/work/spaces/demo/.brelvo/keyframes/1/0.jpg', "
        "'{\"derived_audio_path\":\"/work/spaces/demo/.brelvo/indexes/a.wav\",\"relative_path\":\"a.mp4\"}')");
  }
  fs::path vectors() const { return root_ / ".brelvo" / "vec.sqlite"; }

  // The counterpart of exec() for the vector database, likewise with a connection that ends with
  // the call.
  void vec_exec(const std::string& sql) {
    auto p = vec_db::open_vector_database(vectors());
    ASSERT_TRUE(p.ok()) << p.error();
    auto c = p->acquire();
    ASSERT_TRUE(c.ok());
    auto r = (*c)->execute_script(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error();
  }
  // Reports errors and missing values in the same bracketed form as text().
  std::string vec_text(const std::string& sql) {
    auto p = vec_db::open_vector_database(vectors());
    if (!p) return "<" + p.error() + ">";
    auto c = p->acquire();
    auto v = (*c)->query_optional<std::string>(sql);
    if (!v) return "<" + v.error() + ">";
    return *v ? **v : "<null>";
  }
};

TEST_F(ArrivedFolderVectorsTest, ThumbnailsAndPathsInsideJsonFollowTheFolder) {
  ASSERT_TRUE(carry_workspace_records_to(root_, 9, "Arrived").ok());
  const std::string here = root_text();
  EXPECT_EQ(vec_text("SELECT thumbnail_path FROM keyframes"), here + "/.brelvo/keyframes/1/0.jpg");
  EXPECT_EQ(vec_text("SELECT thumbnail_path FROM face_occurrences"), here + "/.brelvo/face/1/0.jpg");
  EXPECT_EQ(vec_text("SELECT thumbnail_path FROM media_search_documents"), here + "/.brelvo/keyframes/1/0.jpg");
  EXPECT_EQ(vec_text("SELECT json_extract(metadata_json, '$.derived_audio_path') FROM media_search_documents"),
            here + "/.brelvo/indexes/a.wav");
  EXPECT_EQ(vec_text("SELECT json_extract(metadata_json, '$.relative_path') FROM media_search_documents"), "a.mp4");
  // The workspace id is stored in the vector database as well and has to change together with the
  // one in the content database.
  EXPECT_EQ(vec_text("SELECT project_space_id FROM media_search_documents"), "9");
  EXPECT_EQ(text("SELECT json_extract(voice_profile_json, '$.sampleAudioPath') FROM speakers"),
            here + "/.brelvo/speakers/ann.wav");
  EXPECT_EQ(text("SELECT json_extract(voice_profile_json, '$.sourceAudioPath') FROM speakers"),
            "/work/spaces/demo2/x.wav");
  // A number beside the paths passes through the rewrite unchanged.
  EXPECT_EQ(text("SELECT json_extract(voice_profile_json, '$.startMs') FROM speakers"), "5");
  // Compares the whole text, so the paths inside the array are covered and the rest of the JSON
  // must keep its exact form.
  EXPECT_EQ(text("SELECT parameters_json FROM task_executions"),
            "{\"files\":[\"" + here + "/a.mp4\",\"/elsewhere/b.mp4\"]}");
  EXPECT_EQ(text("SELECT file_path FROM media_files"), here + "/a.mp4");
}

TEST_F(ArrivedFolderVectorsTest, AFailureInEitherDatabaseLeavesBothAsTheyWere) {
  // One trigger for each database. The first refuses an update in the vector database, the second
  // the new path of the workspace row in the content database, so a failure on either side must
  // undo the other.
  const char* const kFailing[] = {
      "CREATE TRIGGER refuse BEFORE UPDATE OF thumbnail_path ON face_occurrences BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END",
      "CREATE TRIGGER refuse BEFORE UPDATE OF local_path ON project_spaces BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END",
  };
  for (std::size_t i = 0; i < std::size(kFailing); ++i) {
    SCOPED_TRACE(kFailing[i]);
    if (i == 0) {
      vec_exec(kFailing[i]);
    } else {
      // The vector trigger is removed before the content one is set, so that the second round can
      // fail only on the content side. It reuses the rows of the first round, which works because
      // that failure changed nothing.
      vec_exec("DROP TRIGGER refuse");
      exec(kFailing[i]);
    }
    EXPECT_FALSE(carry_workspace_records_to(root_, 9, "Arrived").ok());
    // Key frames are not touched by either trigger, so an earlier root here means that their
    // update was undone or never made.
    EXPECT_EQ(vec_text("SELECT thumbnail_path FROM keyframes"), "/work/spaces/demo/.brelvo/keyframes/1/0.jpg");
    EXPECT_EQ(vec_text("SELECT project_space_id FROM media_search_documents"), "3");
    EXPECT_EQ(text("SELECT local_path FROM project_spaces"), "/work/spaces/demo");
    EXPECT_EQ(text("SELECT file_path FROM media_files"), "/work/spaces/demo/a.mp4");
    EXPECT_EQ(text("SELECT json_extract(voice_profile_json, '$.sampleAudioPath') FROM speakers"),
              "/work/spaces/demo/.brelvo/speakers/ann.wav");
  }
  // Nothing is left attached or half done: the next open carries everything.
  exec("DROP TRIGGER refuse");
  ASSERT_TRUE(carry_workspace_records_to(root_, 9, "Arrived").ok());
  // This is the table the first trigger refused; it is now rewritten like the others.
  EXPECT_EQ(vec_text("SELECT thumbnail_path FROM face_occurrences"), root_text() + "/.brelvo/face/1/0.jpg");
}

// With a single other place in the database, its row becomes that of the arrived folder. With two,
// there is no telling which one the folder came from, so both stay as they are and a new row is
// added.
TEST_F(ArrivedFolderRecordsTest, OnlyADatabaseOfOneOtherPlaceIsCarried) {
  struct Case {
    const char* name;
    const char* rows;             // project_spaces before
    // Null means that row 3 was carried and no longer exists under that id.
    const char* local_path_of_3;  // afterwards
    const char* rows_after;
  };
  const std::string here = root_text();
  const Case kCases[] = {
      {"one earlier place", "(3, 'Demo', '/work/spaces/demo')", nullptr, "1"},
      {"two other places", "(3, 'Demo', '/work/spaces/demo'), (4, 'Other', '/other')", "/work/spaces/demo", "3"},
      {"an archived row of the earlier place", "(3, 'Demo', '/work/spaces/demo')", nullptr, "1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so each starts by emptying it, media files before the
    // workspaces they refer to.
    exec("DELETE FROM media_files; DELETE FROM project_spaces;");
    exec(std::string("INSERT INTO project_spaces (id, name, local_path) VALUES ") + c.rows);
    // The case is picked by the word "archived" in its name; renaming it would quietly turn it
    // into a copy of the first one.
    if (std::string(c.name).find("archived") != std::string::npos) exec("UPDATE project_spaces SET is_archived = 1");
    exec(
        "INSERT INTO media_files (project_space_id, file_path, file_name, media_type) "
        "VALUES (3, '/work/spaces/demo/a.wav', 'a.wav', 'audio')");
    ASSERT_TRUE(carry_workspace_records_to(root_, 9, "Arrived").ok());
    // In the case of two places, rows 3 and 4 stay and row 9 joins them, giving 3; otherwise row 3
    // turns into row 9 and the count stays 1.
    EXPECT_EQ(text("SELECT COUNT(*) FROM project_spaces"), c.rows_after);
    EXPECT_EQ(text("SELECT local_path FROM project_spaces WHERE id = 9"), here);
    // An archived workspace comes back active once its folder is carried.
    EXPECT_EQ(text("SELECT is_archived FROM project_spaces WHERE id = 9"), "0");
    if (c.local_path_of_3) {
      EXPECT_EQ(text("SELECT local_path FROM project_spaces WHERE id = 3"), c.local_path_of_3);
      EXPECT_EQ(text("SELECT file_path FROM media_files"), "/work/spaces/demo/a.wav");
      EXPECT_EQ(text("SELECT project_space_id FROM media_files"), "3");
    } else {
      EXPECT_EQ(text("SELECT file_path FROM media_files"), here + "/a.wav");
      EXPECT_EQ(text("SELECT project_space_id FROM media_files"), "9");
    }
  }
}

TEST_F(ArrivedFolderRecordsTest, ADatabaseThatDescribesTheFolderOrNoneIsLeftAlone) {
  // The row already has the right id and path. The name differs from the one passed below and
  // `updated_at` is a known 5, so even a harmless refresh would be seen.
  exec("INSERT INTO project_spaces (id, name, local_path, updated_at) VALUES (9, 'Kept', '" + root_text() + "', 5)");
  ASSERT_TRUE(carry_workspace_records_to(root_, 9, "Arrived").ok());
  EXPECT_EQ(text("SELECT name || ':' || updated_at FROM project_spaces WHERE id = 9"), "Kept:5");

  const fs::path bare = fs::canonical(tmp_.path()) / "bare";
  fs::create_directories(bare / ".brelvo");
  // A folder without a content database is a success with nothing to do; the call must not create
  // an empty one.
  ASSERT_TRUE(carry_workspace_records_to(bare, 9, "Bare").ok());
  EXPECT_FALSE(fs::exists(bare / ".brelvo" / "db.sqlite"));
}

TEST(OpenIndexDatabase, CreatesAMissingFileButNotAMissingFolder) {
  testkit::TempDir tmp;
  EXPECT_TRUE(open_index_database(tmp.path() / "new.sqlite").ok());
  EXPECT_TRUE(fs::exists(tmp.path() / "new.sqlite"));
  // SQLite creates a missing file but no missing parent folder, so this open fails.
  auto bad = open_index_database(tmp.path() / "missing" / "db.sqlite");
  ASSERT_FALSE(bad.ok());
  // Only the start of the message is fixed, up to the full path and the colon; the reason after it
  // comes from below.
  EXPECT_EQ(
      bad.error().rfind("Failed to open SQLite database " + (tmp.path() / "missing" / "db.sqlite").string() + ": ", 0),
      0u)
      << bad.error();
}

}  // namespace
}  // namespace brelvo::indexing
