// Engine environment switches.
//
// Every engine tunable that is not a parameter field is a process environment
// variable named ORVIKASR_<FAMILY>_<SWITCH>. `get` also accepts the bare form
// of a name (without the prefix) and an optional explicit legacy name, and
// prints a one-time deprecation warning when one of those is used. The core's
// own switches are read by their canonical name only, through `flag` and the
// rule table below, which names each truth rule the engine's switches use.
//
// Values returned by `get` point into the process environment; they stay valid
// while nobody changes that variable. All functions are safe to call from any
// thread.
#pragma once

#include <cstdint>

namespace orvikasr {

namespace orvikasr_env {

inline constexpr const char kCanonicalPrefix[] = "ORVIKASR_";
inline constexpr int kCanonicalPrefixLen = 9;

// Canonical name, then the bare form (name without the prefix), then the
// explicit legacy name (may be null). Null when none is set; an empty value
// counts as set and stops the search.
const char* get(const char* name, const char* legacy);

// The variable exactly as named (no bare form, no legacy name, no warning);
// null when unset.
const char* value(const char* name);

// `get`, then the standard flag rule (non-empty and not exactly "0").
bool get_flag(const char* name, const char* legacy);

// Prints the deprecation warning for `legacy` at most once per process,
// unless ORVIKASR_SUPPRESS_ENV_DEPRECATION is present (any value).
void warn_deprecated(const char* legacy, const char* canonical);

// The variable exactly as named, or else, when that is unset, the legacy
// name (whose deprecation warning is then printed); null when neither is
// set. `present_or_legacy`: whether either is set, whatever its value.
const char* value_or_legacy(const char* name, const char* legacy);
bool present_or_legacy(const char* name, const char* legacy);

// How a switch's value decides "on". `value` null means the variable is unset.
enum class Rule : int32_t {
  kStandard,                   // non-empty and not exactly "0"
  kPresent,                    // set, whatever the value (empty and "0" included)
  kFirstCharNotZero,           // non-empty and the first character is not '0'
  kLeadingIntNonZero,          // set and its leading integer (atoi) is not 0
  kOnUnlessLeadingIntZero,     // unset is on; set is on when its leading integer is not 0
  kOnUnlessFirstCharZero,      // unset is on; off when the value begins with '0'
  kOnUnlessFirstCharZeroOrNo,  // unset is on; off when the value begins with '0', 'n' or 'N'
};

bool truth(const char* value, Rule rule);

// The canonical variable `name` (no bare form, no warning) under `rule`.
bool flag(const char* name, Rule rule);

// Three-state switches: unset or empty, exactly "0", anything else.
enum class TriState : int32_t { kUnset, kZero, kOther };
TriState tri_state(const char* name);

// Leading decimal integer of a value the way C's atoi reads it, but without
// overflow (saturates); 0 when no digit is read or the value is null.
int64_t leading_int(const char* value);

namespace detail {
// Test hook: forget which legacy names were already warned about.
void reset_warned_for_tests();
}  // namespace detail

}  // namespace orvikasr_env

}  // namespace orvikasr
