// The task control commands as the front end reaches them.
#include "bindings/registry.hpp"
#include "commands/task_queue/task_commands.hpp"
#include "types/named_types.hpp"

namespace brelvo::commands::task_queue {

types::TypeDescription describe_task_execution_list_item(types::NamedTypeCollection& c);
BRELVO_NAMED_TYPE(TaskExecutionListItem, describe_task_execution_list_item);

types::TypeDescription describe_task_execution_list_item(types::NamedTypeCollection& c) {
  return types::RecordDescriber<TaskExecutionListItem>(c)
      .field<&TaskExecutionListItem::id>("id")
      .field<&TaskExecutionListItem::project_space_id>("projectSpaceId")
      .field<&TaskExecutionListItem::task_type>("taskType")
      .field<&TaskExecutionListItem::status>("status")
      .field<&TaskExecutionListItem::engine_name>("engineName")
      .field<&TaskExecutionListItem::parameters_json>("parametersJson")
      .field<&TaskExecutionListItem::result_json>("resultJson")
      .field<&TaskExecutionListItem::error_message>("errorMessage")
      .field<&TaskExecutionListItem::progress>("progress")
      .field<&TaskExecutionListItem::queued_at>("queuedAt")
      .field<&TaskExecutionListItem::started_at>("startedAt")
      .field<&TaskExecutionListItem::completed_at>("completedAt")
      .field<&TaskExecutionListItem::created_at>("createdAt")
      .field<&TaskExecutionListItem::updated_at>("updatedAt")
      .done();
}

void register_task_commands(bindings::Registry& registry) {
  using Queue = bindings::State<AppTaskQueueState>;
  registry.add("list_task_executions", [](Queue q) { return list_task_executions(*q); });
  registry.add("delete_task_execution",
               [](Queue q, std::string task_id) { return delete_task_execution(*q, task_id); });
  registry.add("abort_task_execution", [](Queue q, std::string task_id) { return abort_task_execution(*q, task_id); });
  registry.add("pause_task_execution", [](Queue q, std::string task_id) { return pause_task_execution(*q, task_id); });
  registry.add("resume_task_execution",
               [](Queue q, std::string task_id) { return resume_task_execution(*q, task_id); });
}

}  // namespace brelvo::commands::task_queue
