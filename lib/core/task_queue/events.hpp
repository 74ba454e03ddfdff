// The three events through which tasks report to the front end, emitted to
// every window through the application's event sink. The runner and the task
// commands emit none: handlers and the progress helpers do. A failure to emit
// is ignored everywhere. Task ids travel as decimal text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace brelvo {
struct AppContext;
}

namespace brelvo::task_queue {

inline constexpr std::string_view kTaskExecutionUpdatedEvent = "task-execution-updated";
inline constexpr std::string_view kTaskExecutionCompletedEvent = "task-execution-completed";
inline constexpr std::string_view kTaskExecutionFailedEvent = "task-execution-failed";

// `progress` is the fraction as the sender computed it (not clamped); a value
// that is not finite is written as null. `status` is "running" from the
// progress helpers.
struct TaskExecutionUpdatedEvent {
  std::string task_id;
  std::optional<double> progress;
  std::string status;
};
BRELVO_JSON_RECORD(TaskExecutionUpdatedEvent, json::field<&Self::task_id>("taskId"),
                   json::field<&Self::progress>("progress"), json::field<&Self::status>("status"));

struct TaskExecutionCompletedEvent {
  std::string task_id;
  std::string task_type;
  std::optional<int32_t> workspace_id;
  std::optional<std::string> media_file_path;
  std::optional<std::string> relative_path;
  std::optional<std::string> outcome;
};
BRELVO_JSON_RECORD(TaskExecutionCompletedEvent, json::field<&Self::task_id>("taskId"),
                   json::field<&Self::task_type>("taskType"), json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::media_file_path>("mediaFilePath"),
                   json::field<&Self::relative_path>("relativePath"), json::field<&Self::outcome>("outcome"));

struct TaskExecutionFailedEvent {
  std::string task_id;
  std::string error_message;
};
BRELVO_JSON_RECORD(TaskExecutionFailedEvent, json::field<&Self::task_id>("taskId"),
                   json::field<&Self::error_message>("errorMessage"));

void emit_task_execution_updated(const AppContext& app, const TaskExecutionUpdatedEvent& event);
void emit_task_execution_updated(const AppContext& app, int64_t task_id, std::optional<double> progress,
                                 std::string_view status);
void emit_task_execution_completed(const AppContext& app, const TaskExecutionCompletedEvent& event);
void emit_task_execution_failed(const AppContext& app, const TaskExecutionFailedEvent& event);
void emit_task_execution_failed(const AppContext& app, int64_t task_id, std::string error_message);

}  // namespace brelvo::task_queue
