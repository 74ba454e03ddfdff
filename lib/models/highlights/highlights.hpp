// Machine highlights of media files (table `highlights` of the workspace
// content database; `video_id` is the media file id): ranked, explained time
// spans with an overall score, a type, an optional title, a reason, eight
// component scores, a source and a selection flag.
//
// Only machine highlights, the rows whose `source` is "auto" or "llm", are
// ever replaced, listed or deleted here; rows of any other source are left
// alone. The listings show selected highlights only.
//
// Every failure reads "Failed to open SQLite database <path>: <error>" in the
// current locale (`persistence_error`), with the path of the database. Blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace brelvo::db {
class Pool;
}

namespace brelvo::models::highlights {

// One highlight to store for a media file. Times in seconds from the start
// of the file, end after start; scores 0 to 1 (the table refuses others).
struct HighlightRow {
  double start_time = 0.0;
  double end_time = 0.0;
  double score = 0.0;
  std::string highlight_type;
  std::optional<std::string> title;
  std::string reason;
  double content_score = 0.0;
  double emotion_score = 0.0;
  double audio_score = 0.0;
  double visual_score = 0.0;
  double novelty_score = 0.0;
  double context_score = 0.0;
  double social_score = 0.0;
  double reaction_score = 0.0;
  std::string source;  // "auto" or "llm" for machine highlights
  bool selected = false;
};

// One listed highlight; component scores are absent when stored as NULL.
struct HighlightRecord {
  std::int64_t id = 0;
  double start_time = 0.0;
  double end_time = 0.0;
  double score = 0.0;
  std::string highlight_type;
  std::optional<std::string> title;
  std::optional<std::string> reason;
  std::optional<double> content_score;
  std::optional<double> emotion_score;
  std::optional<double> audio_score;
  std::optional<double> visual_score;
  std::optional<double> novelty_score;
  std::optional<double> context_score;
  std::optional<double> social_score;
  std::optional<double> reaction_score;
  std::string source;
};

// One highlight of the workspace listing with its media file.
struct WorkspaceHighlightRecord {
  std::int64_t media_file_id = 0;
  std::string relative_path;  // the "relative_path" metadata, else the file name
  std::string file_name;
  std::string file_path;
  HighlightRecord highlight;
};

std::string persistence_error(const std::filesystem::path& database, std::string_view error);

// The content schema step on the file, then a one-connection pool.
Result<db::Pool> open_highlight_database(const std::filesystem::path& path);

// Replaces the media file's machine highlights with `rows`, in one
// transaction.
Status replace_video_highlights(const db::Pool& pool, std::int64_t video_id, std::span<const HighlightRow> rows);

// Selected machine highlights of the file by start, end, id.
Result<std::vector<HighlightRecord>> list_video_highlights(const db::Pool& pool, std::int64_t video_id);

// Selected machine highlights of the workspace's files, by relative path
// (ASCII case ignored), media file id, start time, id.
Result<std::vector<WorkspaceHighlightRecord>> list_workspace_highlights(const db::Pool& pool,
                                                                        std::int64_t workspace_id);

// Deletes those of `ids` that are machine highlights of the file; returns
// the number deleted.
Result<std::int64_t> delete_video_highlights(const db::Pool& pool, std::int64_t video_id,
                                             std::span<const std::int64_t> ids);

// Pieces between commas, trimmed, empty ones dropped.
std::vector<std::string> split_codes(std::string_view text);

}  // namespace brelvo::models::highlights
