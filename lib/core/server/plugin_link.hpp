// The plug-in link as the application keeps it for its whole run: the
// socket server while it runs, else why it could not start, and a new
// start when the user asks for one. The link is one feature among many, so
// a port another program holds or a token file that cannot be used leaves
// the application running without it; the DaVinci commands then answer the
// reason (`socket.error.link_unavailable`), which the page shows beside its
// retry.
//
// Both the desktop set-up and brelvo-invoke start the link through this
// class. Every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/server/socket_server.hpp"

namespace brelvo::server {

class PluginLink {
 public:
  struct Settings {
    const AppContext* app = nullptr;
    std::filesystem::path data_dir;     // the token file's folder
    std::optional<std::uint16_t> port;  // none: the profile's SOCKET_PORT; 0: any free port
    ServerOptions options;
  };
  explicit PluginLink(Settings settings) : settings_(std::move(settings)) {}
  PluginLink(const PluginLink&) = delete;
  PluginLink& operator=(const PluginLink&) = delete;

  // Starts the server unless it runs: the token (made when missing), then
  // the listener. A failure is kept as the reason `server` answers.
  Result<std::shared_ptr<SocketServerState>> start();
  // The running server, or the `socket.error.link_unavailable` text with
  // the reason it did not start.
  Result<std::shared_ptr<SocketServerState>> server() const;

 private:
  Settings settings_;
  mutable std::mutex mu_;
  std::shared_ptr<SocketServerState> server_;
  std::string failure_;
};

}  // namespace brelvo::server
