/*
 * Runs the task accounting client against a loopback HTTP server and checks both directions of the
 * traffic. Each test points PUBLIC_API_BASE_URL at an address for the length of a scope, calls the
 * start or end functions and compares the id, flag or error text that comes back. Where a server
 * takes part, its replies are set before the call, and the requests it recorded are read
 * afterwards.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "servers/ai_task.hpp"
#include "test_http_server.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::ai_task {
namespace {

using testkit::json_reply;
using testkit::TestHttpServer;

// The base address ends in a slash, a space and a tab, yet the target has a single leading slash,
// so the tail is trimmed before the path is joined. The numeric id -7 comes back as text, the
// unknown field `extra` is ignored, and an absent model is sent as an empty string.
TEST(AiTask, StartSendsTheBodyAndReadsTheId) {
  TestHttpServer server;
  testkit::ScopedEnv base("PUBLIC_API_BASE_URL", (server.base() + "/ \t").c_str());
  server.set_fallback(json_reply(200, R"({"success":true,"result":{"id":-7},"extra":1})"));
  auto id = start_task("tok", "identify_highlights", std::nullopt);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, "-7");
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/task/start_v2");
  EXPECT_EQ(got[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(got[0].body, R"({"app":"brelvo","model_name":"","new_task":true,"type":"identify_highlights"})");
}

// A string `error` is shown as it is, and `message` is used when there is no `error`. An `error`
// that is an object gives the general text even with a `message` beside it. The first row holds
// the fields by position: success, then result.
TEST(AiTask, StartRepliesTable) {
  struct Row {
    int status;
    const char* body;
    std::string want;  // "=" prefix: the id
  };
  const std::vector<Row> rows = {
      {200, R"([true,{"id":3}])", "=3"},
      {200, R"({"success":true,"result":null})", "Missing task start result"},
      {200, R"({"success":true})", "Missing task start result"},
      {200, R"({"result":{"id":1}})", "Failed to parse task start response: missing field `success`"},
      {200, R"({"success":false,"error":{"code":1},"message":"m"})", "调用失败，请稍后重试"},
      {200, R"({"success":false,"error":"quota"})", "quota"},
      {200, R"({"success":false,"message":"later"})", "later"},
      {200, R"({"success":false})", "调用失败，请稍后重试"},
      {401, R"({"message":"expired"})", "expired"},
      {401, "plain text", "plain text"},
  };
  TestHttpServer server;
  testkit::ScopedEnv base("PUBLIC_API_BASE_URL", server.base().c_str());
  for (const Row& row : rows) {
    server.set_fallback(json_reply(row.status, row.body));
    auto id = start_task("tok", "t", std::string("m"));
    if (row.want.starts_with("=")) {
      ASSERT_TRUE(id.ok()) << row.body << ": " << id.error();
      EXPECT_EQ(*id, row.want.substr(1));
    } else {
      ASSERT_FALSE(id.ok()) << row.body;
      // Compared as a prefix, so a parse error may carry more detail after the text in the table.
      EXPECT_TRUE(id.error().starts_with(row.want)) << row.body << ": " << id.error();
    }
  }
}

TEST(AiTask, EndCallsSendTheirBodiesAndReadTheFlag) {
  TestHttpServer server;
  testkit::ScopedEnv base("PUBLIC_API_BASE_URL", server.base().c_str());
  // Replies are handed out in call order, so the four calls below must keep this order. `success:
  // false` is still an ok result holding false; a 500 or a reply without the flag is an error.
  server.script({json_reply(200, R"({"success":false})"), json_reply(200, R"({"success":true})"),
                 json_reply(500, "down"), json_reply(200, "{}")});
  auto failed = fail_task("tok", "12", "boom");
  ASSERT_TRUE(failed.ok()) << failed.error();
  EXPECT_FALSE(*failed);
  // The four numbers land in call_nums (2), input_tokens (30), output_tokens (4) and asr_time (0).
  auto completed = complete_task("tok", "12", "identify_duplicates", {nlohmann::json{{"a", 1}}}, "m", 2, 30, 4, 0);
  ASSERT_TRUE(completed.ok()) << completed.error();
  EXPECT_TRUE(*completed);
  auto down = fail_task("tok", "12", "x");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error(), "End task failed: down");
  auto unreadable = fail_task("tok", "12", "x");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().starts_with("Failed to parse task end response: ")) << unreadable.error();
  auto got = server.requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].target, "/api/task/end");
  EXPECT_EQ(got[0].body, R"({"error":"boom","status":"failed","task_id":"12"})");
  // The comparison is on exact text, which works because nlohmann::json writes object keys in
  // sorted order.
  EXPECT_EQ(got[1].body,
            R"({"app":"brelvo","asr_time":0,"call_nums":2,"input_tokens":30,"model_name":"m","new_task":true,)"
            R"("output_tokens":4,"segments":[{"a":1}],"status":"completed","task_id":"12","type":"identify_duplicates"})");
  EXPECT_EQ(got[1].header("content-type"), "application/json");
}

TEST(AiTask, BaseAddressRules) {
  {
    // Trimming the spaces and the slash leaves nothing, which counts as not configured.
    testkit::ScopedEnv base("PUBLIC_API_BASE_URL", " / ");
    auto r = start_task("tok", "t", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "PUBLIC_API_BASE_URL is not configured");
  }
  {
    // The token never goes over plain http to another computer.
    testkit::ScopedEnv base("PUBLIC_API_BASE_URL", "http://api.example.invalid");
    auto r = start_task("tok", "t", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "Failed to send request to start task: the service address http://api.example.invalid must use https");
  }
  {
    // Relies on nothing listening on port 1; the failure carries the end call's own prefix.
    testkit::ScopedEnv base("PUBLIC_API_BASE_URL", "http://127.0.0.1:1");
    auto r = fail_task("tok", "1", "e");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("Failed to send request to end task: ")) << r.error();
  }
}

}  // namespace
}  // namespace brelvo::ai_task
