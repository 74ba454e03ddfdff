// A small server side of the WebSocket protocol (RFC 6455) over a
// non-blocking TCP socket, for the plug-in socket server: the opening
// handshake read piece by piece (so a slow client never stalls the
// listener), then text, binary, ping, pong and close messages. Client
// frames must be masked; pings are answered; a message above the size cap
// ends the connection. Writes wait for a full socket at most a bounded time.
//
// Not thread-safe: one owner (the server's client list, under its lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace brelvo::server {

inline constexpr std::size_t kMaxHandshakeBytes = 8 * 1024;
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// The socket's owner: closes the descriptor once.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Writes all of `data`, waiting for a full socket at most `budget` in all.
Status write_all(int fd, std::string_view data, std::chrono::milliseconds budget);

// Sec-WebSocket-Accept for a client key.
std::string websocket_accept_key(std::string_view client_key);

// An accepted connection whose opening handshake is still being read.
class PendingHandshake {
 public:
  enum class State { kReading, kDone, kFailed };
  PendingHandshake(Socket socket, std::chrono::steady_clock::time_point deadline)
      : socket_(std::move(socket)), deadline_(deadline) {}

  // Reads what has arrived; answers the request once it is whole. A request
  // that is not a WebSocket upgrade, or that carries an Origin header (a
  // browser page), is answered with an HTTP error and fails.
  State advance(std::chrono::steady_clock::time_point now);
  Socket take_socket() { return std::move(socket_); }
  const std::string& failure() const { return failure_; }

 private:
  Socket socket_;
  std::chrono::steady_clock::time_point deadline_;
  std::string buffer_;
  std::string failure_;
};

struct WsMessage {
  enum class Kind { kText, kBinary, kPing, kPong, kClose, kNone, kError };
  Kind kind = Kind::kNone;
  std::string data;  // text or binary payload; the reason for kError
};

class WsConnection {
 public:
  explicit WsConnection(Socket socket) : socket_(std::move(socket)) {}

  // The next whole message, kNone when nothing more has arrived (would
  // block), kError when the connection ended or broke the protocol.
  WsMessage read();
  Status send_text(std::string_view text, std::chrono::milliseconds budget = std::chrono::milliseconds(2000));
  // Sends a close frame with `code` (best effort).
  void send_close(std::uint16_t code, std::string_view reason);
  int fd() const { return socket_.fd(); }

 private:
  std::optional<WsMessage> parse_frame();
  Status send_frame(std::uint8_t opcode, std::string_view payload, std::chrono::milliseconds budget);

  Socket socket_;
  std::string in_;
  std::string fragments_;
  std::optional<std::uint8_t> fragment_opcode_;
};

}  // namespace brelvo::server
