// The registry of command descriptions: every command the native side offers
// the front end described as data (name, asynchronous or not, documentation,
// arguments with their types, result and error), with the named types those
// descriptions refer to. Front-end bindings are generated from it.
//
// Made once at start-up (`bindings::build_command_registry`), before the
// shell, on the start-up thread; afterwards only its shared dispatcher is
// used, from any thread. Nothing reads the descriptions while the
// application runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/named_types.hpp"
#include "types/type_description.hpp"

namespace brelvo::bindings {
struct Invocation;
}

namespace brelvo::types {

// A command that cannot fail has only `value` (no error); every other
// command has both.
struct ResultDescription {
  TypeDescription value;                 // the ok type
  std::optional<TypeDescription> error;  // absent: value result
};

struct CommandDescription {
  bool asynchronous = true;
  std::string name;
  // One per argument the front end sends, in parameter order, under the
  // parameter's snake_case name (the front end's key is its camelCase form).
  std::vector<std::pair<std::string, TypeDescription>> arguments;
  std::optional<ResultDescription> result;
  std::string documentation;  // stored form (see documentation_text)
  std::optional<Deprecation> deprecation;
};

// Takes one invocation; true when it was handled (answered, or handed to a
// task that will answer it), false when it was left untouched.
using Dispatcher = std::function<bool(bindings::Invocation&)>;
using DescribeCommandsFn = std::function<std::vector<CommandDescription>(NamedTypeCollection&)>;

struct CommandSet {
  std::shared_ptr<const Dispatcher> dispatcher;  // shared with the shell
  DescribeCommandsFn describe;

  // A dispatcher that handles nothing and no descriptions.
  static CommandSet empty();
};

CommandSet make_command_set(Dispatcher dispatcher, DescribeCommandsFn describe);

class CommandRegistry {
 public:
  // The empty command set, no descriptions, an empty collection.
  CommandRegistry();

  // Runs the set's description function once against this registry's
  // collection and keeps the list and the set, dropping the previous ones.
  // Named types registered earlier stay in the collection.
  CommandRegistry& set_commands(CommandSet set);

  const std::vector<CommandDescription>& descriptions() const { return descriptions_; }
  const NamedTypeCollection& named_types() const { return types_; }
  // The dispatcher, shared with whoever installs it as the invoke handler.
  std::shared_ptr<const Dispatcher> dispatcher() const { return set_.dispatcher; }

 private:
  CommandSet set_;
  std::vector<CommandDescription> descriptions_;
  NamedTypeCollection types_;
};

// The front end's key for a snake_case argument name: the first word as it
// is, each later word with its first letter upper-cased, no separators
// ("target_directory_relative_path" -> "targetDirectoryRelativePath").
std::string camel_case_key(std::string_view snake_name);

}  // namespace brelvo::types
