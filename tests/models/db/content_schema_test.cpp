// The content schema on fresh and existing files: catalogue, seeds,
// cascades and checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db_fixture.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"

namespace brelvo::db {
namespace {

using test::column_names;
using test::DbTest;
using test::scalar;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Splits on spaces. For "id code" the first pass finds the space at 2, stores "id" and moves to 3;
// the second finds none, takes the end at 7, stores "code" and moves to 8, which ends the loop.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    // With a leading or doubled space j equals i, and no empty word is stored. The column lists
    // below rely on this where a string literal ends in a space and continues on the next line.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Table name to its columns, separated by spaces and in the order the table holds them. The map
// sorts by table name, so entries may be written in any order here, but the words inside an entry
// may not be reordered. A schema change that adds a table or a column needs the same change here.
const std::map<std::string, std::string>& expected_content_columns() {
  static const std::map<std::string, std::string> kColumns = {
      {"project_spaces", "id name local_path description cover_image_path color is_archived created_at updated_at"},
      {"content_types", "id code"},
      {"categories", "id code name_zh"},
      {"scenes", "id code name_zh description_zh"},
      {"media_files",
       "id project_space_id file_path file_name file_extension media_type mime_type file_size_bytes duration_ms "
       "proxy_video_path summary content_type_id checksum_sha256 import_source imported_at created_at updated_at"},
      {"media_file_categories", "media_file_id category_id"},
      {"media_file_scenes", "media_file_id scene_id"},
      {"media_file_metadata", "id media_file_id metadata_key metadata_value value_type created_at updated_at"},
      {"shot_understandings", "id shot_id result_json created_at updated_at"},
      {"transcripts",
       "id project_space_id media_file_id language task_type engine_name engine_version status plain_text "
       "raw_result_json started_at completed_at created_at updated_at"},
      {"transcript_segments",
       "id transcript_id speaker_id segment_index start_ms end_ms text words_json vad_ids confidence language "
       "created_at updated_at speaker_set_by_hand"},
      {"transcript_deleted_text_ranges",
       "id transcript_id segment_id start_offset end_offset text removal_type created_at updated_at"},
      {"transcript_deleted_gaps", "id transcript_id gap_key created_at updated_at"},
      {"transcript_highlighted_text_ranges",
       "id transcript_id segment_id tag_id start_offset end_offset text created_at updated_at"},
      {"transcript_timeline_region_times",
       "id transcript_id region_type region_id start_ms end_ms created_at updated_at"},
      {"vads",
       "id video_id transcript_id segment_index start_time end_time speaker_id confidence channel_index emotion "
       "emotion_confidence valence arousal dominance created_at"},
      {"tags", "id project_space_id name color description created_at updated_at"},
      {"speakers",
       "id project_space_id display_name speaker_code face_image_path face_embedding_json voice_profile_json notes "
       "created_at updated_at"},
      {"audio_events",
       "id media_file_id transcript_id event_type label start_ms end_ms confidence payload_json created_at "
       "updated_at"},
      {"soundevents", "id video_id start_time end_time event_id event_index label confidence created_at"},
      {"sound_event_labels", "model_index audioset_id english_name chinese_name category threshold searchable enabled"},
      {"highlights",
       "id video_id start_time end_time score highlight_type title reason content_score emotion_score audio_score "
       "visual_score novelty_score context_score social_score reaction_score source selected created_at "
       "updated_at"},
      {"operation_logs",
       "id project_space_id media_file_id transcript_id action actor level message payload_json created_at"},
      {"task_executions",
       "id project_space_id media_file_id task_type status engine_name parameters_json result_json error_message "
       "progress queued_at started_at completed_at created_at updated_at"},
      {"data_statistics",
       "id project_space_id media_file_id stat_scope stat_name stat_value stat_unit bucket_date payload_json "
       "created_at updated_at"},
  };
  return kColumns;
}

// Index name to "table(columns)", compared as exact text with what the file reports. Column order
// and a DESC are therefore part of the expectation, and an index that the schema gains must be
// added here too.
const std::map<std::string, std::string>& expected_content_indexes() {
  static const std::map<std::string, std::string> kIndexes = {
      {"idx_highlights_video_score", "highlights(video_id, score DESC, start_time)"},
      {"idx_media_files_project_space_id", "media_files(project_space_id)"},
      {"idx_media_file_metadata_media_file_id", "media_file_metadata(media_file_id)"},
      {"idx_transcripts_media_file_id", "transcripts(media_file_id)"},
      // The latest transcript of a file without reading its rows (their
      // plain text runs over many pages).
      {"idx_transcripts_media_file_latest", "transcripts(media_file_id, updated_at, id)"},
      {"idx_transcripts_project_space_id", "transcripts(project_space_id)"},
      {"idx_transcript_segments_transcript_id", "transcript_segments(transcript_id)"},
      {"idx_transcript_segments_speaker_id", "transcript_segments(speaker_id)"},
      {"idx_transcript_deleted_text_ranges_transcript_id", "transcript_deleted_text_ranges(transcript_id)"},
      {"idx_transcript_deleted_text_ranges_segment_id", "transcript_deleted_text_ranges(segment_id)"},
      {"idx_transcript_deleted_gaps_transcript_id", "transcript_deleted_gaps(transcript_id)"},
      {"idx_transcript_highlighted_text_ranges_transcript_id", "transcript_highlighted_text_ranges(transcript_id)"},
      {"idx_transcript_highlighted_text_ranges_segment_id", "transcript_highlighted_text_ranges(segment_id)"},
      {"idx_tags_project_space_id", "tags(project_space_id)"},
      {"idx_speakers_project_space_id", "speakers(project_space_id)"},
      {"idx_audio_events_media_file_id", "audio_events(media_file_id)"},
      {"idx_soundevents_video_id_time", "soundevents(video_id, start_time, end_time)"},
      {"idx_soundevents_label", "soundevents(label)"},
      {"idx_sound_event_labels_category", "sound_event_labels(category)"},
      {"idx_sound_event_labels_enabled_searchable", "sound_event_labels(enabled, searchable)"},
      {"idx_operation_logs_project_space_id", "operation_logs(project_space_id)"},
      {"idx_operation_logs_created_at", "operation_logs(created_at)"},
      {"idx_task_executions_status", "task_executions(status)"},
      {"idx_task_executions_project_space_id", "task_executions(project_space_id)"},
      {"idx_data_statistics_scope_name", "data_statistics(stat_scope, stat_name)"},
      // Added by the migrations.
      {"idx_media_files_content_type_id", "media_files(content_type_id)"},
      {"idx_media_file_categories_category_id", "media_file_categories(category_id)"},
      {"idx_media_file_scenes_scene_id", "media_file_scenes(scene_id)"},
      {"idx_vads_video_id", "vads(video_id)"},
      {"idx_vads_speaker_id", "vads(speaker_id)"},
      {"idx_vads_emotion", "vads(emotion)"},
  };
  return kIndexes;
}

// Each test works on a content database of its own, reached through the path below. Tests first
// call open_fresh and then, where they need rows, populate.
class ContentSchemaTest : public DbTest {
 protected:
  // The file lies two folders below dir, so opening it for the first time also has to create those
  // folders.
  std::filesystem::path db_path() const { return dir / "workspace" / ".brelvo" / "db.sqlite"; }

  // Runs the real opener once for its effect on the file, then lets that pool go and returns a
  // separate plain connection. The check on the pool is an EXPECT because a fatal assertion cannot
  // be used in a function that returns a value. If a test has put a file at the path beforehand,
  // the opener works on that file instead of a new one.
  Connection open_fresh() {
    auto pool = open_content_database(db_path());
    EXPECT_TRUE(pool.ok()) << (pool ? "" : pool.error());
    return test::open_existing(db_path());
  }

  // A media file with one of every dependent row; returns its id.
  void populate(Connection& c) {
    // Parents come before their children, because the foreign keys are checked as each statement
    // runs. The ids are fixed since the tests refer to them: media file 10, transcript 20, segment
    // 30, speaker 5, tag 3. Category 1 and scene 1 are not inserted here but come from the seeds,
    // so the content schema must have run first. The two link tables are filled without a column
    // list and so depend on their column order.
    const char* sql = R"sql(
      INSERT INTO project_spaces (id, name, local_path) VALUES (1, 'w', '/w');
      INSERT INTO media_files (id, project_space_id, file_path, file_name, media_type)
        VALUES (10, 1, '/w/a.mp4', 'a.mp4', 'video');
      INSERT INTO media_file_metadata (media_file_id, metadata_key, metadata_value) VALUES (10, 'k', 'v');
      INSERT INTO media_file_categories VALUES (10, 1);
      INSERT INTO media_file_scenes VALUES (10, 1);
      INSERT INTO speakers (id, project_space_id, display_name) VALUES (5, 1, 'Ann');
      INSERT INTO tags (id, project_space_id, name) VALUES (3, 1, 'tag');
      INSERT INTO transcripts (id, project_space_id, media_file_id) VALUES (20, 1, 10);
      INSERT INTO transcript_segments (id, transcript_id, speaker_id, segment_index, start_ms, end_ms, text)
        VALUES (30, 20, 5, 0, 0, 1000, 'hello');
      INSERT INTO transcript_deleted_text_ranges (transcript_id, segment_id, start_offset, end_offset, text)
        VALUES (20, 30, 0, 2, 'he');
      INSERT INTO transcript_highlighted_text_ranges (transcript_id, segment_id, tag_id, start_offset, end_offset, text)
        VALUES (20, 30, 3, 2, 4, 'll');
      INSERT INTO transcript_deleted_gaps (transcript_id, gap_key) VALUES (20, 'g');
      INSERT INTO transcript_timeline_region_times (transcript_id, region_type, region_id, start_ms, end_ms)
        VALUES (20, 'deleted', 'r', 0, 10);
      INSERT INTO vads (id, video_id, transcript_id, segment_index, start_time, end_time, speaker_id)
        VALUES (40, 10, 20, 0, 0.0, 1.0, 5);
      INSERT INTO audio_events (media_file_id, transcript_id, event_type, label, start_ms, end_ms)
        VALUES (10, 20, 'e', 'l', 0, 5);
      INSERT INTO soundevents (video_id, start_time, end_time, event_id, event_index, label, confidence)
        VALUES (10, 0.0, 1.0, '/m/x', 1, 'x', 0.9);
      INSERT INTO highlights (video_id, start_time, end_time, score, highlight_type) VALUES (10, 0.0, 1.0, 0.5, 'h');
      INSERT INTO data_statistics (project_space_id, media_file_id, stat_scope, stat_name, stat_value)
        VALUES (1, 10, 's', 'n', 1.0);
      INSERT INTO operation_logs (project_space_id, media_file_id, transcript_id, action, message)
        VALUES (1, 10, 20, 'a', 'm');
      INSERT INTO task_executions (project_space_id, media_file_id, task_type) VALUES (1, 10, 't');
    )sql";
    // A fatal failure leaves this helper, not the test that called it, so the message with the
    // SQLite error is the first one to read when later checks fail as well.
    ASSERT_TRUE(c.execute_script(sql).ok()) << c.last_error();
  }
};

// Compares the catalogue of a new file with the two maps above in both directions, so anything
// missing and anything extra fails.
TEST_F(ContentSchemaTest, FreshFileHasEveryTableColumnAndIndex) {
  Connection c = open_fresh();
  ASSERT_TRUE(std::filesystem::is_regular_file(db_path()));

  std::vector<std::string> expected_tables;
  // The map yields the names in byte order and the matcher compares by position, so table_names
  // has to use the same order. An example is "media_file_categories" before "media_files", because
  // the underscore sorts before the letter s.
  for (const auto& [table, columns] : expected_content_columns()) expected_tables.push_back(table);
  // Guards the expected list itself. A map silently drops a second entry with the same key, which
  // would show up here as 24.
  EXPECT_EQ(expected_tables.size(), 25u);
  EXPECT_THAT(test::table_names(c), ElementsAreArray(expected_tables));
  for (const auto& [table, columns] : expected_content_columns()) {
    // This match is by position too, so a new column belongs in the list at the place where the
    // table holds it.
    EXPECT_THAT(column_names(c, table), ElementsAreArray(words(columns))) << table;
  }
  EXPECT_EQ(test::index_definitions(c), expected_content_indexes());
  // With no triggers in the file, nothing in the database renews updated_at when a row changes.
  // Code that updates a row has to set it.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"), "0");
}

// Seed ids follow from the order of insertion, which these checks pin at both ends of a list: of
// the 18 content types the first code has id 1 and the last has 18. Adding a seed anywhere but at
// the end would shift the ids behind it in new files, while files that already exist keep theirs.
TEST_F(ContentSchemaTest, SeedsHaveIdsInTheirOrder) {
  Connection c = open_fresh();
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM content_types"), "18");
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM categories"), "26");
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM scenes"), "57");
  EXPECT_EQ(scalar(c, "SELECT id FROM content_types WHERE code = 'talking_head'"), "1");
  EXPECT_EQ(scalar(c, "SELECT id FROM content_types WHERE code = 'other'"), "18");
  // The id and the name are joined into one text, so a single comparison covers both.
  EXPECT_EQ(scalar(c, "SELECT id || name_zh FROM categories WHERE code = 'event'"), "26活动");
  EXPECT_EQ(scalar(c, "SELECT id FROM scenes WHERE code = 'unknown'"), "57");
  // A row from the middle of the list catches a swap or an insertion that the first and last rows
  // would not show.
  EXPECT_EQ(scalar(c, "SELECT id FROM scenes WHERE code = 'vehicle_interior'"), "28");
  EXPECT_EQ(scalar(c, "SELECT name_zh || '|' || description_zh FROM scenes WHERE code = 'studio'"),
            "摄影棚/演播室|摄影棚、直播间、演播厅");
  EXPECT_EQ(scalar(c, "SELECT name_zh || '|' || description_zh FROM scenes WHERE code = 'screen'"),
            "屏幕内容|录屏、PPT、网页等");
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM scenes WHERE name_zh = '' OR description_zh = ''"), "0");
}

// Two situations are covered: seeding a file that already has some of the codes, and running the
// whole script again on a file in use.
TEST_F(ContentSchemaTest, RerunningTheScriptKeepsRowsAndSeedIds) {
  // An older file that already holds a few seed codes, one with its own text.
  std::filesystem::create_directories(db_path().parent_path());
  {
    // This connection lives in its own block, so it is closed before open_fresh opens the same
    // file.
    auto c = Connection::open(db_path());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->execute_script("CREATE TABLE categories (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                  "code TEXT NOT NULL UNIQUE, name_zh TEXT NOT NULL);"
                                  "INSERT INTO categories (code, name_zh) VALUES ('music', 'my music');")
                    .ok());
  }
  Connection c = open_fresh();
  // The row that was there first keeps both its id and its own text; the seed with the same code
  // must neither replace nor update it.
  EXPECT_EQ(scalar(c, "SELECT id || name_zh FROM categories WHERE code = 'music'"), "1my music");
  // The total is still 26, so 25 seeds were added around the existing row and the code "music" was
  // not stored twice.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM categories"), "26");
  // The skipped seed uses up no id: after the existing row with id 1, the first seed that is
  // really inserted gets 2.
  EXPECT_EQ(scalar(c, "SELECT id FROM categories WHERE code = 'business'"), "2");

  populate(c);
  // Taken after populate, so that the second run meets rows of a workspace in use and not just the
  // seeds.
  const std::string before = test::snapshot(c, false);
  // The script is executed directly on the connection. Going through the opener again would prove
  // nothing, because it skips a schema text that has already run on this file in this process.
  ASSERT_TRUE(c.execute_script(content_schema_sql()).ok()) << c.last_error();
  EXPECT_EQ(test::snapshot(c, false), before);
}

// Removing a media file takes along what describes it, while the records of work done on it stay
// and lose their reference.
TEST_F(ContentSchemaTest, DeletingAMediaFileCascades) {
  Connection c = open_fresh();
  populate(c);
  // SQLite acts on foreign keys per connection and only where they are switched on, so the result
  // also depends on open_existing returning such a connection.
  ASSERT_TRUE(c.execute("DELETE FROM media_files WHERE id = ?1", 10).ok());
  // populate put a row into every table in this list, which is what gives the zero its meaning. A
  // table added here needs a row there, or its check passes without testing anything. Segments,
  // ranges, gaps and region times hang on the transcript, so for them the deletion has to travel
  // two steps: media file, transcript, row.
  for (const char* table :
       {"media_file_metadata", "media_file_categories", "media_file_scenes", "transcripts", "transcript_segments",
        "transcript_deleted_text_ranges", "transcript_highlighted_text_ranges", "transcript_deleted_gaps",
        "transcript_timeline_region_times", "vads", "audio_events", "soundevents", "highlights", "data_statistics"}) {
    EXPECT_EQ(scalar(c, std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  // Each test for NULL yields 1, and joining them gives "11". A result of "10" would mean that the
  // log row still names the deleted transcript.
  EXPECT_EQ(scalar(c, "SELECT (media_file_id IS NULL) || (transcript_id IS NULL) FROM operation_logs"), "11");
  // scalar returns a database NULL as the text "NULL", so this shows that the task row is still
  // there with its reference cleared.
  EXPECT_EQ(scalar(c, "SELECT media_file_id FROM task_executions"), "NULL");
  // Speakers belong to the project space and are shared by its files, so they outlive any one of
  // them.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM speakers"), "1");
}

// The order of the three deletions matters. Speaker and tag go first, while the segment and the
// highlighted range that refer to them still exist; once the transcript is gone there would be no
// such rows left to look at.
TEST_F(ContentSchemaTest, DeletingATranscriptOrASpeaker) {
  Connection c = open_fresh();
  populate(c);
  ASSERT_TRUE(c.execute("DELETE FROM speakers WHERE id = ?1", 5).ok());
  // Losing a speaker must not lose spoken text: the segment stays and merely becomes unassigned.
  EXPECT_EQ(scalar(c, "SELECT speaker_id FROM transcript_segments"), "NULL");
  EXPECT_EQ(scalar(c, "SELECT speaker_id FROM vads"), "NULL");

  ASSERT_TRUE(c.execute("DELETE FROM tags WHERE id = ?1", 3).ok());
  // The highlighted range survives its tag in the same way.
  EXPECT_EQ(scalar(c, "SELECT tag_id FROM transcript_highlighted_text_ranges"), "NULL");

  ASSERT_TRUE(c.execute("DELETE FROM transcripts WHERE id = ?1", 20).ok());
  // These tables have no meaning without their transcript, so their rows are deleted with it.
  for (const char* table :
       {"transcript_segments", "transcript_deleted_text_ranges", "transcript_highlighted_text_ranges",
        "transcript_deleted_gaps", "transcript_timeline_region_times"}) {
    EXPECT_EQ(scalar(c, std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  // Unlike the tables above, these rows also belong to the media file, which still exists. They
  // are kept and just lose the link to the transcript.
  EXPECT_EQ(scalar(c, "SELECT transcript_id FROM vads"), "NULL");
  EXPECT_EQ(scalar(c, "SELECT transcript_id FROM audio_events"), "NULL");
  EXPECT_EQ(scalar(c, "SELECT transcript_id FROM operation_logs"), "NULL");
}

// Tries single rows against the constraints of the schema. Only success or failure is compared,
// not the message, so a refused row should be wrong in one respect alone; otherwise it could be
// refused for a reason other than the one it stands for.
TEST_F(ContentSchemaTest, ChecksRejectBadRows) {
  Connection c = open_fresh();
  populate(c);
  struct Case {
    const char* sql;
    bool accepted;
  };
  // The accepted rows mark where a limit lies. vad_ids must be a JSON array: '{}' is valid JSON
  // and still refused, '[1, 2]' passes. A vad may start and end at 1.0, whereas a sound event or a
  // highlight of zero length is refused. Segments and vads each use a new segment_index, as
  // populate took 0, so a duplicate cannot be the cause of a refusal. The last row names project
  // space 99, which does not exist.
  const Case cases[] = {
      {"INSERT INTO transcript_segments (transcript_id, segment_index, start_ms, end_ms, text, vad_ids) "
       "VALUES (20, 1, 0, 1, 't', '{}')",
       false},
      {"INSERT INTO transcript_segments (transcript_id, segment_index, start_ms, end_ms, text, vad_ids) "
       "VALUES (20, 2, 0, 1, 't', 'not json')",
       false},
      {"INSERT INTO transcript_segments (transcript_id, segment_index, start_ms, end_ms, text, vad_ids) "
       "VALUES (20, 3, 0, 1, 't', '[1, 2]')",
       true},
      {"INSERT INTO vads (video_id, segment_index, start_time, end_time) VALUES (10, 1, 2.0, 1.0)", false},
      {"INSERT INTO vads (video_id, segment_index, start_time, end_time) VALUES (10, 2, 1.0, 1.0)", true},
      {"INSERT INTO vads (video_id, segment_index, start_time, end_time, confidence) VALUES (10, 3, 0, 1, 1.5)", false},
      {"INSERT INTO vads (video_id, segment_index, start_time, end_time, emotion_confidence) "
       "VALUES (10, 4, 0, 1, -0.1)",
       false},
      {"INSERT INTO soundevents (video_id, start_time, end_time, event_id, event_index, label, confidence) "
       "VALUES (10, 1.0, 1.0, 'e', 0, 'l', 0.5)",
       false},
      {"INSERT INTO highlights (video_id, start_time, end_time, score, highlight_type) VALUES (10, 1, 1, 0.5, 'h')",
       false},
      {"INSERT INTO highlights (video_id, start_time, end_time, score, highlight_type) VALUES (10, 1, 2, 1.5, 'h')",
       false},
      {"INSERT INTO transcript_deleted_text_ranges (transcript_id, segment_id, start_offset, end_offset, text, "
       "removal_type) VALUES (20, 30, 5, 6, 'x', 'other')",
       false},
      {"INSERT INTO transcript_timeline_region_times (transcript_id, region_type, region_id, start_ms, end_ms) "
       "VALUES (20, 'other', 'q', 0, 1)",
       false},
      {"INSERT INTO shot_understandings (shot_id, result_json) VALUES (1, '{bad')", false},
      {"INSERT INTO sound_event_labels (model_index, audioset_id, english_name, chinese_name, category) "
       "VALUES (0, '/m/0', 'a', 'b', 'weather')",
       false},
      {"INSERT INTO media_files (project_space_id, file_path, file_name, media_type) VALUES (99, '/x', 'x', 'v')",
       false},
  };
  for (const Case& tc : cases) {
    // All cases share one connection, so an accepted row is still in the file when the next case
    // runs.
    EXPECT_EQ(c.execute_script(tc.sql).ok(), tc.accepted) << tc.sql;
  }
  // populate does not name vad_ids, so this reads the column's default: an empty array and not
  // NULL. The id is needed because the accepted case above added a second segment.
  EXPECT_EQ(scalar(c, "SELECT vad_ids FROM transcript_segments WHERE id = 30"), "[]");
}

// Follows task rows from their defaults to the removal of their project space. A task may exist
// without a project space, but if it names one, that one must exist.
TEST_F(ContentSchemaTest, TaskExecutionRows) {
  Connection c = open_fresh();
  ASSERT_TRUE(c.execute_script("INSERT INTO project_spaces (id, name, local_path) VALUES (1, 'w', '/w')").ok());
  ASSERT_TRUE(c.execute("INSERT INTO task_executions (task_type) VALUES (?1)", "index").ok());
  // Joining anything with NULL gives NULL in SQL, so without IFNULL the whole text would be lost.
  // A new task is pending, with no progress and no start time, which is different from a progress
  // of 0.
  EXPECT_EQ(scalar(c,
                   "SELECT status || '|' || IFNULL(progress, 'NULL') || '|' || IFNULL(started_at, 'NULL') "
                   "FROM task_executions"),
            "pending|NULL|NULL");
  // The timestamps are Unix seconds. The margin of 60 allows for a slow run, and the whole
  // condition comes back as 1 when both parts hold.
  EXPECT_EQ(scalar(c, "SELECT abs(created_at - unixepoch()) < 60 AND created_at = updated_at FROM task_executions"),
            "1");
  // There is a project space 1 but no 2, so the foreign key refuses this row.
  EXPECT_FALSE(c.execute("INSERT INTO task_executions (task_type, project_space_id) VALUES (?1, ?2)", "x", 2).ok());
  ASSERT_TRUE(c.execute("INSERT INTO task_executions (task_type, project_space_id) VALUES (?1, ?2)", "x", 1).ok());
  // Archiving changes a column and removes nothing, so the task keeps its project space.
  ASSERT_TRUE(c.execute_script("UPDATE project_spaces SET is_archived = 1").ok());
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM task_executions WHERE project_space_id = 1"), "1");
  ASSERT_TRUE(c.execute_script("DELETE FROM project_spaces").ok());
  // Two rows are counted: the "index" task, which never had a project space, and the "x" task,
  // whose reference was cleared by the deletion. The refused insert left nothing behind.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM task_executions WHERE project_space_id IS NULL"), "2");
}

}  // namespace
}  // namespace brelvo::db
