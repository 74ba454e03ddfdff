/*
 * Relays index progress from a running task to the front end and to the task's progress channel,
 * and logs when the step changes. A report first asks `check()` whether the task was aborted, then
 * updates the step log, emits both events and finally sends the fraction to the channel. The
 * current step and its start time persist between reports.
 */
#include "core/indexing/task_progress_sink.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.hpp"
#include "core/task_queue/events.hpp"
#include "core/task_queue/task_execution.hpp"

namespace brelvo::indexing {

namespace {

inline constexpr log::Target kTaskSinkLog{"brelvo::indexing"};

// A present value is quoted and escaped, so a file named None cannot be mistaken for a missing one
// in the log.
std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({:?})", *value) : std::string("None");
}

}  // namespace

Status TaskForwarderProgressSink::check() {
  if (task_.abort_requested()) return err(std::string(task_queue::kTaskAbortedSentinel));
  return ok_status();
}

Status TaskForwarderProgressSink::report(const IndexProgressEvent& event) {
  // Returns before the step state changes or anything is emitted, so an aborted task sends no
  // further updates.
  BRELVO_CHECK(check());
  const std::string step = event.current_step_label ? *event.current_step_label : event.phase;
  if (step_ != step) {
    const auto now = std::chrono::steady_clock::now();
    // A step's end is noticed when a report with a different step arrives; the first report has
    // none to close.
    if (step_) {
      kTaskSinkLog.debug("Workspace index task step completed: task_id={}, step={}, elapsed_ms={}", task_.task_id(),
                         *step_, std::chrono::duration_cast<std::chrono::milliseconds>(now - step_started_).count());
    }
    step_ = step;
    step_started_ = now;
    kTaskSinkLog.debug(
        "Workspace index task step started: task_id={}, step={}, file={}, media_type={}, progress_percent={}",
        task_.task_id(), step, optional_text(event.current_file_path), optional_text(event.current_media_type),
        event.progress_percent);
  }
  // The record carries whole percents and the task a fraction: 37 becomes 0.37.
  const double fraction = std::clamp(event.progress_percent, 0, 100) / 100.0;
  // The index event first, its members in the record's order, then the
  // task's update.
  try {
    app_.emit_record(kIndexProgressEvent, event);
  } catch (const std::exception&) {
    // A failed emission does not stop the index.
  }
  task_queue::emit_task_execution_updated(app_, task_.task_id(), fraction, task_queue::kStatusRunning);
  // Checked last, so both events have already gone out when a closed channel fails the report.
  if (!progress_.send(fraction)) {
    return err(std::string("Failed to forward index progress event: the progress channel is closed"));
  }
  return ok_status();
}

}  // namespace brelvo::indexing
