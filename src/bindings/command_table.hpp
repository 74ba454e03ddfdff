// The application commands the front end may invoke, fixed at build time:
// for each, its name, whether its body runs synchronously on the calling
// (main) thread or as a detached task on the run time, the managed state it
// receives, and the camelCase keys of its JSON arguments in parameter order.
// This table is the contract with the front end; the bodies are registered
// separately by the command modules (bindings/registry.hpp), which are
// checked against it. An argument's type is its body parameter's, and the
// front end's types are generated from the bodies, so it is written once.
//
// The table is in the order of the command descriptions, so its index + 1 is
// a command's position in the description list.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace brelvo::bindings {

enum class Mode { kSync, kAsync };

// The managed state a body receives besides its arguments.
enum class StateKind { kNone, kTaskQueue, kSocketServer, kPendingAuthCallback };

struct ArgSpec {
  std::string_view key;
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

}  // namespace brelvo::bindings
