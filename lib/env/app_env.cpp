/*
 * Parses the built-in dotenv text into a sorted map, lays the process environment over it, and
 * answers key lookups from the result. Lookups check the key first and load second, so a malformed
 * key fails before any parsing. get_public_env_value goes through get_public_env, which copies out
 * the PUBLIC_ entries, while get_env_value searches the full map. No map is kept between calls;
 * the one piece of shared state is environ, which is read here and not written.
 */
#include "env/app_env.hpp"

#include <unistd.h>

#include <fmt/core.h>

extern char** environ;

namespace brelvo::app_env {
namespace {

constexpr std::string_view kProfile =
    "# Brelvo built-in environment profile\n"
    "# Keys the front end may read must start with PUBLIC_\n"
    "\n"
    "PUBLIC_API_BASE_URL=https://api.brelvo.app\n"
    "PUBLIC_DOWNLOAD_URL=https://download.brelvo.app\n"
    "PUBLIC_ZH_SITE_URL=https://www.brelvo.cn/brelvo\n"
    "PUBLIC_EN_SITE_URL=https://www.brelvo.app\n"
    "PUBLIC_APP_ENV=production\n"
    "SENTRY_DSN=\n"
    "APP_NAME=brelvo\n"
    "SOCKET_PORT=9797\n"
    "DAVINCI_PLUGIN_RELEASE_URL=https://download.brelvo.app/brelvo/davinci/latest.json\n"
    "# The one host (and port, 443 when none) whose signed model addresses are accepted\n"
    "MODEL_DOWNLOAD_HOST=cdn.brelvo.app\n";

constexpr std::string_view kPublicPrefix = "PUBLIC_";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view builtin_profile_text() { return kProfile; }

std::string_view app_version() { return "2.7.1"; }

Result<EnvProfile> parse_dotenv(std::string_view text) {
  EnvProfile out;
  size_t line_no = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so the index in an error is the
    // zero-based position in the whole text: for a blank line followed by "abc" it is 2 - 1 = 1.
    ++line_no;
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::string_view body = trim(line);
    if (body.empty() || body.front() == '#') continue;
    // The first '=' splits the line, so "A=b=c" gives key A and value "b=c". Quotes and a '#'
    // inside the value are kept as text.
    auto eq = body.find('=');
    if (eq == std::string_view::npos)
      return err(fmt::format("Error parsing line: '{}', error at line index: {}", body, line_no - 1));
    std::string_view key = trim(body.substr(0, eq));
    if (key.empty()) return err(fmt::format("Error parsing line: '{}', error at line index: {}", body, line_no - 1));
    out[std::string(key)] = std::string(trim(body.substr(eq + 1)));
  }
  return out;
}

Result<EnvProfile> load_env_profile() {
  BRELVO_TRY(EnvProfile profile, parse_dotenv(kProfile));
  // environ can be null, for example after clearenv, hence the test of e itself.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    std::string_view value = entry.substr(eq + 1);
    // An environment value is taken as it is, without the trimming that parse_dotenv does, and an
    // empty one still overrides. A name that matches neither branch is dropped, so unrelated
    // variables do not enter the map.
    auto it = profile.find(name);
    if (it != profile.end())
      it->second = std::string(value);
    else if (name.starts_with(kPublicPrefix))
      profile.emplace(std::move(name), std::string(value));
  }
  return profile;
}

Status validate_env_key(std::string_view key) {
  std::string_view k = trim(key);
  if (k.empty()) return err("Environment variable key cannot be empty");
  for (char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return err("Environment variable keys may only contain uppercase letters, numbers, and underscores");
  }
  if (k.front() >= '0' && k.front() <= '9') return err("Environment variable keys cannot start with a number");
  return {};
}

Result<std::optional<std::string>> get_env_value(std::string_view key) {
  BRELVO_CHECK(validate_env_key(key));
  BRELVO_TRY(EnvProfile profile, load_env_profile());
  auto it = profile.find(std::string(key));
  // A well-formed key without an entry is a success holding no value; an error means a bad key or
  // a failed parse.
  if (it == profile.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

Result<AppEnvSnapshot> get_public_env() {
  BRELVO_TRY(EnvProfile profile, load_env_profile());
  AppEnvSnapshot snap{"production", {}};
  for (auto& [k, v] : profile)
    if (k.starts_with(kPublicPrefix)) snap.values.emplace(k, v);
  return snap;
}

Result<std::optional<std::string>> get_public_env_value(std::string_view key) {
  BRELVO_CHECK(validate_env_key(key));
  if (!key.starts_with(kPublicPrefix)) return err("Frontend env keys must start with PUBLIC_");
  BRELVO_TRY(AppEnvSnapshot snap, get_public_env());
  auto it = snap.values.find(std::string(key));
  if (it == snap.values.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

}  // namespace brelvo::app_env
