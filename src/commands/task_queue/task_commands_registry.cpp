// The task control commands as the front end reaches them.
#include "bindings/registry.hpp"
#include "commands/task_queue/task_commands.hpp"
#include "types/named_types.hpp"

namespace brelvo::commands::task_queue {

// The type's description is derived from the record through describe_record, so no field list has
// to be maintained here.
BRELVO_NAMED_TYPE(TaskExecutionListItem, types::describe_record<TaskExecutionListItem>);

// The strings are the names the commands are called by. Each lambda owns its task_id string for
// the whole call, which keeps the string_view given to the command valid.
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
