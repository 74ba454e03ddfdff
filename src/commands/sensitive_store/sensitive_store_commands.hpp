// The front end's secret-store commands (bodies in core/stores/key_store).
// Argument keys: `vaultPassword`, `key`, `value`. The password arrives with
// every call and is never kept or logged.
#pragma once

#include <optional>
#include <string>

#include "common/app_context.hpp"
#include "common/result.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::commands::sensitive_store {

// The stored text, or null when the key has no record.
Result<std::optional<std::string>> get_sensitive_value(const AppContext& ctx, const std::string& vault_password,
                                                       const std::string& key);
// Answers null.
Status set_sensitive_value(const AppContext& ctx, const std::string& vault_password, const std::string& key,
                           const std::string& value);
// True when a record was removed.
Result<bool> delete_sensitive_value(const AppContext& ctx, const std::string& vault_password, const std::string& key);

// set_sensitive_value, get_sensitive_value, delete_sensitive_value.
void register_sensitive_store_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::sensitive_store
