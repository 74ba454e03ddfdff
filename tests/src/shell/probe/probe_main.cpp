// The desktop application with the probe pages of probe_dist in place of
// the front end, and a page of another origin served on a loopback port of
// its own ("/foreign.html"); what that page reports ("/report?…") is written
// to standard error as "probe foreign report: …".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <span>
#include <string>
#include <thread>

#include "context/assets.hpp"
#include "context/context.hpp"
#include "lib/entry.hpp"
#include "platform/gtk/gtk_platform.hpp"

namespace brelvo::context {
AssetTableData probe_asset_data();
}

namespace {

// Posts calls without the invoke key and with a guessed one, and reports
// whether any answer arrived.
constexpr const char* kForeignPage = R"(<!doctype html><html><body><script>
let answered = false;
Object.defineProperty(window, "__BRELVO_IPC__", { value: { resolve() { answered = true; }, event() {} } });
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brelvo;
if (h) {
  h.postMessage(JSON.stringify({ id: 1, cmd: "get_app_version", args: {} }));
  h.postMessage(JSON.stringify({ key: "0123456789abcdef", id: 2, cmd: "plugin:app|version", args: {} }));
}
setTimeout(() => fetch("/report?handler=" + !!h + "&answered=" + answered), 1500);
</script></body></html>)";

void serve(int fd) {
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    ssize_t n = ::read(c, buf, sizeof buf - 1);
    std::string req(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    std::string line = req.substr(0, req.find("\r\n"));
    std::string body = "ok";
    if (line.starts_with("GET /foreign.html")) {
      body = kForeignPage;
    } else if (line.starts_with("GET /report?")) {
      std::string query = line.substr(12, line.find(' ', 12) - 12);
      std::fprintf(stderr, "probe foreign report: %s\n", query.c_str());
      std::fflush(stderr);
    }
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(c, resp.data(), resp.size());
    ::close(c);
  }
}

int start_foreign_server() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread(serve, fd).detach();
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  std::span<const char* const> args(const_cast<const char* const*>(argv), static_cast<size_t>(argc));
  int port = start_foreign_server();
  auto platform = brelvo::platform::make_gtk_platform();
  return brelvo::shell::run(args, *platform, [port] {
    auto ctx = brelvo::context::build_context(brelvo::context::FrontendAssetTable(brelvo::context::probe_asset_data()));
    for (auto& w : ctx.config.windows) {
      if (w.label == "main") w.url += "?foreign=" + std::to_string(port);
    }
    return ctx;
  });
}
