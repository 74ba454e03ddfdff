// A loopback HTTP server for the tests of the web-service clients, plain or
// TLS with a certificate authority made by the test. It answers each
// request (one per connection) with the next scripted reply and records
// what it received, so a test asserts on the server side what was sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brelvo::testkit {

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool has_header(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Hold the connection without answering until the server stops.
  bool stall = false;
  // Wait this long (or until the server stops) before answering.
  std::chrono::milliseconds delay{0};
  // Announce and send this many bytes of "x" after the headers instead of `body`.
  std::size_t body_bytes = 0;
  // Every "$REQUEST" in `body` becomes the request as it came (target,
  // headers and body) as the text of a JSON string, quotes included: a
  // service that echoes the credentials it was sent.
  bool echo_request = false;
};

ScriptedReply json_reply(int status, std::string body);

// A test certificate authority and a server certificate for "localhost" and
// 127.0.0.1 signed by it, kept as PEM files in `dir`.
struct TestCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir);

class TestHttpServer {
 public:
  // Plain HTTP; with `tls`, HTTPS with those certificates.
  explicit TestHttpServer(const TestCertificates* tls = nullptr);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https://localhost:PORT with TLS).
  std::string base() const;

  // Replies in order; once they run out, `fallback` answers.
  void script(std::vector<ScriptedReply> replies);
  void set_fallback(ScriptedReply reply);
  std::vector<ReceivedRequest> requests() const;

 private:
  void serve();
  void handle(int fd);

  struct Tls;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<ScriptedReply> script_;
  std::size_t next_ = 0;
  ScriptedReply fallback_;
  std::vector<ReceivedRequest> received_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace brelvo::testkit
