// The media index record of one index run: the file's identity in the
// workspace, its derived files and the flat metadata map that the content
// database stores for it (one `media_file_metadata` row per key), plus the
// small helpers that feed it (workspace-relative path, lower-case extension,
// MIME type) and the media's search document in the vector database.
//
// Metadata keys other modules rely on: "relative_path", "derived_audio_path",
// "peaks_json_path" and "index_status" ("in_progress", "completed",
// "lightweight_completed", "partially_completed" or "failed"; readers treat
// a missing one as "completed").
//
// Nothing here keeps state. The search-document upsert blocks on the
// caller's pool; everything else is pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "common/result.hpp"
#include "core/media_probe/media_probe.hpp"

namespace brelvo::db {
class Pool;
}
namespace brelvo::models::media_files {
struct IndexedMediaRecord;
}

namespace brelvo::indexing {

inline constexpr std::string_view kIndexStatusInProgress = "in_progress";
inline constexpr std::string_view kIndexStatusCompleted = "completed";
inline constexpr std::string_view kIndexStatusLightweightCompleted = "lightweight_completed";
// A full run that stored the file's base (metadata, audio, peaks, speech
// spans) but not every step it was asked for: read as indexed.
inline constexpr std::string_view kIndexStatusPartiallyCompleted = "partially_completed";
// A new row whose run stopped on a failure (never read as indexed).
inline constexpr std::string_view kIndexStatusFailed = "failed";

// Whether a stored "index_status" counts as an indexed file.
inline bool is_indexed_status(std::string_view status) {
  return status == kIndexStatusCompleted || status == kIndexStatusLightweightCompleted ||
         status == kIndexStatusPartiallyCompleted;
}

struct MediaIndexRecord {
  std::int64_t media_file_id = 0;
  std::string relative_path;
  std::string media_type;
  std::string file_name;
  std::optional<std::string> file_extension;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::filesystem::path> derived_audio_path;
  std::optional<std::filesystem::path> peaks_json_path;
  std::map<std::string, std::string> metadata;
  // One string member per metadata key; rebuilt by `sync_index_record_metadata`.
  std::map<std::string, std::string> metadata_json;
};

// The read-back view of a stored record, for the front end.
struct IndexedMediaAsset {
  std::int32_t media_file_id = 0;
  std::string relative_path;
  std::string media_type;
  std::optional<std::int32_t> duration_ms;
  std::optional<std::string> derived_audio_path;
  std::optional<std::string> peaks_json_path;
  std::map<std::string, std::string> metadata;
};
BRELVO_JSON_RECORD(IndexedMediaAsset, json::field<&Self::media_file_id>("mediaFileId"),
                   json::field<&Self::relative_path>("relativePath"), json::field<&Self::media_type>("mediaType"),
                   json::field<&Self::duration_ms>("durationMs"),
                   json::field<&Self::derived_audio_path>("derivedAudioPath"),
                   json::field<&Self::peaks_json_path>("peaksJsonPath"), json::field<&Self::metadata>("metadata"));

// Fails with "out of range integral type conversion attempted" when the id
// or the duration does not fit 32 bits.
Result<IndexedMediaAsset> to_indexed_media_asset(const models::media_files::IndexedMediaRecord& record);

// A 64-bit value as 32 bits, or the conversion error above.
Result<std::int32_t> checked_i32(std::int64_t value);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// `path` below `root`, component by component, with "/" separators (every
// "\" becomes "/"). Fails with the catalogue's relative-path text.
Result<std::string> relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

// The text after the last "." of the file name, lower-cased; none for a name
// without one or with only a leading one.
std::optional<std::string> file_extension(const std::filesystem::path& path);

std::optional<std::string> infer_mime_type(std::string_view media_type, std::optional<std::string_view> extension);

MediaIndexRecord build_index_record(std::int64_t media_file_id, std::string_view relative_path,
                                    std::string_view media_type, std::string_view file_name,
                                    std::optional<std::string> file_extension, std::optional<std::string> mime_type,
                                    media_probe::MediaProbe probe, std::int64_t file_size_bytes,
                                    std::optional<std::int64_t> modified_at,
                                    const std::optional<std::filesystem::path>& derived_audio_path,
                                    const std::optional<std::filesystem::path>& peaks_json_path);

// Brings "derived_audio_path", "peaks_json_path" and `metadata_json` in line
// with the record. Call after every change of the map, before storing it.
void sync_index_record_metadata(MediaIndexRecord& record);

// (content text, details text or none).
std::pair<std::string, std::optional<std::string>> build_search_document_text(std::string_view workspace_name,
                                                                              const MediaIndexRecord& record);

// Upserts the media's `media_search_documents` row (keyed by source table,
// record id and document type; `created_at` and `language` of an existing
// row stay) and its `media_search_fts` row, each statement on its own.
Status upsert_media_search_document(const db::Pool& vector_db, std::int64_t workspace_id,
                                    std::string_view workspace_name, const MediaIndexRecord& record);

// Current Unix time in whole seconds; 0 before 1970.
std::int64_t unix_now();

}  // namespace brelvo::indexing
