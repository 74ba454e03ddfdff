/*
 * Turns a model's file path into a signed download address. The path is normalised, sent to the
 * web service, and the address in the reply is returned after its scheme, host, port and path have
 * been compared with what is expected. The one normalised string serves as both the request
 * parameter and the value the reply must match, so both uses have to stay in step. Failures come
 * back as errors carrying a catalogue text or the service's own words.
 */
#include "core/model_download/model_download.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "env/app_env.hpp"
#include "locales/locales.hpp"
#include "servers/http_client.hpp"
#include "servers/service_error.hpp"
#include "servers/url.hpp"
#include "servers/web_services.hpp"

namespace brelvo::model_download {
namespace {

constexpr log::Target kDownloadLog{"brelvo::model_download"};
constexpr std::chrono::milliseconds kDownloadUrlTimeout{30000};

std::string download_message(std::string_view name) { return locales::message("model_download.error." + std::string(name)); }
std::string download_message(std::string_view name, std::string_view arg, std::string value) {
  return locales::message_with_args("model_download.error." + std::string(name), {{arg, std::move(value)}});
}

std::string untrusted_url_message() { return download_message("untrusted_signed_url"); }

// The trusted delivery host and port from the profile.
Result<std::pair<std::string, std::uint16_t>> trusted_download_host() {
  // An unset or blank setting ends in an error, so without a configured host no reply address is
  // accepted.
  BRELVO_TRY(std::optional<std::string> value, app_env::get_env_value(kTrustedHostKey));
  std::string_view v = value ? text::trim(*value) : std::string_view{};
  if (v.empty()) return err(untrusted_url_message());
  // Wrapping the setting as an https address lets the parser used for the reply split it too, so
  // both sides of the later comparison have the same form. A setting of "host/files" parses to the
  // path "/files/" and is refused.
  auto parsed = servers::parse_url("https://" + std::string(v) + "/");
  if (!parsed || parsed->path != "/" || parsed->has_query) return err(untrusted_url_message());
  return std::pair{parsed->host, parsed->port};
}

bool control_or_backslash(std::string_view s) {
  for (char c : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters, refusing UTF-8 names.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\') return true;
  }
  return false;
}

}  // namespace

Result<std::string> normalize_file_path(std::string_view path) {
  std::string_view p = text::trim(path);
  auto invalid = [] { return err(download_message("invalid_file_path")); };
  // A "?" or "#" would end the path once it stands in an address, and the rest would no longer
  // belong to the file name.
  if (p.size() < 7 || !p.starts_with("/model/") || p.find_first_of("?#") != std::string_view::npos) return invalid();
  if (control_or_backslash(p)) return invalid();
  // A dot segment would name another file once a reader resolves it.
  size_t start = 1;
  // Starts after the leading slash and checks one segment per turn: "/model/a/%2E%2e/b" gives
  // "model", "a", then "%2e%2e", which is refused. After a trailing slash start equals the size,
  // where substr still gives an empty segment.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    std::string seg = text::to_lower(p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (seg == "." || seg == ".." || seg == "%2e" || seg == "%2e%2e" || seg == ".%2e" || seg == "%2e.") return invalid();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Case and percent escapes are kept as given; lower-casing applied to the compared segments
  // alone.
  return std::string(p);
}

Result<std::string> get_public_api_base_url() {
  BRELVO_TRY(std::optional<std::string> value, app_env::get_public_env_value(servers::kApiBaseUrlKey));
  std::string base = value ? servers::trim_base_address(*value) : std::string();
  if (base.empty()) {
    return err(download_message("public_api_base_url_missing", "key", std::string(servers::kApiBaseUrlKey)));
  }
  return base;
}

Status build_http_client() {
  if (auto c = servers::check_http_client(); !c) return err(download_message("http_client_build_failed", "error", c.error()));
  return ok_status();
}

std::string extract_api_error(std::string_view body, std::string_view status) {
  auto parsed = json::parse(body);
  if (parsed && parsed->is_object()) {
    // The first key holding a string decides, even a blank one. With "error": 5 and "message":
    // "busy" the result is "busy"; with "error": " " it is the status text.
    for (const char* key : {"error", "message"}) {
      auto m = parsed->find(key);
      if (m == parsed->end() || !m->is_string()) continue;
      std::string_view t = text::trim(m->get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
      break;
    }
  }
  return download_message("request_failed_with_status", "status", std::string(status));
}

Result<std::string> parse_signed_url(std::string_view body, std::string_view normalized_path) {
  auto value = json::parse_strict(body);
  if (!value) return err(download_message("parse_response_failed", "error", value.error()));
  auto reply = json::from_value<CdnUrlApiResponse>(*value);
  if (!reply) return err(download_message("parse_response_failed", "error", reply.error()));
  // A refusal inside a well-formed reply: "error" is preferred over "message", and a blank text
  // gives the short catalogue message.
  if (!reply->success) {
    const std::optional<std::string>& taken = reply->error ? reply->error : reply->message;
    if (!taken || text::trim(*taken).empty()) return err(download_message("request_failed_short"));
    return err(*taken);
  }
  if (!reply->url || text::trim(*reply->url).empty()) return err(download_message("response_missing_url"));
  auto url = servers::parse_url(text::trim(*reply->url));
  if (!url) return err(download_message("invalid_signed_url", "error", url.error()));
  BRELVO_TRY(auto host, trusted_download_host());
  if (url->scheme != "https" || url->host != host.first || url->port != host.second ||
      url->path != normalized_path) {
    return err(untrusted_url_message());
  }
  // The checked address, without a fragment, in its one serialised form.
  url->has_fragment = false;
  // The query is neither compared nor changed, so what the service put there reaches the caller.
  url->fragment.clear();
  return url->serialize();
}

Result<std::string> get_signed_model_download_url(const std::string& file_path, const std::string& api_token) {
  BRELVO_TRY(std::string path, normalize_file_path(file_path));
  BRELVO_TRY(std::string base, get_public_api_base_url());
  const std::string api_url = base + "/api/get-cdn-url/v2";
  const std::string token(text::trim(api_token));
  kDownloadLog.info("Requesting signed model download URL: api_url={}, file_path={}, has_api_token={}", api_url, path,
                    !token.empty());
  BRELVO_CHECK(build_http_client());
  auto target = servers::parse_url(api_url);
  if (!target) return err(download_message("request_failed", "error", target.error()));
  // Must come before the request is built, because the token travels in a header. It applies
  // without a token too.
  if (!servers::credential_transport_allowed(*target)) {
    return err(download_message("request_failed", "error",
                                fmt::format("the service address {} must use https", target->origin())));
  }
  servers::HttpRequest req;
  req.url = target->serialize() + (target->has_query ? "&" : "?") + "file_path=" + servers::form_encode(path);
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  req.timeout = kDownloadUrlTimeout;
  req.connect_timeout = kDownloadUrlTimeout;
  req.max_body_bytes = 1u << 20;
  auto resp = servers::send_http(req);
  // No response at all ends here. A body that broke off is handled below, before the status is
  // judged, so a 500 with a broken body reports the read error.
  if (!resp) {
    kDownloadLog.warn("Signed model download URL request failed: file_path={}, error={}", path, resp.error());
    return err(download_message("request_failed", "error", resp.error()));
  }
  const std::string status = servers::status_text(resp->status);
  kDownloadLog.info("Signed model download URL response received: file_path={}, status={}", path, status);
  if (resp->body_error) {
    kDownloadLog.warn("Failed to read signed model download URL response: file_path={}, status={}, error={}", path,
                      status, *resp->body_error);
    return err(download_message("read_response_failed", "error", *resp->body_error));
  }
  // The service's own texts, with any echo of the token blanked out and cut
  // to a few KB.
  auto hide_token = [&](std::string text) { return servers::service_error_text(std::move(text), {token}); };
  if (resp->status < 200 || resp->status > 299) {
    std::string e = hide_token(extract_api_error(resp->body, status));
    kDownloadLog.warn("Signed model download URL request rejected: file_path={}, status={}, error={}", path, status, e);
    return err(e);
  }
  auto signed_url = parse_signed_url(resp->body, path);
  if (!signed_url) {
    // These errors can hold the service's own text as well, so they pass through the same blanking
    // before being logged or returned.
    std::string e = hide_token(signed_url.error());
    kDownloadLog.warn("Invalid signed model download URL response: file_path={}, error={}", path, e);
    return err(e);
  }
  kDownloadLog.info("Signed model download URL ready: file_path={}", path);
  return signed_url;
}

}  // namespace brelvo::model_download
