/*
 * Hands each event to the application's sink under the name declared with its record. The
 * overloads that take an integer id only build the record, writing the id as decimal text, and
 * pass it to the overload that takes the record.
 */
#include "core/task_queue/events.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/app_context.hpp"

namespace brelvo::task_queue {

namespace {

template <class T>
void emit_record(const AppContext& app, std::string_view name, const T& event) {
  app.emit_record(name, event);
}

}  // namespace

void emit_task_execution_updated(const AppContext& app, const TaskExecutionUpdatedEvent& event) {
  TaskExecutionUpdatedEvent sent = event;
  // Works on a copy because the caller's event is const. NaN and infinity are dropped here, while
  // a finite value outside 0 to 1, such as 1.2, goes out unchanged.
  if (sent.progress && !std::isfinite(*sent.progress)) sent.progress.reset();
  emit_record(app, kTaskExecutionUpdatedEvent, sent);
}

void emit_task_execution_updated(const AppContext& app, int64_t task_id, std::optional<double> progress,
                                 std::string_view status) {
  emit_task_execution_updated(app, TaskExecutionUpdatedEvent{std::to_string(task_id), progress, std::string(status)});
}

void emit_task_execution_completed(const AppContext& app, const TaskExecutionCompletedEvent& event) {
  emit_record(app, kTaskExecutionCompletedEvent, event);
}

void emit_task_execution_failed(const AppContext& app, const TaskExecutionFailedEvent& event) {
  emit_record(app, kTaskExecutionFailedEvent, event);
}

void emit_task_execution_failed(const AppContext& app, int64_t task_id, std::string error_message) {
  emit_task_execution_failed(app, TaskExecutionFailedEvent{std::to_string(task_id), std::move(error_message)});
}

}  // namespace brelvo::task_queue
