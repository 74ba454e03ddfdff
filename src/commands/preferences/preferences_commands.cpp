#include "commands/preferences/preferences_commands.hpp"

#include "core/stores/preferences.hpp"

namespace brelvo::commands::preferences {

Result<types::AppPreferences> load_preferences(const AppContext& ctx) {
  return ::brelvo::preferences::load_preferences(ctx);
}

Status save_preferences(const AppContext& ctx, const types::AppPreferences& preferences) {
  return ::brelvo::preferences::save_preferences(ctx, preferences);
}

Result<std::string> greet(const std::string& name) { return ::brelvo::preferences::greet(name); }

}  // namespace brelvo::commands::preferences
