/*
 * Turns window and life-cycle events of the desktop into actions of the application. A close
 * request merely decides whether to ask the desktop to exit; saving and cleaning up belong to the
 * separate exit event. A reopen prefers the workspace selector over the main window, and a second
 * launch takes that same path before its arguments are handed on.
 */
#include "common/log.hpp"
#include "core/stores/cuda_engine.hpp"
#include "core/stores/recovery.hpp"
#include "lib/deep_link.hpp"
#include "lib/plugin_commands.hpp"
#include "lib/quick_pane.hpp"
#include "lib/shell_app.hpp"

namespace brelvo::shell {
namespace {
constexpr log::Target kRunEventsLog{"brelvo::shell"};
}

// Closing the selector ends the application only while the main window is hidden; any other label,
// such as the quick pane's, never does.
bool should_exit_on_window_close(std::string_view label, bool main_visible) {
  if (label == "main") return true;
  return label == "workspace-selector" && !main_visible;
}

void handle_run_event(ShellApp& app, const RunEvent& event) {
  Desktop& d = *app.desktop;
  switch (event.kind) {
    case RunEvent::Kind::kCloseRequested: {
      bool main_visible = false;
      if (d.has_window("main")) {
        auto v = d.is_visible("main");
        // A failed query counts as not visible, so closing the selector then exits.
        main_visible = v && *v;
      }
      if (should_exit_on_window_close(event.label, main_visible)) {
        kRunEventsLog.info("Application window closed; exiting");
        d.exit(0);
      }
      return;
    }
    case RunEvent::Kind::kExit: {
      kRunEventsLog.info("Application exiting — performing cleanup");
      // Failures from here on are logged or dropped, not returned, so the later steps still run.
      if (Status s = save_window_state(app); !s) kRunEventsLog.debug("Window state not saved: {}", s.error());
      (void)recovery::end_run_cleanly(app.app_context);
      if (d.has_window(kQuickPaneLabel)) (void)d.hide(kQuickPaneLabel);
      if (app.shortcuts) {
        if (auto r = app.shortcuts->unregister_shortcut(kQuickPaneShortcutId); !r) {
          kRunEventsLog.warn("Failed to unregister quick pane shortcut: {}", r.error());
        }
      }
      zebasr_server_use_cuda::stop_global_server();
      kRunEventsLog.info("Cleanup complete");
      return;
    }
    case RunEvent::Kind::kReopen: {
      if (d.has_window("workspace-selector")) {
        (void)d.show("workspace-selector");
        (void)d.focus("workspace-selector");
        kRunEventsLog.info("Workspace selector reopened from dock");
        return;
      }
      if (d.has_window("main")) {
        auto v = d.is_visible("main");
        // Acts only on a main window known to be hidden; one that is visible or cannot be queried
        // is left as it is.
        if (v && !*v) {
          (void)d.show("main");
          if (Status s = restore_window_state(app, "main"); !s) {
            kRunEventsLog.debug("Window state not restored: {}", s.error());
          }
          (void)d.focus("main");
          kRunEventsLog.info("Main window reopened from dock");
        }
      }
      return;
    }
  }
}

void handle_second_launch(ShellApp& app, std::span<const std::string> args) {
  // The reopen branch reads no label, so an empty one will do.
  handle_run_event(app, {RunEvent::Kind::kReopen, {}});
  if (app.pending_auth) single_instance_callback(*app.pending_auth, *app.desktop, args);
}

}  // namespace brelvo::shell
