/*
 * Loads and saves the preferences record as JSON text. Each reader gets the path, clears leftover
 * temporaries under the file's lock, treats an absent file as a normal case, then reads and
 * parses. load_preferences reports read and parse failures to its caller, while read_preferences
 * logs them and answers none. Saving validates first and holds the same lock while the file is
 * replaced.
 */
#include "core/stores/preferences.hpp"

#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/stores/file_replace.hpp"
#include "core/stores/pretty_json.hpp"

namespace brelvo::preferences {
namespace {

constexpr log::Target kLog{"brelvo::commands::preferences"};

Result<std::string> read_text(const std::filesystem::path& path) {
  // Preferences are a few kilobytes; a file this large is not ours.
  BRELVO_TRY(std::string text, files::read_file(path, std::size_t{16} << 20));
  if (!text::is_valid_utf8(text)) return err("stream did not contain valid UTF-8");
  return text;
}

// Whether the file's metadata can be read; any failure counts as absent.
bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // status sets the error code for a missing file too, so the code alone is enough and the
  // returned type is not needed.
  return !ec;
}

}  // namespace

Result<std::filesystem::path> get_preferences_path(const AppContext& ctx) {
  if (ctx.app_data_dir.empty()) return err("Failed to get app data directory: the application data folder is unknown");
  std::error_code ec;
  // An existing folder is not an error, so this can run on each call.
  std::filesystem::create_directories(ctx.app_data_dir, ec);
  if (ec) return err(fmt::format("Failed to create app data directory: {}", ec.message()));
  return ctx.app_data_dir / std::string(kPreferencesFileName);
}

Result<types::AppPreferences> load_preferences(const AppContext& ctx) {
  kLog.debug("Loading preferences from disk");
  BRELVO_TRY(auto path, get_preferences_path(ctx));
  {
    // Saves hold this lock while they replace the file, so the cleanup cannot take away the
    // temporary of a save in progress. The lock ends with the block; the read below does without
    // it because a rename swaps in a complete file.
    auto lock = stores::file_lock(path);
    stores::remove_stale_temporaries(path);  // left by a save that was killed
  }
  // Keeps an absent file, which means defaults, apart from one that is there but cannot be read or
  // parsed, which is an error. Bad content is thus not silently replaced by defaults.
  if (!metadata_readable(path)) {
    kLog.info("Preferences file not found, using defaults");
    return types::AppPreferences{};
  }
  auto text = read_text(path);
  if (!text) {
    kLog.error("Failed to read preferences file: {}", text.error());
    return err(fmt::format("Failed to read preferences file: {}", text.error()));
  }
  auto prefs = json::read_record<types::AppPreferences>(*text);
  if (!prefs) {
    kLog.error("Failed to parse preferences JSON: {}", prefs.error());
    return err(fmt::format("Failed to parse preferences: {}", prefs.error()));
  }
  kLog.info("Successfully loaded preferences");
  return prefs;
}

Status save_preferences(const AppContext& ctx, const types::AppPreferences& prefs) {
  // Both checks come before any disk access, so a refused record leaves the folder and the stored
  // file untouched.
  BRELVO_CHECK(types::validate_theme(prefs.theme));
  BRELVO_CHECK(types::validate_compact_window_width(prefs.compact_window_width));
  kLog.debug("Saving preferences to disk: {}", types::debug_string(prefs));
  BRELVO_TRY(auto path, get_preferences_path(ctx));
  // The text is built before the lock is taken, which keeps the locked part down to the
  // replacement.
  const std::string text = stores::to_pretty_string(json::to_ordered_value(prefs));

  auto lock = stores::file_lock(path);
  // A result that tests true is a failure here, the reverse of Status. Its stage only selects the
  // wording of the error.
  if (auto failure = stores::replace_file(path, text)) {
    if (failure->stage == stores::ReplaceStage::kRename) {
      kLog.error("Failed to finalize preferences file: {}", failure->message);
      return err(fmt::format("Failed to finalize preferences file: {}", failure->message));
    }
    kLog.error("Failed to write preferences file: {}", failure->message);
    return err(fmt::format("Failed to write preferences file: {}", failure->message));
  }
  kLog.info("Successfully saved preferences to {:?}", path.string());
  return ok_status();
}

// Repeats the steps of load_preferences with every failure turned into none, so a damaged file
// does not stop the caller.
std::optional<std::string> read_preferences(const AppContext& ctx) {
  auto path = get_preferences_path(ctx);
  if (!path) return std::nullopt;
  {
    auto lock = stores::file_lock(*path);
    stores::remove_stale_temporaries(*path);
  }
  if (!metadata_readable(*path)) return std::nullopt;
  auto text = read_text(*path);
  if (!text) {
    kLog.warn("Failed to read preferences: {}", text.error());
    return std::nullopt;
  }
  auto prefs = json::read_record<types::AppPreferences>(*text);
  if (!prefs) {
    kLog.warn("Failed to parse preferences: {}", prefs.error());
    return std::nullopt;
  }
  return prefs->quick_pane_shortcut;
}

Result<std::string> greet(std::string_view name) {
  // The length check runs before the name is logged or formatted.
  if (Status ok = types::validate_text_length(name, 100, "Name"); !ok) {
    kLog.warn("Invalid greet input: {}", ok.error());
    return err(ok.error());
  }
  kLog.info("Greeting user: {}", name);
  return fmt::format("Hello, {}! This greeting comes from Brelvo's native side.", name);
}

}  // namespace brelvo::preferences
