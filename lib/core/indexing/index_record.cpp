/*
 * Builds the index record of a media file from its probe results, keeps the record's metadata in
 * step with its typed fields, and writes the file's search document to the vector database. The
 * metadata is a map of strings in which a missing key means the value is unknown. The search text
 * draws on that map and the typed fields, while the stored JSON comes from a copy of the map, so
 * the copy has to be refreshed after a change and before the upsert. Small helpers derive the
 * relative path, extension and MIME type that go into a record.
 */
#include "core/indexing/index_record.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "locales/locales.hpp"
#include "models/db/pool.hpp"
#include "models/media_files/media_files.hpp"

namespace brelvo::indexing {

namespace fs = std::filesystem;

// Meant for messages and stored text: a name that is not valid UTF-8 may not lead back to the
// file.
std::string display_path(const fs::path& path) { return text::from_utf8_lossy(path.native()); }

Result<std::int32_t> checked_i32(std::int64_t value) {
  // Both limits are allowed: 2147483647 passes, 2147483648 is an error.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return err(std::string("out of range integral type conversion attempted"));
  }
  return static_cast<std::int32_t>(value);
}

// An id or duration outside 32 bits fails the whole conversion instead of being cut. For the
// duration the limit is 2147483647 ms, a little under 25 days.
Result<IndexedMediaAsset> to_indexed_media_asset(const models::media_files::IndexedMediaRecord& record) {
  IndexedMediaAsset asset;
  BRELVO_TRY(asset.media_file_id, checked_i32(record.id));
  asset.relative_path = record.relative_path;
  asset.media_type = record.media_type;
  if (record.duration_ms) {
    BRELVO_TRY(asset.duration_ms, checked_i32(*record.duration_ms));
  }
  asset.derived_audio_path = record.derived_audio_path;
  asset.peaks_json_path = record.peaks_json_path;
  asset.metadata = record.metadata;
  return asset;
}

// Compares whole components and never touches the disk, so links and ".." are not resolved and
// both paths should have the same form. With root /media/ws, /media/ws/day1/a.mp4 gives
// "day1/a.mp4", while /media/ws2/a.mp4 is an error although the text begins alike. A path equal to
// the root gives an empty string.
Result<std::string> relative_path(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator of the root shows up as an empty last component.
    if (r->empty() && std::next(r) == root.end()) break;
    // The end test comes first, since a path shorter than the root has no component left to read.
    if (p == path.end() || *p != *r) {
      return err(locales::message_with_args("index.error.derive_relative_path_failed",
                                            {{"path", display_path(path)}, {"error", "prefix not found"}}));
    }
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  std::string out = text::from_utf8_lossy(rest.native());
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// "Clip.MP4" gives "mp4". A name ending in a bare dot gives none, and so does ".mp4", where the
// leading dot makes the whole text the file's stem. Lower-casing here is what lets the extension
// and MIME tables match exactly.
std::optional<std::string> file_extension(const fs::path& path) {
  std::string ext = path.filename().extension().native();
  if (ext.size() <= 1) return std::nullopt;
  return text::to_lower(text::from_utf8_lossy(std::string_view(ext).substr(1)));
}

std::optional<std::string> infer_mime_type(std::string_view media_type, std::optional<std::string_view> extension) {
  if (!extension) return std::nullopt;
  struct Entry {
    std::string_view type, ext, mime;
  };
  // Type and extension must both match, so "audio" with "mp4" gives none. Each extension that
  // detect_media_type knows has a row; one added there needs a row here too, or its MIME type
  // stays unknown.
  static constexpr Entry kTable[] = {
      {"video", "mp4", "video/mp4"},        {"video", "m4v", "video/mp4"},       {"video", "mov", "video/quicktime"},
      {"video", "mkv", "video/x-matroska"}, {"video", "avi", "video/x-msvideo"}, {"video", "flv", "video/x-flv"},
      {"video", "wmv", "video/x-ms-wmv"},   {"video", "webm", "video/webm"},     {"video", "mpg", "video/mpeg"},
      {"video", "mpeg", "video/mpeg"},      {"audio", "mp3", "audio/mpeg"},      {"audio", "wav", "audio/wav"},
      {"audio", "m4a", "audio/aac"},        {"audio", "aac", "audio/aac"},       {"audio", "ogg", "audio/ogg"},
      {"audio", "opus", "audio/ogg"},       {"audio", "flac", "audio/flac"},     {"audio", "aiff", "audio/aiff"},
      {"audio", "wma", "audio/x-ms-wma"},
  };
  for (const Entry& e : kTable) {
    if (e.type == media_type && e.ext == *extension) return std::string(e.mime);
  }
  return std::nullopt;
}

// Stream details come from the first video and the first audio stream; further streams are
// ignored. Unknown values are left out of the map rather than stored empty.
MediaIndexRecord build_index_record(std::int64_t media_file_id, std::string_view relative_path,
                                    std::string_view media_type, std::string_view file_name,
                                    std::optional<std::string> file_extension, std::optional<std::string> mime_type,
                                    media_probe::MediaProbe probe, std::int64_t file_size_bytes,
                                    std::optional<std::int64_t> modified_at,
                                    const std::optional<fs::path>& derived_audio_path,
                                    const std::optional<fs::path>& peaks_json_path) {
  std::map<std::string, std::string> m;
  m["relative_path"] = std::string(relative_path);
  m["media_type"] = std::string(media_type);
  m["file_size_bytes"] = std::to_string(file_size_bytes);
  // Set from the start because the batch takes an index without a status for a finished one.
  m["index_status"] = std::string(kIndexStatusInProgress);
  if (modified_at) m["file_modified_at"] = std::to_string(*modified_at);
  if (file_extension) m["file_extension"] = *file_extension;
  if (mime_type) m["mime_type"] = *mime_type;
  if (probe.duration_ms) m["duration_ms"] = std::to_string(*probe.duration_ms);
  if (probe.bit_rate_kbps) m["bitrate_kbps"] = std::to_string(*probe.bit_rate_kbps);
  if (!probe.video_streams.empty() && probe.video_streams.front().codec) {
    m["video_codec"] = *probe.video_streams.front().codec;
  }
  if (!probe.audio_streams.empty() && probe.audio_streams.front().codec) {
    m["audio_codec"] = *probe.audio_streams.front().codec;
  }
  if (!probe.video_streams.empty()) {
    const auto& v = probe.video_streams.front();
    if (v.width) m["width"] = std::to_string(*v.width);
    if (v.height) m["height"] = std::to_string(*v.height);
    // Three decimals keep fractional rates apart from whole ones: 30000/1001 becomes "29.970", 30
    // becomes "30.000".
    if (v.frame_rate) m["frame_rate"] = fmt::format("{:.3f}", v.frame_rate->frames_per_second);
  }
  if (!probe.audio_streams.empty()) {
    const auto& a = probe.audio_streams.front();
    if (a.sample_rate) m["audio_sample_rate"] = std::to_string(*a.sample_rate);
    // A named layout wins over the plain count, so readers may find either a name or a number
    // under this key.
    if (a.channel_layout) {
      m["audio_channels"] = *a.channel_layout;
    } else if (a.channels) {
      m["audio_channels"] = std::to_string(*a.channels);
    }
  }
  if (derived_audio_path) m["derived_audio_path"] = display_path(*derived_audio_path);
  if (peaks_json_path) m["peaks_json_path"] = display_path(*peaks_json_path);

  MediaIndexRecord record;
  record.media_file_id = media_file_id;
  record.relative_path = std::string(relative_path);
  record.media_type = std::string(media_type);
  record.file_name = std::string(file_name);
  // The moves come last, after the map has taken its own copy of the extension.
  record.file_extension = std::move(file_extension);
  record.duration_ms = probe.duration_ms;
  record.derived_audio_path = derived_audio_path;
  record.peaks_json_path = peaks_json_path;
  record.metadata = std::move(m);
  // Fills metadata_json, which nothing above has set.
  sync_index_record_metadata(record);
  return record;
}

// Call it after changing a path field or the metadata. The path fields win: a path that is none
// removes its key, even if the map still held an older value. The JSON copy is replaced as a
// whole, so edits made directly to it are lost.
void sync_index_record_metadata(MediaIndexRecord& record) {
  if (record.derived_audio_path) {
    record.metadata["derived_audio_path"] = display_path(*record.derived_audio_path);
  } else {
    record.metadata.erase("derived_audio_path");
  }
  if (record.peaks_json_path) {
    record.metadata["peaks_json_path"] = display_path(*record.peaks_json_path);
  } else {
    record.metadata.erase("peaks_json_path");
  }
  record.metadata_json = record.metadata;
}

// Returns the full text and the details alone. A 5000 ms h264 video yields details such as
// "duration 5000 ms, video codec h264, resolution 1920x1080". With no details the second value is
// none and the full text ends in "metadata unavailable".
std::pair<std::string, std::optional<std::string>> build_search_document_text(std::string_view workspace_name,
                                                                              const MediaIndexRecord& record) {
  std::vector<std::string> details;
  // The pointer leads into the record's own map, so it holds only while that map is left
  // unchanged.
  auto meta = [&](const char* key) -> const std::string* {
    auto it = record.metadata.find(key);
    return it == record.metadata.end() ? nullptr : &it->second;
  };
  if (record.duration_ms) details.push_back(fmt::format("duration {} ms", *record.duration_ms));
  if (const auto* v = meta("video_codec")) details.push_back(fmt::format("video codec {}", *v));
  if (const auto* a = meta("audio_codec")) details.push_back(fmt::format("audio codec {}", *a));
  const auto* w = meta("width");
  const auto* h = meta("height");
  // One dimension without the other is left out.
  if (w && h) details.push_back(fmt::format("resolution {}x{}", *w, *h));

  std::optional<std::string> details_text;
  if (!details.empty()) details_text = fmt::format("{}", fmt::join(details, ", "));
  std::string content = fmt::format("workspace {}; file {}; relative path {}; media type {}; {}", workspace_name,
                                    record.file_name, record.relative_path, record.media_type,
                                    details_text ? *details_text : std::string("metadata unavailable"));
  return {std::move(content), std::move(details_text)};
}

// Writes the document row first, since the full-text row needs its id. Running it again for the
// same file updates the document and replaces the full-text row, so no duplicates build up.
Status upsert_media_search_document(const db::Pool& vector_db, std::int64_t workspace_id,
                                    std::string_view workspace_name, const MediaIndexRecord& record) {
  auto [content, details] = build_search_document_text(workspace_name, record);
  const std::int64_t now = unix_now();
  json::Value meta = json::Value::object();
  // Values stay strings in the JSON, numbers included: a width is stored as "1920".
  for (const auto& [k, v] : record.metadata_json) meta[k] = v;
  const std::string metadata_text = json::to_string(meta);
  const double weight = record.media_type == "video" ? 1.2 : 1.0;

  auto conn = vector_db.acquire();
  if (!conn) return err(fmt::format("Failed to upsert vector search document: {}", conn.error()));
  // ?2 serves as both the media file id and the source record id, and ?8 as both times. The
  // conflict clause needs a unique index on its three columns. On a conflict created_at and
  // language keep their stored values, as the update does not list them. RETURNING gives the row's
  // id whether it was inserted or updated.
  auto id = (*conn)->query_one<std::int64_t>(
      "INSERT INTO media_search_documents (project_space_id, media_file_id, source_table, source_record_id, "
      "document_type, title, content_text, summary_text, language, metadata_json, search_weight, created_at, "
      "updated_at) VALUES (?1, ?2, 'media_files', ?2, 'media_file', ?3, ?4, ?5, NULL, ?6, ?7, ?8, ?8) "
      "ON CONFLICT (source_table, source_record_id, document_type) DO UPDATE SET "
      "project_space_id = excluded.project_space_id, media_file_id = excluded.media_file_id, "
      "title = excluded.title, content_text = excluded.content_text, summary_text = excluded.summary_text, "
      "metadata_json = excluded.metadata_json, search_weight = excluded.search_weight, "
      "updated_at = excluded.updated_at RETURNING id",
      workspace_id, record.media_file_id, record.file_name, content, details, metadata_text, weight, now);
  if (!id) return err(fmt::format("Failed to upsert vector search document: {}", id.error()));
  // The rowid is the document's id, which ties a full-text hit to its document and makes REPLACE
  // drop the earlier text of that document.
  auto fts = (*conn)->execute(
      "INSERT OR REPLACE INTO media_search_fts (rowid, title, content_text, summary_text, speaker_name) "
      "VALUES (?1, ?2, ?3, ?4, NULL)",
      *id, record.file_name, content, details);
  if (!fts) return err(fmt::format("Failed to upsert FTS search row: {}", fts.error()));
  return ok_status();
}

std::int64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A system clock set before 1970 gives 0 instead of a negative time.
  return s.count() < 0 ? 0 : s.count();
}

}  // namespace brelvo::indexing
