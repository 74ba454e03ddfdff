// Where the calls to the maker's web services go, and which credentials
// may travel where.
//
// The service base is PUBLIC_API_BASE_URL of the environment profile,
// trimmed of white space and trailing "/". The user's account token goes
// only to addresses whose scheme, host and port equal the base's; a request
// that carries any credential (the token or a supplier's key) goes only over
// https, or over plain http to a loopback host.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "servers/url.hpp"

namespace brelvo::servers {

inline constexpr std::string_view kApiBaseUrlKey = "PUBLIC_API_BASE_URL";

// White space and every trailing "/" removed.
std::string trim_base_address(std::string_view value);

// The base address: the profile's error passed on; an absent or blank value
// is "PUBLIC_API_BASE_URL is not configured".
Result<std::string> public_api_base_url();

// Whether the account token may be sent to `endpoint`: the service base
// parses and has the same scheme, host and port.
bool is_service_endpoint(const Url& endpoint);

// Whether a request carrying a credential may be sent to `url`.
bool credential_transport_allowed(const Url& url);

}  // namespace brelvo::servers
