#include "commands/preferences/preferences_commands.hpp"

#include "bindings/registry.hpp"
#include "core/stores/preferences.hpp"

namespace brelvo::types {

TypeDescription describe_app_preferences(NamedTypeCollection& c) {
  return RecordDescriber<AppPreferences>(c)
      .field<&AppPreferences::theme>("theme")
      .field<&AppPreferences::compact_window_width>("compact_window_width", /*may_be_omitted=*/true,
                                                    "Width of the main window when the left sidebar is hidden.")
      .field<&AppPreferences::quick_pane_shortcut>(
          "quick_pane_shortcut", false,
          "Global shortcut of the quick pane (e.g. \"CommandOrControl+Shift+.\").\n"
          "The default shortcut is used when absent.")
      .field<&AppPreferences::language>("language", false,
                                        "Preferred language of the user (e.g. \"en\", \"es\", \"de\").\n"
                                        "The system locale is detected when absent.")
      .done();
}

}  // namespace brelvo::types

namespace brelvo::commands::preferences {

Result<types::AppPreferences> load_preferences(const AppContext& ctx) {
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
        return save_preferences(cx.app(), preferences);
      },
      "Saves user preferences to disk.\nUses atomic write (temp file + rename) to prevent corruption.");
}

}  // namespace brelvo::commands::preferences
