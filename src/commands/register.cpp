#include "commands/register.hpp"

#include "bindings/registry.hpp"
#include "commands/config_store/config_store_commands.hpp"
#include "commands/deep_link/deep_link_commands.hpp"
#include "commands/env/env_commands.hpp"
#include "commands/quick_pane/quick_pane_commands.hpp"
#include "commands/task_queue/task_commands.hpp"

namespace brelvo::commands {

void register_all_commands(bindings::Registry& registry) {
  env::register_env_commands(registry);
  config_store::register_config_store_commands(registry);
  task_queue::register_task_commands(registry);
  deep_link::register_deep_link_commands(registry);
  quick_pane::register_quick_pane_commands(registry);
}

}  // namespace brelvo::commands
