/*
 * Works through the workspace path rules in layers: cleaning the text of a relative path,
 * resolving it on disk, judging whether the result lies inside the root, and probing a media file
 * of a registered workspace. Disk tests build real temporary trees, links included, and expect
 * canonical paths because the resolvers return the link's target, not the link. The last group
 * writes settings through the config store and reads them back through typed getters, which fall
 * back to defaults. Every test starts from its own temporary directories, so no state passes
 * between them.
 */
#include "core/workspace/workspace_paths.hpp"

#include <gtest/gtest.h>

#include "common/app_context.hpp"
#include "core/stores/config_store.hpp"
#include "fixtures.hpp"
#include "models/workspace/workspace.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::commands::workspace {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Only the ends of the text are cleaned: "  /clips/a.mp4/ " loses its blanks, then its outer
// slashes, and becomes "clips/a.mp4". The inside is checked but not rewritten, so "a//b/./c.mp4"
// comes back as it was. A ".." is refused even where it would stay inside the root, as in
// "clips/../a.mp4", while "." is refused at the start but accepted further in.
TEST(WorkspaceRelativePath, NormalisesOrRefuses) {
  struct Case {
    const char* input;
    const char* expected;  // null: refused with `error`
    const char* error;
  };
  const Case cases[] = {
      {"  /clips/a.mp4/ ", "clips/a.mp4", nullptr},
      {"a//b/./c.mp4", "a//b/./c.mp4", nullptr},
      {"clips/../a.mp4", nullptr, "Workspace relative path contains invalid segments"},
      {"./a.mp4", nullptr, "Workspace relative path contains invalid segments"},
      {"..", nullptr, "Workspace relative path contains invalid segments"},
      {"///", nullptr, "Workspace relative path cannot be empty"},
      {"  ", nullptr, "Workspace relative path cannot be empty"},
      {"", nullptr, "Workspace relative path cannot be empty"},
  };
  for (const Case& c : cases) {
    auto r = brelvo::workspace::normalize_workspace_relative_path(c.input);
    if (c.expected) {
      // A failed ASSERT leaves the whole test, so the dereference below is reached only with a
      // value; the streamed error is evaluated only when the check fails.
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error(), c.error) << c.input;
    }
  }
}

TEST(WorkspaceRoot, ResolvesDirectoriesOnly) {
  TempDir dir;
  testkit::write_file(dir / "file.txt", "x");
  auto root = brelvo::workspace::resolve_workspace_root_path(dir.path());
  ASSERT_TRUE(root.ok());
  // Both sides are canonical because the temporary directory may itself be reached through a link.
  EXPECT_EQ(*root, fs::canonical(dir.path()));
  auto file = brelvo::workspace::resolve_workspace_root_path(dir / "file.txt");
  ASSERT_FALSE(file.ok());
  // The message carries the canonical path, so the path is resolved first and its kind is judged
  // afterwards.
  EXPECT_EQ(file.error(), "Workspace path must point to a directory: " + fs::canonical(dir / "file.txt").string());
  auto missing = brelvo::workspace::resolve_workspace_root_path(dir / "missing");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 tests for a prefix. The system's own error text follows the colon and
  // differs between platforms, so it is left open.
  EXPECT_EQ(missing.error().rfind("Failed to resolve workspace directory " + (dir / "missing").string() + ": ", 0), 0u);

  // Nothing here has created ".brelvo", so both database paths must be derived without the folder
  // being present.
  auto db = brelvo::workspace::workspace_content_database_path(dir.path());
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(*db, fs::canonical(dir.path()) / ".brelvo" / "db.sqlite");
  auto vec = brelvo::workspace::workspace_vector_database_path(dir.path());
  ASSERT_TRUE(vec.ok());
  EXPECT_EQ(*vec, fs::canonical(dir.path()) / ".brelvo" / "vec.sqlite");
}

TEST(WorkspaceMediaFile, StaysInsideTheRoot) {
  TempDir outside;
  TempDir ws;
  // With a canonical root, the expected results below can be built by plain joining.
  const fs::path root = fs::canonical(ws.path());
  testkit::write_file(root / "clips" / "a.mp4", "x");
  testkit::write_file(outside / "secret.mp4", "x");
  fs::create_symlink(outside / "secret.mp4", root / "link.mp4");
  fs::create_symlink(root / "clips" / "a.mp4", root / "inner.mp4");

  auto ok = brelvo::workspace::resolve_workspace_media_file_path(root, "/clips/a.mp4");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, root / "clips" / "a.mp4");
  // A link is accepted when its target is inside the root, and the caller receives the target,
  // clips/a.mp4, rather than the link's name.
  auto inner = brelvo::workspace::resolve_workspace_media_file_path(root, "inner.mp4");
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(*inner, root / "clips" / "a.mp4");

  // The link's own location is inside the root, so only a check made after resolving can refuse
  // it. The error names the target.
  auto escaped = brelvo::workspace::resolve_workspace_media_file_path(root, "link.mp4");
  ASSERT_FALSE(escaped.ok());
  EXPECT_EQ(escaped.error(),
            "Workspace media file escapes the workspace root: " + fs::canonical(outside / "secret.mp4").string());
  auto dir = brelvo::workspace::resolve_workspace_media_file_path(root, "clips");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "Workspace media path must point to a file: " + (root / "clips").string());
  // A leading "/" never turns the join into an absolute path.
  auto absolute = brelvo::workspace::resolve_workspace_media_file_path(root, "//" + (outside / "secret.mp4").string());
  // std::filesystem drops the left side when an absolute path is joined on the right. Here the
  // leading slashes are stripped first, so the remainder is looked up below the root, where it
  // doesn't exist; that gives a resolve failure rather than an escape.
  ASSERT_FALSE(absolute.ok());
  EXPECT_EQ(absolute.error().rfind("Failed to resolve workspace media file " + root.string() + "/", 0), 0u)
      << absolute.error();
  // The text check refuses this before any lookup on disk, hence the wording of the normaliser.
  auto dots = brelvo::workspace::resolve_workspace_media_file_path(root, "clips/../../x");
  ASSERT_FALSE(dots.ok());
  EXPECT_EQ(dots.error(), "Workspace relative path contains invalid segments");
}

// A plain string prefix test would accept "/a/bc" for the root "/a/b". The root counts as within
// itself, and a trailing slash on it changes nothing, although iterating a std::filesystem path
// yields an extra empty element for it.
TEST(WorkspaceContainment, ComparesWholeSegments) {
  EXPECT_TRUE(brelvo::workspace::path_is_within("/a/b", "/a/b"));
  EXPECT_TRUE(brelvo::workspace::path_is_within("/a/b", "/a/b/c"));
  EXPECT_TRUE(brelvo::workspace::path_is_within("/a/b/", "/a/b/c"));
  EXPECT_FALSE(brelvo::workspace::path_is_within("/a/b", "/a/bc"));
  EXPECT_FALSE(brelvo::workspace::path_is_within("/a/b", "/a"));
}

TEST(WorkspaceMediaDuration, OnlyFilesOfTheActiveWorkspace) {
  TempDir app;
  TempDir ws;
  TempDir outside;
  const fs::path root = fs::canonical(ws.path());
  const fs::path database = app / "db.sqlite";
  auto record = models::workspace::register_workspace(database, root.string());
  ASSERT_TRUE(record.ok()) << record.error();
  ASSERT_TRUE(testing_ws::make_audio(root / "tone.wav"));
  ASSERT_TRUE(testing_ws::make_audio(outside / "far.wav"));
  fs::create_symlink(outside / "far.wav", root / "link.wav");
  testkit::write_file(root / "broken.wav", "not audio");

  // The call gets a database and a workspace id but no root, so the workspace must have been
  // registered in that same database beforehand.
  auto seconds = brelvo::workspace::probe_workspace_media_duration_seconds(database, record->id, root / "tone.wav");
  ASSERT_TRUE(seconds.ok()) << seconds.error();
  EXPECT_DOUBLE_EQ(*seconds, 1.0);
  // A file outside and an inside link leading to it get the same refusal, so membership is judged
  // by the resolved path.
  for (const fs::path& p : {outside / "far.wav", root / "link.wav"}) {
    auto r = brelvo::workspace::probe_workspace_media_duration_seconds(database, record->id, p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), "Media file must belong to the active workspace") << p;
  }
  // This file belongs to the workspace, so it passes the membership check and fails only when its
  // content is read as media.
  auto broken = brelvo::workspace::probe_workspace_media_duration_seconds(database, record->id, root / "broken.wav");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "Media file is unsupported, corrupt, or incomplete: " + (root / "broken.wav").string());
  auto missing = brelvo::workspace::probe_workspace_media_duration_seconds(database, record->id, root / "missing.wav");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Failed to resolve media file path: ", 0), 0u);
  // The fresh database holds one workspace, so the next id belongs to none and the probe fails
  // although the file is valid.
  EXPECT_FALSE(brelvo::workspace::probe_workspace_media_duration_seconds(database, record->id + 1, root / "tone.wav").ok());
}

// Gives each test an empty config store. The directory must stay declared above the context, since
// members are initialised in declaration order and the context's data path is taken from it.
class IndexingSettings : public ::testing::Test {
 protected:
  // An ASSERT needs a void function and returns only from this helper: a failed write marks the
  // test as failed, but its later lines still run.
  void set(const char* key, const json::Value& value) {
    ASSERT_TRUE(config_store::set_config_value(ctx, key, value).ok());
  }
  TempDir dir;
  AppContext ctx{nullptr, dir.path() / "data", nullptr};
};

TEST_F(IndexingSettings, DefaultsWhenAbsent) {
  EXPECT_TRUE(brelvo::workspace::configured_auto_video_understanding(ctx));
  EXPECT_FALSE(brelvo::workspace::configured_auto_analyze_sound_events(ctx));
  EXPECT_TRUE(brelvo::workspace::configured_auto_recognize_speaker_emotions(ctx));
  // The rate is optional because having no rate is a meaningful answer of its own, given for the
  // "precise" mode.
  EXPECT_EQ(brelvo::workspace::configured_scene_detection_sample_fps(ctx), std::optional<std::uint32_t>(10));
  EXPECT_FALSE(brelvo::workspace::configured_auto_recognize_faces(ctx));
  EXPECT_EQ(brelvo::workspace::configured_video_vectorization_model(ctx), "clip-vit-large-patch14.gguf");
}

TEST_F(IndexingSettings, OnlyValuesOfTheRightKindCount) {
  set("settings.indexing", json::Value{{"autoVideoUnderstanding", "false"},
                                       {"sceneDetectionMode", "Precise"},
                                       {"autoRecognizeFaces", true},
                                       {"autoAnalyzeSoundEvents", 1}});
  // The stored text "false" is not a boolean, so the default true stands. Likewise "Precise"
  // misses the lower-case spelling and the number 1 doesn't count as true.
  EXPECT_TRUE(brelvo::workspace::configured_auto_video_understanding(ctx));
  EXPECT_EQ(brelvo::workspace::configured_scene_detection_sample_fps(ctx), std::optional<std::uint32_t>(10));
  // The stored value is a real true, yet the expected answer stays false, so this key by itself
  // doesn't turn the setting on.
  EXPECT_FALSE(brelvo::workspace::configured_auto_recognize_faces(ctx));
  EXPECT_FALSE(brelvo::workspace::configured_auto_analyze_sound_events(ctx));

  set("settings.indexing", json::Value{{"autoVideoUnderstanding", false},
                                       {"sceneDetectionMode", "precise"},
                                       {"autoAnalyzeSoundEvents", true},
                                       {"autoRecognizeSpeakerEmotions", false}});
  EXPECT_FALSE(brelvo::workspace::configured_auto_video_understanding(ctx));
  EXPECT_EQ(brelvo::workspace::configured_scene_detection_sample_fps(ctx), std::nullopt);
  EXPECT_TRUE(brelvo::workspace::configured_auto_analyze_sound_events(ctx));
  EXPECT_FALSE(brelvo::workspace::configured_auto_recognize_speaker_emotions(ctx));

  set("settings.indexing", json::Value::array({false}));
  // An array in place of the object counts as no settings at all, so the answer returns from the
  // false stored before to the default true.
  EXPECT_TRUE(brelvo::workspace::configured_auto_video_understanding(ctx));
}

TEST_F(IndexingSettings, LocalModelDirectory) {
  std::optional<fs::path> seen;
  auto setter = [&](const std::optional<fs::path>& p) { seen = p; };
  brelvo::workspace::synchronize_local_model_directory(ctx, setter);
  // An empty optional never equals a path, so this also shows that the setter was called.
  EXPECT_EQ(seen, ctx.app_data_dir / "models");
  set("settings.local_model_directory", "   ");
  brelvo::workspace::synchronize_local_model_directory(ctx, setter);
  // A value of blanks counts as not set, and other values are trimmed before use.
  EXPECT_EQ(seen, ctx.app_data_dir / "models");
  set("settings.local_model_directory", "  /opt/models ");
  brelvo::workspace::synchronize_local_model_directory(ctx, setter);
  EXPECT_EQ(seen, fs::path("/opt/models"));

  // Without a data directory there is nothing to build the default from, so the result is empty
  // instead of a relative "models".
  AppContext no_data_dir;
  EXPECT_EQ(brelvo::workspace::configured_local_model_directory(no_data_dir), std::nullopt);
}

}  // namespace
}  // namespace brelvo::commands::workspace
