/*
 * Thin command layer over the preferences store: each wrapper forwards to the store function of
 * the same name, and the registered handlers call the wrappers with the application context of the
 * current command.
 */
#include "commands/preferences/preferences_commands.hpp"

#include "bindings/registry.hpp"
#include "core/stores/preferences.hpp"

namespace brelvo::commands::preferences {

Result<types::AppPreferences> load_preferences(const AppContext& ctx) {
  // The leading `::brelvo` matters: inside this namespace a plain `preferences::load_preferences`
  // would name this very function and recurse without end.
  return ::brelvo::preferences::load_preferences(ctx);
}

Status save_preferences(const AppContext& ctx, const types::AppPreferences& preferences) {
  return ::brelvo::preferences::save_preferences(ctx, preferences);
}

Result<std::string> greet(const std::string& name) { return ::brelvo::preferences::greet(name); }

void register_preferences_commands(bindings::Registry& registry) {
  registry.add(
      "greet", [](std::string name) { return greet(name); }, "Simple greeting command for demonstration purposes.");
  registry.add(
      "load_preferences", [](const bindings::CommandContext& cx) { return load_preferences(cx.app()); },
      "Loads user preferences from disk.\nReturns default preferences if the file doesn't exist.");
  registry.add(
      "save_preferences",
      [](const bindings::CommandContext& cx, types::AppPreferences preferences) {
        // Takes the decoded `AppPreferences` whole; nothing is merged with the stored values at
        // this level.
        return save_preferences(cx.app(), preferences);
      },
      "Saves user preferences to disk.\nUses atomic write (temp file + rename) to prevent corruption.");
}

}  // namespace brelvo::commands::preferences
