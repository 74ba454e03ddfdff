// Marks on a stored transcript, in the workspace content database:
//
//   - text-range marks: a stretch of one segment's text marked deleted
//     (`transcript_deleted_text_ranges`, with a removal type "manual",
//     "duplicate" or "filler") or highlighted
//     (`transcript_highlighted_text_ranges`). Offsets are stored and returned
//     as the callers computed them, never checked here.
//   - deleted gaps: opaque gap keys, listed in the order first marked.
//   - timeline region times: start and end in milliseconds of each deleted
//     or highlighted region, under the front end's own region id.
//
// Every writing call is one transaction that also sets the transcript's
// `updated_at` (Unix seconds); after a failure the database is as it was.
// A writer given an empty list of ranges or keys does nothing, but replacing
// the regions with an empty list clears them. The operations take the
// caller's pool and block. Errors of the text-range half are plain texts;
// those of gaps and regions come from the message catalogue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "models/db/pool.hpp"
#include "models/db/sqlite.hpp"

namespace brelvo::models::transcript_marks {

// The only two tables the text-range operations accept by name.
inline constexpr std::string_view kDeletedTextRangesTable = "transcript_deleted_text_ranges";
inline constexpr std::string_view kHighlightedTextRangesTable = "transcript_highlighted_text_ranges";

// One range handed in by a caller.
struct TranscriptTextRangeInput {
  std::int32_t segment_id = 0;
  std::int32_t start_offset = 0;
  std::int32_t end_offset = 0;
  std::string text;
};
BRELVO_JSON_RECORD(TranscriptTextRangeInput, json::field<&Self::segment_id>("segmentId"),
                   json::field<&Self::start_offset>("startOffset"), json::field<&Self::end_offset>("endOffset"),
                   json::field<&Self::text>("text"));

// One stored mark. `removal_type` only for deleted ranges; its JSON key is
// left out (never null) when there is none.
struct TranscriptTextRangeRecord {
  std::int32_t id = 0;
  std::int32_t segment_id = 0;
  std::int32_t start_offset = 0;
  std::int32_t end_offset = 0;
  std::string text;
  std::optional<std::string> removal_type;
};
BRELVO_JSON_RECORD(TranscriptTextRangeRecord, json::field<&Self::id>("id"), json::field<&Self::segment_id>("segmentId"),
                   json::field<&Self::start_offset>("startOffset"), json::field<&Self::end_offset>("endOffset"),
                   json::field<&Self::text>("text"),
                   json::field<&Self::removal_type>("removalType").or_default().skip_if_none());

// One timeline region; `region_type` is "deleted" or "highlighted".
struct TranscriptTimelineRegionTime {
  std::string region_type;
  std::string region_id;
  std::int32_t start_ms = 0;
  std::int32_t end_ms = 0;
};
BRELVO_JSON_RECORD(TranscriptTimelineRegionTime, json::field<&Self::region_type>("regionType"),
                   json::field<&Self::region_id>("regionId"), json::field<&Self::start_ms>("startMs"),
                   json::field<&Self::end_ms>("endMs"));

// ---- text-range marks ----

// The transcript's marks in `table`, by segment id, start, end, then id. A
// table other than the two above fails without touching the database.
Result<std::vector<TranscriptTextRangeRecord>> load_transcript_marks(const db::Pool& pool, std::string_view table,
                                                                     std::int64_t transcript_id);
Result<std::vector<TranscriptTextRangeRecord>> load_deleted_text_ranges(const db::Pool& pool,
                                                                        std::int64_t transcript_id);
Result<std::vector<TranscriptTextRangeRecord>> load_highlighted_text_ranges(const db::Pool& pool,
                                                                            std::int64_t transcript_id);

// Stores the ranges in `table`; a range already stored (same segment, start
// and end) takes the new text and keeps its other columns (a deleted range
// keeps its removal type). A range whose segment is not the transcript's
// fails the whole call.
Status insert_transcript_marks(const db::Pool& pool, std::string_view table, std::int64_t transcript_id,
                               std::span<const TranscriptTextRangeInput> ranges);
// Removes the ranges (matched by segment, start and end) from `table`; a
// range that is not stored is no error.
Status delete_transcript_marks(const db::Pool& pool, std::string_view table, std::int64_t transcript_id,
                               std::span<const TranscriptTextRangeInput> ranges);

Status mark_text_ranges_deleted(const db::Pool& pool, std::int64_t transcript_id,
                                std::span<const TranscriptTextRangeInput> ranges);
Status mark_text_ranges_highlighted(const db::Pool& pool, std::int64_t transcript_id,
                                    std::span<const TranscriptTextRangeInput> ranges);
Status unmark_text_ranges_deleted(const db::Pool& pool, std::int64_t transcript_id,
                                  std::span<const TranscriptTextRangeInput> ranges);
Status unmark_text_ranges_highlighted(const db::Pool& pool, std::int64_t transcript_id,
                                      std::span<const TranscriptTextRangeInput> ranges);

// What a writer runs inside its transaction before its first change, so
// nothing it reads changes before the writes are in; its failure stores
// nothing and is the writer's answer.
using MarksCheck = std::function<Status(db::Connection&)>;

// Stores deleted ranges with a removal type ("manual", "duplicate",
// "filler"); a stored range takes the new text and removal type. `check` as
// above.
Status save_deleted_text_ranges(const db::Pool& pool, std::int64_t transcript_id,
                                std::span<const TranscriptTextRangeInput> ranges, std::string_view removal_type,
                                const MarksCheck& check = {});

// Sets the transcript's `updated_at` inside the caller's transaction; a
// transcript id without a row is no error.
Status touch_transcript_updated_at(db::Transaction& tx, std::int64_t transcript_id, std::int64_t now);

// A row of the load query ("id, segment_id, start_offset, end_offset, text,
// removal_type"); ids beyond 32 bits fail.
Result<TranscriptTextRangeRecord> map_text_range_row(const db::Row& row);

// "<label> is out of i32 range: <value>" beyond 32 bits.
Result<std::int32_t> to_i32(std::int64_t value, std::string_view label);

// Whole Unix seconds; 0 before the epoch.
std::int64_t unix_timestamp_now();

// ---- deleted gaps ----

Result<std::vector<std::string>> load_deleted_gap_keys(const db::Pool& pool, std::int64_t transcript_id);
// Marks the keys; a key already marked keeps its place in the order.
// `check` (see `MarksCheck`, above) runs before the first key is stored.
Status set_deleted_gaps(const db::Pool& pool, std::int64_t transcript_id, std::span<const std::string> gap_keys,
                        const MarksCheck& check = {});
Status clear_deleted_gaps(const db::Pool& pool, std::int64_t transcript_id, std::span<const std::string> gap_keys);

// ---- timeline regions ----

// "deleted" regions first, each type by start, end, then region id.
Result<std::vector<TranscriptTimelineRegionTime>> load_timeline_region_times(const db::Pool& pool,
                                                                             std::int64_t transcript_id);

// Every region has the type "deleted" or "highlighted", a region id that is
// not blank, a start of at least 0 and an end after its start; no two
// regions overlap, whatever their types (touching is fine): a deleted stretch
// may not overlap a highlighted one.
Status validate_timeline_region_times(std::span<const TranscriptTimelineRegionTime> regions);

// Validates, then replaces all of the transcript's regions with these, in
// the given order.
Status replace_timeline_region_times(const db::Pool& pool, std::int64_t transcript_id,
                                     std::span<const TranscriptTimelineRegionTime> regions);

// The catalogue text `transcript_marks.error.<name>` with `error` filled.
std::string timeline_region_error(std::string_view name, std::string_view error);

// A row of "region_type, region_id, start_ms, end_ms".
TranscriptTimelineRegionTime map_timeline_region_row(const db::Row& row);

}  // namespace brelvo::models::transcript_marks
