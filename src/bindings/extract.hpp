// Reading one command argument out of an invocation's payload by its
// camelCase key and decoding it into the body's parameter type.
//
// Required argument (any T but std::optional):
//   empty key                 -> "command {c} has an argument with no name with a non-optional value"
//   raw-bytes payload         -> "command {c} expected a value for key {k} but the IPC call used a bytes payload"
//   key absent, or a payload that is JSON but not an object
//                             -> "command {c} missing required key {k}"
//   value of the wrong form   -> the JSON layer's reason ("invalid type: null, expected i32",
//                                "invalid value: integer `-1`, expected u32", ...)
// Optional argument (std::optional<T>): raw bytes fail as above; an absent
// key, a JSON null or a non-object payload read as absent; any other value is
// decoded into T.
// Every failure is returned wrapped as
//   "invalid args `{k}` for command `{c}`: {reason}".
// Members of the payload that no argument names are never looked at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bindings/invocation.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::bindings {

// One argument of one invocation, made by the dispatcher and used once.
struct CommandArgumentItem {
  std::string_view command;
  std::string_view key;
  const Payload* payload = nullptr;
};

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// The JSON value stored under the item's key; null when an optional argument
// is absent (or JSON null); a wrapped failure text otherwise.
Result<const json::Value*> find_argument(const CommandArgumentItem& item, bool optional);

namespace detail {
template <class T>
inline constexpr bool kIsOptionalArg = false;
template <class T>
inline constexpr bool kIsOptionalArg<std::optional<T>> = true;
}  // namespace detail

template <class T>
Result<T> extract_argument(const CommandArgumentItem& item) {
  constexpr bool optional = detail::kIsOptionalArg<T>;
  BRELVO_TRY(const json::Value* value, find_argument(item, optional));
  if (value == nullptr) return T{};
  Result<T> decoded = json::from_value<T>(*value);
  if (!decoded) return err(invalid_args_text(item.key, item.command, decoded.error()));
  return decoded;
}

}  // namespace brelvo::bindings
