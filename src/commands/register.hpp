// The one place where every command group gives its bodies (and with them
// its command descriptions) to the dispatcher. The shell and the command
// harness both call it once at start-up.
#pragma once

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::commands {

void register_all_commands(bindings::Registry& registry);

}  // namespace brelvo::commands
