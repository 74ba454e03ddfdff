#include "commands/config_store/config_store_commands.hpp"

#include "core/stores/config_store.hpp"

namespace brelvo::commands::config_store {

Result<json::Value> get_config_value(const AppContext& ctx, const std::string& key) {
  BRELVO_TRY(auto value, ::brelvo::config_store::get_config_value(ctx, key));
  return value ? std::move(*value) : json::Value(nullptr);
}

Status set_config_value(const AppContext& ctx, const std::string& key, const json::Value& value) {
  return ::brelvo::config_store::set_config_value(ctx, key, value);
}

}  // namespace brelvo::commands::config_store
