/*
 * Tests the config store through its public calls, with a fresh temporary data folder for each
 * store. Values are written and read through the store, and the JSON file is also read directly,
 * so the copy in memory and the copy on disk are checked separately. Writing the language key also
 * changes the message locale, which is why tests that depend on the fallback pin the locale
 * variables first. Further tests cover damaged or oversized files, failed saves, the lookup used
 * by the application context and writers in parallel.
 */
#include "core/stores/config_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "locales/locales.hpp"
#include "testkit/testkit.hpp"

#include <unistd.h>

namespace brelvo::config_store {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::TempDir;

// Names the data folder without creating it; a test that writes no file there first leaves that to
// the store.
AppContext context_for(const TempDir& dir) {
  AppContext ctx;
  ctx.app_data_dir = dir.path() / "data";
  return ctx;
}

// Reads the file past the store, so a value held only in memory does not show up here. A parse
// failure is recorded and gives a null value, which lets the calling test go on.
json::Value stored_file(const AppContext& ctx) {
  auto parsed = json::parse(testkit::read_file(ctx.app_data_dir / "config.store.json"));
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? *parsed : json::Value();
}

// Pins the system locale so that the fallback is known.
struct SystemLocale {
  ScopedEnv all;
  ScopedEnv messages;
  ScopedEnv lang;
  // LC_MESSAGES is passed as null each time because it ranks above LANG; a value from the
  // developer's own session would otherwise decide the result.
  explicit SystemLocale(const char* all_value, const char* lang_value = nullptr)
      : all("LC_ALL", all_value), messages("LC_MESSAGES", nullptr), lang("LANG", lang_value) {}
};

struct KeyCase {
  std::string key;
  std::string error;  // empty: valid
};

// The length limit is tested on both sides, 128 and 129 characters. Surrounding spaces pass and
// inner ones do not, and a key of spaces alone counts as empty. Letters outside ASCII are refused.
TEST(ConfigKeyValidation, AcceptsAndRefusesWithTheRuleTexts) {
  const std::string dots = "Config key contains an invalid dot path";
  const std::string chars = "Config key may only contain letters, numbers, dots, underscores, and dashes";
  const std::vector<KeyCase> cases = {
      {"a", ""},
      {"settings.local_transcription", ""},
      {" settings.indexing ", ""},
      {"ui.language-current_2", ""},
      {std::string(128, 'k'), ""},
      {"", "Config key cannot be empty"},
      {"   ", "Config key cannot be empty"},
      {std::string(129, 'k'), "Config key too long (max 128 characters)"},
      {".settings", dots},
      {"settings.", dots},
      {"settings..indexing", dots},
      {"settings indexing", chars},
      {"settings/indexing", chars},
      {"réglages", chars},
  };
  for (const auto& c : cases) {
    Status st = validate_config_key(c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << "key '" << c.key << "': " << (st.ok() ? "" : st.error());
    } else {
      // Stops at a key that was wrongly accepted, since there is then no error text to compare.
      ASSERT_FALSE(st.ok()) << "key '" << c.key << "'";
      EXPECT_EQ(st.error(), c.error) << "key '" << c.key << "'";
    }
  }
}

TEST(ConfigStore, MissingKeyReadsAsNone) {
  TempDir dir;
  auto value = get_config_value(context_for(dir), "settings.indexing");
  ASSERT_TRUE(value.ok()) << value.error();
  // A missing key is a successful read without a value; an error is kept for keys or stores that
  // cannot be used.
  EXPECT_FALSE(value->has_value());
}

TEST(ConfigStore, WritesRoundTripAndReachTheFile) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  const json::Value indexing = json::Value::parse(R"({"enabled":true,"interval":1.5,"paths":["a","b"]})");
  ASSERT_TRUE(set_config_value(ctx, "settings.indexing", indexing).ok());
  ASSERT_TRUE(set_config_value(ctx, "model_supplier", "openai").ok());

  auto read = get_config_value(ctx, "settings.indexing");
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ(**read, indexing);
  const json::Value file = stored_file(ctx);
  EXPECT_EQ(file["settings.indexing"], indexing);
  EXPECT_EQ(file["model_supplier"], "openai");
}

TEST(ConfigStore, LoadsAnExistingFile) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  // The file is in place before the first access to this folder, so the value can only come from
  // loading it.
  testkit::write_file(ctx.app_data_dir / "config.store.json", R"({"settings.speaker": {"min": 2}})");
  auto value = get_config_value(ctx, "settings.speaker");
  ASSERT_TRUE(value.ok() && value->has_value());
  EXPECT_EQ((**value)["min"], 2);
}

// Validation ignores surrounding spaces, but the key is stored exactly as given. The trimmed and
// untrimmed spellings are therefore two separate entries.
TEST(ConfigStore, KeyWithSurroundingSpacesIsADifferentKey) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  ASSERT_TRUE(set_config_value(ctx, " settings.indexing ", 1).ok());
  EXPECT_FALSE(get_config_value(ctx, "settings.indexing")->has_value());
  EXPECT_EQ(**get_config_value(ctx, " settings.indexing "), 1);
  EXPECT_TRUE(stored_file(ctx).contains(" settings.indexing "));
}

// Of 25 entries the first 20 stay, file-0 to file-19, so callers must put the newest in front. The
// cut is made before storing, and both memory and file hold the short list.
TEST(ConfigStore, RecentFilesKeepTheFirstTwenty) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  json::Value files = json::Value::array();
  for (int i = 0; i < 25; ++i) files.push_back("file-" + std::to_string(i));
  ASSERT_TRUE(set_config_value(ctx, "workspace.recentFiles", files).ok());
  const json::Value stored = **get_config_value(ctx, "workspace.recentFiles");
  ASSERT_EQ(stored.size(), 20u);
  EXPECT_EQ(stored.front(), "file-0");
  EXPECT_EQ(stored.back(), "file-19");
  EXPECT_EQ(stored_file(ctx)["workspace.recentFiles"].size(), 20u);

  // Values that are not arrays pass through unchanged under the same key.
  for (const json::Value& other : {json::Value::parse(R"({"a":1})"), json::Value("x")}) {
    ASSERT_TRUE(set_config_value(ctx, "workspace.recentFiles", other).ok());
    EXPECT_EQ(**get_config_value(ctx, "workspace.recentFiles"), other);
  }
  // The limit belongs to the exact key; a similar one keeps all 25 entries.
  EXPECT_EQ(normalize_config_value("workspace.recent", files).size(), 25u);
}

TEST(ConfigStore, LanguageKeySwitchesTheMessageLocale) {
  SystemLocale system("fr_FR.UTF-8");
  TempDir dir;
  const AppContext ctx = context_for(dir);
  struct Case {
    json::Value value;
    std::string_view locale;
  };
  // The expected locales alternate up to the last pair, so a write that failed to switch would be
  // noticed. Case is ignored and a region after a dash is accepted, but zh_CN with an underscore
  // is not taken as Chinese and gives en.
  const std::vector<Case> cases = {{"zh-Hant-TW", "zh"}, {"en", "en"}, {"ZH", "zh"}, {"zh_CN", "en"},
                                   {"zh-CN", "zh"},      {"", "en"},   {"de", "en"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(set_config_value(ctx, "ui.language.current", c.value).ok());
    EXPECT_EQ(locales::current_locale(), c.locale) << c.value;
  }
  // The stored value stays as written, although the messages fall back to en for it.
  EXPECT_EQ(**get_config_value(ctx, "ui.language.current"), "de");
}

// A number or null names no language, so the system's is used: first from LC_ALL, then, with
// LC_ALL unset, from LANG.
TEST(ConfigStore, NonStringLanguageFollowsTheSystemLocale) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  {
    SystemLocale system("zh_CN.UTF-8");
    ASSERT_TRUE(set_config_value(ctx, "ui.language.current", 5).ok());
    EXPECT_EQ(locales::current_locale(), "zh");
  }
  {
    SystemLocale system(nullptr, "en_GB.UTF-8");
    ASSERT_TRUE(set_config_value(ctx, "ui.language.current", nullptr).ok());
    EXPECT_EQ(locales::current_locale(), "en");
  }
}

// The system locale differs from the chosen one, so working the locale out again from the system
// on an unrelated write would show as en.
TEST(ConfigStore, OtherKeysLeaveTheMessageLocaleAlone) {
  SystemLocale system("en_US.UTF-8");
  TempDir dir;
  const AppContext ctx = context_for(dir);
  ASSERT_TRUE(set_config_value(ctx, "ui.language.current", "zh").ok());
  ASSERT_EQ(locales::current_locale(), "zh");
  ASSERT_TRUE(set_config_value(ctx, "settings.remove_words", json::Value::array()).ok());
  EXPECT_EQ(locales::current_locale(), "zh");
}

TEST(ConfigStore, RefusedWriteChangesNothing) {
  SystemLocale system("en_US.UTF-8");
  TempDir dir;
  const AppContext ctx = context_for(dir);
  Status st = set_config_value(ctx, "ui..language", "zh");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Config key contains an invalid dot path");
  EXPECT_EQ(locales::current_locale(), "en");
  // The key is refused before anything is saved, so not even an empty store file appears.
  EXPECT_FALSE(fs::exists(ctx.app_data_dir / "config.store.json"));
}

// Directory order is unspecified, so the copies are sorted to give a stable list.
std::vector<fs::path> damaged_copies(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().rfind("config.store.json.damaged-", 0) == 0) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConfigStore, TornStoreIsKeptAsideAndTheStoreStartsEmpty) {
  const std::string whole = R"({
  "settings.indexing": {
    "faces": true
  },
  "ui.language.current": "en"
})";
  // Cut at the start, inside a key, inside a value, before the last brace;
  // and a whole document that is not an object.
  const std::vector<std::string> damaged = {whole.substr(0, 0),
                                            whole.substr(0, 1),
                                            whole.substr(0, 9),
                                            whole.substr(0, 40),
                                            whole.substr(0, whole.size() - 1),
                                            "[1,2]",
                                            std::string("\xff\xfe{", 3)};
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    TempDir dir;
    const AppContext ctx = context_for(dir);
    const fs::path file = ctx.app_data_dir / "config.store.json";
    // An empty file counts as damaged too: the first case expects a kept copy of zero bytes.
    testkit::write_file(file, damaged[i]);
    // Earlier damaged copies under the names this second would take are
    // never overwritten.
    std::vector<fs::path> earlier;
    if (i == 1) {
      // Takes the names for the current second and the next two, so the store still meets an
      // occupied name if the clock ticks before it opens. The stamp is in UTC and must match the
      // store's own format, or no collision would be tested.
      for (std::time_t t = std::time(nullptr), n = 0; n < 3; ++n) {
        const std::time_t at = t + n;
        std::tm utc{};
        gmtime_r(&at, &utc);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
        earlier.push_back(ctx.app_data_dir / (std::string("config.store.json.damaged-") + stamp));
        testkit::write_file(earlier.back(), "earlier");
      }
    }
    auto path = init_config_store(ctx);
    ASSERT_TRUE(path.ok()) << path.error();
    auto value = get_config_value(ctx, "settings.indexing");
    ASSERT_TRUE(value.ok()) << value.error();
    EXPECT_EQ(*value, std::nullopt);
    auto copies = damaged_copies(ctx.app_data_dir);
    // Exactly one new copy is expected: the read after the initialisation must not set the file
    // aside again.
    ASSERT_EQ(copies.size(), earlier.size() + 1);
    for (const auto& copy : copies) {
      const bool old = std::find(earlier.begin(), earlier.end(), copy) != earlier.end();
      // The new copy must hold the damaged bytes unchanged, and the earlier ones their own text.
      EXPECT_EQ(testkit::read_file(copy), old ? "earlier" : damaged[i]) << copy;
    }
    ASSERT_TRUE(set_config_value(ctx, "settings.indexing", 1).ok());
    // The store is usable again at once, and nothing from the damaged text finds its way into the
    // new file.
    EXPECT_EQ(stored_file(ctx), json::Value::parse(R"({"settings.indexing":1})"));
  }
}

// A store far larger than any settings (sparse: it costs no disk) is kept
// aside unread, as a damaged one is, and the store starts empty.
TEST(ConfigStore, AStoreTooLargeToBeOursIsKeptAsideUnread) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  const fs::path file = ctx.app_data_dir / "config.store.json";
  testkit::write_file(file, "");
  // The shift is done in a 64-bit type, since 40 places would overflow an int; the result is 1
  // TiB.
  const std::uintmax_t size = std::uintmax_t{1} << 40;
  fs::resize_file(file, size);
  auto path = init_config_store(ctx);
  ASSERT_TRUE(path.ok()) << path.error();
  auto value = get_config_value(ctx, "settings.indexing");
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(*value, std::nullopt);
  const auto copies = damaged_copies(ctx.app_data_dir);
  ASSERT_EQ(copies.size(), 1u);
  // The full size shows that the file was set aside whole, not cut down.
  EXPECT_EQ(fs::file_size(copies.front()), size);
}

TEST(ConfigStore, DamagedStoreThatCannotBeKeptIsAnErrorAndLeftAlone) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  const fs::path file = ctx.app_data_dir / "config.store.json";
  testkit::write_file(file, "{not json");
  // The folder can still be listed and its files read, but renaming an entry needs write
  // permission on the folder, so setting the file aside fails.
  fs::permissions(ctx.app_data_dir, fs::perms::owner_read | fs::perms::owner_exec);
  auto value = get_config_value(ctx, "settings.indexing");
  // Permissions come back before the skip and the assertions, any of which may leave the test and
  // start the removal of the temporary folder.
  fs::permissions(ctx.app_data_dir, fs::perms::owner_all);
  if (::geteuid() == 0) GTEST_SKIP() << "root may rename in a read-only folder";
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error().rfind("Failed to open config store: cannot move ", 0), 0u) << value.error();
  EXPECT_EQ(testkit::read_file(file), "{not json");
}

TEST(ConfigStore, NoDataFolderIsAnOpenError) {
  auto value = get_config_value(AppContext{}, "a");
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error().rfind("Failed to open config store: ", 0), 0u);
}

TEST(ConfigStore, FailedSaveKeepsTheValueInMemory) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  // The store has to be open before the folder takes the file's place; otherwise the obstacle
  // would be met while loading and not while saving.
  ASSERT_TRUE(open_config_store(ctx).ok());
  // A folder in the file's place makes the final rename fail.
  fs::create_directories(ctx.app_data_dir / "config.store.json");
  Status st = set_config_value(ctx, "settings.speaker", 3);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("Failed to persist config key settings.speaker: ", 0), 0u) << st.error();
  // An error from a write does not mean it was undone: the new value is already visible to readers
  // although the file does not hold it.
  EXPECT_EQ(**get_config_value(ctx, "settings.speaker"), 3);
}

// With no file present, initialisation writes an empty object at once, and the locale comes from
// the system: zh_TW gives zh.
TEST(ConfigStoreInit, CreatesTheFileAndFollowsTheSystemLocale) {
  SystemLocale system("zh_TW.UTF-8");
  TempDir dir;
  const AppContext ctx = context_for(dir);
  auto path = init_config_store(ctx);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, ctx.app_data_dir / "config.store.json");
  EXPECT_EQ(testkit::read_file(*path), "{}");
  EXPECT_EQ(locales::current_locale(), "zh");
}

// The stored language wins over the system's, and en-US selects en. The file must stay byte for
// byte the same, so initialising does not rewrite it.
TEST(ConfigStoreInit, TakesTheStoredLanguage) {
  SystemLocale system("zh_CN.UTF-8");
  TempDir dir;
  const AppContext ctx = context_for(dir);
  testkit::write_file(ctx.app_data_dir / "config.store.json", R"({"ui.language.current":"en-US"})");
  ASSERT_TRUE(init_config_store(ctx).ok());
  EXPECT_EQ(locales::current_locale(), "en");
  EXPECT_EQ(testkit::read_file(ctx.app_data_dir / "config.store.json"), R"({"ui.language.current":"en-US"})");
}

TEST(SystemLocale, ReadsThePosixVariablesInOrder) {
  {
    // LC_ALL wins over LANG. The encoding after the dot and the modifier after the at sign are
    // dropped, and the underscore becomes a dash.
    SystemLocale s("zh_CN.UTF-8@stroke", "en_US.UTF-8");
    EXPECT_EQ(system_locale(), "zh-CN");
  }
  {
    // An empty LC_ALL counts as unset, so LC_MESSAGES is next and comes before LANG.
    ScopedEnv all("LC_ALL", "");
    ScopedEnv messages("LC_MESSAGES", "de_DE");
    ScopedEnv lang("LANG", "zh_CN.UTF-8");
    EXPECT_EQ(system_locale(), "de-DE");
  }
  {
    // The C locale names no language, so it gives no value, just as when none of the variables is
    // set.
    SystemLocale s("C");
    EXPECT_EQ(system_locale(), std::nullopt);
  }
  {
    SystemLocale s(nullptr, nullptr);
    EXPECT_EQ(system_locale(), std::nullopt);
  }
}

TEST(ConfigStoreLookup, ServesTheApplicationContext) {
  TempDir dir;
  AppContext ctx = context_for(dir);
  ConfigStoreLookup lookup(ctx.app_data_dir);
  // The context holds only a pointer, so the lookup must live as long as the context is used for
  // reading.
  ctx.config = &lookup;
  ASSERT_TRUE(set_config_value(ctx, "settings.local_model_directory", "/models").ok());
  EXPECT_EQ(ctx.config_value("settings.local_model_directory"), json::Value("/models"));
  // Through the context, an invalid key looks the same as one that was never written: no value and
  // no error.
  EXPECT_EQ(ctx.config_value("bad key"), std::nullopt);
  EXPECT_EQ(ctx.config_value("never.written"), std::nullopt);
}

// Eight threads write 25 keys each, none shared, so all 200 must be in the file at the end.
TEST(ConfigStore, ParallelWritersLoseNoKey) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  constexpr int kThreads = 8;
  constexpr int kKeysEach = 25;
  // Every writer's last write starts at the same moment, so the final saves
  // overlap as much as they can.
  std::barrier last_round(kThreads);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int k = 0; k < kKeysEach; ++k) {
        // The barrier opens only when all eight threads arrive, each exactly once. The check below
        // is an EXPECT for that reason: an ASSERT would leave the lambda after a failed write and
        // keep the others waiting forever.
        if (k == kKeysEach - 1) last_round.arrive_and_wait();
        EXPECT_TRUE(set_config_value(ctx, "w" + std::to_string(t) + ".k" + std::to_string(k), k).ok());
      }
    });
  }
  for (auto& w : writers) w.join();

  // The file is checked, not the memory: if an older snapshot were saved last, keys would be
  // missing here while reads through the store still found them.
  const json::Value file = stored_file(ctx);
  EXPECT_EQ(file.size(), static_cast<size_t>(kThreads * kKeysEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeysEach; ++k) {
      // The default of -1 is no written value, so a missing key cannot pass for key 0.
      EXPECT_EQ(file.value("w" + std::to_string(t) + ".k" + std::to_string(k), -1), k);
    }
  }
  // Any other name in the folder would be a temporary file left by a save or a copy set aside as
  // damaged.
  for (const auto& entry : fs::directory_iterator(ctx.app_data_dir)) {
    EXPECT_EQ(entry.path().filename(), "config.store.json") << "left behind: " << entry.path();
  }
}

}  // namespace
}  // namespace brelvo::config_store
