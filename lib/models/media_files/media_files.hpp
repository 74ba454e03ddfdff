// Media file records of a workspace content database: one `media_files` row
// per file (keyed by its absolute path), its key/value metadata in
// `media_file_metadata`, and the file-level visual-understanding result
// (summary, content type, categories, scenes).
//
// Metadata keys that readers rely on: "relative_path" (workspace-relative,
// "/" separators), "derived_audio_path", "peaks_json_path" and "index_status"
// ("in_progress", "completed", "lightweight_completed", "partially_completed"
// and "failed"; the first and last never read as indexed); the indexing
// pipeline adds keys of its own.
//
// Every operation works on the caller's pool except
// `load_indexed_media_asset`, which opens and closes its own. Writes are one
// transaction each. All of them block; errors are texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "models/db/database.hpp"

namespace brelvo {

// The file-level result of the shot-understanding model: codes are the
// `code` values of the seeded `content_types`, `categories` and `scenes`.
struct FileVideoUnderstanding {
  std::string summary;
  std::string content_type;
  std::vector<std::string> categories;
  std::vector<std::string> scenes;
};
BRELVO_JSON_RECORD(FileVideoUnderstanding, json::field<&Self::summary>("summary"),
                   json::field<&Self::content_type>("content_type"), json::field<&Self::categories>("categories"),
                   json::field<&Self::scenes>("scenes"));

}  // namespace brelvo

namespace brelvo::models::media_files {

// The values of one media row as the indexing pipeline supplies them.
struct MediaFileUpsert {
  std::int64_t project_space_id = 0;
  std::string file_path;  // absolute; unique in the table
  std::string file_name;
  std::optional<std::string> file_extension;
  std::string media_type;
  std::optional<std::string> mime_type;
  std::int64_t file_size_bytes = 0;
  std::optional<std::int64_t> duration_ms;
  std::string import_source;  // "workspace_batch_index", "workspace_lightweight_index"
};

// An indexed file found by its workspace-relative path.
struct IndexedMediaRecord {
  std::int64_t id = 0;
  std::string relative_path;
  std::string media_type;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> derived_audio_path;
  std::optional<std::string> peaks_json_path;
  std::map<std::string, std::string> metadata;  // every row; NULL values as ""
};

// Inserts the row, or updates the one with the same path in place (its
// `imported_at` and `created_at` stay, `proxy_video_path`, `summary`,
// `content_type_id` and `checksum_sha256` are never touched). `now` is Unix
// seconds. Returns the row id.
Result<std::int64_t> upsert_media_file(const db::Pool& pool, const MediaFileUpsert& file, std::int64_t now);

// Replaces all metadata rows of the file, in one transaction: a failure
// leaves the previous rows. Each value is typed "number" when the whole value
// reads as a decimal floating-point number (inf, infinity and nan included,
// any case), else "text".
Status replace_media_metadata(const db::Pool& pool, const std::map<std::string, std::string>& metadata,
                              std::int64_t media_file_id, std::int64_t now);

// The value type stored for a metadata value: "number" or "text".
std::string_view metadata_value_type(std::string_view value);

// The row id of the file with exactly that path (byte-wise).
Result<std::optional<std::int64_t>> find_media_file_id_by_path(const db::Pool& pool, std::string_view file_path);

// The file of the workspace whose "relative_path" equals `relative_path` and
// whose indexing is complete (a file without "index_status" counts as
// complete); none when there is no such file.
Result<std::optional<IndexedMediaRecord>> load_indexed_media_asset(const std::filesystem::path& database,
                                                                   std::int64_t project_space_id,
                                                                   std::string_view relative_path);

// Stores the summary, the content type (NULL for an unknown code) and the
// categories and scenes (unknown codes skipped) of the file, replacing the
// previous ones, in one transaction.
Status save_media_visual_understanding(const db::Pool& pool, const FileVideoUnderstanding& understanding,
                                       std::int64_t media_file_id);

}  // namespace brelvo::models::media_files
