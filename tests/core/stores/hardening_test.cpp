// Litter and loose modes after a crash, and hostile model paths: the stale
// temporary files of the shared writer are removed when each store opens
// (but never a live writer's, nor a file that only looks alike), the vault
// file is made private again on open, and model-file deletes refuse NUL.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "core/stores/config_store.hpp"
#include "core/stores/file_replace.hpp"
#include "core/stores/key_store.hpp"
#include "core/stores/local_model.hpp"
#include "core/stores/preferences.hpp"
#include "core/stores/recovery.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::stores {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

constexpr const char* kUuid = "0f8e3c1a-2b4d-4e6f-9a0b-1c2d3e4f5a6b";
constexpr const char* kUuid2 = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

std::string tmp_name(const std::string& stem, const char* uuid = kUuid) { return stem + "." + uuid + ".tmp"; }

// A file last changed an hour ago, as the litter of an earlier run is.
void write_old(const fs::path& path, const std::string& content) {
  testkit::write_file(path, content);
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// What a killed writer leaves, and look-alikes that must stay.
void litter(const fs::path& dir, const std::string& stem) {
  write_old(dir / tmp_name(stem), "half");
  write_old(dir / tmp_name(stem, kUuid2), "half");
  testkit::write_file(dir / (stem + ".notes.tmp"), "user file");
  testkit::write_file(dir / (stem + "." + std::string(kUuid).substr(0, 35) + ".tmp"), "user file");
  testkit::write_file(dir / ("other." + std::string(kUuid) + ".tmp"), "another file's");
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StaleTemporaries, OnlyTheWritersOwnPatternOfTheTargetIsRemoved) {
  TempDir dir;
  litter(dir.path(), "config.store");
  EXPECT_EQ(remove_stale_temporaries(dir.path() / "config.store.json"), 2u);
  EXPECT_EQ(names(dir.path()),
            (std::vector<std::string>{"config.store.0f8e3c1a-2b4d-4e6f-9a0b-1c2d3e4f5a6.tmp", "config.store.notes.tmp",
                                      "other.0f8e3c1a-2b4d-4e6f-9a0b-1c2d3e4f5a6b.tmp"}));
}

TEST(StaleTemporaries, ALiveWritersFileIsKept) {
  TempDir dir;
  const fs::path live = dir.path() / tmp_name("preferences");
  write_old(live, "half");
  const int fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // flock locks belong to the open file description: a second description
  // (as another process would have) cannot take it.
  EXPECT_EQ(remove_stale_temporaries(dir.path() / "preferences.json"), 0u);
  EXPECT_TRUE(fs::exists(live));
  ::close(fd);
  EXPECT_EQ(remove_stale_temporaries(dir.path() / "preferences.json"), 1u);
  EXPECT_FALSE(fs::exists(live));

  // One created this moment may belong to a writer not locked yet.
  testkit::write_file(live, "just created");
  EXPECT_EQ(remove_stale_temporaries(dir.path() / "preferences.json"), 0u);
  EXPECT_TRUE(fs::exists(live));
}

TEST(StaleTemporaries, EachStoreCleansUpWhenItOpens) {
  TempDir dir;
  AppContext ctx;
  ctx.app_data_dir = dir.path() / "data";
  const fs::path data = ctx.app_data_dir;
  const fs::path recovery_dir = data / "recovery";
  const fs::path vault_dir = data / std::string(key_store::kVaultDirName);
  fs::create_directories(recovery_dir);
  fs::create_directories(vault_dir);
  litter(data, "config.store");
  litter(data, "preferences");
  litter(recovery_dir, "notes");
  litter(vault_dir, "vault");
  litter(vault_dir, "salt");

  auto stale_left = [](const fs::path& d, const std::string& stem) {
    return fs::exists(d / tmp_name(stem)) || fs::exists(d / tmp_name(stem, kUuid2));
  };
  ASSERT_TRUE(config_store::get_config_value(ctx, "ui.theme").ok());
  EXPECT_FALSE(stale_left(data, "config.store"));
  ASSERT_TRUE(preferences::load_preferences(ctx).ok());
  EXPECT_FALSE(stale_left(data, "preferences"));
  (void)recovery::load_emergency_data(ctx, "notes");
  EXPECT_FALSE(stale_left(recovery_dir, "notes"));
  ASSERT_TRUE(key_store::get_sensitive_value(ctx, "pw", "k").ok());
  EXPECT_FALSE(stale_left(vault_dir, "vault"));
  EXPECT_FALSE(stale_left(vault_dir, "salt"));
  // The look-alikes are all still there.
  for (const fs::path& d : {data, recovery_dir, vault_dir}) {
    size_t kept = 0;
    for (const auto& e : fs::directory_iterator(d))
      kept += e.path().filename().string().find(".notes.tmp") != std::string::npos;
    EXPECT_GE(kept, 1u) << d;
  }
}

TEST(VaultMode, AWidenedVaultFileIsMadePrivateOnOpen) {
  TempDir dir;
  AppContext ctx;
  ctx.app_data_dir = dir.path() / "data";
  ASSERT_TRUE(key_store::set_sensitive_value(ctx, "pw", "k", "v").ok());
  const fs::path vault = ctx.app_data_dir / std::string(key_store::kVaultDirName) / "vault.hold";
  ASSERT_EQ(::chmod(vault.c_str(), 0644), 0);
  auto read = key_store::get_sensitive_value(ctx, "pw", "k");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->value_or(""), "v");
  struct stat st {};
  ASSERT_EQ(::stat(vault.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ModelPaths, NulIsRefusedBeforeAnythingIsTouched) {
  TempDir dir;
  testkit::ScopedEnv home("HOME", (dir.path() / "home").c_str());
  AppContext ctx;
  ctx.app_data_dir = dir.path() / "data";
  const fs::path models = ctx.app_data_dir / "models";
  testkit::write_file(models / "a.gguf", "weights");
  std::string path = (models / "a.gguf").string();
  path.push_back('\0');
  path += "/../victim.bin";
  auto deleted = local_model::delete_local_model_file_at_path(ctx, path);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), "Model path cannot contain NUL characters");
  EXPECT_TRUE(fs::exists(models / "a.gguf"));

  local_model::AllowListFileScope scope;
  std::string folder = models.string();
  folder.push_back('\0');
  auto allowed = local_model::allow_local_model_directory_path(ctx, scope, folder + "x");
  ASSERT_FALSE(allowed.ok());
  EXPECT_EQ(allowed.error(), "Model directory cannot contain NUL characters");
}

}  // namespace
}  // namespace brelvo::stores
