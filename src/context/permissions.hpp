// The permission catalogues of the shell and its plug-ins, one manifest per
// permission prefix ("core:window", "fs", "dialog", ...), and the runtime
// authority that holds them beside the front-end access list.
//
// A permission is named "allow-<command>" or "deny-<command>" (the command's
// "_" written as "-") and allows or denies that one command; the file-system
// manifest also has permissions that allow groups of commands or carry only
// scope entries, and sets that bundle permissions per base folder. The full
// identifier of a permission is its manifest's prefix, ":" and its own
// identifier ("core:app:default"). Constant data, built once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "context/access_list.hpp"

namespace brelvo::context {

struct Permission {
  std::string id;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  std::vector<nlohmann::json> scope_allow;
  std::vector<nlohmann::json> scope_deny;
};

struct PermissionSet {
  std::string id;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
};

using PermissionManifests = std::map<std::string, PermissionManifest>;

// The 28 manifests of this application's shell and plug-ins.
PermissionManifests build_permission_manifests();

// The manifest prefix of a plug-in named in a command key: the shell core's
// plug-ins (app, event, window, ...) are "core:<name>", the others their
// own name.
std::string manifest_prefix(std::string_view plugin);

// "allow-read-text" for "read_text".
std::string allow_permission_id(std::string_view command);

// Decides which plug-in commands each window may call. It keeps the
// plug-ins' catalogues beside the resolved access list; the check itself
// reads the list only, since the application defines no permissions of its
// own and its own commands are not tested against the list.
class RuntimeAuthority {
 public:
  RuntimeAuthority() = default;
  RuntimeAuthority(PermissionManifests manifests, FrontEndAccessList list)
      : manifests_(std::move(manifests)), list_(std::move(list)) {}

  // "Command {} not allowed by ACL" unless a grant of `command` fits the
  // caller.
  Status check_plugin_command(std::string_view command, const CallOrigin& origin) const {
    return list_.check_plugin_command(command, origin);
  }
  // The scope entries a plug-in command tests its arguments against: those
  // of the scope numbers its fitting grants carry, and its plug-in's global
  // scope.
  ScopeEntries command_scope(std::string_view command, const CallOrigin& origin) const;
  ScopeEntries global_scope(std::string_view plugin) const;

  const PermissionManifests& manifests() const { return manifests_; }
  const FrontEndAccessList& list() const { return list_; }
  bool app_defines_permissions() const { return false; }

 private:
  PermissionManifests manifests_;
  FrontEndAccessList list_;
};

}  // namespace brelvo::context
