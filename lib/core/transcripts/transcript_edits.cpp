/*
 * Runs one edit or read on a media file's transcript per call, each through a short-lived
 * `TranscriptEdit` that resolves the workspace, the file and the transcript id before anything is
 * changed. The public functions hand that object's pool and id to the `marks` functions, then read
 * the result back from the database instead of building the answer from their arguments. Gap keys
 * take a further step when marked: they are parsed and compared with the segments and words stored
 * at that moment. The search documents live in a second, vector database, and failing to rewrite
 * them does not fail the edit.
 */
#include "core/transcripts/transcript_edits.hpp"

#include <algorithm>
#include <map>

#include "common/log.hpp"
#include "common/text.hpp"
#include "core/transcripts/gap_keys.hpp"
#include "core/transcripts/search_documents.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "locales/locales.hpp"
#include "models/db/schemas.hpp"
#include "models/db/vec_db.hpp"
#include "models/transcript_marks/transcript_marks.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::transcripts {

namespace fs = std::filesystem;
namespace marks = models::transcript_marks;

// Resolves in a fixed order: workspace, then file, then database, then transcript. A path that
// `WorkspaceFile::inside` refuses therefore ends the call before the content database is opened.
Result<TranscriptEdit> TranscriptEdit::open(const fs::path& app_database, std::int32_t workspace_id,
                                            const fs::path& media_path, std::string_view missing) {
  BRELVO_TRY(auto workspace, models::workspace::load_workspace(app_database, workspace_id));
  const fs::path root = workspace.local_path;
  BRELVO_TRY(workspace::WorkspaceFile media, workspace::WorkspaceFile::inside(root, media_path));
  BRELVO_TRY(db::Pool pool, open_workspace_pool(workspace_hidden_database_path(root), db::content_schema_sql()));
  // Two layers of outcome: the Result fails when the query fails, and the optional inside it is
  // empty when the file has no transcript. Only the second case gives the caller's `missing` text.
  auto id = query_transcript_id_for_media_path(pool, media);
  if (!id || !*id) {
    // No `TranscriptEdit` owns the pool yet, so both failure paths rely on this explicit close.
    pool.close();
    if (!id) return std::move(id).take_error();
    return err(std::string(missing));
  }
  return TranscriptEdit(std::move(pool), **id, root, std::move(media));
}

TranscriptEdit::~TranscriptEdit() {
  // A moved-from edit has this flag cleared by the move constructor, so the pool is closed once,
  // by the object that holds it last.
  if (owns_pool_) pool_.close();
}

// Looks the record up by media file again, not by `transcript_id_`, so it answers with whatever
// transcript the query finds for the file now.
Result<models::transcripts::StoredTranscriptRecord> TranscriptEdit::reload(std::string_view missing) const {
  BRELVO_TRY(auto record, query_stored_transcript(pool_, media_));
  if (!record) return err(std::string(missing));
  return std::move(*record);
}

void TranscriptEdit::refresh_search_documents() const {
  static const log::Target kEditsLog{"brelvo::transcripts::edits"};
  // The lambda gives the early returns of the BRELVO macros a Status to land in; this function
  // itself returns nothing and reports every failure at the single log call below.
  Status done = [&]() -> Status {
    BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
    BRELVO_TRY(db::Pool vectors, open_workspace_pool(vec_db::workspace_vector_database_path_for_root(root_),
                                                     vec_db::vector_schema_sql()));
    std::optional<std::string> title;
    const std::string name = media_.given().filename().string();
    // The title stays unset when the path has no file name or the name is not valid UTF-8.
    if (media_.given().has_filename() && text::is_valid_utf8(name)) title = name;
    // The status is held, not checked at once, so that the vector pool is closed after a failure
    // too.
    Status st = refresh_transcript_search_documents(pool_, vectors, transcript_id_, title);
    vectors.close();
    return st;
  }();
  if (!done) kEditsLog.error("The search documents of {} were not written again: {}", media_.key(), done.error());
}

Result<models::transcripts::StoredTranscriptRecord> update_transcript_text_range_marks(const fs::path& app_database,
                                                                  std::int32_t workspace_id, const fs::path& media_path,
                                                                  std::span<const models::transcripts::TranscriptTextRangeInput> ranges,
                                                                  std::string_view table, MarkAction action) {
  // The table name is matched against the two known constants before any database is opened; any
  // other name is refused here.
  const bool deleted = table == marks::kDeletedTextRangesTable;
  if (!deleted && table != marks::kHighlightedTextRangesTable) return err("Unsupported transcript mark table");
  BRELVO_TRY(TranscriptEdit edit, TranscriptEdit::open(app_database, workspace_id, media_path));
  if (action == MarkAction::kMark) {
    BRELVO_CHECK(marks::insert_transcript_marks(edit.pool(), table, edit.transcript_id(), ranges));
  } else {
    BRELVO_CHECK(marks::delete_transcript_marks(edit.pool(), table, edit.transcript_id(), ranges));
  }
  const char* missing = action == MarkAction::kMark
                            ? (deleted ? "Transcript row was not found after deletion mark update"
                                       : "Transcript row was not found after highlight mark update")
                            : (deleted ? "Transcript row was not found after deletion unmark update"
                                       : "Transcript row was not found after highlight unmark update");
  return edit.reload(missing);
}

namespace {

// The longest key text shown back in a refusal.
constexpr std::size_t kShownGapKeyBytes = 64;

// The cut counts bytes and can fall inside a multi-byte character, hence the lossy decoding. A
// 64-byte key is shown whole; a 70-byte one becomes its first 64 bytes and "...".
std::string shown_gap_key(const std::string& key) {
  if (key.size() <= kShownGapKeyBytes) return key;
  return text::from_utf8_lossy(std::string_view(key).substr(0, kShownGapKeyBytes)) + "...";
}

// The transcript's segments in their order, each with the ids of its words,
// as they stand on `conn`.
struct PauseOwner {
  std::int64_t segment = 0;
  std::vector<std::int64_t> words;
};

// The LEFT JOIN keeps a segment without words as one row with a null word id, and the CASE puts an
// empty array in place of null or malformed JSON, on which json_each would otherwise raise an
// error. Rows (5, 11), (5, 12), (6, null) become segment 5 with words 11 and 12, and segment 6
// with none.
Result<std::vector<PauseOwner>> pause_owners(db::Connection& conn, std::int64_t transcript_id) {
  auto stmt = conn.prepare(
      "SELECT s.id, json_extract(w.value, '$.id') FROM transcript_segments s "
      "LEFT JOIN json_each(CASE WHEN json_valid(s.words_json) THEN s.words_json ELSE '[]' END) w "
      "WHERE s.transcript_id = ?1 ORDER BY s.segment_index, s.id, CAST(w.key AS INTEGER)");
  if (!stmt) return err(stmt.error());
  BRELVO_CHECK(stmt->bind_all(transcript_id));
  std::vector<PauseOwner> out;
  BRELVO_CHECK(stmt->for_each([&](const db::Row& row) {
    // Compares with the last entry only, which works because the ORDER BY keeps the rows of a
    // segment together.
    if (out.empty() || out.back().segment != row.i64(0)) out.push_back({row.i64(0), {}});
    if (!row.is_null(1)) out.back().words.push_back(row.i64(1));
  }));
  return out;
}

// Every key names a pause of the stored transcript: before its first
// segment, between a segment and the next one, or after a word of a
// segment. So the stored keys are never more than the pauses there are.
// It reads the segments inside the transaction that stores the keys: a
// split or merge that renames the pauses cannot slip in between.
Status check_gap_keys(db::Connection& conn, std::int64_t transcript_id, std::span<const std::string> gap_keys) {
  BRELVO_TRY(const std::vector<PauseOwner> segments, pause_owners(conn, transcript_id));
  std::map<std::int64_t, std::size_t> position;
  // Maps a segment id to its place in the order, since ids need not follow the order of the
  // segments.
  for (std::size_t i = 0; i < segments.size(); ++i) position[segments[i].segment] = i;
  auto has_word = [&](std::size_t segment, std::int64_t word) {
    const auto& words = segments[segment].words;
    return std::find(words.begin(), words.end(), word) != words.end();
  };
  for (const std::string& key : gap_keys) {
    const std::optional<GapKey> parsed = parse_gap_key(key);
    // Stays false for an unparsable key, an unknown segment and a wrong neighbour alike, so all of
    // them end in the same refusal.
    bool known = false;
    if (parsed) {
      auto at = position.find(parsed->segment);
      if (at != position.end()) {
        switch (parsed->kind) {
          case GapKey::Kind::start:
            known = at->second == 0;
            break;
          case GapKey::Kind::between:
            // The bound is tested first, as the last segment has no next one to read. With
            // segments 5, 6, 9 in order, the pair 5 and 6 passes, while 5 and 9 (not adjacent) or
            // 6 and 5 (reversed) fail.
            known = at->second + 1 < segments.size() && segments[at->second + 1].segment == parsed->other;
            break;
          case GapKey::Kind::inside:
            // Here `other` is a word id, where for `between` it is a segment id.
            known = has_word(at->second, parsed->other);
            break;
        }
      }
    }
    if (!known) {
      return err(locales::message_with_args("transcript_marks.error.gap_key_invalid", {{"key", shown_gap_key(key)}}));
    }
  }
  return ok_status();
}

}  // namespace

Result<std::vector<std::string>> update_transcript_deleted_gaps(const fs::path& app_database, std::int32_t workspace_id,
                                                                const fs::path& media_path,
                                                                std::span<const std::string> gap_keys,
                                                                MarkAction action) {
  // Applies to marking and unmarking, before the database is opened: 10000 keys pass, 10001 are
  // refused. Repeated keys count each time.
  if (gap_keys.size() > kMaxGapKeysPerChange) {
    return err(locales::message_with_args("transcript_marks.error.too_many_gap_keys",
                                          {{"count", std::to_string(gap_keys.size())},
                                           {"limit", std::to_string(kMaxGapKeysPerChange)}}));
  }
  BRELVO_TRY(TranscriptEdit edit, TranscriptEdit::open(app_database, workspace_id, media_path));
  if (action == MarkAction::kMark) {
    const std::int64_t transcript_id = edit.transcript_id();
    // The check uses the connection passed to the callback, not one of its own from the pool, so
    // that it sees the same state the keys are stored against.
    BRELVO_CHECK(marks::set_deleted_gaps(edit.pool(), transcript_id, gap_keys, [&](db::Connection& conn) {
      return check_gap_keys(conn, transcript_id, gap_keys);
    }));
  } else {
    // Unmarking skips `check_gap_keys`, so a key whose pause has disappeared, after a merge for
    // example, is not turned away here.
    BRELVO_CHECK(marks::clear_deleted_gaps(edit.pool(), edit.transcript_id(), gap_keys));
  }
  return marks::load_deleted_gap_keys(edit.pool(), edit.transcript_id());
}

Result<std::vector<std::string>> get_transcript_deleted_gap_keys(const fs::path& app_database,
                                                                 std::int32_t workspace_id,
                                                                 const fs::path& media_path) {
  // A file without a transcript is an error here, not an empty list.
  BRELVO_TRY(TranscriptEdit edit, TranscriptEdit::open(app_database, workspace_id, media_path));
  return marks::load_deleted_gap_keys(edit.pool(), edit.transcript_id());
}

namespace {
// Returns a string by value; the temporary outlives the `open` call that views it, and `open`
// copies the text into its error.
std::string timeline_missing() { return locales::message("transcript_marks.error.timeline_transcript_missing"); }
}  // namespace

Result<std::vector<marks::TranscriptTimelineRegionTime>> update_transcript_timeline_region_times(
    const fs::path& app_database, std::int32_t workspace_id, const fs::path& media_path,
    std::span<const marks::TranscriptTimelineRegionTime> regions) {
  BRELVO_TRY(TranscriptEdit edit, TranscriptEdit::open(app_database, workspace_id, media_path, timeline_missing()));
  BRELVO_CHECK(marks::replace_timeline_region_times(edit.pool(), edit.transcript_id(), regions));
  // Read back after the replacement, so the caller gets the stored order and not the order of
  // `regions`.
  return marks::load_timeline_region_times(edit.pool(), edit.transcript_id());
}

Result<std::vector<marks::TranscriptTimelineRegionTime>> get_transcript_timeline_region_times(
    const fs::path& app_database, std::int32_t workspace_id, const fs::path& media_path) {
  BRELVO_TRY(TranscriptEdit edit, TranscriptEdit::open(app_database, workspace_id, media_path, timeline_missing()));
  return marks::load_timeline_region_times(edit.pool(), edit.transcript_id());
}

}  // namespace brelvo::transcripts
