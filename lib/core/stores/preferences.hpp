// The front end's preferences file, "preferences.json" in the application's
// local data folder: pretty-printed `AppPreferences` with snake_case keys.
// Until the first save every reader gets the defaults. Saves replace the file
// whole (a unique temporary file, then a rename) one at a time, so concurrent
// saves leave one complete file, the last one's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/stores/types.hpp"

namespace brelvo::preferences {

inline constexpr std::string_view kPreferencesFileName = "preferences.json";

// The file's path; creates the data folder when it is missing.
Result<std::filesystem::path> get_preferences_path(const AppContext& ctx);

// The stored record, or the defaults when there is no file (none is created).
// Stored values are answered as they are, without the save-time checks.
Result<types::AppPreferences> load_preferences(const AppContext& ctx);

// Checks the theme and the width, then replaces the file.
Status save_preferences(const AppContext& ctx, const types::AppPreferences& prefs);

// The stored quick-pane shortcut for the start-up; none on any problem.
std::optional<std::string> read_preferences(const AppContext& ctx);

// "Hello, <name>! ..." for names of at most 100 characters.
Result<std::string> greet(std::string_view name);

}  // namespace brelvo::preferences
