// The account token stays with the maker's service: the highlight and the
// duplicate-take tasks through brelvo-invoke, with the maker's service and a
// third-party LLM supplier as two loopback HTTPS services that echo what
// they were sent. A supplier with no key of its own is called without any
// credential; the service still gets the token for its accounting.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/transcripts/persistence.hpp"
#include "core/transcripts/store_fixture.hpp"
#include "invoke_client.hpp"
#include "test_http_server.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::testkit {
namespace {

namespace tt = brelvo::transcripts_test;

constexpr const char* kAccountToken = "account-token-0f3c9d";

// A chat reply whose text is `content`, followed by the request as the
// supplier saw it (an echo), as a supplier that repeats its input would.
ScriptedReply echoing_chat(const std::string& content) {
  nlohmann::json body;
  body["choices"] = nlohmann::json::array({{{"message", {{"content", content}}}}});
  body["usage"] = {{"total_tokens", 3}};
  std::string text = body.dump();
  text.insert(text.size() - 1, ",\"echo\":$REQUEST");
  ScriptedReply r = json_reply(200, text);
  r.echo_request = true;
  return r;
}

class TokenScope : public tt::StoreTest {
 protected:
  void SetUp() override {
    tt::StoreTest::SetUp();
    std::filesystem::create_directories(dir.path() / "certs");
    certs = make_test_certificates(dir.path() / "certs");
    service = std::make_unique<TestHttpServer>(&certs);
    supplier = std::make_unique<TestHttpServer>(&certs);
    media = add_media("talk.mp4");
    ASSERT_TRUE(transcripts::persist_transcript(
        *content, *vectors, workspace_id, checked(media),
        tt::transcript_of({tt::segment(0, 2, "first line here", std::nullopt, false),
                           tt::segment(2, 4, "first line here", std::nullopt, false)}),
        std::string("en")));
    segment = content_scalar("SELECT id FROM transcript_segments ORDER BY segment_index LIMIT 1");
  }
  std::vector<std::string> run(const std::string& requests) {
    auto r = run_brelvo_invoke(dir / "app", requests,
                               {{"PUBLIC_API_BASE_URL", service->base()},
                                {"BRELVO_INVOKE_TLS_TRUST_FILE", certs.ca_file.string()}});
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    stderr_text = r->stderr_text;
    return r->lines;
  }
  std::string config(const std::string& key, const nlohmann::json& value) const {
    return nlohmann::json{{"cmd", "set_config_value"}, {"args", {{"key", key}, {"value", value}}}}.dump() + "\n";
  }
  std::string task_args() const {
    return ",\"args\":{\"workspaceId\":" + std::to_string(workspace_id) +
           ",\"mediaFilePath\":" + nlohmann::json(media.string()).dump() + ",\"authToken\":\"" + kAccountToken + "\"";
  }
  // The supplier got no credential at all, and nothing it could echo.
  void expect_supplier_saw_no_credential() {
    const auto got = supplier->requests();
    ASSERT_FALSE(got.empty());
    for (const auto& r : got) {
      EXPECT_FALSE(r.has_header("authorization")) << r.header("authorization");
      EXPECT_FALSE(r.has_header("x-api-token"));
      EXPECT_EQ(r.body.find(kAccountToken), std::string::npos);
    }
  }
  // The service's accounting carried the token.
  void expect_service_accounting() {
    const auto got = service->requests();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].target, "/api/task/start_v2");
    EXPECT_EQ(got[0].header("authorization"), std::string("Bearer ") + kAccountToken);
  }

  // Runs the requests (the last waits for the task): the task completed,
  // the supplier saw no credential, the service had its accounting, and no
  // answer or event shows the token.
  void run_and_expect_the_token_kept_to_the_service(const std::string& requests) {
    const auto lines = run(requests);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("completed"), std::string::npos) << lines.back() << "\n" << stderr_text;
    expect_supplier_saw_no_credential();
    expect_service_accounting();
    for (const auto& l : lines) EXPECT_EQ(l.find(kAccountToken), std::string::npos) << l;
  }

  TestCertificates certs;
  std::unique_ptr<TestHttpServer> service;
  std::unique_ptr<TestHttpServer> supplier;
  std::filesystem::path media;
  std::string segment;
  std::string stderr_text;
};

TEST_F(TokenScope, AHighlightSupplierWithoutAKeyGetsNoCredential) {
  service->set_fallback(json_reply(200, R"({"success":true,"result":{"id":5}})"));
  supplier->set_fallback(echoing_chat("{\"highlights\":[{\"start_segment_id\":" + segment +
                                      ",\"end_segment_id\":" + segment + ",\"type\":\"insight\"}]}"));
  const std::string requests =
      config("model_supplier", nlohmann::json::array({{{"supplier_id", "acme"},
                                                        {"enabled", true},
                                                        {"api_url", supplier->base() + "/v1"},
                                                        {"models", {"acme-1"}}}})) +
      config("action_model_settings", {{"ai_highlight_detection", {{"supplier_id", "acme"}, {"model", "acme-1"}}}}) +
      "{\"cmd\":\"enqueue_ai_highlight_detection_task\"" + task_args() + ",\"customHighlightRules\":\"\"}}\n" +
      "{\"wait\":{\"taskId\":\"1\",\"status\":[\"completed\",\"failed\"]}}\n";
  run_and_expect_the_token_kept_to_the_service(requests);
}

TEST_F(TokenScope, TheBuiltInDuplicateSupplierMovedElsewhereGetsNoCredential) {
  service->set_fallback(json_reply(200, R"({"success":true,"result":{"id":6}})"));
  supplier->set_fallback(echoing_chat(R"({"deletions":[]})"));
  const std::string requests =
      config("model_supplier", nlohmann::json::array({{{"supplier_id", "quornit"},
                                                        {"enabled", true},
                                                        {"api_url", supplier->base() + "/v1"}}})) +
      config("action_model_settings", {{"ai_detect_duplicate", {{"supplier_id", "quornit"}}}}) +
      "{\"cmd\":\"enqueue_ai_duplicate_detection_task\"" + task_args() + ",\"customRules\":\"\"}}\n" +
      "{\"wait\":{\"taskId\":\"1\",\"status\":[\"completed\",\"failed\"]}}\n";
  run_and_expect_the_token_kept_to_the_service(requests);
}

}  // namespace
}  // namespace brelvo::testkit
