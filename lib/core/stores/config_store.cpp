/*
 * Keeps settings in memory and on disk. A process-wide registry holds one Store per file path,
 * loaded on first open, and the free functions reach their Store through it. A write checks the
 * key, normalises the value, changes the map and then saves the whole map, in that order. The
 * language key takes an extra lock, under which the message locale and the stored value change
 * together. A file that is too large or is not a JSON object is moved aside and an empty store
 * takes its place, while other read failures are errors.
 */
#include "core/stores/config_store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <system_error>

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/stores/file_replace.hpp"
#include "core/stores/pretty_json.hpp"
#include "locales/locales.hpp"

namespace brelvo::config_store {
namespace {

constexpr log::Target kLog{"brelvo::config_store"};
constexpr std::size_t kMaxStoreBytes = std::size_t{16} << 20;

// Tests ASCII ranges only, so the answer does not depend on the C locale and a letter such as "é"
// is refused.
bool is_key_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// The path is normalised because its text is the registry key: "data/./x" and "data/x" have to
// lead to the same Store.
Result<std::filesystem::path> store_path(const AppContext& ctx) {
  if (ctx.app_data_dir.empty()) return err("the application data folder is unknown");
  return (ctx.app_data_dir / std::string(kStoreFileName)).lexically_normal();
}

// Renames `from` to `to` unless `to` exists; false with errno set otherwise.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL and ENOSYS mean that the flag or the call is not supported here. Other errors, EEXIST
  // among them, go back to the caller through errno.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a second link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  // The link gave the file its second name, so removing the first one completes the move.
  return ::unlink(from.c_str()) == 0;
}

// Moves a store file that does not read as a store aside, under a name that
// no earlier damaged copy holds, so the user's settings can still be
// recovered by hand; the store then starts empty.
Result<std::filesystem::path> keep_damaged_file(const std::filesystem::path& path) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  // The first try is the file name with ".damaged-" and the stamp, the next ones add "-2", "-3"
  // and so on up to "-999". Only a taken name leads to another try, so two copies set aside within
  // the same second both survive.
  for (int n = 1; n < 1000; ++n) {
    std::string name = path.filename().string() + ".damaged-" + stamp;
    if (n > 1) name += fmt::format("-{}", n);
    const std::filesystem::path aside = path.parent_path() / name;
    if (rename_no_replace(path, aside)) return aside;
    if (errno != EEXIST) return err(fmt::format("cannot move {} aside: {}", path.string(), std::strerror(errno)));
  }
  return err(fmt::format("cannot move {} aside: too many damaged copies", path.string()));
}

Result<json::Value> load_entries(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  // A missing file is the normal first start. Other status failures are not decided here but fall
  // through to read_file.
  if (st.type() == std::filesystem::file_type::not_found) return json::Value::object();
  // A store of settings is a few kilobytes; one far larger is not read but
  // kept aside as damaged, as one that does not parse is.
  auto text = files::read_file(path, kMaxStoreBytes);
  std::string why;
  if (text) {
    auto parsed = json::parse(*text);
    if (parsed && parsed->is_object()) return std::move(parsed).value();
    why = parsed ? "the store is not a JSON object" : parsed.error();
  } else if (const auto size = std::filesystem::file_size(path, ec); !ec && size > kMaxStoreBytes) {
    why = text.error();
  } else {
    // The file could not be read for another reason, such as missing permission. Its content may
    // be intact, so it stays in place and the open fails instead of starting empty.
    return err(text.error());
  }
  // The move has to succeed before an empty store is handed out; otherwise the next save would
  // replace the only copy of the old content.
  BRELVO_TRY(std::filesystem::path aside, keep_damaged_file(path));
  kLog.warn("cannot parse {}: {}; kept it as {} and started with an empty store", path.string(), why, aside.string());
  return json::Value::object();
}

// Serialises the write of the language key with the locale change it makes,
// so the stored language and the message locale never disagree.
std::mutex& language_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Store::Store(std::filesystem::path path, json::Value entries) : path_(std::move(path)), entries_(std::move(entries)) {}

std::optional<json::Value> Store::get(std::string_view key) const {
  std::shared_lock lock(mu_);
  // Entries are flat: "ui.language.current" is one member name, not a path through nested objects.
  // The result is copied while the lock is held, so a later set does not change it.
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::nullopt;
  return *it;
}

// Changes memory only; the value reaches the file with the next save.
void Store::set(const std::string& key, json::Value value) {
  std::unique_lock lock(mu_);
  entries_[key] = std::move(value);
}

Status Store::save() {
  // Saves run one at a time and each takes its snapshot after the previous
  // one finished, so the last save on disk holds every completed set.
  std::lock_guard save_lock(save_mu_);
  std::string text;
  {
    std::shared_lock lock(mu_);
    // The map lock covers only this snapshot. The disk write runs without it, so a slow disk does
    // not hold up get and set.
    text = stores::to_pretty_string(entries_);
  }
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return err(fmt::format("cannot create {}: {}", path_.parent_path().string(), ec.message()));
  if (auto failure = stores::replace_file(path_, text)) {
    return err(fmt::format("cannot write {}: {}", path_.string(), failure->message));
  }
  return ok_status();
}

Status validate_config_key(std::string_view key) {
  const std::string_view trimmed = text::trim(key);
  if (trimmed.empty()) return err("Config key cannot be empty");
  if (text::char_count(trimmed) > kMaxKeyChars) {
    return err(fmt::format("Config key too long (max {} characters)", kMaxKeyChars));
  }
  // front and back need the non-empty text ensured above. "a.b" passes, while ".a", "a." and
  // "a..b" are refused.
  if (trimmed.front() == '.' || trimmed.back() == '.' || trimmed.find("..") != std::string_view::npos) {
    return err("Config key contains an invalid dot path");
  }
  for (char32_t c : text::decode(trimmed)) {
    if (!is_key_char(c)) return err("Config key may only contain letters, numbers, dots, underscores, and dashes");
  }
  return ok_status();
}

Result<std::shared_ptr<Store>> open_config_store(const AppContext& ctx) {
  auto path = store_path(ctx);
  if (!path) return err(fmt::format("Failed to open config store: {}", path.error()));

  static std::mutex registry_mu;
  static std::map<std::string, std::shared_ptr<Store>> registry;
  // Held through the load, so two first callers cannot both read the file or both move it aside;
  // the second finds the slot filled.
  std::lock_guard lock(registry_mu);
  // A path not seen before gets a null entry here, which the test below takes as not yet loaded.
  auto& slot = registry[path->string()];
  if (!slot) {
    stores::remove_stale_temporaries(*path);  // left by a save that was killed
    auto entries = load_entries(*path);
    if (!entries) {
      registry.erase(path->string());  // let a later call try again
      return err(fmt::format("Failed to open config store: {}", entries.error()));
    }
    slot = std::make_shared<Store>(*path, std::move(entries).value());
  }
  return slot;
}

Result<std::optional<json::Value>> get_config_value(const AppContext& ctx, std::string_view key) {
  BRELVO_CHECK(validate_config_key(key));
  BRELVO_TRY(auto store, open_config_store(ctx));
  return store->get(key);
}

Status set_config_value(const AppContext& ctx, std::string_view key, json::Value value) {
  BRELVO_CHECK(validate_config_key(key));
  BRELVO_TRY(auto store, open_config_store(ctx));
  value = normalize_config_value(key, std::move(value));
  const std::string stored_key(key);
  if (key == kLanguageKey) {
    std::lock_guard lock(language_mutex());
    // The locale has to be set before the value is moved into the store. The lock keeps another
    // language write from falling between the two steps.
    sync_message_locale(value);
    store->set(stored_key, std::move(value));
  } else {
    store->set(stored_key, std::move(value));
  }
  // Saves the whole map, so the file may also receive a key that another thread has just set.
  if (Status saved = store->save(); !saved) {
    return err(fmt::format("Failed to persist config key {}: {}", key, saved.error()));
  }
  return ok_status();
}

json::Value normalize_config_value(std::string_view key, json::Value value) {
  // A list of 25 loses the elements at index 20 to 24. A list of 20 or fewer, a value that is not
  // an array and other keys come back unchanged.
  if (key == kRecentFilesKey && value.is_array() && value.size() > kMaxRecentFiles) {
    value.erase(value.begin() + static_cast<std::ptrdiff_t>(kMaxRecentFiles), value.end());
  }
  return value;
}

std::optional<std::string> system_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || *raw == '\0') continue;
    std::string tag(raw);
    // Drops the encoding and the modifier: "sr_RS@latin" becomes "sr_RS" here and "sr-RS" below.
    if (auto cut = tag.find_first_of(".@"); cut != std::string::npos) tag.erase(cut);
    // The first non-empty variable decides alone, so LC_ALL=C gives none even when LANG names a
    // language.
    if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    return tag;
  }
  return std::nullopt;
}

void sync_message_locale(const std::optional<json::Value>& configured) {
  std::optional<std::string> language;
  if (configured && configured->is_string()) language = configured->get<std::string>();
  const std::optional<std::string> system = system_locale();
  // A configured string wins even when it is empty; the system locale counts only when the
  // configured value is missing or not a string.
  const std::optional<std::string>& chosen_tag = language ? language : system;
  const std::string_view chosen =
      locales::normalize_locale(chosen_tag ? std::optional<std::string_view>(*chosen_tag) : std::nullopt);
  locales::set_current_locale(chosen);
  kLog.debug("message locale {} (configured: {}, system: {})", chosen, language.value_or(""), system.value_or(""));
}

Result<std::filesystem::path> init_config_store(const AppContext& ctx) {
  BRELVO_TRY(auto store, open_config_store(ctx));
  auto path = store_path(ctx);
  if (!path) return err(fmt::format("Failed to resolve config store path for {}: {}", kStoreFileName, path.error()));
  std::error_code ec;
  // This also holds after the open has moved a damaged file aside, so a fresh file is then written
  // from the empty store.
  if (std::filesystem::status(*path, ec).type() == std::filesystem::file_type::not_found) {
    if (Status saved = store->save(); !saved) {
      return err(fmt::format("Failed to initialize config store: {}", saved.error()));
    }
  }
  {
    // Reading and applying share the lock, so a language write from another thread cannot come
    // between them and be undone by the older value.
    std::lock_guard lock(language_mutex());
    sync_message_locale(store->get(kLanguageKey));
  }
  return std::move(path).value();
}

std::optional<nlohmann::json> ConfigStoreLookup::get(std::string_view key) const {
  // Only the data folder is set, which is the one member that opening the store reads. A stored
  // JSON null comes back as a null value, not as a missing key.
  AppContext ctx;
  ctx.app_data_dir = app_data_dir_;
  auto value = get_config_value(ctx, key);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

}  // namespace brelvo::config_store
