#include "commands/register.hpp"

#include "bindings/registry.hpp"
#include "commands/config_store/config_store_commands.hpp"
#include "commands/env/env_commands.hpp"
#include "commands/task_queue/task_commands.hpp"
#include "commands/transcription/transcription_commands.hpp"

namespace brelvo::commands {

void register_all_commands(bindings::Registry& registry) {
  env::register_env_commands(registry);
  config_store::register_config_store_commands(registry);
  task_queue::register_task_commands(registry);
  transcription::register_transcription_commands(registry);
}

}  // namespace brelvo::commands
