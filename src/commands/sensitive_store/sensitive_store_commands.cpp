/*
 * Passes secret-store calls from the front end straight through to key_store and returns its
 * answer, errors included. The registered lambdas take the strings by value, add the application
 * context and call the functions above them, which hold no state and check nothing themselves.
 */
#include "commands/sensitive_store/sensitive_store_commands.hpp"

#include "bindings/registry.hpp"
#include "core/stores/key_store.hpp"

namespace brelvo::commands::sensitive_store {

Result<std::optional<std::string>> get_sensitive_value(const AppContext& ctx, const std::string& vault_password,
                                                       const std::string& key) {
  // A key without a record is a successful answer holding null, so callers must tell it apart from
  // an error.
  return key_store::get_sensitive_value(ctx, vault_password, key);
}

Status set_sensitive_value(const AppContext& ctx, const std::string& vault_password, const std::string& key,
                           const std::string& value) {
  return key_store::set_sensitive_value(ctx, vault_password, key, value);
}

Result<bool> delete_sensitive_value(const AppContext& ctx, const std::string& vault_password, const std::string& key) {
  return key_store::delete_sensitive_value(ctx, vault_password, key);
}

}  // namespace brelvo::commands::sensitive_store

namespace brelvo::commands::sensitive_store {

void register_sensitive_store_commands(bindings::Registry& registry) {
  registry.add(
      "set_sensitive_value",
      [](const bindings::CommandContext& cx, std::string vault_password, std::string key, std::string value) {
        // Password, key and value are all strings, so a swapped order would still compile; keep it
        // the same from the lambda down to key_store.
        return set_sensitive_value(cx.app(), vault_password, key, value);
      },
      "Stores a sensitive string value under a logical key in the encrypted secret store.");
  registry.add(
      "get_sensitive_value",
      [](const bindings::CommandContext& cx, std::string vault_password, std::string key) {
        return get_sensitive_value(cx.app(), vault_password, key);
      },
      "Loads a previously stored sensitive string value.");
  registry.add(
      "delete_sensitive_value",
      [](const bindings::CommandContext& cx, std::string vault_password, std::string key) {
        // A false answer is a success too: it means there was no record to remove.
        return delete_sensitive_value(cx.app(), vault_password, key);
      },
      "Deletes a stored sensitive value and returns whether it existed.");
}

}  // namespace brelvo::commands::sensitive_store
