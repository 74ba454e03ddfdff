// The task queue: turns pending rows of `task_executions` into running work.
//
// One manager per process, shared through std::shared_ptr by the shell state,
// the commands and the set-up. It owns
//   - the store (a pool of up to max(4, limit + 1) connections on the
//     application database),
//   - a bounded FIFO of task ids to the scheduler (128; a send waits while it
//     is full),
//   - the scheduler loop, on a thread of its own so that it never holds a
//     pool thread while it waits for ids or wake-ups,
//   - two run permits and a limit of one running task per category
//     (task_execution_category),
//   - the handler registry by task type,
//   - the pause and abort flags of running tasks,
//   - the users' authentication tokens of queued tasks, in memory only: they
//     are never written to the table and never logged.
//
// A run loads its row, marks it running only while it is still "pending",
// calls the handler on the run time's blocking pool and records what the
// handler answered: an outcome -> "completed" ("aborted" when the abort flag
// was raised meanwhile), kTaskPausedSentinel -> "paused",
// kTaskAbortedSentinel -> "aborted", any other text -> "failed" with that
// text (the run's token blanked wherever it appears, cut to 4 KB:
// `servers::service_error_text`); a handler that throws fails its task the
// same way. The runner emits no events; handlers do.
//
// Handler contract: called once per run with a fresh context, on a blocking
// pool thread, and may block there. It watches its flags where it can stop
// (cancellation is cooperative: nothing interrupts a handler), kills the child
// processes it started when it stops, and keeps its own stores transactional,
// since a stopped run starts again from the beginning when resumed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.hpp"
#include "core/task_queue/task_execution.hpp"

namespace brelvo {
class Runtime;
struct AppContext;
}

namespace brelvo::task_queue {

// The pause and abort flags of one run; copies share the two flags.
// Sequentially consistent loads and stores.
struct RunningTaskFlags {
  std::shared_ptr<std::atomic<bool>> pause = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> abort = std::make_shared<std::atomic<bool>>(false);

  bool pause_requested() const { return pause->load(); }
  bool abort_requested() const { return abort->load(); }
};

// What a handler receives, by value; copies share the store and the flags.
struct TaskExecutionContext {
  // Re-read right after the row was marked running; `parameters_json` carries
  // the key "authToken" when the queue holds a token for the task.
  TaskExecutionRecord record;
  TaskExecutionStore store;
  RunningTaskFlags flags;
  Runtime* runtime = nullptr;  // where progress helpers run their side tasks

  int64_t task_id() const { return record.id; }
  bool pause_requested() const { return flags.pause_requested(); }
  bool abort_requested() const { return flags.abort_requested(); }
};

// A handler's success: the result JSON to store, and the final progress
// (1.0 when none).
struct TaskExecutionOutcome {
  std::optional<std::string> result_json;
  std::optional<double> progress;
};

using TaskHandler = std::function<Result<TaskExecutionOutcome>(TaskExecutionContext)>;

struct TaskQueueOptions {
  std::filesystem::path database_path;  // the application database
  std::size_t concurrency_limit = 2;
  std::size_t channel_capacity = 128;
  std::size_t pool_size = 4;
  Runtime* runtime = nullptr;       // null: the process-wide run time
  TaskExecutionStore::Clock clock;  // empty: unix_timestamp_now
  // Called by a run after it has read its row as pending and before it marks
  // the row running; lets tests place a command into that gap.
  std::function<void(int64_t task_id)> before_mark_running;
  // Where a run that fails outside its handler's own reporting (an
  // exception, a failure to read its row) says so with
  // "task-execution-failed"; null: no event.
  const AppContext* events = nullptr;
};

class TaskQueueManager {
 public:
  struct State;

  // Opens the database (creating its folder and file), ensures the table,
  // and starts the scheduler, which waits for ids. Errors: the parent
  // folder's text, "Failed to open task queue database {}: {}",
  // "Failed to ensure task_executions table: {}".
  static Result<std::shared_ptr<TaskQueueManager>> create(TaskQueueOptions options);

  // Stops the scheduler; runs in progress finish on their own.
  ~TaskQueueManager();
  TaskQueueManager(const TaskQueueManager&) = delete;
  TaskQueueManager& operator=(const TaskQueueManager&) = delete;

  // Stores the handler under the exact type text, replacing an earlier one.
  void register_handler(std::string task_type, TaskHandler handler);

  // Inserts the row, keeps a non-empty token beside it, and hands the id to
  // the scheduler (waiting while the id queue is full). Errors: the insert's,
  // and "Task queue is shut down; task {} was not scheduled" (the row stays
  // pending for the next start).
  Result<int64_t> enqueue(const NewTaskExecution& task, std::optional<std::string> auth_token = std::nullopt);

  // Start-up recovery: interrupted runs back to pending, then every pending
  // id to the scheduler in queue order. Paused rows are left alone.
  Status recover_executions();

  // Hands an id to the scheduler, waiting while the queue is full; false when
  // the scheduler has stopped.
  bool schedule(int64_t task_id);

  // The flags of a running task, or none while its handler is not being run.
  std::optional<RunningTaskFlags> running_flags(int64_t task_id) const;
  // Raise a running task's flag under the flags lock; false when the task has
  // no flags (not started yet, or already finished).
  bool request_pause(int64_t task_id);
  bool request_abort(int64_t task_id);
  void remove_running_flags(int64_t task_id);

  void remove_auth_token(int64_t task_id);
  bool has_auth_token(int64_t task_id) const;

  // Stops the scheduler loop and waits for it. Later sends fail as "shut
  // down"; pending ids not yet started stay pending in the table.
  void shutdown();

  const TaskExecutionStore& store() const;
  const TaskQueueOptions& options() const;

 private:
  explicit TaskQueueManager(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread scheduler_;
};

}  // namespace brelvo::task_queue
