/*
 * Makes one blocking libcurl transfer per call and turns its outcome into a response or an error
 * text. A handle and its header list live only for that call, so calls on several threads share
 * nothing but the trust file path, which a mutex guards. While the transfer runs, libcurl calls
 * back to append body bytes up to the cap and to poll the cancel flag. Whether a status arrived
 * then decides between a plain error and a response that carries a body error.
 */
#include "servers/http_client.hpp"

#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace brelvo::servers {
namespace {

std::mutex& trust_mutex() {
  static std::mutex m;
  return m;
}
std::filesystem::path& trust_file() {
  static std::filesystem::path p;
  return p;
}

// Shared between the transfer and its write callback. `body` is borrowed and must outlive the
// transfer; `too_large` lets the caller tell a cap stop from other write failures.
struct BodySink {
  std::string* body;
  std::size_t cap;
  bool too_large = false;
};

// Taking fewer bytes than offered makes libcurl end the transfer with a write error. A chunk is
// kept whole or refused whole: with a cap of 10 and 8 bytes held, 2 more fit, while 3 are refused
// and the body stays at 8.
size_t write_body(char* p, size_t, size_t n, void* d) {
  auto* s = static_cast<BodySink*>(d);
  if (s->body->size() + n > s->cap) {
    s->too_large = true;
    return 0;
  }
  s->body->append(p, n);
  return n;
}

// Called by libcurl while a transfer runs (at least about once a second even
// when nothing moves); a non-zero answer aborts the transfer.
int check_cancel(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// Frees the header list and the handle on every return path. The list must last until the transfer
// ends, because libcurl keeps the pointer and makes no copy.
struct CurlHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

Status check_http_client() {
  CurlHandle c;
  if (!c.h) return err("the HTTP library could not create a handle");
  return ok_status();
}

// Affects transfers set up after the call; one already running keeps its store. An empty path
// brings the default store back.
void set_tls_trust_file(std::filesystem::path file) {
  std::lock_guard lock(trust_mutex());
  trust_file() = std::move(file);
}

Result<HttpResponse> send_http(const HttpRequest& request) {
  CurlHandle c;
  if (!c.h) return err("the HTTP library could not create a handle");
  HttpResponse resp;
  BodySink sink{&resp.body, request.max_body_bytes};
  for (const auto& [k, v] : request.headers) {
    // A line break would begin another header line, and a colon in the name would move the split
    // between name and value, so the request is refused before anything is sent.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return err("invalid header");
    }
    c.headers = curl_slist_append(c.headers, (k + ": " + v).c_str());
  }
  // An empty Expect keeps curl from waiting for "100 Continue" on large bodies.
  c.headers = curl_slist_append(c.headers, "Expect:");
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* h = c.h;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string, unlike an unset option, also overrides the proxy environment variables.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its time-outs, which do not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.headers);
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl reads the caller's buffer in place, so `request.body` must stay unchanged until the
    // transfer ends. The explicit size lets the body hold zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    return err(fmt::format("unsupported method {}", request.method));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  {
    // libcurl copies the path, so the lock is needed only while the option is set, not during the
    // transfer.
    std::lock_guard lock(trust_mutex());
    if (!trust_file().empty()) curl_easy_setopt(h, CURLOPT_CAINFO, trust_file().c_str());
  }
  if (request.cancel) {
    // A flag that is already set ends the call before any connection is opened.
    if (request.cancel->load()) return err(std::string(kRequestCancelled));
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_cancel);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
    // libcurl leaves the progress callback uncalled unless this option is switched off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK && request.cancel && request.cancel->load())
    return err(std::string(kRequestCancelled));
  // The status stays 0 when no response head came. A time-out after a 200 head therefore gives a
  // response with status 200, the bytes read so far and `body_error`, not an error result.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  std::string why = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
  // libcurl itself would report only a failed write here, so the cap is named instead.
  if (sink.too_large) why = fmt::format("the response body is larger than {} bytes", request.max_body_bytes);
  if (rc != CURLE_OK) {
    // The address is named without its query, which may carry a key.
    std::string shown = request.url.substr(0, request.url.find_first_of("?#"));
    if (resp.status == 0) return err(fmt::format("error sending request for url ({}): {}", shown, why));
    resp.body_error = fmt::format("error reading the response body: {}", why);
  }
  return resp;
}

std::string status_text(long status) {
  const char* reason = "";
  switch (status) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 204: reason = "No Content"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 413: reason = "Payload Too Large"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  // A code without a phrase in the table is given as its number alone, so 418 becomes "418".
  return *reason ? fmt::format("{} {}", status, reason) : std::to_string(status);
}

}  // namespace brelvo::servers
