// The running desktop application as the shell's logic sees it: the
// platform, the application context, the command registry, managed state
// and the launch arguments. Owned by `run`; lives until the process ends.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bindings/invocation.hpp"
#include "bindings/registry_lookup.hpp"
#include "common/app_context.hpp"
#include "context/context.hpp"
#include "core/stores/config_store.hpp"
#include "core/stores/local_model.hpp"
#include "lib/deep_link.hpp"
#include "lib/desktop.hpp"
#include "lib/player_platform.hpp"
#include "lib/shortcut.hpp"

namespace brelvo::shell {

// Asks the running local transcription to stop.
struct TranscriptionCancelFlag {
  std::atomic<bool> cancel{false};
};

// What the shell's own command bodies reach through the managed state.
struct DesktopState {
  Desktop* desktop = nullptr;
  ShortcutRegistry* shortcuts = nullptr;
};

// Events go to the web views and to native listeners (tests). Work on the
// run time may still emit after the desktop has gone: `attach(nullptr)`
// once the event loop has ended, and later events are dropped.
class DesktopEventSink final : public EventSink {
 public:
  void emit_json(std::string_view event, std::string_view payload_json) override;
  void attach(Desktop* desktop);
  std::function<void(std::string_view, const nlohmann::json&)> observer;

 private:
  std::mutex mutex_;
  Desktop* desktop_ = nullptr;
};

struct ShellApp {
  ShellApp();
  Desktop* desktop = nullptr;
  ShortcutFacility* shortcut_facility = nullptr;
  // The native player's platform (none without GStreamer) and the desktop's
  // notifications; both filled in by the platform.
  std::shared_ptr<PlayerPlatform> player_platform;
  std::function<Status(const std::string& title, const std::optional<std::string>& body)> show_notification;
  const context::ApplicationContext* context = nullptr;
  std::vector<std::string> args;  // the program path included
  // Where the application keeps its data; none when it cannot be found.
  std::function<Result<std::filesystem::path>()> local_data_dir;

  DesktopEventSink events;
  std::unique_ptr<config_store::ConfigStoreLookup> config;
  AppContext app_context;
  bindings::ManagedState state;
  std::shared_ptr<bindings::Registry> commands;
  std::unique_ptr<ShortcutRegistry> shortcuts;
  std::shared_ptr<PendingAuthCallbackState> pending_auth;
  // Where the pages' file-system calls may reach: workspace folders, the
  // model folder, and what the user picked in a dialog.
  std::shared_ptr<local_model::AllowListFileScope> fs_scope = std::make_shared<local_model::AllowListFileScope>();
  // The system opener for addresses and the file manager for items
  // (xdg-open and the FileManager1 service unless a test replaces them).
  std::function<Status(const std::string& url)> open_url;
  std::function<Status(const std::filesystem::path& item)> reveal_item;
};

// Whether closing `label` ends the application.
bool should_exit_on_window_close(std::string_view label, bool main_visible);

struct RunEvent {
  enum class Kind { kCloseRequested, kExit, kReopen };
  Kind kind = Kind::kExit;
  std::string label;  // the window asking to close
};
void handle_run_event(ShellApp& app, const RunEvent& event);

// A second launch, or the desktop's activation of the running instance (no
// arguments then): this desktop's click on the dock icon. The hidden main
// window comes back with its saved state, then the launch's arguments are
// handed on and a window is brought forward.
void handle_second_launch(ShellApp& app, std::span<const std::string> args);

// One call from a page: the invoke key it carried, who sent it, the
// command and its arguments, and where the answer goes.
struct FrontEndCall {
  bool key_ok = false;
  std::string window;
  std::string webview;
  bool local_origin = false;
  std::string command;
  nlohmann::json args;
  bindings::Responder responder;
};
void route_front_end_call(ShellApp& app, FrontEndCall call);

// The one-time set-up: the number grammars, the plug-in link, storage, the
// config store, the task queue, the quick-pane shortcut and pane, then the
// main window (when a workspace is registered) or the workspace selector.
// An error ends the start-up (exit code 1); the grammars, the plug-in link
// and the quick pane only log theirs, and the link's reason is shown in the
// DaVinci panel while the application runs on without it.
Status setup_app(ShellApp& app);

}  // namespace brelvo::shell
