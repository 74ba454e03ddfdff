// Start-up of the task queue, as the shell's set-up runs it: build the manager
// on the application database, let the caller register the task handlers,
// then put interrupted executions back into the queue. Blocks until done;
// run it off the desktop main thread.
//
// Failures are logged here ("Failed to initialize task queue: {}",
// "Failed to resume pending task executions: {}"). A manager that cannot be
// built, or a recovery that fails, is returned as its inner error text, and
// the set-up then ends; only a recovery that fails for a full disk leaves
// the rows for the next start and returns the queue all the same.
#pragma once

#include <functional>
#include <memory>

#include "common/result.hpp"
#include "core/task_queue/task_queue_manager.hpp"

namespace brelvo::task_queue {

using RegisterTaskHandlers = std::function<void(TaskQueueManager&)>;

// `options.database_path` empty: db::workspace_database_path(), which needs
// the application storage to be configured first.
Result<std::shared_ptr<TaskQueueManager>> start_task_queue(const RegisterTaskHandlers& register_handlers,
                                                           TaskQueueOptions options = {});

}  // namespace brelvo::task_queue
