// The transcript-editing operations behind the front end's mark commands:
// deleted and highlighted text ranges and deleted gaps of a media file's
// latest transcript. Each call loads the workspace, checks the file lies in
// its root, opens the content database for this one call, works on the
// latest transcript ("Transcript was not found for this media file" when
// there is none) and answers with what is stored afterwards. Every change is
// one transaction that also touches the transcript's `updated_at`; an empty
// list changes nothing. Offsets are stored as given (UTF-16 code units of
// the segment text). Blocking; errors are texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "core/workspace/workspace_file.hpp"
#include "models/db/pool.hpp"
#include "models/transcripts/stored_transcript.hpp"

namespace brelvo::transcripts {

// An open transcript edit: the workspace root, its content pool and the
// latest transcript of the media file. The pool closes with the object.
class TranscriptEdit {
 public:
  // `missing` is the failure text when the file has no transcript.
  static Result<TranscriptEdit> open(const std::filesystem::path& app_database, std::int32_t workspace_id,
                                     const std::filesystem::path& media_path,
                                     std::string_view missing = "Transcript was not found for this media file");
  TranscriptEdit(TranscriptEdit&& other) noexcept
      : pool_(std::move(other.pool_)),
        transcript_id_(other.transcript_id_),
        root_(std::move(other.root_)),
        media_(std::move(other.media_)),
        owns_pool_(std::exchange(other.owns_pool_, false)) {}
  TranscriptEdit& operator=(TranscriptEdit&&) = delete;
  ~TranscriptEdit();

  const db::Pool& pool() const { return pool_; }
  std::int64_t transcript_id() const { return transcript_id_; }
  const std::filesystem::path& root() const { return root_; }
  const workspace::WorkspaceFile& media() const { return media_; }

  // The stored transcript after the change; `missing` when it is gone.
  Result<models::transcripts::StoredTranscriptRecord> reload(std::string_view missing) const;
  // The file's search documents written again from the rows as they stand,
  // after a change of segment texts or ids. A failure is logged: the edit
  // itself is stored, and the next one writes them again.
  void refresh_search_documents() const;

 private:
  TranscriptEdit(db::Pool pool, std::int64_t transcript_id, std::filesystem::path root, workspace::WorkspaceFile media)
      : pool_(std::move(pool)), transcript_id_(transcript_id), root_(std::move(root)), media_(std::move(media)) {}
  db::Pool pool_;
  std::int64_t transcript_id_ = 0;
  std::filesystem::path root_;
  workspace::WorkspaceFile media_;
  bool owns_pool_ = true;
};

enum class MarkAction { kMark, kUnmark };

// `table` is "transcript_deleted_text_ranges" or
// "transcript_highlighted_text_ranges".
Result<models::transcripts::StoredTranscriptRecord> update_transcript_text_range_marks(const std::filesystem::path& app_database,
                                                                  std::int32_t workspace_id,
                                                                  const std::filesystem::path& media_path,
                                                                  std::span<const models::transcripts::TranscriptTextRangeInput> ranges,
                                                                  std::string_view table, MarkAction action);

// The most keys one change of the deleted pauses takes.
inline constexpr std::size_t kMaxGapKeysPerChange = 10000;

// Every gap key of the transcript afterwards, in the order first marked. A
// mark refuses a key that names no pause of the stored transcript (before
// its first segment, between a segment and the next, after a word of a
// segment), and either change refuses more than `kMaxGapKeysPerChange`
// keys; a refused change stores nothing.
Result<std::vector<std::string>> update_transcript_deleted_gaps(const std::filesystem::path& app_database,
                                                                std::int32_t workspace_id,
                                                                const std::filesystem::path& media_path,
                                                                std::span<const std::string> gap_keys,
                                                                MarkAction action);

Result<std::vector<std::string>> get_transcript_deleted_gap_keys(const std::filesystem::path& app_database,
                                                                 std::int32_t workspace_id,
                                                                 const std::filesystem::path& media_path);

// The transcript's timeline regions: validated (see
// models/transcript_marks), then stored in place of the previous list in one
// transaction; answers the stored list (deleted regions first, each type by
// start, end, id). No transcript: `transcript_marks.error.timeline_transcript_missing`.
Result<std::vector<models::transcript_marks::TranscriptTimelineRegionTime>> update_transcript_timeline_region_times(
    const std::filesystem::path& app_database, std::int32_t workspace_id, const std::filesystem::path& media_path,
    std::span<const models::transcript_marks::TranscriptTimelineRegionTime> regions);
Result<std::vector<models::transcript_marks::TranscriptTimelineRegionTime>> get_transcript_timeline_region_times(
    const std::filesystem::path& app_database, std::int32_t workspace_id, const std::filesystem::path& media_path);

}  // namespace brelvo::transcripts
