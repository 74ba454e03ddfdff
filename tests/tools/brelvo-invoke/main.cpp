// brelvo-invoke: drives the application's commands without a window.
//
//   brelvo-invoke --data-dir DIR < requests.jsonl
//
// Sets up the application context the desktop shell would (data folder DIR,
// an event sink that prints), registers every command group, then reads one
// request per line from standard input, {"cmd": name, "args": {...}}, and
// hands it to the dispatcher exactly as the front end's call would arrive.
// It waits for each command's answer before reading the next request, so the
// answers come in request order. Standard output gets one JSON line per
// answer, {"ok": value} or {"error": value}, and one per emitted event,
// {"event": name, "payload": value}. Blank input lines are skipped.
//
// There is no window: a headless shell stands in for the desktop one and
// prints what would be shown as a line {"shell": action, ...}, where action
// is "show-window", "hide-window", "create-window" or "close-window" (with
// "label"), or "open-path", "open-directory" or "reveal-item" (with "path").
// It keeps the file-system and asset scopes as in-process allow lists and
// opens nothing on the desktop. Workspace directory watchers run for real.
//
// Queued tasks run in the background, so two requests of the harness itself
// let a script wait for them before it goes on (each answers one line):
//   {"wait": {"event": NAME, "count": N}}  until N events NAME were printed
//     in all: {"waited": NAME, "count": N};
//   {"wait": {"taskId": "ID", "status": [S, ...]}}  until the task's row has
//     one of the statuses: {"waited": "ID", "status": S}.
//   {"wait": {"cmd": NAME, "args": {...}, "until": {KEY: VALUE, ...}}}  runs
//     the command again (every 20 ms) until its ok value has those members
//     with those values: {"waited": NAME};
// Each gives up after 120 s with {"error": "wait timed out: ..."}.
//
// {"cpu": {}} answers which CPU path the harness computes on (a test's
// AVX2 variant starts the AVX2 build and checks it):
//   {"cpu": {"ggmlAvx512": B, "ggmlAvxVnni": B, "ggmlAvx2": B,
//            "openblasCore": NAME, "engineIsa": ORVIKASR_CPU_ISA or null}}.
//
// {"searchModels": {}} answers what the search keeps loaded:
//   {"searchModels": {"embedderLoaded": B, "embedderLoads": N,
//                     "rerankerLoaded": B, "rerankerLoads": N}}
// (the loads since the harness started); {"searchModels": {"until": {KEY:
// VALUE, ...}}} answers so once those members have those values (work on
// other threads loads them), or gives up after 120 s with {"error":
// "wait timed out: search models"}.
//
// What the user picks in a file dialog is allowed in the file-system scope,
// as the desktop's dialogs do; a script stands in for the user with
//   {"pick": {"path": P, "directory": false}}  a file (or, with true, a
//     folder and everything below it) chosen in a dialog: {"picked": P}.
//
// The file chooser is the harness's too: {"choose": PATH} (or null, for a
// user who cancels) is the answer of the next file dialog a command opens,
// and answers {"chosen": PATH}; each dialog prints {"shell": "choose-file",
// "title": ...} and takes the oldest answer given, none (cancelled) when
// there is none.
//
// The native player plays for real without a picture or sound (GStreamer
// with its sinks discarding), on a main thread of its own; its windows are
// the headless shell's, at the main window's preferred size (1000 x 700)
// and the selector's smallest (960 x 700). Notifications go through
// libnotify on the session bus, as the desktop's do.
//
// It starts the plug-in socket server (on SOCKET_PORT when the environment
// sets it, else on a free port). The plug-in downloads use the system's
// trust store unless BRELVO_INVOKE_DAVINCI_CA_FILE names a certificate
// authority, and BRELVO_INVOKE_DAVINCI_RESOLVE ("host:port:address") where
// the download host resolves.
//
// It finds the number grammars beside itself ("fsts"), as the desktop set-up
// does.
//
// It lends the analysis parts the desktop set-up lends (the speech engine's
// voice-activity detector); with BRELVO_INVOKE_ANALYSIS=deterministic, fixed
// ones instead (deterministic_analysis.hpp, deterministic_transcription.hpp).
//
// With BRELVO_INVOKE_TLS_TRUST_FILE set, the HTTP clients of the web
// services trust the certificates of that PEM file instead of the system's
// (for tests that run a TLS server with a certificate authority of their own).
//
// Exit code 0 at the end of input; 2 for bad options; 3 when a command group
// registered a body that does not fit the command table.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bindings/dispatch.hpp"
#include "bindings/invocation.hpp"
#include "bindings/registry.hpp"
#include "commands/av_player/av_player_commands.hpp"
#include "commands/davinci/davinci_commands.hpp"
#include "commands/export/media_commands.hpp"
#include "commands/local_model/local_model_commands.hpp"
#include "commands/notifications/notification_commands.hpp"
#include "commands/register.hpp"
#include "commands/task_queue/task_commands.hpp"
#include "commands/task_queue/task_handlers.hpp"
#include "commands/workspace/file_manager.hpp"
#include "commands/workspace/workspace_commands.hpp"
#include "commands/workspace/workspace_shell.hpp"
#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/process_locale.hpp"
#include "core/directory_watcher/directory_watcher.hpp"
#include "core/embed/search_models.hpp"
#include "core/export/export_guard.hpp"
#include "core/media_probe/media_probe.hpp"
#include "core/server/davinci_records.hpp"
#include "core/server/plugin_link.hpp"
#include "core/stores/config_store.hpp"
#include "core/stores/local_model.hpp"
#include "core/task_queue/startup.hpp"
#include "core/task_queue/task_queue_manager.hpp"
#include "core/text/numbers/number_normalisation.hpp"
#include "core/transcription/local_transcription_task.hpp"
#include "core/worker/run_folder.hpp"
#include "deterministic_analysis.hpp"
#include "deterministic_transcription.hpp"
#include "ggml-cpu.h"
#include "lib/deep_link.hpp"
#include "lib/entry.hpp"
#include "lib/lent_services.hpp"
#include "lib/windows.hpp"
#include "models/db/database.hpp"
#include "platform/gtk/media/gst_player.hpp"
#include "platform/gtk/media/notifier.hpp"
#include "servers/http_client.hpp"

extern "C" char* openblas_get_corename(void);

namespace {

using namespace brelvo;

// Whole lines to standard output, from any thread.
class Output {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  void event_line(const std::string& name, const std::string& text) {
    {
      std::lock_guard lock(mu_);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      ++event_counts_[name];
    }
    printed_.notify_all();
  }
  // False when fewer than `count` events `name` were printed by `deadline`.
  bool wait_for_events(const std::string& name, std::int64_t count, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return printed_.wait_until(lock, deadline, [&] { return event_counts_[name] >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable printed_;
  std::map<std::string, std::int64_t> event_counts_;
};

class PrintingEventSink final : public EventSink {
 public:
  explicit PrintingEventSink(Output& out) : out_(out) {}
  void emit_json(std::string_view event, std::string_view payload_json) override {
    out_.event_line(std::string(event), "{\"event\":" + json::write_record(std::string(event)) +
                                            ",\"payload\":" + std::string(payload_json) + "}");
  }

 private:
  Output& out_;
};

// The desktop shell's window, scope and opener side, without a desktop.
class HeadlessShell final : public commands::workspace::WorkspaceShell,
                            public commands::workspace::FileManager,
                            public local_model::PathOpener,
                            public local_model::FileChooser {
 public:
  explicit HeadlessShell(Output& out, std::shared_ptr<local_model::AllowListFileScope> fs_scope)
      : out_(out), fs_scope_(std::move(fs_scope)) {}

  Status allow_fs_scope_directory(const std::filesystem::path& directory) override {
    return fs_scope_->allow_directory(directory, true);
  }
  Status allow_asset_scope_directory(const std::filesystem::path& directory) override {
    return asset_scope_.allow_directory(directory, true);
  }
  Status show_main_window() override {
    std::lock_guard lock(mu_);
    main_visible_ = true;
    return window_line("show-window", commands::workspace::kMainWindowLabel);
  }
  Status hide_main_window() override {
    std::lock_guard lock(mu_);
    main_visible_ = false;
    return window_line("hide-window", commands::workspace::kMainWindowLabel);
  }
  Status create_workspace_selector_window() override {
    std::lock_guard lock(mu_);
    if (selector_open_) return ok_status();
    selector_open_ = true;
    return window_line("create-window", commands::workspace::kWorkspaceSelectorWindowLabel);
  }
  // The size of a window's content, none when there is no such window.
  std::optional<std::pair<double, double>> window_size(std::string_view label) {
    if (!has_window(label)) return std::nullopt;
    if (label == commands::workspace::kMainWindowLabel) {
      return std::pair<double, double>{shell::kPreferredMainWidth, shell::kPreferredMainHeight};
    }
    return std::pair<double, double>{shell::kMinimumMainWidth, shell::kPreferredMainHeight};
  }
  bool has_window(std::string_view label) override {
    std::lock_guard lock(mu_);
    if (label == commands::workspace::kMainWindowLabel) return true;
    return label == commands::workspace::kWorkspaceSelectorWindowLabel && selector_open_;
  }
  Status close_window(std::string_view label) override {
    std::lock_guard lock(mu_);
    if (label == commands::workspace::kWorkspaceSelectorWindowLabel) {
      if (!selector_open_) return err(std::string("window not found: ") + std::string(label));
      selector_open_ = false;
    }
    return window_line("close-window", label);
  }
  Status open_directory(const std::filesystem::path& directory) override {
    return path_line("open-directory", directory.string());
  }
  Status reveal_item(const std::filesystem::path& item) override { return path_line("reveal-item", item.string()); }
  Status open_path(std::string_view path) override { return path_line("open-path", std::string(path)); }
  Result<std::optional<std::filesystem::path>> choose_file(const Choice& choice) override {
    std::optional<std::filesystem::path> answer;
    {
      std::lock_guard lock(mu_);
      if (!choices_.empty()) {
        answer = choices_.front();
        choices_.erase(choices_.begin());
      }
    }
    out_.line("{\"shell\":\"choose-file\",\"title\":" + json::write_record(choice.title) + "}");
    return answer;
  }
  // The answer of a later file dialog (none: cancelled).
  void queue_choice(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mu_);
    choices_.push_back(std::move(path));
  }

 private:
  Status window_line(std::string_view action, std::string_view label) {
    out_.line("{\"shell\":" + json::write_record(std::string(action)) +
              ",\"label\":" + json::write_record(std::string(label)) + "}");
    return ok_status();
  }
  Status path_line(std::string_view action, const std::string& path) {
    out_.line("{\"shell\":" + json::write_record(std::string(action)) + ",\"path\":" + json::write_record(path) + "}");
    return ok_status();
  }

  Output& out_;
  std::shared_ptr<local_model::AllowListFileScope> fs_scope_;
  local_model::AllowListFileScope asset_scope_;
  std::mutex mu_;
  bool main_visible_ = true;  // the shell creates "main" itself at start-up
  bool selector_open_ = false;
  std::vector<std::optional<std::filesystem::path>> choices_;
};

std::string error_line(std::string_view text) { return "{\"error\":" + json::write_record(std::string(text)) + "}"; }

// The parts of the application that command bodies reach. Later parts (config
// store, databases, task queue) are set up here too, in the order the desktop
// shell sets them up.
struct App {
  explicit App(Output& out, std::filesystem::path data_dir) : events(out), config(data_dir) {
    context.events = &events;
    context.app_data_dir = std::move(data_dir);
    context.config = &config;
  }

  PrintingEventSink events;
  config_store::ConfigStoreLookup config;
  AppContext context;
  bindings::ManagedState state;
  bindings::Registry commands;
};

// The harness's own "searchModels" request.
std::string search_models_line(const json::Value& what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const json::Value* until = nullptr;
  if (what.is_object()) {
    if (auto it = what.find("until"); it != what.end() && it->is_object()) until = &*it;
  }
  for (;;) {
    const search_models::SearchModelsState now = search_models::state();
    json::Value models = json::Value::object();
    models["embedderLoaded"] = now.embedder.loaded;
    models["embedderLoads"] = now.embedder.loads;
    models["rerankerLoaded"] = now.reranker.loaded;
    models["rerankerLoads"] = now.reranker.loads;
    bool held = true;
    if (until) {
      for (auto it = until->begin(); it != until->end(); ++it) {
        auto m = models.find(it.key());
        held = held && m != models.end() && *m == it.value();
      }
    }
    if (held) {
      json::Value line = json::Value::object();
      line["searchModels"] = std::move(models);
      return json::to_string(line);
    }
    if (std::chrono::steady_clock::now() > deadline) return error_line("wait timed out: search models");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The harness's own "cpu" request: the kernels of the ggml backend this
// build links, OpenBLAS's core and the engine's switch.
std::string cpu_line() {
  json::Value cpu = json::Value::object();
  cpu["ggmlAvx512"] = ggml_cpu_has_avx512() != 0;
  cpu["ggmlAvxVnni"] = ggml_cpu_has_avx_vnni() != 0 || ggml_cpu_has_avx512_vnni() != 0;
  cpu["ggmlAvx2"] = ggml_cpu_has_avx2() != 0;
  cpu["openblasCore"] = std::string(openblas_get_corename());
  const char* isa = std::getenv("ORVIKASR_CPU_ISA");
  cpu["engineIsa"] = isa == nullptr ? json::Value(nullptr) : json::Value(std::string(isa));
  json::Value line = json::Value::object();
  line["cpu"] = std::move(cpu);
  return json::to_string(line);
}

// The harness's own "wait" request; the line it answers.
std::string wait_line(Output& out, const task_queue::TaskQueueManager& manager, const json::Value& what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  if (!what.is_object()) return error_line("invalid wait: expected an object");
  if (auto event = what.find("event"); event != what.end() && event->is_string()) {
    const std::string name = event->get<std::string>();
    auto count_it = what.find("count");
    const std::int64_t count =
        count_it != what.end() && count_it->is_number_integer() ? count_it->get<std::int64_t>() : 1;
    if (!out.wait_for_events(name, count, deadline)) return error_line("wait timed out: event " + name);
    return "{\"waited\":" + json::write_record(name) + ",\"count\":" + std::to_string(count) + "}";
  }
  auto task = what.find("taskId");
  auto statuses = what.find("status");
  if (task == what.end() || !task->is_string() || statuses == what.end() || !statuses->is_array()) {
    return error_line("invalid wait: expected \"event\", or \"taskId\" and \"status\"");
  }
  const std::string id = task->get<std::string>();
  auto parsed = commands::task_queue::parse_task_id(id);
  if (!parsed) return error_line(parsed.error());
  while (true) {
    auto row = manager.store().load_execution(*parsed);
    if (row && *row) {
      for (const auto& s : *statuses) {
        if (s.is_string() && s.get<std::string>() == (*row)->status) {
          return "{\"waited\":" + json::write_record(id) + ",\"status\":" + json::write_record((*row)->status) + "}";
        }
      }
    }
    if (std::chrono::steady_clock::now() > deadline) return error_line("wait timed out: task " + id);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Runs one command as the front end's call would arrive and waits for its answer.
bindings::Reply call_command(App& app, const std::string& command, json::Value args) {
  bindings::Invocation invocation;
  invocation.command = command;
  invocation.payload = std::move(args);
  std::promise<bindings::Reply> answered;
  std::future<bindings::Reply> answer = answered.get_future();
  invocation.responder =
      bindings::Responder([&answered](bindings::Reply reply) { answered.set_value(std::move(reply)); });
  invocation.app = bindings::AppHandle{&app.context, &app.state};
  // This thread plays the shell's main thread: synchronous commands run on it.
  bindings::handle_invocation(app.commands, std::move(invocation));
  return answer.get();
}

// The "wait" for a command's answer to show the members of `until`.
std::string wait_for_answer(App& app, const json::Value& what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const std::string command = what["cmd"].get<std::string>();
  auto args = what.find("args");
  auto until = what.find("until");
  if (until == what.end() || !until->is_object()) return error_line("invalid wait: \"until\" must be an object");
  while (true) {
    bindings::Reply reply = call_command(app, command, args == what.end() ? json::Value::object() : *args);
    if (reply.ok) {
      if (auto value = json::parse(reply.json); value && value->is_object()) {
        bool all = true;
        for (const auto& [key, want] : until->items()) {
          auto got = value->find(key);
          all = all && got != value->end() && *got == want;
        }
        if (all) return "{\"waited\":" + json::write_record(command) + "}";
      }
    }
    if (std::chrono::steady_clock::now() > deadline) return error_line("wait timed out: command " + command);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int usage() {
  std::fputs("usage: brelvo-invoke --data-dir DIR < requests.jsonl\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // As the application does: the locale from the environment, else UTF-8.
  brelvo::process_locale::init_from_environment();
  brelvo::process::fail_writes_past_file_size_limit();
  // Local transcriptions start this executable again as their worker.
  if (auto code = brelvo::shell::run_transcription_worker_if_requested(
          std::span<const char* const>(const_cast<const char* const*>(argv), static_cast<std::size_t>(argc)))) {
    return *code;
  }
  // As the application does: media files inspected in a child.
  brelvo::media_probe::configure_probe_child(brelvo::media_probe::own_probe_child());
  std::filesystem::path data_dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (arg.starts_with("--data-dir=")) {
      data_dir = std::string(arg.substr(11));
    } else {
      return usage();
    }
  }
  if (data_dir.empty()) return usage();
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    std::fprintf(stderr, "brelvo-invoke: cannot create %s: %s\n", data_dir.c_str(), ec.message().c_str());
    return 2;
  }

  if (const char* trust = std::getenv("BRELVO_INVOKE_TLS_TRUST_FILE"); trust && *trust) {
    servers::set_tls_trust_file(trust);
  }
  Output out;
  App app(out, data_dir);
  if (auto store = config_store::init_config_store(app.context); !store) {
    std::fprintf(stderr, "brelvo-invoke: config store: %s\n", store.error().c_str());
    return 2;
  }
  if (auto storage = db::configure_application_storage(data_dir); !storage) {
    std::fprintf(stderr, "brelvo-invoke: storage: %s\n", storage.error().c_str());
    return 2;
  }
  // As the desktop set-up does: a full data folder is said, and the start goes on.
  if (auto full = db::full_disk_notice(data_dir)) std::fprintf(stderr, "brelvo-invoke: %s\n", full->c_str());
  // The application database holds the workspaces beside the task executions.
  if (auto pool = models::workspace::open_workspace_database(db::workspace_database_path()); !pool) {
    std::fprintf(stderr, "brelvo-invoke: application database: %s\n", pool.error().c_str());
    return 2;
  } else {
    pool->close();
  }
  // Temporary folders of runs a killed instance left behind, as the desktop
  // set-up removes them.
  (void)worker::remove_stale_temporary_folders();
  (void)export_guard::sweep_abandoned_partials(data_dir);
  (void)server::sweep_subtitle_files(server::subtitle_directory(data_dir));
  // The number grammars beside the executable, as the desktop set-up finds
  // them (a missing folder only leaves numbers as recognised).
  if (Status grammars = numbers::init_wetext_fst_resources(); !grammars) {
    std::fprintf(stderr, "brelvo-invoke: number grammars: %s\n", grammars.error().c_str());
  }
  // The parts of the transcriptions; fixed ones when asked for.
  auto transcription_services = shell::make_transcription_services(&app.context);
  if (const char* analysis = std::getenv("BRELVO_INVOKE_ANALYSIS");
      analysis && std::string_view(analysis) == "deterministic") {
    transcription_services = testkit::make_deterministic_transcription_services();
  }
  app.state.manage(transcription_services);
  // The task kinds register their handlers with the subsystems that run them.
  const bindings::AppHandle handle{&app.context, &app.state};
  task_queue::TaskQueueOptions queue_options;
  queue_options.events = &app.context;
  auto queue = task_queue::start_task_queue(
      [handle](task_queue::TaskQueueManager& manager) { commands::task_queue::register_task_handlers(manager, handle); },
      std::move(queue_options));
  if (!queue) {
    std::fprintf(stderr, "brelvo-invoke: task queue: %s\n", queue.error().c_str());
    return 2;
  }
  app.state.manage(
      std::make_shared<commands::task_queue::AppTaskQueueState>(commands::task_queue::AppTaskQueueState{*queue}));
  auto fs_scope = std::make_shared<local_model::AllowListFileScope>();
  auto shell = std::make_shared<HeadlessShell>(out, fs_scope);
  std::shared_ptr<task_queue::TaskQueueManager> manager = *queue;
  auto watchers = std::make_shared<directory_watcher::DirectoryWatcherState>(
      app.context, [manager](const task_queue::NewTaskExecution& task) { return manager->enqueue(task); });
  app.state.manage(std::make_shared<commands::workspace::WorkspaceServices>(
      commands::workspace::WorkspaceServices{shell, shell, watchers}));
  app.state.manage(std::make_shared<commands::local_model::LocalModelShell>(
      commands::local_model::LocalModelShell{fs_scope, shell, shell}));
  app.state.manage(
      std::make_shared<commands::media_export::ExportScope>(commands::media_export::ExportScope{fs_scope}));
  // The analysis parts of the index run and the shot search: the ones the
  // desktop set-up lends, or fixed ones when asked for.
  if (const char* analysis = std::getenv("BRELVO_INVOKE_ANALYSIS");
      analysis && std::string_view(analysis) == "deterministic") {
    app.state.manage(testkit::make_deterministic_analysis());
  } else {
    app.state.manage(shell::make_workspace_analysis(&app.context));
  }
  // The plug-in link, as the desktop set-up starts it: on SOCKET_PORT when
  // the environment sets it, else on any free port (so that harness runs
  // side by side never compete for the profile's port). A link that cannot
  // start leaves the harness running without it, as the application does.
  {
    auto link = std::make_shared<server::PluginLink>(server::PluginLink::Settings{
        &app.context, data_dir,
        std::getenv("SOCKET_PORT") != nullptr ? std::nullopt : std::optional<std::uint16_t>(0), {}});
    if (auto socket = link->start(); !socket) {
      std::fprintf(stderr, "brelvo-invoke: socket server: %s\n", socket.error().c_str());
    }
    app.state.manage(link);
  }
  // The plug-in downloads: a test's certificate authority and the address
  // the download host resolves to, when given.
  {
    auto access = std::make_shared<commands::davinci::DavinciDownloadAccess>();
    if (const char* ca = std::getenv("BRELVO_INVOKE_DAVINCI_CA_FILE"); ca && *ca) access->http.ca_file = ca;
    if (const char* to = std::getenv("BRELVO_INVOKE_DAVINCI_RESOLVE"); to && *to) access->http.resolve.push_back(to);
    app.state.manage(access);
  }
  app.state.manage(std::make_shared<commands::av_player::AvPlayerServices>(commands::av_player::AvPlayerServices{
      platform::make_headless_player_platform([shell](std::string_view label) { return shell->window_size(label); })}));
  app.state.manage(std::make_shared<commands::notifications::NotificationServices>(
      commands::notifications::NotificationServices{&platform::show_notification}));
  // No launch arguments here: the slot of authentication callbacks stays empty.
  app.state.manage(std::make_shared<shell::PendingAuthCallbackState>());
  commands::register_all_commands(app.commands);
  if (!app.commands.faults().empty()) {
    for (const std::string& fault : app.commands.faults()) std::fprintf(stderr, "brelvo-invoke: %s\n", fault.c_str());
    return 3;
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Result<json::Value> request = json::parse(line);
    if (!request) {
      out.line(error_line("invalid request: " + request.error()));
      continue;
    }
    if (request->is_object()) {
      if (auto pick = request->find("pick"); pick != request->end()) {
        auto path = pick->is_object() ? pick->find("path") : pick->end();
        if (path == pick->end() || !path->is_string()) {
          out.line(error_line("invalid pick: expected {\"path\": P}"));
          continue;
        }
        auto directory = pick->find("directory");
        const bool folder = directory != pick->end() && directory->is_boolean() && directory->get<bool>();
        std::error_code ec;
        const auto resolved = std::filesystem::weakly_canonical(path->get<std::string>(), ec);
        if (!ec) (void)fs_scope->allow_directory(resolved, folder);
        json::Value picked = json::Value::object();
        picked["picked"] = path->get<std::string>();
        out.line(json::to_string(picked));
        continue;
      }
      if (auto choose = request->find("choose"); choose != request->end()) {
        if (choose->is_string()) {
          shell->queue_choice(std::filesystem::path(choose->get<std::string>()));
        } else {
          shell->queue_choice(std::nullopt);
        }
        out.line("{\"chosen\":" + (choose->is_string() ? json::write_record(choose->get<std::string>()) : "null") + "}");
        continue;
      }
      if (request->contains("cpu")) {
        out.line(cpu_line());
        continue;
      }
      if (auto models = request->find("searchModels"); models != request->end()) {
        out.line(search_models_line(*models));
        continue;
      }
      if (auto wait = request->find("wait"); wait != request->end()) {
        if (auto cmd = wait->is_object() ? wait->find("cmd") : wait->end(); cmd != wait->end() && cmd->is_string()) {
          out.line(wait_for_answer(app, *wait));
          continue;
        }
        out.line(wait_line(out, **queue, *wait));
        continue;
      }
    }
    auto cmd = request->is_object() ? request->find("cmd") : request->end();
    if (!request->is_object() || cmd == request->end() || !cmd->is_string()) {
      out.line(error_line("invalid request: expected {\"cmd\": name, \"args\": {...}}"));
      continue;
    }

    auto args = request->find("args");
    bindings::Reply reply =
        call_command(app, cmd->get<std::string>(), args == request->end() ? json::Value::object() : *args);
    out.line(std::string(reply.ok ? "{\"ok\":" : "{\"error\":") + reply.json + "}");
  }
  (*queue)->shutdown();
  // A task still running when the input ends reaches the harness's state
  // (the application, the output, the shell) through pointers, and this
  // function's end would destroy it under the task. The harness ends here
  // instead, without waiting: the task's children die with it (they carry a
  // death signal) and its own temporary folders go with it.
  (void)worker::remove_own_temporary_folders();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
