/*
 * Fills the index pipeline's progress record, working out its percentage from the step counts, and
 * sends finished records to the front end through the application context, turning a thrown
 * emission into a failed status.
 */
#include "core/indexing/progress_event.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace brelvo::indexing {

IndexProgressEvent build_index_progress_event(std::int32_t workspace_id, std::string_view phase,
                                              std::int32_t discovered, std::int32_t indexed, std::int32_t failed,
                                              std::int32_t total_steps, std::int32_t completed_steps,
                                              std::optional<std::string> current_file_path,
                                              std::optional<std::string> current_media_type,
                                              std::optional<std::string> current_step_label,
                                              std::optional<std::string> message) {
  IndexProgressEvent e;
  e.workspace_id = workspace_id;
  e.phase = std::string(phase);
  e.discovered_count = discovered;
  e.indexed_count = indexed;
  e.failed_count = failed;
  e.total_steps = total_steps;
  e.completed_steps = completed_steps;
  if (total_steps >= 1) {
    // The cast comes before the division, which would otherwise drop the fraction: 1 of 8 steps
    // gives 12.5 and rounds to 13. Clamping while still a double also keeps the narrowing cast in
    // range, so 9 of 8 steps, rounded to 113, becomes 100.
    double pct = text::round_half_away_from_zero(static_cast<double>(completed_steps) / total_steps * 100.0);
    e.progress_percent = static_cast<std::int32_t>(std::clamp(pct, 0.0, 100.0));
  }
  e.current_file_path = std::move(current_file_path);
  e.current_media_type = std::move(current_media_type);
  e.current_step_label = std::move(current_step_label);
  e.message = std::move(message);
  return e;
}

Status EventEmitterProgressSink::report(const IndexProgressEvent& event) {
  try {
    // Callers work with a returned status, so an exception derived from std::exception is caught
    // here and its text kept in the error.
    app_.emit_record(kIndexProgressEvent, event);  // members in the record's order
  } catch (const std::exception& e) {
    return err(fmt::format("Failed to emit workspace index progress event: {}", e.what()));
  }
  return ok_status();
}

}  // namespace brelvo::indexing
