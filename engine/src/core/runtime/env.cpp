/*
 * Looks switches up in the process environment and turns their text into decisions. Two lookups,
 * get and value_or_legacy, may fall back to an older name and then go through warn_deprecated,
 * which remembers the names it has reported in a mutex-guarded set. The flag functions pass the
 * string found to truth, so a rule is applied in one place.
 */
#include "core/runtime/env.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace orvikasr {

namespace orvikasr_env {
namespace detail {

// Callers hold warn_mutex while they use the returned set; the reference itself carries no lock.
std::set<std::string>& warned() {
  static std::set<std::string> names;
  return names;
}

std::mutex& warn_mutex() {
  static std::mutex m;
  return m;
}

void reset_warned_for_tests() {
  std::lock_guard<std::mutex> lock(warn_mutex());
  warned().clear();
}

}  // namespace detail

const char* get(const char* name, const char* legacy) {
  if (name != nullptr) {
    if (const char* v = std::getenv(name)) return v;
    // ORVIKASR_THREADS is retried as THREADS. The last test skips a name that is the prefix alone,
    // whose bare form would be empty.
    if (std::strncmp(name, kCanonicalPrefix, kCanonicalPrefixLen) == 0 && name[kCanonicalPrefixLen] != '\0') {
      const char* bare = name + kCanonicalPrefixLen;
      if (const char* v = std::getenv(bare)) {
        warn_deprecated(bare, name);
        return v;
      }
    }
  }
  if (legacy != nullptr) {
    if (const char* v = std::getenv(legacy)) {
      warn_deprecated(legacy, name != nullptr ? name : "");
      return v;
    }
  }
  return nullptr;
}

const char* value(const char* name) { return name != nullptr ? std::getenv(name) : nullptr; }

bool get_flag(const char* name, const char* legacy) { return truth(get(name, legacy), Rule::kStandard); }

void warn_deprecated(const char* legacy, const char* canonical) {
  if (legacy == nullptr) return;
  if (std::getenv("ORVIKASR_SUPPRESS_ENV_DEPRECATION") != nullptr) return;
  bool inserted = false;
  try {
    std::lock_guard<std::mutex> lock(detail::warn_mutex());
    // insert reports true only for a name not yet in the set, so of several threads racing on one
    // name a single one prints, after the lock is released.
    inserted = detail::warned().insert(legacy).second;
  } catch (...) {
    return;  // out of memory: a missing warning is harmless
  }
  if (inserted) {
    std::fprintf(stderr,
                 "[orvikasr] warning: environment variable '%s' is deprecated and will be removed in a future "
                 "release; use '%s' instead (the old name still works for now). Silence with "
                 "ORVIKASR_SUPPRESS_ENV_DEPRECATION=1.\n",
                 legacy, canonical != nullptr ? canonical : "");
  }
}

const char* value_or_legacy(const char* name, const char* legacy) {
  if (const char* v = value(name)) return v;
  const char* v = legacy != nullptr ? value(legacy) : nullptr;
  if (v != nullptr) warn_deprecated(legacy, name);
  return v;
}

bool present_or_legacy(const char* name, const char* legacy) { return value_or_legacy(name, legacy) != nullptr; }

int64_t leading_int(const char* value) {
  if (value == nullptr) return 0;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(value, &end, 10);
  // No digits were read, as in "abc" or an empty value; "12abc" gives 12.
  if (end == value) return 0;
  return static_cast<int64_t>(v);  // strtoll saturates on overflow
}

// The rules part on odd values: "00" is on under kStandard but off under kFirstCharNotZero, and an
// empty value is off under kOnUnlessLeadingIntZero but on under kOnUnlessFirstCharZero.
bool truth(const char* value, Rule rule) {
  switch (rule) {
    case Rule::kStandard:
      return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
    case Rule::kPresent:
      return value != nullptr;
    case Rule::kFirstCharNotZero:
      return value != nullptr && value[0] != '\0' && value[0] != '0';
    case Rule::kLeadingIntNonZero:
      return value != nullptr && leading_int(value) != 0;
    case Rule::kOnUnlessLeadingIntZero:
      return value == nullptr || leading_int(value) != 0;
    case Rule::kOnUnlessFirstCharZero:
      return value == nullptr || value[0] != '0';
    case Rule::kOnUnlessFirstCharZeroOrNo:
      return value == nullptr || (value[0] != '0' && value[0] != 'n' && value[0] != 'N');
  }
  return false;
}

bool flag(const char* name, Rule rule) { return truth(name != nullptr ? std::getenv(name) : nullptr, rule); }

TriState tri_state(const char* name) {
  const char* v = name != nullptr ? std::getenv(name) : nullptr;
  // Only the exact text "0" gives kZero; "00" falls through to kOther.
  if (v == nullptr || v[0] == '\0') return TriState::kUnset;
  if (std::strcmp(v, "0") == 0) return TriState::kZero;
  return TriState::kOther;
}

}  // namespace orvikasr_env

}  // namespace orvikasr
