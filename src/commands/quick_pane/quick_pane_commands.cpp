/*
 * Gives the dispatcher the quick pane commands, which pass their work to the shell functions.
 * Show, dismiss and toggle go through one helper that looks up the shared `DesktopState` and
 * answers a status chosen by the caller when no desktop is there. Replacing the shortcut does its
 * own lookup because it also needs the shortcut service.
 */
#include "commands/quick_pane/quick_pane_commands.hpp"

#include "bindings/registry.hpp"
#include "lib/quick_pane.hpp"
#include "lib/shell_app.hpp"

namespace brelvo::commands::quick_pane {
namespace {

using bindings::CommandContext;

// Runs `f` on the desktop state, or returns `missing` when the state is not registered or holds no
// desktop. `f` may therefore dereference `desktop` without a check, but not `shortcuts`, which is
// not tested here.
template <class F>
Status with_desktop(const CommandContext& c, F&& f, Status missing) {
  auto* ds = c.state<shell::DesktopState>();
  if (ds == nullptr || ds->desktop == nullptr) return missing;
  return f(*ds);
}

Status not_found() { return Error{"Quick pane panel not found: PanelNotFound"}; }

}  // namespace

void register_quick_pane_commands(bindings::Registry& r) {
  r.add(
      "show_quick_pane",
      [](const CommandContext& c) -> Status {
        return with_desktop(
            c, [](shell::DesktopState& d) { return shell::show_quick_pane_at_cursor(*d.desktop); }, not_found());
      },
      "Shows the quick pane window and makes it the key window (for keyboard input).");
  r.add(
      "dismiss_quick_pane",
      [](const CommandContext& c) -> Status {
        // Without a desktop there is no pane to hide, so dismissing answers success where show and
        // toggle answer an error.
        return with_desktop(
            c, [](shell::DesktopState& d) { return shell::dismiss_quick_pane_panel(*d.desktop); }, Status{});
      },
      "Dismisses the quick pane window.\n"
      "On macOS, resigns key window status before hiding to avoid activating main window.");
  r.add(
      "toggle_quick_pane",
      [](const CommandContext& c) -> Status {
        return with_desktop(
            c, [](shell::DesktopState& d) { return shell::toggle_quick_pane_panel(*d.desktop); }, not_found());
      },
      "Toggles the quick pane window visibility.");
  r.add(
      "get_default_quick_pane_shortcut", []() { return std::string(shell::kDefaultQuickPaneShortcut); },
      "Returns the default shortcut constant for frontend use.");
  r.add(
      "update_quick_pane_shortcut",
      [](const CommandContext& c, std::optional<std::string> shortcut) -> Status {
        auto* ds = c.state<shell::DesktopState>();
        if (ds == nullptr || ds->desktop == nullptr || ds->shortcuts == nullptr) {
          // The error names the shortcut that was asked for, or the default one when the argument
          // is none, since none means a reset to the default.
          std::string text = shortcut.value_or(std::string(shell::kDefaultQuickPaneShortcut));
          return Error{"Invalid shortcut accelerator '" + text +
                       "': global shortcuts are not available on this desktop"};
        }
        // None is passed on as it is; `shortcut` is moved here, so it must not be read afterwards.
        return shell::apply_quick_pane_shortcut(*ds->desktop, *ds->shortcuts, std::move(shortcut));
      },
      "Updates the global shortcut for the quick pane.\n"
      "Pass None to reset to default.");
}

}  // namespace brelvo::commands::quick_pane
