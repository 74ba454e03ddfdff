#include "commands/davinci/davinci_commands.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include <nlohmann/json.hpp>

#include "bindings/registry.hpp"
#include "commands/workspace/file_manager.hpp"
#include "commands/workspace/workspace_commands.hpp"
#include "common/runtime.hpp"
#include "core/davinci/plugin_processes.hpp"
#include "core/server/plugin_link.hpp"
#include "core/stores/signed_archive.hpp"
#include "locales/locales.hpp"

namespace brelvo::server {

types::TypeDescription describe_davinci_connection_status(types::NamedTypeCollection& c) {
  return types::EnumDescriber<DavinciConnectionStatus>(c, types::Representation{})
      .variant("connected")
      .variant("disconnected")
      .done();
}

}  // namespace brelvo::server

namespace brelvo::commands::davinci {
namespace {

namespace dp = ::brelvo::davinci_plugin;
namespace fs = std::filesystem;
using server::SocketServerState;

std::optional<std::string> setting_text(const bindings::CommandContext& cx, std::string_view key) {
  if (auto v = cx.app().config_value(key); v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

fs::path plugin_root(const bindings::CommandContext& cx) {
  return dp::plugin_root_directory(setting_text(cx, dp::kPluginRootSetting));
}

dp::HttpOptions http_options(const bindings::CommandContext& cx) {
  const auto* access = cx.state<DavinciDownloadAccess>();
  return access ? access->http : dp::HttpOptions{};
}

// Runs `f` on the blocking pool and waits; a worker that fails gives
// `failure`.
template <class F>
auto on_blocking_worker(F f, std::string failure) -> std::invoke_result_t<F> {
  try {
    return runtime().spawn_blocking_future(std::move(f)).get();
  } catch (const std::exception&) {
    return Error{std::move(failure)};
  }
}

}  // namespace

Result<fs::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return Error{locales::message_with_args("davinci_plugin.error.home_directory_failed",
                                          {{"error", "no home directory is set for this user"}})};
}

void register_davinci_commands(bindings::Registry& registry) {
  using Link = bindings::State<server::PluginLink>;
  // Sends clips of one media file to the connected DaVinci Resolve plug-in, ten per message; with automatic
  // subtitles the plug-in maps them onto its timeline and imports an SRT file.
  registry.add(
      "send_clips_to_davinci",
      [](const bindings::CommandContext& cx, server::DavinciInsertClipsRequest request) -> Result<server::SocketSendResult> {
        const server::PluginLink* link = cx.state<server::PluginLink>();
        if (link == nullptr) return Error{locales::message("socket.error.client_state_unavailable")};
        BRELVO_TRY(std::shared_ptr<SocketServerState> state, link->server());
        if (cx.app().app_data_dir.empty()) return Error{locales::message("socket.error.subtitle_write_failed")};
        const fs::path subtitles = server::subtitle_directory(cx.app().app_data_dir);
        return on_blocking_worker(
            [state, request = std::move(request), subtitles] { return server::send_insert_clips(*state, request, subtitles); },
            locales::message("socket.error.send_failed"));
      });
  // Asks every connected DaVinci Resolve plug-in to create a timeline of the given highlights.
  registry.add(
      "create_davinci_timeline",
      [](Link link, server::DavinciCreateTimelineRequest request) -> Result<server::SocketSendResult> {
        BRELVO_TRY(std::shared_ptr<SocketServerState> server, link->server());
        return server::create_timeline(*server, request);
      });
  // Whether a DaVinci Resolve plug-in is connected.
  registry.add(
      "get_davinci_plugin_status",
      [](Link link) -> Result<server::DavinciConnectionStatus> {
        BRELVO_TRY(std::shared_ptr<SocketServerState> server, link->server());
        return server->connection_status();
      });
  registry.add(
      "retry_davinci_plugin_link",
      [](Link link) -> Result<server::DavinciConnectionStatus> {
        (void)link->start();  // a failure is kept as the link's reason
        BRELVO_TRY(std::shared_ptr<SocketServerState> server, link->server());
        return server->connection_status();
      },
      "Starts the link to the DaVinci Resolve plug-in again when it could not start (its port or token file\n"
      "could not be used); answers whether a plug-in is connected, or why the link still cannot start.");
  // Ends the DaVinci Resolve plug-in's processes and everything they started; answers how many were ended.
  registry.add(
      "close_davinci_plugin_processes",
      [](const bindings::CommandContext&) -> Result<std::uint32_t> {
        return on_blocking_worker([] { return davinci_processes::close_plugin_processes(); },
                                  locales::message("davinci_plugin.error.process_close_failed"));
      });
  // Reports the installed DaVinci Resolve plug-in, the latest published version and the plug-in folder.
  registry.add(
      "get_davinci_plugin_installation",
      [](const bindings::CommandContext& cx) -> Result<dp::DavinciPluginInstallation> {
        BRELVO_TRY(fs::path home, home_directory());
        (void)home;
        const fs::path root = plugin_root(cx);
        const dp::HttpOptions http = http_options(cx);
        return on_blocking_worker(
            [root, http]() -> Result<dp::DavinciPluginInstallation> {
              auto release = dp::fetch_latest_release(http);
              return dp::build_installation(root, release ? std::optional(*release) : std::nullopt);
            },
            locales::message_with_args("davinci_plugin.error.release_failed", {{"error", "the worker failed"}}));
      });
  // Whether the DaVinci Resolve plug-in (or its development copy) is installed.
  registry.add(
      "is_davinci_plugin_installed",
      [](const bindings::CommandContext& cx) -> Result<bool> {
        BRELVO_TRY(fs::path home, home_directory());
        (void)home;
        return dp::is_plugin_installed(plugin_root(cx));
      });
  // Downloads the latest DaVinci Resolve plug-in, checks its signature and installs it into Resolve's plug-in
  // folder, keeping the previous installation until the new one is in place.
  registry.add(
      "install_davinci_plugin",
      [](const bindings::CommandContext& cx) -> Result<dp::DavinciPluginInstallation> {
        BRELVO_TRY(fs::path home, home_directory());
        (void)home;
        const std::string key = setting_text(cx, dp::kPublicKeySetting).value_or("");
        if (!signed_archive::is_public_key(key)) {
          return Error{locales::message_with_args("davinci_plugin.error.signing_key_missing",
                                                  {{"key", std::string(dp::kPublicKeySetting)}})};
        }
        const fs::path root = plugin_root(cx);
        const dp::HttpOptions http = http_options(cx);
        return on_blocking_worker(
            [root, http, key]() -> Result<dp::DavinciPluginInstallation> {
              BRELVO_TRY(dp::DavinciPluginRelease release, dp::fetch_latest_release(http));
              BRELVO_TRY(std::vector<unsigned char> archive, dp::download_archive(release, http));
              BRELVO_TRY(std::string signature, dp::download_signature(release, http));
              BRELVO_CHECK(dp::install_archive(root, release.version, archive, signature, key));
              return dp::build_installation(root, release);
            },
            locales::message_with_args("davinci_plugin.error.install_failed",
                                       {{"path", root.string()}, {"error", "the worker failed"}}));
      });
  // Removes the installed DaVinci Resolve plug-in and the folders older installers left.
  registry.add(
      "delete_davinci_plugin",
      [](const bindings::CommandContext& cx) -> Status {
        BRELVO_TRY(fs::path home, home_directory());
        (void)home;
        return dp::delete_installed(plugin_root(cx));
      });
  // Opens DaVinci Resolve's plug-in folder in the system file manager, creating it when missing.
  registry.add(
      "open_davinci_plugin_directory",
      [](const bindings::CommandContext& cx) -> Status {
        BRELVO_TRY(fs::path home, home_directory());
        (void)home;
        BRELVO_TRY(fs::path root, dp::ensure_plugin_directory(plugin_root(cx)));
        const auto* services = cx.state<workspace::WorkspaceServices>();
        if (services == nullptr || !services->file_manager) {
          return Error{locales::message_with_args("davinci_plugin.error.open_directory_failed",
                                                  {{"error", "the file manager is not available"}})};
        }
        if (Status s = services->file_manager->open_directory(root); !s) {
          return Error{locales::message_with_args("davinci_plugin.error.open_directory_failed", {{"error", s.error()}})};
        }
        return {};
      });
}

}  // namespace brelvo::commands::davinci
