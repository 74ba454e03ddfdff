/*
 * Connects the front end's config reads and writes to the core store through two thin wrappers. On
 * a read, a missing value changes form twice: the core's empty optional becomes JSON null in the
 * wrapper, and the command turns that null back into an empty optional.
 */
#include "commands/config_store/config_store_commands.hpp"

#include "bindings/registry.hpp"
#include "core/stores/config_store.hpp"

namespace brelvo::commands::config_store {

Result<json::Value> get_config_value(const AppContext& ctx, const std::string& key) {
  // The leading `::` matters: a plain `config_store::` would name the namespace around this
  // function, and the call would recurse.
  BRELVO_TRY(auto value, ::brelvo::config_store::get_config_value(ctx, key));
  return value ? std::move(*value) : json::Value(nullptr);
}

Status set_config_value(const AppContext& ctx, const std::string& key, const json::Value& value) {
  return ::brelvo::config_store::set_config_value(ctx, key, value);
}

void register_config_store_commands(bindings::Registry& registry) {
  // The front end reads a key that was never written as null.
  registry.add(
      "get_config_value",
      [](const bindings::CommandContext& cx, std::string key) -> Result<std::optional<json::Value>> {
        BRELVO_TRY(json::Value value, get_config_value(cx.app(), key));
        // A null held under the key would take this path too, so the caller cannot tell it from an
        // absent key.
        if (value.is_null()) return std::optional<json::Value>{};
        return std::optional<json::Value>{std::move(value)};
      },
      "Loads a config value from the application config store.");
  registry.add(
      "set_config_value",
      [](const bindings::CommandContext& cx, std::string key, json::Value value) -> Status {
        return set_config_value(cx.app(), key, value);
      },
      "Stores a config value in the application config store.");
}

}  // namespace brelvo::commands::config_store
