// The command dispatcher: the shell's one handler for application commands.
//
// `dispatch_command` finds the invocation's command by its exact name among
// the table's commands that have a registered body. Found: a synchronous
// command is run inside the call, on the calling thread (the shell's main
// thread), and answered before the call returns; any other command is handed
// to a detached task on brelvo::runtime(), which reads the arguments, runs
// the body and answers, while the call returns at once. Either way it
// returns true. Otherwise it leaves the invocation untouched and returns
// false, and the shell rejects it with "Command {} not found"
// (`handle_invocation` does both steps, as the shell does).
//
// The dispatcher keeps no state and takes no lock; invocations are not
// ordered with respect to each other.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/invocation.hpp"
#include "types/command_registry.hpp"

namespace brelvo::bindings {

class Registry;

bool dispatch_command(const Registry& commands, Invocation& invocation);

// The shell's handling of one invocation: dispatch, or reject with the
// unknown-command text.
void handle_invocation(const Registry& commands, Invocation invocation);

// "Command {} not found".
std::string command_not_found_text(std::string_view name);

// The descriptions of the commands that have a body, in the table's
// (description) order, registering their named types in `collection`.
std::vector<types::CommandDescription> describe_all_commands(const Registry& commands,
                                                             types::NamedTypeCollection& collection);

// The start-up registry: the dispatcher over `commands` paired with their
// descriptions, made once.
types::CommandRegistry build_command_registry(std::shared_ptr<const Registry> commands);

}  // namespace brelvo::bindings
