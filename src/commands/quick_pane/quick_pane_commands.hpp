// The quick pane's commands: show, dismiss and toggle the pane, the default
// shortcut and replacing the shortcut. They run on the main thread and
// reach the desktop through `shell::DesktopState`; without one (no desktop)
// the pane is "not found" and the shortcut cannot be registered.
#pragma once

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::commands::quick_pane {
void register_quick_pane_commands(bindings::Registry& registry);
}
