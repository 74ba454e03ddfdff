/*
 * Starts the socket server at most once and remembers either the running server or the latest
 * failure. Both methods take the same mutex, so simultaneous starts end up sharing one server.
 */
#include "core/server/plugin_link.hpp"

#include "locales/locales.hpp"

namespace brelvo::server {

Result<std::shared_ptr<SocketServerState>> PluginLink::start() {
  std::lock_guard lock(mu_);
  if (server_) return server_;
  // The lambda gives BRELVO_TRY somewhere to return to, so a token error still reaches the code
  // below that records it.
  auto started = [&]() -> Result<std::shared_ptr<SocketServerState>> {
    if (settings_.data_dir.empty()) {
      return Error{locales::message_with_args("socket.error.token_failed",
                                              {{"path", std::string(kTokenFileName)},
                                               {"error", "the application data folder is not known"}})};
    }
    BRELVO_TRY(std::string token, ensure_plugin_token(settings_.data_dir));
    if (settings_.port) return SocketServerState::start(settings_.app, *settings_.port, std::move(token), settings_.options);
    return SocketServerState::start_from_env(settings_.app, std::move(token), settings_.options);
  }();
  if (!started) {
    failure_ = started.error();
    return started;
  }
  server_ = *started;
  failure_.clear();
  return server_;
}

Result<std::shared_ptr<SocketServerState>> PluginLink::server() const {
  std::lock_guard lock(mu_);
  if (server_) return server_;
  // Until a start has failed, the reason is empty.
  return Error{locales::message_with_args("socket.error.link_unavailable", {{"error", failure_}})};
}

}  // namespace brelvo::server
