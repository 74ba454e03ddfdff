// The "ai_duplicate_detection" task through brelvo-invoke with only real
// parts: a workspace with a stored transcript in its SQLite files, the
// user's own endpoint saved with its key, a scripted loopback LLM server.
// What was deleted before stays out of the request; the ranges come back
// as deletion marks in UTF-16 units of the stored segment texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/transcripts/persistence.hpp"
#include "core/transcripts/store_fixture.hpp"
#include "invoke_client.hpp"
#include "test_http_server.hpp"

namespace brelvo::testkit {
namespace {

namespace tt = brelvo::transcripts_test;

// Adds nothing to StoreTest but a suite name of its own; members used below, such as content,
// vectors and workspace_id, come in by inheritance.
class DuplicateTaskInvoke : public tt::StoreTest {};

// Runs the whole chain in one session: save the endpoint, route ai_detect_duplicate to it, mark
// "我们" as deleted, enqueue the task, wait for it, list the executions. The order matters, since
// both the endpoint and the earlier mark must be stored before the task builds its request.
TEST_F(DuplicateTaskInvoke, TheTaskStoresTheRangesAsDeletionMarks) {
  const auto media = add_media("talk.mp4");
  // In UTF-16 the emoji takes two units, so the first text splits into "😀！" at 0-3, "今天天气，" at 3-8
  // and the rest at 8-14. Counting code points would give 2-7 for the middle part and fail the row
  // check below.
  ASSERT_TRUE(transcripts::persist_transcript(
      *content, *vectors, workspace_id, checked(media),
      tt::transcript_of({tt::segment(0, 1, "😀！今天天气，今天天气很好", std::nullopt, false),
                         tt::segment(1, 2, "我们下周二，不对，下周三见面", std::nullopt, false)}),
      std::string("zh")));
  const std::string seg2 = content_scalar("SELECT id FROM transcript_segments ORDER BY segment_index LIMIT 1 OFFSET 1");
  // The model's offsets count inside one sentence of the retained text. Sentence 3 at 0-4 follows
  // the two deleted units of its segment, so it has to come back as 2-6.
  TestHttpServer llm;
  // Sentence ids of the retained text: 0 "😀！", 1 "今天天气，", 2 "今天天气很好", 3 "下周二，", 4 "不对，", 5 "下周三见面".
  llm.set_fallback(json_reply(
      200, nlohmann::json{{"choices", {{{"message", {{"content",
                                                      R"({"deletions":[{"sentence_id":3,"start":0,"end":4,"text":"下周二，","confidence":0.95},)"
                                                      R"({"sentence_id":1,"start":0,"end":5,"text":"今天天气，","confidence":0.95}]})"}}}}}},
                          {"usage", {{"total_tokens", 9}}}}
               .dump()));
  const std::string args = nlohmann::json{{"workspaceId", workspace_id}, {"mediaFilePath", media.string()}}.dump();
  // The wait accepts "failed" as well as "completed", so a failing task also ends it and the
  // checks below can print the reason.
  const std::string requests =
      "{\"cmd\":\"save_llm_endpoint_settings\",\"args\":{\"settings\":{\"apiUrl\":\"" + llm.base() +
      "/v1\",\"model\":\"tiny\",\"enabled\":true},\"apiKey\":\"sk-own\"}}\n"
      "{\"cmd\":\"set_config_value\",\"args\":{\"key\":\"action_model_settings\",\"value\":{\"ai_detect_duplicate\":"
      "{\"supplier_id\":\"custom\"}}}}\n"
      "{\"cmd\":\"mark_transcript_text_ranges_deleted\",\"args\":{\"workspaceId\":" + std::to_string(workspace_id) +
      ",\"mediaFilePath\":" + nlohmann::json(media.string()).dump() + ",\"ranges\":[{\"segmentId\":" + seg2 +
      ",\"startOffset\":0,\"endOffset\":2,\"text\":\"我们\"}]}}\n"
      "{\"cmd\":\"enqueue_ai_duplicate_detection_task\",\"args\":{\"workspaceId\":" + std::to_string(workspace_id) +
      ",\"mediaFilePath\":" + nlohmann::json(media.string()).dump() + ",\"authToken\":\"account-token-3\",\"customRules\":\"\"}}\n"
      "{\"wait\":{\"taskId\":\"1\",\"status\":[\"completed\",\"failed\"]}}\n"
      "{\"cmd\":\"list_task_executions\"}\n";
  std::string err_text;
  auto lines = invoke(requests, &err_text);
  ASSERT_FALSE(lines.empty());
  std::string event;
  // Keeps the last matching line; with no match event stays empty and the next check fails with
  // the output shown.
  for (const auto& l : lines)
    if (l.find("\"ai-duplicate-detection-completed\"") != std::string::npos) event = l;
  EXPECT_NE(event.find("\"ranges\":[{\"segmentId\":" + seg2 + ",\"startOffset\":2,\"endOffset\":6,\"text\":\"下周二，\"}"),
            std::string::npos)
      << event << "\n" << lines.back() << "\n" << err_text;
  EXPECT_NE(lines.back().find("completed"), std::string::npos) << lines.back();
  // The earlier mark 0-2 and the new one 2-6 touch but stay two rows. The expected order relies on
  // the first segment having the lower id.
  EXPECT_EQ(content_column("SELECT segment_id || ':' || start_offset || '-' || end_offset || ':' || text FROM "
                           "transcript_deleted_text_ranges ORDER BY segment_id, start_offset"),
            (std::vector<std::string>{content_scalar("SELECT id FROM transcript_segments ORDER BY segment_index LIMIT 1") +
                                          ":3-8:今天天气，",
                                      seg2 + ":0-2:我们", seg2 + ":2-6:下周二，"}));
  auto got = llm.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("authorization"), "Bearer sk-own");
  EXPECT_FALSE(got[0].has_header("x-api-token"));
  EXPECT_EQ(got[0].body.find("我们下周二"), std::string::npos);  // the deleted "我们" stays out
  EXPECT_EQ(err_text.find("account-token-3"), std::string::npos);
}

}  // namespace
}  // namespace brelvo::testkit
