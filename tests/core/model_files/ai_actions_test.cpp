// The AI actions as the page calls them, through brelvo-invoke: without an
// LLM endpoint all of them answer the one text before anything is queued
// (in the language of the configured locale); the user's own endpoint on
// this computer without a key serves every one of them, and its requests
// carry no credentials at all; a reply wrapped in a ```json fence reaches
// the reply readers. The settings check of an endpoint that never answers
// gives up within its deadline after one attempt per endpoint form.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/app_context.hpp"
#include "core/ai_settings/llm_endpoint.hpp"
#include "core/stores/config_store.hpp"
#include "core/transcripts/persistence.hpp"
#include "core/transcripts/store_fixture.hpp"
#include "locales/locales.hpp"
#include "servers/llm.hpp"
#include "test_http_server.hpp"

namespace brelvo::transcripts_test {
namespace {

namespace fs = std::filesystem;
using testkit::json_reply;
using testkit::TestHttpServer;

std::string chat_reply(const std::string& content) {
  nlohmann::json body = {{"choices", {{{"message", {{"content", content}}}}}},
                         {"usage", {{"prompt_tokens", 20}, {"completion_tokens", 10}, {"total_tokens", 30}}}};
  return body.dump();
}

std::string cmd(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
  return nlohmann::json{{"cmd", name}, {"args", args}}.dump() + "\n";
}

class AiActions : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    media = add_media("talk.mp4");
    ASSERT_TRUE(transcripts::persist_transcript(
        *content, *vectors, workspace_id, checked(media),
        transcript_of({segment(0, 2, "😀！今天天气，今天天气很好"), segment(2, 4, "我们下周二，不对，下周三见面")}),
        std::string("zh")));
    ids = content_column("SELECT id FROM transcript_segments ORDER BY segment_index");
    ASSERT_EQ(ids.size(), 2u);
  }

  std::string highlights() const {
    return cmd("enqueue_ai_highlight_detection_task", {{"workspaceId", workspace_id},
                                                       {"mediaFilePath", media.string()},
                                                       {"authToken", ""},
                                                       {"customHighlightRules", ""}});
  }
  std::string correction(const std::string& model) const {
    return cmd("enqueue_ai_correction_task", {{"workspaceId", workspace_id},
                                              {"mediaFilePath", media.string()},
                                              {"authToken", ""},
                                              {"model", model},
                                              {"language", "zh"},
                                              {"supplierId", "custom"},
                                              {"manuscript", ""}});
  }
  static std::string duplicates() {
    nlohmann::json rq;
    rq["segments"] = nlohmann::json::array({{{"text", "😀！今天天气，今天天气很好"}, {"startMs", 0}, {"endMs", 1000}},
                                            {{"text", "我们下周二，不对，下周三见面"}}});
    rq["endpoint"] = "";
    rq["apiKey"] = "";
    rq["model"] = "";
    rq["useCustomLlmEndpoint"] = true;
    return cmd("identify_duplicate_segments", {{"request", rq}});
  }
  static std::string wait(const std::string& id) {
    return nlohmann::json{{"wait", {{"taskId", id}, {"status", {"completed", "failed", "aborted"}}}}}.dump() + "\n";
  }

  fs::path media;
  std::vector<std::string> ids;
};

TEST_F(AiActions, WithoutAnEndpointEveryActionSaysTheSameBeforeQueueing) {
  for (const char* locale : {"en", "zh"}) {
    SCOPED_TRACE(locale);
    auto lines = invoke(cmd("set_config_value", {{"key", "ui.language.current"}, {"value", locale}}) + highlights() +
                        correction("tiny") + duplicates() + cmd("list_task_executions"));
    ASSERT_EQ(lines.size(), 5u);
    const std::string expected = nlohmann::json{{"error", locales::translate_with_args(
                                                              "brelvo.ai_actions.error.endpoint_missing", locale, {})}}
                                     .dump();
    EXPECT_EQ(lines[1], expected);
    EXPECT_EQ(lines[2], expected);
    EXPECT_EQ(lines[3], expected);
    EXPECT_EQ(lines[4], "{\"ok\":[]}");  // nothing was queued
    for (const auto& l : lines) EXPECT_EQ(l.find("Sign in"), std::string::npos) << l;
  }
  EXPECT_NE(locales::translate("brelvo.ai_actions.error.endpoint_missing", "en").find("Settings"), std::string::npos);
}

TEST_F(AiActions, TheOwnEndpointWithoutAKeyServesEveryActionWithNoCredentials) {
  TestHttpServer llm;
  const std::string fenced = "```json\n" +
                             std::string(R"({"deletions":[)"
                                         R"({"sentence_id":3,"start":2,"end":6,"text":"下周二，","confidence":0.95},)"
                                         R"({"sentence_id":4,"start":0,"end":3,"text":"不对，","confidence":0.95}]})") +
                             "\n```";
  llm.script({json_reply(200, chat_reply(fenced)),
              json_reply(200, chat_reply(fmt::format(R"({{"highlights":[{{"start_segment_id":{0},"end_segment_id":{0},)"
                                                     R"("type":"insight","title":"x"}}]}})",
                                                     ids[0]))),
              json_reply(200, chat_reply(R"({"corrections":[]})"))});
  auto lines = invoke(cmd("save_llm_endpoint_settings", {{"settings", {{"apiUrl", llm.base() + "/v1/chat/completions"},
                                                                       {"model", "tiny"},
                                                                       {"enabled", true}}},
                                                         {"apiKey", nullptr}}) +
                      duplicates() + highlights() + wait("1") + correction("tiny") + wait("2"));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_NE(lines[0].find("\"hasApiKey\":false"), std::string::npos) << lines[0];
  // The fenced reply is read: the local retake and the LLM's partial range
  // (its whole-sentence one has no local support and goes).
  EXPECT_EQ(lines[1],
            "{\"ok\":{\"duplicateSentenceIndexes\":[0,1],\"duplicateTextRanges\":["
            "{\"sentenceIndex\":0,\"startOffset\":3,\"endOffset\":8,\"text\":\"今天天气，\"},"
            "{\"sentenceIndex\":1,\"startOffset\":2,\"endOffset\":6,\"text\":\"下周二，\"}],"
            "\"chunkCount\":1,\"tokens\":30,\"inputTokens\":20,\"outputTokens\":10}}");
  std::vector<std::string> ends;
  for (const auto& l : lines)
    if (l.starts_with("{\"waited\"")) ends.push_back(l);
  EXPECT_EQ(ends, (std::vector<std::string>{"{\"waited\":\"1\",\"status\":\"completed\"}",
                                            "{\"waited\":\"2\",\"status\":\"completed\"}"}));
  auto got = llm.requests();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    EXPECT_FALSE(r.has_header("authorization")) << r.header("authorization");
    EXPECT_FALSE(r.has_header("x-api-token"));
    EXPECT_EQ(r.target, "/v1/chat/completions");
  }
  EXPECT_EQ(content_scalar("SELECT count(*) FROM highlights"), "1");
}

// The client itself: no key, no token for another host, no header at all;
// a fenced JSON reply passes the JSON check and comes back unchanged.
TEST(LlmClient, NoKeyMeansNoCredentialsAndAFencedReplyPasses) {
  TestHttpServer llm;
  const std::string fenced = "```json\n{\"a\": 1}\n```";
  llm.set_fallback(json_reply(200, chat_reply(fenced)));
  llm::LlmRequest req;
  req.api_url = llm.base() + "/v1/chat/completions";
  req.model = "tiny";
  req.user_prompt = "hi";
  req.format = "json";
  req.auth_token = "account-token";  // not the service: never sent
  llm::LlmCallLimits limits;
  limits.retry_wait = std::chrono::milliseconds(0);
  auto r = llm::run_llm_with_audio(req, limits);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->content, fenced);
  ASSERT_EQ(llm.requests().size(), 1u);
  EXPECT_FALSE(llm.requests()[0].has_header("authorization"));
  EXPECT_FALSE(llm.requests()[0].has_header("x-api-token"));
  for (const char* plain : {"```\n[1, 2]\n```", "  ```JSON\n{}\n```  ", "{\"b\": 2}"}) {
    EXPECT_EQ(llm::json_reply_problem(plain), std::nullopt) << plain;
  }
  for (const char* broken : {"```json\n{\"a\": \n```", "here it is: {}", "```json {}", ""}) {
    EXPECT_NE(llm::json_reply_problem(broken), std::nullopt) << broken;
  }
}

TEST(EndpointCheck, AStalledEndpointAnswersWithinTheDeadlineAfterOneAttemptPerForm) {
  testkit::TempDir dir;
  TestHttpServer llm;
  testkit::ScriptedReply stall;
  stall.stall = true;
  llm.set_fallback(stall);
  AppContext ctx;
  ctx.app_data_dir = dir.path();
  ASSERT_TRUE(config_store::init_config_store(ctx));
  ai_settings::LlmEndpointSettingsInput input;
  input.api_url = llm.base() + "/v1";
  input.model = "tiny";
  ASSERT_TRUE(ai_settings::save_llm_endpoint_settings(ctx, input, std::nullopt));

  // The product's check: one attempt, 30 s per request, 35 s in all.
  const llm::LlmCallLimits product = ai_settings::endpoint_check_limits();
  EXPECT_EQ(product.attempts_per_candidate, 1);
  EXPECT_EQ(product.deadline, std::chrono::milliseconds(35000));
  // The same check with the deadline lowered: the first form takes the
  // request time-out, the second what is left of the deadline.
  llm::LlmCallLimits limits = product;
  limits.request_timeout = std::chrono::milliseconds(700);
  limits.connect_timeout = std::chrono::milliseconds(700);
  limits.deadline = std::chrono::milliseconds(1000);
  const auto started = std::chrono::steady_clock::now();
  auto r = ai_settings::check_llm_endpoint(ctx, limits);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The LLM endpoint did not answer within 1 s");
  // Generous against a loaded machine; without the deadline the check
  // would take four attempts and a wait.
  EXPECT_LT(took, std::chrono::seconds(20));
  auto got = llm.requests();
  ASSERT_LE(got.size(), 2u);
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/v1");
  if (got.size() == 2) {
    EXPECT_EQ(got[1].target, "/v1/chat/completions");
  }
}

}  // namespace
}  // namespace brelvo::transcripts_test
