/*
 * Holds the input rules for preferences and recovery names, and turns preferences and recovery
 * errors into text or JSON. The validators keep no state and answer either success or a message;
 * the file-name check runs its emptiness, length and pattern tests in that order, so the first
 * broken rule decides the message. `RecoveryError::to_json` builds the tagged object that
 * `to_json_text` then serialises.
 */
#include "core/stores/types.hpp"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "common/text.hpp"
#include "locales/locales.hpp"

namespace brelvo::types {
namespace {

// The value is quoted as JSON, so quotes and control characters inside it are escaped: en gives
// Some("en"), no value gives None.
std::string debug_text(const std::optional<std::string>& v) {
  return v ? "Some(" + json::to_string(json::Value(*v)) + ")" : "None";
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Spelled out instead of using `isalnum`, whose answer depends on the C locale.
bool is_alnum_ascii(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ^[a-zA-Z0-9_-]+(\.[a-zA-Z0-9]+)?$
bool matches_filename_pattern(std::string_view s) {
  // After the leading run of name characters, `i` is at the end or at the first other character.
  // "draft-1.json" passes; ".json" stops at 0, "a." has nothing after the dot, and "a.b.c" fails
  // at its second dot. No slash can pass, so the name stays a single path component.
  size_t i = 0;
  while (i < s.size() && is_name_char(s[i])) ++i;
  if (i == 0) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!is_alnum_ascii(s[i])) return false;
  }
  return true;
}

std::string_view kind_name(RecoveryError::Kind k) {
  switch (k) {
    case RecoveryError::Kind::FileNotFound:
      return "FileNotFound";
    case RecoveryError::Kind::ValidationError:
      return "ValidationError";
    case RecoveryError::Kind::DataTooLarge:
      return "DataTooLarge";
    case RecoveryError::Kind::IoError:
      return "IoError";
    case RecoveryError::Kind::ParseError:
      return "ParseError";
  }
  // Reached only by a value outside the enumerators.
  return "IoError";
}

}  // namespace

std::string debug_string(const AppPreferences& p) {
  return fmt::format("AppPreferences {{ theme: {}, compact_window_width: {}, quick_pane_shortcut: {}, language: {} }}",
                     json::to_string(json::Value(p.theme)), p.compact_window_width, debug_text(p.quick_pane_shortcut),
                     debug_text(p.language));
}

Status validate_theme(std::string_view theme) {
  if (theme == "light" || theme == "dark" || theme == "system") return ok_status();
  return err("Invalid theme: must be 'light', 'dark', or 'system'");
}

Status validate_compact_window_width(uint32_t width) {
  if (width >= kMinCompactWindowWidth && width <= kMaxCompactWindowWidth) return ok_status();
  return err(locales::message_with_args(
      "preferences.error.invalid_compact_window_width",
      {{"min", std::to_string(kMinCompactWindowWidth)}, {"max", std::to_string(kMaxCompactWindowWidth)}}));
}

Status validate_text_length(std::string_view text, size_t max_chars, std::string_view label) {
  // Counts characters, not bytes, so "é" counts as one; a text of exactly `max_chars` passes.
  if (text::char_count(text) > max_chars) return err(fmt::format("{} too long (max {} characters)", label, max_chars));
  return ok_status();
}

Status validate_filename(std::string_view filename) {
  if (filename.empty()) return err("Filename cannot be empty");
  if (text::char_count(filename) > 100) return err("Filename too long (max 100 characters)");
  if (!matches_filename_pattern(filename)) {
    return err("Invalid filename: only alphanumeric characters, dashes, underscores, and dots allowed");
  }
  return ok_status();
}

json::OrderedValue RecoveryError::to_json() const {
  json::OrderedValue out = json::OrderedValue::object();
  // These names are what the front end matches on. The ordered object keeps insertion order, so
  // setting the tag first puts it first in the text.
  out["type"] = std::string(kind_name(kind));
  switch (kind) {
    case Kind::FileNotFound:
      break;
    case Kind::DataTooLarge:
      // The limit goes out as a number, giving {"type":"DataTooLarge","max_bytes":10485760}.
      out["max_bytes"] = max_bytes;
      break;
    case Kind::ValidationError:
    case Kind::IoError:
    case Kind::ParseError:
      out["message"] = message;
      break;
  }
  return out;
}

std::string RecoveryError::to_json_text() const { return json::to_string(to_json()); }

}  // namespace brelvo::types
