// The workspace-index task: one run indexes one file lightly, one file in
// full, one folder or the whole workspace, through the same routines as the
// index commands, with the task's progress reporter as their sink.
//
// Failures before the index work starts (parameters, flags, the workspace and
// its database paths, a lightweight task without a file) are only the run's
// result; everything after reaches "task-execution-failed" too, and so does a
// run in which a file failed (with the first failed file's message), so that
// a failure never hides inside a "completed" task's counts. The pause
// flag is looked at once, at the start: a pause never interrupts an index,
// while an abort stops it at its next progress report.
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "commands/task_queue/task_handlers.hpp"
#include "commands/task_queue/task_support.hpp"
#include "commands/workspace/views.hpp"
#include "common/text.hpp"
#include "core/indexing/index_plan.hpp"
#include "core/indexing/task_progress_sink.hpp"
#include "core/stores/config_store.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "locales/locales.hpp"
#include "models/db/database.hpp"

namespace brelvo::commands::task_queue {

namespace fs = std::filesystem;
namespace ix = brelvo::indexing;
namespace tq = brelvo::task_queue;
namespace ws = brelvo::commands::workspace;

namespace {

inline constexpr std::string_view kTaskType = "workspace_index";

std::string shown(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

std::string path_message(std::string_view key, const fs::path& path) {
  return locales::message_with_args(key, {{"path", shown(path)}});
}
std::string path_error_message(std::string_view key, const fs::path& path, std::string_view error) {
  return locales::message_with_args(key, {{"path", shown(path)}, {"error", std::string(error)}});
}

// The run's settings: the scene vector model and the face pass are fixed for
// tasks; the rest comes from one reading of "settings.indexing" (an error
// counts as no value).
ws::IndexRunSettings task_index_settings(const AppContext& app) {
  std::optional<json::Value> stored;
  if (auto value = brelvo::config_store::get_config_value(app, ix::kSettingsIndexingKey); value)
    stored = std::move(*value);
  const json::Value* settings = stored ? &*stored : nullptr;
  ws::IndexRunSettings out;
  out.scene_vector_model = std::string(ix::kSceneVectorModel);
  out.faces = false;
  out.understanding = ix::configured_auto_video_understanding(settings);
  out.sound_events = ix::configured_auto_analyze_sound_events(settings);
  out.emotions = ix::configured_auto_recognize_speaker_emotions(settings);
  out.sample_fps = ix::configured_scene_detection_sample_fps(settings);
  return out;
}

// A folder of the workspace named by the task: inside the canonical root and
// a directory.
Result<ix::BatchIndexResult> index_folder(const ws::ViewContext& view, const ws::ActiveWorkspace& space,
                                          const std::string& relative_path, const ws::IndexRunSettings& settings,
                                          ix::IndexProgressSink& sink) {
  BRELVO_TRY(fs::path root, ws::canonical_workspace_root(space));
  const fs::path joined = root / fs::path(relative_path);
  std::error_code ec;
  const fs::path target = fs::canonical(joined, ec);
  if (ec) return err(path_error_message("index.error.resolve_media_file_failed", joined, ec.message()));
  if (!brelvo::workspace::path_is_within(root, target)) return err(path_message("index.error.media_file_outside_workspace", target));
  if (!fs::is_directory(target, ec)) return err(path_message("index.error.workspace_path_not_directory", target));
  return ws::index_workspace_folder(view, space, root, target, settings, sink);
}

Result<ix::BatchIndexResult> run_mode(const tq::WorkspaceIndexTaskParameters& params, const ws::ViewContext& view,
                                      const ws::ActiveWorkspace& space, const ws::IndexRunSettings& settings,
                                      ix::IndexProgressSink& sink) {
  if (params.relative_path) BRELVO_CHECK(brelvo::workspace::refuse_nul_in_path(*params.relative_path));
  if (params.lightweight) return ws::lightweight_index_workspace_files(space, {*params.relative_path}, sink);
  if (!params.relative_path) {
    BRELVO_TRY(fs::path root, ws::canonical_workspace_root(space));
    return ws::index_workspace_folder(view, space, root, root, settings, sink);
  }
  const fs::path target = fs::path(space.record.local_path) / fs::path(*params.relative_path);
  std::error_code ec;
  const fs::file_status status = fs::status(target, ec);
  if (ec || !fs::exists(status)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return err(fmt::format("Failed to inspect workspace index target {}: {}", shown(target), ec.message()));
  }
  if (fs::is_directory(status)) return index_folder(view, space, *params.relative_path, settings, sink);
  return ws::index_workspace_file(view, space, *params.relative_path, settings, sink);
}

}  // namespace

Result<tq::TaskExecutionOutcome> run_workspace_index_task(const tq::TaskExecutionContext& task,
                                                          const bindings::AppHandle& handle) {
  BRELVO_TRY(tq::WorkspaceIndexTaskParameters params,
             parse_task_parameters_plain<tq::WorkspaceIndexTaskParameters>(task.record));
  if (task.pause_requested()) return err(std::string(tq::kTaskPausedSentinel));
  if (task.abort_requested()) return err(std::string(tq::kTaskAbortedSentinel));

  const AppContext app = handle.context ? *handle.context : AppContext{};
  ws::ViewContext view{app, db::workspace_database_path(),
                       handle.state ? handle.state->get<ws::WorkspaceAnalysis>() : nullptr};
  BRELVO_TRY(ws::ActiveWorkspace space, ws::load_active_workspace(view, params.workspace_id));
  brelvo::workspace::synchronize_local_model_directory(app, [](const std::optional<fs::path>&) {});
  const ws::IndexRunSettings settings = task_index_settings(app);

  auto [progress_tx, progress_rx] = progress_channel<double>();
  std::future<void> stored = forward_task_progress(task, std::move(progress_rx));
  std::optional<ix::TaskForwarderProgressSink> reporter;
  reporter.emplace(task, app, std::move(progress_tx));

  if (params.lightweight && !params.relative_path) {
    // The reporter goes with its sender; the store task ends on its own.
    return err(locales::message("index.error.lightweight_file_path_required"));
  }
  Result<ix::BatchIndexResult> result = run_mode(params, view, space, settings, *reporter);

  reporter.reset();  // closes the channel: the store task drains it and ends
  stored.wait();

  if (result && result->failed_count > 0) {
    // A file that failed fails the task with its own message.
    result = err(result->failures.empty() ? locales::message("index.error.create_media_index_failed")
                                          : result->failures.front().message);
  }
  if (!result) {
    emit_task_execution_failed(app, task.task_id(), result.error());
    return std::move(result).take_error();
  }
  emit_task_execution_completed(
      app, TaskExecutionCompletedEvent{std::to_string(task.task_id()), std::string(kTaskType), params.workspace_id,
                                       std::nullopt, params.relative_path, std::nullopt});
  json::Value summary = json::Value::object();
  summary["failedCount"] = result->failed_count;
  summary["indexedCount"] = result->indexed_count;
  summary["relativePath"] = params.relative_path ? json::Value(*params.relative_path) : json::Value(nullptr);
  summary["workspaceId"] = params.workspace_id;
  // The steps skipped for want of their model, once each, so the task's row
  // can say which models the user may add.
  json::Value skipped = json::Value::array();
  std::set<std::string> seen;
  for (const ix::IndexedMediaFile& item : result->items) {
    for (const ix::IndexStepNote& note : item.skipped_steps) {
      if (seen.insert(note.step + '\n' + note.model_file.value_or("")).second) {
        skipped.push_back(json::to_value(note));
      }
    }
  }
  if (!skipped.empty()) summary["skippedSteps"] = std::move(skipped);
  return tq::TaskExecutionOutcome{json::to_string(summary), 1.0};
}

void register_workspace_index_handler(tq::TaskQueueManager& manager, const bindings::AppHandle& app) {
  manager.register_handler(std::string(kTaskType),
                           [app](tq::TaskExecutionContext task) { return run_workspace_index_task(task, app); });
}

}  // namespace brelvo::commands::task_queue
