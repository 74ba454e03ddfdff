// The progress reporter of the workspace-index task: forwards each index
// event to the front end ("task-execution-updated" with progress percent /
// 100 and status "running", then "workspace-index-progress" unchanged), and
// hands the same fraction to the task's progress channel, whose store task
// writes it into the task's row. The reporter itself does no database work,
// so a slow database never holds up the index. It logs the start and end of
// each step (the event's step label, or its phase when it has none) at debug
// level.
//
// Once the task's abort flag is set every report answers the task queue's
// abort sentinel and does nothing else; the pause flag is not looked at, so a
// pause never interrupts a running index. A closed channel answers "Failed to
// forward index progress event: {}".
//
// One reporter per task run; reports come from the run's own thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/app_context.hpp"
#include "core/indexing/progress_event.hpp"
#include "core/task_queue/progress.hpp"
#include "core/task_queue/task_queue_manager.hpp"

namespace brelvo::indexing {

class TaskForwarderProgressSink final : public IndexProgressSink {
 public:
  TaskForwarderProgressSink(task_queue::TaskExecutionContext task, AppContext app,
                            task_queue::ProgressSender<double> progress)
      : task_(std::move(task)), app_(app), progress_(std::move(progress)) {}
  Status report(const IndexProgressEvent& event) override;
  Status check() override;

 private:
  task_queue::TaskExecutionContext task_;
  AppContext app_;
  task_queue::ProgressSender<double> progress_;
  std::optional<std::string> step_;
  std::chrono::steady_clock::time_point step_started_{};
};

}  // namespace brelvo::indexing
