// The export tasks: "clip_composition" and "transcript_selection_export"
// render one file with the media export, "clip_multiple_export" exports shots
// with the shot export. Each runs its export on the blocking pool with the
// task's progress reporter, which stops the export (killing its ffmpeg) once
// the task is aborted. The source must lie inside the task's workspace and
// the output where the export commands may write.
#include <exception>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "commands/export/media_commands.hpp"
#include "commands/task_queue/task_handlers.hpp"
#include "commands/task_queue/task_support.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "core/export/media_export.hpp"
#include "core/export/shot_export.hpp"
#include "models/db/database.hpp"

namespace brelvo::commands::task_queue {

namespace fs = std::filesystem;
namespace tq = brelvo::task_queue;
namespace em = brelvo::export_media;
namespace ex = brelvo::commands::media_export;

namespace {

// Turns the stored `request` JSON into its typed form. A document that does not fit becomes the
// queue's invalid-parameters text around the parser's own message, so both export tasks refuse bad
// requests in the same words and before any guard or export is set up.
template <class Request>
Result<Request> export_request(const json::Value& stored) {
  auto request = json::from_value<Request>(stored);
  if (!request) return err(tq::parameters_invalid_message(request.error()));
  return request;
}

// Runs `f` on the blocking pool and waits for it in the same call. That wait is what lets the
// callers hand in lambdas that capture their locals by reference. An error that `f` returns passes
// through unchanged; an exception becomes an error made from `join_text`, which must hold one `{}`
// for the exception's text. The return type of `f` must therefore accept `err(...)`.
template <class F>
auto joined(F f, std::string_view join_text) -> decltype(f()) {
  try {
    return runtime().spawn_blocking_future(std::move(f)).get();
  } catch (const std::exception& e) {
    return err(fmt::format(fmt::runtime(join_text), e.what()));
  }
}

// Null when the handle carries no state; the result goes to `export_guard_for` as it is.
const ex::ExportScope* scope_of(const bindings::AppHandle& handle) {
  return handle.state ? handle.state->get<ex::ExportScope>() : nullptr;
}

}  // namespace

// One body for two task types, so what depends on the type is read from the record. Errors up to
// the flag checks are returned without an event, while errors from the export job are announced as
// well.
Result<tq::TaskExecutionOutcome> run_clip_export_task(const tq::TaskExecutionContext& task,
                                                      const bindings::AppHandle& handle) {
  BRELVO_TRY(tq::TranscriptSelectionExportTaskParameters params,
             tq::parse_task_parameters<tq::TranscriptSelectionExportTaskParameters>(task.record));
  BRELVO_TRY(em::ExportMediaRequest request,
             export_request<em::ExportMediaRequest>(params.request));
  // The flags are read before the export starts, so a task paused or aborted while it waited ends
  // here with the sentinel. With both set, pause wins.
  if (task.pause_requested()) return err(std::string(tq::kTaskPausedSentinel));
  if (task.abort_requested()) return err(std::string(tq::kTaskAbortedSentinel));
  const AppContext app = handle.context ? *handle.context : AppContext{};

  // The guard comes from the task's workspace and the request's `replace_existing`. It is used
  // twice: to resolve the source below, and inside the export, which receives it as its last
  // argument.
  const auto guard = ex::export_guard_for(app, db::workspace_database_path(), scope_of(handle), params.workspace_id,
                                          request.replace_existing);
  Result<em::ExportMediaResult> result = joined(
      [&]() -> Result<em::ExportMediaResult> {
        // The source is resolved inside the job, so a refused source takes the same path as a
        // failed export and is announced by the `!result` branch.
        BRELVO_TRY(const auto source, guard.source_file(request.media_file_path, em::kMediaSourceTexts));
        return em::export_media_with_progress(
            source, request,
            [&](const em::ExportProgressEvent& e) {
              // The status is returned, not dropped: it is how an abort reaches the running
              // export.
              return report_clip_export_progress(task, app, e.progress_percent);
            },
            guard);
      },
      "Transcript selection export task failed to join: {}");
  if (!result) {
    emit_task_execution_failed(app, task.task_id(), result.error());
    return std::move(result).take_error();
  }
  // The type is taken from the record because this body serves both "transcript_selection_export"
  // and "clip_composition"; a fixed name would mislabel one of them.
  emit_task_execution_completed(app, TaskExecutionCompletedEvent{std::to_string(task.task_id()), task.record.task_type,
                                                                 params.workspace_id, request.media_file_path,
                                                                 std::nullopt, std::nullopt});
  json::Value summary = json::Value::object();
  summary["format"] = result->format;
  summary["mediaFilePath"] = request.media_file_path;
  summary["outputFilePath"] = result->output_file_path;
  summary["workspaceId"] = params.workspace_id;
  return tq::TaskExecutionOutcome{json::to_string(summary), 1.0};
}

// Same shape as the single export, but one request yields a list of files. Parameters are parsed
// in two steps: first the task's record, then the request stored inside it.
Result<tq::TaskExecutionOutcome> run_clip_multiple_export_task(const tq::TaskExecutionContext& task,
                                                               const bindings::AppHandle& handle) {
  BRELVO_TRY(tq::MultipleClipExportTaskParameters params,
             tq::parse_task_parameters<tq::MultipleClipExportTaskParameters>(task.record));
  BRELVO_TRY(em::ExportShotsRequest request,
             export_request<em::ExportShotsRequest>(params.request));
  const AppContext app = handle.context ? *handle.context : AppContext{};
  const auto guard = ex::export_guard_for(app, db::workspace_database_path(), scope_of(handle), params.workspace_id,
                                          request.replace_existing);
  BRELVO_TRY(em::ExportShotsResult result,
             joined(
                 [&]() -> Result<em::ExportShotsResult> {
                   BRELVO_TRY(const auto source, guard.source_file(request.media_file_path, em::kMediaSourceTexts));
                   // `source` is the path the guard resolved, not the text of the request, so the
                   // export must work from it. The lambda's references to `task`, `app`, `request`
                   // and `guard` stay valid because `joined` does not return before the job has
                   // ended.
                   return export_shots::export_shots_with_progress(
                       source, request,
                       [&](const em::ExportShotsProgressEvent& e) {
                         return report_clip_export_progress(task, app, e.progress_percent);
                       },
                       guard);
                 },
                 "Multiple clip export task failed to join: {}"));
  emit_task_execution_completed(app, TaskExecutionCompletedEvent{std::to_string(task.task_id()), task.record.task_type,
                                                                 params.workspace_id, request.media_file_path,
                                                                 std::nullopt, std::nullopt});
  json::Value summary = json::Value::object();
  summary["mediaFilePath"] = request.media_file_path;
  // An array under `outputFilePaths`, where the single export writes one string under
  // `outputFilePath`; readers of the summary must tell the two task types apart.
  summary["outputFilePaths"] = result.output_file_paths;
  summary["workspaceId"] = params.workspace_id;
  return tq::TaskExecutionOutcome{json::to_string(summary), 1.0};
}

void register_export_task_handlers(tq::TaskQueueManager& manager, const bindings::AppHandle& app) {
  for (std::string_view type : {"transcript_selection_export", "clip_composition"}) {
    // The key is copied into a string and the handle into the lambda, since handlers run long
    // after this function has returned. Both types get the same body.
    manager.register_handler(std::string(type),
                             [app](tq::TaskExecutionContext task) { return run_clip_export_task(task, app); });
  }
  manager.register_handler("clip_multiple_export",
                           [app](tq::TaskExecutionContext task) { return run_clip_multiple_export_task(task, app); });
}

}  // namespace brelvo::commands::task_queue
