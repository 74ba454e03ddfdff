/*
 * Carries the server side of one WebSocket connection over a socket that is expected to be
 * non-blocking. PendingHandshake::advance gathers the HTTP upgrade request over repeated calls and
 * answers it. After that, WsConnection::read turns received bytes into whole messages through
 * parse_frame, while the send methods go through queue_frame into an output buffer that flush
 * empties as far as the kernel accepts. Pings and close frames are handed to the caller, which has
 * to answer them itself. Failures come back as values, and an output failure is remembered in
 * broken_ so that later sends fail too.
 */
#include "core/server/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace brelvo::server {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Looks for one element of a comma-separated header value, so "keep-alive, Upgrade" contains
// "upgrade". Only the list is lowercased here, so `token` must be passed in lower case.
bool has_token(std::string_view list, std::string_view token) {
  std::string l = lower(list);
  std::size_t start = 0;
  // With `<=` a list ending in a comma still gets its last, empty element looked at. The loop ends
  // because the final step sets start to size + 1.
  while (start <= l.size()) {
    std::size_t comma = l.find(',', start);
    if (comma == std::string::npos) comma = l.size();
    if (trim(std::string_view(l).substr(start, comma - start)) == token) return true;
    start = comma + 1;
  }
  return false;
}

}  // namespace

Socket::~Socket() { reset(); }

// Closes the descriptor held so far, then takes over the other one and leaves -1 behind, so
// exactly one Socket closes it. Without the self-check, reset() would close the very descriptor
// being kept.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Socket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Sends first and looks at the budget only when the socket would block, so a budget of 0 means
// "send what fits now, never wait". On an error part of the data may already have gone out.
Status write_all(int fd, std::string_view data, std::chrono::milliseconds budget) {
  auto deadline = Clock::now() + budget;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would by
    // default end the whole process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Error{"the peer is not reading"};
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno != EINTR) return Error{std::strerror(errno)};
      if (r == 0) return Error{"the peer is not reading"};
      continue;
    }
    return Error{n < 0 ? std::strerror(errno) : "connection closed"};
  }
  return {};
}

std::string websocket_accept_key(std::string_view client_key) {
  std::string input = std::string(client_key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char out[64] = {};
  // The 20 digest bytes become 28 base64 characters and a NUL, which fit in `out`; the returned
  // count leaves the NUL out.
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

PendingHandshake::State PendingHandshake::advance(Clock::time_point now) {
  auto fail = [&](std::string why, std::string_view http) {
    // The refusal has to go out before reset() closes the descriptor. It is a best effort, and its
    // result does not change the failure.
    if (!http.empty()) (void)write_all(socket_.fd(), http, std::chrono::milliseconds(0));
    failure_ = std::move(why);
    socket_.reset();
    return State::kFailed;
  };
  char buf[2048];
  while (true) {
    ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
    if (n > 0) {
      buffer_.append(buf, static_cast<std::size_t>(n));
      // Checked after every read, so a peer that keeps sending can push the buffer past the limit
      // by no more than one 2048-byte read.
      if (buffer_.size() > kMaxHandshakeBytes) {
        return fail("handshake too large", "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n");
      }
      continue;
    }
    if (n == 0) return fail("connection closed during handshake", {});
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return fail(std::strerror(errno), {});
  }
  std::size_t end = buffer_.find("\r\n\r\n");
  // The deadline counts only while the header block is incomplete; a complete request is judged on
  // its content even when it arrives late.
  if (end == std::string::npos) {
    if (now >= deadline_) return fail("handshake timed out", {});
    return State::kReading;
  }
  std::string_view head(buffer_.data(), end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  if (!request_line.starts_with("GET ")) {
    return fail("not a GET request", "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\n\r\n");
  }
  std::string key, upgrade, connection, version;
  bool origin = false;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(trim(line.substr(0, colon)));
    std::string_view value = trim(line.substr(colon + 1));
    // A header that appears twice keeps its last value.
    if (name == "sec-websocket-key")
      key = std::string(value);
    else if (name == "upgrade")
      upgrade = std::string(value);
    else if (name == "connection")
      connection = std::string(value);
    else if (name == "sec-websocket-version")
      version = std::string(value);
    else if (name == "origin")
      origin = true;
  }
  // Browser pages always send Origin; the plug-in, a local program, never
  // does. Refusing them keeps web pages from driving the editor.
  if (origin) return fail("browser origin refused", "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");
  if (key.empty() || !has_token(upgrade, "websocket") || !has_token(connection, "upgrade") || version != "13") {
    return fail("not a WebSocket upgrade", "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
  }
  std::string response = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      websocket_accept_key(key));
  // The response is the first thing on a fresh socket, so it fits at once;
  // a peer whose buffer is already full is not worth waiting for.
  if (Status w = write_all(socket_.fd(), response, std::chrono::milliseconds(0)); !w) {
    return fail(w.error(), {});
  }
  // A client may send frames only after it has seen the 101 response, so bytes behind the blank
  // line end the handshake. A successful one therefore leaves no buffered frame data to hand over.
  if (buffer_.size() > end + 4) return fail("data before the handshake completed", {});
  return State::kDone;
}

// Takes the next whole message off in_, or gives nullopt when more bytes are needed. An incomplete
// frame stays in in_ untouched, so the next call starts again at its first byte. Fragments of a
// message are kept in fragments_ between calls.
std::optional<WsMessage> WsConnection::parse_frame() {
  auto error = [](std::string why) { return WsMessage{WsMessage::Kind::kError, std::move(why)}; };
  while (true) {
    if (in_.size() < 2) return std::nullopt;
    auto b0 = static_cast<std::uint8_t>(in_[0]);
    auto b1 = static_cast<std::uint8_t>(in_[1]);
    bool fin = (b0 & 0x80) != 0;
    std::uint8_t opcode = b0 & 0x0f;
    if ((b0 & 0x70) != 0) return error("reserved bits set");
    if ((b1 & 0x80) == 0) return error("unmasked client frame");
    std::uint64_t len = b1 & 0x7f;
    std::size_t at = 2;
    if (len == 126) {
      if (in_.size() < 4) return std::nullopt;
      // Big-endian: bytes 0x01 0x00 give 256. The casts to uint8_t keep bytes from 0x80 up from
      // being sign-extended where char is signed.
      len = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(in_[2])) << 8) | static_cast<std::uint8_t>(in_[3]);
      at = 4;
    } else if (len == 127) {
      if (in_.size() < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(in_[2 + static_cast<std::size_t>(i)]);
      at = 10;
    }
    // The first test bounds len, so the sum in the second cannot wrap around on a huge 64-bit
    // length. Both run on the header alone, before any payload is waited for.
    if (len > kMaxMessageBytes || fragments_.size() + len > kMaxMessageBytes) return error("message too large");
    if (in_.size() < at + 4 + len) return std::nullopt;
    // Points into in_, so the unmasking must be finished before the erase below.
    const char* mask = in_.data() + at;
    std::string payload = in_.substr(at + 4, static_cast<std::size_t>(len));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    in_.erase(0, at + 4 + static_cast<std::size_t>(len));

    // Control frames may arrive between the fragments of a message and leave fragments_ alone.
    // Text "Hel" without FIN, a ping, then a continuation "lo" with FIN yield the ping first and
    // then the text "Hello".
    if (opcode >= 0x8) {  // control frames stand alone
      if (!fin || len > 125) return error("invalid control frame");
      if (opcode == 0x8) return WsMessage{WsMessage::Kind::kClose, std::move(payload)};
      if (opcode == 0x9) return WsMessage{WsMessage::Kind::kPing, std::move(payload)};
      if (opcode == 0xA) return WsMessage{WsMessage::Kind::kPong, std::move(payload)};
      return error("unknown control opcode");
    }
    if (opcode == 0x0) {
      if (!fragment_opcode_) return error("continuation without a first frame");
      fragments_ += payload;
    } else if (opcode == 0x1 || opcode == 0x2) {
      if (fragment_opcode_) return error("new message inside a fragmented one");
      fragment_opcode_ = opcode;
      fragments_ = std::move(payload);
    } else {
      return error("unknown opcode");
    }
    if (!fin) continue;
    WsMessage m{*fragment_opcode_ == 0x1 ? WsMessage::Kind::kText : WsMessage::Kind::kBinary, std::move(fragments_)};
    // A moved-from string has no guaranteed content, and the size check above counts on fragments_
    // being empty between messages.
    fragments_.clear();
    fragment_opcode_.reset();
    return m;
  }
}

WsMessage WsConnection::read() {
  // One recv can bring several messages. Those left in in_ are handed out first, one per call, or
  // they would sit there until the peer sent more.
  if (auto m = parse_frame()) return std::move(*m);
  char buf[16384];
  while (true) {
    ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<std::size_t>(n));
      if (auto m = parse_frame()) return std::move(*m);
      continue;
    }
    if (n == 0) return {WsMessage::Kind::kError, "connection closed"};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {WsMessage::Kind::kNone, {}};
    return {WsMessage::Kind::kError, std::strerror(errno)};
  }
}

// Appends one unmasked, unfragmented frame and tries to send at once. Success means the frame was
// queued, not that the peer has received it. A payload of 300 bytes gets the length bytes 126,
// 0x01, 0x2C.
Status WsConnection::queue_frame(std::uint8_t opcode, std::string_view payload) {
  if (broken_) return Error{*broken_};
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
  }
  // Tested before anything is appended, so a frame is queued whole or not at all. Passing the
  // limit breaks the connection for good: later sends and flushes fail with this same text.
  if (queued_bytes() + frame.size() + payload.size() > max_queued_) {
    broken_ = "the peer is not reading (output queue full)";
    return Error{*broken_};
  }
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
  }
  out_ += frame;
  out_.append(payload);
  if (!flush()) return Error{*broken_};
  return {};
}

// False means the connection is broken; true may still leave bytes queued for a later call.
bool WsConnection::flush() {
  if (broken_) return false;
  while (out_pos_ < out_.size()) {
    // MSG_DONTWAIT keeps this send from blocking whatever mode the socket is in.
    ssize_t n = ::send(socket_.fd(), out_.data() + out_pos_, out_.size() - out_pos_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_pos_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    broken_ = n < 0 ? std::strerror(errno) : "connection closed";
    return false;
  }
  // The sent prefix is cut off only when it exceeds 1 MiB and half the buffer, so each erase moves
  // fewer bytes than were already sent. A 3 MiB buffer is cut once more than 1.5 MiB has gone out.
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
  } else if (out_pos_ > (1u << 20) && out_pos_ * 2 > out_.size()) {
    out_.erase(0, out_pos_);  // keep the queue's memory near what it holds
    out_pos_ = 0;
  }
  return true;
}

Status WsConnection::send_text(std::string_view text) { return queue_frame(0x1, text); }

// queue_frame does not enforce the 125-byte limit on control payloads; the payload of a ping from
// parse_frame already keeps to it.
Status WsConnection::send_pong(std::string_view payload) { return queue_frame(0xA, payload); }

// The payload is the code in big-endian order, 1000 as 0x03 0xE8, and then the reason. Cutting
// that at 120 bytes keeps the whole within the 125 a control frame may carry. This only queues the
// frame; the socket stays open.
void WsConnection::send_close(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason.substr(0, 120));
  (void)queue_frame(0x8, payload);
}

}  // namespace brelvo::server
