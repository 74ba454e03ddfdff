// The environment profile built into the executable: the maker's service
// addresses, the crash-reporting address, the product name and the plug-in
// socket port, as dotenv text. Every read parses the text afresh and overlays
// the process environment: a variable overrides a key the profile has, and
// PUBLIC_ variables are added. Only PUBLIC_ keys reach the front end.
// Reads keep no state and are safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace brelvo::app_env {

// Keys in ascending byte order.
using EnvProfile = std::map<std::string, std::string>;

// What the front end receives from `get_public_env`.
struct AppEnvSnapshot {
  std::string profile;  // always "production"
  EnvProfile values;    // the PUBLIC_ keys
};

// The built-in dotenv text.
std::string_view builtin_profile_text();

// Parses dotenv text: "#" comments and blank lines skipped, KEY=VALUE lines,
// a later line for a key replacing an earlier one.
Result<EnvProfile> parse_dotenv(std::string_view text);

Result<EnvProfile> load_env_profile();
Status validate_env_key(std::string_view key);
Result<std::optional<std::string>> get_env_value(std::string_view key);
Result<AppEnvSnapshot> get_public_env();
Result<std::optional<std::string>> get_public_env_value(std::string_view key);

// The application's version text.
std::string_view app_version();

}  // namespace brelvo::app_env
