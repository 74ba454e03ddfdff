// A DaVinci Resolve plug-in written for the tests: a real WebSocket client
// on the loopback interface that says "hello" with the install's token and
// answers the application's requests from a handler, on a thread of its
// own. Every text message it received is kept in order.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace brelvo::testkit {

class PluginPeer {
 public:
  // What the peer sends back for one request: reply texts (any number, in
  // order), or `close` to drop the connection instead.
  struct Answer {
    std::vector<std::string> replies;
    bool close = false;
  };
  using Handler = std::function<Answer(const nlohmann::json& request)>;

  // Connects (retrying while the server starts, up to `wait`), handshakes
  // and says hello; `ready()` tells whether the server answered "ready".
  PluginPeer(std::uint16_t port, const std::string& token, Handler handler = {},
             std::chrono::milliseconds wait = std::chrono::milliseconds(5000))
      : handler_(std::move(handler)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      ::close(fd_);
      fd_ = -1;
      if (std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string c = read_n(1, 3000);
      if (c.empty()) return;
      head += c;
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) return;
    send_text(nlohmann::json{{"event", "hello"}, {"token", token}}.dump());
    auto [op, text] = read_frame(3000);
    ready_ = op == 1 && text == R"({"event":"ready"})";
    if (ready_) thread_ = std::thread([this] { run(); });
  }
  ~PluginPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  PluginPeer(const PluginPeer&) = delete;
  PluginPeer& operator=(const PluginPeer&) = delete;

  bool ready() const { return ready_; }

  // The messages received so far.
  std::vector<nlohmann::json> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits until `n` messages have arrived (at most `wait`).
  bool wait_for(std::size_t n, std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return received_.size() >= n; });
  }
  void send_text(const std::string& text) {
    std::lock_guard lock(write_mu_);
    std::string f;
    f.push_back(static_cast<char>(0x81));
    if (text.size() < 126) {
      f.push_back(static_cast<char>(0x80 | text.size()));
    } else if (text.size() < 65536) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(text.size() >> 8));
      f.push_back(static_cast<char>(text.size() & 0xff));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xff));
    }
    const char mask[4] = {7, 1, 4, 2};
    f.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) f.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL);
  }

  // A reply the way the plug-in writes one.
  static std::string reply(const nlohmann::json& id, const nlohmann::json& result) {
    return nlohmann::json{{"id", id}, {"ok", true}, {"result", result}}.dump();
  }

 private:
  void run() {
    while (!stop_) {
      auto [op, text] = read_frame(50);
      if (op == -2) continue;  // nothing yet
      if (op < 0 || op == 8) return;
      if (op != 1) continue;
      nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
      {
        std::lock_guard lock(mu_);
        received_.push_back(msg);
      }
      cv_.notify_all();
      Answer answer;
      if (handler_ && msg.is_object() && msg.contains("method")) answer = handler_(msg);
      if (answer.close) {
        ::shutdown(fd_, SHUT_RDWR);
        return;
      }
      for (const std::string& r : answer.replies) send_text(r);
    }
  }
  // Opcode and payload; -2 when nothing arrived within `ms`, -1 on close.
  std::pair<int, std::string> read_frame(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {-2, {}};
    std::string head = read_n(2, 3000);
    if (head.size() < 2) return {-1, {}};
    std::uint64_t len = static_cast<unsigned char>(head[1]) & 0x7f;
    if (len == 126) {
      std::string ext = read_n(2, 3000);
      if (ext.size() < 2) return {-1, {}};
      len = (static_cast<unsigned char>(ext[0]) << 8) | static_cast<unsigned char>(ext[1]);
    } else if (len == 127) {
      std::string ext = read_n(8, 3000);
      if (ext.size() < 8) return {-1, {}};
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
    }
    std::string payload = read_n(static_cast<std::size_t>(len), 3000);
    if (payload.size() < len) return {-1, {}};
    return {static_cast<unsigned char>(head[0]) & 0x0f, payload};
  }
  std::string read_n(std::size_t n, int ms) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) break;
      char c[65536];
      const ssize_t got = ::recv(fd_, c, std::min(sizeof c, n - out.size()), 0);
      if (got <= 0) break;
      out.append(c, static_cast<std::size_t>(got));
    }
    return out;
  }

  int fd_ = -1;
  bool ready_ = false;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::mutex write_mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> received_;
};

}  // namespace brelvo::testkit
