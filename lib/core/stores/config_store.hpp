// The persistent key-value map of settings: one JSON value per key, kept in
// "config.store.json" in the application data folder. The front end reads and
// writes it through its commands; library code reads its settings from it
// with `get_config_value` (or through `AppContext::config_value`, backed by
// `ConfigStoreLookup`). The store also holds the interface language
// ("ui.language.current"), from which the message locale is set at start-up
// and whenever that key is written.
//
// Keys: at most 128 characters of ASCII letters, digits, ".", "_" and "-",
// without an empty dot segment, checked on the key with surrounding white
// space removed; the key is then used exactly as given. Values are any JSON;
// "workspace.recentFiles" keeps only its first 20 elements when it is an
// array.
//
// One in-memory store is shared by every caller per file; reads are served
// from memory and return copies; every successful write is on disk when
// `set_config_value` returns. Safe from any thread: concurrent writers never
// lose each other's keys and the file is always replaced whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::config_store {

inline constexpr std::string_view kStoreFileName = "config.store.json";
inline constexpr std::string_view kLanguageKey = "ui.language.current";
inline constexpr std::string_view kRecentFilesKey = "workspace.recentFiles";
inline constexpr std::string_view kLocalModelDirectoryKey = "settings.local_model_directory";
inline constexpr size_t kMaxKeyChars = 128;
inline constexpr size_t kMaxRecentFiles = 20;

// The in-memory copy of one store file.
class Store {
 public:
  explicit Store(std::filesystem::path path, json::Value entries);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::optional<json::Value> get(std::string_view key) const;
  void set(const std::string& key, json::Value value);
  // Writes the whole map to the file (its folder is created when missing).
  Status save();

 private:
  std::filesystem::path path_;
  mutable std::shared_mutex mu_;  // guards entries_
  std::mutex save_mu_;            // one save at a time, each of a fresh snapshot
  json::Value entries_;           // always an object
};

Status validate_config_key(std::string_view key);

// The shared store of the context's data folder, loaded from its file on
// first use. A file that cannot be read or parsed is an error (and is left
// as it is).
Result<std::shared_ptr<Store>> open_config_store(const AppContext& ctx);

// The stored value (a copy), or none for a key that was never written.
Result<std::optional<json::Value>> get_config_value(const AppContext& ctx, std::string_view key);

// Validates, normalises, stores and saves. Writing "ui.language.current"
// also sets the message locale; other keys leave it alone. A failed save
// keeps the new value in memory.
Status set_config_value(const AppContext& ctx, std::string_view key, json::Value value);

json::Value normalize_config_value(std::string_view key, json::Value value);

// Sets the process-wide message locale from the configured language (a JSON
// string; anything else counts as none), else from the system's locale.
void sync_message_locale(const std::optional<json::Value>& configured);

// The system's preferred locale from LC_ALL, LC_MESSAGES or LANG (the first
// one set), as a language tag ("zh_CN.UTF-8" gives "zh-CN"); none when unset
// or "C"/"POSIX".
std::optional<std::string> system_locale();

// Start-up: opens the store, creates its file when it does not exist yet,
// sets the message locale from "ui.language.current", and answers the file's
// path.
Result<std::filesystem::path> init_config_store(const AppContext& ctx);

// The `ConfigLookup` of the application context: reads through
// `get_config_value` on the given data folder; an invalid key or a store
// that cannot be opened reads as a missing key.
class ConfigStoreLookup final : public ConfigLookup {
 public:
  explicit ConfigStoreLookup(std::filesystem::path app_data_dir) : app_data_dir_(std::move(app_data_dir)) {}
  std::optional<nlohmann::json> get(std::string_view key) const override;

 private:
  std::filesystem::path app_data_dir_;
};

}  // namespace brelvo::config_store
