/*
 * Decides what a web page may ask of the shell: plug-in commands by grant, application commands by
 * window, and outgoing addresses by scheme and base. `build_access_list` turns the static command
 * table into grants keyed by command, and `resolve` later filters those grants by the caller's
 * labels and origin. Address checks are separate from the grants: `http_fetch_bases` gathers the
 * configured endpoints and `http_fetch_allowed` compares a parsed address with each. Whatever
 * matches no grant or base is refused.
 */
#include "context/access_list.hpp"

#include <fmt/format.h>

#include "context/plugin_command.hpp"

namespace brelvo::context {
namespace {

std::vector<std::string> windows_of(PluginWindows windows) {
  switch (windows) {
    case PluginWindows::kAll:
      return {std::string(kMainWindow), std::string(kSelectorWindow), std::string(kQuickPaneWindow)};
    case PluginWindows::kWorkspace:
      return {std::string(kMainWindow), std::string(kSelectorWindow)};
    case PluginWindows::kQuickPane:
      return {std::string(kQuickPaneWindow)};
    case PluginWindows::kMain:
      return {std::string(kMainWindow)};
  }
  // Reached only with a value outside the enumerators; the empty list then fits no window, so such
  // a grant admits nobody through its window labels.
  return {};
}

// An empty pattern list matches nothing. `build_access_list` leaves `webviews` empty, so its
// grants fit by window label alone.
bool matches_any(const std::vector<std::string>& patterns, std::string_view label) {
  for (const std::string& p : patterns) {
    if (glob_match(p, label)) return true;
  }
  return false;
}

struct UrlParts {
  std::string scheme, host, port, path;
};

// Splits an address into parts that can be compared as plain text. Scheme and host are
// lower-cased, a missing port becomes 443 for https or 80 for http, and an empty path becomes "/",
// so an address with an explicit :443 equals one without it. Query and fragment are dropped.
// Returns nothing for a missing scheme or host, user information before the host, or a port with a
// non-digit.
std::optional<UrlParts> split_url(std::string_view url) {
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts u;
  for (char c : url.substr(0, colon)) u.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::string_view rest = url.substr(colon + 3);
  std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view tail = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  std::string_view hostport = authority;
  // A bracketed IPv6 host contains colons itself, so its port is looked for only after the closing
  // bracket. The brackets stay part of `host`.
  if (hostport.starts_with('[')) {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(hostport.substr(0, close + 1));
    std::string_view after = hostport.substr(close + 1);
    if (after.starts_with(':'))
      u.port = std::string(after.substr(1));
    else if (!after.empty())
      return std::nullopt;
  } else {
    std::size_t pc = hostport.rfind(':');
    u.host = std::string(hostport.substr(0, pc));
    if (pc != std::string_view::npos) u.port = std::string(hostport.substr(pc + 1));
  }
  for (char& c : u.host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (u.host.empty()) return std::nullopt;
  for (char c : u.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (u.port.empty()) u.port = u.scheme == "https" ? "443" : u.scheme == "http" ? "80" : "";
  std::size_t q = tail.find_first_of("?#");
  u.path = std::string(tail.substr(0, q));
  if (u.path.empty()) u.path = "/";
  // A path that climbs out of its base would defeat the prefix test.
  if (u.path.find("/../") != std::string::npos || u.path.ends_with("/..") || u.path.find("%2e") != std::string::npos ||
      u.path.find("%2E") != std::string::npos) {
    return std::nullopt;
  }
  return u;
}

bool is_loopback(std::string_view host) { return host == "localhost" || host == "[::1]" || host.starts_with("127."); }

// Walks nested settings to any depth and collects the strings stored under the four endpoint keys.
// If such a key holds an object or array, the walk goes into it instead. Repeated or malformed
// addresses are kept, since `http_fetch_allowed` skips a base it cannot split.
void collect_endpoints(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      if ((k == "baseUrl" || k == "apiUrl" || k == "endpoint" || k == "url") && it->is_string()) {
        out.push_back(it->get<std::string>());
      } else {
        collect_endpoints(*it, out);
      }
    }
  } else if (v.is_array()) {
    for (const auto& e : v) collect_endpoints(e, out);
  }
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch, goes back to the last star and lets it swallow one more byte. With "a*c"
      // against "abcc", the star first takes "b", but the "c" after it leaves a byte over, so it
      // is retried with "bc" and the match succeeds. Only the latest star needs remembering, so
      // there is no recursion.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string not_allowed_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

std::optional<std::vector<CommandGrant>> FrontEndAccessList::resolve(std::string_view command,
                                                                     const CallOrigin& origin) const {
  auto fits = [&](const CommandGrant& g) {
    if (g.local != origin.local) return false;
    return matches_any(g.webviews, origin.webview) || matches_any(g.windows, origin.window);
  };
  // Denials are tested first: one fitting denial refuses the command, however many grants would
  // allow it.
  if (auto d = denied.find(std::string(command)); d != denied.end()) {
    for (const CommandGrant& g : d->second) {
      if (fits(g)) return std::nullopt;
    }
  }
  auto it = allowed.find(std::string(command));
  if (it == allowed.end()) return std::nullopt;
  std::vector<CommandGrant> out;
  for (const CommandGrant& g : it->second) {
    if (fits(g)) out.push_back(g);
  }
  // An unknown command and a known one with no fitting grant give the same empty answer, so a
  // returned list has at least one grant.
  if (out.empty()) return std::nullopt;
  return out;
}

Status FrontEndAccessList::check_plugin_command(std::string_view command, const CallOrigin& origin) const {
  if (!resolve(command, origin)) return Error{not_allowed_text(command)};
  return {};
}

FrontEndAccessList build_access_list() {
  FrontEndAccessList list;
  for (const PluginCommandRow& row : kPluginCommands) {
    CommandGrant g;
    g.windows = windows_of(row.windows);
    // Scope 0 in the table means the row has no scope, and the grant's `scope` stays unset.
    if (row.scope != 0) {
      g.scope = row.scope;
      // Which addresses a fetch may reach is decided by `http_fetch_allowed`
      // against the configured service and model endpoints, not by a pattern
      // that admits every host.
      list.command_scopes[row.scope] = ScopeEntries{};
    }
    // Rows with the same key add up: each appends a grant, so one command can be opened to several
    // window groups.
    list.allowed[plugin_command_key(row)].push_back(std::move(g));
  }
  list.global_scopes["fs"] = ScopeEntries{};
  // The same four address forms are tested by prefix in `opener_url_allowed`; a change to one
  // belongs in the other too.
  list.global_scopes["opener"] =
      ScopeEntries{{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}, {}};
  return list;
}

bool application_command_allowed(const CallOrigin& origin) {
  return origin.local &&
         (origin.window == kMainWindow || origin.window == kSelectorWindow || origin.window == kQuickPaneWindow);
}

bool http_fetch_allowed(std::string_view url, const std::vector<std::string>& bases) {
  auto target = split_url(url);
  if (!target) return false;
  // The scheme is settled before any base is considered, so a configured plain http base on a
  // remote host opens nothing.
  if (target->scheme != "https" && !(target->scheme == "http" && is_loopback(target->host))) return false;
  for (const std::string& b : bases) {
    auto base = split_url(b);
    if (!base || base->scheme != target->scheme || base->host != target->host || base->port != target->port) continue;
    std::string prefix = base->path;
    // The closing slash keeps the match on whole path segments: base path /v1 admits /v1 and
    // /v1/chat but not /v10. A base path of "/" admits every path on its host and port.
    if (!prefix.ends_with('/')) prefix += '/';
    if (target->path == base->path || target->path.starts_with(prefix) || base->path == "/") return true;
  }
  return false;
}

// An unset or empty service address adds nothing. If the settings hold no endpoint either, the
// list is empty and `http_fetch_allowed` refuses every address.
std::vector<std::string> http_fetch_bases(std::optional<std::string> service_base,
                                          const std::optional<nlohmann::json>& model_suppliers) {
  std::vector<std::string> out;
  if (service_base && !service_base->empty()) out.push_back(*service_base);
  if (model_suppliers) collect_endpoints(*model_suppliers, out);
  return out;
}

bool opener_url_allowed(std::string_view url) {
  return url.starts_with("mailto:") || url.starts_with("tel:") || url.starts_with("http://") ||
         url.starts_with("https://");
}

}  // namespace brelvo::context
