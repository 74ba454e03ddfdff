#include "commands/quick_pane/quick_pane_commands.hpp"

#include "bindings/registry.hpp"
#include "lib/quick_pane.hpp"
#include "lib/shell_app.hpp"

namespace brelvo::commands::quick_pane {
namespace {

using bindings::CommandContext;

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
      "Shows the quick pane at the mouse pointer.");
  r.add(
      "dismiss_quick_pane",
      [](const CommandContext& c) -> Status {
        return with_desktop(
            c, [](shell::DesktopState& d) { return shell::dismiss_quick_pane_panel(*d.desktop); }, Status{});
      },
      "Hides the quick pane.");
  r.add(
      "toggle_quick_pane",
      [](const CommandContext& c) -> Status {
        return with_desktop(
            c, [](shell::DesktopState& d) { return shell::toggle_quick_pane_panel(*d.desktop); }, not_found());
      },
      "Shows the quick pane when hidden, hides it when shown.");
  r.add(
      "get_default_quick_pane_shortcut", []() { return std::string(shell::kDefaultQuickPaneShortcut); },
      "The default quick pane shortcut.");
  r.add(
      "update_quick_pane_shortcut",
      [](const CommandContext& c, std::optional<std::string> shortcut) -> Status {
        auto* ds = c.state<shell::DesktopState>();
        if (ds == nullptr || ds->desktop == nullptr || ds->shortcuts == nullptr) {
          std::string text = shortcut.value_or(std::string(shell::kDefaultQuickPaneShortcut));
          return Error{"Invalid shortcut accelerator '" + text +
                       "': global shortcuts are not available on this desktop"};
        }
        return shell::apply_quick_pane_shortcut(*ds->desktop, *ds->shortcuts, std::move(shortcut));
      },
      "Replaces the global shortcut that toggles the quick pane.");
}

}  // namespace brelvo::commands::quick_pane
