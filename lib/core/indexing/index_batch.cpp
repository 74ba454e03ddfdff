/*
 * Indexes the videos of a folder that are new, changed or made with another model, one after
 * another. index_workspace_batch collects the files, prepares both databases, leaves out what
 * indexed_as_it_is accepts and runs index_media_file_inner on the rest. The stored states are read
 * once, before the loop, and each file is judged against them. Progress rests on `counters` and
 * `completed`, which have to be updated before an event is sent. A file that fails is recorded and
 * the loop goes on, while an error returned for a batch event ends the batch.
 */
#include "core/indexing/index_batch.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/indexing/analysis/emotions.hpp"
#include "core/indexing/analysis/face_models.hpp"
#include "core/indexing/analysis/sound_events.hpp"
#include "core/indexing/analysis/video_understanding.hpp"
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

// What an earlier index stored of one file: its status, the size and
// modification time it read, and what it skipped.
struct StoredIndexState {
  std::optional<std::string> status;
  std::optional<std::string> size;
  std::optional<std::string> modified;
  std::optional<std::string> notes;
  bool completed_run = false;  // a run went through all its steps
};

Result<std::map<std::string, std::vector<StoredIndexState>>> load_index_states(const db::Pool& db,
                                                                               std::int64_t workspace_id) {
  auto fail = [&](const std::string& e) {
    return err(fmt::format("Failed to load indexed media paths for workspace {}: {}", workspace_id, e));
  };
  auto conn = db.acquire();
  if (!conn) return fail(conn.error());
  // LEFT JOIN keeps a media file that lacks the key and yields null for it, while the plain join
  // on relative_path drops files without a path. Alias and key are pasted into the text, so they
  // must stay constants of the code; the workspace id is bound.
  auto value_of = [](const char* alias, const char* key) {
    return fmt::format("LEFT JOIN media_file_metadata {0} ON {0}.media_file_id = mf.id AND {0}.metadata_key = '{1}' ",
                       alias, key);
  };
  auto stmt = (*conn)->prepare(
      "SELECT rp.metadata_value, st.metadata_value, sz.metadata_value, mt.metadata_value, nt.metadata_value, "
      "ca.media_file_id IS NOT NULL FROM media_files mf "
      "JOIN media_file_metadata rp ON rp.media_file_id = mf.id AND rp.metadata_key = 'relative_path' " +
      value_of("st", "index_status") + value_of("sz", "file_size_bytes") + value_of("mt", "file_modified_at") +
      value_of("nt", std::string(kIndexStepNotesKey).c_str()) +
      value_of("ca", std::string(kIndexCompletedAtKey).c_str()) +
      "WHERE mf.project_space_id = ?1 AND rp.metadata_value IS NOT NULL");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind_all(workspace_id); !b) return fail(b.error());
  std::map<std::string, std::vector<StoredIndexState>> out;
  auto walked = stmt->for_each([&](const db::Row& row) {
    auto opt = [&](int i) { return row.is_null(i) ? std::nullopt : std::optional<std::string>(row.text(i)); };
    // More than one media row can carry the same path, so each path holds a list. The last column
    // tells only whether a completion time is stored, not which.
    out[row.text(0)].push_back({opt(1), opt(2), opt(3), opt(4), row.i64(5) != 0});
  });
  if (!walked) return fail(walked.error());
  return out;
}

// Whether a step an earlier run skipped for its missing model would run now:
// its switch is on and its model is found.
bool skipped_step_would_run(const WorkspaceBatchRequest& req, std::string_view step) {
  const analysis::Analyzers& a = req.analyzers;
  // Scene vectors have no switch of their own here: the analyzer and the model chosen in the
  // request decide.
  if (step == kSceneVectorsStep) return a.scene_vectors && !a.scene_vectors->missing_model(req.scene_vector_model);
  if (step == kFacesStep) return req.recognize_faces && a.faces && !a.faces->missing_model();
  if (step == kSoundEventsStep) return req.analyze_sound_events && a.sound_events && !a.sound_events->missing_model();
  if (step == kEmotionsStep) return req.recognize_speaker_emotions && a.emotions && !a.emotions->missing_model();
  if (step == kVideoUnderstandingStep) {
    return req.video_understanding && a.understanding && !a.understanding->missing_model();
  }
  return true;  // a step this version does not know: index again
}

// A file counts as indexed when a full run completed on it as it is now (the
// same size and modification time; a row without them, from an older
// version, is taken as it is), and a run that completed with skipped steps
// only while none of them would run now: indexing it again would redo the
// same work and skip the same steps.
bool indexed_as_it_is(const WorkspaceBatchRequest& req, const StoredIndexState& s, const fs::path& file) {
  // A row without a status is judged like a completed one. Of the other states only the partial
  // one can pass, and only when its run reached the end; a run cut short is indexed again.
  if (s.status && *s.status != kIndexStatusCompleted) {
    if (*s.status != kIndexStatusPartiallyCompleted || !s.completed_run) return false;
    auto notes = s.notes ? json::read_record<std::vector<IndexStepNote>>(*s.notes)
                         : Result<std::vector<IndexStepNote>>(std::vector<IndexStepNote>{});
    if (!notes) return false;
    for (const IndexStepNote& n : *notes) {
      if (n.state == kStepNotApplicable) continue;
      // One step in any other state, or a skipped one that could run now, is enough to index
      // again. A video whose faces were skipped for a missing model stays as it is while face
      // recognition is off or the model is absent, and is indexed again once both are there.
      if (n.state != kStepSkipped || skipped_step_would_run(req, n.step)) return false;
    }
  }
  std::error_code ec;
  if (s.size) {
    // Stored values are text, so the present ones are written out and compared as strings. A file
    // whose size or time can't be read counts as changed and gets a new run.
    const auto size = fs::file_size(file, ec);
    if (ec || std::to_string(size) != *s.size) return false;
  }
  if (s.modified) {
    const auto time = fs::last_write_time(file, ec);
    const std::optional<std::int64_t> secs = ec ? std::nullopt : modified_timestamp(time);
    if (!secs || std::to_string(*secs) != *s.modified) return false;
  }
  return true;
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
    // The ids come from the vector database without a workspace filter; the query reads this
    // workspace alone, so ids of another one find no row.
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
  // Registered before the vector schema is applied and the pool is opened, so that both can use
  // the extension.
  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  BRELVO_CHECK(db::open_database_with_schema(req.vector_db_path, vec_db::vector_schema_sql()));
  BRELVO_TRY(db::Pool content, open_index_database(req.content_db_path));
  BRELVO_TRY(db::Pool vectors, open_index_database(req.vector_db_path));
  // Closes both pools on the early returns below. On the normal way out they have been closed by
  // hand already, so close has to stay harmless when called twice.
  struct Closer {
    db::Pool& a;
    db::Pool& b;
    ~Closer() {
      a.close();
      b.close();
    }
  } closer{content, vectors};

  BRELVO_CHECK(ensure_workspace_record(content, req.workspace_id, req.workspace_name, req.workspace_root));
  BRELVO_TRY(auto indexed_paths, load_index_states(content, req.workspace_id));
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
    // The vector database gives media ids while the states are keyed by path, so the ids are
    // translated through the content database. Erasing a path makes its video look never indexed
    // to the loop below.
    BRELVO_TRY(std::set<std::int64_t> stale, videos_of_other_models(vectors, frames_model, faces_model));
    BRELVO_TRY(std::set<std::string> stale_paths, relative_paths_of(content, req.workspace_id, stale));
    for (const std::string& p : stale_paths) indexed_paths.erase(p);
  }

  // A link to a file of the workspace stands for that file: it is indexed
  // under the file's own path, once per batch.
  std::vector<fs::path> files;
  std::set<fs::path> seen;
  for (auto& p : collected) {
    if (!is_supported_video_path(p)) continue;
    std::error_code ec;
    // When canonical fails, as on a link that leads nowhere, the path is used as collected and not
    // checked for doubles. With clip.mp4 and a link to it, both resolve to one target and only the
    // first collected goes on.
    const fs::path target = fs::canonical(p, ec);
    auto rel = relative_path(req.workspace_root, ec ? p : target);
    if (!ec && !seen.insert(target).second) continue;
    if (rel) {
      auto it = indexed_paths.find(*rel);
      // One matching row is enough to leave the file out. A file without a relative path can't be
      // looked up and goes into the batch.
      if (it != indexed_paths.end() &&
          std::any_of(it->second.begin(), it->second.end(),
                      [&](const StoredIndexState& s) { return indexed_as_it_is(req, s, p); })) {
        continue;
      }
    }
    files.push_back(std::move(p));
  }

  const auto units_of = [&](std::string_view media_type) {
    return index_steps_for_media_type(media_type, req.recognize_faces, req.video_understanding,
                                      req.analyze_sound_events, req.recognize_speaker_emotions);
  };
  const auto wid = static_cast<std::int32_t>(req.workspace_id);
  BatchCounters counters;
  // Discovered means still to be indexed, after the skips above: ten videos with seven unchanged
  // give 3. The steps are summed before the loop, so the total stays fixed while events go out.
  counters.discovered = static_cast<std::int32_t>(files.size());
  for (const auto& p : files) {
    counters.total_steps += static_cast<std::int32_t>(units_of(detect_media_type(file_extension(p)).value_or("")));
  }
  BatchIndexResult result;
  result.workspace_id = wid;
  result.discovered_count = counters.discovered;
  std::int32_t completed = 0;

  // Reads `counters` and `completed` as they stand at the call, not as they were when the lambda
  // was made. Without a sink it does nothing and succeeds.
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

    // The context points at the batch's counters and carries the steps of the files before this
    // one, so that progress inside the file can be placed within the whole batch.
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

    // A placeholder that the block below replaces; it is declared out here so that it outlives the
    // timing scope.
    Result<IndexRunOutcome> outcome = err(std::string());
    {
      IndexStepDurationScope scope;
      const auto start = std::chrono::steady_clock::now();
      // The walk is where these paths enter: each is checked here, once.
      auto checked = checked_index_file(req.workspace_root, file);
      // A path that fails the check becomes this file's failure and leaves the other files to run.
      outcome = checked ? index_media_file_inner(*checked, run, ctx) : Result<IndexRunOutcome>(err(checked.error()));
      log_index_step_duration_summary(file, start, scope, outcome.ok());
    }
    // The file's steps are added in full, also after a failure half-way, so the next file starts
    // at the right count: files of 9 and 7 steps give 9, then 16.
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
      std::string message = index_failure_message(file, outcome.error());
      result.failures.push_back({full, message});
      counters.failed = static_cast<std::int32_t>(result.failures.size());
      BRELVO_CHECK(send(kPhaseFileFailed, full, media_type, "index.progress.index_step_failed", std::move(message)));
    }
  }
  // The subtitles of every file, audio ones too, whose vectors another
  // model made, not only those of the videos indexed above.
  if (req.subtitle_encoder) {
    auto refreshed =
        refresh_other_model_subtitles(content, vectors, req.workspace_id, std::nullopt, *req.subtitle_encoder);
    // A failure here belongs to no single video, so it is listed under the workspace root. It
    // raises the failed count, which can then pass the discovered one: one video that fails plus
    // this makes 2 of 1. The batch still ends as completed.
    if (!refreshed) {
      result.failures.push_back({display_path(req.workspace_root), refreshed.error()});
      counters.failed = static_cast<std::int32_t>(result.failures.size());
    }
  }
  // Closed before the last event, so whoever acts on that event no longer finds the databases held
  // by this batch's pools.
  content.close();
  vectors.close();
  completed = counters.total_steps;
  BRELVO_CHECK(send(kPhaseCompleted, std::nullopt, std::nullopt, "index.progress.index_complete", std::nullopt));
  result.indexed_count = counters.indexed;
  result.failed_count = counters.failed;
  return result;
}

}  // namespace brelvo::indexing
