#include "core/task_queue/task_execution.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/core.h>

#include "common/text.hpp"
#include "models/db/sqlite.hpp"

namespace brelvo::task_queue {

namespace {

constexpr std::string_view kColumns =
    "id, project_space_id, media_file_id, task_type, status, engine_name, parameters_json, "
    "result_json, error_message, progress, queued_at, started_at, completed_at, created_at, "
    "updated_at";

constexpr std::string_view kColumnNames[] = {
    "id",          "project_space_id", "media_file_id", "task_type",     "status",
    "engine_name", "parameters_json",  "result_json",   "error_message", "progress",
    "queued_at",   "started_at",       "completed_at",  "created_at",    "updated_at"};

std::string_view type_name(db::ValueType t) {
  switch (t) {
    case db::ValueType::Integer:
      return "INTEGER";
    case db::ValueType::Real:
      return "REAL";
    case db::ValueType::Text:
      return "TEXT";
    case db::ValueType::Blob:
      return "BLOB";
    case db::ValueType::Null:
      return "NULL";
  }
  return "unknown";
}

// Reads columns by position and refuses any value that does not fit its
// field, so a damaged row fails the load instead of reading as zeros.
class RowDecoder {
 public:
  explicit RowDecoder(const db::Row& row) : row_(row) {}

  int64_t i64(int i) {
    if (row_.type(i) != db::ValueType::Integer) fault(i, "an integer");
    return row_.i64(i);
  }
  std::optional<int64_t> opt_i64(int i) {
    if (row_.is_null(i)) return std::nullopt;
    return i64(i);
  }
  std::string text(int i) {
    if (row_.type(i) != db::ValueType::Text) fault(i, "a text");
    return row_.text(i);
  }
  std::optional<std::string> opt_text(int i) {
    if (row_.is_null(i)) return std::nullopt;
    return text(i);
  }
  std::optional<double> opt_f64(int i) {
    auto t = row_.type(i);
    if (t == db::ValueType::Null) return std::nullopt;
    if (t != db::ValueType::Real && t != db::ValueType::Integer) fault(i, "a number");
    return row_.f64(i);
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  void fault(int i, std::string_view expected) {
    if (error_) return;
    error_ =
        fmt::format("column {} ({}): expected {}, found {}", i, kColumnNames[i], expected, type_name(row_.type(i)));
  }

  const db::Row& row_;
  std::optional<std::string> error_;
};

Result<TaskExecutionRecord> decode_record(const db::Row& row) {
  RowDecoder d(row);
  TaskExecutionRecord r;
  r.id = d.i64(0);
  r.project_space_id = d.opt_i64(1);
  r.media_file_id = d.opt_i64(2);
  r.task_type = d.text(3);
  r.status = d.text(4);
  r.engine_name = d.opt_text(5);
  r.parameters_json = d.opt_text(6);
  r.result_json = d.opt_text(7);
  r.error_message = d.opt_text(8);
  r.progress = d.opt_f64(9);
  r.queued_at = d.opt_i64(10);
  r.started_at = d.opt_i64(11);
  r.completed_at = d.opt_i64(12);
  r.created_at = d.i64(13);
  r.updated_at = d.i64(14);
  if (d.error()) return err(*d.error());
  return r;
}

double clamp_fraction(double v) {
  if (std::isnan(v)) return v;  // SQLite stores NaN as NULL
  return std::clamp(v, 0.0, 1.0);
}

// Runs one UPDATE and answers whether it changed a row; `what` is the
// operation's error prefix.
template <class... A>
Result<bool> run_update(const db::Pool& pool, std::string_view sql, const std::string& what, const A&... values) {
  auto conn = pool.acquire();
  if (!conn) return err(fmt::format("{}: {}", what, conn.error()));
  auto changed = (*conn)->execute(sql, values...);
  if (!changed) return err(fmt::format("{}: {}", what, changed.error()));
  return *changed > 0;
}

}  // namespace

Result<int64_t> unix_timestamp_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (since.count() < 0) {
    return err(fmt::format("System clock is before Unix epoch: the clock reads {} s before it", -secs));
  }
  return static_cast<int64_t>(secs);
}

int task_execution_category(std::string_view task_type) {
  if (task_type == "workspace_index" || task_type == "shot_visual_understanding" ||
      task_type == "local_transcription" || task_type == "speaker_recognition") {
    return 0;
  }
  return 1;
}

TaskExecutionStore::TaskExecutionStore(db::Pool pool, Clock clock)
    : pool_(std::move(pool)), clock_(clock ? std::move(clock) : Clock(&unix_timestamp_now)) {}

Result<int64_t> TaskExecutionStore::now() const { return clock_(); }

Result<int64_t> TaskExecutionStore::insert(const NewTaskExecution& task) const {
  std::string task_type(text::trim(task.task_type));
  if (task_type.empty()) return err("Task type cannot be empty");
  BRELVO_TRY(int64_t now, this->now());
  auto fail = [](const std::string& e) { return err(fmt::format("Failed to insert task execution: {}", e)); };
  auto conn = pool_.acquire();
  if (!conn) return fail(conn.error());
  auto done = (*conn)->execute(
      "INSERT INTO task_executions (project_space_id, media_file_id, task_type, status, engine_name, "
      "parameters_json, progress, queued_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      task.project_space_id, task.media_file_id, task_type, kStatusPending, task.engine_name, task.parameters_json, 0.0,
      now, now, now);
  if (!done) return fail(done.error());
  return (*conn)->last_insert_rowid();
}

Result<std::optional<TaskExecutionRecord>> TaskExecutionStore::load_execution(int64_t id) const {
  auto fail = [id](const std::string& e) { return err(fmt::format("Failed to load task execution {}: {}", id, e)); };
  auto conn = pool_.acquire();
  if (!conn) return fail(conn.error());
  auto stmt = (*conn)->prepare(fmt::format("SELECT {} FROM task_executions WHERE id = ? LIMIT 1", kColumns));
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind_all(id); !st) return fail(st.error());
  auto has_row = stmt->step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return std::optional<TaskExecutionRecord>{};
  auto record = decode_record(stmt->row());
  if (!record) return fail(record.error());
  return std::optional<TaskExecutionRecord>(std::move(*record));
}

Result<std::vector<TaskExecutionRecord>> TaskExecutionStore::list_executions() const {
  auto fail = [](const std::string& e) { return err(fmt::format("Failed to load task executions: {}", e)); };
  auto conn = pool_.acquire();
  if (!conn) return fail(conn.error());
  auto stmt =
      (*conn)->prepare(fmt::format("SELECT {} FROM task_executions ORDER BY updated_at DESC, id DESC", kColumns));
  if (!stmt) return fail(stmt.error());
  std::vector<TaskExecutionRecord> out;
  Status st = stmt->for_each([&](const db::Row& row) -> Status {
    BRELVO_TRY(TaskExecutionRecord r, decode_record(row));
    out.push_back(std::move(r));
    return ok_status();
  });
  if (!st) return fail(st.error());
  return out;
}

Result<bool> TaskExecutionStore::mark_running(int64_t id) const {
  BRELVO_TRY(int64_t now, this->now());
  return run_update(pool_,
                    "UPDATE task_executions SET status = ?, progress = COALESCE(progress, 0), "
                    "started_at = ?, completed_at = NULL, error_message = NULL, updated_at = ? "
                    "WHERE id = ? AND status = ?",
                    fmt::format("Failed to mark task {} as running", id), kStatusRunning, now, now, id, kStatusPending);
}

Result<bool> TaskExecutionStore::mark_completed(int64_t id, const std::optional<std::string>& result_json,
                                                std::optional<double> progress) const {
  BRELVO_TRY(int64_t now, this->now());
  double stored = clamp_fraction(progress.value_or(1.0));
  return run_update(pool_,
                    "UPDATE task_executions SET status = ?, result_json = ?, error_message = NULL, "
                    "progress = ?, completed_at = ?, updated_at = ? WHERE id = ?",
                    fmt::format("Failed to mark task {} as completed", id), kStatusCompleted, result_json, stored, now,
                    now, id);
}

Result<bool> TaskExecutionStore::mark_failed(int64_t id, std::string_view error_message) const {
  BRELVO_TRY(int64_t now, this->now());
  return run_update(pool_,
                    "UPDATE task_executions SET status = ?, error_message = ?, completed_at = ?, "
                    "updated_at = ? WHERE id = ?",
                    fmt::format("Failed to mark task {} as failed", id), kStatusFailed, error_message, now, now, id);
}

// The conditional forms share their statement with the plain one: a NULL
// expected status means "whatever the status is".
Result<bool> TaskExecutionStore::mark_paused(int64_t id, std::optional<std::string_view> only_from) const {
  BRELVO_TRY(int64_t now, this->now());
  return run_update(pool_,
                    "UPDATE task_executions SET status = ?, completed_at = NULL, updated_at = ? "
                    "WHERE id = ? AND (?4 IS NULL OR status = ?4)",
                    fmt::format("Failed to mark task {} as paused", id), kStatusPaused, now, id, only_from);
}

Result<bool> TaskExecutionStore::mark_aborted(int64_t id, std::optional<std::string_view> only_from) const {
  BRELVO_TRY(int64_t now, this->now());
  return run_update(pool_,
                    "UPDATE task_executions SET status = ?, error_message = NULL, completed_at = ?, "
                    "updated_at = ? WHERE id = ? AND (?5 IS NULL OR status = ?5)",
                    fmt::format("Failed to mark task {} as aborted", id), kStatusAborted, now, now, id, only_from);
}

Result<bool> TaskExecutionStore::mark_pending(int64_t id, std::optional<std::string_view> only_from) const {
  BRELVO_TRY(int64_t now, this->now());
  return run_update(pool_,
                    "UPDATE task_executions SET status = ?, queued_at = ?, started_at = NULL, "
                    "completed_at = NULL, error_message = NULL, updated_at = ? "
                    "WHERE id = ? AND (?5 IS NULL OR status = ?5)",
                    fmt::format("Failed to mark task {} as pending", id), kStatusPending, now, now, id, only_from);
}

Result<bool> TaskExecutionStore::update_progress(int64_t id, double fraction) const {
  BRELVO_TRY(int64_t now, this->now());
  return run_update(pool_,
                    "UPDATE task_executions SET progress = ?, updated_at = ? WHERE id = ? AND status <> ?",
                    fmt::format("Failed to update task {} progress", id), clamp_fraction(fraction), now, id,
                    kStatusCompleted);
}

Result<bool> TaskExecutionStore::delete_execution(int64_t id) const {
  return run_update(pool_, "DELETE FROM task_executions WHERE id = ?",
                    fmt::format("Failed to delete task execution {}", id), id);
}

Status TaskExecutionStore::reset_running_executions() const {
  BRELVO_TRY(int64_t now, this->now());
  auto r = run_update(pool_,
                      "UPDATE task_executions SET status = ?, started_at = NULL, completed_at = NULL, "
                      "updated_at = ? WHERE status = ?",
                      "Failed to recover running task executions", kStatusPending, now, kStatusRunning);
  if (!r) return std::move(r).take_error();
  return ok_status();
}

Result<std::vector<int64_t>> TaskExecutionStore::pending_execution_ids() const {
  auto fail = [](const std::string& e) { return err(fmt::format("Failed to load pending task executions: {}", e)); };
  auto conn = pool_.acquire();
  if (!conn) return fail(conn.error());
  auto stmt = (*conn)->prepare(
      "SELECT id FROM task_executions WHERE status = ? ORDER BY COALESCE(queued_at, created_at) ASC, id ASC");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind_all(kStatusPending); !st) return fail(st.error());
  std::vector<int64_t> ids;
  Status st = stmt->for_each([&](const db::Row& row) { ids.push_back(row.i64(0)); });
  if (!st) return fail(st.error());
  return ids;
}

}  // namespace brelvo::task_queue
