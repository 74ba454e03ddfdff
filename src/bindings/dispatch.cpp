#include "bindings/dispatch.hpp"

#include <fmt/core.h>

#include "bindings/command_table.hpp"
#include "bindings/registry_lookup.hpp"
#include "common/runtime.hpp"

namespace brelvo::bindings {

bool dispatch_command(const Registry& commands, Invocation& invocation) {
  std::shared_ptr<const Registry::Entry> entry = commands.find(invocation.command);
  if (!entry) return false;

  if (entry->spec->mode == Mode::kSync) {
    Reply reply = entry->run(detail::CallData{entry->spec->name, invocation.payload, invocation.app});
    invocation.responder.send(std::move(reply));
    return true;
  }

  // The task owns the invocation; nothing waits for it or cancels it.
  auto task = std::make_shared<Invocation>(std::move(invocation));
  runtime().spawn([entry = std::move(entry), task = std::move(task)] {
    Reply reply = entry->run(detail::CallData{entry->spec->name, task->payload, task->app});
    task->responder.send(std::move(reply));
  });
  return true;
}

void handle_invocation(const Registry& commands, Invocation invocation) {
  if (dispatch_command(commands, invocation)) return;
  invocation.responder.send(Reply::failure_text(command_not_found_text(invocation.command)));
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::vector<types::CommandDescription> describe_all_commands(const Registry& commands,
                                                             types::NamedTypeCollection& collection) {
  std::vector<types::CommandDescription> list;
  list.reserve(command_table().size());
  for (const CommandSpec& spec : command_table()) {
    if (auto entry = commands.find(spec.name)) list.push_back(entry->describe(collection));
  }
  return list;
}

types::CommandRegistry build_command_registry(std::shared_ptr<const Registry> commands) {
  types::CommandRegistry registry;
  registry.set_commands(types::make_command_set(
      [commands](Invocation& invocation) { return dispatch_command(*commands, invocation); },
      [commands](types::NamedTypeCollection& c) { return describe_all_commands(*commands, c); }));
  return registry;
}

}  // namespace brelvo::bindings
