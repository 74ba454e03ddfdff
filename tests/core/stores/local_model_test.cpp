/*
 * Checks which folders may be allowed or opened as model directories and which files may be
 * deleted from them, working on real files and links in a temporary folder. The fixture points
 * HOME and the app data folder into that temporary folder, so the rules about the home folder can
 * be tried without touching the real one. A recording opener takes the place of the desktop's, and
 * the allow list shows what was granted. Refusals are checked for their text and often for their
 * side effects too: no folder made, nothing granted, the file still there.
 */
#include "core/stores/local_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/stores/config_store.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::local_model {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::TempDir;

// Notes the path before it looks at `fail`, so a failed opening is recorded as well.
class RecordingOpener final : public PathOpener {
 public:
  Status open_path(std::string_view path) override {
    opened.emplace_back(path);
    if (fail) return err("no handler for folders");
    return ok_status();
  }
  std::vector<std::string> opened;
  bool fail = false;
};

// Refuses every request, which lets a test reach the step that follows the creation of the folder.
class FailingScope final : public FileScope {
 public:
  Status allow_directory(const fs::path&, bool) override { return err("scope is locked"); }
};

class LocalModelTest : public ::testing::Test {
 protected:
  LocalModelTest() : home_("HOME", (dir_.path() / "home").c_str()) {
    fs::create_directories(dir_.path() / "home");
    // models() is built from this field, so the field must be set before the folder is created on
    // the next line.
    ctx_.app_data_dir = dir_.path() / "data";
    fs::create_directories(models());
  }
  fs::path models() const { return ctx_.app_data_dir / "models"; }
  fs::path canonical_dir() const { return fs::canonical(dir_.path()); }

  // Must stay declared before home_: members are constructed in declaration order, and home_ takes
  // its value from dir_.
  TempDir dir_;
  ScopedEnv home_;
  AppContext ctx_;
  AllowListFileScope scope_;
  RecordingOpener opener_;
};

TEST_F(LocalModelTest, AllowCreatesTheFolderAndAllowsItRecursively) {
  // Three levels are missing here, so the call has to create the parents too.
  const fs::path target = dir_.path() / "a" / "b" / "models";
  ASSERT_TRUE(allow_local_model_directory_path(ctx_, scope_, target.string()).ok());
  EXPECT_TRUE(fs::is_directory(target));
  // The grant is looked up by its resolved path, since the temporary folder may itself be reached
  // through a link.
  const fs::path canonical = fs::canonical(target);
  EXPECT_TRUE(scope_.allows(canonical));
  EXPECT_TRUE(scope_.allows(canonical / "sub" / "model.gguf"));
  // Recursive reaches downwards only; the parent gains nothing.
  EXPECT_FALSE(scope_.allows(canonical.parent_path()));

  // Allowing the same folder again succeeds without adding a second entry.
  ASSERT_TRUE(allow_local_model_directory_path(ctx_, scope_, target.string()).ok());
  ASSERT_EQ(scope_.entries().size(), 1u);
  EXPECT_TRUE(scope_.entries()[0].recursive);
}

TEST_F(LocalModelTest, AllowAndOpenRefuseAFile) {
  const fs::path file = dir_.path() / "model.gguf";
  testkit::write_file(file, "x");
  const std::string text = "Model directory path must point to a directory";
  EXPECT_EQ(allow_local_model_directory_path(ctx_, scope_, file.string()).error(), text);
  EXPECT_EQ(open_local_model_directory_path(ctx_, scope_, opener_, file.string()).error(), text);
  EXPECT_EQ(allow_local_model_directory_path(ctx_, scope_, "").error(), "Model directory cannot be empty");
  // A refusal comes before both effects: nothing was opened and nothing was granted.
  EXPECT_TRUE(opener_.opened.empty());
  EXPECT_TRUE(scope_.entries().empty());
}

TEST_F(LocalModelTest, AllowRefusesRootHomeAndSystemFolders) {
  const fs::path home = dir_.path() / "home";
  // "/usr/lib/x" is there to show the order of steps: it must not exist after the loop, so the
  // refusal has to come before the folder would be created. "/home" is refused although HOME
  // points elsewhere in this fixture.
  for (const std::string& path : {std::string("/"), home.string(), std::string("/etc"), std::string("/usr/lib/x"),
                                  std::string("/proc/self"), std::string("/home")}) {
    Status st = allow_local_model_directory_path(ctx_, scope_, path);
    ASSERT_FALSE(st.ok()) << path;
    EXPECT_NE(st.error().find("cannot be the file-system root, the home folder or a system folder"), std::string::npos)
        << st.error();
  }
  EXPECT_FALSE(fs::exists("/usr/lib/x"));
  EXPECT_TRUE(scope_.entries().empty());
  // Only the home folder itself is refused; a folder inside it is fine.
  EXPECT_TRUE(allow_local_model_directory_path(ctx_, scope_, (home / "models").string()).ok());
}

// The folder is created first and granted second, and a failed grant does not undo the creation.
TEST_F(LocalModelTest, ScopeFailureKeepsTheCreatedFolder) {
  FailingScope scope;
  const fs::path target = dir_.path() / "new";
  Status st = allow_local_model_directory_path(ctx_, scope, target.string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Failed to allow local model directory " + target.string() + " in fs scope: scope is locked");
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(LocalModelTest, OpenShowsTheLinkTarget) {
  const fs::path real = dir_.path() / "real-models";
  fs::create_directories(real);
  const fs::path link = dir_.path() / "link-models";
  fs::create_directory_symlink(real, link);
  ASSERT_TRUE(open_local_model_directory_path(ctx_, scope_, opener_, link.string()).ok());
  ASSERT_EQ(opener_.opened.size(), 1u);
  // The opener receives the folder the link leads to, and the grant is for that folder as well,
  // not for the link's own path.
  EXPECT_EQ(opener_.opened[0], fs::canonical(real).string());
  EXPECT_TRUE(scope_.allows(fs::canonical(real)));

  // The same call now gets as far as the opener, whose reason is appended to a message naming the
  // resolved folder.
  opener_.fail = true;
  Status st = open_local_model_directory_path(ctx_, scope_, opener_, link.string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "Failed to open local model directory " + fs::canonical(real).string() + ": no handler for folders");
}

TEST_F(LocalModelTest, DeleteChecksTheExtensionFirst) {
  const std::string missing_ext = "Model path must include a supported file extension";
  const std::string unsupported = "Unsupported local model file extension";
  // The outcomes match the rules of std::filesystem for extensions: ".gguf" is a bare name without
  // one, "model." has the extension "." (present but unsupported), and in "model.gguf.part" only
  // ".part" counts. No model file exists at these paths, so the texts also show that the extension
  // is judged before the file is looked up.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Model path cannot be empty"},
      {(models() / "model").string(), missing_ext},
      {(models() / ".gguf").string(), missing_ext},
      {(models() / "..").string(), missing_ext},
      {(models() / "model.").string(), unsupported},
      {(models() / "model.gguf.part").string(), unsupported},
      {(models() / "model.txt").string(), unsupported},
  };
  for (const auto& [path, error] : cases) {
    Status st = delete_local_model_file_at_path(ctx_, path);
    ASSERT_FALSE(st.ok()) << path;
    EXPECT_EQ(st.error(), error) << path;
  }
}

TEST_F(LocalModelTest, DeletesModelFilesIgnoringExtensionCase) {
  for (const char* name : {"a.GGUF", "b.bin", "c.Zip", "d.onnx"}) {
    testkit::write_file(models() / name, "weights");
    EXPECT_TRUE(delete_local_model_file_at_path(ctx_, (models() / name).string()).ok()) << name;
    EXPECT_FALSE(fs::exists(models() / name)) << name;
  }
}

TEST_F(LocalModelTest, DeletingALinkKeepsItsTarget) {
  const fs::path target = models() / "target.gguf";
  testkit::write_file(target, "weights");
  fs::create_symlink(target, models() / "link.gguf");
  ASSERT_TRUE(delete_local_model_file_at_path(ctx_, (models() / "link.gguf").string()).ok());
  // symlink_status examines the link itself instead of following it to the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(models() / "link.gguf")));
  EXPECT_TRUE(fs::exists(target));

  // A link inside the folder to a file outside it: the link goes, not the file.
  const fs::path outside = dir_.path() / "outside.gguf";
  testkit::write_file(outside, "keep");
  fs::create_symlink(outside, models() / "escape.gguf");
  ASSERT_TRUE(delete_local_model_file_at_path(ctx_, (models() / "escape.gguf").string()).ok());
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(LocalModelTest, DeleteRefusesFoldersAndReportsMissingFiles) {
  // The folder's name ends in a supported extension, so it passes that check and is refused for
  // what it is.
  fs::create_directories(models() / "folder.bin");
  EXPECT_EQ(delete_local_model_file_at_path(ctx_, (models() / "folder.bin").string()).error(),
            "Local model path must point to a file");
  EXPECT_TRUE(fs::exists(models() / "folder.bin"));

  Status missing = delete_local_model_file_at_path(ctx_, (models() / "gone.gguf").string());
  ASSERT_FALSE(missing.ok());
  // Only the front of the message is fixed, because the rest depends on the reason reported for
  // the failed lookup.
  EXPECT_EQ(missing.error().rfind("Failed to inspect local model file: ", 0), 0u) << missing.error();
}

TEST_F(LocalModelTest, DeleteRefusesFilesOutsideTheModelFolders) {
  const std::string outside_text = "Local model file must lie inside a local model directory";
  const fs::path outside = dir_.path() / "elsewhere" / "model.gguf";
  testkit::write_file(outside, "keep");
  EXPECT_EQ(delete_local_model_file_at_path(ctx_, outside.string()).error(), outside_text);
  // As text this path starts with the models folder, but the two ".." steps lead from data/models
  // back to the temporary folder and on into "elsewhere". Comparing prefixes of the raw text would
  // let it through.
  EXPECT_EQ(
      delete_local_model_file_at_path(ctx_, (models() / ".." / ".." / "elsewhere" / "model.gguf").string()).error(),
      outside_text);
  // A linked folder inside the model folder does not widen it.
  fs::create_directory_symlink(dir_.path() / "elsewhere", models() / "linked");
  // The folder part of a path is judged by where it really leads. The last component is not
  // followed, which is why the link escape.gguf in an earlier test could be deleted while this
  // file is refused.
  EXPECT_EQ(delete_local_model_file_at_path(ctx_, (models() / "linked" / "model.gguf").string()).error(), outside_text);
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(LocalModelTest, ConfiguredFolderIsAModelFolderToo) {
  const fs::path configured = dir_.path() / "my-models";
  testkit::write_file(configured / "sub" / "m.onnx", "w");
  // The blanks around the path are stored with it and must be trimmed when the setting is read.
  ASSERT_TRUE(
      config_store::set_config_value(ctx_, "settings.local_model_directory", "  " + configured.string() + " ").ok());
  EXPECT_EQ(configured_model_directory(ctx_), configured);
  // The file lies one level down, so subfolders of the configured folder count too.
  EXPECT_TRUE(delete_local_model_file_at_path(ctx_, (configured / "sub" / "m.onnx").string()).ok());
}

TEST_F(LocalModelTest, ProtectedConfiguredFolderIsIgnored) {
  const fs::path home = dir_.path() / "home";
  testkit::write_file(home / "m.gguf", "keep");
  // Storing the home folder as the setting succeeds; the protection applies when a file is to be
  // deleted, so a hand-edited setting gains nothing either.
  ASSERT_TRUE(config_store::set_config_value(ctx_, "settings.local_model_directory", home.string()).ok());
  EXPECT_FALSE(delete_local_model_file_at_path(ctx_, (home / "m.gguf").string()).ok());
  EXPECT_TRUE(fs::exists(home / "m.gguf"));
}

TEST(ModelDirectories, ConfiguredValueMustBeNonBlankText) {
  TempDir dir;
  AppContext ctx;
  ctx.app_data_dir = dir.path();
  EXPECT_EQ(configured_model_directory(ctx), std::nullopt);
  // The config store accepts these values, so the reader has to cope with them: blank text, a
  // number and null each mean that no folder is configured.
  for (const json::Value& v : {json::Value("   "), json::Value(42), json::Value(nullptr)}) {
    ASSERT_TRUE(config_store::set_config_value(ctx, "settings.local_model_directory", v).ok());
    EXPECT_EQ(configured_model_directory(ctx), std::nullopt) << v;
  }
  EXPECT_EQ(default_model_directory(ctx), dir.path() / "models");
  // Without a data folder there is nothing to derive the default from.
  EXPECT_EQ(default_model_directory(AppContext{}), std::nullopt);
}

TEST(ProtectedDirectories, Table) {
  // A fixed HOME keeps the rows independent of the machine that runs the test.
  ScopedEnv home("HOME", "/home/someone");
  // Two kinds of protection appear here. "/etc" and "/usr" cover what lies below them, as
  // "/etc/models" shows, while "/home", "/tmp" and the home folder are refused only as themselves,
  // so "/tmp/models" passes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/", true},
      {"/home/someone", true},
      {"/home", true},
      {"/etc", true},
      {"/etc/models", true},
      {"/usr/share/x", true},
      {"/var", true},
      {"/tmp", true},
      {"/home/someone/models", false},
      {"/home/other/models", false},
      {"/tmp/models", false},
      {"/mnt/disk/models", false},
      {"/run/media/someone/disk", false},
      {"/opt/models", false},
      {"/data/models", false},
  };
  for (const auto& [path, refused] : cases) {
    EXPECT_EQ(is_protected_directory(path), refused) << path;
  }
}

}  // namespace
}  // namespace brelvo::local_model
