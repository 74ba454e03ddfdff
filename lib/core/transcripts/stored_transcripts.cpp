/*
 * Reads the latest transcript of a media file out of a workspace database and hands it on as a
 * record or as JSON text. load_transcript does the reading for both forms: the head row, then
 * speakers and segments over one connection, then the marks; the word lists stay as raw text.
 * query_stored_transcript parses the word lists, while query_stored_transcript_json copies the
 * ones that can go out unchanged. load_from_workspace wraps either query for callers that have
 * only a workspace id and a path, opening a pool for the one call.
 */
#include "core/transcripts/stored_transcripts.hpp"

#include <system_error>

#include <fmt/core.h>

#include "common/text.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"
#include "models/db/sqlite.hpp"
#include "models/transcript_marks/transcript_marks.hpp"
#include "models/transcripts/transcription_values.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::transcripts {

using workspace::WorkspaceFile;

namespace fs = std::filesystem;

namespace {

// load_transcript and query_segment_ids_for_media_path read these columns by position, so a new
// column belongs at the end. The id as second sort key settles ties between transcripts with the
// same updated_at, and LIMIT 1 means the row callbacks run at most once.
constexpr const char* kTranscriptRow =
    "\n        SELECT\n            t.id AS transcript_id,\n            t.media_file_id AS media_file_id,\n"
    "            t.language AS language,\n            t.status AS status,\n            t.plain_text AS plain_text,\n"
    "            t.updated_at AS updated_at\n        FROM transcripts t\n        INNER JOIN media_files mf\n"
    "            ON mf.id = t.media_file_id\n        WHERE mf.file_path = ?\n"
    "          AND t.task_type = 'transcription'\n        ORDER BY t.updated_at DESC, t.id DESC\n        LIMIT 1\n"
    "        ";
// Speakers are reached through the segments, so one that no segment of this transcript uses is
// left out, and DISTINCT folds the many segments of a speaker into one row. The id orders names
// that are equal apart from case.
constexpr const char* kSpeakers =
    "\n        SELECT DISTINCT s.id, s.display_name\n        FROM speakers s\n        INNER JOIN transcript_segments "
    "ts\n"
    "            ON ts.speaker_id = s.id\n        WHERE ts.transcript_id = ?\n"
    "        ORDER BY s.display_name COLLATE NOCASE ASC, s.id ASC\n        ";
// The LEFT JOIN keeps segments that have no speaker; an inner join would drop their text.
// map_segment reads the columns by position, 0 to 8.
constexpr const char* kSegments =
    "\n        SELECT\n            ts.id,\n            ts.segment_index,\n            ts.speaker_id,\n"
    "            s.display_name AS speaker_name,\n            ts.start_ms,\n            ts.end_ms,\n            "
    "ts.text\n"
    "            , ts.words_json, ts.speaker_set_by_hand\n        FROM transcript_segments ts\n        LEFT JOIN speakers s\n"
    "            ON s.id = ts.speaker_id\n        WHERE ts.transcript_id = ?\n"
    "        ORDER BY ts.segment_index ASC, ts.id ASC\n        ";
// Filter and order have to stay the same as in kTranscriptRow, or the id found here could belong
// to another transcript than the one the loaders return.
constexpr const char* kTranscriptId =
    "\n        SELECT t.id\n        FROM transcripts t\n        INNER JOIN media_files mf\n"
    "            ON mf.id = t.media_file_id\n        WHERE mf.file_path = ?\n"
    "          AND t.task_type = 'transcription'\n        ORDER BY t.updated_at DESC, t.id DESC\n        LIMIT 1\n"
    "        ";

// A segment row with its stored words as stored.
struct SegmentRow {
  models::transcripts::StoredTranscriptSegment segment;  // without words
  std::optional<std::string> words_json;
};

Result<SegmentRow> map_segment(const db::Row& row) {
  SegmentRow out;
  models::transcripts::StoredTranscriptSegment& s = out.segment;
  BRELVO_TRY(s.id, models::transcripts::to_i32(row.i64(0), "transcript_segment.id"));
  s.segment_index = row.get<std::int32_t>(1);
  // Unlike the segment id and the times, whose overflow fails the whole load, a speaker id that
  // does not fit is dropped: the segment is kept without speaker_id, and speaker_name is still
  // filled from the join.
  if (auto speaker = row.opt_i64(2); speaker && *speaker >= INT32_MIN && *speaker <= INT32_MAX) {
    s.speaker_id = static_cast<std::int32_t>(*speaker);
  }
  s.speaker_name = row.opt_text(3);
  BRELVO_TRY(s.start_ms, models::transcripts::to_i32(row.i64(4), "transcript_segment.start_ms"));
  BRELVO_TRY(s.end_ms, models::transcripts::to_i32(row.i64(5), "transcript_segment.end_ms"));
  s.text = row.text(6);
  if (!row.is_null(7)) out.words_json = row.text(7);
  s.speaker_set_by_hand = row.i64(8) != 0;
  return out;
}

// The stored words read (none for text that does not read, or an empty
// list) and kept in step with the segment text.
void read_words(SegmentRow& row) {
  models::transcripts::StoredTranscriptSegment& s = row.segment;
  if (row.words_json) {
    const std::string_view stored = *row.words_json;
    // The reader for the writer's own form goes first; the general JSON reader runs only when that
    // one refuses the text. An empty list from either leaves words unset. stored is a view into
    // row.words_json, which therefore must not change here.
    if (auto written = models::transcripts::read_written_stored_words(stored)) {
      if (!written->empty()) s.words = std::move(*written);
    } else if (auto words = json::read_record<std::vector<models::transcripts::StoredTranscriptWord>>(stored); words && !words->empty()) {
      s.words = std::move(*words);
    }
  }
  sync_stored_words(s);
}

// The rows of a media file's latest transcript, as stored.
struct LoadedTranscript {
  std::int64_t id = 0, media_file_id = 0, updated_at = 0;
  std::optional<std::string> language;
  std::string status, plain_text;
  std::vector<models::transcripts::StoredSpeakerRecord> speakers;
  std::vector<SegmentRow> segments;  // marks attached
};

Result<std::optional<LoadedTranscript>> load_transcript(const db::Pool& pool, const WorkspaceFile& media);

// The record's head fields, speakers and no segments.
Result<models::transcripts::StoredTranscriptRecord> record_head(const LoadedTranscript& t) {
  models::transcripts::StoredTranscriptRecord record;
  BRELVO_TRY(record.transcript_id, models::transcripts::to_i32(t.id, "transcript_id"));
  BRELVO_TRY(record.media_file_id, models::transcripts::to_i32(t.media_file_id, "media_file_id"));
  record.language = t.language;
  record.status = t.status;
  record.plain_text = t.plain_text;
  BRELVO_TRY(record.updated_at, models::transcripts::to_i32(t.updated_at, "updated_at"));
  record.speakers = t.speakers;
  return record;
}

}  // namespace

// The schema step comes first, so the pool opens on a database that already has its tables. With a
// single connection, code that holds it while calling something that takes the pool leaves nothing
// for that call.
Result<db::Pool> open_workspace_pool(const fs::path& database, std::string_view schema) {
  BRELVO_CHECK(db::open_database_with_schema(database, schema));
  db::PoolOptions options = db::single_connection_pool_options();
  options.test_before_acquire = true;
  auto pool = db::Pool::open(database, options);
  if (!pool) return err(fmt::format("Failed to open SQLite pool {}: {}", database.string(), pool.error()));
  return pool;
}

Result<std::map<std::int32_t, std::vector<models::transcripts::TranscriptTextRangeRecord>>> load_segment_text_marks(
    const db::Pool& pool, std::string_view kind, std::int64_t transcript_id) {
  std::string_view table;
  if (kind == "highlighted") {
    table = models::transcript_marks::kHighlightedTextRangesTable;
  } else if (kind == "deleted") {
    table = models::transcript_marks::kDeletedTextRangesTable;
  } else {
    return err(fmt::format("Unsupported transcript mark type: {}", kind));
  }
  BRELVO_TRY(auto marks, models::transcript_marks::load_transcript_marks(pool, table, transcript_id));
  std::map<std::int32_t, std::vector<models::transcripts::TranscriptTextRangeRecord>> out;
  // Marks keep the order in which they were loaded within each segment. A segment without marks
  // has no entry, so callers look it up with find.
  for (models::transcripts::TranscriptTextRangeRecord& mark : marks) out[mark.segment_id].push_back(std::move(mark));
  return out;
}

namespace {

Result<std::optional<LoadedTranscript>> load_transcript(const db::Pool& pool, const WorkspaceFile& media) {
  const std::string& key = media.key();
  std::optional<LoadedTranscript> head;
  {
    // The scope returns the connection before the marks are loaded, since load_segment_text_marks
    // takes the pool itself and a pool of one connection has no second to give.
    auto conn = pool.acquire();
    if (!conn) return err("Failed to query transcript row: " + conn.error());
    {
      auto stmt = (*conn)->prepare(kTranscriptRow);
      // A failed prepare and a failed bind end in the same status, so the steps below have one
      // check and one message prefix. The speakers and segments use the same pattern.
      Status st = stmt ? stmt->bind_all(key) : Status(err(stmt.error()));
      if (st) {
        st = stmt->for_each([&](const db::Row& r) {
          head.emplace();
          head->id = r.i64(0);
          head->media_file_id = r.i64(1);
          head->updated_at = r.i64(5);
          head->language = r.opt_text(2);
          head->status = r.text(3);
          head->plain_text = r.text(4);
        });
      }
      if (!st) return err("Failed to query transcript row: " + st.error());
    }
    if (!head) return std::optional<LoadedTranscript>{};
    {
      auto stmt = (*conn)->prepare(kSpeakers);
      // Holds an out-of-range error apart from query errors. The callback stops the loop by
      // returning it, so st fails too; range is checked first, and the caller gets "speaker.id is
      // out of i32 range: 3000000000" without the query prefix.
      Status range;
      Status st = stmt ? stmt->bind_all(head->id) : Status(err(stmt.error()));
      if (st) {
        st = stmt->for_each([&](const db::Row& r) -> Status {
          auto id = models::transcripts::to_i32(r.i64(0), "speaker.id");
          if (!id) {
            range = err(id.error());
            return range;
          }
          head->speakers.push_back({*id, r.text(1)});
          return ok_status();
        });
      }
      if (!range) return std::move(range).take_error();
      if (!st) return err("Failed to query speakers: " + st.error());
    }
    {
      auto stmt = (*conn)->prepare(kSegments);
      Status range;
      Status st = stmt ? stmt->bind_all(head->id) : Status(err(stmt.error()));
      if (st) {
        st = stmt->for_each([&](const db::Row& r) -> Status {
          auto segment = map_segment(r);
          if (!segment) {
            range = err(segment.error());
            return range;
          }
          head->segments.push_back(std::move(*segment));
          return ok_status();
        });
      }
      if (!range) return std::move(range).take_error();
      if (!st) return err("Failed to query transcript segments: " + st.error());
    }
  }
  BRELVO_TRY(auto deleted, load_segment_text_marks(pool, "deleted", head->id));
  BRELVO_TRY(auto highlighted, load_segment_text_marks(pool, "highlighted", head->id));
  for (SegmentRow& row : head->segments) {
    models::transcripts::StoredTranscriptSegment& segment = row.segment;
    if (auto it = deleted.find(segment.id); it != deleted.end()) segment.deleted_ranges = it->second;
    if (auto it = highlighted.find(segment.id); it != highlighted.end()) segment.highlighted_ranges = it->second;
  }
  return head;
}

}  // namespace

Result<std::optional<models::transcripts::StoredTranscriptRecord>> query_stored_transcript(const db::Pool& pool,
                                                                      const WorkspaceFile& media) {
  BRELVO_TRY(std::optional<LoadedTranscript> loaded, load_transcript(pool, media));
  if (!loaded) return std::optional<models::transcripts::StoredTranscriptRecord>{};
  BRELVO_TRY(models::transcripts::StoredTranscriptRecord record, record_head(*loaded));
  record.segments.reserve(loaded->segments.size());
  for (SegmentRow& row : loaded->segments) {
    read_words(row);
    record.segments.push_back(std::move(row.segment));
  }
  return std::optional<models::transcripts::StoredTranscriptRecord>(std::move(record));
}

Result<std::optional<json::Prewritten<models::transcripts::StoredTranscriptRecord>>> query_stored_transcript_json(
    const db::Pool& pool, const WorkspaceFile& media) {
  BRELVO_TRY(std::optional<LoadedTranscript> loaded, load_transcript(pool, media));
  if (!loaded) return std::optional<json::Prewritten<models::transcripts::StoredTranscriptRecord>>{};
  BRELVO_TRY(models::transcripts::StoredTranscriptRecord head, record_head(*loaded));
  // Only an estimate for reserve, so a low figure costs a reallocation and nothing else. A segment
  // with 50 bytes of text and 1000 bytes of words adds 192 + 100 + 1000 = 1292.
  std::size_t size = 256 + head.plain_text.size();
  for (const SegmentRow& row : loaded->segments) {
    size += 192 + 2 * row.segment.text.size() + (row.words_json ? row.words_json->size() : 4);
  }
  std::string segments;
  segments.reserve(size);
  {
    json::Writer w(segments);
    w.begin_array();
    // Filled by is_written_word_list and then compared by words_spell_text, so the order of the
    // conditions below matters. When the segment text was edited and the stored words no longer
    // spell it, the segment takes the slower way through read_words.
    std::vector<std::string_view> texts;
    for (SegmentRow& row : loaded->segments) {
      // Words that are stored exactly as the writer writes them and that
      // need no re-cut are served as stored.
      if (row.words_json && models::transcripts::is_written_word_list(*row.words_json, texts) &&
          words_spell_text(texts, row.segment.text)) {
        // row.segment has no words of its own at this point; the stored text goes in as the value
        // of "words", unparsed.
        json::write_record_with(w, row.segment, "words", *row.words_json);
        continue;
      }
      read_words(row);
      json::Codec<models::transcripts::StoredTranscriptSegment>::write(w, row.segment);
    }
    w.end_array();
  }
  json::Prewritten<models::transcripts::StoredTranscriptRecord> out;
  out.json.reserve(segments.size() + 256 + head.plain_text.size());
  json::Writer w(out.json);
  // head carries no segments of its own; the array built above takes that place in the output.
  json::write_record_with(w, head, "segments", segments);
  return std::optional<json::Prewritten<models::transcripts::StoredTranscriptRecord>>(std::move(out));
}

Result<std::optional<std::int64_t>> query_transcript_id_for_media_path(const db::Pool& pool,
                                                                       const WorkspaceFile& media) {
  const std::string& key = media.key();
  auto conn = pool.acquire();
  if (!conn) return err("Failed to query transcript id: " + conn.error());
  // The outer result tells whether the query ran, the inner optional whether the file has a
  // transcript.
  auto id = (*conn)->query_optional<std::int64_t>(kTranscriptId, key);
  if (!id) return err("Failed to query transcript id: " + id.error());
  return *id;
}

// Ids stay at 64 bits here, so a segment id too large for the record loaders does not fail this
// query. A transcript without segments gives an empty list, not none.
Result<std::optional<TranscriptSegmentIds>> query_segment_ids_for_media_path(const db::Pool& pool,
                                                                             const WorkspaceFile& media) {
  const std::string& key = media.key();
  auto conn = pool.acquire();
  if (!conn) return err("Failed to query transcript segment ids: " + conn.error());
  std::optional<TranscriptSegmentIds> out;
  {
    auto stmt = (*conn)->prepare(kTranscriptRow);
    Status st = stmt ? stmt->bind_all(key) : Status(err(stmt.error()));
    if (st) {
      st = stmt->for_each([&](const db::Row& r) {
        out.emplace();
        out->transcript_id = r.i64(0);
        out->media_file_id = r.i64(1);
      });
    }
    if (!st) return err("Failed to query transcript segment ids: " + st.error());
  }
  if (!out) return out;
  // Same order as kSegments, so position i names the same segment in both. It runs on the
  // connection already held; nothing here takes a second one.
  auto stmt =
      (*conn)->prepare("SELECT id FROM transcript_segments WHERE transcript_id = ? ORDER BY segment_index ASC, id ASC");
  Status st = stmt ? stmt->bind_all(out->transcript_id) : Status(err(stmt.error()));
  if (st) st = stmt->for_each([&](const db::Row& r) { out->segment_ids.push_back(r.i64(0)); });
  if (!st) return err("Failed to query transcript segment ids: " + st.error());
  return out;
}

fs::path workspace_hidden_database_path(const fs::path& root) { return root / ".brelvo" / "db.sqlite"; }

namespace {

// The return type is taken from the query, so one function serves records and JSON, and the errors
// of the steps before it convert to the same type.
template <class Query>
auto load_from_workspace(const fs::path& app_database, std::int32_t workspace_id, const fs::path& media_path,
                         Query&& query)
    -> decltype(query(std::declval<const db::Pool&>(), std::declval<const WorkspaceFile&>())) {
  BRELVO_TRY(auto workspace, models::workspace::load_workspace(app_database, workspace_id));
  const fs::path root = workspace.local_path;
  // The path is checked before the pool is opened, so a file outside the workspace fails without
  // the content database being created.
  BRELVO_TRY(WorkspaceFile media, WorkspaceFile::inside(root, media_path));
  BRELVO_TRY(db::Pool pool, open_workspace_pool(workspace_hidden_database_path(root), db::content_schema_sql()));
  // The result is kept in a variable so the pool is closed on success and on failure alike. It
  // must not refer to the pool or to media, since both end here.
  auto result = query(pool, media);
  pool.close();
  return result;
}

}  // namespace

Result<std::optional<models::transcripts::StoredTranscriptRecord>> load_workspace_media_transcript(const fs::path& app_database,
                                                                              std::int32_t workspace_id,
                                                                              const fs::path& media_path) {
  return load_from_workspace(
      app_database, workspace_id, media_path,
      [](const db::Pool& pool, const WorkspaceFile& media) { return query_stored_transcript(pool, media); });
}

Result<std::optional<json::Prewritten<models::transcripts::StoredTranscriptRecord>>> load_workspace_media_transcript_json(
    const fs::path& app_database, std::int32_t workspace_id, const fs::path& media_path) {
  return load_from_workspace(
      app_database, workspace_id, media_path,
      [](const db::Pool& pool, const WorkspaceFile& media) { return query_stored_transcript_json(pool, media); });
}

Result<std::optional<models::transcripts::StoredTranscriptRecord>> load_workspace_media_transcript(std::int32_t workspace_id,
                                                                              const fs::path& media_path) {
  return load_workspace_media_transcript(db::workspace_database_path(), workspace_id, media_path);
}

}  // namespace brelvo::transcripts
