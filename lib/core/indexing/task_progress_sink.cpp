#include "core/indexing/task_progress_sink.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "core/task_queue/events.hpp"
#include "core/task_queue/task_execution.hpp"

namespace brelvo::indexing {

namespace {

inline constexpr log::Target kLog{"brelvo::indexing"};

Status forward(const task_queue::TaskExecutionContext& task, const AppContext& app,
               const IndexProgressEvent& event) {
  const double fraction = std::clamp(event.progress_percent, 0, 100) / 100.0;
  task_queue::emit_task_execution_updated(app, task.task_id(), fraction, "running");
  app.emit(kIndexProgressEvent, json::to_value(event));
  auto stored = task.store.update_progress(task.task_id(), fraction);
  if (!stored) return err(fmt::format("Failed to forward index progress event: {}", stored.error()));
  return ok_status();
}

}  // namespace

Status TaskForwarderProgressSink::report(const IndexProgressEvent& event) {
  if (task_.abort_requested()) return err(std::string(task_queue::kTaskAbortedSentinel));
  const std::string step = event.current_step_label ? *event.current_step_label : event.phase;
  if (step_ != step) {
    const auto now = std::chrono::steady_clock::now();
    if (step_) {
      kLog.info("Workspace index task step completed: task_id={}, step={}, elapsed_ms={}", task_.task_id(), *step_,
                std::chrono::duration_cast<std::chrono::milliseconds>(now - step_started_).count());
    }
    kLog.info("Workspace index task step started: task_id={}, step={}, file={}, media_type={}, progress_percent={}",
              task_.task_id(), step, event.current_file_path.value_or(""), event.current_media_type.value_or(""),
              event.progress_percent);
    step_ = step;
    step_started_ = now;
  }
  return forward(task_, app_, event);
}

Status forward_workspace_index_progress(const task_queue::TaskExecutionContext& task, const AppContext& app,
                                        const IndexProgressEvent& event) {
  if (task.abort_requested()) return err(std::string(task_queue::kTaskAbortedSentinel));
  return forward(task, app, event);
}

}  // namespace brelvo::indexing
