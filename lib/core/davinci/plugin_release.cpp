#include "core/davinci/plugin_release.hpp"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "common/text.hpp"
#include "env/app_env.hpp"
#include "locales/locales.hpp"

namespace brelvo::davinci_plugin {
namespace {

std::string release_msg(std::string_view key) { return locales::message(key); }

struct Body {
  std::vector<unsigned char> bytes;
  std::uint64_t cap = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t len = size * n;
  if (body->bytes.size() + len > body->cap) {
    body->too_large = true;
    return 0;  // ends the transfer
  }
  body->bytes.insert(body->bytes.end(), reinterpret_cast<unsigned char*>(data),
                     reinterpret_cast<unsigned char*>(data) + len);
  return len;
}

struct GetOutcome {
  std::vector<unsigned char> body;
  bool too_large = false;
  std::optional<std::string> error;  // the client's error text
};

// One GET: HTTPS only, no redirect, no proxy, certificate checked, the body
// capped while it streams in.
GetOutcome https_get(const std::string& url, const HttpOptions& http, std::chrono::milliseconds overall,
                     std::uint64_t cap) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  GetOutcome out;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    out.error = "the HTTP client could not start";
    return out;
  }
  Body body;
  body.cap = cap;
  curl_slist* resolve = nullptr;
  for (const std::string& r : http.resolve) resolve = curl_slist_append(resolve, r.c_str());
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(http.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(overall.count()));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (http.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, http.ca_file->c_str());
  if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(resolve);
  if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    out.too_large = true;
    return out;
  }
  if (rc != CURLE_OK) {
    out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return out;
  }
  if (status < 200 || status > 299) {
    out.error = fmt::format("HTTP status {}", status);
    return out;
  }
  out.body = std::move(body.bytes);
  return out;
}

bool version_text(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string error_with_message(std::string_view key, std::string_view error) {
  return locales::message_with_args(key, {{"error", std::string(error)}});
}

std::string_view current_platform_key() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

Status validate_download_url(std::string_view url) {
  CURLU* h = curl_url();
  if (h == nullptr) return Error{error_with_message("davinci_plugin.error.url_invalid", "out of memory")};
  const std::string text(url);
  const CURLUcode rc = curl_url_set(h, CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(h);
    return Error{error_with_message("davinci_plugin.error.url_invalid", curl_url_strerror(rc))};
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(h, CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(h, CURLUPART_HOST, &host, 0);
  const std::string s = scheme ? text::to_lower(scheme) : "";
  const std::string hn = host ? text::to_lower(host) : "";
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(h);
  if (s != "https" || hn != kTrustedDownloadHost) return Error{release_msg("davinci_plugin.error.url_untrusted")};
  return {};
}

Status validate_release(const DavinciPluginRelease& release) {
  if (!version_text(release.version)) return Error{release_msg("davinci_plugin.error.version_invalid")};
  return validate_download_url(release.download_url);
}

Result<DavinciPluginRelease> release_for_platform(DavinciPluginReleaseManifest manifest, std::string_view platform) {
  DavinciPluginRelease r{std::move(manifest.version), {}};
  if (platform == "macos") {
    r.download_url = std::move(manifest.mac_url);
  } else if (platform == "windows") {
    r.download_url = std::move(manifest.windows_url);
  } else if (manifest.url) {
    r.download_url = std::move(*manifest.url);
  } else {
    return Error{release_msg("davinci_plugin.error.platform_unsupported")};
  }
  return r;
}

Result<DavinciPluginRelease> fetch_latest_release(const HttpOptions& http) {
  auto value = app_env::get_env_value("DAVINCI_PLUGIN_RELEASE_URL");
  if (!value) return Error{error_with_message("davinci_plugin.error.release_config_failed", value.error())};
  if (!*value || text::trim(**value).empty()) return Error{release_msg("davinci_plugin.error.release_url_missing")};
  const std::string url = **value;
  BRELVO_CHECK(validate_download_url(url));
  GetOutcome got = https_get(url, http, http.descriptor_timeout, kMaxDescriptorBytes);
  if (got.too_large) {
    return Error{error_with_message("davinci_plugin.error.release_invalid", "the release metadata is too large")};
  }
  if (got.error) return Error{error_with_message("davinci_plugin.error.release_failed", *got.error)};
  const std::string body(got.body.begin(), got.body.end());
  auto manifest = json::read_record<DavinciPluginReleaseManifest>(body);
  if (!manifest) return Error{error_with_message("davinci_plugin.error.release_invalid", manifest.error())};
  BRELVO_TRY(DavinciPluginRelease release, release_for_platform(std::move(*manifest), current_platform_key()));
  BRELVO_CHECK(validate_release(release));
  return release;
}

Result<std::vector<unsigned char>> download_archive(const DavinciPluginRelease& release, const HttpOptions& http) {
  // Checked here too: nothing reaches the network that the checks refuse.
  BRELVO_CHECK(validate_download_url(release.download_url));
  GetOutcome got = https_get(release.download_url, http, http.archive_timeout, kMaxArchiveBytes);
  if (got.too_large) return Error{release_msg("davinci_plugin.error.archive_too_large")};
  if (got.error) return Error{error_with_message("davinci_plugin.error.download_failed", *got.error)};
  return std::move(got.body);
}

Result<std::string> download_signature(const DavinciPluginRelease& release, const HttpOptions& http) {
  const std::string url = release.download_url + ".sig";
  BRELVO_CHECK(validate_download_url(url));
  GetOutcome got = https_get(url, http, http.descriptor_timeout, kMaxSignatureBytes);
  if (got.too_large) return Error{error_with_message("davinci_plugin.error.signature_invalid", "signature too large")};
  if (got.error) return Error{error_with_message("davinci_plugin.error.download_failed", *got.error)};
  return std::string(got.body.begin(), got.body.end());
}

}  // namespace brelvo::davinci_plugin
