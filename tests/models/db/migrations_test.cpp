// Migrations on hand-built files of older versions, and on current files,
// where a second run must change nothing.
#include "models/db/migrations.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "db_fixture.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"
#include "models/db/vec_db.hpp"

namespace brelvo::db {
namespace {

namespace fs = std::filesystem;
using test::column_names;
using test::DbTest;
using test::scalar;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An older content database: media files without classification, segments
// without words JSON and VAD ids, a separate words table, VAD spans in
// milliseconds, ranges without removal type and tag, retired shot tables.
constexpr const char* kLegacyContent = R"sql(
CREATE TABLE project_spaces (
    id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, local_path TEXT NOT NULL UNIQUE,
    description TEXT, cover_image_path TEXT, color TEXT, is_archived INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()), updated_at INTEGER NOT NULL DEFAULT (unixepoch()));
CREATE TABLE media_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_space_id INTEGER NOT NULL REFERENCES project_spaces(id) ON DELETE CASCADE,
    file_path TEXT NOT NULL UNIQUE, file_name TEXT NOT NULL, file_extension TEXT, media_type TEXT NOT NULL,
    mime_type TEXT, file_size_bytes INTEGER, duration_ms INTEGER, checksum_sha256 TEXT, import_source TEXT,
    imported_at INTEGER NOT NULL DEFAULT (unixepoch()), created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()));
CREATE TABLE transcripts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_space_id INTEGER NOT NULL REFERENCES project_spaces(id) ON DELETE CASCADE,
    media_file_id INTEGER NOT NULL REFERENCES media_files(id) ON DELETE CASCADE,
    language TEXT, task_type TEXT NOT NULL DEFAULT 'transcription', engine_name TEXT, engine_version TEXT,
    status TEXT NOT NULL DEFAULT 'pending', plain_text TEXT, raw_result_json TEXT, started_at INTEGER,
    completed_at INTEGER, created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()));
CREATE TABLE transcript_segments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    transcript_id INTEGER NOT NULL REFERENCES transcripts(id) ON DELETE CASCADE,
    speaker_id INTEGER, segment_index INTEGER NOT NULL, start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL,
    text TEXT NOT NULL, confidence REAL, language TEXT, created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()), UNIQUE (transcript_id, segment_index));
CREATE TABLE transcript_words (
    id INTEGER PRIMARY KEY AUTOINCREMENT, segment_id INTEGER, word TEXT, word_index INTEGER,
    start_ms INTEGER, end_ms INTEGER, confidence REAL);
CREATE TABLE transcript_deleted_text_ranges (
    id INTEGER PRIMARY KEY AUTOINCREMENT, transcript_id INTEGER NOT NULL, segment_id INTEGER NOT NULL,
    start_offset INTEGER NOT NULL, end_offset INTEGER NOT NULL, text TEXT NOT NULL,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()), updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    UNIQUE (transcript_id, segment_id, start_offset, end_offset));
CREATE TABLE transcript_highlighted_text_ranges (
    id INTEGER PRIMARY KEY AUTOINCREMENT, transcript_id INTEGER NOT NULL, segment_id INTEGER NOT NULL,
    start_offset INTEGER NOT NULL, end_offset INTEGER NOT NULL, text TEXT NOT NULL,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()), updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    UNIQUE (transcript_id, segment_id, start_offset, end_offset));
CREATE TABLE vads (
    id INTEGER PRIMARY KEY,
    media_file_id INTEGER NOT NULL REFERENCES media_files(id) ON DELETE CASCADE,
    transcript_id INTEGER, segment_index INTEGER NOT NULL, start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL,
    confidence REAL, channel_index INTEGER, created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    UNIQUE (media_file_id, segment_index));
CREATE INDEX idx_vads_media_file_id ON vads(media_file_id);
CREATE TABLE shot_actions (shot_id INTEGER, action TEXT);
CREATE TABLE shot_objects (shot_id INTEGER, object TEXT);

INSERT INTO project_spaces (id, name, local_path) VALUES (1, 'w', '/w');
INSERT INTO media_files (id, project_space_id, file_path, file_name, media_type)
    VALUES (10, 1, '/w/a.mp4', 'a.mp4', 'video');
INSERT INTO transcripts (id, project_space_id, media_file_id) VALUES (20, 1, 10);
INSERT INTO transcript_segments (id, transcript_id, segment_index, start_ms, end_ms, text)
    VALUES (7, 20, 0, 0, 900, 'hello world'), (8, 20, 1, 900, 1200, 'quiet');
INSERT INTO transcript_words (id, segment_id, word, word_index, start_ms, end_ms, confidence) VALUES
    (1, 7, 'world', 1, 500, 900, 0.5),
    (2, 7, 'hello', 0, 0, 400, NULL),
    (3, NULL, 'lost', 0, 0, 1, 0.1),
    (4, 99, 'orphan', 0, 0, 1, 0.2);
INSERT INTO transcript_deleted_text_ranges (transcript_id, segment_id, start_offset, end_offset, text)
    VALUES (20, 7, 0, 5, 'hello');
INSERT INTO transcript_highlighted_text_ranges (transcript_id, segment_id, start_offset, end_offset, text)
    VALUES (20, 7, 6, 11, 'world');
INSERT INTO vads (id, media_file_id, transcript_id, segment_index, start_ms, end_ms, confidence, channel_index,
                  created_at)
    VALUES (3, 10, 20, 0, 1500, 2750, 0.8, 1, 1700000000), (4, 10, NULL, 1, 3000, 3000, NULL, NULL, 1700000001);
)sql";

// An older vector database: shots with retired columns and without the
// understanding fields, key-frame vectors of another size, retired tables.
constexpr const char* kLegacyVector = R"sql(
CREATE TABLE shots (
    id INTEGER PRIMARY KEY AUTOINCREMENT, video_id INTEGER NOT NULL, shot_index INTEGER NOT NULL,
    start_pts INTEGER NOT NULL, end_pts INTEGER NOT NULL, start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL,
    description TEXT, visual_json TEXT, tags_text TEXT, camera_angle TEXT, UNIQUE (video_id, shot_index));
INSERT INTO shots (video_id, shot_index, start_pts, end_pts, start_ms, end_ms, description, visual_json, tags_text)
    VALUES (10, 0, 0, 100, 0, 4000, 'old', '{}', 'a b');
CREATE VIRTUAL TABLE keyframe_embeddings USING vec0(embedding float[4]);
INSERT INTO keyframe_embeddings (rowid, embedding) VALUES (1, '[1, 2, 3, 4]');
CREATE TABLE keyframe_embeddings_wemm (x);
CREATE TABLE shot_subjects (x);
CREATE TABLE shot_asr_embeddings (x);
CREATE TABLE media_search_document_embeddings (x);
)sql";

// Gives each test its own folder, builders for old files and the check for a repeated run. Tests
// write a file with plain SQL, migrate it either by opening it as the program would or by calling
// apply_schema_migrations directly, and then read the result over a separate connection.
class MigrationsTest : public DbTest {
 protected:
  // The vec0 module has to be registered before a test builds or reads a file with vector tables.
  // A fatal failure here makes GoogleTest skip the test body.
  void SetUp() override {
    auto st = vec_db::ensure_sqlite_vec_extension_registered();
    ASSERT_TRUE(st.ok()) << st.error();
  }

  // Writes a file that holds just what the script creates, since no migration runs here. For the
  // name "legacy" the path is legacy/.brelvo/legacy.sqlite below the test's folder, and the
  // extension puts it among the files checked on tear-down. The connection ends with this method,
  // so the test starts from a closed file.
  fs::path build(const std::string& name, const char* sql) {
    const fs::path path = dir / name / ".brelvo" / (name + ".sqlite");
    fs::create_directories(path.parent_path());
    auto c = Connection::open(path);
    EXPECT_TRUE(c.ok());
    Status st = c->execute_script(sql);
    EXPECT_TRUE(st.ok()) << (st ? "" : st.error());
    return path;
  }

  // A second run over the migrated file changes nothing at all.
  void expect_second_run_changes_nothing(const fs::path& path) {
    // The file must already have been migrated once. Sequences are part of this snapshot, so a
    // repeated seed insert that adds no row but advances sqlite_sequence would be seen too.
    Connection c = test::open_existing(path);
    const std::string before = test::snapshot(c);
    Status st = apply_schema_migrations(c);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(test::snapshot(c), before);
  }

  // The expected columns come from a database created by the current code, not from a list kept
  // here, so a new column in the schema needs no change in the tests that use this. The result is
  // a set because columns added to an old table land at its end, while a new table has them in
  // declared order.
  std::set<std::string> fresh_columns(const std::string& table) {
    const fs::path path = dir / "fresh" / "db.sqlite";
    // The reference file is made on the first call and reused by later calls in the same test.
    if (!fs::exists(path)) {
      EXPECT_TRUE(open_content_database(path).ok());
    }
    Connection c = test::open_existing(path);
    auto cols = column_names(c, table);
    return {cols.begin(), cols.end()};
  }
};

// One migration function serves both content and vector files, so each file is run through it, and
// neither may pick up changes meant for the other.
TEST_F(MigrationsTest, CurrentFilesAreLeftAsTheyAre) {
  const fs::path content = dir / "c" / "db.sqlite";
  const fs::path vector = dir / "v" / "vec.sqlite";
  ASSERT_TRUE(open_content_database(content).ok());
  ASSERT_TRUE(vec_db::open_vector_database(vector).ok());
  {
    Connection c = test::open_existing(content);
    // The row in vads is already in seconds. If the conversion from milliseconds ran on a current
    // file, 0.5 would turn into 0.0005 and the snapshots would differ. The project and the media
    // file are there for the rows that refer to them.
    ASSERT_TRUE(c.execute_script("INSERT INTO project_spaces (id, name, local_path) VALUES (1, 'w', '/w');"
                                 "INSERT INTO media_files (id, project_space_id, file_path, file_name, media_type) "
                                 "VALUES (10, 1, '/w/a', 'a', 'video');"
                                 "INSERT INTO vads (video_id, segment_index, start_time, end_time) "
                                 "VALUES (10, 0, 0.5, 1.5);")
                    .ok());
  }
  expect_second_run_changes_nothing(content);
  expect_second_run_changes_nothing(vector);
}

// Takes the whole old content file through one opening. In vads, 1500 and 2750 milliseconds become
// 1.5 and 2.75 seconds, while the row with equal ends at 3000 becomes 3.0 to 3.0: an empty span is
// kept, and its missing confidence and channel stay NULL.
TEST_F(MigrationsTest, LegacyContentDatabaseIsBroughtUpToDate) {
  const fs::path path = build("legacy", kLegacyContent);
  auto pool = open_content_database(path);
  ASSERT_TRUE(pool.ok()) << pool.error();
  // The pool is closed first, so what follows is read from the file through a connection of the
  // test's own.
  pool->close();
  Connection c = test::open_existing(path);

  for (const char* table :
       {"media_files", "transcript_segments", "transcript_deleted_text_ranges", "transcript_highlighted_text_ranges"}) {
    // Compared as sets, since these tables gain their columns at the end and need not match the
    // order of a new file.
    auto cols = column_names(c, table);
    EXPECT_EQ(std::set<std::string>(cols.begin(), cols.end()), fresh_columns(table)) << table;
  }
  // Rebuilt from scratch, so in the current column order.
  fresh_columns("vads");
  Connection fresh = test::open_existing(dir / "fresh" / "db.sqlite");
  // Here the lists are compared as they are, order included.
  EXPECT_EQ(column_names(c, "vads"), column_names(fresh, "vads"));
  // The old media_files has no content_type_id, so this reads the foreign key of an added column.
  // A comparison of names alone would miss a column added without its reference. The names "table"
  // and "from" are quoted because they are SQL keywords.
  EXPECT_EQ(scalar(c,
                   "SELECT \"table\" || ':' || on_delete FROM pragma_foreign_key_list('media_files') "
                   "WHERE \"from\" = 'content_type_id'"),
            "content_types:SET NULL");

  // VAD spans: milliseconds became seconds, the media file became video_id.
  EXPECT_EQ(scalar(c,
                   "SELECT group_concat(id || ',' || video_id || ',' || IFNULL(transcript_id, 'NULL') || ',' || "
                   "start_time || ',' || end_time || ',' || IFNULL(confidence, 'NULL') || ',' || "
                   "IFNULL(channel_index, 'NULL') || ',' || created_at || ',' || IFNULL(speaker_id, 'NULL'), ';') "
                   "FROM (SELECT * FROM vads ORDER BY id)"),
            "3,10,20,1.5,2.75,0.8,1,1700000000,NULL;4,10,NULL,3.0,3.0,NULL,NULL,1700000001,NULL");

  // Words folded into their segment, in word order; the rest dropped.
  EXPECT_EQ(scalar(c, "SELECT words_json FROM transcript_segments WHERE id = 7"),
            R"([{"confidence":null,"endMs":400,"id":2,"startMs":0,"word":"hello"},)"
            R"({"confidence":0.5,"endMs":900,"id":1,"startMs":500,"word":"world"}])");
  // Segment 8 has no words, and it keeps NULL instead of getting an empty array. Words 3 and 4
  // name segment NULL and segment 99, neither of which exists, so they show up in no segment.
  EXPECT_EQ(scalar(c, "SELECT words_json FROM transcript_segments WHERE id = 8"), "NULL");
  // Both old segments get an empty JSON array, not NULL; the same column is NULL-free for rows
  // that never had VAD ids.
  EXPECT_EQ(scalar(c, "SELECT group_concat(vad_ids) FROM transcript_segments"), "[],[]");
  // The old range recorded no removal type, so it takes the value for a removal made by the user.
  EXPECT_EQ(scalar(c, "SELECT removal_type FROM transcript_deleted_text_ranges"), "manual");
  // A tag has no such stand-by value: an old highlight stays untagged.
  EXPECT_EQ(scalar(c, "SELECT tag_id FROM transcript_highlighted_text_ranges"), "NULL");
  // Nothing says who set an older segment's speaker: a later recognition
  // run may replace it.
  EXPECT_EQ(scalar(c, "SELECT group_concat(speaker_set_by_hand) FROM transcript_segments"), "0,0");

  // One query checks both directions. The retired tables, the renamed copy of vads and its old
  // index must be gone, and the three current objects must be there. The inner ORDER BY gives the
  // names a fixed order for the comparison.
  EXPECT_EQ(scalar(c,
                   "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE name IN "
                   "('transcript_words', 'vads_legacy', 'shot_actions', 'shot_objects', 'idx_vads_media_file_id', "
                   "'media_file_scenes', 'idx_media_file_scenes_scene_id', 'idx_vads_emotion') ORDER BY name)"),
            "idx_media_file_scenes_scene_id,idx_vads_emotion,media_file_scenes");
  // The old file has no scenes table, so all of these rows are put in during the opening. The
  // number has to follow the seeded list when that list changes.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM scenes"), "57");
  // The foreign keys still hold after the rebuilds.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM pragma_foreign_key_check"), "0");

  expect_second_run_changes_nothing(path);
}

// This vads already has video_id and times in seconds but lacks the speaker and emotion columns,
// so it must be extended without being converted. It is also the only table in the file, which
// means steps for other tables have to cope with their absence.
TEST_F(MigrationsTest, VadSpansOfAMiddleVersionGainTheirColumns) {
  const fs::path path = build("middle", R"sql(
    CREATE TABLE vads (
        id INTEGER PRIMARY KEY, video_id INTEGER NOT NULL, transcript_id INTEGER,
        segment_index INTEGER NOT NULL, start_time REAL NOT NULL, end_time REAL NOT NULL,
        confidence REAL, channel_index INTEGER, created_at INTEGER NOT NULL DEFAULT (unixepoch()));
    INSERT INTO vads (id, video_id, segment_index, start_time, end_time) VALUES (1, 10, 0, 0.5, 1.0);
  )sql");
  Connection c = test::open_existing(path);
  ASSERT_TRUE(apply_schema_migrations(c).ok());
  // The order matters here: the nine old columns keep their places and the six new ones follow.
  EXPECT_THAT(column_names(c, "vads"),
              ElementsAre("id", "video_id", "transcript_id", "segment_index", "start_time", "end_time", "confidence",
                          "channel_index", "created_at", "speaker_id", "emotion", "emotion_confidence", "valence",
                          "arousal", "dominance"));
  // A second division by 1000 would give 0.0005 and 0.001.
  EXPECT_EQ(scalar(c, "SELECT start_time || '-' || end_time FROM vads WHERE id = 1"), "0.5-1.0");
  expect_second_run_changes_nothing(path);
}

// Follows one file through a failed opening, a correction of its data and a successful opening.
// The second opening starts from a half-migrated file, so the steps that had already succeeded
// must accept being met again.
TEST_F(MigrationsTest, FailureInsideTheVadRebuildRollsItBackAndTheNextOpeningRetries) {
  const fs::path path = build("broken", kLegacyContent);
  {
    Connection c = test::open_existing(path);
    // The span now starts at 1500 and ends at 1000. The old table has no check against that, so
    // the update succeeds, and the bad row is first refused when it is copied into the new table
    // as 1.5 to 1.0.
    ASSERT_TRUE(c.execute_script("UPDATE vads SET end_ms = 1000 WHERE id = 3").ok());
  }
  auto first = open_content_database(path);
  ASSERT_FALSE(first.ok());
  // The full message is compared, since its first part shows that the copying of vads failed and
  // not some other step.
  EXPECT_EQ(first.error(), "Failed to migrate legacy vads rows: CHECK constraint failed: end_time >= start_time");
  {
    Connection c = test::open_existing(path);
    // The rebuild is undone as a whole; the steps before it stay applied.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM pragma_table_info('vads') WHERE name = 'start_ms'"), "1");
    // The two names stand for different things. No vads_legacy means the renaming was undone with
    // the rebuild; no transcript_words means that the earlier folding of words was kept.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('vads_legacy', 'transcript_words')"), "0");
    // Puts back the original end, so that 2750 is again later than 1500 and the same rebuild can
    // succeed.
    ASSERT_TRUE(c.execute_script("UPDATE vads SET end_ms = 2750 WHERE id = 3").ok());
  }
  auto second = open_content_database(path);
  ASSERT_TRUE(second.ok()) << second.error();
  second->close();
  Connection c = test::open_existing(path);
  // The row survived the rolled-back attempt and was converted exactly once.
  EXPECT_EQ(scalar(c, "SELECT start_time || '-' || end_time FROM vads WHERE id = 3"), "1.5-2.75");
}

// Covers the three ways an old vector file is treated: shots keeps its row and changes its
// columns, the key-frame vectors are emptied and recreated at the current width, and the retired
// tables are removed.
TEST_F(MigrationsTest, LegacyVectorDatabaseIsBroughtUpToDate) {
  const fs::path path = build("vec", kLegacyVector);
  auto pool = vec_db::open_vector_database(path);
  ASSERT_TRUE(pool.ok()) << pool.error();
  pool->close();
  Connection c = test::open_existing(path);

  // The first seven columns keep their old order and the added ones follow. The retired
  // description, visual_json, tags_text and camera_angle must not appear.
  EXPECT_THAT(
      column_names(c, "shots"),
      ElementsAre("id", "video_id", "shot_index", "start_pts", "end_pts", "start_ms", "end_ms", "segment_source",
                  "asr_text", "is_highlighted", "summary", "scene_primary", "primary_subject_type", "primary_action",
                  "primary_emotion", "people_count", "shot_size", "ocr_text", "schema_version", "visual_model"));
  // The values are joined without separators: "scene", 0, 0, NULL, NULL. The old description 'old'
  // is therefore not carried over into summary.
  EXPECT_EQ(scalar(c,
                   "SELECT segment_source || is_highlighted || people_count || IFNULL(summary, 'NULL') || "
                   "IFNULL(visual_model, 'NULL') FROM shots"),
            "scene00NULLNULL");

  // A vec0 table has its width fixed in its declaration, so going from 4 to 2048 floats takes a
  // new table.
  EXPECT_EQ(scalar(c, "SELECT sql FROM sqlite_master WHERE name = 'keyframe_embeddings'"),
            "CREATE VIRTUAL TABLE keyframe_embeddings USING vec0(embedding float[2048])");
  // The stored vector of 4 floats cannot go into a column of 2048, so it is dropped with the old
  // table.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM keyframe_embeddings"), "0");
  EXPECT_EQ(scalar(c,
                   "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('keyframe_embeddings_wemm', "
                   "'shot_subjects', 'shot_asr_embeddings', 'media_search_document_embeddings')"),
            "0");
  expect_second_run_changes_nothing(path);
}

// The declaration differs from the usual one in case, spaces and line breaks, but its width is
// right. Comparing the texts literally would recreate the table and lose its vectors.
TEST_F(MigrationsTest, KeyFrameVectorsOf2048FloatsStayHoweverTheyAreSpelled) {
  const fs::path path = build("spelled", R"sql(
    CREATE VIRTUAL TABLE keyframe_embeddings USING vec0(
        EMBEDDING   FLOAT[2048]
    );
  )sql");
  Connection c = test::open_existing(path);
  // The vector needs all 2048 values, because vec0 refuses one whose length differs from the
  // declared width.
  std::vector<float> v(2048, 0.25f);
  ASSERT_TRUE(
      c.execute("INSERT INTO keyframe_embeddings (rowid, embedding) VALUES (?1, ?2)", 5, *vec_db::vector_to_json(v))
          .ok());
  // SQLite keeps the declaration as it was written, so a table recreated in the usual spelling
  // would show up as a changed text.
  const std::string sql_before = scalar(c, "SELECT sql FROM sqlite_master WHERE name = 'keyframe_embeddings'");
  ASSERT_TRUE(apply_schema_migrations(c).ok());
  EXPECT_EQ(scalar(c, "SELECT sql FROM sqlite_master WHERE name = 'keyframe_embeddings'"), sql_before);
  // An emptied table would give "<no row>" here.
  EXPECT_EQ(scalar(c, "SELECT rowid FROM keyframe_embeddings"), "5");
}

// The vector schema run on `path`: each row of `table` reads "id model
// width", NULL for what it does not record.
void expect_unknown_models(const fs::path& path, std::string_view table, std::string_view rows) {
  // Opening the file is what migrates it. A failed ASSERT leaves this function only, and the
  // calling test goes on.
  auto pool = vec_db::open_vector_database(path);
  ASSERT_TRUE(pool.ok()) << pool.error();
  pool->close();
  Connection c = test::open_existing(path);
  // A table name cannot be bound as a parameter, so it is formatted into the text; the callers
  // pass literals. The rows are joined in no stated order, which is enough for the one row each
  // caller stores.
  EXPECT_EQ(scalar(c, fmt::format("SELECT group_concat(id || ' ' || IFNULL(embedding_model, 'NULL') || ' ' || "
                                  "IFNULL(embedding_dimension, 'NULL'), ';') FROM {}",
                                  table)),
            rows);
}

// Key frames stored before their vectors named a model keep their rows and
// vectors, and read as made by no known model.
TEST_F(MigrationsTest, OlderKeyFramesGainAnUnknownModel) {
  const fs::path path = build("frames", R"sql(
    CREATE TABLE keyframes (
        id INTEGER PRIMARY KEY AUTOINCREMENT, video_id INTEGER NOT NULL, shot_id INTEGER NOT NULL,
        sample_position TEXT NOT NULL, pts INTEGER NOT NULL, timestamp_ms INTEGER NOT NULL,
        thumbnail_path TEXT NOT NULL, UNIQUE (shot_id, sample_position));
    INSERT INTO keyframes (id, video_id, shot_id, sample_position, pts, timestamp_ms, thumbnail_path)
        VALUES (3, 10, 1, 'middle', 5, 50, '/t.png');
    CREATE VIRTUAL TABLE keyframe_embeddings USING vec0(embedding float[2048]);
  )sql");
  {
    // The vector is added from code, since its JSON text has 2048 numbers. Its rowid 3 is the id
    // of the key frame above, which is how the two tables are matched.
    Connection c = test::open_existing(path);
    ASSERT_TRUE(c.execute("INSERT INTO keyframe_embeddings (rowid, embedding) VALUES (3, ?1)",
                          *vec_db::vector_to_json(std::vector<float>(2048, 0.5f)))
                    .ok());
  }
  expect_unknown_models(path, "keyframes", "3 NULL NULL");
  Connection c = test::open_existing(path);
  // The vector has the current width, so it stays even though its model is unknown.
  EXPECT_EQ(scalar(c, "SELECT rowid FROM keyframe_embeddings"), "3");
  expect_second_run_changes_nothing(path);
}

// Faces stored before their vectors named the model that made them keep
// their rows, and read as made by no known model.
TEST_F(MigrationsTest, OlderFacesGainAnUnknownModel) {
  const fs::path path = build("faces", R"sql(
    CREATE TABLE face_occurrences (
        id INTEGER PRIMARY KEY AUTOINCREMENT, video_id INTEGER NOT NULL, shot_id INTEGER, person_id INTEGER,
        pts INTEGER NOT NULL, timestamp_ms INTEGER NOT NULL, bbox_x REAL NOT NULL, bbox_y REAL NOT NULL,
        bbox_w REAL NOT NULL, bbox_h REAL NOT NULL, detection_score REAL NOT NULL, face_quality REAL, yaw REAL,
        pitch REAL, roll REAL, thumbnail_path TEXT, created_at INTEGER NOT NULL DEFAULT (unixepoch()));
    INSERT INTO face_occurrences (id, video_id, pts, timestamp_ms, bbox_x, bbox_y, bbox_w, bbox_h, detection_score)
        VALUES (4, 10, 5, 50, 0.1, 0.1, 0.2, 0.2, 0.9);
  )sql");
  // Reads as face 4 with neither a model nor a width; inventing either would make the old face
  // look comparable with new ones.
  expect_unknown_models(path, "face_occurrences", "4 NULL NULL");
  expect_second_run_changes_nothing(path);
}

// A file where deleting a speaker left its segments chosen by hand with no
// speaker: those choices go, every other row stays as it was.
TEST_F(MigrationsTest, ChoicesOfDeletedSpeakersAreForgotten) {
  // The four rows cover each pairing of speaker present or absent with chosen by hand or not.
  const fs::path path = build("choices", R"sql(
    CREATE TABLE transcript_segments (
        id INTEGER PRIMARY KEY AUTOINCREMENT, transcript_id INTEGER NOT NULL, speaker_id INTEGER,
        segment_index INTEGER NOT NULL, start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL, text TEXT NOT NULL,
        speaker_set_by_hand INTEGER NOT NULL DEFAULT 0 CHECK (speaker_set_by_hand IN (0, 1)),
        UNIQUE (transcript_id, segment_index));
    INSERT INTO transcript_segments (id, transcript_id, speaker_id, segment_index, start_ms, end_ms, text,
                                     speaker_set_by_hand) VALUES
        (1, 1, NULL, 0, 0, 10, 'a', 1), (2, 1, 5, 1, 10, 20, 'b', 1),
        (3, 1, NULL, 2, 20, 30, 'c', 0), (4, 1, 5, 3, 30, 40, 'd', 0);
  )sql");
  Connection c = test::open_existing(path);
  ASSERT_TRUE(apply_schema_migrations(c).ok());
  // Only row 1, with no speaker and the mark set, changes: its 1 becomes 0. Row 2 keeps its mark
  // because speaker 5 is still there, and rows 3 and 4 had none to lose. The inner ORDER BY keeps
  // the four results in the order of the ids.
  EXPECT_EQ(scalar(c,
                   "SELECT group_concat(IFNULL(speaker_id, '-') || ':' || speaker_set_by_hand, ' ') FROM (SELECT * "
                   "FROM transcript_segments ORDER BY id)"),
            "-:0 5:1 -:0 5:0");
  expect_second_run_changes_nothing(path);
}

TEST_F(MigrationsTest, UnreadableLegacyWordsAreSkipped) {
  // The columns of transcript_words have no declared types, so SQLite stores each value as given:
  // 'soon' stays text, x'00' stays a blob and 1 stays an integer.
  const fs::path path = build("words", R"sql(
    CREATE TABLE transcript_segments (id INTEGER PRIMARY KEY, text TEXT);
    INSERT INTO transcript_segments VALUES (1, 'a b');
    CREATE TABLE transcript_words (id, segment_id, word, word_index, start_ms, end_ms, confidence);
    INSERT INTO transcript_words VALUES
        (1, 1, 'a', 0, NULL, 10, 1),
        (2, 1, 'b', 1, 'soon', 20, 0.5),
        (3, 1, x'00', 2, 30, 40, 0.5),
        (4, 1, NULL, 3, 50, 60, 'high');
  )sql");
  Connection c = test::open_existing(path);
  // Bad words must not fail the migration, or the file could not be brought up to date at all.
  Status st = apply_schema_migrations(c);
  ASSERT_TRUE(st.ok()) << st.error();
  // A missing value is filled in, while one of the wrong type costs the word or the field. Word 1
  // has no start and gets 0, and its confidence 1 is written as 1.0. Word 2 is dropped for the
  // start 'soon' and word 3 for its blob. Word 4 stays with an empty text, and its confidence
  // 'high' becomes null.
  EXPECT_EQ(scalar(c, "SELECT words_json FROM transcript_segments"),
            R"([{"confidence":1.0,"endMs":10,"id":1,"startMs":0,"word":"a"},)"
            R"({"confidence":null,"endMs":60,"id":4,"startMs":50,"word":""}])");
}

}  // namespace
}  // namespace brelvo::db
