// The encrypted store of the front end's sensitive values: text values under
// text keys, kept in a password-protected vault file in a folder of its own
// inside the application's local data folder.
//
// The vault key is derived with Argon2id from the caller's password and a
// random salt kept in "salt.txt" beside the vault; the vault "vault.hold" is
// sealed whole with XChaCha20-Poly1305, so a wrong password (or a damaged
// file) fails to open it. Nothing stays open between calls: every operation
// derives the key anew, opens the vault, changes it and saves it, and wipes
// the key and the decrypted records before it returns. Before the first set
// or delete there is no vault file and any password opens the empty vault;
// the first save fixes the key.
//
// The vault folder is private (0700) and both files are written 0600, whole,
// through a unique temporary file and a rename. Operations on one vault run
// one at a time, read to save, so concurrent writers never lose each other's
// records. Neither passwords nor values are ever logged.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_context.hpp"
#include "common/result.hpp"

namespace brelvo::key_store {

inline constexpr std::string_view kVaultDirName = "sensitive-store";
inline constexpr std::string_view kSnapshotFileName = "vault.hold";
inline constexpr std::string_view kSaltFileName = "salt.txt";
inline constexpr std::string_view kClientName = "brelvo-sensitive-store";
inline constexpr size_t kMaxKeyChars = 128;
inline constexpr size_t kMaxValueChars = 16384;

struct VaultPaths {
  std::filesystem::path dir;
  std::filesystem::path snapshot;  // dir / "vault.hold"
  std::filesystem::path salt;      // dir / "salt.txt"
};

// The paths of a vault kept in `vault_dir`.
VaultPaths vault_paths(const std::filesystem::path& vault_dir);
// The paths of the application's vault in its local data folder.
Result<VaultPaths> resolve_vault_paths(const AppContext& ctx);

// Not blank, at most 128 characters as given; any characters otherwise.
Status validate_sensitive_key(std::string_view key);

class SecretKey;

// An open vault: clients by name, each a map of records (key bytes to value
// bytes). Dropping it wipes what it holds. Callers that modify and save hold
// the vault's `stores::file_lock(paths.snapshot)` from opening to saving.
class Vault {
 public:
  ~Vault();
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  bool has_client(std::string_view name) const;
  void create_client(std::string_view name);

  // The operations below need the client to exist.
  std::optional<std::string> get(std::string_view client, std::string_view key) const;
  void insert(std::string_view client, std::string_view key, std::string_view value);
  bool remove(std::string_view client, std::string_view key);  // whether a record was removed

  // Seals the whole vault and replaces the vault file.
  Status save() const;

 private:
  friend Result<std::unique_ptr<Vault>> open_vault(const VaultPaths& paths, std::string_view password);
  using Records = std::map<std::string, std::string, std::less<>>;
  Vault(VaultPaths paths, std::unique_ptr<SecretKey> key);

  VaultPaths paths_;
  std::unique_ptr<SecretKey> key_;
  std::map<std::string, Records, std::less<>> clients_;
};

// Creates the vault folder and the salt when missing, derives the key and
// opens the vault file (an empty vault when there is none yet).
Result<std::unique_ptr<Vault>> open_vault(const VaultPaths& paths, std::string_view password);

// The stored text, or none for a key without a record. Never saves.
Result<std::optional<std::string>> get_sensitive_value(const AppContext& ctx, std::string_view password,
                                                       std::string_view key);
// Stores the value (at most 16384 characters), replacing an earlier one.
Status set_sensitive_value(const AppContext& ctx, std::string_view password, std::string_view key,
                           std::string_view value);
// Whether a record was removed; the vault is saved either way.
Result<bool> delete_sensitive_value(const AppContext& ctx, std::string_view password, std::string_view key);

// The application's own secrets (the API keys of the model suppliers the
// user configured), apart from the front end's vault: a vault in the folder
// "app-secrets" whose password is a random value made once per
// installation and kept beside it in "vault.pass" (0600). The config store
// holds only the record's key. Same key and value limits as above.
inline constexpr std::string_view kAppSecretsDirName = "app-secrets";
inline constexpr std::string_view kAppSecretsPasswordFileName = "vault.pass";
inline constexpr std::string_view kAppSecretsClientName = "brelvo-app-secrets";

Result<std::optional<std::string>> get_app_secret(const AppContext& ctx, std::string_view key);
Status set_app_secret(const AppContext& ctx, std::string_view key, std::string_view value);
Result<bool> delete_app_secret(const AppContext& ctx, std::string_view key);

}  // namespace brelvo::key_store
