/*
 * Runs a small HTTP/1.1 server on a loopback port, over plain TCP or TLS, and makes the
 * certificates for the TLS case. One thread accepts connections and gives each to a worker, which
 * reads one request, records it, answers and closes. The script, its position, the fallback and
 * the recorded requests are shared with the test thread under mu_. A request takes the next
 * scripted reply, or the fallback once the script is used up. The stop_ flag ends the accept loop,
 * delays, stalls and large bodies, so that the destructor can join the threads.
 */
#include "test_http_server.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace brelvo::testkit {
namespace {

// Changes ASCII letters alone, whatever the locale. Header names are stored in this form, so
// lookups must use lower case.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// The context names the subject and the issuer because "hash" is computed from the subject's key
// and "keyid" is copied from the issuer. X509_add_ext stores a copy, so the extension made here is
// freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("cannot make a certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer gives a self-signed certificate: the subject name doubles as issuer name and the
// certificate's own key signs. The caller frees the result.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates a slightly slow clock, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  // Must come before the extensions, since the subject key identifier is a hash of this key.
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (ca) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_ext(cert, signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signed last, because the signature covers everything set above.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// Either pointer may be null and is then skipped. The key is written without encryption, so
// loading it asks for no passphrase.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

ScriptedReply json_reply(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The CA comes first: the server certificate takes its issuer name, key identifier and signature
// from it. The CA's private key is never written, so no further certificate can be issued from
// these files.
TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* ca = make_cert(ca_key, "Brelvo Test CA", nullptr, nullptr, 1, true);
  X509* cert = make_cert(key, "localhost", ca, ca_key, 2, false);
  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  write_pem(out.ca_file, ca, nullptr);
  write_pem(out.cert_file, cert, nullptr);
  write_pem(out.key_file, nullptr, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

struct TestHttpServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

// A null argument means plain HTTP. The certificate files are read here, so neither they nor the
// struct are needed after construction.
TestHttpServer::TestHttpServer(const TestCertificates* tls) {
  // TLS writes to a client that went away would raise SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(tls_->ctx, tls->cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot load the test certificate");
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the system picks a free one and getsockname reads it back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because serve() uses the listening socket at once.
  thread_ = std::thread([this] { serve(); });
}

// The accepting thread is joined first: it is the one that appends to workers_, so the loop after
// it walks a vector that no longer changes.
TestHttpServer::~TestHttpServer() {
  stop_ = true;
  thread_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

// TLS uses localhost, a name in the test certificate.
std::string TestHttpServer::base() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

void TestHttpServer::script(std::vector<ScriptedReply> replies) {
  std::lock_guard lock(mu_);
  script_ = std::move(replies);
  // A new script starts at its first reply, however far the old one had got.
  next_ = 0;
}

void TestHttpServer::set_fallback(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(reply);
}

// Returns a copy taken under the lock, so the caller can read it while workers go on recording.
std::vector<ReceivedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return received_;
}

void TestHttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit lets the loop notice stop_; a bare accept would block until the next client.
    if (::poll(&p, 1, 20) <= 0) continue;
    int c = ::accept(listen_fd_, nullptr, nullptr);
    if (c < 0) continue;
    workers_.emplace_back([this, c] { handle(c); });
  }
}

// Owns the socket and closes it on every way out.
void TestHttpServer::handle(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {  // a client that refused our certificate
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  // Zero or less means end, error or, on a plain socket, 5 seconds of silence. TLS skips the poll,
  // since OpenSSL may already hold decrypted bytes that the socket no longer shows.
  auto read_some = [&](char* buf, int n) -> int {
    if (ssl) return SSL_read(ssl, buf, n);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return -1;
    return static_cast<int>(::recv(fd, buf, static_cast<size_t>(n), 0));
  };
  // One call may take just part of the data, so it loops until all is out or the client is gone.
  auto write_all = [&](const std::string& data) -> bool {
    size_t off = 0;
    while (off < data.size()) {
      int n = ssl ? SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off))
                  : static_cast<int>(::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL));
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  };
  std::string in;
  char buf[8192];
  size_t header_end = std::string::npos;
  // The blank line may arrive split over two reads, so the whole buffer is searched again after
  // each one.
  while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
    int n = read_some(buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ReceivedRequest req;
  if (header_end != std::string::npos) {
    std::string head = in.substr(0, header_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4.
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    req.method = first.substr(0, s1);
    req.target = first.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        // A repeated header keeps its last value.
        req.headers[lower(line.substr(0, colon))] = v;
      }
      if (e == std::string::npos) break;
      pos = e + 2;
    }
    // Reads may have run past the headers, so the body starts with what is already here. Without
    // Content-Length nothing more is awaited; if the client stops early, the short body is
    // recorded.
    req.body = in.substr(header_end + 4);
    size_t want = req.has_header("content-length") ? std::stoul(req.header("content-length")) : 0;
    while (req.body.size() < want) {
      int n = read_some(buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
  }
  ScriptedReply reply;
  if (header_end == std::string::npos) {  // the client left before asking anything
    if (ssl) SSL_free(ssl);
    ::close(fd);
    return;
  }
  {
    // Recording and choosing share one lock, so with parallel clients the order of requests()
    // still matches the order of the script.
    std::lock_guard lock(mu_);
    received_.push_back(req);
    reply = next_ < script_.size() ? script_[next_++] : fallback_;
  }
  // Sleeps in 5 ms steps, so a long delay does not hold up the destructor.
  for (const auto until = std::chrono::steady_clock::now() + reply.delay;
       !stop_ && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A stalled reply sends no byte at all; the connection stays open until the server is destroyed.
  if (reply.stall) {
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } else {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\nContent-Type: " + reply.content_type +
                       "\r\nConnection: close\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    if (reply.echo_request) {
      std::string seen = req.method + " " + req.target + "\n";
      for (const auto& [k, v] : req.headers) seen += k + ": " + v + "\n";
      seen += req.body;
      // Dumped as a JSON string with its quotes, so $REQUEST stands unquoted in the body. The
      // replace handler matters: dump would otherwise throw on invalid UTF-8, and an exception
      // leaving a worker thread ends the process.
      const std::string quoted = nlohmann::json(seen).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      for (size_t at; (at = reply.body.find("$REQUEST")) != std::string::npos;) reply.body.replace(at, 8, quoted);
    }
    // Taken after the substitution, so the length fits the final body. A non-zero body_bytes
    // overrides the body with filler.
    const size_t length = reply.body_bytes ? reply.body_bytes : reply.body.size();
    head += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    if (write_all(head)) {
      if (reply.body_bytes) {
        std::string chunk(64 * 1024, 'x');
        // For 100000 bytes this sends 65536 and then 34464, without building the whole body in
        // memory.
        for (size_t sent = 0; sent < reply.body_bytes && !stop_; sent += chunk.size()) {
          if (!write_all(chunk.substr(0, std::min(chunk.size(), reply.body_bytes - sent)))) break;
        }
      } else {
        write_all(reply.body);
      }
    }
  }
  if (ssl) {
    // Sends the TLS close notice before the socket closes, so the client can tell a finished
    // answer from a cut one.
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::close(fd);
}

}  // namespace brelvo::testkit
