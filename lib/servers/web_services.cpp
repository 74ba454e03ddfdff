/*
 * Reads the service base address from the environment profile and answers two questions about a
 * parsed Url: whether it shares the base's origin, and whether its transport may carry a
 * credential.
 */
#include "servers/web_services.hpp"

#include "common/text.hpp"
#include "env/app_env.hpp"

namespace brelvo::servers {

std::string trim_base_address(std::string_view value) {
  std::string_view v = text::trim(value);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

Result<std::string> public_api_base_url() {
  BRELVO_TRY(std::optional<std::string> value, app_env::get_public_env_value(kApiBaseUrlKey));
  std::string base = value ? trim_base_address(*value) : std::string();
  if (base.empty()) return err("PUBLIC_API_BASE_URL is not configured");
  return base;
}

bool is_service_endpoint(const Url& endpoint) {
  auto base = public_api_base_url();
  // A base that is missing or does not parse answers false, so without a valid base no endpoint
  // counts as the service's.
  if (!base) return false;
  auto parsed = parse_url(*base);
  return parsed && same_origin(*parsed, endpoint);
}

bool credential_transport_allowed(const Url& url) {
  return url.scheme == "https" || (url.scheme == "http" && is_loopback_host(url.host));
}

}  // namespace brelvo::servers
