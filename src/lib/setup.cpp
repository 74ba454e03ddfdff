// The one-time set-up, run on the main thread once the event loop is ready
// and the configured windows exist.
#include <future>

#include <fmt/format.h>

#include "commands/export/media_commands.hpp"
#include "commands/av_player/av_player_commands.hpp"
#include "commands/local_model/local_model_commands.hpp"
#include "commands/notifications/notification_commands.hpp"
#include "commands/task_queue/task_commands.hpp"
#include "commands/task_queue/task_handlers.hpp"
#include "commands/workspace/file_manager.hpp"
#include "commands/workspace/lifecycle.hpp"
#include "commands/workspace/workspace_commands.hpp"
#include "commands/workspace/workspace_shell.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/resources.hpp"
#include "core/directory_watcher/directory_watcher.hpp"
#include "core/export/export_guard.hpp"
#include "core/server/davinci_records.hpp"
#include "core/server/plugin_link.hpp"
#include "core/server/socket_server.hpp"
#include "core/stores/config_store.hpp"
#include "core/stores/key_store.hpp"
#include "core/stores/preferences.hpp"
#include "core/task_queue/startup.hpp"
#include "core/task_queue/task_queue_manager.hpp"
#include "core/text/numbers/number_normalisation.hpp"
#include "core/worker/run_folder.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "lib/lent_services.hpp"
#include "lib/plugin_commands.hpp"
#include "lib/quick_pane.hpp"
#include "lib/shell_app.hpp"
#include "lib/windows.hpp"
#include "models/db/database.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::shell {
namespace {

constexpr log::Target kSetupLog{"brelvo::setup"};

// Opens a model folder with the desktop's default handler.
class SystemPathOpener final : public local_model::PathOpener {
 public:
  Status open_path(std::string_view path) override {
    return commands::workspace::SystemFileManager().open_directory(std::filesystem::path(path));
  }
};

// The system file chooser over the main window, for a command running off
// the main thread: the dialog opens on the main thread and the command waits
// for the user's choice.
class DesktopFileChooser final : public local_model::FileChooser {
 public:
  explicit DesktopFileChooser(Desktop& d) : d_(d) {}
  Result<std::optional<std::filesystem::path>> choose_file(const Choice& choice) override {
    Desktop::FileDialog dialog;
    dialog.title = choice.title;
    dialog.filters.emplace_back(choice.filter_name, choice.extensions);
    auto chosen = std::make_shared<std::promise<Result<std::optional<std::vector<std::string>>>>>();
    auto answer = chosen->get_future();
    d_.run_on_main([&] {
      d_.file_dialog("main", dialog, [chosen](Result<std::optional<std::vector<std::string>>> r) {
        chosen->set_value(std::move(r));
      });
    });
    BRELVO_TRY(std::optional<std::vector<std::string>> paths, answer.get());
    if (!paths || paths->empty()) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(paths->front());
  }

 private:
  Desktop& d_;
};

// The workspace commands' view of the desktop: window work moves to the
// main thread; scopes are remembered for the file and asset handlers.
class DesktopWorkspaceShell final : public commands::workspace::WorkspaceShell {
 public:
  DesktopWorkspaceShell(Desktop& d, std::shared_ptr<local_model::AllowListFileScope> scope)
      : d_(d), scope_(std::move(scope)) {}
  Status allow_fs_scope_directory(const std::filesystem::path& dir) override { return allow(dir); }
  Status allow_asset_scope_directory(const std::filesystem::path& dir) override { return allow(dir); }
  Status show_main_window() override {
    return on_main([&] { return shell::show_main_window(d_); });
  }
  Status hide_main_window() override {
    return on_main([&] { return shell::hide_main_window(d_); });
  }
  Status create_workspace_selector_window() override {
    return on_main([&] { return shell::create_workspace_selector_window(d_); });
  }
  bool has_window(std::string_view label) override {
    bool has = false;
    d_.run_on_main([&] { has = d_.has_window(label); });
    return has;
  }
  Status close_window(std::string_view label) override {
    return on_main([&] { return d_.close(label); });
  }

 private:
  template <class F>
  Status on_main(F&& f) {
    Status out;
    d_.run_on_main([&] { out = f(); });
    return out;
  }
  Status allow(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return Error{"not a directory: " + dir.string()};
    std::filesystem::path canonical = std::filesystem::canonical(dir, ec);
    if (ec) return Error{"not a directory: " + dir.string()};
    return scope_->allow_directory(canonical, true);
  }
  Desktop& d_;
  std::shared_ptr<local_model::AllowListFileScope> scope_;
};

}  // namespace

Status setup_app(ShellApp& app) {
  Desktop& d = *app.desktop;
  kSetupLog.info("Application starting up");
  kSetupLog.debug("App handle initialized for package: {}", app.context->package.name);
  kSetupLog.info("Active environment profile: {}", "production");

  if (Status s = numbers::init_wetext_fst_resources(); !s)
    kSetupLog.error("Failed to initialize WeText FST resources: {}", s.error());

  // The data folder is known before the socket server starts: its token
  // lives there. The plug-in link is one feature among many: when its port
  // or its token file cannot be used the application starts without it, and
  // the DaVinci panel shows why and starts it again when asked.
  Result<std::filesystem::path> data = app.local_data_dir();
  auto link = std::make_shared<server::PluginLink>(
      server::PluginLink::Settings{&app.app_context, data ? *data : std::filesystem::path(), std::nullopt, {}});
  if (auto socket = link->start(); socket) {
    kSetupLog.info("DaVinci WebSocket server listening on 127.0.0.1:{}", (*socket)->port());
  } else {
    kSetupLog.error("Failed to start DaVinci socket server: {}", socket.error());
  }
  app.state.manage(link);

  if (auto url = find_app_scheme_url(app.args)) store_pending_auth_callback(*app.pending_auth, *url);

  if (!data) return Error{"Failed to resolve app local data path: " + data.error()};
  auto storage = db::configure_application_storage(*data);
  if (!storage) {
    kSetupLog.error("Failed to initialize application storage: {}", storage.error());
    return Error{storage.error()};
  }
  kSetupLog.info("Application databases will be stored in {}", storage->string());
  // A full data folder still starts: what is stored reads without a write.
  if (auto full = db::full_disk_notice(*storage)) kSetupLog.warn("{}", *full);
  app.app_context.app_data_dir = *data;

  BRELVO_TRY(key_store::VaultPaths vault, key_store::resolve_vault_paths(app.app_context));
  (void)vault;

  auto store = config_store::init_config_store(app.app_context);
  if (!store) {
    kSetupLog.error("Failed to initialize config store: {}", store.error());
    return Error{store.error()};
  }
  kSetupLog.info("Config store ready at {}", store->string());
  brelvo::workspace::synchronize_local_model_directory(app.app_context, [](const auto&) {});

  // Temporary folders of runs a killed instance left behind, the hidden
  // partial outputs of its exports, and subtitle files for the editor whose
  // import never came back.
  if (std::size_t swept = worker::remove_stale_temporary_folders(); swept > 0) {
    kSetupLog.info("Removed {} temporary folders left by ended runs", swept);
  }
  if (std::size_t swept = export_guard::sweep_abandoned_partials(*data); swept > 0) {
    kSetupLog.info("Removed {} partial exports left by ended runs", swept);
  }
  if (std::size_t swept = server::sweep_subtitle_files(server::subtitle_directory(*data)); swept > 0) {
    kSetupLog.info("Removed {} subtitle files left for the editor", swept);
  }
  // The parts a transcription reaches beyond its own module; the ones not
  // filled in here answer "not available".
  app.state.manage(make_transcription_services(&app.app_context));
  // The analysis parts of the index run that exist (the voice-activity
  // detector, the scene vectoriser) and the text encoder of the shot search.
  app.state.manage(make_workspace_analysis(&app.app_context));
  // Logs its own failures ("Failed to initialize task queue", "Failed to
  // resume pending task executions").
  const bindings::AppHandle handle{&app.app_context, &app.state};
  task_queue::TaskQueueOptions queue_options;
  queue_options.events = &app.app_context;  // a run that throws still tells the page
  auto queue = task_queue::start_task_queue(
      [handle](task_queue::TaskQueueManager& manager) { commands::task_queue::register_task_handlers(manager, handle); },
      std::move(queue_options));
  if (!queue) return Error{queue.error()};
  app.state.manage(
      std::make_shared<commands::task_queue::AppTaskQueueState>(commands::task_queue::AppTaskQueueState{*queue}));

  std::string accelerator =
      preferences::read_preferences(app.app_context).value_or(std::string(kDefaultQuickPaneShortcut));
  kSetupLog.info("Registering quick pane shortcut: {}", accelerator);
  BRELVO_CHECK(app.shortcuts->register_shortcut(kQuickPaneShortcutId, accelerator,
                                                [&d] { return handle_quick_pane_shortcut(d); }));
  if (Status s = create_quick_pane(d); !s) kSetupLog.error("Failed to create quick pane: {}", s.error());

  auto workspace_shell = std::make_shared<DesktopWorkspaceShell>(d, app.fs_scope);
  if (!app.open_url) {
    app.open_url = [](const std::string& url) -> Status {
      process::Options options;
      options.stdout_mode = process::Stdio::Null;
      auto out = process::run_capture({"xdg-open", url}, options);
      if (!out) return Error{out.error()};
      if (out->status.code != 0) return Error{fmt::format("xdg-open failed: {}", out->stderr_text)};
      return {};
    };
  }
  if (!app.reveal_item) {
    app.reveal_item = [](const std::filesystem::path& item) {
      return commands::workspace::SystemFileManager().reveal_item(item);
    };
  }
  app.state.manage<commands::workspace::WorkspaceShell>(workspace_shell);
  // What the workspace commands reach the desktop through: the windows and
  // scopes, the system file manager, and the directory watchers whose
  // changes go out as "workspace-tree-changed".
  std::shared_ptr<task_queue::TaskQueueManager> manager = *queue;
  auto watchers = std::make_shared<directory_watcher::DirectoryWatcherState>(
      app.app_context, [manager](const task_queue::NewTaskExecution& task) { return manager->enqueue(task); });
  app.state.manage(std::make_shared<commands::workspace::WorkspaceServices>(commands::workspace::WorkspaceServices{
      workspace_shell, std::make_shared<commands::workspace::SystemFileManager>(), watchers}));
  // The model-folder commands: the same file-system scope, the folder
  // opened with the desktop's default handler, and the system file chooser.
  app.state.manage(std::make_shared<commands::local_model::LocalModelShell>(
      commands::local_model::LocalModelShell{app.fs_scope, std::make_shared<SystemPathOpener>(),
                                             std::make_shared<DesktopFileChooser>(d)}));
  // The exports write where the pages may reach: the same scope.
  app.state.manage(std::make_shared<commands::media_export::ExportScope>(
      commands::media_export::ExportScope{app.fs_scope}));

  // The native player and the notifications of the desktop.
  app.state.manage(std::make_shared<commands::av_player::AvPlayerServices>(
      commands::av_player::AvPlayerServices{app.player_platform}));
  app.state.manage(std::make_shared<commands::notifications::NotificationServices>(
      commands::notifications::NotificationServices{app.show_notification}));

  auto workspaces = models::workspace::list_workspaces(db::workspace_database_path());
  if (!workspaces) {
    kSetupLog.error("Failed to load workspaces at startup: {}", workspaces.error());
    return Error{workspaces.error()};
  }
  if (!workspaces->empty()) {
    commands::workspace::WorkspaceCommandContext ctx;
    ctx.app = app.app_context;
    ctx.app_database = db::workspace_database_path();
    ctx.shell = workspace_shell.get();
    if (Status s = commands::workspace::allow_workspace_directory(ctx, workspaces->front().local_path); !s) {
      kSetupLog.warn("Failed to allow startup workspace directory: {}", s.error());
    }
    if (Status s = restore_window_state(app, context::kMainWindow); !s) {
      kSetupLog.warn("Failed to restore the main window's state: {}", s.error());
    }
    if (Status s = show_main_window(d); !s) {
      kSetupLog.error("Failed to show main window: {}", s.error());
      return s;
    }
  } else {
    if (Status s = hide_main_window(d); !s) {
      kSetupLog.error("Failed to hide main window: {}", s.error());
      return s;
    }
    if (Status s = create_workspace_selector_window(d); !s) {
      kSetupLog.error("Failed to create workspace selector window: {}", s.error());
      return s;
    }
  }
  return {};
}

}  // namespace brelvo::shell
