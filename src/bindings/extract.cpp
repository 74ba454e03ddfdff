#include "bindings/extract.hpp"

#include <fmt/core.h>

namespace brelvo::bindings {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Result<const json::Value*> find_argument(const CommandArgumentItem& item, bool optional) {
  auto fail = [&item](std::string reason) { return err(invalid_args_text(item.key, item.command, reason)); };
  if (!optional && item.key.empty()) {
    return fail(fmt::format("command {} has an argument with no name with a non-optional value", item.command));
  }
  if (item.payload != nullptr && std::holds_alternative<RawBytes>(*item.payload)) {
    return fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                            item.command, item.key));
  }
  const json::Value* object = item.payload ? std::get_if<json::Value>(item.payload) : nullptr;
  const json::Value* found = nullptr;
  if (object != nullptr && object->is_object()) {
    auto it = object->find(item.key);
    if (it != object->end()) found = &*it;
  }
  if (optional) {
    if (found != nullptr && found->is_null()) found = nullptr;
    return found;
  }
  if (found == nullptr) return fail(fmt::format("command {} missing required key {}", item.command, item.key));
  return found;
}

}  // namespace brelvo::bindings
