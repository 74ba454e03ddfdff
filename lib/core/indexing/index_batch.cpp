#include "core/indexing/index_batch.hpp"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "core/indexing/index_record.hpp"
#include "core/indexing/progress_event.hpp"
#include "core/indexing/step_timing.hpp"
#include "core/indexing/vector_refresh.hpp"
#include "core/indexing/workspace_record.hpp"
#include "locales/locales.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"
#include "models/db/vec_db.hpp"

namespace brelvo::indexing {

namespace fs = std::filesystem;

namespace {

Result<std::set<std::string>> load_indexed_paths(const db::Pool& db, std::int64_t workspace_id) {
  auto fail = [&](const std::string& e) {
    return err(fmt::format("Failed to load indexed media paths for workspace {}: {}", workspace_id, e));
  };
  auto conn = db.acquire();
  if (!conn) return fail(conn.error());
  auto stmt = (*conn)->prepare(
      "SELECT DISTINCT rp.metadata_value FROM media_files mf "
      "JOIN media_file_metadata rp ON rp.media_file_id = mf.id AND rp.metadata_key = 'relative_path' "
      "LEFT JOIN media_file_metadata st ON st.media_file_id = mf.id AND st.metadata_key = 'index_status' "
      "WHERE mf.project_space_id = ?1 AND rp.metadata_value IS NOT NULL "
      "AND (st.metadata_value IS NULL OR st.metadata_value = 'completed')");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind_all(workspace_id); !b) return fail(b.error());
  std::set<std::string> out;
  auto walked = stmt->for_each([&](const db::Row& row) { out.insert(row.text(0)); });
  if (!walked) return fail(walked.error());
  return out;
}

// The relative paths of those media files of the workspace.
Result<std::set<std::string>> relative_paths_of(const db::Pool& db, std::int64_t workspace_id,
                                                const std::set<std::int64_t>& media_ids) {
  std::set<std::string> out;
  if (media_ids.empty()) return out;
  BRELVO_TRY(db::PooledConnection conn, db.acquire());
  BRELVO_TRY(db::Statement stmt,
             conn->prepare("SELECT mf.id, rp.metadata_value FROM media_files mf "
                           "JOIN media_file_metadata rp ON rp.media_file_id = mf.id AND rp.metadata_key = "
                           "'relative_path' WHERE mf.project_space_id = ?1 AND rp.metadata_value IS NOT NULL"));
  BRELVO_CHECK(stmt.bind_all(workspace_id));
  BRELVO_CHECK(stmt.for_each([&](const db::Row& row) {
    if (media_ids.contains(row.i64(0))) out.insert(row.text(1));
  }));
  return out;
}

}  // namespace

Result<BatchIndexResult> index_workspace_batch(const WorkspaceBatchRequest& req) {
  if (!req.locate_ffmpeg) return err(std::string("ffmpeg locator missing"));
  BRELVO_TRY(fs::path ffmpeg, req.locate_ffmpeg());
  BRELVO_TRY(std::vector<fs::path> collected, collect_media_files(req.folder));

  BRELVO_CHECK(db::open_database_with_schema(req.content_db_path, db::content_schema_sql()));
  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  BRELVO_CHECK(db::open_database_with_schema(req.vector_db_path, vec_db::vector_schema_sql()));
  BRELVO_TRY(db::Pool content, open_index_database(req.content_db_path));
  BRELVO_TRY(db::Pool vectors, open_index_database(req.vector_db_path));
  struct Closer {
    db::Pool& a;
    db::Pool& b;
    ~Closer() {
      a.close();
      b.close();
    }
  } closer{content, vectors};

  BRELVO_CHECK(ensure_workspace_record(content, req.workspace_id, req.workspace_name, req.workspace_root));
  BRELVO_TRY(std::set<std::string> indexed_paths, load_indexed_paths(content, req.workspace_id));
  // An indexed video whose key frames or faces another model made is
  // indexed again: the searches leave such vectors out.
  {
    const std::string frames_model =
        req.analyzers.scene_vectors && !req.analyzers.scene_vectors->missing_model(req.scene_vector_model)
            ? req.analyzers.scene_vectors->serving_model(req.scene_vector_model)
            : std::string();
    const std::string faces_model = req.recognize_faces && req.analyzers.faces && !req.analyzers.faces->missing_model()
                                        ? req.analyzers.faces->recognizer_model()
                                        : std::string();
    BRELVO_TRY(std::set<std::int64_t> stale, videos_of_other_models(vectors, frames_model, faces_model));
    BRELVO_TRY(std::set<std::string> stale_paths, relative_paths_of(content, req.workspace_id, stale));
    for (const std::string& p : stale_paths) indexed_paths.erase(p);
  }

  std::vector<fs::path> files;
  for (auto& p : collected) {
    if (!is_supported_video_path(p)) continue;
    auto rel = relative_path(req.workspace_root, p);
    if (rel && indexed_paths.count(*rel)) continue;
    files.push_back(std::move(p));
  }

  const auto units_of = [&](std::string_view media_type) {
    return index_steps_for_media_type(media_type, req.recognize_faces, req.video_understanding,
                                      req.analyze_sound_events, req.recognize_speaker_emotions);
  };
  const auto wid = static_cast<std::int32_t>(req.workspace_id);
  BatchCounters counters;
  counters.discovered = static_cast<std::int32_t>(files.size());
  for (const auto& p : files) {
    counters.total_steps += static_cast<std::int32_t>(units_of(detect_media_type(file_extension(p)).value_or("")));
  }
  BatchIndexResult result;
  result.workspace_id = wid;
  result.discovered_count = counters.discovered;
  std::int32_t completed = 0;

  auto send = [&](std::string_view phase, std::optional<std::string> file, std::optional<std::string> type,
                  std::string_view label_key, std::optional<std::string> message) -> Status {
    if (!req.sink) return ok_status();
    return req.sink->report(build_index_progress_event(
        wid, phase, counters.discovered, counters.indexed, counters.failed, counters.total_steps, completed,
        std::move(file), std::move(type), locales::message(label_key), std::move(message)));
  };

  BRELVO_CHECK(send(kPhaseStarted, std::nullopt, std::nullopt, "index.progress.preparing_media_files", std::nullopt));
  for (const fs::path& file : files) {
    const std::string media_type = detect_media_type(file_extension(file)).value_or("");
    const std::uint32_t file_units = units_of(media_type);
    const std::string full = display_path(file);
    BRELVO_CHECK(send(kPhaseFileStarted, full, media_type, "index.progress.preparing_file_index", std::nullopt));

    IndexProgressContext ctx;
    ctx.sink = req.sink;
    ctx.workspace_id = wid;
    ctx.batch = &counters;
    ctx.units_before = static_cast<std::uint32_t>(completed);
    ctx.file_total_units = file_units;
    ctx.current_file_path = relative_path(req.workspace_root, file).value_or(full);
    ctx.current_media_type = media_type;

    IndexMediaFileRequest run;
    run.content_db = &content;
    run.vector_db = &vectors;
    run.workspace_id = req.workspace_id;
    run.workspace_name = req.workspace_name;
    run.ffmpeg = ffmpeg;
    run.scene_vector_model = req.scene_vector_model;
    run.app = req.app;
    run.scene_sample_fps = req.scene_sample_fps;
    run.recognize_faces = req.recognize_faces;
    run.video_understanding = req.video_understanding;
    run.analyze_sound_events = req.analyze_sound_events;
    run.recognize_speaker_emotions = req.recognize_speaker_emotions;
    run.analyzers = req.analyzers;
    run.subtitle_encoder = req.subtitle_encoder;

    Result<IndexRunOutcome> outcome = err(std::string());
    {
      IndexStepDurationScope scope;
      const auto start = std::chrono::steady_clock::now();
      // The walk is where these paths enter: each is checked here, once.
      auto checked = checked_index_file(req.workspace_root, file);
      outcome = checked ? index_media_file_inner(*checked, run, ctx) : Result<IndexRunOutcome>(err(checked.error()));
      log_index_step_duration_summary(file, start, scope, outcome.ok());
    }
    completed += static_cast<std::int32_t>(file_units);
    if (outcome) {
      if (outcome->existed) {
        ++result.updated_count;
      } else {
        ++result.created_count;
      }
      result.items.push_back(outcome->file);
      counters.indexed = static_cast<std::int32_t>(result.items.size());
      BRELVO_CHECK(send(kPhaseFileCompleted, outcome->file.relative_path, outcome->file.media_type,
                        "index.progress.indexed_media_file", std::nullopt));
    } else {
      result.failures.push_back({full, outcome.error()});
      counters.failed = static_cast<std::int32_t>(result.failures.size());
      BRELVO_CHECK(send(kPhaseFileFailed, full, media_type, "index.progress.index_step_failed", outcome.error()));
    }
  }
  // The subtitles of every file, audio ones too, whose vectors another
  // model made, not only those of the videos indexed above.
  if (req.subtitle_encoder) {
    auto refreshed =
        refresh_other_model_subtitles(content, vectors, req.workspace_id, std::nullopt, *req.subtitle_encoder);
    if (!refreshed) {
      result.failures.push_back({display_path(req.workspace_root), refreshed.error()});
      counters.failed = static_cast<std::int32_t>(result.failures.size());
    }
  }
  content.close();
  vectors.close();
  completed = counters.total_steps;
  BRELVO_CHECK(send(kPhaseCompleted, std::nullopt, std::nullopt, "index.progress.index_complete", std::nullopt));
  result.indexed_count = counters.indexed;
  result.failed_count = counters.failed;
  return result;
}

}  // namespace brelvo::indexing
