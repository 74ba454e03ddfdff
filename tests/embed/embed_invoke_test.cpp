// The embedding library behind the application's commands, through
// brelvo-invoke with only real parts: a local transcription task stores the
// subtitle vectors of its transcript with the E5-layout encoder and the
// semantic subtitle search ranks them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "core/transcripts/store_fixture.hpp"
#include "embed_fixture.hpp"
#include "models/transcripts/stored_transcript.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"
#include "transcription_fixture.hpp"

namespace {
namespace fs = std::filesystem;
namespace tt = brelvo::transcripts_test;
namespace json = brelvo::json;
using brelvo::commands::transcription::SubtitleSemanticSearchResult;

class SubtitleVectorsInvoke : public tt::StoreTest {
 protected:
  void SetUp() override {
    tt::StoreTest::SetUp();
    transcription_test::lay_out_models(models_dir);
    ASSERT_TRUE(embed_test::write_e5_subtitle_model(models_dir / "multilingual-e5-small-q8_0.gguf"));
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

}  // namespace
