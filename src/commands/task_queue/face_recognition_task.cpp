// The face-recognition task: the face pass over one indexed video's key
// frames (detection and embedding, clusters into persons, thumbnails in the
// workspace's ".brelvo/face" folder), whose rows replace the video's stored
// faces in one transaction of the vector database.
//
// Failures before the pass (parameters, flags, workspace, paths, the asset,
// schemas, the pool, ffmpeg) are only the run's result; from the key-frame
// query on they are logged and announced with "task-execution-failed" too.
// The flags are looked at once at the start and at every progress report of
// the pass, which ends the pass with the queue's sentinel.
#include <filesystem>
#include <string>
#include <system_error>

#include "commands/task_queue/task_handlers.hpp"
#include "commands/task_queue/task_support.hpp"
#include "commands/workspace/views.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/ffmpeg/ffmpeg_binary.hpp"
#include "core/indexing/analysis/analyzers.hpp"
#include "core/indexing/analysis/face_models.hpp"
#include "core/indexing/face_pass.hpp"
#include "core/workspace/workspace_file.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "locales/locales.hpp"
#include "models/db/database.hpp"
#include "models/db/pool.hpp"
#include "models/db/schemas.hpp"
#include "models/db/vec_db.hpp"
#include "models/faces/face_occurrences.hpp"
#include "models/media_files/media_files.hpp"
#include "models/shots/video_shots.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::commands::task_queue {

namespace fs = std::filesystem;
namespace ix = brelvo::indexing;
namespace tq = brelvo::task_queue;
namespace ws = brelvo::commands::workspace;

namespace {

// Used both as the key the handler is registered under and as the type in the completion event, so
// the two cannot drift apart. Tasks queued under another name would not reach this handler.
inline constexpr std::string_view kFaceTaskType = "face_recognition";
inline constexpr log::Target kFaceTaskLog{"face_recognition"};

// Limits for the vector database's pool, opened for one run and closed at its end: up to 10
// connections, 30 seconds to wait for one, 10 minutes idle and 30 minutes of total life.
db::PoolOptions face_pool_options() {
  db::PoolOptions o;
  o.max_connections = 10;
  o.acquire_timeout = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::seconds(600);
  o.max_lifetime = std::chrono::seconds(1800);
  return o;
}

// The two counts of the task's summary. `faces` is the number the store step reports, not the
// number of key frames looked at; `clusters` comes from the grouping step before it.
struct FacePassOutcome {
  std::size_t faces = 0;
  std::size_t clusters = 0;
};

// Steps from the key-frame query to the stored rows: every failure here is
// announced by the caller.
Result<FacePassOutcome> run_face_pass(const tq::TaskExecutionContext& task, const AppContext& app,
                                      ix::analysis::FaceModels* faces, const db::Pool& pool, std::int64_t video_id,
                                      const fs::path& ffmpeg, const brelvo::workspace::WorkspaceFile& media,
                                      const fs::path& face_dir) {
  // Row ids start at 1, so anything lower is refused before the query, in the same persistence
  // wording that query failures get.
  if (video_id < 1) return err(models::video_shots::persistence_error("video_id must be greater than zero"));
  auto times = models::video_shots::list_video_keyframe_times(pool, video_id);
  if (!times) return err(models::video_shots::persistence_error(times.error()));
  std::vector<ix::FaceKeyframe> keyframes;
  for (const auto& k : *times) keyframes.push_back({k.shot_index, k.pts, k.timestamp_ms});
  // The model is checked here and not in the caller, so that its absence is logged and announced
  // like other failures of the pass. The path is converted lossily because a file name's bytes
  // need not be valid UTF-8, while the message must be text.
  if (faces == nullptr) {
    return err(locales::message_with_args(
        "index.error.face_vectorization_failed",
        {{"path", text::from_utf8_lossy(media.given().native())}, {"error", "Face recognition is not available"}}));
  }
  // An error from the progress callback ends the pass and becomes its result; this is how the
  // pause and abort sentinels get from the flags to the queue.
  BRELVO_TRY(auto rows, ix::video_face_rows(*faces, keyframes, ffmpeg, media, face_dir, std::to_string(video_id),
                                            [&](std::uint64_t done, std::uint64_t total) {
                                              return report_face_recognition_progress(task, app, done, total);
                                            }));
  const ix::FaceOccurrences occurrences = ix::face_occurrences_of(std::move(rows), faces->recognizer_model());
  // Reached only when the whole pass has succeeded. A pass that fails, is paused or is aborted
  // returns above, so the video keeps the faces it had. Running the task again replaces the rows
  // instead of adding to them.
  BRELVO_TRY(std::size_t stored,
             models::face_embeddings::replace_video_face_occurrences(pool, video_id, occurrences.rows));
  return FacePassOutcome{stored, occurrences.clusters};
}

}  // namespace

// Progress report and stop signal in one: an error return tells the pass to end. The flags come
// first, so a stopped task sends no further progress, and pause wins when both are set.
Status report_face_recognition_progress(const tq::TaskExecutionContext& task, const AppContext& app,
                                        std::uint64_t done, std::uint64_t total) {
  if (task.pause_requested()) return err(std::string(tq::kTaskPausedSentinel));
  if (task.abort_requested()) return err(std::string(tq::kTaskAbortedSentinel));
  // A fraction from 0 to 1: 3 of 12 gives 0.25, and 13 of 12 is held at 1.0. With a total of 0
  // there is nothing to do, which counts as finished and avoids dividing by zero.
  const double f = total == 0 ? 1.0 : std::min(static_cast<double>(done) / static_cast<double>(total), 1.0);
  emit_task_execution_updated(app, task.task_id(), f, "running");
  // The listeners get the event first; the task's own progress update is started separately with
  // the same fraction.
  spawn_progress_update(task, f);
  return ok_status();
}

Result<tq::TaskExecutionOutcome> run_face_recognition_task(const tq::TaskExecutionContext& task,
                                                           const bindings::AppHandle& handle) {
  BRELVO_TRY(FaceRecognitionTaskParameters params, parse_task_parameters<FaceRecognitionTaskParameters>(task.record));
  if (task.pause_requested()) return err(std::string(tq::kTaskPausedSentinel));
  if (task.abort_requested()) return err(std::string(tq::kTaskAbortedSentinel));
  const AppContext app = handle.context ? *handle.context : AppContext{};
  // C interfaces end a path at its first NUL byte, so such a path could name one file in the
  // lookup and another on disk. It is refused before either use.
  BRELVO_CHECK(brelvo::workspace::refuse_nul_in_path(params.relative_path));

  // The workspace record supplies the root folder, and both database paths are derived from it, so
  // a failed lookup ends the run before any file of the workspace is touched.
  BRELVO_TRY(models::workspace::WorkspaceRecord space,
             models::workspace::load_workspace(db::workspace_database_path(), params.workspace_id));
  const fs::path root(space.local_path);
  BRELVO_TRY(fs::path content_db, brelvo::workspace::workspace_content_database_path(root));
  BRELVO_TRY(fs::path vector_db, brelvo::workspace::workspace_vector_database_path(root));
  // The lookup uses the relative path as given in the parameters; the absolute path is built only
  // afterwards, for the file check.
  BRELVO_TRY(auto asset, models::media_files::load_indexed_media_asset(content_db, space.id, params.relative_path));
  // One text for several cases: no asset row, a path that leads outside the workspace, and a file
  // that is gone or is not a regular file.
  const std::string not_indexed = locales::message("shot_comprehend_to_vec.error.media_not_indexed");
  if (!asset) return err(not_indexed);
  // The file must be a regular file inside the workspace (a stored path
  // never leads outside it, links included).
  auto media = brelvo::workspace::WorkspaceFile::inside(root, root / fs::path(params.relative_path));
  // With the error code, `is_regular_file` answers false instead of throwing, so a file that
  // cannot be examined also ends as "not indexed".
  std::error_code ec;
  if (!media || !fs::is_regular_file(media->path(), ec)) return err(not_indexed);

  // The order matters: the sqlite-vec extension is registered first, then both schemas are
  // applied, and only then is the pool opened, so the pass's queries find their tables in place.
  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  BRELVO_CHECK(db::open_database_with_schema(content_db, db::content_schema_sql()));
  BRELVO_CHECK(db::open_database_with_schema(vector_db, vec_db::vector_schema_sql()));
  auto pool = db::Pool::open(vector_db, face_pool_options());
  if (!pool) {
    return err(locales::message_with_args("shot_comprehend_to_vec.error.open_database", {{"error", pool.error()}}));
  }
  BRELVO_TRY(fs::path ffmpeg, ffmpeg::find_ffmpeg_binary());

  // A handle without state, or a state without the analysis object, leaves this null. That is not
  // an error yet: `run_face_pass` gets a null model and answers with the message that names the
  // file.
  auto* analysis = handle.state ? handle.state->get<ws::WorkspaceAnalysis>() : nullptr;
  Result<FacePassOutcome> outcome = run_face_pass(task, app, analysis ? analysis->analyzers.faces : nullptr, *pool,
                                                  asset->id, ffmpeg, *media, root / ".brelvo" / "face");
  // Closed before the result is looked at, so success and failure release the database alike;
  // nothing below uses it.
  pool->close();
  if (!outcome) {
    kFaceTaskLog.error("Face recognition task failed: task_id={}, workspace_id={}, media_file_id={}, relative_path={}, error={}",
                       task.task_id(), params.workspace_id, asset->id, params.relative_path, outcome.error());
    emit_task_execution_failed(app, task.task_id(), outcome.error());
    return std::move(outcome).take_error();
  }
  // The fourth field, where the export tasks put their media path, stays empty; the file is named
  // by its workspace-relative path in the fifth.
  emit_task_execution_completed(app, TaskExecutionCompletedEvent{std::to_string(task.task_id()),
                                                                 std::string(kFaceTaskType), params.workspace_id,
                                                                 std::nullopt, params.relative_path, std::nullopt});
  json::Value summary = json::Value::object();
  summary["clusterCount"] = outcome->clusters;
  summary["faceCount"] = outcome->faces;
  summary["relativePath"] = params.relative_path;
  summary["workspaceId"] = params.workspace_id;
  return tq::TaskExecutionOutcome{json::to_string(summary), 1.0};
}

void register_face_recognition_handler(tq::TaskQueueManager& manager, const bindings::AppHandle& app) {
  // The handle is captured by value because the handler outlives this call.
  manager.register_handler(std::string(kFaceTaskType),
                           [app](tq::TaskExecutionContext task) { return run_face_recognition_task(task, app); });
}

}  // namespace brelvo::commands::task_queue
