// The front end's preferences commands (bodies in core/stores/preferences).
// Argument keys: `preferences` (an `AppPreferences` with its snake_case
// keys), `name`. This module also describes `AppPreferences` for the front
// end's bindings.
#pragma once

#include <string>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/stores/types.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::types {

BRELVO_NAMED_TYPE(AppPreferences, types::describe_record<AppPreferences>,
                  "Application preferences that persist to disk.\n"
                  "Only contains settings that should be saved between sessions.");

}  // namespace brelvo::types

namespace brelvo::commands::preferences {

Result<types::AppPreferences> load_preferences(const AppContext& ctx);
// Answers null.
Status save_preferences(const AppContext& ctx, const types::AppPreferences& preferences);
Result<std::string> greet(const std::string& name);

// greet, load_preferences, save_preferences.
void register_preferences_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::preferences
