// The front end's preferences commands (bodies in core/stores/preferences).
// Argument keys: `preferences` (an `AppPreferences` with its snake_case
// keys), `name`.
#pragma once

#include <string>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/stores/types.hpp"

namespace brelvo::commands::preferences {

Result<types::AppPreferences> load_preferences(const AppContext& ctx);
// Answers null.
Status save_preferences(const AppContext& ctx, const types::AppPreferences& preferences);
Result<std::string> greet(const std::string& name);

}  // namespace brelvo::commands::preferences
