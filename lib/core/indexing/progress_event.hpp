// The one progress record of the index pipeline, `IndexProgressEvent`, sent
// to the front end as "workspace-index-progress", and the sinks that carry
// it: the direct emitter of the workspace commands (here) and the task
// queue's forwarder (`task_progress_sink.hpp`).
//
// A sink's report either lets the run go on or answers a text, which ends
// the run at once with that text (the task queue's abort sentinel among
// them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::indexing {

inline constexpr std::string_view kIndexProgressEvent = "workspace-index-progress";

// Phases of the event.
inline constexpr std::string_view kPhaseStarted = "started";
inline constexpr std::string_view kPhaseFileStarted = "file_started";
inline constexpr std::string_view kPhaseFileProgress = "file_progress";
inline constexpr std::string_view kPhaseFileCompleted = "file_completed";
inline constexpr std::string_view kPhaseFileFailed = "file_failed";
inline constexpr std::string_view kPhaseCompleted = "completed";

struct IndexProgressEvent {
  std::int32_t workspace_id = 0;
  std::string phase;
  std::int32_t discovered_count = 0;
  std::int32_t indexed_count = 0;
  std::int32_t failed_count = 0;
  std::int32_t total_steps = 0;
  std::int32_t completed_steps = 0;
  std::int32_t progress_percent = 0;
  std::optional<std::string> current_file_path;
  std::optional<std::string> current_media_type;
  std::optional<std::string> current_step_label;
  std::optional<std::string> message;
};
BRELVO_JSON_RECORD(IndexProgressEvent, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::phase>("phase"), json::field<&Self::discovered_count>("discoveredCount"),
                   json::field<&Self::indexed_count>("indexedCount"), json::field<&Self::failed_count>("failedCount"),
                   json::field<&Self::total_steps>("totalSteps"), json::field<&Self::completed_steps>("completedSteps"),
                   json::field<&Self::progress_percent>("progressPercent"),
                   json::field<&Self::current_file_path>("currentFilePath"),
                   json::field<&Self::current_media_type>("currentMediaType"),
                   json::field<&Self::current_step_label>("currentStepLabel"), json::field<&Self::message>("message"));

// progressPercent = completed / total × 100, rounded half away from zero and
// clamped to 0..100; 0 when total is not positive.
IndexProgressEvent build_index_progress_event(std::int32_t workspace_id, std::string_view phase,
                                              std::int32_t discovered, std::int32_t indexed, std::int32_t failed,
                                              std::int32_t total_steps, std::int32_t completed_steps,
                                              std::optional<std::string> current_file_path,
                                              std::optional<std::string> current_media_type,
                                              std::optional<std::string> current_step_label,
                                              std::optional<std::string> message);

class IndexProgressSink {
 public:
  virtual ~IndexProgressSink() = default;
  virtual Status report(const IndexProgressEvent& event) = 0;
  // Whether the run may go on, without an event: what `report` would answer
  // for a refused run (an aborted task's sentinel), else ok.
  virtual Status check() { return ok_status(); }
};

// Emits every event directly through the application's event sink. An
// emitter that throws fails the report with "Failed to emit workspace index
// progress event: {}".
class EventEmitterProgressSink final : public IndexProgressSink {
 public:
  explicit EventEmitterProgressSink(const AppContext& app) : app_(app) {}
  Status report(const IndexProgressEvent& event) override;

 private:
  AppContext app_;
};

}  // namespace brelvo::indexing
