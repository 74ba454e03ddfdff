// The message catalogue: every user-facing text of the native side, in
// English and Chinese, looked up by key with named `{{placeholder}}` values.
//
// Keys are stored and passed with the fixed leading segment `kKeyPrefix`
// ("brelvo."), e.g. "brelvo.export.error.ffmpeg_start_failed". `message` and
// `message_with_args` take the key without it. A key that the catalogue lacks
// comes back as the full key itself; a locale other than "en" and "zh" falls
// back to English. Lookups never fail and are safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvo::locales {

inline constexpr std::string_view kKeyPrefix = "brelvo.";

using Args = std::vector<std::pair<std::string_view, std::string>>;

// The text of `key` (full key) in `locale`, or in the current locale when
// `locale` is absent.
std::string translate(std::string_view key, std::optional<std::string_view> locale = std::nullopt);

// `translate`, then each `{{name}}` of `args`, in order, replaced by its value.
std::string translate_with_args(std::string_view key, std::optional<std::string_view> locale, const Args& args);

// Reduces any tag to "en" or "zh".
std::string_view normalize_locale(std::optional<std::string_view> tag);

// The current locale, "en" until set.
std::string_view current_locale();
void set_current_locale(std::string_view tag);

// Lookup by key without the leading segment, in the current locale.
std::string message(std::string_view short_key);
std::string message_with_args(std::string_view short_key, const Args& args);

// The whole catalogue of one locale ("en" or "zh"): full key to text. For
// checks of the catalogue as data.
const std::vector<std::pair<std::string, std::string>>& catalogue_entries(std::string_view locale);

}  // namespace brelvo::locales
