#include "context/access_list.hpp"

#include <fmt/format.h>

#include <initializer_list>

namespace brelvo::context {
namespace {

struct GroupLine {
  std::string_view prefix;
  std::initializer_list<std::string_view> names;
};

// All three windows.
const GroupLine kShared[] = {
    {"plugin:app|",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
    {"plugin:event|", {"emit", "emit_to", "listen", "unlisten"}},
    {"plugin:image|", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"plugin:menu|",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"plugin:path|",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"plugin:resources|", {"close"}},
    {"plugin:tray|",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click",
      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"plugin:webview|", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"plugin:window|",
     {"available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "set_focus",
      "show",
      "theme",
      "title"}},
};

// "main" and "workspace-selector".
const GroupLine kWorkspace[] = {
    {"plugin:clipboard-manager|", {"read_text", "write_text"}},
    {"plugin:dialog|", {"ask", "confirm", "message", "open", "save"}},
    {"plugin:fs|",
     {"copy_file",
      "create",
      "exists",
      "fstat",
      "ftruncate",
      "lstat",
      "mkdir",
      "open",
      "read",
      "read_dir",
      "read_file",
      "read_text_file",
      "read_text_file_lines",
      "read_text_file_lines_next",
      "remove",
      "rename",
      "seek",
      "stat",
      "truncate",
      "unwatch",
      "watch",
      "write",
      "write_file",
      "write_text_file"}},
    {"plugin:log|", {"log"}},
    {"plugin:notification|",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "request_permission", "show"}},
    {"plugin:opener|", {"open_url", "reveal_item_in_dir"}},
    {"plugin:os|", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
    {"plugin:process|", {"exit", "restart"}},
    {"plugin:sentry|", {"breadcrumb", "envelope"}},
    {"plugin:strongbox|",
     {"create_client", "execute_procedure", "get_store_record", "initialize", "load_client", "save", "save_secret",
      "save_store_record"}},
    {"plugin:webview|", {"create_webview_window"}},
    // The one-time state a sign-in carries to its callback link.
    {"plugin:deep-link|", {"issue_auth_state"}},
    {"plugin:window|",
     {"close", "maximize", "minimize", "set_fullscreen", "set_ignore_cursor_events", "set_min_size", "set_position",
      "set_size", "set_title", "start_dragging", "toggle_maximize", "unmaximize"}},
};

// The five HTTP commands, each with its scope number.
const std::pair<std::string_view, std::uint64_t> kHttp[] = {
    {"plugin:http|fetch", 1},           {"plugin:http|fetch_cancel", 2},      {"plugin:http|fetch_send", 3},
    {"plugin:http|fetch_read_body", 4}, {"plugin:http|fetch_cancel_body", 5},
};

const GroupLine kQuickPaneOnly[] = {{"plugin:window|", {"hide"}}};
const GroupLine kMainOnly[] = {
    {"plugin:updater|", {"check", "download", "download_and_install", "install"}},
    {"plugin:window-state|", {"filename", "restore_state", "save_window_state"}},
};

void grant(FrontEndAccessList& list, std::span<const GroupLine> lines, std::vector<std::string> windows) {
  for (const GroupLine& line : lines) {
    for (std::string_view name : line.names) {
      CommandGrant g;
      g.windows = windows;
      list.allowed[std::string(line.prefix) + std::string(name)].push_back(g);
    }
  }
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view label) {
  for (const std::string& p : patterns) {
    if (glob_match(p, label)) return true;
  }
  return false;
}

struct UrlParts {
  std::string scheme, host, port, path;
};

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
  if (out.empty()) return std::nullopt;
  return out;
}

Status FrontEndAccessList::check_plugin_command(std::string_view command, const CallOrigin& origin) const {
  if (!resolve(command, origin)) return Error{not_allowed_text(command)};
  return {};
}

FrontEndAccessList build_access_list() {
  FrontEndAccessList list;
  grant(list, kShared, {"main", "workspace-selector", "quick-pane"});
  grant(list, kWorkspace, {"main", "workspace-selector"});
  for (const auto& [key, scope] : kHttp) {
    CommandGrant g;
    g.scope = scope;
    g.windows = {"main", "workspace-selector"};
    list.allowed[std::string(key)].push_back(g);
    // Which addresses a fetch may reach is decided by `http_fetch_allowed`
    // against the configured service and model endpoints, not by a pattern
    // that admits every host.
    list.command_scopes[scope] = ScopeEntries{};
  }
  grant(list, kQuickPaneOnly, {"quick-pane"});
  grant(list, kMainOnly, {"main"});
  list.global_scopes["fs"] = ScopeEntries{};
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
  if (target->scheme != "https" && !(target->scheme == "http" && is_loopback(target->host))) return false;
  for (const std::string& b : bases) {
    auto base = split_url(b);
    if (!base || base->scheme != target->scheme || base->host != target->host || base->port != target->port) continue;
    std::string prefix = base->path;
    if (!prefix.ends_with('/')) prefix += '/';
    if (target->path == base->path || target->path.starts_with(prefix) || base->path == "/") return true;
  }
  return false;
}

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
