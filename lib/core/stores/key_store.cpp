/*
 * Keeps secrets in an encrypted snapshot file that is read whole, changed in memory and written
 * back whole. A public call validates its input, takes the snapshot's file lock, derives the key
 * from the password and the salt file, decrypts the records, and for a change seals and saves them
 * again before the lock is released. The sensitive-value calls get their password from the caller,
 * while the app-secret calls use a random one kept in a file beside their vault. No opened vault
 * is kept between calls, so a change that is not saved is lost.
 */
#include "core/stores/key_store.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/stores/file_replace.hpp"

namespace brelvo::key_store {

// The derived key, in guarded memory that is wiped and freed on drop.
class SecretKey {
 public:
  static constexpr size_t kSize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
  // sodium_malloc gives null when it fails, so valid must be checked before data is used. It also
  // needs sodium_init, which open_vault calls first.
  SecretKey() : bytes_(static_cast<unsigned char*>(sodium_malloc(kSize))) {}
  ~SecretKey() {
    if (bytes_) sodium_free(bytes_);  // wipes before freeing
  }
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  bool valid() const { return bytes_ != nullptr; }
  unsigned char* data() const { return bytes_; }

 private:
  unsigned char* bytes_;
};

namespace {

// Fixed for good: vaults sealed with them must stay readable, so these are
// literal values rather than libsodium's defaults of the day.
constexpr unsigned long long kOpsLimit = 2;
constexpr size_t kMemLimit = 64u * 1024 * 1024;
constexpr size_t kSaltBytes = crypto_pwhash_SALTBYTES;
// The salt file holds 16 x 2 = 32 hex digits. Another salt size would make existing salt files
// unreadable, so the build stops instead.
static_assert(kSaltBytes == 16);

// File layout: magic, nonce, then the sealed records (the magic is bound in
// as associated data).
constexpr std::string_view kMagic = "BRVAULT1";
// A vault file is thus at least 8 + 24 + 16 = 48 bytes, before any sealed content.
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

constexpr mode_t kPrivateFile = 0600;

// Wipes a buffer of decrypted or to-be-encrypted bytes when it goes away.
struct WipedBytes {
  std::string bytes;
  ~WipedBytes() { sodium_memzero(bytes.data(), bytes.size()); }
};

// sodium_memzero is not optimised away as a plain memset before a free may be. The string keeps
// its length and then holds zero bytes.
void wipe(std::string& s) { sodium_memzero(s.data(), s.size()); }

// Plain form of the records: u32 client count, then per client its name and
// u32 record count, then per record key and value; every text as u32 length
// and bytes; integers little-endian.
void put_u32(std::string& out, uint32_t v) {
  // Lowest byte first: 258 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_text(std::string& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// Reads back what put_u32 and put_text wrote. pos never passes the end of in, so in.size() - pos
// cannot wrap. A false result means too few bytes were left; the reader is not rewound, so reading
// must stop there.
struct Reader {
  std::string_view in;
  size_t pos = 0;
  bool get_u32(uint32_t& v) {
    if (in.size() - pos < 4) return false;
    v = 0;
    // Through unsigned char first, since a signed char of 0xff would widen to 0xffffffff and set
    // the higher bits too.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
    pos += 4;
    return true;
  }
  bool get_text(std::string& s) {
    uint32_t n = 0;
    // The length is compared with what is left before anything is copied. With 10 bytes left, a
    // damaged length of 4000000000 fails here instead of being allocated.
    if (!get_u32(n) || in.size() - pos < n) return false;
    s.assign(in.substr(pos, n));
    pos += n;
    return true;
  }
};

std::string to_hex(const unsigned char* p, size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

Status make_private(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(stores::os_error_text(errno));
  // Only the owner's bits are kept: 0644 becomes 0600, while 0600 has no other bits set and is
  // left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    return err(stores::os_error_text(errno));
  }
  return ok_status();
}

bool missing(const std::filesystem::path& path) {
  std::error_code ec;
  // Only a definite absence counts. An error such as a denied folder gives another type, so it is
  // not taken for a first use, which would write a new salt.
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
}

// The salt of the vault, created with fresh random bytes on first use.
Result<std::vector<unsigned char>> load_or_create_salt(const std::filesystem::path& path) {
  std::vector<unsigned char> salt(kSaltBytes);
  if (missing(path)) {
    // Salt and snapshot belong together: with another salt the same password gives another key,
    // which cannot open the snapshot.
    randombytes_buf(salt.data(), salt.size());
    if (auto failure = stores::replace_file(path, to_hex(salt.data(), salt.size()), kPrivateFile)) {
      return err(failure->message);
    }
    return salt;
  }
  BRELVO_CHECK(make_private(path));
  BRELVO_TRY(std::string text, files::read_file(path, 4096));
  const std::string_view hex = text::trim(text);
  size_t len = 0;
  const char* end = nullptr;
  // As end is passed, sodium_hex2bin stops at a bad digit without failing, so the length has to be
  // checked too: a bad eleventh digit leaves len at 5, not 16.
  if (hex.size() != kSaltBytes * 2 ||
      sodium_hex2bin(salt.data(), salt.size(), hex.data(), hex.size(), nullptr, &len, &end) != 0 || len != kSaltBytes) {
    return err("the salt file is damaged");
  }
  return salt;
}

Result<std::unique_ptr<SecretKey>> derive_key(std::string_view password, const std::filesystem::path& salt_path) {
  BRELVO_TRY(auto salt, load_or_create_salt(salt_path));
  auto key = std::make_unique<SecretKey>();
  if (!key->valid()) return err("cannot allocate guarded memory for the key");
  const char* pw = password.empty() ? "" : password.data();
  if (crypto_pwhash(key->data(), SecretKey::kSize, pw, password.size(), salt.data(), kOpsLimit, kMemLimit,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return err("key derivation ran out of memory");
  }
  return key;
}

std::string utf8_error(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const text::Decoded d = text::decode_at(s, pos);
    // The text gives length and position only, so no part of the secret gets into the error.
    if (!d.valid) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", d.len, pos);
    pos += d.len;
  }
  return "invalid utf-8";
}

}  // namespace

VaultPaths vault_paths(const std::filesystem::path& vault_dir) {
  return VaultPaths{vault_dir, vault_dir / std::string(kSnapshotFileName), vault_dir / std::string(kSaltFileName)};
}

Result<VaultPaths> resolve_vault_paths(const AppContext& ctx) {
  // An empty folder would make the vault path relative to the working directory.
  if (ctx.app_data_dir.empty()) {
    return err("Failed to resolve app local data directory: the application data folder is unknown");
  }
  return vault_paths(ctx.app_data_dir / std::string(kVaultDirName));
}

Status validate_sensitive_key(std::string_view key) {
  // Trimming is for this test only; the key is stored as given, so one with a leading space is a
  // different key.
  if (text::trim(key).empty()) return err("Sensitive store key cannot be empty");
  if (text::char_count(key) > kMaxKeyChars) {
    return err(fmt::format("Sensitive store key too long (max {} characters)", kMaxKeyChars));
  }
  return ok_status();
}

Vault::Vault(VaultPaths paths, std::unique_ptr<SecretKey> key) : paths_(std::move(paths)), key_(std::move(key)) {}

Vault::~Vault() {
  for (auto& [name, records] : clients_) {
    for (auto& entry : records) wipe(entry.second);
  }
}

bool Vault::has_client(std::string_view name) const { return clients_.find(name) != clients_.end(); }

void Vault::create_client(std::string_view name) { clients_.try_emplace(std::string(name)); }

std::optional<std::string> Vault::get(std::string_view client, std::string_view key) const {
  // The client must already exist, here and in insert and remove, because the result of find is
  // used as it is. open_vault_locked creates it when needed.
  const Records& records = clients_.find(client)->second;
  auto it = records.find(key);
  if (it == records.end()) return std::nullopt;
  return it->second;
}

void Vault::insert(std::string_view client, std::string_view key, std::string_view value) {
  Records& records = clients_.find(client)->second;
  auto [it, fresh] = records.try_emplace(std::string(key));
  // The old value is wiped first, since assign may free its buffer or, for a shorter value, leave
  // the old tail behind.
  wipe(it->second);
  it->second.assign(value);
}

bool Vault::remove(std::string_view client, std::string_view key) {
  Records& records = clients_.find(client)->second;
  auto it = records.find(key);
  if (it == records.end()) return false;
  wipe(it->second);
  records.erase(it);
  return true;
}

Status Vault::save() const {
  WipedBytes plain;
  put_u32(plain.bytes, static_cast<uint32_t>(clients_.size()));
  for (const auto& [name, records] : clients_) {
    put_text(plain.bytes, name);
    put_u32(plain.bytes, static_cast<uint32_t>(records.size()));
    for (const auto& [k, v] : records) {
      put_text(plain.bytes, k);
      put_text(plain.bytes, v);
    }
  }

  std::string file(kMagic);
  unsigned char nonce[kNonceBytes];
  // Fresh for each save: the key stays the same, and a nonce used twice with one key would
  // undermine the encryption.
  randombytes_buf(nonce, sizeof nonce);
  file.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  const size_t head = file.size();
  // Room for the ciphertext and its tag. One client named app without records takes 4 + 4 + 3 + 4
  // = 15 plain bytes, so the file is 32 + 15 + 16 = 63 bytes.
  file.resize(head + plain.bytes.size() + kTagBytes);
  unsigned long long sealed = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(file.data() + head), &sealed,
                                             reinterpret_cast<const unsigned char*>(plain.bytes.data()),
                                             plain.bytes.size(), reinterpret_cast<const unsigned char*>(kMagic.data()),
                                             kMagic.size(), nullptr, nonce, key_->data());
  file.resize(head + sealed);

  if (auto failure = stores::replace_file(paths_.snapshot, file, kPrivateFile)) {
    return err(fmt::format("Failed to save vault {}: {}", paths_.snapshot.string(), failure->message));
  }
  return ok_status();
}

Result<std::unique_ptr<Vault>> open_vault(const VaultPaths& paths, std::string_view password) {
  // The guarded memory and the key derivation below need the library ready. It returns 1 when
  // already initialised, so only a negative value is a failure.
  if (sodium_init() < 0) return err("Failed to initialise the cryptography library");

  std::error_code ec;
  std::filesystem::create_directories(paths.dir, ec);
  if (ec) return err(fmt::format("Failed to create vault directory {}: {}", paths.dir.string(), ec.message()));
  std::filesystem::permissions(paths.dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               ec);
  if (ec) return err(fmt::format("Failed to create vault directory {}: {}", paths.dir.string(), ec.message()));

  // Left by saves that were killed; the caller holds the vault's lock.
  stores::remove_stale_temporaries(paths.snapshot);
  stores::remove_stale_temporaries(paths.salt);
  // A vault file whose mode was widened is made private again before it is
  // read, as the salt file is.
  if (!missing(paths.snapshot)) {
    if (Status made = make_private(paths.snapshot); !made) {
      return err(fmt::format("Failed to open vault {}: {}", paths.snapshot.string(), made.error()));
    }
  }

  auto key = derive_key(password, paths.salt);
  if (!key) return err(fmt::format("Failed to derive vault key from {}: {}", paths.salt.string(), key.error()));
  std::unique_ptr<Vault> vault(new Vault(paths, std::move(key).value()));
  // Without a snapshot there is nothing to check the password against: whichever one is given here
  // seals the vault at the first save.
  if (missing(paths.snapshot)) return vault;

  auto open_failure = [&](std::string_view why) {
    return err(fmt::format("Failed to open vault {}: {}", paths.snapshot.string(), why));
  };
  auto file = files::read_file(paths.snapshot);
  if (!file) return open_failure(file.error());
  // The size test also keeps the subtraction below from wrapping: 63 bytes give 63 - 32 - 16 = 15
  // plain bytes.
  if (file->size() < kMagic.size() + kNonceBytes + kTagBytes ||
      std::string_view(*file).substr(0, kMagic.size()) != kMagic) {
    return open_failure("the file is not a vault");
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(file->data() + kMagic.size());
  const size_t head = kMagic.size() + kNonceBytes;
  WipedBytes plain;
  plain.bytes.resize(file->size() - head - kTagBytes);
  unsigned long long opened = 0;
  // The tag is checked along with the decryption, so a wrong password and a changed file fail in
  // the same way.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.bytes.data()), &opened, nullptr,
          reinterpret_cast<const unsigned char*>(file->data() + head), file->size() - head,
          reinterpret_cast<const unsigned char*>(kMagic.data()), kMagic.size(), nonce, vault->key_->data()) != 0) {
    return open_failure("decryption failed (wrong password or damaged vault)");
  }

  Reader in{plain.bytes};
  uint32_t clients = 0;
  bool good = in.get_u32(clients);
  for (uint32_t c = 0; good && c < clients; ++c) {
    std::string name;
    uint32_t count = 0;
    good = in.get_text(name) && in.get_u32(count);
    auto& records = vault->clients_[name];
    for (uint32_t r = 0; good && r < count; ++r) {
      std::string k;
      std::string v;
      good = in.get_text(k) && in.get_text(v);
      if (good) records.insert_or_assign(std::move(k), std::move(v));
      wipe(v);
    }
  }
  // Leftover bytes mean that the counts do not match the contents, so they count as damage too.
  if (!good || in.pos != plain.bytes.size()) return open_failure("the vault's records are damaged");
  return vault;
}

namespace {

// Opens the vault of the application with its client ready, holding the
// vault's lock for the caller's whole operation.
struct OpenedVault {
  // Declared before the vault because members are destroyed in reverse: the vault is gone and its
  // values are wiped before the lock is released.
  std::unique_lock<std::mutex> lock;
  std::unique_ptr<Vault> vault;
};

Result<OpenedVault> open_vault_locked(const VaultPaths& paths, std::string_view password, std::string_view client) {
  // Locked before the snapshot is read, so that a change by another thread cannot fall between
  // reading and saving. The mutex is not recursive: a thread must drop one OpenedVault before
  // opening the same vault again.
  OpenedVault out{stores::file_lock(paths.snapshot), nullptr};
  BRELVO_TRY(out.vault, open_vault(paths, password));
  if (!out.vault->has_client(client)) out.vault->create_client(client);
  return out;
}

Result<OpenedVault> open_app_vault(const AppContext& ctx, std::string_view password) {
  BRELVO_TRY(VaultPaths paths, resolve_vault_paths(ctx));
  return open_vault_locked(paths, password, kClientName);
}

// The application's own vault and its password: 32 random bytes (hex),
// made once per installation and linked into place so that two processes
// starting at once agree on one.
struct AppSecretsVault {
  VaultPaths paths;
  std::string password;
  ~AppSecretsVault() { wipe(password); }
};

Result<std::string> read_password_file(const std::filesystem::path& file) {
  BRELVO_TRY(std::string text, files::read_file(file, 4096));
  // 64 characters are 32 bytes in hex, and the text itself is the password. It is not trimmed, so
  // even an added line end makes it count as damaged.
  if (text.size() != 64) {
    wipe(text);
    return err(fmt::format("The application secret store's password file {} is damaged", file.string()));
  }
  return text;
}

Result<std::unique_ptr<AppSecretsVault>> app_secrets_vault(const AppContext& ctx) {
  if (ctx.app_data_dir.empty()) {
    return err("Failed to resolve app local data directory: the application data folder is unknown");
  }
  auto out = std::make_unique<AppSecretsVault>();
  out->paths = vault_paths(ctx.app_data_dir / std::string(kAppSecretsDirName));
  std::error_code ec;
  std::filesystem::create_directories(out->paths.dir, ec);
  if (ec) return err(fmt::format("Failed to create {}: {}", out->paths.dir.string(), ec.message()));
  ::chmod(out->paths.dir.c_str(), 0700);
  const std::filesystem::path file = out->paths.dir / std::string(kAppSecretsPasswordFileName);
  if (!std::filesystem::exists(file, ec)) {
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    std::string hex(64, '\0');
    // Writes 64 digits and a closing zero, which falls on the string's own terminator.
    sodium_bin2hex(hex.data(), hex.size() + 1, raw, sizeof raw);
    sodium_memzero(raw, sizeof raw);
    const std::filesystem::path tmp = out->paths.dir / fmt::format(".{}.{}.tmp", kAppSecretsPasswordFileName,
                                                                     ::getpid());
    auto failed = files::replace_file(tmp, hex, kPrivateFile);
    wipe(hex);
    if (failed) return err(fmt::format("Failed to create {}: {}", file.string(), failed->message));
    // link() never replaces: the first process's password wins.
    const bool linked = ::link(tmp.c_str(), file.c_str()) == 0;
    // Saved at once, since the removal below may change errno. EEXIST is no failure: another
    // process was first, and its password is read below.
    const int link_errno = errno;
    std::filesystem::remove(tmp, ec);
    if (!linked && link_errno != EEXIST) {
      return err(fmt::format("Failed to create {}: {}", file.string(), std::strerror(link_errno)));
    }
  }
  BRELVO_TRY(out->password, read_password_file(file));
  return out;
}

}  // namespace

Result<std::optional<std::string>> get_sensitive_value(const AppContext& ctx, std::string_view password,
                                                       std::string_view key) {
  BRELVO_CHECK(validate_sensitive_key(key));
  // Even a read may create the vault folder and the salt on first use; the snapshot appears only
  // with a save.
  BRELVO_TRY(OpenedVault opened, open_app_vault(ctx, password));
  std::optional<std::string> value = opened.vault->get(kClientName, key);
  if (value && !text::is_valid_utf8(*value)) {
    // The message is made before the wipe, which destroys the bytes it describes.
    const std::string why = utf8_error(*value);
    wipe(*value);
    return err(fmt::format("Stored sensitive value is not valid UTF-8: {}", why));
  }
  return value;
}

Status set_sensitive_value(const AppContext& ctx, std::string_view password, std::string_view key,
                           std::string_view value) {
  BRELVO_CHECK(validate_sensitive_key(key));
  // Checked before the vault is opened, so a refused value costs no key derivation and touches no
  // file.
  if (text::char_count(value) > kMaxValueChars) {
    return err(fmt::format("Sensitive store value too long (max {} characters)", kMaxValueChars));
  }
  BRELVO_TRY(OpenedVault opened, open_app_vault(ctx, password));
  opened.vault->insert(kClientName, key, value);
  return opened.vault->save();
}

Result<std::optional<std::string>> get_app_secret(const AppContext& ctx, std::string_view key) {
  BRELVO_CHECK(validate_sensitive_key(key));
  BRELVO_TRY(std::unique_ptr<AppSecretsVault> v, app_secrets_vault(ctx));
  BRELVO_TRY(OpenedVault opened, open_vault_locked(v->paths, v->password, kAppSecretsClientName));
  std::optional<std::string> value = opened.vault->get(kAppSecretsClientName, key);
  if (value && !text::is_valid_utf8(*value)) {
    wipe(*value);
    return err("Stored secret is not valid UTF-8");
  }
  return value;
}

Status set_app_secret(const AppContext& ctx, std::string_view key, std::string_view value) {
  BRELVO_CHECK(validate_sensitive_key(key));
  if (text::char_count(value) > kMaxValueChars) {
    return err(fmt::format("Sensitive store value too long (max {} characters)", kMaxValueChars));
  }
  BRELVO_TRY(std::unique_ptr<AppSecretsVault> v, app_secrets_vault(ctx));
  BRELVO_TRY(OpenedVault opened, open_vault_locked(v->paths, v->password, kAppSecretsClientName));
  opened.vault->insert(kAppSecretsClientName, key, value);
  return opened.vault->save();
}

Result<bool> delete_app_secret(const AppContext& ctx, std::string_view key) {
  BRELVO_CHECK(validate_sensitive_key(key));
  BRELVO_TRY(std::unique_ptr<AppSecretsVault> v, app_secrets_vault(ctx));
  BRELVO_TRY(OpenedVault opened, open_vault_locked(v->paths, v->password, kAppSecretsClientName));
  const bool removed = opened.vault->remove(kAppSecretsClientName, key);
  // Saves even when nothing was removed, so a failed write is reported in place of the result.
  BRELVO_CHECK(opened.vault->save());
  return removed;
}

Result<bool> delete_sensitive_value(const AppContext& ctx, std::string_view password, std::string_view key) {
  BRELVO_CHECK(validate_sensitive_key(key));
  BRELVO_TRY(OpenedVault opened, open_app_vault(ctx, password));
  const bool removed = opened.vault->remove(kClientName, key);
  BRELVO_CHECK(opened.vault->save());
  // true is returned only after the snapshot without the key has been written.
  return removed;
}

}  // namespace brelvo::key_store
