// The index assets and analysis lists of the workspace views.
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/workspace/views.hpp"
#include "core/indexing/derived_audio.hpp"
#include "common/text.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "locales/locales.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"
#include "models/media_files/media_files.hpp"
#include "models/shots/video_shots.hpp"
#include "models/sound_events/sound_event_labels.hpp"
#include "models/sound_events/sound_events.hpp"
#include "models/vads/vads.hpp"

namespace fs = std::filesystem;

namespace brelvo::commands::workspace {
namespace {

// How a stored peaks file is read: only these two members count.
struct StoredWaveformPeaksPayload {
  // Kept as a raw JSON value because two shapes are accepted, a flat list or a list of channels;
  // the loader below tells them apart.
  std::optional<json::Value> data;
  std::optional<double> duration;
};
BRELVO_JSON_RECORD(StoredWaveformPeaksPayload, json::field<&Self::data>("data"),
                   json::field<&Self::duration>("duration"));

// Separates three outcomes: an error when the lookup or the conversion fails, no value when the
// workspace has no row for this path, and the asset otherwise. The list commands below turn "no
// value" into an empty list, so a file that was never indexed is not an error for them.
Result<std::optional<indexing::IndexedMediaAsset>> find_asset(const ActiveWorkspace& ws,
                                                              std::string_view relative_path) {
  BRELVO_TRY(auto record, models::media_files::load_indexed_media_asset(ws.content_db, ws.record.id, relative_path));
  if (!record) return std::optional<indexing::IndexedMediaAsset>();
  BRELVO_TRY(indexing::IndexedMediaAsset asset, indexing::to_indexed_media_asset(*record));
  return std::optional<indexing::IndexedMediaAsset>(std::move(asset));
}

// Labels are compared byte for byte, case included. A row with a label outside this list is left
// out of the emotion clips, so a new label must be added here before it can appear.
constexpr std::string_view kAcceptedEmotions[] = {"neu", "hap", "ang", "sad", "eu"};

bool accepted_emotion(std::string_view e) {
  for (std::string_view a : kAcceptedEmotions) {
    if (a == e) return true;
  }
  return false;
}

// Takes apart the lists that GROUP_CONCAT joins with commas. Empty pieces are dropped and nothing
// is trimmed: "a,,b" gives "a" and "b", and an empty text gives an empty list instead of one empty
// entry. A code that itself contained a comma would come back as two.
std::vector<std::string> split_nonempty(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // With `<=` the last piece needs no special case: once no comma is left, `comma` becomes the
  // text's size and `start` moves one past it, which ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Turns an infinity or NaN into no value, because JSON has no number for either.
std::optional<double> finite(std::optional<double> v) {
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

}  // namespace

// The commands below that take a workspace id all begin here, so each call reads the row and
// derives the paths afresh and nothing is cached. Both database paths come from the resolved root,
// not from the stored text, so they stay consistent with the root that is used for containment
// checks.
Result<ActiveWorkspace> load_active_workspace(const ViewContext& ctx, std::int32_t workspace_id) {
  ActiveWorkspace ws;
  BRELVO_TRY(ws.record, models::workspace::load_workspace(ctx.app_database, workspace_id));
  const fs::path local(ws.record.local_path);
  BRELVO_TRY(ws.root, brelvo::workspace::resolve_workspace_root_path(local));
  BRELVO_TRY(ws.content_db, brelvo::workspace::workspace_content_database_path(ws.root));
  BRELVO_TRY(ws.vector_db, brelvo::workspace::workspace_vector_database_path(ws.root));
  return ws;
}

// Reads a peaks file only if it really lies in the workspace. Both paths are made canonical before
// they are compared, so links and ".." are already followed: with root /w, a file /w/p.json that
// links to /tmp/p.json resolves to /tmp/p.json and is refused. The checks then run from cheap to
// costly: location, file type, size, and only then the content.
Result<WaveformPeaksPayload> load_waveform_peaks_payload_from_path(const fs::path& root, const fs::path& peaks) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return err(fmt::format("Failed to resolve workspace directory {}: {}", shown(root), ec.message()));
  const fs::path file = fs::canonical(peaks, ec);
  if (ec) return err("Failed to resolve waveform peaks file: " + ec.message());
  if (!brelvo::workspace::path_is_within(canonical_root, file)) {
    return err("Waveform peaks file is outside the workspace root: " + shown(file));
  }
  // A FIFO or device under the root would block or never end the read.
  if (!fs::is_regular_file(file, ec)) {
    return err(fmt::format("Failed to read waveform peaks file {}: not a regular file", shown(file)));
  }
  using indexing::kMaxPeaksFileBytes;
  // The limit is tested before anything is loaded into memory. When file_size fails it returns the
  // largest possible number, so without the `!ec` test the failure would be reported as an
  // oversized file; as written, it falls through to the read.
  if (const std::uintmax_t size = fs::file_size(file, ec); !ec && size > kMaxPeaksFileBytes) {
    return err(fmt::format("Failed to read waveform peaks file {}: {} bytes, more than a waveform's {}", shown(file),
                           size, kMaxPeaksFileBytes));
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buffer;
  // If the file could not be opened, `in` is already in a failed state and the next test reports
  // it. An empty file sets the fail bit of `buffer` only, so it continues as empty text to the
  // JSON reader.
  buffer << in.rdbuf();
  if (!in && !in.eof()) return err(fmt::format("Failed to read waveform peaks file {}: read error", shown(file)));
  const std::string text = buffer.str();
  // Tested before parsing, so a wrong encoding gets its own message instead of a JSON syntax
  // error.
  if (!text::is_valid_utf8(text)) {
    return err(fmt::format("Failed to read waveform peaks file {}: stream did not contain valid UTF-8", shown(file)));
  }
  auto stored = json::read_record<StoredWaveformPeaksPayload>(text);
  if (!stored) return err("Failed to parse waveform peaks file: " + stored.error());

  WaveformPeaksPayload out;
  // A missing or non-array `data` gives empty peaks, not an error.
  if (stored->data && stored->data->is_array()) {
    const json::Value* channel = &*stored->data;
    // The first element decides the shape. [0.1, 0.4] is used as it stands, while [[0.1, 0.4],
    // [0.2, 0.3]] yields 0.1 and 0.4, the first channel alone. The pointer refers into `stored`,
    // so no channel is copied.
    if (!channel->empty() && (*channel)[0].is_array()) channel = &(*channel)[0];
    for (const auto& v : *channel) {
      // Other values are skipped without a gap: [0.1, null, 0.3] becomes 0.1, 0.3, and later peaks
      // move up by one.
      if (v.is_number()) out.peaks.push_back(v.get<double>());
    }
  }
  // A zero or negative duration is left unset, so a caller that finds a value can divide by it.
  if (stored->duration && *stored->duration > 0.0) out.duration_seconds = stored->duration;
  return out;
}

Result<std::optional<indexing::IndexedMediaAsset>> get_workspace_media_index_asset(const ViewContext& ctx,
                                                                                   std::int32_t workspace_id,
                                                                                   std::string_view relative_path) {
  BRELVO_TRY(ActiveWorkspace ws, load_active_workspace(ctx, workspace_id));
  return find_asset(ws, relative_path);
}

Result<std::optional<WaveformPeaksPayload>> get_workspace_media_waveform(const ViewContext& ctx,
                                                                         std::int32_t workspace_id,
                                                                         std::string_view relative_path) {
  BRELVO_TRY(ActiveWorkspace ws, load_active_workspace(ctx, workspace_id));
  BRELVO_TRY(auto asset, find_asset(ws, relative_path));
  // No value covers both an unknown file and one indexed without peaks. A peaks path that is
  // recorded but cannot be read is an error instead, which lets the caller tell "none" from
  // "broken".
  if (!asset || !asset->peaks_json_path) return std::optional<WaveformPeaksPayload>();
  BRELVO_TRY(WaveformPeaksPayload payload, load_waveform_peaks_payload_from_path(ws.root, *asset->peaks_json_path));
  return std::optional<WaveformPeaksPayload>(std::move(payload));
}

Result<std::vector<std::pair<double, double>>> get_workspace_media_vad_ranges(const ViewContext& ctx,
                                                                              std::int32_t workspace_id,
                                                                              std::string_view relative_path) {
  BRELVO_TRY(ActiveWorkspace ws, load_active_workspace(ctx, workspace_id));
  BRELVO_TRY(auto asset, find_asset(ws, relative_path));
  std::vector<std::pair<double, double>> out;
  if (!asset) return out;
  // Takes the database path, not an open pool, so there is no connection to close here. The pairs
  // below hold the start first and the end second, in the order of the rows.
  BRELVO_TRY(auto rows, models::vads::load_or_rebuild_video_vads(ws.content_db, asset->media_file_id));
  out.reserve(rows.size());
  for (const auto& r : rows) out.emplace_back(r.start_time, r.end_time);
  return out;
}

// Lists a path when its index status is one of three finished states. A file with no status entry
// counts as 'completed' through COALESCE, and a file without a relative path drops out at the
// inner join. The category list below is stricter and takes 'completed' alone, so a partly indexed
// video can appear here and be absent there.
Result<std::vector<std::string>> list_indexed_workspace_media_paths(const ViewContext& ctx, std::int32_t workspace_id) {
  BRELVO_TRY(ActiveWorkspace ws, load_active_workspace(ctx, workspace_id));
  BRELVO_TRY(db::Pool pool, models::media_files::open_media_database(ws.content_db));
  constexpr std::string_view kPrefix = "Failed to load indexed media relative paths: ";
  std::vector<std::string> out;
  {
    // The connection and the statement live in their own block, so both are gone before the pool
    // is closed.
    auto conn = pool.acquire();
    if (!conn) return err(std::string(kPrefix) + conn.error());
    auto stmt = (*conn)->prepare(
        "SELECT DISTINCT metadata_value FROM media_file_metadata "
        "INNER JOIN media_files ON media_files.id = media_file_metadata.media_file_id "
        "WHERE media_files.project_space_id = ?1 AND media_file_metadata.metadata_key = 'relative_path' "
        "AND COALESCE((SELECT index_status.metadata_value FROM media_file_metadata AS index_status "
        "WHERE index_status.media_file_id = media_files.id AND index_status.metadata_key = 'index_status'), "
        "'completed') IN ('completed', 'lightweight_completed', 'partially_completed') ORDER BY metadata_value");
    if (!stmt) return err(std::string(kPrefix) + stmt.error());
    if (Status st = stmt->bind_all(ws.record.id); !st) return err(std::string(kPrefix) + st.error());
    Status walk = stmt->for_each([&](const db::Row& row) {
      if (!row.is_null(0)) out.push_back(row.text(0));
    });
    if (!walk) return err(std::string(kPrefix) + walk.error());
  }
  pool.close();
  return out;
}

Result<std::vector<WorkspaceSoundEvent>> list_workspace_sound_events(const ViewContext& ctx, std::int32_t workspace_id,
                                                                     std::string_view relative_path) {
  BRELVO_TRY(ActiveWorkspace ws, load_active_workspace(ctx, workspace_id));
  BRELVO_TRY(auto asset, find_asset(ws, relative_path));
  std::vector<WorkspaceSoundEvent> out;
  if (!asset) return out;
  // Gives database failures the sound event module's own error form, so opening the schema and
  // opening the pool report alike.
  auto fail = [](const std::string& e) { return err(models::soundevents::persistence_error(e)); };
  // The schema is applied first because the label catalogue and the query that follow need its
  // tables. The pool is opened separately afterwards.
  if (auto schema = db::open_database_with_schema(ws.content_db, db::content_schema_sql()); !schema) {
    return fail(schema.error());
  }
  auto pool = db::open_single_connection_pool(ws.content_db);
  if (!pool) return fail(pool.error());
  BRELVO_CHECK(models::sound_event_labels::ensure_sound_event_label_catalog(*pool));
  BRELVO_TRY(auto rows, models::soundevents::list_video_sound_events(*pool, asset->media_file_id));
  pool->close();
  for (const auto& r : rows) {
    WorkspaceSoundEvent e;
    // Database ids are 64-bit and the front end's are 32-bit. An id such as 3000000000, above
    // 2147483647, ends the whole command with an error instead of wrapping to a different id.
    BRELVO_TRY(e.id, checked_i32(r.id));
    e.start_time = r.start_time;
    e.end_time = r.end_time;
    e.event_id = r.event_id;
    BRELVO_TRY(e.event_index, checked_i32(r.event_index));
    e.label = r.label;
    e.confidence = r.confidence;
    out.push_back(std::move(e));
  }
  return out;
}

// Builds the clips from the voice activity rows, keeping those with a usable label and confidence.
// Unusable rows are skipped silently, whereas an id that does not fit 32 bits fails the whole
// list; since the filters run first, a skipped row's id is never checked.
Result<std::vector<WorkspaceEmotionClip>> list_workspace_emotion_clips(const ViewContext& ctx,
                                                                       std::int32_t workspace_id,
                                                                       std::string_view relative_path) {
  BRELVO_TRY(ActiveWorkspace ws, load_active_workspace(ctx, workspace_id));
  BRELVO_TRY(auto asset, find_asset(ws, relative_path));
  std::vector<WorkspaceEmotionClip> out;
  if (!asset) return out;
  auto pool = db::open_single_connection_pool(ws.content_db);
  if (!pool) return err(models::vads::vad_error("query_failed", pool.error()));
  BRELVO_TRY(auto rows, models::vads::list_video_vads(*pool, asset->media_file_id));
  pool->close();
  for (const auto& r : rows) {
    if (!r.emotion || !r.emotion_confidence) continue;
    // A view into the row's own text, valid while `rows` lives; the clip takes a copy. A stored "
    // hap " is accepted and returned as "hap".
    const std::string_view emotion = text::trim(*r.emotion);
    const double confidence = *r.emotion_confidence;
    // Confidence must lie from 0 to 1, both ends included: 1.0 stays and 1.2 is dropped. NaN needs
    // the isfinite test, as it is neither below 0 nor above 1 and would pass the two comparisons.
    if (!accepted_emotion(emotion) || !std::isfinite(confidence) || confidence < 0.0 || confidence > 1.0) continue;
    WorkspaceEmotionClip clip;
    BRELVO_TRY(clip.id, checked_i32(r.id));
    clip.start_time = r.start_time;
    clip.end_time = r.end_time;
    clip.emotion = std::string(emotion);
    clip.confidence = confidence;
    clip.valence = r.valence;
    clip.arousal = r.arousal;
    clip.dominance = r.dominance;
    out.push_back(std::move(clip));
  }
  return out;
}

// Works in two passes over two databases. The first collects the video rows from the content
// database and closes its pool; the second asks the vector database for each video's shots, one
// lookup per video. The newest-first order of the query is kept, and a failure for one video ends
// the whole list.
Result<std::vector<WorkspaceCategoryVideo>> list_workspace_category_videos(const ViewContext& ctx,
                                                                           std::int32_t workspace_id) {
  BRELVO_TRY(ActiveWorkspace ws, load_active_workspace(ctx, workspace_id));
  BRELVO_TRY(db::Pool pool, models::media_files::open_media_database(ws.content_db));
  // The members follow the column order of the SELECT, because the rows are filled by position. A
  // column added to the query must be added at the same place here and in the initializer.
  struct Row {
    std::int64_t id = 0;
    std::string relative_path, file_name;
    std::optional<double> size, duration;
    std::optional<std::string> content_type;
    std::string categories, scenes;
  };
  std::vector<Row> rows;
  {
    constexpr std::string_view kPrefix = "Failed to load workspace category videos: ";
    // In the query below, joining both categories and scenes multiplies rows: a video with 2
    // categories and 3 scenes yields 6. GROUP BY folds them into one, and DISTINCT brings the two
    // lists back to 2 and 3 codes. The left joins keep videos that have neither.
    auto conn = pool.acquire();
    if (!conn) return err(std::string(kPrefix) + conn.error());
    // The index writes `updated_at` in Unix seconds. A value this large
    // (1e11 s lies beyond the year 5000) is a millisecond stamp of an
    // earlier writer and is read as seconds, so the order stays by time.
    auto stmt = (*conn)->prepare(
        "SELECT media_files.id, COALESCE(relative_path.metadata_value, media_files.file_name), "
        "media_files.file_name, media_files.file_size_bytes, media_files.duration_ms, content_types.code, "
        "COALESCE(GROUP_CONCAT(DISTINCT categories.code), ''), COALESCE(GROUP_CONCAT(DISTINCT scenes.code), '') "
        "FROM media_files "
        "LEFT JOIN media_file_metadata AS relative_path ON relative_path.media_file_id = media_files.id "
        "AND relative_path.metadata_key = 'relative_path' "
        "LEFT JOIN content_types ON content_types.id = media_files.content_type_id "
        "LEFT JOIN media_file_categories ON media_file_categories.media_file_id = media_files.id "
        "LEFT JOIN categories ON categories.id = media_file_categories.category_id "
        "LEFT JOIN media_file_scenes ON media_file_scenes.media_file_id = media_files.id "
        "LEFT JOIN scenes ON scenes.id = media_file_scenes.scene_id "
        "WHERE media_files.project_space_id = ?1 AND media_files.media_type = 'video' "
        "AND COALESCE((SELECT index_status.metadata_value FROM media_file_metadata AS index_status "
        "WHERE index_status.media_file_id = media_files.id AND index_status.metadata_key = 'index_status'), "
        "'completed') = 'completed' "
        "GROUP BY media_files.id "
        "ORDER BY CASE WHEN media_files.updated_at >= 100000000000 THEN media_files.updated_at / 1000 "
        "ELSE media_files.updated_at END DESC, media_files.id DESC");
    if (!stmt) return err(std::string(kPrefix) + stmt.error());
    if (Status st = stmt->bind_all(ws.record.id); !st) return err(std::string(kPrefix) + st.error());
    Status walk = stmt->for_each([&](const db::Row& row) {
      // Size and duration pass through `finite`, so an unusable number reaches the front end as
      // absent.
      rows.push_back({row.i64(0), row.text(1), row.text(2), finite(row.opt_f64(3)), finite(row.opt_f64(4)),
                      row.opt_text(5), row.text(6), row.text(7)});
    });
    if (!walk) return err(std::string(kPrefix) + walk.error());
  }
  pool.close();

  std::vector<WorkspaceCategoryVideo> out;
  out.reserve(rows.size());
  for (Row& r : rows) {
    BRELVO_TRY(auto shots, models::video_shots::list_video_shots(ws.vector_db, r.id));
    WorkspaceCategoryVideo v;
    auto id = checked_i32(r.id);
    // Handled by hand instead of with the macro so that the message says which id was out of
    // range.
    if (!id) return err("Invalid category media file ID: " + id.error());
    v.media_file_id = *id;
    v.relative_path = std::move(r.relative_path);
    v.file_name = std::move(r.file_name);
    // The first shot that has a thumbnail stands for the video. With no shots, or none with a
    // thumbnail, the field stays unset.
    for (const auto& s : shots) {
      if (s.thumbnail_path) {
        v.thumbnail_path = s.thumbnail_path;
        break;
      }
    }
    v.file_size_bytes = r.size;
    v.duration_ms = r.duration;
    v.content_type = std::move(r.content_type);
    v.categories = split_nonempty(r.categories);
    v.scenes = split_nonempty(r.scenes);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace brelvo::commands::workspace
