// Records and input checks shared by the preferences and recovery commands
// and by record checks elsewhere: `AppPreferences` (the settings kept in
// "preferences.json"), `RecoveryError` (the typed error of the recovery
// commands) and the text, theme, width and file-name rules. Every check
// answers success or the user-facing error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::types {

// Application preferences that persist to disk; only settings that should
// be saved between sessions. Its JSON keys are snake_case, in the file and
// toward the front end alike.
struct AppPreferences {
  std::string theme = "dark";  // "light", "dark" or "system"
  // Width of the main window when the left sidebar is hidden (400..=1000).
  uint32_t compact_window_width = 500;
  // Accelerator of the quick-pane shortcut; none means the default one.
  std::optional<std::string> quick_pane_shortcut;
  // Preferred language such as "en"; none means the system's locale. Stored
  // and answered only: messages take their locale from the config store.
  std::optional<std::string> language;
};
BRELVO_JSON_RECORD(AppPreferences, json::field<&Self::theme>("theme"),
                   json::field<&Self::compact_window_width>("compact_window_width")
                       .or_default()
                       .doc("Width of the main window when the left sidebar is hidden."),
                   json::field<&Self::quick_pane_shortcut>("quick_pane_shortcut")
                       .doc("Global shortcut of the quick pane (e.g. \"CommandOrControl+Shift+.\").\n"
                            "The default shortcut is used when absent."),
                   json::field<&Self::language>("language").doc(
                       "Preferred language of the user (e.g. \"en\", \"es\", \"de\").\n"
                       "The system locale is detected when absent."));

// "AppPreferences { theme: \"dark\", compact_window_width: 500, ... }" for logs.
std::string debug_string(const AppPreferences& prefs);

inline constexpr uint32_t kMinCompactWindowWidth = 400;
inline constexpr uint32_t kMaxCompactWindowWidth = 1000;

// Exactly "light", "dark" or "system" (case and spaces count).
Status validate_theme(std::string_view theme);
// 400 to 1000 inclusive; the failure text comes from the message catalogue.
Status validate_compact_window_width(uint32_t width);
// At most `max_chars` Unicode characters, else "<label> too long (max N characters)".
Status validate_text_length(std::string_view text, size_t max_chars, std::string_view label);

// The largest recovery file, in bytes of its pretty-printed text.
inline constexpr uint32_t kMaxRecoveryBytes = 10 * 1024 * 1024;

// Error types for recovery operations, typed for matching in the front end.
// JSON: {"type": "<Kind>"} plus the kind's fields under snake_case names.
struct RecoveryError {
  enum class Kind {
    FileNotFound,     // the file does not exist (expected, not a failure)
    ValidationError,  // file-name validation failed; `message`
    DataTooLarge,     // data exceeds the size limit; `max_bytes`
    IoError,          // file-system read or write error; `message`
    ParseError,       // JSON serialisation or parsing error; `message`
  };

  Kind kind = Kind::IoError;
  std::string message;     // ValidationError, IoError, ParseError
  uint32_t max_bytes = 0;  // DataTooLarge

  static RecoveryError file_not_found() { return {Kind::FileNotFound, {}, 0}; }
  static RecoveryError validation(std::string m) { return {Kind::ValidationError, std::move(m), 0}; }
  static RecoveryError data_too_large() { return {Kind::DataTooLarge, {}, kMaxRecoveryBytes}; }
  static RecoveryError io(std::string m) { return {Kind::IoError, std::move(m), 0}; }
  static RecoveryError parse(std::string m) { return {Kind::ParseError, std::move(m), 0}; }

  // The tagged object, "type" first (needs <nlohmann/json.hpp> at the caller).
  json::OrderedValue to_json() const;
  std::string to_json_text() const;
};

// A recovery name: 1 to 100 characters matching ^[a-zA-Z0-9_-]+(\.[a-zA-Z0-9]+)?$.
Status validate_filename(std::string_view filename);

}  // namespace brelvo::types
