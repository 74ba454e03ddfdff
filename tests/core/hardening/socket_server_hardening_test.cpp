// Hostile local peers of the plug-in socket server: a client that floods
// pings and never reads, one that never says hello, one that talks before
// its hello, and thousands of silent connections, while the real plug-in
// connects and is answered.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/app_context.hpp"
#include "common/log.hpp"
#include "core/server/socket_server.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "hardening-token-0123456789abcdef0123";

int connect_to(std::uint16_t port, bool nonblocking = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

std::string masked_frame(std::uint8_t opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  }
  const char mask[4] = {9, 8, 7, 6};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// A loopback WebSocket client that finishes its handshake.
class Peer {
 public:
  explicit Peer(std::uint16_t port, int wait_ms = 3000) : fd_(connect_to(port)) {
    const std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string c = read_n(1, wait_ms);
      if (c.empty()) break;
      head += c;
    }
    upgraded_ = head.starts_with("HTTP/1.1 101");
  }
  ~Peer() { ::close(fd_); }
  bool upgraded() const { return upgraded_; }
  int fd() const { return fd_; }
  bool send_raw(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool send_text(std::string_view text) { return send_raw(masked_frame(0x1, text)); }
  void hello(std::string_view token = kToken) {
    send_text(std::string(R"({"event":"hello","token":")") + std::string(token) + "\"}");
  }
  // The next frame's opcode and payload; opcode -1 on time-out or end.
  std::pair<int, std::string> read_frame(int ms) {
    std::string head = read_n(2, ms);
    if (head.size() < 2) return {-1, {}};
    std::size_t len = static_cast<unsigned char>(head[1]) & 0x7f;
    if (len == 126) {
      std::string ext = read_n(2, ms);
      if (ext.size() < 2) return {-1, {}};
      len = (static_cast<std::size_t>(static_cast<unsigned char>(ext[0])) << 8) | static_cast<unsigned char>(ext[1]);
    }
    return {static_cast<unsigned char>(head[0]) & 0x0f, read_n(len, ms)};
  }
  // True once the server has closed the connection (frames before the end
  // are skipped).
  bool closed_within(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  std::string read_n(std::size_t n, int ms) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) break;
      char c[4096];
      ssize_t got = ::recv(fd_, c, std::min(sizeof c, n - out.size()), 0);
      if (got <= 0) break;
      out.append(c, static_cast<std::size_t>(got));
    }
    return out;
  }
  int fd_;
  bool upgraded_ = false;
};

// The plug-in's connect as it retries it: a connection closed before its
// upgrade (refused at the pool's cap) is tried again, up to `tries` times.
// Gives the connection that was answered "ready", or null; `pushed_out`
// counts connections that were upgraded and then closed before "ready".
std::unique_ptr<Peer> connect_plugin(std::uint16_t port, int tries, int* pushed_out = nullptr) {
  for (int i = 0; i < tries; ++i) {
    auto plugin = std::make_unique<Peer>(port);
    if (!plugin->upgraded()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    plugin->hello();
    if (plugin->read_frame(5000).second == R"({"event":"ready"})") return plugin;
    if (pushed_out) ++*pushed_out;
  }
  return nullptr;
}

ServerOptions hostile_options() {
  ServerOptions o;
  o.idle_sleep = 20ms;
  o.hello_timeout = 600ms;
  o.reply_timeout = 3000ms;
  o.max_queued_bytes = 64 * 1024;
  return o;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

using testkit::LogCapture;

TEST(SocketServerHardening, FloodersAndSilentClientsDoNotShutOutThePlugin) {
  LogCapture logs;
  RecordingEventSink events;
  AppContext app;
  app.events = &events;
  auto server = SocketServerState::start(&app, 0, kToken, hostile_options());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::uint16_t port = (*server)->port();

  // An authenticated client that floods pings and never reads a pong.
  Peer flooder(port);
  ASSERT_TRUE(flooder.upgraded());
  flooder.hello();
  std::atomic<bool> stop{false};
  std::atomic<bool> flooder_cut{false};
  std::thread flood([&] {
    const std::string ping = masked_frame(0x9, std::string(125, 'p'));
    std::string burst;
    for (int i = 0; i < 64; ++i) burst += ping;
    while (!stop.load()) {
      if (!flooder.send_raw(burst)) {
        flooder_cut = true;
        return;
      }
    }
  });
  // One that never says hello, and one that sends an error event before it.
  Peer silent(port);
  Peer early(port);
  ASSERT_TRUE(silent.upgraded());
  ASSERT_TRUE(early.upgraded());
  early.send_text(R"({"event":"error","stage":"forged\nline","error":"x"})");

  // The real plug-in connects meanwhile and is answered within a second.
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  Peer plugin(port);
  ASSERT_TRUE(plugin.upgraded());
  plugin.hello();
  std::pair<int, std::string> ready{-1, {}};
  while (ready.first != 1 && Clock::now() - start < 1s) ready = plugin.read_frame(1000);
  EXPECT_EQ(ready.second, R"({"event":"ready"})");
  EXPECT_LT(Clock::now() - start, 1s);

  // A request to it is sent and answered while the flood goes on.
  std::thread answer([&] {
    auto [op, req] = plugin.read_frame(2000);
    auto j = nlohmann::json::parse(req, nullptr, false);
    if (j.is_object())
      plugin.send_text(nlohmann::json{{"id", j["id"]}, {"ok", true}, {"result", {{"ok", true}}}}.dump());
  });
  std::uint64_t plugin_id = 0;
  ASSERT_TRUE(wait_until([&] { return (*server)->ready_clients().size() >= 1; }, 1s));
  plugin_id = (*server)->ready_clients().back();
  const auto asked = Clock::now();
  auto reply = (*server)->send_plugin_request(plugin_id, "ping_timeline", nlohmann::json::object());
  answer.join();
  EXPECT_TRUE(reply.ok()) << reply.error();
  EXPECT_LT(Clock::now() - asked, 1s);

  // The flooder is dropped once its queue is full; the early talker and the
  // silent client are closed; nothing they sent reached the front end.
  EXPECT_TRUE(wait_until([&] { return flooder_cut.load(); }, 5s));
  stop = true;
  flood.join();
  EXPECT_TRUE(early.closed_within(1000));
  EXPECT_TRUE(silent.closed_within(2000));
  EXPECT_TRUE(events.events_named("davinci-plugin-error").empty());
  EXPECT_TRUE(logs.containing("forged").empty());
  EXPECT_FALSE(logs.containing("not reading").empty());
  EXPECT_EQ((*server)->ready_clients(), std::vector<std::uint64_t>{plugin_id});
}

TEST(SocketServerHardening, ConnectionsPastTheCapAreRefused) {
  constexpr int kSilent = 3000;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < kSilent + 256) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, kSilent + 1024);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < kSilent + 256) GTEST_SKIP() << "the descriptor limit is below " << kSilent + 256;

  ServerOptions o = hostile_options();
  o.max_unauthenticated = 16;
  o.admission_window = 1ms;   // what is asked here is the cap, not the window
  o.handshake_timeout = 20s;  // the silent ones stay until the test closes them
  auto server = SocketServerState::start(nullptr, 0, kToken, o);
  ASSERT_TRUE(server.ok()) << server.error();
  std::vector<int> fds;
  for (int i = 0; i < kSilent; ++i) fds.push_back(connect_to((*server)->port(), true));

  // Past the cap of connections without a token every new one pushes out an
  // older one at once: all but the last few see their end.
  std::vector<bool> ended(fds.size(), false);
  std::size_t refused = 0;
  const auto until = Clock::now() + 10s;
  while (refused < kSilent - o.max_unauthenticated && Clock::now() < until) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    ::poll(p.data(), p.size(), 50);
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (ended[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char c;
      if (::recv(fds[i], &c, 1, MSG_DONTWAIT) <= 0) {
        ended[i] = true;
        ++refused;
      }
    }
  }
  EXPECT_EQ(refused, static_cast<std::size_t>(kSilent) - o.max_unauthenticated);
  for (int fd : fds) ::close(fd);

  // Once they are gone the plug-in gets in.
  EXPECT_NE(connect_plugin((*server)->port(), 1000), nullptr);
}

// 200 connections held open without a token (half of them stuck in their
// handshake, half upgraded and silent) while the plug-in connects: the ones
// past the pool wait in the backlog and push out the pool's members once
// their windows have passed, the pool's own end at their deadlines, so the
// plug-in is in within moments, and the flood keeps no more than its pool
// while the authenticated plug-in stays connected.
TEST(SocketServerHardening, AHeldFloodWithoutTheTokenKeepsThePluginOutNoLongerThanTheDeadlines) {
  const ServerOptions o;  // the shipped pools and deadlines
  auto server = SocketServerState::start(nullptr, 0, kToken, o);
  ASSERT_TRUE(server.ok()) << server.error();
  const std::uint16_t port = (*server)->port();
  std::vector<int> stuck;
  std::vector<std::unique_ptr<Peer>> silent;
  for (int i = 0; i < 100; ++i) {
    stuck.push_back(connect_to(port));
    const std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ::send(stuck.back(), partial.data(), partial.size(), MSG_NOSIGNAL);
    silent.push_back(std::make_unique<Peer>(port));
  }

  const auto began = Clock::now();
  std::unique_ptr<Peer> plugin = connect_plugin(port, 100000);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  ASSERT_NE(plugin, nullptr);
  ::testing::Test::RecordProperty("plugin_connect_ms", static_cast<int>(took.count()));
  std::printf("plug-in connected in %lld ms with 200 connections held without the token\n",
              static_cast<long long>(took.count()));
  ASSERT_TRUE(wait_until([&] { return (*server)->ready_clients().size() == 1; }, 10s));

  // Of the flood, no more than the pool for connections without a token is
  // still open on the server's side.
  std::size_t open = 0;
  // Open until the server's end of file arrives (a close frame before it
  // is read past).
  auto still_open = [](int fd) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  };
  ASSERT_TRUE(wait_until(
      [&] {
        open = 0;
        for (int fd : stuck) open += still_open(fd) ? 1 : 0;
        for (const auto& p : silent) open += still_open(p->fd()) ? 1 : 0;
        return open <= o.max_unauthenticated;
      },
      10s))
      << open << " flood connections still open";
  for (int fd : stuck) ::close(fd);
  EXPECT_EQ((*server)->connection_status().value(), DavinciConnectionStatus::kConnected);
}

// 48 clients that connect, start a handshake, hold it a moment and go,
// over and over, while the plug-in connects 20 times: a connection of the
// plug-in that was let in is never pushed out before its hello (the churn
// may only keep it waiting at the door), and each of the 20 gets in.
TEST(SocketServerHardening, ChurningConnectionsDoNotPushThePluginOutBeforeItsHello) {
  ServerOptions o;  // the shipped pools; deadlines no loaded machine reaches
  o.idle_sleep = 20ms;
  o.handshake_timeout = 30s;
  o.hello_timeout = 30s;
  auto server = SocketServerState::start(nullptr, 0, kToken, o);
  ASSERT_TRUE(server.ok()) << server.error();
  const std::uint16_t port = (*server)->port();
  std::atomic<bool> stop{false};
  std::atomic<long> churned{0};
  std::vector<std::thread> churners;
  for (int i = 0; i < 48; ++i) {
    churners.emplace_back([&] {
      const std::string request =
          "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
      for (int n = 0; n < 200000 && !stop.load(); ++n) {
        const int fd = connect_to(port);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, 20);
        ::close(fd);
        ++churned;
      }
    });
  }
  ASSERT_TRUE(wait_until([&] { return churned.load() > 500; }, 30s));
  int pushed_out = 0;
  int connected = 0;
  for (int i = 0; i < 20; ++i) {
    std::unique_ptr<Peer> plugin = connect_plugin(port, 20000, &pushed_out);
    if (plugin) ++connected;
  }
  stop = true;
  for (auto& t : churners) t.join();
  EXPECT_EQ(pushed_out, 0);
  EXPECT_EQ(connected, 20);
  std::printf("%ld churned connections meanwhile\n", churned.load());
}

// How a flooding connection behaves once connected.
enum class Flood { kRaw, kHandshaken, kMalformedToken, kWrongToken };

// Keeps `count` connections of each kind open to `port` from one thread
// per kind, re-opening each as soon as the server closes it, until `stop`.
class Flooder {
 public:
  Flooder(std::uint16_t port, const std::vector<std::pair<Flood, int>>& kinds) {
    for (auto [kind, count] : kinds) {
      threads_.emplace_back([this, port, kind = kind, count = count] { run(port, kind, count); });
    }
  }
  ~Flooder() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  long reopened() const { return reopened_.load(); }

 private:
  struct Conn {
    int fd = -1;
    std::string seen;
    bool said_hello = false;
  };
  void open(std::uint16_t port, Flood kind, Conn& c) {
    c = Conn{connect_to(port)};
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    if (kind == Flood::kRaw) return;
    const std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    (void)::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL);
  }
  void run(std::uint16_t port, Flood kind, int count) {
    std::vector<Conn> conns(static_cast<std::size_t>(count));
    for (Conn& c : conns) open(port, kind, c);
    std::vector<pollfd> p(conns.size());
    while (!stop_.load()) {
      for (std::size_t i = 0; i < conns.size(); ++i) p[i] = {conns[i].fd, POLLIN, 0};
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < conns.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Conn& c = conns[i];
        char buf[4096];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
          if (c.said_hello || c.seen.size() > 4096) continue;
          c.seen.append(buf, static_cast<std::size_t>(n));
          if ((kind == Flood::kMalformedToken || kind == Flood::kWrongToken) &&
              c.seen.find("\r\n\r\n") != std::string::npos) {
            // A token of the wrong form, and one of the right form (64
            // lowercase hexadecimal digits) that is not the token.
            const std::string token = kind == Flood::kMalformedToken ? "guess" : std::string(64, 'a');
            const std::string frame = masked_frame(0x1, R"({"event":"hello","token":")" + token + "\"}");
            (void)::send(c.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
            c.said_hello = true;
          }
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        ::close(c.fd);
        open(port, kind, c);
        ++reopened_;
      }
    }
    for (Conn& c : conns) ::close(c.fd);
  }
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::vector<std::thread> threads_;
};

// A plug-in that is already connected, and answers each request it reads
// until the test ends.
struct AnsweringPlugin {
  explicit AnsweringPlugin(std::uint16_t port) : peer(port) {
    peer.hello();
    ready = peer.read_frame(10000).second == R"({"event":"ready"})";
    answers = std::thread([this] {
      while (!stop.load()) {
        auto [op, req] = peer.read_frame(100);
        auto j = nlohmann::json::parse(req, nullptr, false);
        if (op == 1 && j.is_object() && j.contains("id")) {
          peer.send_text(nlohmann::json{{"id", j["id"]}, {"ok", true}, {"result", {{"ok", true}}}}.dump());
        }
      }
    });
  }
  ~AnsweringPlugin() {
    stop = true;
    answers.join();
  }
  Peer peer;
  bool ready = false;
  std::atomic<bool> stop{false};
  std::thread answers;
};

// Local programs hold the pool of connections without the token and
// re-open every connection the moment the server closes it, while the
// plug-in connects once a second, 20 times, with the shipped pools and
// windows: it gets in each time (behind the connections that came before
// it, never pushed out), a plug-in with a wrong token never does, the
// plug-in connected before the flood stays and its requests are answered.
TEST(SocketServerHardening, AFloodThatReopensAtOnceDoesNotLockThePluginOut) {
  struct Row {
    const char* name;
    std::vector<std::pair<Flood, int>> flood;
  };
  const Row rows[] = {
      {"64 raw and 64 handshaken", {{Flood::kRaw, 64}, {Flood::kHandshaken, 64}}},
      {"hellos with a token of the wrong and of the right form",
       {{Flood::kRaw, 32}, {Flood::kMalformedToken, 48}, {Flood::kWrongToken, 48}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ServerOptions o;
    auto server = SocketServerState::start(nullptr, 0, kToken, o);
    ASSERT_TRUE(server.ok()) << server.error();
    const std::uint16_t port = (*server)->port();
    AnsweringPlugin resident(port);
    ASSERT_TRUE(resident.ready);
    const std::uint64_t resident_id = (*server)->ready_clients().front();

    Flooder flood(port, row.flood);
    ASSERT_TRUE(wait_until([&] { return flood.reopened() > 256; }, 30s)) << "the flood never churned";

    int connected = 0;
    for (int i = 0; i < 20; ++i) {
      const auto began = Clock::now();
      // Waits are generous: a loaded machine may keep the plug-in in the
      // backlog behind the flood for a while, which is no lock-out.
      Peer plugin(port, 15000);
      if (plugin.upgraded()) {
        plugin.hello();
        std::pair<int, std::string> reply = plugin.read_frame(15000);
        if (reply.second == R"({"event":"ready"})") ++connected;
      }
      if (i % 5 == 0) {
        // A wrong token under the flood is still refused.
        Peer stranger(port, 15000);
        if (stranger.upgraded()) {
          stranger.hello(std::string(64, 'b'));
          EXPECT_NE(stranger.read_frame(15000).second, R"({"event":"ready"})");
        }
      }
      // The server's other work goes on meanwhile.
      auto reply = (*server)->send_plugin_request(resident_id, "ping_timeline", nlohmann::json::object());
      EXPECT_TRUE(reply.ok()) << reply.error();
      std::this_thread::sleep_until(began + 1s);
    }
    std::printf("%s: the plug-in connected %d of 20 times; %ld flood connections re-opened\n", row.name, connected,
                flood.reopened());
    EXPECT_GE(connected, 19);
    flood.stop();
    const auto ready = (*server)->ready_clients();
    EXPECT_NE(std::find(ready.begin(), ready.end(), resident_id), ready.end()) << "the resident plug-in was dropped";
  }
}

// A plug-in with the right token past the cap of authenticated connections
// reads the cap as the close reason, not a refused token.
TEST(SocketServerHardening, AHelloPastTheCapIsToldTheCap) {
  ServerOptions o = hostile_options();
  o.max_connections = 1;
  auto server = SocketServerState::start(nullptr, 0, kToken, o);
  ASSERT_TRUE(server.ok()) << server.error();
  Peer first((*server)->port());
  first.hello();
  ASSERT_EQ(first.read_frame(2000).second, R"({"event":"ready"})");
  Peer second((*server)->port());
  ASSERT_TRUE(second.upgraded());
  second.hello();
  const auto [op, payload] = second.read_frame(2000);
  EXPECT_EQ(op, 8);
  ASSERT_GE(payload.size(), 2u);
  EXPECT_EQ(payload.substr(2), "too many connections");
  EXPECT_EQ((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]), 1008);
}

// The server never runs without a token, and a token it cannot make or
// read is an error that names the reason.
TEST(SocketServerHardening, NoTokenNoServer) {
  auto server = SocketServerState::start(nullptr, 0, "", ServerOptions{});
  ASSERT_FALSE(server.ok());
  EXPECT_NE(server.error().find("the plug-in token is missing"), std::string::npos) << server.error();

  testkit::TempDir tmp;
  testkit::write_file(tmp.path() / "not-a-folder", "x");
  auto made = ensure_plugin_token(tmp.path() / "not-a-folder");
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().find("Cannot create or read the plug-in token"), std::string::npos) << made.error();
  // A link where the token file belongs is not followed.
  std::filesystem::create_symlink(tmp.path() / "elsewhere", tmp.path() / std::string(kTokenFileName));
  made = ensure_plugin_token(tmp.path());
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().find("it is not a regular file"), std::string::npos) << made.error();
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "elsewhere"));
}

// An authenticated plug-in that sends messages nested 100,000 levels deep
// (as a reply, as an error report's result, and bare): the application
// keeps running, and the plug-in's next request is answered.
TEST(SocketServerHardening, DeeplyNestedMessagesDoNotTakeTheServerDown) {
  RecordingEventSink events;
  AppContext app;
  app.events = &events;
  auto server = SocketServerState::start(&app, 0, kToken, hostile_options());
  ASSERT_TRUE(server.ok()) << server.error();
  Peer plugin((*server)->port());
  ASSERT_TRUE(plugin.upgraded());
  plugin.hello();
  ASSERT_EQ(plugin.read_frame(2000).second, R"({"event":"ready"})");
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  ASSERT_TRUE(plugin.send_text(deep));
  ASSERT_TRUE(plugin.send_text(R"({"event":"error","stage":"s","error":"e","result":)" + deep + "}"));
  ASSERT_TRUE(plugin.send_text(R"({"id":1,"ok":true,"result":)" + deep + "}"));
  std::thread answer([&] {
    auto [op, req] = plugin.read_frame(5000);
    auto j = nlohmann::json::parse(req, nullptr, false);
    if (j.is_object()) plugin.send_text(nlohmann::json{{"id", j["id"]}, {"ok", true}, {"result", {{"ok", true}}}}.dump());
  });
  ASSERT_TRUE(wait_until([&] { return (*server)->ready_clients().size() == 1; }, 5s));
  auto reply = (*server)->send_plugin_request((*server)->ready_clients().front(), "ping", nlohmann::json::object());
  answer.join();
  EXPECT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(events.events_named("davinci-plugin-error").empty());
}

TEST(SocketServerHardening, PeerTextsAreLoggedWithControlCharactersEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"two\nlines\r", "two\\nlines\\r"},
      {std::string("nul\0esc\x1b del\x7f tab\t", 18), "nul\\x00esc\\x1b del\\x7f tab\\t"},
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable_peer_text(c.in), c.out);

  LogCapture logs;
  auto server = SocketServerState::start(nullptr, 0, kToken, hostile_options());
  ASSERT_TRUE(server.ok()) << server.error();
  Peer plugin((*server)->port());
  plugin.hello();
  ASSERT_EQ(plugin.read_frame(1000).second, R"({"event":"ready"})");
  plugin.send_text(R"({"event":"error","stage":"insert\n2026-12-16 forged line","error":"bad\u001b[2J"})");
  ASSERT_TRUE(wait_until([&] { return !logs.containing("DaVinci plugin command failed").empty(); }, 2s));
  const auto lines = logs.containing("DaVinci plugin command failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("stage=insert\\n2026-12-16 forged line"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("error=bad\\x1b[2J"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1);
}

}  // namespace
}  // namespace brelvo::server
