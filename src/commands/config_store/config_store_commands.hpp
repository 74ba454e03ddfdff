// The front end's commands on the config store (bodies in
// core/stores/config_store). Argument keys: `key`, `value`.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::commands::config_store {

// The stored value, or null when the key was never written.
Result<json::Value> get_config_value(const AppContext& ctx, const std::string& key);
// Answers null.
Status set_config_value(const AppContext& ctx, const std::string& key, const json::Value& value);

}  // namespace brelvo::commands::config_store

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::commands::config_store {
// Installs get_config_value and set_config_value in the dispatcher.
void register_config_store_commands(bindings::Registry& registry);
}  // namespace brelvo::commands::config_store
