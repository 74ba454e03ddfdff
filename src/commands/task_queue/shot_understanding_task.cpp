// The shot visual understanding task: every shot of one indexed video
// described by the vision-language model (one key frame per shot in the light
// mode, all of them in the deep mode), each result stored as it arrives: the
// complete document in the content database and the shot's visual fields in
// the vector database.
//
// The model runs on the blocking pool and hands its results over a channel
// of capacity 1. Failures before the shot list are only the run's result;
// from there on they are logged and announced with "task-execution-failed".
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "commands/task_queue/task_handlers.hpp"
#include "commands/task_queue/task_support.hpp"
#include "commands/workspace/views.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "core/shot_comprehend/shot_comprehend_to_vec.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "locales/locales.hpp"
#include "models/db/database.hpp"
#include "models/db/pool.hpp"
#include "models/db/schemas.hpp"
#include "models/db/vec_db.hpp"
#include "models/media_files/media_files.hpp"
#include "models/shots/shot_understandings.hpp"
#include "models/shots/video_shots.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::commands::task_queue {

namespace fs = std::filesystem;
namespace tq = brelvo::task_queue;
namespace sv = brelvo::shot_comprehend_to_vec;

namespace {

inline constexpr std::string_view kShotTaskType = "shot_visual_understanding";
inline constexpr log::Target kShotTaskLog{"shot_comprehend_to_vec"};

// Used for two pools in one run, one per database, so a single task may hold up to 10 connections
// to each.
db::PoolOptions shot_pool_options() {
  db::PoolOptions o;
  o.max_connections = 10;
  o.acquire_timeout = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::seconds(600);
  o.max_lifetime = std::chrono::seconds(1800);
  return o;
}

// The light mode's one frame: the shot's 'middle' key frame, else the one at
// n / 2 of its own list, else none.
std::vector<std::string> light_frames(const models::video_shots::ShotKeyframeThumbnails& shot,
                                      const std::map<std::int64_t, std::string>& middle) {
  const auto it = middle.find(shot.shot_id);
  // A stored path made only of blanks counts as no middle frame and falls through to the shot's
  // own list.
  if (it != middle.end() && !text::trim(it->second).empty()) return {it->second};
  // With 4 paths this takes index 2, the third; with 3 it takes index 1, and with a single path
  // index 0.
  if (!shot.thumbnail_paths.empty()) return {shot.thumbnail_paths[shot.thumbnail_paths.size() / 2]};
  return {};
}

// Counts the shots for which both writes succeeded; it is raised last in the loop and becomes the
// summary's `updatedCount`.
struct StoreOutcome {
  std::size_t stored = 0;
};

// From the shot list on: the job, the stores, the progress.
Result<StoreOutcome> describe_and_store(const tq::TaskExecutionContext& task, const AppContext& app,
                                        const db::Pool& vectors, const db::Pool& content, std::int64_t video_id,
                                        const std::vector<models::video_shots::ShotKeyframeThumbnails>& list) {
  // No shots at all is answered differently from shots without any frame, which is the check after
  // the loop.
  if (video_id < 1 || list.empty()) return err(locales::message("shot_comprehend_to_vec.error.invalid_input"));
  std::vector<sv::ShotFrames> shots;
  for (const auto& s : list) {
    // Shots without a frame are left out here, so the model does not see them and `total` does not
    // count them. 10 shots of which 2 have no frames give a total of 8, and the progress can still
    // reach 100.
    if (s.thumbnail_paths.empty()) continue;
    sv::ShotFrames f{s.shot_id, s.shot_index, {}};
    for (const auto& p : s.thumbnail_paths) f.frames.emplace_back(p);
    shots.push_back(std::move(f));
  }
  if (shots.empty()) return err(locales::message("shot_comprehend_to_vec.error.frames_missing"));

  // Shared between this loop and the job. After a failed store this function returns without
  // waiting, so the job must own everything it uses: the channel, the abort flag, the shots and
  // the context are all held by shared pointer, and the sink holds copies.
  auto channel = std::make_shared<sv::ResultChannel>();
  std::shared_ptr<std::atomic<bool>> abort = task.flags.abort;
  // The report's answer is not passed on, since a sink has no way to return it; the job is given
  // the abort flag itself to watch.
  sv::WorkerProgressSink sink = [task, app](const sv::WorkerProgress& p) {
    report_shot_understanding_progress(task, app, p.message, p.overall_percent);
  };
  auto job_shots = std::make_shared<std::vector<sv::ShotFrames>>(shots);
  auto ctx = std::make_shared<AppContext>(app);
  // The task's own runtime if it has one, otherwise the process-wide one.
  Runtime& rt = task.runtime != nullptr ? *task.runtime : runtime();
  // The job has to run beside the loop below. The channel holds one result, so waiting for the job
  // before receiving would leave it stuck at a later send with nobody to take the results.
  std::future<Status> job = rt.spawn_blocking_future([job_shots, abort, sink, channel, ctx]() -> Status {
    return sv::run_deep_understanding_worker(*job_shots, shot_comprehend::ShotComprehendOptions{}, *abort, sink,
                                             *channel, ctx.get());
  });

  StoreOutcome out;
  const std::uint64_t total = shots.size();
  Status failure = ok_status();
  // Ends when the channel has no more to give, whether the job finished or stopped early; which of
  // the two it was is known only from `job.get()` below.
  while (auto m = channel->receive()) {
    const std::int64_t shot_id = m->shot_id;
    if (shot_id < 1) {
      failure = err(models::shot_understandings::persistence_error("shot_id must be greater than zero"));
      break;
    }
    const std::string& doc = m->result.normalized_json;
    // Parsed only to prove that it is valid JSON. The text itself is stored, not the parsed value.
    if (auto parsed = json::parse(doc); !parsed) {
      failure = err(models::shot_understandings::persistence_error(parsed.error()));
      break;
    }
    // The document goes to the content database first and the visual fields to the vector database
    // second. These are separate databases with no common transaction: if the second write fails,
    // the document stays and the run ends with the error.
    if (auto saved = models::shot_understandings::save_shot_understanding(content, shot_id, doc); !saved) {
      failure = std::move(saved);
      break;
    }
    const sv::ShotVisualUpdate update = sv::visual_update_from_result(shot_id, m->result);
    if (auto updated = models::video_shots::update_shot_visual_fields(vectors, video_id, update); !updated) {
      failure = std::move(updated);
      break;
    }
    // `position` counts from 0, so the first result reports 1 as completed.
    const std::uint64_t completed = m->position + 1;
    const auto overall =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(100, std::min(completed, total) * 100 / std::max<std::uint64_t>(total, 1)));
    // Sent after both writes, so a shot reported as stored can already be read from both
    // databases.
    report_shot_understanding_progress(
        task, app,
        locales::message_with_args("shot_comprehend_to_vec.progress.stored",
                                   {{"completed", std::to_string(completed)}, {"total", std::to_string(total)}}),
        overall);
    ++out.stored;
  }
  if (!failure) {
    // Stop listening: the job ends at its next send, its work discarded.
    channel->close_receiver();
    return std::move(failure).take_error();
  }
  // The loop may have ended because the job failed or was aborted, so its status decides the run.
  // An error returned by the job passes through as it is, while an exception is wrapped in the
  // worker-failed text. Shots stored up to then remain, because nothing here takes them back.
  Status result = ok_status();
  try {
    result = job.get();
  } catch (const std::exception& e) {
    return err(locales::message_with_args("shot_comprehend_to_vec.error.worker_failed", {{"error", e.what()}}));
  }
  if (!result) return std::move(result).take_error();
  return out;
}

}  // namespace

// Prepares both databases and the list of frames, then leaves the model and the stores to
// `describe_and_store`. Unlike the face task it opens two pools, which have to be closed on every
// way out.
Result<tq::TaskExecutionOutcome> run_shot_visual_understanding_task(const tq::TaskExecutionContext& task,
                                                                    const bindings::AppHandle& handle) {
  BRELVO_TRY(ShotVisualUnderstandingTaskParameters params,
             parse_task_parameters<ShotVisualUnderstandingTaskParameters>(task.record));
  if (task.pause_requested()) return err(std::string(tq::kTaskPausedSentinel));
  if (task.abort_requested()) return err(std::string(tq::kTaskAbortedSentinel));
  const AppContext app = handle.context ? *handle.context : AppContext{};
  BRELVO_CHECK(brelvo::workspace::refuse_nul_in_path(params.relative_path));

  BRELVO_TRY(models::workspace::WorkspaceRecord space,
             models::workspace::load_workspace(db::workspace_database_path(), params.workspace_id));
  const fs::path root(space.local_path);
  BRELVO_TRY(fs::path content_db, brelvo::workspace::workspace_content_database_path(root));
  BRELVO_TRY(fs::path vector_db, brelvo::workspace::workspace_vector_database_path(root));
  BRELVO_TRY(auto asset, models::media_files::load_indexed_media_asset(content_db, space.id, params.relative_path));
  // The asset row is enough here: the frames come from thumbnail paths stored with the shots, so
  // the video file itself is not opened in this function.
  if (!asset) return err(locales::message("shot_comprehend_to_vec.error.media_not_indexed"));
  const std::int64_t video_id = asset->id;

  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  BRELVO_CHECK(db::open_database_with_schema(content_db, db::content_schema_sql()));
  BRELVO_CHECK(db::open_database_with_schema(vector_db, vec_db::vector_schema_sql()));
  auto vectors = db::Pool::open(vector_db, shot_pool_options());
  if (!vectors) {
    return err(locales::message_with_args("shot_comprehend_to_vec.error.open_database", {{"error", vectors.error()}}));
  }
  auto content = db::Pool::open(content_db, shot_pool_options());
  if (!content) {
    // `close_pools` does not exist yet at this point, so the pool already open is closed by hand.
    vectors->close();
    return err(locales::message_with_args("shot_comprehend_to_vec.error.open_database", {{"error", content.error()}}));
  }
  // Every return between here and the call after `describe_and_store` must run this first.
  auto close_pools = [&] {
    vectors->close();
    content->close();
  };

  // Any mode other than `Light` is handled as deep, and the summary names it so.
  const bool light = params.analysis_mode == ShotVisualAnalysisMode::Light;
  std::map<std::int64_t, std::string> middle;
  if (light) {
    if (video_id < 1) {
      close_pools();
      return err(models::video_shots::persistence_error("video_id must be greater than zero"));
    }
    // Maps shot ids to their middle thumbnails. It is loaded in the light mode only; the deep mode
    // uses the full lists and leaves the map empty.
    auto m = models::video_shots::list_middle_keyframe_thumbnails(*vectors, video_id);
    if (!m) {
      close_pools();
      return err(models::video_shots::persistence_error(m.error()));
    }
    middle = std::move(*m);
  }
  auto list = models::video_shots::list_video_shot_thumbnails(*vectors, video_id);
  if (!list) {
    close_pools();
    return std::move(list).take_error();
  }
  std::size_t skipped = 0;
  for (auto& s : *list) {
    if (light) {
      std::vector<std::string> one = light_frames(s, middle);
      // The light mode cuts each shot's list down to at most one frame in place, so
      // `describe_and_store` needs no knowledge of the mode.
      s.thumbnail_paths = std::move(one);
    }
    // Counted after the cut, by the same test that later leaves the shot out of the job, so
    // `skippedCount` matches what the model was not given.
    if (s.thumbnail_paths.empty()) ++skipped;
  }

  Result<StoreOutcome> outcome = describe_and_store(task, app, *vectors, *content, video_id, *list);
  // Closing is possible even if the job is still winding down after a failed store: the job
  // captures neither pool, and the writes are all made by the receiving loop.
  close_pools();
  if (!outcome) {
    kShotTaskLog.error(
        "AI video understanding task failed: task_id={}, workspace_id={}, media_file_id={}, relative_path={}, error={}",
        task.task_id(), params.workspace_id, video_id, params.relative_path, outcome.error());
    emit_task_execution_failed(app, task.task_id(), outcome.error());
    return std::move(outcome).take_error();
  }
  emit_task_execution_completed(app, TaskExecutionCompletedEvent{std::to_string(task.task_id()),
                                                                 std::string(kShotTaskType), params.workspace_id,
                                                                 std::nullopt, params.relative_path, std::nullopt});
  json::Value summary = json::Value::object();
  summary["analysisMode"] = light ? "light" : "deep";
  summary["relativePath"] = params.relative_path;
  summary["skippedCount"] = skipped;
  summary["updatedCount"] = outcome->stored;
  summary["workspaceId"] = params.workspace_id;
  return tq::TaskExecutionOutcome{json::to_string(summary), 1.0};
}

void register_shot_visual_understanding_handler(tq::TaskQueueManager& manager, const bindings::AppHandle& app) {
  // The handler keeps its own copy of the handle, since it runs after the registration has
  // returned.
  manager.register_handler(std::string(kShotTaskType), [app](tq::TaskExecutionContext task) {
    return run_shot_visual_understanding_task(task, app);
  });
}

}  // namespace brelvo::commands::task_queue
