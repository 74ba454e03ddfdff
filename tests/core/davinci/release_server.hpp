// A loopback HTTPS server for the plug-in's release and archive, with a
// certificate authority made by the test: the server's certificate names
// the trusted download host, and clients trust the test's authority only.
// Each path answers with a fixed response; every request is counted.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brelvo::testkit {

struct HttpResponse {
  int status = 200;
  std::string body;
  // Content-Length as sent; none: the body ends with the connection.
  std::optional<std::uint64_t> declared_length;
  std::string extra_headers;  // "Name: value\r\n" lines
  bool silent = false;        // accept the request and never answer
};

class ReleaseServer {
 public:
  // Makes a CA and a certificate for `host` signed by it (or, with
  // `self_signed`, by a second CA the client does not trust) and listens
  // on 127.0.0.1 at a free port.
  explicit ReleaseServer(const std::filesystem::path& dir, std::string host = "download.brelvo.app",
                         bool untrusted = false) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-body
    EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* ca = make_cert(ca_key, nullptr, ca_key, "Brelvo Test CA", "", true);
    EVP_PKEY* other_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* other = make_cert(other_key, nullptr, other_key, "Someone Else's CA", "", true);
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert_ = untrusted ? make_cert(key_, other, other_key, host, host, false) : make_cert(key_, ca, ca_key, host, host, false);
    ca_file_ = dir / "test-ca.pem";
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    PEM_write_X509(f, ca);
    std::fclose(f);
    X509_free(ca);
    X509_free(other);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(other_key);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    host_ = std::move(host);
    thread_ = std::thread([this] { run(); });
  }
  ~ReleaseServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  void route(const std::string& path, HttpResponse r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  int requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return counts_[path];
  }
  int total_requests() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [p, c] : counts_) n += c;
    return n;
  }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::string url(const std::string& path) const {
    return "https://" + host_ + ":" + std::to_string(port_) + path;
  }
  // The resolve entry that sends the host to this server.
  std::string resolve() const { return host_ + ":" + std::to_string(port_) + ":127.0.0.1"; }

 private:
  static X509* make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const std::string& cn,
                         const std::string& dns, bool ca) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer : c, c, nullptr, nullptr, 0);
    auto add = [&](const char* ext, const std::string& value) {
      X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &v3, ext, value.c_str());
      X509_add_ext(c, e, -1);
      X509_EXTENSION_free(e);
    };
    add("basicConstraints", ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ca) add("keyUsage", "critical,keyCertSign,cRLSign");
    if (!dns.empty()) add("subjectAltName", "DNS:" + dns);
    X509_sign(c, issuer_key, EVP_sha256());
    return c;
  }

  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl) <= 0) {
      SSL_free(ssl);
      return;
    }
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    const auto sp1 = req.find(' ');
    const auto sp2 = req.find(' ', sp1 + 1);
    const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    HttpResponse r{404, "not found", std::nullopt, "", false};
    {
      std::lock_guard lock(mu_);
      ++counts_[path];
      if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }
    if (r.silent) {
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          char c;
          if (::recv(fd, &c, 1, MSG_PEEK) <= 0) break;  // the client gave up
        }
      }
      SSL_free(ssl);
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n" + r.extra_headers;
    if (r.declared_length) head += "Content-Length: " + std::to_string(*r.declared_length) + "\r\n";
    head += "\r\n";
    SSL_write(ssl, head.data(), static_cast<int>(head.size()));
    for (std::size_t at = 0; at < r.body.size() && !stop_;) {
      const int chunk = static_cast<int>(std::min<std::size_t>(r.body.size() - at, 1 << 16));
      const int n = SSL_write(ssl, r.body.data() + at, chunk);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string host_;
  std::filesystem::path ca_file_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, HttpResponse> routes_;
  std::map<std::string, int> counts_;
};

}  // namespace brelvo::testkit
