// The quick pane: a small undecorated keep-above window "quick-pane" with
// the page "quick-pane.html", shown centred on the monitor under the
// pointer, and the global shortcut "quick-pane.toggle" that toggles it.
// Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "lib/desktop.hpp"

namespace brelvo::shell {

class ShortcutRegistry;

inline constexpr std::string_view kQuickPaneLabel = "quick-pane";
inline constexpr std::string_view kQuickPaneShortcutId = "quick-pane.toggle";
inline constexpr std::string_view kDefaultQuickPaneShortcut = "Command+Shift+.";

// Top-left corner, physical pixels, of the 500 x 72 pane centred on `m`.
std::pair<std::int32_t, std::int32_t> quick_pane_position(const Monitor& m);

Status create_quick_pane(Desktop& d);
Status show_quick_pane_at_cursor(Desktop& d);
Status dismiss_quick_pane_panel(Desktop& d);
Status toggle_quick_pane_panel(Desktop& d);
Status handle_quick_pane_shortcut(Desktop& d);
// Registers `shortcut` (none: the default) under "quick-pane.toggle".
Status apply_quick_pane_shortcut(Desktop& d, ShortcutRegistry& shortcuts, std::optional<std::string> shortcut);

}  // namespace brelvo::shell
