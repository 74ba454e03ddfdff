// The persistent side of the task queue: one row of `task_executions` in the
// application database per piece of long-running work, the record read from
// it, the status texts, and every statement the queue runs against the table.
//
// Rows survive restarts; the scheduler, the runner and the task commands
// change them only through `TaskExecutionStore`. Every operation is one
// statement with all values bound (status texts included), takes the clock
// once before its statement and uses that one time for all its time columns.
// Errors are texts whose first placeholder is the task id and whose last is
// the database's own message; nothing is retried.
//
// Times are whole Unix seconds. Progress is a fraction 0..1, clamped by every
// writer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/db/pool.hpp"

namespace brelvo::task_queue {

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusPaused = "paused";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusAborted = "aborted";

// The texts a handler finishes with when it stopped on its pause or abort
// flag; the runner turns them into the statuses "paused" and "aborted".
inline constexpr std::string_view kTaskPausedSentinel = "__task_execution_paused__";
inline constexpr std::string_view kTaskAbortedSentinel = "__task_execution_aborted__";

// One row of `task_executions`, fields in column order.
struct TaskExecutionRecord {
  int64_t id = 0;
  std::optional<int64_t> project_space_id;
  std::optional<int64_t> media_file_id;
  std::string task_type;
  std::string status;
  std::optional<std::string> engine_name;
  std::optional<std::string> parameters_json;
  std::optional<std::string> result_json;
  std::optional<std::string> error_message;
  std::optional<double> progress;
  std::optional<int64_t> queued_at;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// The input of an insert. The user's authentication token is never part of
// `parameters_json`: it travels beside it (TaskQueueManager::enqueue).
struct NewTaskExecution {
  std::optional<int64_t> project_space_id;
  std::optional<int64_t> media_file_id;
  std::string task_type;
  std::optional<std::string> engine_name;
  std::optional<std::string> parameters_json;
};

// Seconds since 1970-01-01T00:00:00Z, or "System clock is before Unix epoch: {}".
Result<int64_t> unix_timestamp_now();

// 0 for the heavy local pipelines ("workspace_index",
// "shot_visual_understanding", "local_transcription", "speaker_recognition";
// exact, case-sensitive), 1 for every other type. At most one task of a
// category runs at a time.
int task_execution_category(std::string_view task_type);

// The statements on `task_executions`, over a shared connection pool. Cheap
// to copy; copies share the pool. Safe to use from any thread; every call
// blocks on SQLite, so none belongs on the desktop main thread.
//
// The mark operations answer whether a row changed. Those given
// `only_from` change the row only while its status is that text, which is
// how a command that read a status makes sure it acts on that status and not
// on one that a concurrent run has set since.
class TaskExecutionStore {
 public:
  using Clock = std::function<Result<int64_t>()>;

  // `clock` defaults to unix_timestamp_now.
  explicit TaskExecutionStore(db::Pool pool, Clock clock = {});

  // Trims the task type ("Task type cannot be empty" when nothing is left)
  // and inserts a pending row with progress 0; returns the new id.
  Result<int64_t> insert(const NewTaskExecution& task) const;

  // The row, or none when no row has that id.
  Result<std::optional<TaskExecutionRecord>> load_execution(int64_t id) const;

  // Every row, most recently changed first, ties by higher id first.
  Result<std::vector<TaskExecutionRecord>> list_executions() const;

  // Start of a run: only a row that is still "pending" becomes "running"
  // (earlier progress kept, NULL progress becomes 0); false when the row was
  // paused, aborted or deleted since it was read.
  Result<bool> mark_running(int64_t id) const;

  // `progress` is stored clamped; none stores 1.0.
  Result<bool> mark_completed(int64_t id, const std::optional<std::string>& result_json,
                              std::optional<double> progress) const;
  // result_json and progress stay as they are.
  Result<bool> mark_failed(int64_t id, std::string_view error_message) const;
  // started_at and progress stay as they are.
  Result<bool> mark_paused(int64_t id, std::optional<std::string_view> only_from = std::nullopt) const;
  Result<bool> mark_aborted(int64_t id, std::optional<std::string_view> only_from = std::nullopt) const;
  // A resume: queued anew, start and end cleared, progress kept.
  Result<bool> mark_pending(int64_t id, std::optional<std::string_view> only_from = std::nullopt) const;

  // Stores the fraction clamped into 0..1 and answers whether the row took
  // it. A completed row keeps its final progress: a late store from a
  // handler's progress thread (landing after the completion) changes nothing.
  Result<bool> update_progress(int64_t id, double fraction) const;

  // Whether a row was deleted.
  Result<bool> delete_execution(int64_t id) const;

  // Start-up recovery: every "running" row back to "pending" (progress and
  // queued_at kept), then the pending ids, oldest queue time first (creation
  // time where none), ties by lower id.
  Status reset_running_executions() const;
  Result<std::vector<int64_t>> pending_execution_ids() const;

  const db::Pool& pool() const { return pool_; }

 private:
  Result<int64_t> now() const;

  db::Pool pool_;
  Clock clock_;
};

}  // namespace brelvo::task_queue
