// A full index of a video and a shot search through brelvo-invoke with the
// WeMM model files made by scripts/convert_wemm.py from a tiny random
// checkpoint in the publisher's layout, in the application's model folder
// and no CLIP file anywhere: the key frames are embedded by WeMM's vision
// side and the query by its text side, in one space.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "embed_fixture.hpp"
#include "models/shots/video_shots.hpp"
#include "scenes_fixture.hpp"
#include "src/commands/workspace/views_fixture.hpp"
#include "vad_model.hpp"
#include "wemm_files.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

constexpr int kWemmDim = 32;

class WemmIndexInvoke : public ViewsTest {};

TEST_F(WemmIndexInvoke, KeyFramesAndShotQueriesUseWemmWhenItsFilesAreThere) {
  const fs::path models = base / "models";
  fs::create_directories(models);
  ASSERT_TRUE(vad_test::energy_model().write(models / "firered-vad.gguf"));
  ASSERT_TRUE(wemm_test::write_wemm_files(base, models, kWemmDim));
  ASSERT_TRUE(scenes_test::make_cut_video(root / "cuts.mp4"));
  extra_env = {{"BRELVO_MODEL_DIR", models.string()}};

  auto a = answers(run(quiet_settings() + request("create_workspace_file_index", at("cuts.mp4")) +
                       request("list_workspace_video_shots", at("cuts.mp4")) +
                       request("search_workspace_video_shots",
                               {{"workspaceId", 1}, {"relativePath", "cuts.mp4"}, {"query", "hello world"}}) +
                       request("list_required_models", json::Value::object())));
  ASSERT_EQ(a.size(), 5u);
  ASSERT_TRUE(a[1].contains("ok")) << json::to_string(a[1]);
  EXPECT_EQ(a[1]["ok"]["indexedCount"], 1);
  ASSERT_EQ(a[2]["ok"].size(), 4u) << json::to_string(a[2]);

  // One stored vector per key frame: WeMM's 32 values, unit length, widened
  // with zeros to the table's width.
  auto pool = vectors();
  const std::string keyframes = scalar(pool, "SELECT COUNT(*) FROM keyframes");
  EXPECT_EQ(scalar(pool, "SELECT COUNT(*) FROM keyframe_embeddings"), keyframes);
  EXPECT_GE(std::stoi(keyframes), 4);
  const std::string first =
      scalar(pool, "SELECT vec_to_json(embedding) FROM keyframe_embeddings ORDER BY rowid LIMIT 1");
  pool.close();
  std::string why;
  EXPECT_TRUE(scenes_test::unit_head_zero_tail(first, kWemmDim, models::video_shots::kKeyframeEmbeddingDimension, why))
      << why;

  // The query's WeMM text vector meets them (there is no CLIP text model to
  // fall back on).
  ASSERT_TRUE(a[3].contains("ok")) << json::to_string(a[3]);

  // The models list finds both files where the index and the search found
  // them, so the page can say which model served.
  ASSERT_TRUE(a[4].contains("ok")) << json::to_string(a[4]);
  std::map<std::string, std::string> found;
  for (const auto& row : a[4]["ok"]) {
    if (row["feature"] == "video_scenes" && !row["path"].is_null()) {
      found[row["kind"].get<std::string>()] = row["path"].get<std::string>();
    }
  }
  EXPECT_EQ(found["multimodal_embedding"], (models / "WeMM-Embedding-2B-Q4_K_M.gguf").string());
  EXPECT_EQ(found["multimodal_projector"], (models / "mmproj-WeMM-Embedding-2B-BF16.gguf").string());
  EXPECT_FALSE(found.contains("clip_image"));
}

}  // namespace
}  // namespace brelvo::views_test
