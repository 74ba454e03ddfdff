// The front end's control of the task queue: list, pause, resume, abort and
// delete task executions. Each command is a plain function over the shell's
// task-queue state; the dispatcher turns its value into the command's JSON
// result (the list as an array, null for the other four) and its error into
// the error text. No command emits an event.
//
// A pause or abort of a running task only raises its flag and returns; the
// row changes when the handler has stopped and the runner records it. A
// command that read a status acts only on that status: when a run or another
// command moved the row on in between, the command reads it again and
// decides anew.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "core/task_queue/task_execution.hpp"

namespace brelvo::task_queue {
class TaskQueueManager;
}
namespace brelvo::bindings {
class Registry;
}

namespace brelvo::commands::task_queue {

// The shell-managed state: a shared handle to the process's one manager.
struct AppTaskQueueState {
  std::shared_ptr<brelvo::task_queue::TaskQueueManager> manager;
};

// Trimmed, then a signed 64-bit decimal with an optional sign. Errors:
// "Invalid task id '{}': {}" with the text as received and the reason.
Result<int64_t> parse_task_id(std::string_view text);

// One entry of the list. Numbers that reach the front end are narrowed to
// 32 bits: optional ones that do not fit become null, the two required times
// 2147483647. The media file id is not shown.
struct TaskExecutionListItem {
  std::string id;
  std::optional<int32_t> project_space_id;
  std::string task_type;
  std::string status;
  std::optional<std::string> engine_name;
  std::optional<std::string> parameters_json;
  std::optional<std::string> result_json;
  std::optional<std::string> error_message;
  std::optional<double> progress;  // null when absent or not finite
  std::optional<int32_t> queued_at;
  std::optional<int32_t> started_at;
  std::optional<int32_t> completed_at;
  int32_t created_at = 0;
  int32_t updated_at = 0;
};
BRELVO_JSON_RECORD(TaskExecutionListItem, json::field<&Self::id>("id"),
                   json::field<&Self::project_space_id>("projectSpaceId"), json::field<&Self::task_type>("taskType"),
                   json::field<&Self::status>("status"), json::field<&Self::engine_name>("engineName"),
                   json::field<&Self::parameters_json>("parametersJson"), json::field<&Self::result_json>("resultJson"),
                   json::field<&Self::error_message>("errorMessage"), json::field<&Self::progress>("progress"),
                   json::field<&Self::queued_at>("queuedAt"), json::field<&Self::started_at>("startedAt"),
                   json::field<&Self::completed_at>("completedAt"), json::field<&Self::created_at>("createdAt"),
                   json::field<&Self::updated_at>("updatedAt"));

TaskExecutionListItem to_list_item(const brelvo::task_queue::TaskExecutionRecord& record);

// Most recently changed first, ties by higher id.
Result<std::vector<TaskExecutionListItem>> list_task_executions(const AppTaskQueueState& state);

Status pause_task_execution(const AppTaskQueueState& state, std::string_view task_id);
Status resume_task_execution(const AppTaskQueueState& state, std::string_view task_id);
Status abort_task_execution(const AppTaskQueueState& state, std::string_view task_id);
Status delete_task_execution(const AppTaskQueueState& state, std::string_view task_id);

// Installs the five task control commands in the dispatcher.
void register_task_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::task_queue
