/*
 * Runs the plug-in socket server in-process on a port the system picks and talks to it over real
 * loopback TCP, so handshake, token check, requests and events are tested end to end. `Client`
 * upgrades the connection in its constructor; the tests then exchange JSON text frames with it and
 * look for the outcome in a `RecordingEventSink` reached through the `AppContext`. Events may be
 * recorded later than a frame is read, so tests wait for them before they count. The remaining
 * tests call the port parser, the token file and the message functions directly, without a client.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/app_context.hpp"
#include "core/server/socket_server.hpp"
#include "core/server/websocket.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::server {
namespace {

// A loopback WebSocket client: masked frames out, one frame in.
class Client {
 public:
  // `extra_headers` goes before the final line break, so it must end in "\r\n" itself for the
  // request to be complete. The constructor returns once the response headers have arrived, or
  // after three seconds without a byte.
  explicit Client(std::uint16_t port, const std::string& extra_headers = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
        extra_headers + "\r\n";
    ::send(fd_, req.data(), req.size(), 0);
    // Holds the whole header block, not just its first line, which lets a test search it for the
    // accept header.
    status_line_ = read_until("\r\n\r\n");
  }
  ~Client() { ::close(fd_); }
  const std::string& response() const { return status_line_; }
  // Builds one final text frame (0x81), masked as the protocol demands of clients. The length goes
  // in the low seven bits of the second byte, so `text` may have at most 125 bytes: the 61-byte
  // hello gives 0x80 | 61 = 0xBD.
  void send_text(const std::string& text) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    f.push_back(static_cast<char>(0x80 | text.size()));
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) f.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    ::send(fd_, f.data(), f.size(), 0);
  }
  // The next frame's opcode and payload; opcode -1 on time-out or close.
  std::pair<int, std::string> read_frame(int ms = 3000) {
    std::string head = read_n(2, ms);
    if (head.size() < 2) return {-1, {}};
    std::size_t len = static_cast<unsigned char>(head[1]) & 0x7f;
    if (len == 126) {
      std::string ext = read_n(2, ms);
      len = (static_cast<unsigned char>(ext[0]) << 8) | static_cast<unsigned char>(ext[1]);
    }
    return {static_cast<unsigned char>(head[0]) & 0x0f, read_n(len, ms)};
  }

 private:
  // Returns fewer than `n` bytes on a time-out, a close or an error. `ms` limits each wait for
  // data, not the whole read.
  std::string read_n(std::size_t n, int ms) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) break;
      char c[4096];
      // Asks for no more than is still missing, so the start of a following frame stays in the
      // socket for the next call.
      ssize_t got = ::recv(fd_, c, std::min(sizeof c, n - out.size()), 0);
      if (got <= 0) break;
      out.append(c, static_cast<std::size_t>(got));
    }
    return out;
  }
  std::string read_until(const std::string& end) {
    std::string out;
    while (out.find(end) == std::string::npos) {
      // One byte at a time: a larger read could swallow a frame sent right behind the headers.
      std::string c = read_n(1, 3000);
      if (c.empty()) break;
      out += c;
    }
    return out;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string status_line_;
};

ServerOptions fast() {
  ServerOptions o;
  o.idle_sleep = std::chrono::milliseconds(5);
  o.reply_timeout = std::chrono::milliseconds(2000);
  return o;
}

void wait_for(const std::function<bool()>& done) { testkit::wait_until(done); }

TEST(SocketServer, ClientWithTheTokenGetsReadyAndConnects) {
  // The sink and the context are declared before the server so that they are destroyed after it.
  RecordingEventSink events;
  AppContext app;
  app.events = &events;
  auto server = SocketServerState::start(&app, 0, "secret-token-0123456789abcdef0123", fast());
  ASSERT_TRUE(server.ok()) << server.error();
  Client c((*server)->port());
  EXPECT_TRUE(c.response().starts_with("HTTP/1.1 101")) << c.response();
  // The accept value is derived from the fixed key in the client's request, so it is a constant
  // here.
  EXPECT_NE(c.response().find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  c.send_text(R"({"event":"hello","token":"secret-token-0123456789abcdef0123"})");
  auto [op, text] = c.read_frame();
  EXPECT_EQ(op, 1);
  EXPECT_EQ(text, R"({"event":"ready"})");
  wait_for([&] { return !events.events_named("davinci-plugin-connection").empty(); });
  EXPECT_EQ((*server)->connection_status().value(), DavinciConnectionStatus::kConnected);
  // A repeated hello is answered with ready again but must not record a second connection event.
  c.send_text(R"({"event":"hello","token":"secret-token-0123456789abcdef0123"})");
  EXPECT_EQ(c.read_frame().second, R"({"event":"ready"})");
  ASSERT_EQ(events.events_named("davinci-plugin-connection").size(), 1u);

  // A request answered by the plug-in.
  std::thread plugin([&] {
    auto [rop, req] = c.read_frame();
    auto j = nlohmann::json::parse(req);
    c.send_text(nlohmann::json{{"id", j["id"]}, {"ok", true}, {"result", {{"ok", true}, {"n", 1}}}}.dump());
  });
  auto reply = (*server)->send_plugin_request((*server)->ready_clients().at(0), "import_subtitles", {{"a", 1}});
  plugin.join();
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The caller gets the inner `result` object, without the `id` and `ok` around it.
  EXPECT_EQ((*reply)["n"], 1);

  c.send_text(R"({"event":"error","stage":"insert","error":"boom","id":7})");
  wait_for([&] { return !events.events_named("davinci-plugin-error").empty(); });
  auto errs = events.events_named("davinci-plugin-error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].payload["id"], 7);
  // The message named no `app`; the payload still has the key, as null.
  EXPECT_TRUE(errs[0].payload["app"].is_null());

  c.send_text(R"({"event":"goodbye"})");
  wait_for([&] { return events.events_named("davinci-plugin-connection").size() == 2; });
  EXPECT_EQ(events.events_named("davinci-plugin-connection")[1].payload["status"], "disconnected");
}

TEST(SocketServer, ClientsWithoutTheTokenOrFromBrowsersAreRefused) {
  RecordingEventSink events;
  AppContext app;
  app.events = &events;
  auto server = SocketServerState::start(&app, 0, "secret-token-0123456789abcdef0123", fast());
  ASSERT_TRUE(server.ok());
  {
    Client c((*server)->port());
    c.send_text(R"({"event":"hello"})");
    auto [op, text] = c.read_frame();
    // A hello without a token gets a close frame in place of ready.
    EXPECT_EQ(op, 8);  // close
    c.send_text(R"({"event":"hello","token":"wrong"})");
  }
  {
    // Browsers add an Origin header to WebSocket requests; its presence is refused in the
    // handshake, before any token is sent.
    Client c((*server)->port(), "Origin: https://evil.example\r\n");
    EXPECT_TRUE(c.response().starts_with("HTTP/1.1 403")) << c.response();
  }
  // A silent client does not stall the others.
  Client silent_tcp((*server)->port(), "X-Slow: ");  // never finishes its headers properly
  // The silent client's request ends in "X-Slow: " and a single line break, so the blank line that
  // closes the headers never comes. Its socket stays open while this client is served.
  Client ok((*server)->port());
  ok.send_text(R"({"event":"hello","token":"secret-token-0123456789abcdef0123"})");
  EXPECT_EQ(ok.read_frame().second, R"({"event":"ready"})");
  wait_for([&] { return !events.events_named("davinci-plugin-connection").empty(); });
  EXPECT_EQ(events.events_named("davinci-plugin-connection").size(), 1u);
  auto broadcast = (*server)->require_connected_client("{}", 5);
  ASSERT_TRUE(broadcast.ok());
  // Counts just the client that said hello with the token, not the silent one; the clip count is
  // the number passed in.
  EXPECT_EQ(broadcast->client_count, 1u);
  EXPECT_EQ(broadcast->clip_count, 5u);
}

TEST(SocketServer, PortParsingAndBusyPort) {
  for (const char* good : {" 9797 ", "+9797", "09797"}) EXPECT_EQ(parse_socket_port(good).value(), 9797) << good;
  // One sign and surrounding spaces are accepted above, but not two signs, trailing letters or a
  // bare sign. The message quotes the input as it was given.
  for (const char* bad : {"0", "65536", "-1", "++1", "97a7", "", "+"}) {
    auto r = parse_socket_port(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), std::string("SOCKET_PORT must be a valid port from 1 to 65535; received ") + bad);
  }
  auto first = SocketServerState::start(nullptr, 0, "t", fast());
  ASSERT_TRUE(first.ok());
  // Asks for the port that `first` still holds, so listening must fail.
  auto second = SocketServerState::start(nullptr, (*first)->port(), "t", fast());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find("Failed to listen for the DaVinci plugin on port " + std::to_string((*first)->port())),
            std::string::npos);
  EXPECT_FALSE((*first)->require_connected_client("{}", 1).ok());
}

TEST(SocketServer, TokenFileIsMadeOnceAndKept) {
  testkit::TempDir tmp;
  auto a = ensure_plugin_token(tmp.path());
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(ensure_plugin_token(tmp.path()).value(), *a);
}

TEST(PluginProtocol, ErrorEventsNeedStageAndError) {
  EXPECT_FALSE(parse_plugin_error_event(nlohmann::json::parse(R"({"event":"error","error":"x"})")).has_value());
  EXPECT_FALSE(parse_plugin_error_event(nlohmann::json::parse(R"({"event":"error","stage":"s"})")).has_value());
  // 4294967296 is 2^32, one more than 32 bits hold: the whole event is refused, not just its id.
  EXPECT_FALSE(
      parse_plugin_error_event(nlohmann::json::parse(R"({"event":"error","stage":"s","error":"e","id":4294967296})"))
          .has_value());
  auto e = parse_plugin_error_event(nlohmann::json::parse(R"({"event":"error","stage":"s","error":"e"})"));
  ASSERT_TRUE(e.has_value());
  // Compared as text, so the order of the keys counts too, and absent optional fields must appear
  // as null.
  EXPECT_EQ(
      to_json(*e).dump(),
      R"({"event":"error","app":null,"stage":"s","id":null,"method":null,"error":"e","timestamp":null,"result":null})");
  EXPECT_EQ(request_message(3, "create_timeline", {{"name", "t"}}),
            R"({"id":3,"method":"create_timeline","params":{"name":"t"}})");
}

}  // namespace
}  // namespace brelvo::server
