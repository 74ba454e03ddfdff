// The application commands the front end may invoke, fixed at build time:
// for each, its name, whether its body runs synchronously on the calling
// (main) thread or as a detached task on the run time, the managed state it
// receives, and its JSON arguments in parameter order (camelCase key and
// kind). This table is the contract with the front end; the bodies are
// registered separately by the command modules (bindings/registry.hpp),
// which are checked against it.
//
// The table is in the order of the command descriptions, so its index + 1 is
// a command's position in the description list.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace brelvo::bindings {

enum class Mode { kSync, kAsync };

// The JSON form an argument takes.
enum class ArgKind {
  kText,           // a string
  kOptionalText,   // a string, null or absent
  kInt32,          // an integer in the signed 32-bit range
  kOptionalInt32,  // that, null or absent
  kUint32,         // an integer in the unsigned 32-bit range
  kFloat64,        // a number
  kBool,           // true or false
  kOptionalBool,   // that, null or absent
  kTextList,       // an array of strings
  kInt32List,      // an array of 32-bit integers
  kNamed,          // a named record or enumeration (`type_name`)
  kNamedList,      // an array of `type_name`
  kOptionalNamed,  // `type_name`, null or absent
  kJson,           // any JSON value, passed on unchanged
};

// The managed state a body receives besides its arguments.
enum class StateKind { kNone, kTaskQueue, kSocketServer, kPendingAuthCallback };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  std::string_view type_name = {};  // for the named kinds
};

struct CommandSpec {
  std::string_view name;
  Mode mode;
  StateKind state;
  std::span<const ArgSpec> args;
};

// All application commands, in description order.
std::span<const CommandSpec> command_table();

// The command of that exact name (byte for byte), or null.
const CommandSpec* find_command(std::string_view name);

// 1-based position of a command of the table in the description list.
std::size_t command_position(const CommandSpec& spec);

bool is_optional(ArgKind kind);

}  // namespace brelvo::bindings
