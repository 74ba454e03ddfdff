// The shell's plug-in commands ("plugin:<plug-in>|<command>"), declared
// once: each row below is a command's enumerator, its plug-in and command
// names (the key pages invoke), the windows whose pages may call it and the
// number of the scope its arguments are tested against (0: none). The access
// list grants exactly these keys, and the shell answers them by a switch over
// `PluginCommand` without a default, compiled with -Wswitch as an error: a row
// added to the run list without its case does not build.
//
// The run list holds the commands this shell answers itself. The refused list
// holds commands the front end's libraries may call that this shell has no
// body for: they pass the access list and are answered "Command <name> not
// found", as a plug-in that lacks them would answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// X(enumerator, plug-in, command, windows, scope), grouped by plug-in.
#define BRELVO_RUN_PLUGIN_COMMANDS(X) \
  X(AppIdentifier, "app", "identifier", kAll, 0) \
  X(AppName, "app", "name", kAll, 0) \
  X(AppVersion, "app", "version", kAll, 0) \
  X(EventEmit, "event", "emit", kAll, 0) \
  X(EventEmitTo, "event", "emit_to", kAll, 0) \
  X(EventListen, "event", "listen", kAll, 0) \
  X(EventUnlisten, "event", "unlisten", kAll, 0) \
  X(WindowIsVisible, "window", "is_visible", kAll, 0) \
  X(WindowSetFocus, "window", "set_focus", kAll, 0) \
  X(WindowShow, "window", "show", kAll, 0) \
  X(ClipboardManagerReadText, "clipboard-manager", "read_text", kWorkspace, 0) \
  X(ClipboardManagerWriteText, "clipboard-manager", "write_text", kWorkspace, 0) \
  X(DialogAsk, "dialog", "ask", kWorkspace, 0) \
  X(DialogConfirm, "dialog", "confirm", kWorkspace, 0) \
  X(DialogMessage, "dialog", "message", kWorkspace, 0) \
  X(DialogOpen, "dialog", "open", kWorkspace, 0) \
  X(DialogSave, "dialog", "save", kWorkspace, 0) \
  X(FsCopyFile, "fs", "copy_file", kWorkspace, 0) \
  X(FsExists, "fs", "exists", kWorkspace, 0) \
  X(FsLstat, "fs", "lstat", kWorkspace, 0) \
  X(FsMkdir, "fs", "mkdir", kWorkspace, 0) \
  X(FsReadDir, "fs", "read_dir", kWorkspace, 0) \
  X(FsReadFile, "fs", "read_file", kWorkspace, 0) \
  X(FsReadTextFile, "fs", "read_text_file", kWorkspace, 0) \
  X(FsRemove, "fs", "remove", kWorkspace, 0) \
  X(FsRename, "fs", "rename", kWorkspace, 0) \
  X(FsStat, "fs", "stat", kWorkspace, 0) \
  X(FsWriteFile, "fs", "write_file", kWorkspace, 0) \
  X(FsWriteTextFile, "fs", "write_text_file", kWorkspace, 0) \
  X(LogLog, "log", "log", kWorkspace, 0) \
  X(NotificationIsPermissionGranted, "notification", "is_permission_granted", kWorkspace, 0) \
  X(NotificationNotify, "notification", "notify", kWorkspace, 0) \
  X(NotificationPermissionState, "notification", "permission_state", kWorkspace, 0) \
  X(NotificationRequestPermission, "notification", "request_permission", kWorkspace, 0) \
  X(OpenerOpenUrl, "opener", "open_url", kWorkspace, 0) \
  X(OpenerRevealItemInDir, "opener", "reveal_item_in_dir", kWorkspace, 0) \
  X(OsArch, "os", "arch", kWorkspace, 0) \
  X(OsExeExtension, "os", "exe_extension", kWorkspace, 0) \
  X(OsFamily, "os", "family", kWorkspace, 0) \
  X(OsLocale, "os", "locale", kWorkspace, 0) \
  X(OsOsType, "os", "os_type", kWorkspace, 0) \
  X(OsPlatform, "os", "platform", kWorkspace, 0) \
  X(OsVersion, "os", "version", kWorkspace, 0) \
  X(DeepLinkIssueAuthState, "deep-link", "issue_auth_state", kWorkspace, 0) \
  X(WindowClose, "window", "close", kWorkspace, 0) \
  X(WindowHide, "window", "hide", kQuickPane, 0) \
  X(UpdaterCheck, "updater", "check", kMain, 0) \
  X(UpdaterDownload, "updater", "download", kMain, 0) \
  X(UpdaterDownloadAndInstall, "updater", "download_and_install", kMain, 0) \
  X(UpdaterInstall, "updater", "install", kMain, 0) \
  X(WindowStateFilename, "window-state", "filename", kMain, 0) \
  X(WindowStateRestoreState, "window-state", "restore_state", kMain, 0) \
  X(WindowStateSaveWindowState, "window-state", "save_window_state", kMain, 0) \
  X(HttpFetch, "http", "fetch", kWorkspace, 1) \
  X(HttpFetchCancel, "http", "fetch_cancel", kWorkspace, 2) \
  X(HttpFetchSend, "http", "fetch_send", kWorkspace, 3) \
  X(HttpFetchReadBody, "http", "fetch_read_body", kWorkspace, 4) \
  X(HttpFetchCancelBody, "http", "fetch_cancel_body", kWorkspace, 5)

// The columns are those of the run list, and both lists feed one enum, so an enumerator name used
// in both does not compile. Every row here has scope 0. To start answering one of these commands,
// move its row to the run list instead of copying it. Keep the backslash on each row but the last,
// and put no "//" comment between rows: lines are joined before comments are removed, so the
// comment would swallow every row after it.
#define BRELVO_REFUSED_PLUGIN_COMMANDS(X) \
  X(AppBundleType, "app", "bundle_type", kAll, 0) \
  X(AppRegisterListener, "app", "register_listener", kAll, 0) \
  X(AppRemoveListener, "app", "remove_listener", kAll, 0) \
  X(AppShellVersion, "app", "shell_version", kAll, 0) \
  X(ImageFromBytes, "image", "from_bytes", kAll, 0) \
  X(ImageFromPath, "image", "from_path", kAll, 0) \
  X(ImageNew, "image", "new", kAll, 0) \
  X(ImageRgba, "image", "rgba", kAll, 0) \
  X(ImageSize, "image", "size", kAll, 0) \
  X(MenuAppend, "menu", "append", kAll, 0) \
  X(MenuCreateDefault, "menu", "create_default", kAll, 0) \
  X(MenuGet, "menu", "get", kAll, 0) \
  X(MenuInsert, "menu", "insert", kAll, 0) \
  X(MenuIsChecked, "menu", "is_checked", kAll, 0) \
  X(MenuIsEnabled, "menu", "is_enabled", kAll, 0) \
  X(MenuItems, "menu", "items", kAll, 0) \
  X(MenuNew, "menu", "new", kAll, 0) \
  X(MenuPopup, "menu", "popup", kAll, 0) \
  X(MenuPrepend, "menu", "prepend", kAll, 0) \
  X(MenuRemove, "menu", "remove", kAll, 0) \
  X(MenuRemoveAt, "menu", "remove_at", kAll, 0) \
  X(MenuSetAccelerator, "menu", "set_accelerator", kAll, 0) \
  X(MenuSetAsAppMenu, "menu", "set_as_app_menu", kAll, 0) \
  X(MenuSetAsHelpMenuForNsapp, "menu", "set_as_help_menu_for_nsapp", kAll, 0) \
  X(MenuSetAsWindowMenu, "menu", "set_as_window_menu", kAll, 0) \
  X(MenuSetAsWindowsMenuForNsapp, "menu", "set_as_windows_menu_for_nsapp", kAll, 0) \
  X(MenuSetChecked, "menu", "set_checked", kAll, 0) \
  X(MenuSetEnabled, "menu", "set_enabled", kAll, 0) \
  X(MenuSetIcon, "menu", "set_icon", kAll, 0) \
  X(MenuSetText, "menu", "set_text", kAll, 0) \
  X(MenuText, "menu", "text", kAll, 0) \
  X(PathBasename, "path", "basename", kAll, 0) \
  X(PathDirname, "path", "dirname", kAll, 0) \
  X(PathExtname, "path", "extname", kAll, 0) \
  X(PathIsAbsolute, "path", "is_absolute", kAll, 0) \
  X(PathJoin, "path", "join", kAll, 0) \
  X(PathNormalize, "path", "normalize", kAll, 0) \
  X(PathResolve, "path", "resolve", kAll, 0) \
  X(PathResolveDirectory, "path", "resolve_directory", kAll, 0) \
  X(ResourcesClose, "resources", "close", kAll, 0) \
  X(TrayGetById, "tray", "get_by_id", kAll, 0) \
  X(TrayNew, "tray", "new", kAll, 0) \
  X(TrayRemoveById, "tray", "remove_by_id", kAll, 0) \
  X(TraySetIcon, "tray", "set_icon", kAll, 0) \
  X(TraySetIconAsTemplate, "tray", "set_icon_as_template", kAll, 0) \
  X(TraySetMenu, "tray", "set_menu", kAll, 0) \
  X(TraySetShowMenuOnLeftClick, "tray", "set_show_menu_on_left_click", kAll, 0) \
  X(TraySetTempDirPath, "tray", "set_temp_dir_path", kAll, 0) \
  X(TraySetTitle, "tray", "set_title", kAll, 0) \
  X(TraySetTooltip, "tray", "set_tooltip", kAll, 0) \
  X(TraySetVisible, "tray", "set_visible", kAll, 0) \
  X(WebviewGetAllWebviews, "webview", "get_all_webviews", kAll, 0) \
  X(WebviewInternalToggleDevtools, "webview", "internal_toggle_devtools", kAll, 0) \
  X(WebviewWebviewPosition, "webview", "webview_position", kAll, 0) \
  X(WebviewWebviewSize, "webview", "webview_size", kAll, 0) \
  X(WindowAvailableMonitors, "window", "available_monitors", kAll, 0) \
  X(WindowCurrentMonitor, "window", "current_monitor", kAll, 0) \
  X(WindowCursorPosition, "window", "cursor_position", kAll, 0) \
  X(WindowGetAllWindows, "window", "get_all_windows", kAll, 0) \
  X(WindowInnerPosition, "window", "inner_position", kAll, 0) \
  X(WindowInnerSize, "window", "inner_size", kAll, 0) \
  X(WindowInternalToggleMaximize, "window", "internal_toggle_maximize", kAll, 0) \
  X(WindowIsAlwaysOnTop, "window", "is_always_on_top", kAll, 0) \
  X(WindowIsClosable, "window", "is_closable", kAll, 0) \
  X(WindowIsDecorated, "window", "is_decorated", kAll, 0) \
  X(WindowIsEnabled, "window", "is_enabled", kAll, 0) \
  X(WindowIsFocused, "window", "is_focused", kAll, 0) \
  X(WindowIsFullscreen, "window", "is_fullscreen", kAll, 0) \
  X(WindowIsMaximizable, "window", "is_maximizable", kAll, 0) \
  X(WindowIsMaximized, "window", "is_maximized", kAll, 0) \
  X(WindowIsMinimizable, "window", "is_minimizable", kAll, 0) \
  X(WindowIsMinimized, "window", "is_minimized", kAll, 0) \
  X(WindowIsResizable, "window", "is_resizable", kAll, 0) \
  X(WindowMonitorFromPoint, "window", "monitor_from_point", kAll, 0) \
  X(WindowOuterPosition, "window", "outer_position", kAll, 0) \
  X(WindowOuterSize, "window", "outer_size", kAll, 0) \
  X(WindowPrimaryMonitor, "window", "primary_monitor", kAll, 0) \
  X(WindowScaleFactor, "window", "scale_factor", kAll, 0) \
  X(WindowTheme, "window", "theme", kAll, 0) \
  X(WindowTitle, "window", "title", kAll, 0) \
  X(FsCreate, "fs", "create", kWorkspace, 0) \
  X(FsFstat, "fs", "fstat", kWorkspace, 0) \
  X(FsFtruncate, "fs", "ftruncate", kWorkspace, 0) \
  X(FsOpen, "fs", "open", kWorkspace, 0) \
  X(FsRead, "fs", "read", kWorkspace, 0) \
  X(FsReadTextFileLines, "fs", "read_text_file_lines", kWorkspace, 0) \
  X(FsReadTextFileLinesNext, "fs", "read_text_file_lines_next", kWorkspace, 0) \
  X(FsSeek, "fs", "seek", kWorkspace, 0) \
  X(FsTruncate, "fs", "truncate", kWorkspace, 0) \
  X(FsUnwatch, "fs", "unwatch", kWorkspace, 0) \
  X(FsWatch, "fs", "watch", kWorkspace, 0) \
  X(FsWrite, "fs", "write", kWorkspace, 0) \
  X(NotificationBatch, "notification", "batch", kWorkspace, 0) \
  X(NotificationCancel, "notification", "cancel", kWorkspace, 0) \
  X(NotificationCheckPermissions, "notification", "check_permissions", kWorkspace, 0) \
  X(NotificationCreateChannel, "notification", "create_channel", kWorkspace, 0) \
  X(NotificationDeleteChannel, "notification", "delete_channel", kWorkspace, 0) \
  X(NotificationGetActive, "notification", "get_active", kWorkspace, 0) \
  X(NotificationGetPending, "notification", "get_pending", kWorkspace, 0) \
  X(NotificationListChannels, "notification", "list_channels", kWorkspace, 0) \
  X(NotificationRegisterActionTypes, "notification", "register_action_types", kWorkspace, 0) \
  X(NotificationRegisterListener, "notification", "register_listener", kWorkspace, 0) \
  X(NotificationRemoveActive, "notification", "remove_active", kWorkspace, 0) \
  X(NotificationShow, "notification", "show", kWorkspace, 0) \
  X(ProcessExit, "process", "exit", kWorkspace, 0) \
  X(ProcessRestart, "process", "restart", kWorkspace, 0) \
  X(SentryBreadcrumb, "sentry", "breadcrumb", kWorkspace, 0) \
  X(SentryEnvelope, "sentry", "envelope", kWorkspace, 0) \
  X(StrongboxCreateClient, "strongbox", "create_client", kWorkspace, 0) \
  X(StrongboxExecuteProcedure, "strongbox", "execute_procedure", kWorkspace, 0) \
  X(StrongboxGetStoreRecord, "strongbox", "get_store_record", kWorkspace, 0) \
  X(StrongboxInitialize, "strongbox", "initialize", kWorkspace, 0) \
  X(StrongboxLoadClient, "strongbox", "load_client", kWorkspace, 0) \
  X(StrongboxSave, "strongbox", "save", kWorkspace, 0) \
  X(StrongboxSaveSecret, "strongbox", "save_secret", kWorkspace, 0) \
  X(StrongboxSaveStoreRecord, "strongbox", "save_store_record", kWorkspace, 0) \
  X(WebviewCreateWebviewWindow, "webview", "create_webview_window", kWorkspace, 0) \
  X(WindowMaximize, "window", "maximize", kWorkspace, 0) \
  X(WindowMinimize, "window", "minimize", kWorkspace, 0) \
  X(WindowSetFullscreen, "window", "set_fullscreen", kWorkspace, 0) \
  X(WindowSetIgnoreCursorEvents, "window", "set_ignore_cursor_events", kWorkspace, 0) \
  X(WindowSetMinSize, "window", "set_min_size", kWorkspace, 0) \
  X(WindowSetPosition, "window", "set_position", kWorkspace, 0) \
  X(WindowSetSize, "window", "set_size", kWorkspace, 0) \
  X(WindowSetTitle, "window", "set_title", kWorkspace, 0) \
  X(WindowStartDragging, "window", "start_dragging", kWorkspace, 0) \
  X(WindowToggleMaximize, "window", "toggle_maximize", kWorkspace, 0) \
  X(WindowUnmaximize, "window", "unmaximize", kWorkspace, 0)

namespace brelvo::context {

// The windows whose pages a command is granted to.
enum class PluginWindows {
  // These are plain names, not bit flags: kAll has the value 0, so testing a row with "&" or
  // comparing by size says nothing about which windows it covers. Code that reads a row has to map
  // each value to its window labels.
  kAll,        // "main", "workspace-selector" and "quick-pane"
  // Leaves out "quick-pane", so its pages get no clipboard, dialog, file or HTTP row from the
  // lists above.
  kWorkspace,  // "main" and "workspace-selector"
  // Used by one row, WindowHide. The quick pane may hide itself but is not granted "close", while
  // "main" and "workspace-selector" have the reverse: WindowClose is a kWorkspace row.
  kQuickPane,  // "quick-pane" alone
  // The updater and window-state rows use this, which keeps "workspace-selector" from installing
  // an update or restoring window state.
  kMain,       // "main" alone
};

// Keeps the first column and drops the rest: X(AppName, "app", "name", kAll, 0) becomes
// "AppName,". The other four parameters must still be there because each row passes five
// arguments. The comma belongs to the macro, since the lists put nothing between rows; the one
// left after the last row is legal in an enum.
#define BRELVO_PLUGIN_COMMAND_ENUMERATOR(id, plugin, command, windows, scope) id,
// Values run from 0 without gaps because no enumerator sets its own, and plugin_command_row uses
// them as array indexes. AppIdentifier is 0, AppName 1, AppVersion 2 and EventEmit 3; the run list
// has 58 rows, so AppBundleType, the first refused one, is 58. Inserting or moving a row renumbers
// those behind it, so a number must not be stored or sent where it outlives the build. Refused
// commands are enumerators too, so a switch without a default has to name them as well.
enum class PluginCommand {
  // The run list comes first here and in kPluginCommands. Swapping the two in one place only would
  // still compile, but then each command would be given another command's row.
  BRELVO_RUN_PLUGIN_COMMANDS(BRELVO_PLUGIN_COMMAND_ENUMERATOR)
      BRELVO_REFUSED_PLUGIN_COMMANDS(BRELVO_PLUGIN_COMMAND_ENUMERATOR)
};
#undef BRELVO_PLUGIN_COMMAND_ENUMERATOR

// An aggregate that both row macros fill by position, so a change in the order of the fields has
// to be made in the macros too. The compiler would not notice plugin and name trading places, as
// both are string views. The views point at string literals, which live as long as the program, so
// a row may be copied freely.
struct PluginCommandRow {
  // Equal to the row's own index in kPluginCommands. It lets a caller that got its row from
  // find_plugin_command go on to the switch over PluginCommand without searching again.
  PluginCommand command;
  // The name as it stands in the key, hyphens included ("clipboard-manager"). It is not the prefix
  // of a permission manifest: "app" has to go through manifest_prefix to become "core:app".
  std::string_view plugin;
  // Written with underscores, as pages send it. Permission identifiers use hyphens instead:
  // "read_text" here belongs to "allow-read-text", which allow_permission_id builds.
  std::string_view name;
  // Describes the grant and enforces nothing by itself: find_plugin_command returns a row
  // whichever window is asking, so a row in hand does not mean that the caller may use it.
  PluginWindows windows;
  // Not zero for the five HTTP rows alone, which carry 1 to 5 with no number used twice: fetch has
  // 1 and fetch_send has 3. A new scoped command needs a number that is still free if it is not to
  // share the entries of another.
  std::uint64_t scope;
  // Set by the list a row stands in, not by a column. A refused command has a row like any other,
  // so a non-null result of find_plugin_command does not yet mean there is a body to run.
  bool run;  // this shell answers it itself
};

// X(HttpFetch, "http", "fetch", kWorkspace, 1) becomes PluginCommandRow{PluginCommand::HttpFetch,
// "http", "fetch", PluginWindows::kWorkspace, 1, true}. The lists can write a bare kWorkspace
// because the qualifier is added here, and the enumerator in the row comes from the same column
// that declared it, so the two cannot differ. The braces also reject a negative scope number at
// compile time, as that would be a narrowing conversion.
#define BRELVO_PLUGIN_COMMAND_RUN_ROW(id, plugin, command, windows, scope) \
  PluginCommandRow{PluginCommand::id, plugin, command, PluginWindows::windows, scope, true},
// Differs from the run row in the last field only. AppBundleType becomes the row at index 58, with
// scope 0 and run false.
#define BRELVO_PLUGIN_COMMAND_REFUSED_ROW(id, plugin, command, windows, scope) \
  PluginCommandRow{PluginCommand::id, plugin, command, PluginWindows::windows, scope, false},
// Every command, in declared order (the row of a command is at its value).
inline constexpr PluginCommandRow kPluginCommands[] = {
    BRELVO_RUN_PLUGIN_COMMANDS(BRELVO_PLUGIN_COMMAND_RUN_ROW)
        BRELVO_REFUSED_PLUGIN_COMMANDS(BRELVO_PLUGIN_COMMAND_REFUSED_ROW)};
#undef BRELVO_PLUGIN_COMMAND_RUN_ROW
#undef BRELVO_PLUGIN_COMMAND_REFUSED_ROW

// Takes one array access, with no search and no range check, so the argument has to be a declared
// enumerator and not a number cast to the type. For PluginCommand::EventEmit it reads index 3 and
// gives the row of "event" and "emit". The table is an inline variable, one object for the whole
// program, so the reference stays valid and its address equals the pointer find_plugin_command
// returns for the same command.
constexpr const PluginCommandRow& plugin_command_row(PluginCommand command) {
  // The cast is needed because a scoped enum does not convert to an integer by itself.
  return kPluginCommands[static_cast<std::size_t>(command)];
}

// "plugin:<plug-in>|<command>".
std::string plugin_command_key(const PluginCommandRow& row);

// The row whose key is `key` byte for byte, or null.
const PluginCommandRow* find_plugin_command(std::string_view key);

}  // namespace brelvo::context
