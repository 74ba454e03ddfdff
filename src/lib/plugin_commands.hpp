// The shell's own plug-in commands ("plugin:<name>|<command>") that pages
// call once the access list has let the call through: events, application
// information, windows, dialogs, the file system within its scope, HTTP
// within the configured services, notifications, the clipboard, the
// opener, saved window state, operating-system information, the log and
// the updater (which reports that no update exists).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "context/plugin_command.hpp"
#include "lib/shell_app.hpp"

namespace brelvo::shell {

// Runs one plug-in command and answers `call`; false for a command of the
// refused list (the caller answers "Command {} not found"). HTTP fetches go
// through libcurl only where the fetch scope allows (context/access_list.hpp),
// follow no redirect and read bodies up to 64 MiB.
bool run_plugin_command(ShellApp& app, context::PluginCommand command, FrontEndCall& call);

// The file the window-state commands keep sizes in, in the data folder.
inline constexpr std::string_view kWindowStateFile = ".window-state.json";
// Windows whose size and state are never saved or restored.
bool window_state_excluded(std::string_view label);
// Saves the size and state of every window that is not excluded.
Status save_window_state(ShellApp& app);
// Restores window `label` from the saved file, when it holds an entry.
Status restore_window_state(ShellApp& app, std::string_view label);

// "forbidden path: …" unless `path` (made absolute and with its links
// resolved) lies inside the file-system scope. Gives the resolved path.
Result<std::filesystem::path> scoped_path(const ShellApp& app, std::string_view path);

}  // namespace brelvo::shell
