#include "commands/sensitive_store/sensitive_store_commands.hpp"

#include "core/stores/key_store.hpp"

namespace brelvo::commands::sensitive_store {

Result<std::optional<std::string>> get_sensitive_value(const AppContext& ctx, const std::string& vault_password,
                                                       const std::string& key) {
  return key_store::get_sensitive_value(ctx, vault_password, key);
}

Status set_sensitive_value(const AppContext& ctx, const std::string& vault_password, const std::string& key,
                           const std::string& value) {
  return key_store::set_sensitive_value(ctx, vault_password, key, value);
}

Result<bool> delete_sensitive_value(const AppContext& ctx, const std::string& vault_password,
                                    const std::string& key) {
  return key_store::delete_sensitive_value(ctx, vault_password, key);
}

}  // namespace brelvo::commands::sensitive_store
