// A strict reader of absolute http and https addresses, and their one
// serialised form.
//
// Only what the clients of the maker's services need: scheme, host, port,
// path, query and fragment. A parsed address serialises to text that every
// URL parser (the front end's WHATWG one and libcurl alike) reads the same
// way: the host lower-cased, the default port left out, every byte outside
// the unreserved, sub-delimiter and ":@/" sets of the path and query
// percent-encoded (existing %XX escapes kept as they are, with upper-case
// hex digits). An address with user information, a backslash, control
// characters or white space (other than a space in the path or query,
// written %20), a "." or ".." path segment, an empty host, or a port outside 1 to
// 65535 is refused, so nothing ambiguous is ever checked or sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace brelvo::servers {

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower-case; an IPv6 literal keeps its brackets
  std::uint16_t port = 0;  // the effective port (80 or 443 when not written)
  std::string path;    // percent-encoded, starting with "/"
  std::string query;   // without "?", percent-encoded; empty when none
  bool has_query = false;
  std::string fragment;
  bool has_fragment = false;

  bool default_port() const { return port == (scheme == "https" ? 443 : 80); }
  // scheme://host[:port]
  std::string origin() const;
  // origin + path + ?query (+ #fragment)
  std::string serialize() const;
};

// Parses an absolute http or https address; the error text says why not.
Result<Url> parse_url(std::string_view text);

// Whether the host is 127.0.0.0/8, [::1] or "localhost".
bool is_loopback_host(std::string_view host);

// Whether two addresses have equal scheme, host and port.
bool same_origin(const Url& a, const Url& b);

// The form-URL-encoding of a query value ("/" becomes %2F, " " becomes +).
std::string form_encode(std::string_view value);

}  // namespace brelvo::servers
