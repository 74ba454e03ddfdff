#include "lib/entry.hpp"

#include <cstdio>

#include "commands/register.hpp"
#include "common/log.hpp"
#include "context/context.hpp"
#include "core/media_probe/media_probe.hpp"
#include "core/worker/transcribe.hpp"
#include "env/app_env.hpp"

namespace brelvo::shell {
namespace {
constexpr log::Target kShellLog{"brelvo::shell"};
}

bool is_worker_invocation(std::span<const char* const> argv) {
  return argv.size() >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == kWorkerArgument;
}

std::optional<int> run_transcription_worker_if_requested(std::span<const char* const> argv) {
  if (!is_worker_invocation(argv)) return std::nullopt;
  return worker::run_worker_main(worker::default_worker_services());
}

ShellApp::ShellApp() : pending_auth(std::make_shared<PendingAuthCallbackState>()) {}

int run(std::span<const char* const> argv, DesktopPlatform& platform,
        std::function<context::ApplicationContext()> make_context) {
  [[maybe_unused]] auto guard = log_plugin::init_tracing();
  // Media files are inspected in a child, bounded in time and memory.
  media_probe::configure_probe_child(media_probe::own_probe_child());

  // Commands and tasks run on the process-wide run time, which is joined
  // only when the process ends; one still running when the event loop
  // stops (an answer, a last event) reaches the application through
  // pointers into it. So the application lives until the process ends and
  // is never destroyed.
  ShellApp& app = *new ShellApp;
  for (const char* a : argv) app.args.emplace_back(a ? a : "");
  app.commands = std::make_shared<bindings::Registry>();
  commands::register_all_commands(*app.commands);
  for (const std::string& fault : app.commands->faults()) kShellLog.error("Command registration refused: {}", fault);

  // Crash reporting: no service is configured, so nothing is ever sent;
  // the release text is still fixed here for the day one is.
  auto dsn = app_env::get_env_value("SENTRY_DSN");
  if (!dsn) kShellLog.warn("Failed to load SENTRY_DSN from env config: {}", dsn.error());
  kShellLog.debug("Crash reports for {} are off{}", context::release_name(),
                  dsn && *dsn && !(*dsn)->empty() ? " (this build has no crash-reporting client)" : "");

  app.state.manage(app.pending_auth);
  app.state.manage(std::make_shared<TranscriptionCancelFlag>());

  if (!make_context)
    make_context = [] { return context::build_context(context::FrontendAssetTable(context::AssetTableData{})); };
  // Lives as long as the application, for the same reason.
  auto& ctx = *new Result<context::ApplicationContext>(context::build_context_on_large_stack(make_context));
  if (!ctx) {
    std::fprintf(stderr, "the generated application context panicked during creation: %s\n", ctx.error().c_str());
    return 101;
  }
  app.context = &*ctx;

  app.events.attach(nullptr);  // set once the platform is up
  app.config = std::make_unique<config_store::ConfigStoreLookup>(std::filesystem::path());
  app.app_context.events = &app.events;

  auto desktop_state = std::make_shared<DesktopState>();
  app.state.manage(desktop_state);

  bool setup_failed = false;
  PlatformHooks hooks;
  hooks.on_ready = [&]() -> Status {
    app.events.attach(app.desktop);
    app.shortcuts = std::make_unique<ShortcutRegistry>(app.shortcut_facility);
    desktop_state->desktop = app.desktop;
    desktop_state->shortcuts = app.shortcuts.get();
    Status s = setup_app(app);
    if (s) {
      app.config = std::make_unique<config_store::ConfigStoreLookup>(app.app_context.app_data_dir);
      app.app_context.config = app.config.get();
    } else {
      std::fprintf(stderr, "Failed to setup app: %s\n", s.error().c_str());
      kShellLog.error("Failed to setup app: {}", s.error());
      setup_failed = true;
    }
    return s;
  };
  hooks.on_run_event = [&](const RunEvent& e) { handle_run_event(app, e); };
  hooks.on_second_launch = [&](const std::vector<std::string>& args) { handle_second_launch(app, args); };
  hooks.on_call = [&](FrontEndCall call) { route_front_end_call(app, std::move(call)); };
  int code = platform.run(app, hooks);
  // The windows are gone: events from work still running are dropped.
  app.events.attach(nullptr);
  return setup_failed ? 1 : code;
}

}  // namespace brelvo::shell
