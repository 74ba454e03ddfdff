// Media that lacks a part an index step reads, through the index commands
// with the application's own analysis parts and no models installed: a
// video without sound, a full index without the image model, and the
// key-frame temporaries a killed index leaves behind.
#include <sys/stat.h>
#include <utime.h>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "views_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

// Indexes a video that has no audio track, by the lightweight and the full command, and checks
// what is stored for the steps that could not run. SetUp makes the silent mute.mp4 from a clip
// with sound. The tests then read the index status and step notes from the content database, the
// key frames from the vector database and the files on disk. A step that does not apply leaves the
// index complete, while a skipped one makes it partial.
class SilentMediaTest : public ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    ASSERT_TRUE(make_video(root / "clip.mp4", 2.0));
    // "-an" drops the sound and "-c:v copy" takes the picture over without encoding it again, so
    // the two clips differ only in the audio track.
    auto r = process::run_capture({"ffmpeg", "-v", "error", "-y", "-i", (root / "clip.mp4").string(), "-an", "-c:v",
                                   "copy", (root / "mute.mp4").string()});
    ASSERT_TRUE(r && r->status.success());
  }
  // The query does not name a file, so a test may index only one; here that is mute.mp4.
  std::string metadata(const std::string& key) {
    auto pool = content();
    const std::string v =
        scalar(pool, "SELECT metadata_value FROM media_file_metadata WHERE metadata_key = '" + key + "'");
    pool.close();
    return v;
  }
};

TEST_F(SilentMediaTest, ALightweightIndexOfAVideoWithoutSoundCompletesWithItsAudioStepsMarked) {
  // The second path is built with an explicit length of 10: eight characters, the NUL and "x".
  // Without the length the string would end at the NUL and be plain "mute.mp4".
  auto lines = run(request("create_workspace_lightweight_indexes",
                           {{"workspaceId", 1}, {"relativePaths", json::Value::array({"mute.mp4"})}}) +
                   request("create_workspace_lightweight_indexes",
                           {{"workspaceId", 1}, {"relativePaths", json::Value::array({std::string("mute.mp4\0x", 10)})}}));
  auto a = answers(lines);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_TRUE(a[0].contains("ok")) << json::to_string(a[0]);
  EXPECT_EQ(a[0]["ok"]["failedCount"], 0) << json::to_string(a[0]);
  EXPECT_EQ(a[1]["error"], "Workspace relative path cannot contain NUL characters");
  EXPECT_EQ(metadata("index_status"), "lightweight_completed");
  EXPECT_EQ(metadata("width"), "64");
  EXPECT_EQ(metadata("derived_audio_path"), "<null>");
  auto notes = nlohmann::json::parse(metadata("index_step_notes"));
  // Exactly one note: the other steps ran and left none.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["step"], "audio");
  EXPECT_EQ(notes[0]["state"], "not_applicable");
  EXPECT_EQ(notes[0]["message"], "The file has no audio track: the audio steps do not apply");
  // The file reads as indexed.
  auto listed = answers(run(request("list_indexed_workspace_media_paths", {{"workspaceId", 1}})));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(json::to_string(listed[0]), R"({"ok":["mute.mp4"]})");
}

TEST_F(SilentMediaTest, AFullIndexWithoutTheImageModelKeepsItsShotsAndKeyFramesAndMarksTheStep) {
  auto lines =
      run(quiet_settings() + request("create_workspace_file_index", at("mute.mp4")) +
          request("list_workspace_video_shots", at("mute.mp4")));
  auto a = answers(lines);
  // The first answer belongs to the settings request, so the index is a[1] and the shot list a[2].
  ASSERT_EQ(a.size(), 3u);
  ASSERT_TRUE(a[1].contains("ok")) << json::to_string(a[1]);
  EXPECT_EQ(a[1]["ok"]["indexedCount"], 1) << json::to_string(a[1]);
  ASSERT_TRUE(a[2].contains("ok")) << json::to_string(a[2]);
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(a[2]["ok"].empty());
  for (const auto& shot : a[2]["ok"]) {
    ASSERT_TRUE(shot["thumbnailPath"].is_string()) << json::to_string(shot);
    EXPECT_TRUE(fs::is_regular_file(shot["thumbnailPath"].get<std::string>())) << json::to_string(shot);
  }
  // The skipped scene_vectors step lowers the status; the audio note alone did not in the
  // lightweight index.
  EXPECT_EQ(metadata("index_status"), "partially_completed");
  auto notes = nlohmann::json::parse(metadata("index_step_notes"));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]["step"], "audio");
  EXPECT_EQ(notes[1]["step"], "scene_vectors");
  EXPECT_EQ(notes[1]["state"], "skipped");
  EXPECT_EQ(notes[1]["modelFile"], "clip-vit-large-patch14.gguf");
  auto vec = vectors();
  // Key frames are stored even though no embedding could be computed for them. Their number is
  // left open, and only zero is ruled out.
  EXPECT_NE(scalar(vec, "SELECT COUNT(*) FROM keyframes"), "0");
  EXPECT_EQ(scalar(vec, "SELECT COUNT(*) FROM keyframe_embeddings"), "0");
  vec.close();
}

// A killed run's unfinished key frames: the atomic writer's temporaries
// ("<name>.<uuid>.tmp"), unlocked and no longer fresh, in this video's frames
// folder and another's. The next index of the workspace removes them and
// nothing else.
TEST_F(SilentMediaTest, TheKeyFrameTemporariesOfAKilledIndexAreSweptByTheNextIndex) {
  const fs::path shots = root / ".brelvo" / "indexes" / "video-shots";
  const fs::path other = shots / "7-other";
  fs::create_directories(other);
  const std::vector<fs::path> leftovers = {
      other / "scene-0001-frame-0002.0f8fad5b-d9cb-469f-a165-70867728950e.tmp",
      other / "scene-0002-representative.7c9e6679-7425-40de-944b-e07fc1f90ae7.tmp"};
  // Each of these misses part of the pattern: the first ends in ".png" and the other two have no
  // uuid before ".tmp".
  const std::vector<fs::path> kept = {other / "scene-0001-frame-0002.png", other / "notes.tmp",
                                      other / "scene.not-a-uuid.tmp"};
  for (const auto& p : leftovers) testkit::write_file(p, "half a PNG");
  for (const auto& p : kept) testkit::write_file(p, "kept");
  // Sets both access and modification time. It has to follow the writes, which would make the
  // files fresh again.
  const struct utimbuf old_times {1'600'000'000, 1'600'000'000};
  for (const auto& p : leftovers) ASSERT_EQ(::utime(p.c_str(), &old_times), 0);

  auto a = answers(run(quiet_settings() + request("create_workspace_file_index", at("mute.mp4"))));
  ASSERT_EQ(a.size(), 2u);
  ASSERT_TRUE(a[1].contains("ok")) << json::to_string(a[1]);
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  // Reading the content shows that the files are unchanged as well as present.
  for (const auto& p : kept) EXPECT_EQ(testkit::read_file(p), "kept") << p;
}

}  // namespace
}  // namespace brelvo::views_test
