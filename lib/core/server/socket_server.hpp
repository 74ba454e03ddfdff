// The plug-in socket server: a WebSocket server on 127.0.0.1 at the
// profile's SOCKET_PORT through which the DaVinci Resolve plug-in talks to
// the application. One listener thread ("brelvo-davinci-socket") accepts
// connections, reads handshakes piece by piece, polls every client, answers
// "hello" with {"event":"ready"} and emits "davinci-plugin-connection" and
// "davinci-plugin-error" to the front end.
//
// Only the plug-in may connect: handshakes with a browser Origin header are
// refused, a client must show the per-install token (kept in the plug-in's
// token file) in its "hello" or it is dropped, and messages are capped in
// size. Until its "hello" a client may send nothing else, and one that has
// not sent it within `hello_timeout` of connecting is closed. Connections
// that have not shown the token yet (handshakes, and clients waiting for
// their hello) have a bounded pool of their own, `max_unauthenticated`, in
// which each is guaranteed `admission_window` for its handshake and hello.
// With the pool full a newcomer waits in the listener's backlog until the
// oldest member's window has passed; that member then makes room for it.
// So new connections never push the plug-in out between its connect and
// its hello, and a local program that holds the pool and re-opens what is
// closed only keeps the plug-in waiting behind the connections that came
// before it, never out. Authenticated
// clients have their own cap, `max_connections`; a hello past it is closed
// with "too many connections". The listener is bound with SO_REUSEADDR: a
// restart is not kept from the port by its closed connections in TIME_WAIT.
// The server never runs without a token: an empty one is refused at start
// and never matches a hello. Texts a peer sent reach the log with their
// control characters escaped. Callers
// broadcast to every ready client, or send one request and wait up to 120 s
// for its reply.
//
// No write ever waits on a socket: output goes to a per-connection queue
// that the listener thread drains as the peer reads, and a client that lets
// its queue pass `max_queued_bytes` (say, one that floods pings and never
// reads the pongs) is dropped. The listener reads a bounded number of
// messages per client per cycle, so one busy client cannot starve another.
//
// Every operation is safe from any thread. Dropping the state (its last
// shared owner) stops the thread within one cycle and closes every client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/app_context.hpp"
#include "common/result.hpp"

namespace brelvo::server {

inline constexpr std::string_view kConnectionEvent = "davinci-plugin-connection";
inline constexpr std::string_view kErrorEvent = "davinci-plugin-error";
inline constexpr std::string_view kReadyMessage = R"({"event":"ready"})";
inline constexpr std::chrono::seconds kReplyTimeout{120};
inline constexpr std::string_view kTokenFileName = "davinci-plugin-token";

enum class DavinciConnectionStatus { kConnected, kDisconnected };
std::string_view connection_status_text(DavinciConnectionStatus s);

struct SocketSendResult {
  std::uint32_t client_count = 0;
  std::uint32_t clip_count = 0;
};
nlohmann::ordered_json to_json(const SocketSendResult& r);

// The plug-in's error report; written with all eight keys, absent values
// as null.
struct DavinciPluginErrorEvent {
  std::string event;
  std::optional<std::string> app;
  std::string stage;
  std::optional<std::uint32_t> id;
  std::optional<std::string> method;
  std::string error;
  std::optional<std::string> timestamp;
  std::optional<nlohmann::json> result;
};
std::optional<DavinciPluginErrorEvent> parse_plugin_error_event(const nlohmann::json& v);
// The report as the page is shown it: its texts without control or
// bidirectional formatting characters (`text::outside_text`); the log keeps
// them escaped instead.
DavinciPluginErrorEvent shown_plugin_error_event(DavinciPluginErrorEvent e);
nlohmann::ordered_json to_json(const DavinciPluginErrorEvent& e);

// {"id":..,"method":..,"params":..} as compact JSON.
std::string request_message(std::uint32_t id, std::string_view method, const nlohmann::json& params);

// The per-install token in `dir`/davinci-plugin-token, created (mode 0600,
// 32 random bytes in hex) when missing. The file is opened without
// following a link or waiting on a FIFO: anything but a regular file there
// (a folder, a link, a FIFO, a device) is an error naming the reason, and
// nothing is written. A regular file that does not hold the token form, or
// is open to others than its owner, is replaced by a new token. Never
// empty.
Result<std::string> ensure_plugin_token(const std::filesystem::path& dir);

// SOCKET_PORT's value as a port: trimmed, one optional "+", digits only,
// 1 to 65535; otherwise the `socket.error.port_invalid` text.
Result<std::uint16_t> parse_socket_port(std::string_view value);

struct ServerOptions {
  std::chrono::milliseconds idle_sleep{50};
  std::chrono::milliseconds handshake_timeout{1000};
  std::chrono::milliseconds hello_timeout{3000};  // from the connect
  std::chrono::milliseconds reply_timeout{kReplyTimeout};
  std::size_t max_connections = 32;      // authenticated clients
  std::size_t max_unauthenticated = 64;  // handshakes and clients before their hello
  // What each of them is sure of before a newcomer may push it out.
  std::chrono::milliseconds admission_window{500};
  std::size_t max_queued_bytes = 17 * 1024 * 1024;  // a 16 MiB message and room
};

// `text` with every control character (below 0x20, and 0x7f) written as an
// escape ("\n", "\x1b"), for log lines made of a peer's texts.
std::string printable_peer_text(std::string_view text);

class SocketServerState {
 public:
  // Reads SOCKET_PORT from the environment profile and starts the server.
  static Result<std::shared_ptr<SocketServerState>> start_from_env(const AppContext* app, std::string token,
                                                                   ServerOptions options = {});
  // Starts on `port` (0: any free port, for tests). An empty token is
  // refused: no hello could be told from a stranger's.
  static Result<std::shared_ptr<SocketServerState>> start(const AppContext* app, std::uint16_t port, std::string token,
                                                          ServerOptions options = {});
  ~SocketServerState();
  SocketServerState(const SocketServerState&) = delete;
  SocketServerState& operator=(const SocketServerState&) = delete;

  std::uint16_t port() const { return port_; }
  Result<DavinciConnectionStatus> connection_status() const;
  // Writes `text` to every ready client.
  Result<SocketSendResult> require_connected_client(std::string_view text, std::size_t item_count);
  // Sends one request to the ready client `client_id` and waits for its
  // reply; gives the reply's "result".
  Result<nlohmann::json> send_plugin_request(std::uint64_t client_id, std::string_view method,
                                             const nlohmann::json& params);
  // The ready clients' ids, in order.
  std::vector<std::uint64_t> ready_clients() const;
  std::mutex& send_lock() { return send_lock_; }
  // The id of the next request or broadcast message (then incremented).
  std::uint32_t next_request_id() { return next_request_id_.fetch_add(1); }

  struct Shared;

 private:
  SocketServerState() = default;

  std::shared_ptr<Shared> shared_;
  std::uint16_t port_ = 0;
  std::thread listener_;
  std::mutex send_lock_;
  std::atomic<std::uint32_t> next_request_id_{1};
  ServerOptions options_;
};

}  // namespace brelvo::server
