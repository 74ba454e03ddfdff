// The front-end access list: which shell plug-in commands ("plugin:<name>|
// <command>") the pages of each window may call, and the scopes some of
// them test their arguments against. Constant data, built once.
//
// Every grant is for pages the application serves itself. Unlike plug-in
// commands, the application's own commands are not listed, but the shell
// still accepts them only from its own pages in its three windows
// (`application_command_allowed`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace brelvo::context {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kSelectorWindow = "workspace-selector";
inline constexpr std::string_view kQuickPaneWindow = "quick-pane";
// The encrypted secret store's plug-in name in command keys and manifests.
inline constexpr std::string_view kSecretStorePlugin = "strongbox";

// Glob over a whole label: "*" any run, "?" one byte, case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);

struct CommandGrant {
  std::optional<std::uint64_t> scope;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;  // every grant is for the application's own pages
};

struct ScopeEntries {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// Who is calling: the hosting window's label, the web view's label, and
// whether the page is one the application serves itself.
struct CallOrigin {
  std::string_view window;
  std::string_view webview;
  bool local = false;
};

class FrontEndAccessList {
 public:
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, ScopeEntries> command_scopes;
  std::map<std::string, ScopeEntries> global_scopes;

  // The grants of `command` that fit the caller, or none.
  std::optional<std::vector<CommandGrant>> resolve(std::string_view command, const CallOrigin& origin) const;
  // "Command {} not allowed by ACL" for plug-in calls that no grant allows.
  Status check_plugin_command(std::string_view command, const CallOrigin& origin) const;
};

// The application's list: 185 keys in three window groups.
FrontEndAccessList build_access_list();

// Application commands come only from the application's own pages in its
// windows "main", "workspace-selector" and "quick-pane".
bool application_command_allowed(const CallOrigin& origin);

std::string not_allowed_text(std::string_view command);

// The addresses the native HTTP client may fetch: below one of `bases`
// (same scheme, host and port, path under the base's path) and over https,
// or over plain http only to a loopback host. `bases` are the service base
// address and the LLM endpoints the user configured.
bool http_fetch_allowed(std::string_view url, const std::vector<std::string>& bases);

// The bases for `http_fetch_allowed`: PUBLIC_API_BASE_URL and every
// endpoint address ("baseUrl", "apiUrl", "endpoint", "url") in the stored
// model supplier settings.
std::vector<std::string> http_fetch_bases(std::optional<std::string> service_base,
                                          const std::optional<nlohmann::json>& model_suppliers);

// The opener's scope: mailto:, tel:, http:// and https:// addresses.
bool opener_url_allowed(std::string_view url);

}  // namespace brelvo::context
