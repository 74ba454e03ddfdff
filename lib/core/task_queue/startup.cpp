#include "core/task_queue/startup.hpp"

#include "common/log.hpp"
#include "models/db/database.hpp"

namespace brelvo::task_queue {

namespace {
constexpr log::Target kStartupLog{"brelvo::task_queue"};
}

Result<std::shared_ptr<TaskQueueManager>> start_task_queue(const RegisterTaskHandlers& register_handlers,
                                                           TaskQueueOptions options) {
  if (options.database_path.empty()) options.database_path = db::workspace_database_path();
  auto manager = TaskQueueManager::create(std::move(options));
  if (!manager) {
    kStartupLog.error("Failed to initialize task queue: {}", manager.error());
    return manager;
  }
  // Handlers first, so that every recovered id finds its handler.
  if (register_handlers) register_handlers(**manager);
  if (auto st = (*manager)->recover_executions(); !st) {
    kStartupLog.error("Failed to resume pending task executions: {}", st.error());
    // A recovery that cannot write for a full disk leaves the rows as they
    // are for the next start; the queue runs, and the application starts.
    if (!db::is_disk_full_error(st.error())) return std::move(st).take_error();
  }
  return manager;
}

}  // namespace brelvo::task_queue
