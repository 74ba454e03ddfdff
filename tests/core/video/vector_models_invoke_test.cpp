// Key frames indexed with one image model and searched after the other
// model's files were installed, through brelvo-invoke with only real parts:
// a small CLIP image and text tower and the WeMM files its converter makes,
// written by the test. The search ranks only vectors of the model that
// embeds its query; a re-index replaces the vectors.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "embed_fixture.hpp"
#include "scenes_fixture.hpp"
#include "src/commands/workspace/views_fixture.hpp"
#include "vad_model.hpp"
#include "wemm_files.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

constexpr int kWemmDim = 32;
constexpr std::string_view kClip = "clip-vit-large-patch14.gguf";
constexpr std::string_view kWemm = "WeMM-Embedding-2B-Q4_K_M.gguf";
// The search's answer when the stored vectors were made by another model
// than `model`, the one that embeds the query.
std::string other_model(std::string_view model) {
  return fmt::format(R"({{"error":"The key frames of this video were made by another model, not {}: index the )"
                     R"(video again to search its shots."}})",
                     model);
}

class VectorModelsInvoke : public ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    clip_models = base / "clip-models";
    wemm_models = base / "wemm-models";
    fs::create_directories(clip_models);
    fs::create_directories(wemm_models);
    ASSERT_TRUE(vad_test::energy_model().write(clip_models / "firered-vad.gguf"));
    ASSERT_TRUE(vad_test::energy_model().write(wemm_models / "firered-vad.gguf"));
    ASSERT_TRUE(embed_test::clip_vision_model().write(clip_models / std::string(kClip)));
    ASSERT_TRUE(embed_test::clip_text_model().write(clip_models / "clip-text-large-q8_0.gguf"));
    ASSERT_TRUE(wemm_test::write_wemm_files(base, wemm_models, kWemmDim));
    // CLIP stays installed beside WeMM: WeMM serves once both its files are found.
    for (const auto& e : fs::directory_iterator(clip_models)) {
      if (e.path().filename() != "firered-vad.gguf") fs::copy_file(e.path(), wemm_models / e.path().filename());
    }
    ASSERT_TRUE(scenes_test::make_cut_video(root / "cuts.mp4"));
  }

  // One process with the model folder `models`: the answers of `requests`.
  std::vector<json::Value> with_models(const fs::path& models, const std::string& requests) {
    extra_env = {{"BRELVO_MODEL_DIR", models.string()}};
    return answers(run(quiet_settings() + requests));
  }
  static std::string search() {
    return request("search_workspace_video_shots",
                   {{"workspaceId", 1}, {"relativePath", "cuts.mp4"}, {"query", "hello world"}});
  }
  static std::string index() { return request("create_workspace_file_index", at("cuts.mp4")); }
  // Each stored key frame's model and width, one line per distinct pair.
  std::string recorded() {
    auto pool = vectors();
    const std::string out = scalar(
        pool,
        "SELECT group_concat(m, ';') FROM (SELECT DISTINCT IFNULL(embedding_model, 'NULL') || ' ' || "
        "IFNULL(embedding_dimension, 'NULL') AS m FROM keyframes k WHERE EXISTS "
        "(SELECT 1 FROM keyframe_embeddings e WHERE e.rowid = k.id))");
    pool.close();
    return out;
  }

  fs::path clip_models;
  fs::path wemm_models;
};

struct Switch {
  const char* name;
  bool index_with_wemm;  // first index with WeMM's files present, then search with CLIP's alone
};

void PrintTo(const Switch& c, std::ostream* os) { *os << c.name; }

class ModelSwitch : public VectorModelsInvoke, public ::testing::WithParamInterface<Switch> {};

TEST_P(ModelSwitch, AnotherModelsFramesAreRefusedUntilTheVideoIsIndexedAgain) {
  const bool wemm_first = GetParam().index_with_wemm;
  const fs::path first = wemm_first ? wemm_models : clip_models;
  const fs::path second = wemm_first ? clip_models : wemm_models;
  const std::string first_model = wemm_first ? fmt::format("{} {}", kWemm, kWemmDim) : fmt::format("{} 16", kClip);
  const std::string second_model = wemm_first ? fmt::format("{} 16", kClip) : fmt::format("{} {}", kWemm, kWemmDim);

  auto a = with_models(first, index() + search());
  ASSERT_EQ(a.size(), 3u);
  ASSERT_TRUE(a[1].contains("ok")) << json::to_string(a[1]);
  ASSERT_TRUE(a[2].contains("ok")) << json::to_string(a[2]);
  EXPECT_EQ(recorded(), first_model);

  // The other model embeds the query now: no ranking of the first model's
  // vectors, but the reason, every time and after a restart.
  a = with_models(second, search() + search());
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(json::to_string(a[1]), other_model(wemm_first ? kClip : kWemm));
  EXPECT_EQ(json::to_string(a[2]), other_model(wemm_first ? kClip : kWemm));
  EXPECT_EQ(recorded(), first_model);

  // A re-index with the new model replaces the vectors, and the search
  // answers again.
  a = with_models(second, index() + search());
  ASSERT_EQ(a.size(), 3u);
  ASSERT_TRUE(a[1].contains("ok")) << json::to_string(a[1]);
  EXPECT_EQ(a[1]["ok"]["items"][0]["status"], "updated") << json::to_string(a[1]);
  EXPECT_EQ(recorded(), second_model);
  EXPECT_TRUE(a[2].contains("ok")) << json::to_string(a[2]);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelSwitch,
                         ::testing::Values(Switch{"ClipThenWemm", false}, Switch{"WemmThenClip", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Key frames of an older version name no model: the search takes them as
// another model's.
TEST_F(VectorModelsInvoke, FramesThatNameNoModelAreRefused) {
  auto a = with_models(clip_models, index());
  ASSERT_TRUE(a[1].contains("ok")) << json::to_string(a[1]);
  {
    auto pool = vectors();
    exec(pool, "UPDATE keyframes SET embedding_model = NULL, embedding_dimension = NULL");
    pool.close();
  }
  a = with_models(clip_models, search());
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(json::to_string(a[1]), other_model(kClip));
}

}  // namespace
}  // namespace brelvo::views_test
