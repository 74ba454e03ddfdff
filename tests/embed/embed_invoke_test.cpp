// The embedding library behind the application's commands, through
// brelvo-invoke with only real parts: a local transcription task stores the
// subtitle vectors of its transcript with the E5-layout encoder and the
// semantic subtitle search ranks them; after another model's file took its
// place, the searches rank only vectors of the model that embeds their
// query and say when stored ones were made by another, across restarts,
// until a re-index embeds them again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/transcripts/store_fixture.hpp"
#include "embed_fixture.hpp"
#include "models/db/sqlite.hpp"
#include "models/transcripts/stored_transcript.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"
#include "transcription_fixture.hpp"

namespace {
namespace fs = std::filesystem;
namespace tt = brelvo::transcripts_test;
namespace json = brelvo::json;
using brelvo::models::transcripts::SubtitleSemanticSearchResult;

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

  // The local transcription of `clip`, waited for: two answers.
  std::string transcribe(const fs::path& clip) const {
    return R"({"cmd":"set_config_value","args":{"key":"settings.local_transcription","value":{"recognizeSpeakers":false}}})"
           "\n" +
           fmt::format(
               R"({{"cmd":"enqueue_local_transcription_task","args":{{"workspaceId":{},"mediaFilePath":"{}","replaceExisting":false,"runPostTranscriptionAudioAnalysis":false}}}})"
               "\n",
               workspace_id, clip.string()) +
           R"({"wait":{"taskId":"1","status":["completed","failed"]}})"
           "\n";
  }

  std::string search(const fs::path& clip, const std::string& query) const {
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
  const std::string requests = transcribe(clip) + search(clip, "hello world");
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

constexpr const char* kFile = "multilingual-e5-small-q8_0.gguf";

class SubtitleModelsInvoke : public SubtitleVectorsInvoke {
 protected:
  void SetUp() override {
    SubtitleVectorsInvoke::SetUp();
    clip = root / "clip.mp4";
    transcription_test::make_clip(clip, dir.path());
    content_exec(transcription_test::media_row_sql(workspace_id, clip, "video"));
  }

  // The text model file now in place names `name`.
  void install(const std::string& name) {
    ASSERT_TRUE(embed_test::write_e5_subtitle_model(models_dir / kFile, name));
  }

  // One process: the answers of `requests`, each parsed.
  std::vector<json::Value> answers(const std::string& requests) {
    std::vector<json::Value> out;
    for (const auto& l : run(requests)) {
      auto v = json::parse(l);
      if (v && (v->contains("ok") || v->contains("error"))) out.push_back(*v);
    }
    return out;
  }

  std::string file_search() const { return search(clip, "hello world"); }
  std::string workspace_search() const {
    return fmt::format(
        R"({{"cmd":"search_workspace_subtitles","args":{{"request":{{"workspaceId":{},"query":"hello world","onlyHighlights":false}}}}}})"
        "\n",
        workspace_id);
  }
  std::string reindex() const {
    return fmt::format(R"({{"cmd":"create_workspace_indexes","args":{{"workspaceId":{}}}}})"
                       "\n",
                       workspace_id);
  }

  // Each stored vector's model and width, one line per distinct pair
  // ("NULL": the vector records none).
  std::string recorded() {
    return vector_scalar(
        "SELECT group_concat(m, ';') FROM (SELECT DISTINCT IFNULL(v.name, 'NULL') || ' ' || "
        "IFNULL(v.dimension, 'NULL') AS m FROM (SELECT rowid AS id FROM subtitle_embeddings) e "
        "LEFT JOIN subtitle_embedding_models s ON s.segment_id = e.id LEFT JOIN vector_models v ON v.id = s.model_id)");
  }
  void forget_models() {
    auto c = brelvo::db::Connection::open(root / ".brelvo" / "vec.sqlite");
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->execute_script("DELETE FROM subtitle_embedding_models"));
  }

  static std::string file_refusal(const std::string& model) {
    return fmt::format(R"({{"error":"The subtitles of this file were embedded by another model, not {}: index the )"
                       R"(workspace again to search them by meaning."}})",
                       model);
  }
  static std::string notice(const std::string& model) {
    return fmt::format(
        "Some subtitles of this workspace were embedded by another model, not {}: the search by meaning leaves them "
        "out until the workspace is indexed again.",
        model);
  }
  static bool ranked(const json::Value& answer) {
    if (!answer.contains("ok")) return false;
    const auto& results = answer["ok"]["results"];
    for (const auto& r : results) {
      if (!r["vectorDistance"].is_null()) return true;
    }
    return false;
  }

  fs::path clip;
};

TEST_F(SubtitleModelsInvoke, AnotherModelsVectorsAreLeftOutUntilTheWorkspaceIsIndexedAgain) {
  install("e5-first");
  auto a = answers(transcribe(clip) + file_search() + workspace_search());
  ASSERT_EQ(a.size(), 4u);
  ASSERT_TRUE(a[2].contains("ok")) << json::to_string(a[2]);
  ASSERT_FALSE(a[2]["ok"].empty()) << json::to_string(a[2]);
  EXPECT_TRUE(a[3]["ok"]["otherModel"].is_null()) << json::to_string(a[3]);
  EXPECT_TRUE(ranked(a[3])) << json::to_string(a[3]);
  EXPECT_EQ(recorded(), "e5-first 384");

  // Another model's file in its place: each search says why, in every
  // process, and ranks none of the first model's vectors.
  install("e5-second");
  for (int process = 0; process < 2; ++process) {
    a = answers(file_search() + workspace_search());
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(json::to_string(a[0]), file_refusal("e5-second"));
    EXPECT_EQ(a[1]["ok"]["otherModel"], notice("e5-second")) << json::to_string(a[1]);
    EXPECT_FALSE(ranked(a[1])) << json::to_string(a[1]);
  }
  EXPECT_EQ(recorded(), "e5-first 384");

  // The workspace's indexing embeds them again with the model in use.
  a = answers(reindex() + file_search() + workspace_search());
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(recorded(), "e5-second 384");
  ASSERT_TRUE(a[1].contains("ok")) << json::to_string(a[1]);
  EXPECT_FALSE(a[1]["ok"].empty()) << json::to_string(a[1]);
  EXPECT_TRUE(a[2]["ok"]["otherModel"].is_null()) << json::to_string(a[2]);
  EXPECT_TRUE(ranked(a[2])) << json::to_string(a[2]);
}

// Vectors stored before vectors named their model are another model's to
// every query, and the indexing embeds them again.
TEST_F(SubtitleModelsInvoke, VectorsThatNameNoModelAreRefusedUntilIndexedAgain) {
  install("e5-first");
  auto a = answers(transcribe(clip));
  ASSERT_EQ(a.size(), 2u);
  forget_models();
  EXPECT_EQ(recorded(), "NULL NULL");
  a = answers(file_search() + workspace_search());
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(json::to_string(a[0]), file_refusal("e5-first"));
  EXPECT_EQ(a[1]["ok"]["otherModel"], notice("e5-first")) << json::to_string(a[1]);
  a = answers(reindex() + file_search());
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(recorded(), "e5-first 384");
  EXPECT_TRUE(a[1].contains("ok")) << json::to_string(a[1]);
}

}  // namespace
