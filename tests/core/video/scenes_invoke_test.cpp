// A full index of a video through brelvo-invoke with only real parts: the
// engine's FireRed VAD on a model file written by the test, ffmpeg, the
// scene pass and a small CLIP image tower; the shots, key-frame files and
// vectors it stores, the shot list that shows them, and the shot search
// whose CLIP text vectors meet them in the same space.
#include <gtest/gtest.h>

#include <cmath>

#include "embed_fixture.hpp"
#include "models/shots/video_shots.hpp"
#include "scenes_fixture.hpp"
#include "src/commands/workspace/views_fixture.hpp"
#include "vad_model.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

class SceneIndexInvoke : public ViewsTest {};

TEST_F(SceneIndexInvoke, AFullIndexStoresShotsKeyFrameFilesAndVectors) {
  const fs::path models = base / "models";
  fs::create_directories(models);
  ASSERT_TRUE(vad_test::energy_model().write(models / "firered-vad.gguf"));
  ASSERT_TRUE(embed_test::clip_vision_model().write(models / "clip-vit-large-patch14.gguf"));
  ASSERT_TRUE(embed_test::clip_text_model().write(models / "clip-text-large-q8_0.gguf"));
  ASSERT_TRUE(scenes_test::make_cut_video(root / "cuts.mp4"));
  extra_env = {{"BRELVO_MODEL_DIR", models.string()}};

  auto lines = run(quiet_settings() + request("create_workspace_file_index", at("cuts.mp4")) +
                   request("list_workspace_video_shots", at("cuts.mp4")) +
                   request("search_workspace_video_shots",
                           {{"workspaceId", 1}, {"relativePath", "cuts.mp4"}, {"query", "abc"}}));
  auto a = answers(lines);
  ASSERT_EQ(a.size(), 4u);
  ASSERT_TRUE(a[1].contains("ok")) << json::to_string(a[1]);
  EXPECT_EQ(a[1]["ok"]["indexedCount"], 1);

  // Four colour blocks: four shots, each with a key frame file inside the
  // workspace's hidden folder.
  const json::Value& shots = a[2]["ok"];
  ASSERT_EQ(shots.size(), 4u) << json::to_string(a[2]);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(shots[i]["shotIndex"], static_cast<int>(i));
    const std::string thumb = shots[i]["thumbnailPath"];
    EXPECT_EQ(thumb.rfind((root / ".brelvo" / "indexes" / "video-shots").string(), 0), 0u) << thumb;
    EXPECT_EQ(fs::path(thumb).extension(), ".png");
    EXPECT_TRUE(fs::is_regular_file(thumb)) << thumb;
  }
  const std::int64_t start1 = shots[1]["startMs"];
  EXPECT_LE(std::llabs(start1 - 1600), 40);

  // One stored vector per key frame: the tower's 16 values, unit length,
  // widened with zeros to the table's width.
  auto pool = vectors();
  const std::string keyframes = scalar(pool, "SELECT COUNT(*) FROM keyframes");
  EXPECT_EQ(scalar(pool, "SELECT COUNT(*) FROM keyframe_embeddings"), keyframes);
  EXPECT_GE(std::stoi(keyframes), 4);
  const std::string first = scalar(pool, "SELECT vec_to_json(embedding) FROM keyframe_embeddings ORDER BY rowid LIMIT 1");
  pool.close();
  std::string why;
  EXPECT_TRUE(scenes_test::unit_head_zero_tail(first, 16, models::video_shots::kKeyframeEmbeddingDimension, why))
      << why;

  // The text tower's 16-value query meets them: an answer, not a width error.
  ASSERT_TRUE(a[3].contains("ok")) << json::to_string(a[3]);
}

// Shots and key frames have no switch: without the image model they are
// found and kept, the step is marked with the model it needs, and the index
// does not fail for it.
TEST_F(SceneIndexInvoke, WithoutTheImageModelTheVideoKeepsItsShotsAndNamesTheModel) {
  const fs::path models = base / "models";
  fs::create_directories(models);
  ASSERT_TRUE(vad_test::energy_model().write(models / "firered-vad.gguf"));
  ASSERT_TRUE(scenes_test::make_cut_video(root / "cuts.mp4"));
  extra_env = {{"BRELVO_MODEL_DIR", models.string()}};
  auto a = answers(run(quiet_settings() + request("create_workspace_file_index", at("cuts.mp4")) +
                       request("list_workspace_video_shots", at("cuts.mp4"))));
  ASSERT_EQ(a.size(), 3u);
  ASSERT_TRUE(a[1].contains("ok")) << json::to_string(a[1]);
  EXPECT_EQ(a[1]["ok"]["indexedCount"], 1);
  ASSERT_EQ(a[2]["ok"].size(), 4u) << json::to_string(a[2]);
  for (const auto& shot : a[2]["ok"]) EXPECT_TRUE(fs::is_regular_file(shot["thumbnailPath"].get<std::string>()));
  auto pool = vectors();
  EXPECT_GE(std::stoi(scalar(pool, "SELECT COUNT(*) FROM keyframes")), 4);
  EXPECT_EQ(scalar(pool, "SELECT COUNT(*) FROM keyframe_embeddings"), "0");
  pool.close();
  auto content_pool = content();
  const std::string notes = scalar(
      content_pool, "SELECT metadata_value FROM media_file_metadata WHERE metadata_key = 'index_step_notes'");
  content_pool.close();
  EXPECT_NE(notes.find(R"("step":"scene_vectors","state":"skipped","modelFile":"clip-vit-large-patch14.gguf")"),
            std::string::npos)
      << notes;
}

}  // namespace
}  // namespace brelvo::views_test
