// The process entry's two roles: started by the application itself with the
// single argument "orvikasr-worker" the executable is the transcription
// worker; otherwise it is the desktop application. The role is chosen before
// anything else runs, so the worker never sets up logging or the shell.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/shell_app.hpp"

namespace brelvo::shell {

inline constexpr std::string_view kWorkerArgument = "orvikasr-worker";

// True when the first argument after the program name is exactly
// "orvikasr-worker".
bool is_worker_invocation(std::span<const char* const> argv);

// Runs the worker and gives its exit code when this is a worker invocation;
// nothing otherwise.
std::optional<int> run_transcription_worker_if_requested(std::span<const char* const> argv);

// The desktop platform's event loop. `run` fills in `app.desktop`,
// `app.shortcut_facility` and `app.local_data_dir`, creates the configured
// windows, then calls `on_ready` once (an error ends the process), and
// afterwards delivers run events, second launches and page calls. Returns
// the exit code. A second launch of a running application hands its
// arguments to the first and returns without calling any hook.
struct PlatformHooks {
  std::function<Status()> on_ready;
  std::function<void(const RunEvent&)> on_run_event;
  std::function<void(const std::vector<std::string>&)> on_second_launch;
  std::function<void(FrontEndCall)> on_call;
};
class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;
  virtual int run(ShellApp& app, const PlatformHooks& hooks) = 0;
};

// The desktop application; returns the process exit code: 0 after a normal
// exit, 1 when the set-up failed, 101 when the application context could
// not be built.
int run(std::span<const char* const> argv, DesktopPlatform& platform,
        std::function<context::ApplicationContext()> make_context = {});
// Without `make_context` the context serves no pages; the executable passes
// one over the embedded front end (brelvo_frontend_assets).

}  // namespace brelvo::shell
