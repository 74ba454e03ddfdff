#include "core/transcripts/transcript_edits.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "core/transcripts/search_documents.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "locales/locales.hpp"
#include "models/db/schemas.hpp"
#include "models/db/vec_db.hpp"
#include "models/transcript_marks/transcript_marks.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::commands::transcription {

namespace fs = std::filesystem;
namespace marks = models::transcript_marks;

Result<TranscriptEdit> TranscriptEdit::open(const fs::path& app_database, std::int32_t workspace_id,
                                            const fs::path& media_path, std::string_view missing) {
  BRELVO_TRY(auto workspace, models::workspace::load_workspace(app_database, workspace_id));
  const fs::path root = workspace.local_path;
  BRELVO_TRY(workspace::WorkspaceFile media, workspace::WorkspaceFile::inside(root, media_path));
  BRELVO_TRY(db::Pool pool, open_workspace_pool(workspace_hidden_database_path(root), db::content_schema_sql()));
  auto id = query_transcript_id_for_media_path(pool, media);
  if (!id || !*id) {
    pool.close();
    if (!id) return std::move(id).take_error();
    return err(std::string(missing));
  }
  return TranscriptEdit(std::move(pool), **id, root, std::move(media));
}

TranscriptEdit::~TranscriptEdit() {
  if (owns_pool_) pool_.close();
}

Result<StoredTranscriptRecord> TranscriptEdit::reload(std::string_view missing) const {
  BRELVO_TRY(auto record, query_stored_transcript(pool_, media_));
  if (!record) return err(std::string(missing));
  return std::move(*record);
}

void TranscriptEdit::refresh_search_documents() const {
  static const log::Target kEditsLog{"brelvo::transcripts::edits"};
  Status done = [&]() -> Status {
    BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
    BRELVO_TRY(db::Pool vectors, open_workspace_pool(vec_db::workspace_vector_database_path_for_root(root_),
                                                     vec_db::vector_schema_sql()));
    std::optional<std::string> title;
    const std::string name = media_.given().filename().string();
    if (media_.given().has_filename() && text::is_valid_utf8(name)) title = name;
    Status st = refresh_transcript_search_documents(pool_, vectors, transcript_id_, title);
    vectors.close();
    return st;
  }();
  if (!done) kEditsLog.error("The search documents of {} were not written again: {}", media_.key(), done.error());
}

Result<StoredTranscriptRecord> update_transcript_text_range_marks(const fs::path& app_database,
                                                                  std::int32_t workspace_id, const fs::path& media_path,
                                                                  std::span<const TranscriptTextRangeInput> ranges,
                                                                  std::string_view table, MarkAction action) {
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

Result<std::vector<std::string>> update_transcript_deleted_gaps(const fs::path& app_database, std::int32_t workspace_id,
                                                                const fs::path& media_path,
                                                                std::span<const std::string> gap_keys,
                                                                MarkAction action) {
  BRELVO_TRY(TranscriptEdit edit, TranscriptEdit::open(app_database, workspace_id, media_path));
  if (action == MarkAction::kMark) {
    BRELVO_CHECK(marks::set_deleted_gaps(edit.pool(), edit.transcript_id(), gap_keys));
  } else {
    BRELVO_CHECK(marks::clear_deleted_gaps(edit.pool(), edit.transcript_id(), gap_keys));
  }
  return marks::load_deleted_gap_keys(edit.pool(), edit.transcript_id());
}

Result<std::vector<std::string>> get_transcript_deleted_gap_keys(const fs::path& app_database,
                                                                 std::int32_t workspace_id,
                                                                 const fs::path& media_path) {
  BRELVO_TRY(TranscriptEdit edit, TranscriptEdit::open(app_database, workspace_id, media_path));
  return marks::load_deleted_gap_keys(edit.pool(), edit.transcript_id());
}

namespace {
std::string timeline_missing() { return locales::message("transcript_marks.error.timeline_transcript_missing"); }
}  // namespace

Result<std::vector<marks::TranscriptTimelineRegionTime>> update_transcript_timeline_region_times(
    const fs::path& app_database, std::int32_t workspace_id, const fs::path& media_path,
    std::span<const marks::TranscriptTimelineRegionTime> regions) {
  BRELVO_TRY(TranscriptEdit edit, TranscriptEdit::open(app_database, workspace_id, media_path, timeline_missing()));
  BRELVO_CHECK(marks::replace_timeline_region_times(edit.pool(), edit.transcript_id(), regions));
  return marks::load_timeline_region_times(edit.pool(), edit.transcript_id());
}

Result<std::vector<marks::TranscriptTimelineRegionTime>> get_transcript_timeline_region_times(
    const fs::path& app_database, std::int32_t workspace_id, const fs::path& media_path) {
  BRELVO_TRY(TranscriptEdit edit, TranscriptEdit::open(app_database, workspace_id, media_path, timeline_missing()));
  return marks::load_timeline_region_times(edit.pool(), edit.transcript_id());
}

}  // namespace brelvo::commands::transcription
