// The shot search through brelvo-invoke with only real parts: the CLIP text
// tower written by the test embeds the query, found where the application
// looks for its models, and the stored key frames rank the shots.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "embed_fixture.hpp"
#include "ggml-cpu.h"
#include "models/shots/video_shots.hpp"
#include "src/commands/workspace/views_fixture.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"

extern "C" char* openblas_get_corename(void);

namespace {
namespace fs = std::filesystem;
namespace json = brelvo::json;

class ShotSearchInvoke : public brelvo::views_test::ViewsTest {};

// In a fresh process, with the CLIP text model only in the application's
// own model folder (no BRELVO_MODEL_DIR): the application's one model search
// finds it.
TEST_F(ShotSearchInvoke, TheClipTextTowerEmbedsTheQueryAndTheShotsComeNearestFirst) {
  namespace shots = brelvo::models::video_shots;
  const fs::path models = data / "models";
  fs::create_directories(models);
  const fs::path model = models / "clip-text-large-q8_0.gguf";
  ASSERT_TRUE(embed_test::clip_text_model({}, shots::kKeyframeEmbeddingDimension).write(model));
  // The query's vector from the numpy pass of the tower: "ABC ab" is
  // <|startoftext|> abc</w> ab</w> <|endoftext|>.
  const fs::path ref = base / "query.f32";
  const std::string cmd = "/usr/bin/python3 '" EMBED_TEST_DIR "/reference_forward.py' '" + model.string() +
                          "' clip-text 0,9,10,1 '" + ref.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<double> q(shots::kKeyframeEmbeddingDimension);
  {
    std::ifstream in(ref, std::ios::binary);
    for (double& v : q) {
      float f = 0;
      in.read(reinterpret_cast<char*>(&f), sizeof f);
      v = f;
    }
    ASSERT_TRUE(in);
  }
  // A unit vector orthogonal to the query.
  std::vector<double> e(q.size(), 0.0);
  e[0] = 1.0;
  double dot = q[0];
  double norm = 0;
  for (std::size_t i = 0; i < e.size(); ++i) {
    e[i] -= dot * q[i];
    norm += e[i] * e[i];
  }
  for (double& v : e) v /= std::sqrt(norm);

  ASSERT_TRUE(brelvo::views_test::make_video(root / "clip.mp4"));
  lightweight_index({"clip.mp4"});
  const std::int64_t video = media_id("clip.mp4");
  const double distances[] = {0.3, 0.0, 0.5, 1.0};  // the last lies past the search's threshold
  std::vector<shots::VideoShotInput> rows;
  std::vector<shots::KeyframeInput> frames;
  for (std::int64_t k = 0; k < 4; ++k) {
    rows.push_back({"scene", k, k * 1000000, (k + 1) * 1000000, k * 1000, (k + 1) * 1000});
    shots::KeyframeInput f;
    f.sample_position = "middle";
    f.thumbnail_path = (root / ".brelvo" / ("thumb-" + std::to_string(k) + ".jpg")).string();
    const double c = 1.0 - distances[k];
    const double s = std::sqrt(1.0 - c * c);
    for (std::size_t i = 0; i < q.size(); ++i) f.embedding.push_back(static_cast<float>(c * q[i] + s * e[i]));
    f.model = {"clip-vit-large-patch14.gguf", q.size()};
    f.shot_index = k;
    f.pts = k * 1000000 + 500000;
    f.timestamp_ms = k * 1000 + 500;
    frames.push_back(std::move(f));
  }
  {
    auto pool = vectors();
    auto r = shots::replace_video_shots(pool, video, rows, frames);
    ASSERT_TRUE(r) << r.error();
    pool.close();
  }
  extra_env.clear();
  auto query = [](const std::string& text) {
    return brelvo::views_test::request("search_workspace_video_shots",
                                       {{"workspaceId", 1}, {"relativePath", "clip.mp4"}, {"query", text}});
  };
  auto a = answers(run(query("ABC ab") + query("ABC ab")));
  ASSERT_EQ(a.size(), 2u);
  for (const auto& answer : a) {
    ASSERT_TRUE(answer.contains("ok")) << json::to_string(answer);
    std::vector<int> order;
    for (const auto& s : answer["ok"]) order.push_back(s["shotIndex"]);
    EXPECT_EQ(order, (std::vector<int>{1, 0, 2})) << json::to_string(answer);
  }

  // The file that BRELVO_CLIP_TEXT_MODEL names comes first; a file the
  // library refuses fails the search with the embedding error.
  const fs::path broken = base / "broken.gguf";
  std::ofstream(broken) << "GGUF";
  extra_env = {{"BRELVO_CLIP_TEXT_MODEL", broken.string()}};
  a = answers(run(query("ABC ab")));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(json::to_string(a[0]), R"({"error":"brelvo.search.shot.error.embedding_failed"})");
}

// The harness a test starts computes on the test's own CPU path: in the
// AVX2 variant (ORVIKASR_CPU_ISA=avx2, the AVX2 build of ggml's kernels)
// it is the harness's AVX2 build with the same switches, so the query
// above is embedded with the kernels a plain AVX2 machine runs.
TEST(HarnessCpuPath, TheHarnessComputesOnTheCpuPathOfTheTest) {
  brelvo::testkit::TempDir dir;
  auto r = brelvo::testkit::run_brelvo_invoke(dir.path() / "app", "{\"cpu\":{}}\n");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->exit_code, 0) << r->stderr_text;
  ASSERT_EQ(r->lines.size(), 1u) << r->stderr_text;
  auto line = json::parse(r->lines[0]);
  ASSERT_TRUE(line) << r->lines[0];
  const json::Value& cpu = (*line)["cpu"];
  EXPECT_EQ(cpu["ggmlAvx512"], ggml_cpu_has_avx512() != 0) << r->lines[0];
  EXPECT_EQ(cpu["ggmlAvxVnni"], ggml_cpu_has_avx_vnni() != 0 || ggml_cpu_has_avx512_vnni() != 0) << r->lines[0];
  EXPECT_EQ(cpu["ggmlAvx2"], ggml_cpu_has_avx2() != 0) << r->lines[0];
  EXPECT_EQ(cpu["openblasCore"], std::string(openblas_get_corename()));
  const char* isa = std::getenv("ORVIKASR_CPU_ISA");
  if (isa == nullptr) {
    EXPECT_TRUE(cpu["engineIsa"].is_null()) << r->lines[0];
  } else {
    EXPECT_EQ(cpu["engineIsa"], std::string(isa));
  }
}

}  // namespace
