/*
 * Turns a front-end request into reads and conditional writes on the task store plus signals to
 * the manager. Pause, resume and abort parse the id, load the row, then ask the store to change it
 * from the status just read; a false answer sends them round the loop again. Waiting tasks are
 * changed directly in the store, while running ones are signalled through the manager. Parse and
 * store errors return early through BRELVO_TRY. The manager pointer is dereferenced unchecked, so
 * the state must hold one before any command runs.
 */
#include "commands/task_queue/task_commands.hpp"

#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "common/text.hpp"
#include "core/task_queue/task_queue_manager.hpp"

namespace brelvo::commands::task_queue {

namespace tq = brelvo::task_queue;

namespace {

// The range test runs on the 64-bit value, before the cast could change it: 2147483647 passes,
// 2147483648 gives null, and null stays null.
std::optional<int32_t> narrow(std::optional<int64_t> v) {
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*v);
}

int32_t narrow_or_max(int64_t v) { return narrow(v).value_or(std::numeric_limits<int32_t>::max()); }

Error not_found(int64_t id) { return err(fmt::format("Task execution {} was not found", id)); }

}  // namespace

// Accepts at most one sign, so "-" and "+-5" both fail with the invalid digit reason, while " -42
// " gives -42.
Result<int64_t> parse_task_id(std::string_view text) {
  auto invalid = [&](std::string_view reason) { return err(fmt::format("Invalid task id '{}': {}", text, reason)); };
  std::string_view s = brelvo::text::trim(text);
  if (s.empty()) return invalid("cannot parse integer from empty string");
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return invalid("invalid digit found in string");
  }
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return invalid("invalid digit found in string");
    const int digit = c - '0';
    // Negative numbers are built downwards from zero because the minimum, -9223372036854775808,
    // has no positive counterpart in 64 bits.
    if (negative) {
      // Tests before multiplying, since signed overflow is undefined. With value
      // -922337203685477580, digit 8 gives the limit -922337203685477580 and passes, ending
      // exactly at the minimum; digit 9 gives -922337203685477579 and is refused.
      if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) {
        return invalid("number too small to fit in target type");
      }
      value = value * 10 - digit;
    } else {
      // The mirror case: after 922337203685477580 a 7 still fits, but an 8 lowers the limit to
      // 922337203685477579 and is refused.
      if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
        return invalid("number too large to fit in target type");
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

TaskExecutionListItem to_list_item(const tq::TaskExecutionRecord& r) {
  TaskExecutionListItem item;
  item.id = std::to_string(r.id);
  item.project_space_id = narrow(r.project_space_id);
  item.task_type = r.task_type;
  item.status = r.status;
  item.engine_name = r.engine_name;
  item.parameters_json = r.parameters_json;
  item.result_json = r.result_json;
  item.error_message = r.error_message;
  // JSON has no form for NaN or infinity, so such a progress stays null.
  if (r.progress && std::isfinite(*r.progress)) item.progress = r.progress;
  item.queued_at = narrow(r.queued_at);
  item.started_at = narrow(r.started_at);
  item.completed_at = narrow(r.completed_at);
  item.created_at = narrow_or_max(r.created_at);
  item.updated_at = narrow_or_max(r.updated_at);
  return item;
}

Result<std::vector<TaskExecutionListItem>> list_task_executions(const AppTaskQueueState& state) {
  BRELVO_TRY(auto records, state.manager->store().list_executions());
  std::vector<TaskExecutionListItem> items;
  items.reserve(records.size());
  for (const auto& r : records) items.push_back(to_list_item(r));
  return items;
}

Status pause_task_execution(const AppTaskQueueState& state, std::string_view task_id) {
  BRELVO_TRY(int64_t id, parse_task_id(task_id));
  auto& manager = *state.manager;
  while (true) {
    BRELVO_TRY(auto row, manager.store().load_execution(id));
    if (!row) return not_found(id);
    const std::string& status = row->status;
    // Pausing twice succeeds, which also covers a loop that finds the task paused by another
    // command.
    if (status == tq::kStatusPaused) return ok_status();
    if (status == tq::kStatusPending) {
      BRELVO_TRY(bool changed, manager.store().mark_paused(id, tq::kStatusPending));
      if (changed) return ok_status();
      continue;  // started, aborted or deleted since the read
    }
    if (status == tq::kStatusRunning) {
      // A refused request ends in an error instead of another read, so this branch cannot spin
      // while the row still says running.
      if (manager.request_pause(id)) return ok_status();
      return err(fmt::format("Task execution {} is not pausable", id));
    }
    return err(fmt::format("Task execution {} cannot be paused from {}", id, status));
  }
}

Status resume_task_execution(const AppTaskQueueState& state, std::string_view task_id) {
  BRELVO_TRY(int64_t id, parse_task_id(task_id));
  auto& manager = *state.manager;
  while (true) {
    BRELVO_TRY(auto row, manager.store().load_execution(id));
    if (!row) return not_found(id);
    // Unlike pause and abort, a repeated call is an error: if another resume wins the race, the
    // next pass reads a status other than paused and reports it.
    if (row->status != tq::kStatusPaused) {
      return err(fmt::format("Task execution {} cannot be resumed from {}", id, row->status));
    }
    // The row turns pending before the id goes to the manager, and a call whose change did not
    // take effect never reaches schedule.
    BRELVO_TRY(bool changed, manager.store().mark_pending(id, tq::kStatusPaused));
    if (!changed) continue;  // resumed, aborted or deleted since the read
    if (!manager.schedule(id)) return err(fmt::format("Task queue is shut down; task {} was not resumed", id));
    return ok_status();
  }
}

Status abort_task_execution(const AppTaskQueueState& state, std::string_view task_id) {
  BRELVO_TRY(int64_t id, parse_task_id(task_id));
  auto& manager = *state.manager;
  while (true) {
    BRELVO_TRY(auto row, manager.store().load_execution(id));
    if (!row) return not_found(id);
    const std::string& status = row->status;
    if (status == tq::kStatusAborted) return ok_status();
    if (status == tq::kStatusPending || status == tq::kStatusPaused) {
      // The status just read is passed as the expected one, so one call serves both pending and
      // paused rows.
      BRELVO_TRY(bool changed, manager.store().mark_aborted(id, std::string_view(status)));
      if (!changed) continue;  // the status moved on since the read
      // Flags and token are dropped only once the row is marked aborted; after a lost race the
      // task may be running and still need them.
      manager.remove_running_flags(id);
      manager.remove_auth_token(id);
      return ok_status();
    }
    if (status == tq::kStatusRunning) {
      if (manager.request_abort(id)) return ok_status();
      return err(fmt::format("Task execution {} is not abortable", id));
    }
    return err(fmt::format("Task execution {} cannot be aborted from {}", id, status));
  }
}

Status delete_task_execution(const AppTaskQueueState& state, std::string_view task_id) {
  BRELVO_TRY(int64_t id, parse_task_id(task_id));
  auto& manager = *state.manager;
  // A running handler stops at its next look at the flag; its final update
  // then finds no row.
  (void)manager.request_abort(id);
  manager.remove_auth_token(id);
  // The row goes whatever its status, so there is no status loop here; a second delete of the same
  // id reports not found.
  BRELVO_TRY(bool deleted, manager.store().delete_execution(id));
  if (!deleted) return not_found(id);
  return ok_status();
}

}  // namespace brelvo::commands::task_queue
