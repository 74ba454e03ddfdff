/*
 * Reads an absolute address into its parts and writes it back in one settled spelling. parse_url
 * refuses bad characters over the whole text first, then takes off scheme, authority, fragment and
 * query in turn, and passes path, query and fragment through encode_component. What it stores is
 * therefore already lower-cased or encoded, and origin, serialize, same_origin and
 * is_loopback_host join or compare those fields as they are. form_encode stands apart: it encodes
 * a bare value and has no part in parsing.
 */
#include "servers/url.hpp"

#include <charconv>

#include <fmt/format.h>

namespace brelvo::servers {
namespace {

bool url_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool url_digit(char c) { return c >= '0' && c <= '9'; }
bool url_hex(char c) { return url_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char url_upper(char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; }
char url_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool url_unreserved(char c) {
  return url_alpha(c) || url_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool url_sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Percent-encodes what is not plainly allowed in a path (or, with `query`,
// a query or fragment); keeps valid %XX escapes with upper-case digits.
std::string encode_component(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape is copied whole, so encoding a text twice changes nothing more: a%2fb gives a%2Fb
    // both times. A % without two hex digits after it falls through and becomes %25, so 100% gives
    // 100%25.
    if (c == '%' && i + 2 < s.size() && url_hex(s[i + 1]) && url_hex(s[i + 2])) {
      out += '%';
      out += url_upper(s[i + 1]);
      out += url_upper(s[i + 2]);
      i += 2;
      continue;
    }
    auto u = static_cast<unsigned char>(c);
    bool plain = url_unreserved(c) || url_sub_delim(c) || c == ':' || c == '@' || c == '/' || (query && c == '?');
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string url_lower_copy(std::string_view s) {
  std::string out;
  for (char c : s) out += url_lower(c);
  return out;
}

}  // namespace

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (!default_port()) out += ":" + std::to_string(port);
  return out;
}

std::string Url::serialize() const {
  std::string out = origin() + path;
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

Result<Url> parse_url(std::string_view text) {
  const size_t authority_end = text.find_first_of("/?#", text.find("://") == std::string_view::npos
                                                              ? 0
                                                              : text.find("://") + 3);
  for (size_t i = 0; i < text.size(); ++i) {
    auto u = static_cast<unsigned char>(text[i]);
    // A space is written %20 in a path or query; anywhere else, and every
    // other white space or control character, it is refused (readers differ
    // on them: some drop tabs and line feeds, some stop at them).
    const bool space_in_path = u == 0x20 && authority_end != std::string_view::npos && i > authority_end;
    if ((u <= 0x20 && !space_in_path) || u == 0x7f) {
      return err("the address holds white space or a control character");
    }
    if (text[i] == '\\') return err("the address holds a backslash");
  }
  Url url;
  size_t colon = text.find("://");
  if (colon == std::string_view::npos) return err("the address has no scheme");
  for (char c : text.substr(0, colon)) url.scheme += url_lower(c);
  if (url.scheme != "http" && url.scheme != "https") return err(fmt::format("unsupported scheme {}", url.scheme));
  std::string_view rest = text.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return err("the address holds user information");
  std::string_view host = authority;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return err("the address has an unclosed IPv6 host");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return err("the address has an invalid host");
      port_text = after.substr(1);
    }
    for (char c : host.substr(1, host.size() - 2)) {
      if (!url_hex(c) && c != ':' && c != '.') return err("the address has an invalid IPv6 host");
    }
  } else {
    // The last colon splits host and port; an earlier colon stays in the host and is refused
    // there, so an IPv6 address has to be written in brackets.
    size_t p = authority.rfind(':');
    if (p != std::string_view::npos) {
      host = authority.substr(0, p);
      port_text = authority.substr(p + 1);
    }
    for (char c : host) {
      if (!url_alpha(c) && !url_digit(c) && c != '-' && c != '.') return err("the address has an invalid host");
    }
  }
  if (host.empty() || host == "[]") return err("the address has an empty host");
  for (char c : host) url.host += url_lower(c);
  url.port = url.scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    unsigned value = 0;
    // from_chars takes no sign or leading space and reports overflow, and the check on ptr refuses
    // trailing characters as in 80x. A colon with nothing after it skips this block and keeps the
    // scheme's port.
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || ptr != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return err("the address has an invalid port");
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  // The fragment comes off before the query, since it may itself hold a question mark: /a#b?c has
  // the fragment b?c and no query.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.has_fragment = true;
    url.fragment = encode_component(rest.substr(hash + 1), true);
    rest = rest.substr(0, hash);
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.has_query = true;
    url.query = encode_component(rest.substr(question + 1), true);
    rest = rest.substr(0, question);
  }
  url.path = rest.empty() ? "/" : encode_component(rest, false);
  // A "." or ".." segment (also written with %2E) is resolved differently
  // by different readers: refused.
  size_t seg = 0;
  // seg stands on the slash before the segment under test. For /a/../b it is 0 (segment a), then 2
  // (segment ..), which is refused. A trailing slash leaves an empty last segment, which passes.
  while (seg < url.path.size()) {
    size_t next = url.path.find('/', seg + 1);
    std::string part = url_lower_copy(url.path.substr(seg + 1, next == std::string::npos ? std::string::npos : next - seg - 1));
    if (part == "." || part == ".." || part == "%2e" || part == "%2e%2e" || part == ".%2e" || part == "%2e.") {
      return err("the address holds a dot segment");
    }
    if (next == std::string::npos) break;
    seg = next;
  }
  return url;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!url_digit(c)) {
      return false;
    }
  }
  return dots == 3;
}

bool same_origin(const Url& a, const Url& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

// Unlike encode_component this encodes every %, so an existing escape is encoded again: a%2Fb
// gives a%252Fb.
std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (url_alpha(c) || url_digit(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace brelvo::servers
