// A small server side of the WebSocket protocol (RFC 6455) over a
// non-blocking TCP socket, for the plug-in socket server: the opening
// handshake read piece by piece (so a slow client never stalls the
// listener), then text, binary, ping, pong and close messages. Client
// frames must be masked; pings are answered; a message above the size cap
// ends the connection. Nothing here ever waits on a socket: what the peer
// has not taken yet waits in the connection's own output queue, bounded in
// bytes, and a peer that lets it fill (one that sends without reading) is
// marked broken, so its owner drops it.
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
// One message of the largest size plus room for the small ones around it.
inline constexpr std::size_t kMaxQueuedBytes = kMaxMessageBytes + 1024 * 1024;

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

// Writes all of `data`, waiting for a full socket at most `budget` in all
// (0: no waiting at all).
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
  int fd() const { return socket_.fd(); }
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
  explicit WsConnection(Socket socket, std::size_t max_queued_bytes = kMaxQueuedBytes)
      : socket_(std::move(socket)), max_queued_(max_queued_bytes) {}

  // The next whole message, kNone when nothing more has arrived (would
  // block), kError when the connection ended or broke the protocol. Pings
  // are returned, not answered: the owner decides (`send_pong`).
  WsMessage read();
  // Queues one text message and sends what the socket takes now. An error
  // when the queue would pass its bound or the connection is broken; the
  // connection is then broken for good.
  Status send_text(std::string_view text);
  Status send_pong(std::string_view payload);
  // Queues a close frame with `code` and sends what the socket takes now
  // (best effort, never waits).
  void send_close(std::uint16_t code, std::string_view reason);
  // Sends queued output until the socket would block; false once broken.
  bool flush();
  bool wants_write() const { return out_pos_ < out_.size(); }
  bool broken() const { return broken_.has_value(); }
  const std::string& broken_reason() const { return *broken_; }
  std::size_t queued_bytes() const { return out_.size() - out_pos_; }
  int fd() const { return socket_.fd(); }

 private:
  std::optional<WsMessage> parse_frame();
  Status queue_frame(std::uint8_t opcode, std::string_view payload);

  Socket socket_;
  std::size_t max_queued_;
  std::string in_;
  std::string fragments_;
  std::optional<std::uint8_t> fragment_opcode_;
  std::string out_;
  std::size_t out_pos_ = 0;
  std::optional<std::string> broken_;
};

}  // namespace brelvo::server
