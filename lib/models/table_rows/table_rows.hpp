// The rows of one table that belong to one media file (or shot, transcript
// ...), as JSON objects keyed by the table's column names. The columns are
// read from the database itself, so columns that migrations added come out
// too. This is how the agent bridges hand an outside agent everything the
// databases hold about a media file.
//
// The table must be one of `kDumpableTables` and the rows are chosen by one
// key column from a fixed set, compared with a bound value: neither the
// table nor the condition can be made to say anything else. A known table
// that the file lacks gives an empty array. A BLOB value in a matching row
// fails the call (JSON has no form for it); there is no partial result.
// Errors are the database's or the JSON reader's texts. Blocks.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::db {
class Pool;
}

namespace brelvo::models::agent_highlights {

// The tables of the content and vector databases that can be read as rows.
inline constexpr std::array<std::string_view, 25> kDumpableTables = {
    "media_files",
    "media_file_metadata",
    "media_file_categories",
    "media_file_scenes",
    "categories",
    "scenes",
    "content_types",
    "transcripts",
    "transcript_segments",
    "transcript_deleted_text_ranges",
    "transcript_deleted_gaps",
    "transcript_highlighted_text_ranges",
    "transcript_timeline_region_times",
    "speakers",
    "tags",
    "vads",
    "audio_events",
    "soundevents",
    "highlights",
    "shots",
    "keyframes",
    "face_occurrences",
    "face_clusters",
    "media_search_documents",
    "shot_understandings",
};

// The column that selects the rows: `<column> = value`.
enum class RowKey { Id, VideoId, MediaFileId, ShotId, TranscriptId };

// The column name of a key ("id", "video_id", ...).
std::string_view row_key_column(RowKey key);

// A JSON array of one object per matching row, in the database's order.
Result<json::Value> load_table_rows_as_json(const db::Pool& pool, std::string_view table, RowKey key,
                                            std::int64_t value);

}  // namespace brelvo::models::agent_highlights
