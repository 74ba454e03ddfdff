// The progress sink of the workspace-index task: forwards each index event
// to the front end ("workspace-index-progress" and the task's
// "task-execution-updated" with progress percent / 100, status "running"),
// stores the same fraction in the task's row, and logs the start and end of
// each step (the event's step label, or its phase when it has none).
//
// Once the task's abort flag is set every report answers the task queue's
// abort sentinel and sends nothing; the pause flag is not looked at, so a
// pause never interrupts a running file. A store failure answers "Failed to
// forward index progress event: {}".
//
// One sink per task run; reports come from the run's own thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/app_context.hpp"
#include "core/indexing/progress_event.hpp"
#include "core/task_queue/task_queue_manager.hpp"

namespace brelvo::indexing {

class TaskForwarderProgressSink final : public IndexProgressSink {
 public:
  TaskForwarderProgressSink(task_queue::TaskExecutionContext task, AppContext app)
      : task_(std::move(task)), app_(app) {}
  Status report(const IndexProgressEvent& event) override;

 private:
  task_queue::TaskExecutionContext task_;
  AppContext app_;
  std::optional<std::string> step_;
  std::chrono::steady_clock::time_point step_started_{};
};

// The same forwarding as one call, for callers that keep no sink object.
Status forward_workspace_index_progress(const task_queue::TaskExecutionContext& task, const AppContext& app,
                                        const IndexProgressEvent& event);

}  // namespace brelvo::indexing
