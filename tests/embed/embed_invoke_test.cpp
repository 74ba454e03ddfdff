// The embedding library behind the application's commands, through
// brelvo-invoke with only real parts: a local transcription task stores the
// subtitle vectors of its transcript with the E5-layout encoder and the
// semantic subtitle search ranks them; the shot search embeds its query with
// the CLIP text tower and ranks stored key frames.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "core/transcripts/store_fixture.hpp"
#include "embed_fixture.hpp"
#include "models/shots/video_shots.hpp"
#include "models/transcripts/stored_transcript.hpp"
#include "src/commands/workspace/views_fixture.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"
#include "transcription_fixture.hpp"

namespace {
namespace fs = std::filesystem;
namespace tt = brelvo::transcripts_test;
namespace json = brelvo::json;
using brelvo::commands::transcription::SubtitleSemanticSearchResult;

// The E5 layout at its published width with one small layer.
bool write_subtitle_model(const fs::path& path) {
  embed_test::Shape s;
  s.layers = 1;
  s.width = 384;
  s.heads = 12;
  s.ff = 128;
  s.context = 64;
  return embed_test::bert_model("bert", s, GGML_TYPE_Q8_0).write(path);
}

class SubtitleVectorsInvoke : public tt::StoreTest {
 protected:
  void SetUp() override {
    tt::StoreTest::SetUp();
    transcription_test::lay_out_models(models_dir);
    ASSERT_TRUE(write_subtitle_model(models_dir / "multilingual-e5-small-q8_0.gguf"));
    env = {{"BRELVO_MODEL_DIR", models_dir.string()},
           {"ZEBONE_FIRERED_VAD_MODEL_PATH", transcription_test::vad_model().string()}};
  }

  std::vector<std::string> run(const std::string& requests) {
    auto r = brelvo::testkit::run_brelvo_invoke(dir / "app", requests, env);
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
    last_stderr = r->stderr_text;
    return r->lines;
  }

  std::string search(const fs::path& clip, const std::string& query) {
    return fmt::format(
        R"({{"cmd":"search_subtitle_segments_by_embedding","args":{{"workspaceId":{},"mediaFilePath":"{}","query":"{}","limit":5}}}})"
        "\n",
        workspace_id, clip.string(), query);
  }

  fs::path models_dir = dir / "models";
  std::vector<std::pair<std::string, std::string>> env;
  std::string last_stderr;
};

TEST_F(SubtitleVectorsInvoke, ATranscriptionTaskStoresVectorsThatTheSemanticSearchRanks) {
  const fs::path clip = root / "clip.mp4";
  transcription_test::make_clip(clip, dir.path());
  content_exec(transcription_test::media_row_sql(workspace_id, clip, "video"));
  const std::string requests =
      R"({"cmd":"set_config_value","args":{"key":"settings.local_transcription","value":{"recognizeSpeakers":false}}})"
      "\n" +
      fmt::format(
          R"({{"cmd":"enqueue_local_transcription_task","args":{{"workspaceId":{},"mediaFilePath":"{}","replaceExisting":false,"runPostTranscriptionAudioAnalysis":false}}}})"
          "\n",
          workspace_id, clip.string()) +
      R"({"wait":{"taskId":"1","status":["completed","failed"]}})"
      "\n" +
      search(clip, "hello world");
  auto lines = run(requests);
  ASSERT_FALSE(lines.empty());
  bool completed = false;
  for (const auto& l : lines) completed = completed || l.find(R"("task-execution-completed")") != std::string::npos;
  ASSERT_TRUE(completed) << last_stderr;

  const std::string segments = content_scalar("SELECT COUNT(*) FROM transcript_segments WHERE trim(text) <> ''");
  ASSERT_NE(segments, "0");
  EXPECT_EQ(vector_scalar("SELECT COUNT(*) FROM subtitle_embeddings"), segments);
  auto hits = tt::ok_value<std::vector<SubtitleSemanticSearchResult>>(lines.back());
  ASSERT_EQ(std::to_string(hits.size()), segments) << lines.back();
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_GE(hits[i].distance, 0.0f);
    EXPECT_LE(hits[i].distance, 2.0f);
    if (i > 0) {
      EXPECT_LE(hits[i - 1].distance, hits[i].distance);
    }
  }

  // Without the model file the search names it.
  fs::remove(models_dir / "multilingual-e5-small-q8_0.gguf");
  lines = run(search(clip, "hello"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            R"({"error":"Subtitle vectorization failed: model multilingual-e5-small-q8_0.gguf was not found"})");
}

class ShotSearchInvoke : public brelvo::views_test::ViewsTest {};

TEST_F(ShotSearchInvoke, TheClipTextTowerEmbedsTheQueryAndTheShotsComeNearestFirst) {
  namespace shots = brelvo::models::video_shots;
  const fs::path models = base / "models";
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
  extra_env = {{"BRELVO_MODEL_DIR", models.string()}};
  auto query = [](const std::string& text) {
    return brelvo::views_test::request("search_workspace_video_shots",
                                       {{"workspaceId", 1}, {"relativePath", "clip.mp4"}, {"query", text}});
  };
  auto a = answers(run(query("ABC ab") + query("ABC ab")));
  ASSERT_EQ(a.size(), 2u);
  for (const auto& answer : a) {
    std::vector<int> order;
    for (const auto& s : answer["ok"]) order.push_back(s["shotIndex"]);
    EXPECT_EQ(order, (std::vector<int>{1, 0, 2})) << json::to_string(answer);
  }

  // The file that BRELVO_CLIP_TEXT_MODEL names comes first; a file the
  // library refuses fails the search with the embedding error.
  const fs::path broken = base / "broken.gguf";
  std::ofstream(broken) << "GGUF";
  extra_env = {{"BRELVO_MODEL_DIR", models.string()}, {"BRELVO_CLIP_TEXT_MODEL", broken.string()}};
  a = answers(run(query("ABC ab")));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(json::to_string(a[0]), R"({"error":"brelvo.search.shot.error.embedding_failed"})");
}

}  // namespace
