// The one HTTP client of the calls to the maker's services and to the
// model suppliers the user configured (libcurl, one handle per request).
//
// Every request: no proxy (system and environment settings are ignored),
// http and https only, no redirect followed (a 3xx is answered as it came),
// a connect time-out and an overall time-out, and a body read up to a cap
// (the transfer stops as soon as it is passed). TLS peers are checked
// against the system's trust store. A request may carry a cancel flag: the
// transfer checks it while it runs (also during an upload) and stops soon
// after it is set, with `kRequestCancelled` as its error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace brelvo::servers {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{30000};
  std::size_t max_body_bytes = 16u << 20;
  const std::atomic<bool>* cancel = nullptr;  // not owned; set: stop the transfer
};

inline constexpr std::string_view kRequestCancelled = "the request was cancelled";

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the status came but the body could not be read whole (a cap
  // passed, the connection lost, the time-out reached during the body).
  std::optional<std::string> body_error;
};

// Sends the request; an error is the transport failure (no status came):
// the address, the connection, TLS or the time-out.
Result<HttpResponse> send_http(const HttpRequest& request);

// Whether the HTTP library can make a handle at all ("" when it can).
Status check_http_client();

// "404 Not Found": the status and its standard reason phrase.
std::string status_text(long status);

// Trusts the certificates of `file` (PEM) instead of the system's store:
// for test harnesses that run a TLS server of their own.
void set_tls_trust_file(std::filesystem::path file);

}  // namespace brelvo::servers
