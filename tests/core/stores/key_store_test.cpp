/*
 * Exercises the password-locked store through its get, set and delete calls and checks both what
 * they return and what they leave on disk. Each call is given the context and the password afresh,
 * so the tests can inspect, loosen or damage the snapshot and salt files between two calls.
 * Expected error texts are written out here, which makes their wording part of what is tested. The
 * parallel test goes one level deeper and opens the vault itself, to look up many records with a
 * single opening.
 */
#include "core/stores/key_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.hpp"

namespace brelvo::key_store {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

constexpr const char* kPassword = "correct horse battery staple";

// Names the data folder without creating it, so the store has to make what it needs. The
// long-value test depends on this when it expects no vault folder to exist.
AppContext context_for(const TempDir& dir) {
  AppContext ctx;
  ctx.app_data_dir = dir.path() / "data";
  return ctx;
}

// For contexts that have a data folder: the result is dereferenced with no look at whether
// resolving worked.
VaultPaths paths_of(const AppContext& ctx) { return *resolve_vault_paths(ctx); }

// The mask drops the file-type bits and keeps the permission, setuid, setgid and sticky bits, so a
// regular file of mode 0100600 gives 0600. If stat fails, the zeroed struct gives 0, which matches
// none of the modes expected below.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SecretStore, FreshInstallReadsNullAndLeavesOnlyTheSalt) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  auto value = get_sensitive_value(ctx, kPassword, "openai");
  ASSERT_TRUE(value.ok()) << value.error();
  // A missing record is a success that holds nullopt, so callers can tell it from a vault that
  // would not open.
  EXPECT_EQ(*value, std::nullopt);
  const VaultPaths paths = paths_of(ctx);
  EXPECT_TRUE(fs::is_directory(paths.dir));
  EXPECT_TRUE(fs::is_regular_file(paths.salt));
  EXPECT_FALSE(fs::exists(paths.snapshot));
  EXPECT_EQ(paths.snapshot.filename(), "vault.hold");
  EXPECT_EQ(paths.salt.filename(), "salt.txt");
}

TEST(SecretStore, ValuesOpenOnlyWithTheirPassword) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  ASSERT_TRUE(set_sensitive_value(ctx, kPassword, "openai", "sk-secret-1234").ok());
  auto right = get_sensitive_value(ctx, kPassword, "openai");
  ASSERT_TRUE(right.ok()) << right.error();
  EXPECT_EQ(*right, "sk-secret-1234");

  const VaultPaths paths = paths_of(ctx);
  // Once a snapshot exists, the empty password is just another wrong one.
  for (const std::string& wrong : {std::string("wrong"), std::string()}) {
    auto refused = get_sensitive_value(ctx, wrong, "openai");
    ASSERT_FALSE(refused.ok());
    // rfind with start 0 can match only at the very front, so this is a prefix test; the reason
    // after the colon stays free to change.
    EXPECT_EQ(refused.error().rfind("Failed to open vault " + paths.snapshot.string() + ": ", 0), 0u)
        << refused.error();
    // Writing must be refused as well, and the read after the loop shows that neither attempt
    // altered the record.
    EXPECT_FALSE(set_sensitive_value(ctx, wrong, "openai", "other").ok());
  }
  EXPECT_EQ(*get_sensitive_value(ctx, kPassword, "openai"), "sk-secret-1234");
}

TEST(SecretStore, FilesArePrivateAndHoldNoSecretInTheClear) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  ASSERT_TRUE(set_sensitive_value(ctx, kPassword, "api-token", "plain-secret-value").ok());
  const VaultPaths paths = paths_of(ctx);
  EXPECT_EQ(mode_of(paths.dir), 0700u);
  EXPECT_EQ(mode_of(paths.snapshot), 0600u);
  EXPECT_EQ(mode_of(paths.salt), 0600u);
  const std::string sealed = testkit::read_file(paths.snapshot);
  EXPECT_EQ(sealed.find("plain-secret-value"), std::string::npos);
  // The record's name is hidden along with its value.
  EXPECT_EQ(sealed.find("api-token"), std::string::npos);
  EXPECT_EQ(sealed.find(kPassword), std::string::npos);
}

TEST(SecretStore, LoosenedSaltFileIsMadePrivateAgain) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  ASSERT_TRUE(set_sensitive_value(ctx, kPassword, "k", "v").ok());
  const VaultPaths paths = paths_of(ctx);
  // The next call only reads a value, yet it has to bring the salt file back to 0600.
  fs::permissions(paths.salt, fs::perms(0644));
  ASSERT_TRUE(get_sensitive_value(ctx, kPassword, "k").ok());
  EXPECT_EQ(mode_of(paths.salt), 0600u);
}

TEST(SecretStore, EmptyValueReadsBackAsEmptyText) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  ASSERT_TRUE(set_sensitive_value(ctx, kPassword, "empty", "").ok());
  auto value = get_sensitive_value(ctx, kPassword, "empty");
  ASSERT_TRUE(value.ok());
  // Two layers are checked: the result (did the call work) and the optional inside it (is there a
  // record). Stored empty text must not be mistaken for an absent record.
  ASSERT_TRUE(value->has_value());
  EXPECT_EQ(**value, "");
}

TEST(SecretStore, SetReplacesAndDeleteReportsWhetherARecordWent) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  auto none = delete_sensitive_value(ctx, kPassword, "ghost");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(fs::exists(paths_of(ctx).snapshot));  // saved even without a record
  // Unlike the first delete, this one meets an existing vault and still finds no such record.
  EXPECT_FALSE(*delete_sensitive_value(ctx, kPassword, "ghost"));

  ASSERT_TRUE(set_sensitive_value(ctx, kPassword, "k", "one").ok());
  ASSERT_TRUE(set_sensitive_value(ctx, kPassword, "k", "two").ok());
  EXPECT_EQ(*get_sensitive_value(ctx, kPassword, "k"), "two");
  EXPECT_TRUE(*delete_sensitive_value(ctx, kPassword, "k"));
  EXPECT_EQ(*get_sensitive_value(ctx, kPassword, "k"), std::nullopt);
}

TEST(SecretStore, KeysAreCheckedAsGiven) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  const std::string empty = "Sensitive store key cannot be empty";
  const std::string too_long = "Sensitive store key too long (max 128 characters)";
  // A key of blanks counts as empty, but keys are not trimmed for use: " token " and "token" name
  // two different records below.
  EXPECT_EQ(validate_sensitive_key("").error(), empty);
  EXPECT_EQ(validate_sensitive_key("   ").error(), empty);
  EXPECT_TRUE(validate_sensitive_key(std::string(128, 'k')).ok());
  EXPECT_EQ(validate_sensitive_key(std::string(129, 'k')).error(), too_long);
  // 128 letters and a trailing space make 129 characters, so the length is taken with the space
  // included.
  EXPECT_EQ(validate_sensitive_key(std::string(128, 'k') + " ").error(), too_long);
  EXPECT_TRUE(validate_sensitive_key("any / key: ü").ok());

  ASSERT_TRUE(set_sensitive_value(ctx, kPassword, " token ", "spaced").ok());
  EXPECT_EQ(*get_sensitive_value(ctx, kPassword, "token"), std::nullopt);
  EXPECT_EQ(*get_sensitive_value(ctx, kPassword, " token "), "spaced");
  EXPECT_EQ(get_sensitive_value(ctx, kPassword, " ").error(), empty);
}

TEST(SecretStore, LongValueIsRefusedBeforeTheVaultOpens) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  std::string limit;
  // "é" takes two bytes in UTF-8, so the text has kMaxValueChars characters but twice as many
  // bytes. It is accepted further down, which shows that the limit counts characters.
  for (size_t i = 0; i < kMaxValueChars; ++i) limit += "é";
  Status too_long = set_sensitive_value(ctx, kPassword, "k", limit + "x");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "Sensitive store value too long (max 16384 characters)");
  // No vault folder yet: the length was checked before anything was created.
  EXPECT_FALSE(fs::exists(paths_of(ctx).dir));

  ASSERT_TRUE(set_sensitive_value(ctx, kPassword, "k", limit).ok());
  EXPECT_EQ(*get_sensitive_value(ctx, kPassword, "k"), limit);
}

TEST(SecretStore, DamagedFilesFailToOpen) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  ASSERT_TRUE(set_sensitive_value(ctx, kPassword, "k", "v").ok());
  const VaultPaths paths = paths_of(ctx);
  std::string sealed = testkit::read_file(paths.snapshot);
  // One flipped bit keeps the file size and the password is right, so the contents alone must give
  // the damage away.
  sealed[sealed.size() - 3] ^= 0x01;
  testkit::write_file(paths.snapshot, sealed);
  auto flipped = get_sensitive_value(ctx, kPassword, "k");
  ASSERT_FALSE(flipped.ok());
  EXPECT_NE(flipped.error().find(paths.snapshot.string()), std::string::npos);

  testkit::write_file(paths.snapshot, "not a vault");
  EXPECT_FALSE(get_sensitive_value(ctx, kPassword, "k").ok());

  // The snapshot is still damaged at this point, so an error that speaks of the salt shows that
  // the salt is checked first.
  testkit::write_file(paths.salt, "zz");
  auto salt = get_sensitive_value(ctx, kPassword, "k");
  ASSERT_FALSE(salt.ok());
  EXPECT_NE(salt.error().find("salt"), std::string::npos) << salt.error();

  // Far larger than a salt (sparse: no disk): refused unread.
  fs::resize_file(paths.salt, std::uintmax_t{1} << 40);
  auto huge = get_sensitive_value(ctx, kPassword, "k");
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().find(paths.salt.string() + ": the file is larger than 4096 bytes"), std::string::npos)
      << huge.error();
}

TEST(SecretStore, NoDataFolderIsAResolveError) {
  auto value = get_sensitive_value(AppContext{}, kPassword, "k");
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error().rfind("Failed to resolve app local data directory: ", 0), 0u);
}

TEST(SecretStore, ParallelWritersLoseNoRecord) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  // Four threads with two keys each put eight records into one vault. A set has to keep the
  // records already there, so two overlapping sets that started from the same state would lose one
  // of them.
  constexpr int kThreads = 4;
  constexpr int kKeysEach = 2;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run; the other captures may be
    // references since the threads are joined before those variables end.
    writers.emplace_back([&, t] {
      for (int k = 0; k < kKeysEach; ++k) {
        const std::string key = "w" + std::to_string(t) + "-" + std::to_string(k);
        EXPECT_TRUE(set_sensitive_value(ctx, kPassword, key, "value of " + key).ok());
      }
    });
  }
  for (auto& w : writers) w.join();
  // One opening checks every record (each opening derives the key anew).
  auto vault = open_vault(paths_of(ctx), kPassword);
  ASSERT_TRUE(vault.ok()) << vault.error();
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeysEach; ++k) {
      const std::string key = "w" + std::to_string(t) + "-" + std::to_string(k);
      EXPECT_EQ((*vault)->get(kClientName, key), "value of " + key);
    }
  }
  // Files used on the way to a finished save must be gone once the writers are done.
  for (const auto& entry : fs::directory_iterator(paths_of(ctx).dir)) {
    const auto name = entry.path().filename();
    EXPECT_TRUE(name == "vault.hold" || name == "salt.txt") << "left behind: " << entry.path();
  }
}

}  // namespace
}  // namespace brelvo::key_store
