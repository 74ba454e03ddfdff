// Duplicate-take detection through brelvo-invoke against a scripted
// loopback LLM server: the request as the page sends it, the reply forms
// the server answers, the ranges in UTF-16 units of the segments.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "invoke_client.hpp"
#include "test_http_server.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::testkit {
namespace {

std::string chat_reply(const std::string& content) {
  nlohmann::json body;
  body["choices"] = nlohmann::json::array({{{"message", {{"content", content}}}}});
  body["usage"] = {{"total_tokens", 30}, {"prompt_tokens", 20}, {"completion_tokens", 10}};
  return body.dump();
}

std::string request_line(const std::string& endpoint, bool refine = false) {
  nlohmann::json rq;
  rq["segments"] = nlohmann::json::array({{{"text", "😀！今天天气，今天天气很好"}, {"startMs", 0}, {"endMs", 1000}},
                                          {{"text", "我们下周二，不对，下周三见面"}}});
  rq["endpoint"] = endpoint;
  rq["apiKey"] = "";
  rq["model"] = "tiny";
  rq["authToken"] = "account-token-1";
  rq["useCustomLlmEndpoint"] = true;
  if (refine) rq["refineRetainedText"] = true;
  nlohmann::json line = {{"cmd", "identify_duplicate_segments"}, {"args", {{"request", rq}}}};
  return line.dump() + "\n";
}

TEST(AiReviewInvoke, DuplicateDetectionOverEachReplyForm) {
  TempDir tmp;
  TestHttpServer llm;
  TestHttpServer service;  // the maker's service: a custom endpoint run never reaches it
  // Sentence ids: 0 "😀！", 1 "今天天气，", 2 "今天天气很好", 3 "我们下周二，", 4 "不对，", 5 "下周三见面".
  const std::string deletions = R"({"deletions":[)"
                                R"({"sentence_id":3,"start":2,"end":6,"text":"下周二，","confidence":0.95},)"
                                R"({"sentence_id":4,"start":0,"end":3,"text":"不对，","confidence":0.95},)"
                                R"({"sentence_id":1,"start":0,"end":2,"text":"今天","confidence":0.99},)"
                                R"({"sentence_id":5,"start":3,"end":99,"text":"见面","confidence":0.95},)"
                                R"({"sentence_id":5,"start":0,"end":3,"text":"下周三","confidence":0.5},)"
                                R"("junk"]})";
  llm.script({json_reply(200, chat_reply(deletions)), json_reply(200, chat_reply(R"({"deletions":[{"sentence_id":3)")),
              json_reply(200, chat_reply(R"({"answer":"none"})")),
              json_reply(200, chat_reply(R"({"deletions":[{"sentence_id":4,"start":0,"end":3,"text":"不对，","confidence":0.9}]})"))});
  const std::string endpoint = llm.base() + "/v1";
  auto run = run_brelvo_invoke(tmp / "data",
                               request_line(endpoint) + request_line(endpoint) + request_line(endpoint) +
                                   request_line(endpoint, true),
                               {{"PUBLIC_API_BASE_URL", service.base()}});
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_EQ(run->lines.size(), 4u) << run->stderr_text;
  // The local retake rule cuts "今天天气，" (after the emoji: UTF-16 3..8); the
  // LLM's partial range stays; the unsupported whole sentence, the range over
  // the local one, the out-of-range, low-confidence and malformed ones go.
  EXPECT_EQ(run->lines[0],
            "{\"ok\":{\"duplicateSentenceIndexes\":[0,1],\"duplicateTextRanges\":["
            "{\"sentenceIndex\":0,\"startOffset\":3,\"endOffset\":8,\"text\":\"今天天气，\"},"
            "{\"sentenceIndex\":1,\"startOffset\":2,\"endOffset\":6,\"text\":\"下周二，\"}],"
            "\"chunkCount\":1,\"tokens\":30,\"inputTokens\":20,\"outputTokens\":10}}");
  // A truncated reply is refused by the chat client's JSON check.
  EXPECT_TRUE(run->lines[1].starts_with("{\"error\":\"The AI reply is not valid JSON: ")) << run->lines[1];
  EXPECT_EQ(run->lines[2], "{\"error\":\"Duplicate detection response did not contain a text range array\"}");
  // The refinement pass takes a whole sentence without local support.
  EXPECT_EQ(run->lines[3],
            "{\"ok\":{\"duplicateSentenceIndexes\":[1],\"duplicateTextRanges\":["
            "{\"sentenceIndex\":1,\"startOffset\":6,\"endOffset\":9,\"text\":\"不对，\"}],"
            "\"chunkCount\":1,\"tokens\":30,\"inputTokens\":20,\"outputTokens\":10}}");

  auto got = llm.requests();
  ASSERT_EQ(got.size(), 4u);
  for (const auto& r : got) {
    EXPECT_FALSE(r.has_header("x-api-token"));
    EXPECT_EQ(r.header("authorization").find("account-token-1"), std::string::npos);
  }
  // The chunk's sentences travel as the user text's JSON input.
  EXPECT_NE(got[0].body.find(R"(\"id\":1,\"index\":1,\"text\":\"今天天气，\")"), std::string::npos) << got[0].body;
  EXPECT_TRUE(service.requests().empty());
}

TEST(AiReviewInvoke, TheSavedOwnEndpointIsUsedWithItsStoredKey) {
  TempDir tmp;
  TestHttpServer llm;
  llm.set_fallback(json_reply(200, chat_reply(R"({"deletions":[]})")));
  nlohmann::json rq;
  rq["segments"] = nlohmann::json::array({{{"text", "好的"}}});
  rq["endpoint"] = "";
  rq["apiKey"] = "";
  rq["model"] = "";
  rq["authToken"] = "account-token-2";
  rq["useCustomLlmEndpoint"] = true;
  const std::string detect = nlohmann::json{{"cmd", "identify_duplicate_segments"}, {"args", {{"request", rq}}}}.dump() + "\n";
  auto run = run_brelvo_invoke(tmp / "data",
                               detect +
                                   "{\"cmd\":\"save_llm_endpoint_settings\",\"args\":{\"settings\":{\"apiUrl\":\"" +
                                   llm.base() + "/v1\",\"model\":\"tiny\",\"enabled\":true},\"apiKey\":\"sk-own\"}}\n" +
                                   detect);
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_EQ(run->lines.size(), 3u) << run->stderr_text;
  EXPECT_TRUE(run->lines[0].starts_with("{\"error\":")) << run->lines[0];
  EXPECT_EQ(run->lines[2],
            "{\"ok\":{\"duplicateSentenceIndexes\":[],\"duplicateTextRanges\":[],\"chunkCount\":1,\"tokens\":30,"
            "\"inputTokens\":20,\"outputTokens\":10}}");
  auto got = llm.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("authorization"), "Bearer sk-own");
  EXPECT_FALSE(got[0].has_header("x-api-token"));
  EXPECT_NE(got[0].body.find("\"model\":\"tiny\""), std::string::npos);
}

}  // namespace
}  // namespace brelvo::testkit
