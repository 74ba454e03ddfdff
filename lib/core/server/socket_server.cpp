#include "core/server/socket_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <list>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/dir_handle.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/server/websocket.hpp"
#include "env/app_env.hpp"
#include "locales/locales.hpp"

namespace brelvo::server {
namespace {

constexpr log::Target kLog{"brelvo::server"};
using Clock = std::chrono::steady_clock;

std::string msg(std::string_view key) { return locales::message(key); }
std::string msg(std::string_view key, const locales::Args& args) { return locales::message_with_args(key, args); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::uint32_t> as_u32(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= 0xffffffffull) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 0xffffffffll) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view connection_status_text(DavinciConnectionStatus s) {
  return s == DavinciConnectionStatus::kConnected ? "connected" : "disconnected";
}

nlohmann::ordered_json to_json(const SocketSendResult& r) {
  nlohmann::ordered_json j;
  j["clientCount"] = r.client_count;
  j["clipCount"] = r.clip_count;
  return j;
}

std::optional<DavinciPluginErrorEvent> parse_plugin_error_event(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  DavinciPluginErrorEvent e;
  auto text = [&](const char* key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto opt_text = [&](const char* key, std::optional<std::string>& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("event", e.event) || !text("stage", e.stage) || !text("error", e.error)) return std::nullopt;
  if (!opt_text("app", e.app) || !opt_text("method", e.method) || !opt_text("timestamp", e.timestamp)) {
    return std::nullopt;
  }
  if (auto it = v.find("id"); it != v.end() && !it->is_null()) {
    e.id = as_u32(*it);
    if (!e.id) return std::nullopt;
  }
  if (auto it = v.find("result"); it != v.end() && !it->is_null()) e.result = *it;
  return e;
}

DavinciPluginErrorEvent shown_plugin_error_event(DavinciPluginErrorEvent e) {
  for (std::string* t : {&e.event, &e.stage, &e.error}) *t = text::outside_text(*t);
  for (std::optional<std::string>* t : {&e.app, &e.method, &e.timestamp})
    if (*t) **t = text::outside_text(**t);
  return e;
}

nlohmann::ordered_json to_json(const DavinciPluginErrorEvent& e) {
  nlohmann::ordered_json j;
  j["event"] = e.event;
  j["app"] = opt(e.app);
  j["stage"] = e.stage;
  j["id"] = opt(e.id);
  j["method"] = opt(e.method);
  j["error"] = e.error;
  j["timestamp"] = opt(e.timestamp);
  j["result"] = e.result ? nlohmann::ordered_json::parse(e.result->dump()) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string request_message(std::uint32_t id, std::string_view method, const nlohmann::json& params) {
  std::string out;
  out.reserve(128);
  out += "{\"id\":" + std::to_string(id) + ",\"method\":" + json::to_string(json::Value(std::string(method))) +
         ",\"params\":" + json::to_string(params) + "}";
  return out;
}

namespace {

// What the token writer makes: 64 lowercase hexadecimal digits.
constexpr std::size_t kTokenChars = 64;

bool well_formed_token(std::string_view t) {
  return t.size() == kTokenChars &&
         std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Result<std::string> ensure_plugin_token(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kTokenFileName;
  auto failed = [&](const std::string& why) {
    return Error{msg("socket.error.token_failed", {{"path", path.string()}, {"error", why}})};
  };
  // Opened without following a link and without waiting on a FIFO's writer;
  // what was opened is then checked, so nothing swapped in between the
  // check and the read is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    files::UniqueFd file(fd);  // closed on every path
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return failed(msg("socket.error.token_not_regular"));
    // Room for the token and a line end; a longer file is not a token.
    char buf[kTokenChars + 3];
    std::size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(std::strerror(errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    std::string_view t(buf, got);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
    const bool private_file = (st.st_mode & 077) == 0 && st.st_uid == ::geteuid();
    if (private_file && well_formed_token(t)) return std::string(t);
    // A token others could read is known to them, and a malformed one was
    // never written here: a new one replaces it.
    kLog.warn("The plug-in token {} is {}; a new token replaces it", path.string(),
              private_file ? "malformed" : "readable by others");
  } else if (errno == ELOOP || errno == ENXIO) {
    // A link (never followed) or a socket or device at the token's name.
    return failed(msg("socket.error.token_not_regular"));
  } else if (errno != ENOENT) {
    return failed(std::strerror(errno));
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failed(ec.message());
  unsigned char bytes[kTokenChars / 2];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return failed(std::strerror(errno));
  std::string token;
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  // Private from its first byte: the file never exists with wider bits.
  if (auto failure = files::replace_file(path, token, 0600)) return failed(failure->message);
  return token;
}

Result<std::uint16_t> parse_socket_port(std::string_view value) {
  auto invalid = [&] { return Error{msg("socket.error.port_invalid", {{"value", std::string(value)}})}; };
  std::string_view t = value;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return invalid();
  std::uint32_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return invalid();
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return invalid();
  }
  if (n == 0) return invalid();
  return static_cast<std::uint16_t>(n);
}

std::string printable_peer_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

struct PluginClient {
  PluginClient(WsConnection c, std::uint64_t i, Clock::time_point at, Clock::time_point hello_by)
      : conn(std::move(c)), id(i), accepted(at), hello_deadline(hello_by) {}
  WsConnection conn;
  std::unordered_map<std::uint32_t, std::shared_ptr<std::promise<nlohmann::json>>> pending;
  std::uint64_t id;
  bool ready = false;
  Clock::time_point accepted;
  Clock::time_point hello_deadline;
};

struct SocketServerState::Shared {
  const AppContext* app = nullptr;
  std::string token;
  ServerOptions options;
  std::mutex mu;
  std::list<PluginClient> clients;
  std::atomic<bool> shutdown{false};
  Socket wake;  // an eventfd: queued output or shutdown ends the listener's wait

  void emit_status(DavinciConnectionStatus s) const {
    if (app) app->emit(kConnectionEvent, nlohmann::json{{"status", std::string(connection_status_text(s))}});
  }
  void wake_listener() const {
    const std::uint64_t one = 1;
    (void)!::write(wake.fd(), &one, sizeof one);
  }
};

namespace {

// How many messages of one client are read per cycle before the others get
// their turn.
constexpr int kMessagesPerPoll = 256;
// How many waiting connections are taken per cycle.
constexpr int kAcceptsPerCycle = 256;

// The close reasons a refused client reads.
constexpr std::string_view kCloseUnauthorized = "unauthorized";
constexpr std::string_view kCloseTooMany = "too many connections";

// Closes a client that broke the rules or came past the cap; true (remove
// it).
bool refuse_client(SocketServerState::Shared& s, PluginClient& client, std::string_view why,
                   std::string_view reason = kCloseUnauthorized) {
  kLog.warn("DaVinci plugin connection {} refused: {}", client.id, why);
  client.conn.send_close(1008, reason);
  if (client.ready) s.emit_status(DavinciConnectionStatus::kDisconnected);
  return true;
}

// One text message of a client; true asks for the client's removal.
bool handle_plugin_message(SocketServerState::Shared& s, PluginClient& client, const std::string& text) {
  // The application's reader, which refuses nesting past its depth limit:
  // a deeply nested message must not take the stack with it.
  Result<json::Value> parsed = json::parse(text);
  nlohmann::json v = parsed ? std::move(*parsed) : nlohmann::json();
  const bool object = parsed && v.is_object();
  if (!client.ready) {
    // Before a valid "hello" nothing else is listened to.
    auto ev = object ? v.find("event") : v.end();
    if (!object || ev == v.end() || !ev->is_string() || ev->get<std::string>() != "hello") {
      return refuse_client(s, client, "a message before hello");
    }
  }
  if (!object) return false;
  if (!v.contains("event") && v.contains("ok")) {
    auto id_it = v.find("id");
    if (id_it == v.end()) return false;
    auto id = as_u32(*id_it);
    if (!id) return false;
    auto it = client.pending.find(*id);
    if (it == client.pending.end()) return false;
    auto promise = std::move(it->second);
    client.pending.erase(it);
    try {
      promise->set_value(std::move(v));
    } catch (const std::future_error&) {
    }
    return false;
  }
  auto ev = v.find("event");
  if (ev == v.end() || !ev->is_string()) return false;
  const std::string name = ev->get<std::string>();
  if (name == "hello") {
    auto tok = v.find("token");
    if (s.token.empty() || tok == v.end() || !tok->is_string() ||
        !constant_time_equal(tok->get<std::string>(), s.token)) {
      return refuse_client(s, client, "missing or wrong token");
    }
    if (!client.ready) {
      std::size_t ready = 0;
      for (const PluginClient& c : s.clients) ready += c.ready ? 1 : 0;
      if (ready >= s.options.max_connections) {
        return refuse_client(s, client, fmt::format("{} plug-in connections are open already", ready), kCloseTooMany);
      }
    }
    if (!client.conn.send_text(kReadyMessage)) return true;
    if (!client.ready) {
      client.ready = true;
      s.emit_status(DavinciConnectionStatus::kConnected);
    }
    return false;
  }
  if (name == "goodbye") {
    if (client.ready) s.emit_status(DavinciConnectionStatus::kDisconnected);
    return true;
  }
  if (name == "error") {
    auto e = parse_plugin_error_event(v);
    if (!e) return false;
    kLog.error("DaVinci plugin command failed: stage={}, id={}, method={}, error={}, result={}",
               printable_peer_text(e->stage), e->id ? fmt::format("Some({})", *e->id) : "None",
               e->method ? fmt::format("Some({:?})", *e->method) : "None", printable_peer_text(e->error),
               e->result ? fmt::format("Some({})", json::to_string(*e->result)) : "None");
    if (s.app) s.app->emit(kErrorEvent, nlohmann::json::parse(json::to_string(to_json(shown_plugin_error_event(*e)))));
  }
  return false;
}

// Reads what a client has sent (a bounded number of messages), then sends
// what is queued for it; true asks for removal.
bool poll_client(SocketServerState::Shared& s, PluginClient& client, Clock::time_point now) {
  auto ended = [&](std::string_view why) {
    kLog.debug("DaVinci plugin connection {} ended: {}", client.id, why);
    if (client.ready) s.emit_status(DavinciConnectionStatus::kDisconnected);
    return true;
  };
  for (int n = 0; n < kMessagesPerPoll; ++n) {
    WsMessage m = client.conn.read();
    bool stop = false;
    switch (m.kind) {
      case WsMessage::Kind::kText:
        if (handle_plugin_message(s, client, m.data)) return true;
        break;
      case WsMessage::Kind::kPing:
        if (!client.ready) return refuse_client(s, client, "a ping before hello");
        (void)client.conn.send_pong(m.data);  // a full queue shows as broken below
        break;
      case WsMessage::Kind::kBinary:
      case WsMessage::Kind::kPong:
        if (!client.ready) return refuse_client(s, client, "a message before hello");
        break;
      case WsMessage::Kind::kNone:
        stop = true;
        break;
      case WsMessage::Kind::kClose:
        return ended("close message");
      case WsMessage::Kind::kError:
        return ended(m.data);
    }
    if (stop || client.conn.broken()) break;
  }
  if (!client.ready && now >= client.hello_deadline) {
    kLog.warn("DaVinci plugin connection {} closed: no hello within {} ms", client.id, s.options.hello_timeout.count());
    client.conn.send_close(1008, "hello timeout");
    return true;
  }
  client.conn.flush();
  if (client.conn.broken()) {
    kLog.warn("DaVinci plugin connection {} dropped: {}", client.id, client.conn.broken_reason());
    if (client.ready) s.emit_status(DavinciConnectionStatus::kDisconnected);
    return true;
  }
  return false;
}

struct IncomingConnection {
  PendingHandshake handshake;
  Clock::time_point accepted;
};

// When a member of the pool of connections without the token may be pushed
// out for a newcomer: once its guaranteed window has passed (or its hello
// deadline, when that comes first).
Clock::time_point evictable_at(const ServerOptions& o, Clock::time_point accepted) {
  return accepted + std::min(o.admission_window, o.hello_timeout);
}

// The time the oldest member of the pool (a handshake or a client waiting
// for its hello) may be pushed out; nullopt for an empty pool.
std::optional<Clock::time_point> oldest_evictable_at(const SocketServerState::Shared& s,
                                                     const std::vector<IncomingConnection>& handshakes) {
  std::optional<Clock::time_point> oldest;
  if (!handshakes.empty()) oldest = handshakes.front().accepted;
  for (const PluginClient& c : s.clients) {
    if (!c.ready && (!oldest || c.accepted < *oldest)) oldest = c.accepted;
  }
  if (oldest) oldest = evictable_at(s.options, *oldest);
  return oldest;
}

// Makes room in the pool of connections without the token by closing its
// oldest member whose guaranteed window has passed (a handshake or a client
// waiting for its hello); false when every member is still inside it.
bool evict_expired(SocketServerState::Shared& s, std::vector<IncomingConnection>& handshakes, Clock::time_point now) {
  std::lock_guard lock(s.mu);
  auto oldest_client = std::find_if(s.clients.begin(), s.clients.end(), [](const PluginClient& c) { return !c.ready; });
  for (auto it = oldest_client; it != s.clients.end(); ++it) {
    if (!it->ready && it->accepted < oldest_client->accepted) oldest_client = it;
  }
  const bool handshake_older = !handshakes.empty() && (oldest_client == s.clients.end() ||
                                                       handshakes.front().accepted <= oldest_client->accepted);
  if (handshake_older) {
    if (evictable_at(s.options, handshakes.front().accepted) > now) return false;
    handshakes.erase(handshakes.begin());
    return true;
  }
  if (oldest_client == s.clients.end() || evictable_at(s.options, oldest_client->accepted) > now) return false;
  oldest_client->conn.send_close(1008, kCloseTooMany);
  oldest_client->conn.flush();
  s.clients.erase(oldest_client);
  return true;
}

void run_socket_server(Socket listener, std::shared_ptr<SocketServerState::Shared> s) {
  std::vector<IncomingConnection> handshakes;
  std::vector<pollfd> fds;
  std::uint64_t next_client_id = 1;
  std::uint64_t pushed_out = 0;
  while (!s->shutdown.load(std::memory_order_acquire)) {
    // Wait for a connection, a message, room for queued output or a wake-up;
    // deadlines are looked at at least every `idle_sleep`.
    fds.clear();
    fds.push_back({s->wake.fd(), POLLIN, 0});
    for (IncomingConnection& in : handshakes) fds.push_back({in.handshake.fd(), POLLIN, 0});
    std::size_t waiting_hello = 0;
    std::optional<Clock::time_point> room_at;
    {
      std::lock_guard lock(s->mu);
      for (const PluginClient& c : s->clients) {
        waiting_hello += c.ready ? 0 : 1;
        fds.push_back({c.conn.fd(), static_cast<short>(POLLIN | (c.conn.wants_write() ? POLLOUT : 0)), 0});
      }
      if (handshakes.size() + waiting_hello >= s->options.max_unauthenticated) {
        room_at = oldest_evictable_at(*s, handshakes);
      }
    }
    // A full pool leaves newcomers waiting in the listener's backlog (in the
    // order they came) until its oldest member's window has passed, rather
    // than closing them: whoever re-opens fastest cannot hold the pool, and
    // the plug-in is let in after those before it.
    auto wait = s->options.idle_sleep;
    if (!room_at || *room_at <= Clock::now()) {
      fds.push_back({listener.fd(), POLLIN, 0});
    } else {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*room_at - Clock::now()));
    }
    (void)::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
    std::uint64_t drained = 0;
    while (::read(s->wake.fd(), &drained, sizeof drained) > 0) {
    }
    if (s->shutdown.load(std::memory_order_acquire)) break;

    auto now = Clock::now();
    // Connections that have not shown the token share a bounded pool. Each
    // newcomer has a guaranteed window (`admission_window`) for its
    // handshake and hello; past the pool's size a newcomer is taken only
    // when the oldest member's window has passed, and that member makes
    // room. So the plug-in, which says hello within moments of its
    // connect, is never pushed out before it, and an authenticated client
    // never gives way to a newcomer.
    std::size_t unauthenticated = handshakes.size() + waiting_hello;
    for (int n = 0; n < kAcceptsPerCycle; ++n) {
      const bool full = unauthenticated >= s->options.max_unauthenticated;
      if (full) {
        std::lock_guard lock(s->mu);
        const auto at = oldest_evictable_at(*s, handshakes);
        if (!at || *at > now) break;
      }
      int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      if (full && evict_expired(*s, handshakes, now)) {
        --unauthenticated;
        ++pushed_out;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      handshakes.push_back({PendingHandshake(Socket(fd), now + s->options.handshake_timeout), now});
      ++unauthenticated;
    }
    if (pushed_out > 0) {
      kLog.warn("DaVinci plugin connections pushed out: {} past the limit of {} waiting for their token", pushed_out,
                s->options.max_unauthenticated);
      pushed_out = 0;
    }
    // Handshakes advance a little each cycle, so a silent client never
    // holds up the others.
    for (auto it = handshakes.begin(); it != handshakes.end();) {
      PendingHandshake::State st = it->handshake.advance(now);
      if (st == PendingHandshake::State::kReading) {
        ++it;
        continue;
      }
      if (st == PendingHandshake::State::kDone) {
        std::lock_guard lock(s->mu);
        s->clients.emplace_back(WsConnection(it->handshake.take_socket(), s->options.max_queued_bytes),
                                next_client_id++, it->accepted, it->accepted + s->options.hello_timeout);
      } else {
        kLog.debug("DaVinci plugin handshake abandoned: {}", it->handshake.failure());
      }
      it = handshakes.erase(it);
    }
    {
      std::lock_guard lock(s->mu);
      for (auto it = s->clients.begin(); it != s->clients.end();) {
        if (poll_client(*s, *it, now))
          it = s->clients.erase(it);
        else
          ++it;
      }
    }
  }
}

}  // namespace

Result<std::shared_ptr<SocketServerState>> SocketServerState::start_from_env(const AppContext* app, std::string token,
                                                                             ServerOptions options) {
  BRELVO_TRY(std::optional<std::string> value, app_env::get_env_value("SOCKET_PORT"));
  if (!value) return Error{msg("socket.error.port_missing")};
  BRELVO_TRY(std::uint16_t port, parse_socket_port(*value));
  return start(app, port, std::move(token), options);
}

Result<std::shared_ptr<SocketServerState>> SocketServerState::start(const AppContext* app, std::uint16_t port,
                                                                    std::string token, ServerOptions options) {
  if (token.empty()) {
    return Error{msg("socket.error.start_thread_failed", {{"error", "the plug-in token is missing"}})};
  }
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) {
    return Error{msg("socket.error.bind_failed", {{"port", std::to_string(port)}, {"error", std::strerror(errno)}})};
  }
  // A restart right after a plug-in connection closed finds the port's old
  // connections in TIME_WAIT; they must not keep the listener from binding.
  // (A port another program listens on is still refused.)
  const int reuse = 1;
  if (::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    return Error{msg("socket.error.configure_failed", {{"error", std::strerror(errno)}})};
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.fd(), SOMAXCONN) != 0) {
    return Error{msg("socket.error.bind_failed", {{"port", std::to_string(port)}, {"error", std::strerror(errno)}})};
  }
  int flags = ::fcntl(listener.fd(), F_GETFL, 0);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error{msg("socket.error.configure_failed", {{"error", std::strerror(errno)}})};
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Error{msg("socket.error.resolve_address_failed", {{"error", std::strerror(errno)}})};
  }

  std::shared_ptr<SocketServerState> state(new SocketServerState());
  state->shared_ = std::make_shared<Shared>();
  state->shared_->app = app;
  state->shared_->token = std::move(token);
  state->shared_->options = options;
  state->shared_->wake = Socket(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!state->shared_->wake.valid()) {
    return Error{msg("socket.error.start_thread_failed", {{"error", std::strerror(errno)}})};
  }
  state->options_ = options;
  state->port_ = ntohs(addr.sin_port);
  try {
    state->listener_ = std::thread(run_socket_server, std::move(listener), state->shared_);
  } catch (const std::system_error& e) {
    return Error{msg("socket.error.start_thread_failed", {{"error", e.what()}})};
  }
  pthread_setname_np(state->listener_.native_handle(), "brelvo-davinci-s");
  return state;
}

SocketServerState::~SocketServerState() {
  if (shared_) {
    shared_->shutdown.store(true, std::memory_order_release);
    shared_->wake_listener();
  }
  if (listener_.joinable()) listener_.join();
  if (shared_) {
    std::lock_guard lock(shared_->mu);
    shared_->clients.clear();
  }
}

Result<DavinciConnectionStatus> SocketServerState::connection_status() const {
  std::lock_guard lock(shared_->mu);
  for (const PluginClient& c : shared_->clients) {
    if (c.ready) return DavinciConnectionStatus::kConnected;
  }
  return DavinciConnectionStatus::kDisconnected;
}

std::vector<std::uint64_t> SocketServerState::ready_clients() const {
  std::lock_guard lock(shared_->mu);
  std::vector<std::uint64_t> out;
  for (const PluginClient& c : shared_->clients) {
    if (c.ready) out.push_back(c.id);
  }
  return out;
}

Result<SocketSendResult> SocketServerState::require_connected_client(std::string_view text, std::size_t item_count) {
  std::lock_guard lock(shared_->mu);
  bool any_ready = false;
  for (const PluginClient& c : shared_->clients) any_ready = any_ready || c.ready;
  if (!any_ready) return Error{msg("socket.error.plugin_not_connected")};
  std::uint32_t sent = 0;
  for (auto it = shared_->clients.begin(); it != shared_->clients.end();) {
    if (!it->ready) {
      ++it;
      continue;
    }
    if (it->conn.send_text(text)) {
      ++sent;
      ++it;
    } else {
      kLog.warn("DaVinci plugin connection {} dropped: {}", it->id, it->conn.broken_reason());
      it = shared_->clients.erase(it);
      shared_->emit_status(DavinciConnectionStatus::kDisconnected);
    }
  }
  shared_->wake_listener();  // the listener sends what the sockets did not take
  if (sent == 0) return Error{msg("socket.error.send_failed")};
  return SocketSendResult{sent, static_cast<std::uint32_t>(std::min<std::size_t>(item_count, 0xffffffffu))};
}

Result<nlohmann::json> SocketServerState::send_plugin_request(std::uint64_t client_id, std::string_view method,
                                                              const nlohmann::json& params) {
  std::uint32_t id = next_request_id_.fetch_add(1);
  std::string text = request_message(id, method, params);
  auto promise = std::make_shared<std::promise<nlohmann::json>>();
  std::future<nlohmann::json> reply = promise->get_future();
  {
    std::lock_guard lock(shared_->mu);
    PluginClient* client = nullptr;
    for (PluginClient& c : shared_->clients) {
      if (c.id == client_id && c.ready) client = &c;
    }
    if (client == nullptr) return Error{msg("socket.error.plugin_not_connected")};
    client->pending[id] = promise;
    // Queued, never waited for: a client that does not read is broken now
    // and the listener drops it.
    if (!client->conn.send_text(text)) {
      client->pending.erase(id);
      shared_->wake_listener();
      return Error{msg("socket.error.send_failed")};
    }
  }
  shared_->wake_listener();
  promise.reset();  // the client's map holds the only promise now
  std::future_status waited = reply.wait_for(options_.reply_timeout);
  {
    std::lock_guard lock(shared_->mu);
    for (PluginClient& c : shared_->clients) {
      if (c.id == client_id) c.pending.erase(id);
    }
  }
  if (waited != std::future_status::ready) return Error{msg("socket.error.command_timeout")};
  nlohmann::json v;
  try {
    v = reply.get();
  } catch (const std::future_error&) {
    return Error{msg("socket.error.command_timeout")};  // the client went away
  }
  auto ok = v.find("ok");
  auto result = v.find("result");
  if (ok != v.end() && ok->is_boolean() && ok->get<bool>() && result != v.end() && result->is_object()) {
    auto inner = result->find("ok");
    if (inner != result->end() && inner->is_boolean() && inner->get<bool>()) return *result;
  }
  std::string error;
  if (auto e = v.find("error"); e != v.end() && e->is_string()) {
    error = e->get<std::string>();
  } else if (result != v.end() && result->is_object()) {
    if (auto re = result->find("error"); re != result->end() && re->is_string()) error = re->get<std::string>();
  }
  return Error{msg("socket.error.command_failed", {{"error", error}})};
}

}  // namespace brelvo::server
