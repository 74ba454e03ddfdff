/*
 * Pairs a dispatcher with the function that describes its commands, and keeps the descriptions
 * that function returns together with the named types it collects.
 */
#include "types/command_registry.hpp"

namespace brelvo::types {

CommandSet CommandSet::empty() {
  return make_command_set([](bindings::Invocation&) { return false; },
                          [](NamedTypeCollection&) { return std::vector<CommandDescription>{}; });
}

CommandSet make_command_set(Dispatcher dispatcher, DescribeCommandsFn describe) {
  return CommandSet{std::make_shared<const Dispatcher>(std::move(dispatcher)), std::move(describe)};
}

CommandRegistry::CommandRegistry() : set_(CommandSet::empty()) {}

CommandRegistry& CommandRegistry::set_commands(CommandSet set) {
  // The description function runs before anything is replaced, so if it throws, the previous set
  // and list stay.
  std::vector<CommandDescription> list = set.describe(types_);
  set_ = std::move(set);
  descriptions_ = std::move(list);
  return *this;
}

// Repeated underscores count as one separator, and a word starting with a digit stays as it is:
// "a__b" gives "aB", "x_2y" gives "x2y".
std::string camel_case_key(std::string_view snake_name) {
  std::string out;
  out.reserve(snake_name.size());
  bool first_word = true;
  bool word_start = true;
  for (char ch : snake_name) {
    if (ch == '_') {
      first_word = false;
      word_start = true;
      continue;
    }
    if (word_start && !first_word && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    word_start = false;
    out += ch;
  }
  return out;
}

}  // namespace brelvo::types
