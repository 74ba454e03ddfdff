/*
 * Builds the catalogue of permissions the plug-ins offer and looks up the scope entries that apply
 * to a call. build_permission_manifests makes one manifest per key, mostly through per_command,
 * which turns command names into allow and deny permissions and a default set; fs_manifest and
 * opener_manifest add path and URL entries on top. Sets refer to permissions by id string alone,
 * so the code that makes an id and the code that lists it must spell it alike. The two
 * RuntimeAuthority lookups work on the access list it holds, not on the name tables here.
 */
#include "context/permissions.hpp"

#include <initializer_list>

namespace brelvo::context {
namespace {

using Names = std::initializer_list<std::string_view>;

// Command names use underscores and permission ids use dashes: "read_dir" becomes "read-dir". The
// ids made and listed by per_command and the one from allow_permission_id all pass through here,
// which keeps them equal.
std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

PermissionSet default_set(std::vector<std::string> entries) { return PermissionSet{"default", "", std::move(entries)}; }

// The id is copied out first because p itself is moved in the call that needs the id as key.
void add(PermissionManifest& m, Permission p) {
  std::string id = p.id;
  m.permissions.emplace(std::move(id), std::move(p));
}

// "allow-<command>" and "deny-<command>" for each command; the default set
// lists the allow permissions of `defaults`.
PermissionManifest per_command(Names commands, Names defaults) {
  PermissionManifest m;
  for (std::string_view c : commands) {
    // Only the id is dashed; the command keeps its own spelling. For "open_url" the id is
    // "allow-open-url" and the allowed command "open_url". The fields after the id are allowed
    // commands, denied commands, allowed scope entries and denied scope entries.
    add(m, Permission{"allow-" + dashed(c), {std::string(c)}, {}, {}, {}});
    add(m, Permission{"deny-" + dashed(c), {}, {std::string(c)}, {}, {}});
  }
  // The defaults are not checked against the commands. A name given only in defaults would put an
  // id in the set that has no permission behind it, so defaults must stay a subset of commands.
  std::vector<std::string> entries;
  for (std::string_view c : defaults) entries.push_back("allow-" + dashed(c));
  m.default_set = default_set(std::move(entries));
  return m;
}

// Defaults that are every command of the manifest.
PermissionManifest all_default(Names commands) { return per_command(commands, commands); }

// A name added here gets its allow and deny permissions but is not granted by default; for that it
// must also stand in kWindowDefaults. "set_title" and "close", for example, have to be granted by
// id. The array behind a namespace-scope initializer_list lives as long as the list, so passing
// these tables by value copies no names.
const Names kWindowCommands = {"available_monitors",
                               "center",
                               "close",
                               "create",
                               "current_monitor",
                               "cursor_position",
                               "destroy",
                               "get_all_windows",
                               "hide",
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
                               "maximize",
                               "minimize",
                               "monitor_from_point",
                               "outer_position",
                               "outer_size",
                               "primary_monitor",
                               "request_user_attention",
                               "scale_factor",
                               "set_always_on_bottom",
                               "set_always_on_top",
                               "set_background_color",
                               "set_badge_count",
                               "set_badge_label",
                               "set_closable",
                               "set_content_protected",
                               "set_cursor_grab",
                               "set_cursor_icon",
                               "set_cursor_position",
                               "set_cursor_visible",
                               "set_decorations",
                               "set_effects",
                               "set_enabled",
                               "set_focus",
                               "set_focusable",
                               "set_fullscreen",
                               "set_icon",
                               "set_ignore_cursor_events",
                               "set_max_size",
                               "set_maximizable",
                               "set_min_size",
                               "set_minimizable",
                               "set_overlay_icon",
                               "set_position",
                               "set_progress_bar",
                               "set_resizable",
                               "set_shadow",
                               "set_simple_fullscreen",
                               "set_size",
                               "set_size_constraints",
                               "set_skip_taskbar",
                               "set_theme",
                               "set_title",
                               "set_title_bar_style",
                               "set_visible_on_all_workspaces",
                               "show",
                               "start_dragging",
                               "start_resize_dragging",
                               "theme",
                               "title",
                               "toggle_maximize",
                               "unmaximize",
                               "unminimize"};
// The window queries every window may make.
const Names kWindowDefaults = {"available_monitors",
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
                               "theme",
                               "title"};

// Used with all_default, so unlike the window table, a name added here also joins the default set
// of "core:menu".
const Names kMenuCommands = {"append",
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
                             "text"};

// Each of these 25 names is in exactly one of kFsRead (15) and kFsWrite (10). A new command must
// be added to one of them too, or neither "read-all" nor "write-all" will cover it.
const Names kFsCommands = {"copy_file",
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
                           "size",
                           "stat",
                           "truncate",
                           "unwatch",
                           "watch",
                           "write",
                           "write_file",
                           "write_text_file"};
// Holds "open" and "seek" as well as the plain reads, so a grant of "write-all" alone does not
// include opening a file handle.
const Names kFsRead = {"read_dir",
                       "read_file",
                       "read",
                       "open",
                       "read_text_file",
                       "read_text_file_lines",
                       "read_text_file_lines_next",
                       "seek",
                       "stat",
                       "lstat",
                       "fstat",
                       "exists",
                       "watch",
                       "unwatch",
                       "size"};
const Names kFsWrite = {"mkdir",    "create",    "copy_file", "remove",     "rename",
                        "truncate", "ftruncate", "write",     "write_file", "write_text_file"};
// A subset of kFsRead: these commands tell about a file without returning its content, so metadata
// can be granted apart from reading.
const Names kFsMeta = {"exists", "fstat", "lstat", "size", "stat"};
// The base folders the file-system scopes can name, "$APPDATA" and so on.
const Names kFsBaseFolders = {"app",     "appcache", "appconfig", "appdata", "applocaldata", "applog",   "audio",
                              "cache",   "config",   "data",      "desktop", "document",     "download", "exe",
                              "font",    "home",     "localdata", "log",     "picture",      "public",   "resource",
                              "runtime", "temp",     "template",  "video"};

// Copies the names into owned strings, as a Permission stores its commands.
std::vector<std::string> strings(Names names) { return {names.begin(), names.end()}; }

// The double braces make a JSON object with one member, such as {"path": "$HOME"}, and not an
// array of two strings.
nlohmann::json path_entry(const std::string& path) { return nlohmann::json{{"path", path}}; }

// Keeps commands and paths in separate permissions: "read-all" says what may be done, "scope-home"
// says where, and a set joins the two. This lets a few command groups combine with each base
// folder without a permission for every pair.
PermissionManifest fs_manifest() {
  // No defaults are passed because the default set is replaced as a whole at the end of this
  // function.
  PermissionManifest m = per_command(kFsCommands, {});
  // Wider than "read-dirs", "read-files" and "read-meta" taken together: those cover 1 + 7 + 5 =
  // 13 commands, and "watch" and "unwatch" come only with this group or their own allow
  // permissions.
  add(m, Permission{"read-all", strings(kFsRead), {}, {}, {}});
  add(m, Permission{"read-dirs", {"read_dir"}, {}, {}, {}});
  add(m, Permission{"read-files",
                    {"read_file", "read", "open", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
                     "seek"},
                    {},
                    {},
                    {}});
  add(m, Permission{"read-meta", strings(kFsMeta), {}, {}, {}});
  add(m, Permission{"write-all", strings(kFsWrite), {}, {}, {}});
  // "remove" and "rename" work on folders and files alike, so they stand both here and in
  // "write-files". The latter is "write-all" without "mkdir".
  add(m, Permission{"write-dirs", {"mkdir", "remove", "rename"}, {}, {}, {}});
  // Carries no entries: the global file-system scope is extended through it.
  add(m, Permission{"scope", {}, {}, {}, {}});
  add(m, Permission{"write-files",
                    {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
                     "write_text_file"},
                    {},
                    {},
                    {}});
  std::vector<nlohmann::json> app_dirs;
  for (std::string_view d : {"APPCONFIG", "APPDATA", "APPLOCALDATA", "APPCACHE", "APPLOG"}) {
    app_dirs.push_back(path_entry("$" + std::string(d)));
  }
  add(m, Permission{"create-app-specific-dirs", {"mkdir", "scope-app-index"}, {}, app_dirs, {}});
  // The pattern stands in the last field, the denied scope entries. This permission and the next
  // allow no command and no path; they only take paths away.
  add(m, Permission{"deny-webview-data-linux", {}, {}, {}, {path_entry("$APPLOCALDATA/**")}});
  add(m, Permission{"deny-webview-data-windows", {}, {}, {}, {path_entry("$APPLOCALDATA/EBWebView/**")}});

  std::vector<std::string> app_specific;
  // Each folder gives three scope permissions and six sets, so the 25 folders make 75 permissions
  // and 150 sets. Adding a name to kFsBaseFolders is enough to get all nine for it.
  for (std::string_view dir : kFsBaseFolders) {
    std::string d(dir);
    std::string var = "$";
    // Upper-cases by offset, which is right for the letters a to z only: 'd' is 100 - 97 + 65 =
    // 68, 'D'. Names in kFsBaseFolders must therefore be lower-case letters with no digit, dash or
    // underscore. "appdata" becomes "$APPDATA".
    for (char c : d) var += static_cast<char>(c - 'a' + 'A');
    add(m, Permission{"scope-" + d, {}, {}, {path_entry(var), path_entry(var + "/*")}, {}});
    add(m, Permission{"scope-" + d + "-index", {}, {}, {path_entry(var)}, {}});
    add(m, Permission{"scope-" + d + "-recursive", {}, {}, {path_entry(var), path_entry(var + "/**")}, {}});
    // Files a set under its own id. The sets made with it pair one command group with one scope:
    // "allow-home-read" is "read-all" with "scope-home". The plain "-meta" set uses the "-index"
    // scope instead, so it names the folder alone and not its entries.
    auto set = [&](const std::string& id, std::vector<std::string> entries) {
      m.sets.emplace(id, PermissionSet{id, "", std::move(entries)});
    };
    set("allow-" + d + "-read", {"read-all", "scope-" + d});
    set("allow-" + d + "-read-recursive", {"read-all", "scope-" + d + "-recursive"});
    set("allow-" + d + "-write", {"write-all", "scope-" + d});
    set("allow-" + d + "-write-recursive", {"write-all", "scope-" + d + "-recursive"});
    set("allow-" + d + "-meta", {"read-meta", "scope-" + d + "-index"});
    set("allow-" + d + "-meta-recursive", {"read-meta", "scope-" + d + "-recursive"});
    // Picks the folders by name prefix, six at present from "app" to "applog". Since the list
    // built here ends up in the default set, a new base folder whose name starts with "app"
    // becomes readable by default with its whole tree.
    if (d.starts_with("app")) app_specific.push_back("allow-" + d + "-read-recursive");
  }
  // Must come after the loop, which fills app_specific; the list is moved away here.
  m.sets.emplace("read-app-specific-dirs-recursive",
                 PermissionSet{"read-app-specific-dirs-recursive", "", std::move(app_specific)});
  m.sets.emplace("deny-default",
                 PermissionSet{"deny-default", "", {"deny-webview-data-linux", "deny-webview-data-windows"}});
  // Replaces the empty default set from per_command. The first id is a permission and the other
  // two are sets, one of which lists further sets, so whoever expands this must look in both maps
  // and follow nested sets.
  m.default_set = default_set({"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"});
  return m;
}

// Starts from the per-command permissions and then adds a URL scope to the default set, which ends
// as "allow-open-url", "allow-reveal-item-in-dir" and "allow-default-urls". "open_path" is not
// among the defaults and has to be granted by id.
PermissionManifest opener_manifest() {
  PermissionManifest m =
      per_command({"open_path", "open_url", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir"});
  std::vector<nlohmann::json> urls;
  for (std::string_view u : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.push_back(nlohmann::json{{"url", u}});
  // Allows no command by itself; it only carries the URL patterns. It works together with
  // "allow-open-url", and a scheme other than the four above is not in its list.
  add(m, Permission{"allow-default-urls", {}, {}, std::move(urls), {}});
  m.default_set.permissions.push_back("allow-default-urls");
  return m;
}

}  // namespace

// Gives the same id per_command files the permission under: "read_text_file" gives
// "allow-read-text-file". It does not check that such a command exists.
std::string allow_permission_id(std::string_view command) { return "allow-" + dashed(command); }

// Maps a plug-in name to its key in the manifests: "window" becomes "core:window", while "fs"
// stays "fs". An unknown name comes back unchanged.
std::string manifest_prefix(std::string_view plugin) {
  // The same nine names are listed again in build_permission_manifests, which also has a "core:"
  // manifest for each. A name added in one place must be added in the others, or ids will point to
  // a manifest that is not there.
  for (std::string_view core : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"}) {
    if (plugin == core) return "core:" + std::string(plugin);
  }
  return std::string(plugin);
}

PermissionManifests build_permission_manifests() {
  PermissionManifests out;
  // An empty default list means the plug-in's default set grants nothing, so each clipboard
  // command must be allowed by its own id. "global-shortcut" below is built the same way.
  out["clipboard-manager"] =
      per_command({"clear", "read_image", "read_text", "write_html", "write_image", "write_text"}, {});
  // "core" has no commands of its own. Its default set only points to the default sets of the nine
  // manifests below, in the form "core:window:default", so one entry can stand for all of them.
  PermissionManifest core;
  for (std::string_view p : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"}) {
    core.default_set.permissions.push_back("core:" + std::string(p) + ":default");
  }
  // This manifest does not go through default_set, so the id has to be given by hand.
  core.default_set.id = "default";
  out["core"] = std::move(core);
  out["core:app"] = per_command(
      {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
       "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
       "shell_version", "version"},
      {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener"});
  out["core:event"] = all_default({"emit", "emit_to", "listen", "unlisten"});
  out["core:image"] = all_default({"from_bytes", "from_path", "new", "rgba", "size"});
  out["core:menu"] = all_default(kMenuCommands);
  out["core:path"] = all_default(
      {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
  out["core:resources"] = all_default({"close"});
  out["core:tray"] =
      all_default({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                   "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
  // The defaults are the queries and the developer tools toggle. Creating, closing, moving or
  // resizing a web view, and clearing browsing data, need a grant of their own.
  out["core:webview"] = per_command(
      {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
       "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
       "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
       "webview_hide", "webview_position", "webview_show", "webview_size"},
      {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  // The defaults are queries too, with "internal_toggle_maximize" as the one command that changes
  // the window.
  out["core:window"] = per_command(kWindowCommands, kWindowDefaults);
  out["deep-link"] = per_command({"get_current", "is_registered", "register", "unregister"}, {"get_current"});
  out["dialog"] = all_default({"ask", "confirm", "message", "open", "save"});
  out["fs"] = fs_manifest();
  out["global-shortcut"] =
      per_command({"is_registered", "register", "register_all", "unregister", "unregister_all"}, {});
  out["http"] = all_default({"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"});
  out["log"] = all_default({"log"});
  out["notification"] =
      all_default({"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                   "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                   "register_action_types", "register_listener", "remove_active", "request_permission", "show"});
  out["opener"] = opener_manifest();
  // "hostname" is the one command left out of the defaults.
  out["os"] = per_command({"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"},
                          {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"});
  out["process"] = all_default({"exit", "restart"});
  out["sentry"] = per_command({"breadcrumb", "envelope", "event"}, {"breadcrumb", "envelope"});
  // Only "open" is a default. Starting a program, writing to its input and killing it must be
  // granted one by one.
  out["shell"] = per_command({"execute", "kill", "open", "spawn", "stdin_write"}, {"open"});
  // "execute" is left out of the defaults, so a window that has only the default set can load,
  // query and close a database but not call that command.
  out["sql"] = per_command({"close", "execute", "load", "select"}, {"close", "load", "select"});
  out["store"] = all_default({"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
                              "reload", "reset", "save", "set", "values"});
  // The three commands that destroy or remove something are not defaults. The key is turned into a
  // std::string because the constant is not one.
  out[std::string(kSecretStorePlugin)] =
      per_command({"create_client", "destroy", "execute_procedure", "get_store_record", "initialize", "load_client",
                   "remove_secret", "remove_store_record", "save", "save_secret", "save_store_record"},
                  {"create_client", "execute_procedure", "get_store_record", "initialize", "load_client", "save",
                   "save_secret", "save_store_record"});
  out["updater"] = all_default({"check", "download", "download_and_install", "install"});
  out["window-state"] = all_default({"filename", "restore_state", "save_window_state"});
  return out;
}

// Joins the scope entries of the grants that match this command and origin, in the order of the
// grants and without dropping duplicates: grants with two and one allowed paths give three. The
// result is also empty when the command is not granted at all, so an empty scope must not be read
// as permission; that has to be asked of the access list.
ScopeEntries RuntimeAuthority::command_scope(std::string_view command, const CallOrigin& origin) const {
  ScopeEntries out;
  auto grants = list_.resolve(command, origin);
  if (!grants) return out;
  for (const CommandGrant& g : *grants) {
    // A grant may have no scope, or a scope key with no entry in command_scopes. Either adds
    // nothing, and the other grants still count.
    if (!g.scope) continue;
    auto it = list_.command_scopes.find(*g.scope);
    if (it == list_.command_scopes.end()) continue;
    out.allow.insert(out.allow.end(), it->second.allow.begin(), it->second.allow.end());
    out.deny.insert(out.deny.end(), it->second.deny.begin(), it->second.deny.end());
  }
  return out;
}

// Looks the name up exactly as given, without manifest_prefix, so the caller must use the spelling
// of the access list's keys. Returns a copy, which is empty when the plug-in has no global scope.
ScopeEntries RuntimeAuthority::global_scope(std::string_view plugin) const {
  auto it = list_.global_scopes.find(std::string(plugin));
  return it == list_.global_scopes.end() ? ScopeEntries{} : it->second;
}

}  // namespace brelvo::context
