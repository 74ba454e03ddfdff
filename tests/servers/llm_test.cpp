/*
 * Tests the LLM chat client from the request text to the error text. A call builds one JSON body,
 * derives one or two candidate addresses from the given URL, and tries each of them up to twice
 * until a 2xx reply arrives; the reply is then searched for its text and token counts. The pure
 * steps are tested with tables, the whole call against scripted loopback servers that record what
 * they receive. Request counts matter as much as results, because they show which failures are
 * retried. Later tests cover where credentials may go and what an error may reveal.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "servers/http_client.hpp"
#include "servers/llm.hpp"
#include "test_http_server.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::llm {
namespace {

using testkit::json_reply;
using testkit::ScriptedReply;
using testkit::TestHttpServer;

// No waits between tries; the time-outs stay generous (a TLS handshake on a
// loaded machine can take seconds), and the tests of time-outs set their own.
LlmCallLimits quick_limits() {
  LlmCallLimits l;
  l.retry_wait = std::chrono::milliseconds(0);
  l.request_timeout = std::chrono::seconds(60);
  l.connect_timeout = std::chrono::seconds(15);
  return l;
}

// The three counts differ from each other, so a mix-up of total, prompt and completion would show.
const char* kOkReply = R"({"choices":[{"message":{"content":"hello"}}],"usage":{"total_tokens":7,"prompt_tokens":5,"completion_tokens":2}})";

// ---- request bodies ---------------------------------------------------------

struct BodyCase {
  const char* name;
  std::string model;
  std::string user;
  // A format other than "json" is written only inside options, and in these rows only when
  // thinking is true; "json" also adds top-level keys and a line in front of the user text.
  std::optional<std::string> format;
  // Three states: nullopt writes nothing, false writes options.thinking alone, and true also adds
  // the top-level switches.
  std::optional<bool> thinking;
  // Trimmed before use and placed in front of the text part. With a blank user prompt the user
  // message is dropped together with its audio.
  std::optional<std::string> audio;
  // The exact text expected, so the order of the keys is part of the check.
  const char* body;
};

class ChatBodyTable : public testing::TestWithParam<BodyCase> {};

TEST_P(ChatBodyTable, WritesTheKeysInOrderAndLeavesAbsentOnesOut) {
  const BodyCase& c = GetParam();
  LlmRequest r;
  r.model = c.model;
  r.system_prompt = "S";
  r.user_prompt = c.user;
  r.format = c.format;
  r.thinking = c.thinking;
  r.audio_data = c.audio;
  // Compares strings and not parsed JSON; a parsed comparison would miss a change in key order or
  // an extra space.
  EXPECT_EQ(build_chat_request_body(r), c.body) << c.name;
}

// Rows differ from "plain" in one or two inputs, so a failing name points at the rule. The user
// text " U " keeps its spaces, while the audio " A " loses them. Two model names add keys when
// thinking is on: both get a thinking_budget of 1024, and the haiku one also gets a
// reasoning_effort of "low". An empty prompt with "json" still yields a user message, since the
// added instruction line fills it.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ChatBodyTable,
    testing::Values(
        BodyCase{"plain", "m", "U", std::nullopt, std::nullopt, std::nullopt,
                 R"({"model":"m","messages":[{"role":"system","content":[{"type":"text","text":"S"}]},{"role":"user","content":[{"type":"text","text":"U"}]}]})"},
        BodyCase{"thinking false", "m", "U", std::nullopt, false, std::nullopt,
                 R"({"model":"m","messages":[{"role":"system","content":[{"type":"text","text":"S"}]},{"role":"user","content":[{"type":"text","text":"U"}]}],"options":{"thinking":false}})"},
        BodyCase{"other format, no thinking", "m", " U ", std::string("xml"), std::nullopt, std::nullopt,
                 R"({"model":"m","messages":[{"role":"system","content":[{"type":"text","text":"S"}]},{"role":"user","content":[{"type":"text","text":" U "}]}]})"},
        BodyCase{"other format, thinking", "m", "U", std::string("xml"), true, std::nullopt,
                 R"({"model":"m","messages":[{"role":"system","content":[{"type":"text","text":"S"}]},{"role":"user","content":[{"type":"text","text":"U"}]}],"thinking":true,"enable_thinking":true,"options":{"format":"xml","thinking":true}})"},
        BodyCase{"json, empty prompt", "m", "", std::string("json"), std::nullopt, std::nullopt,
                 "{\"model\":\"m\",\"messages\":[{\"role\":\"system\",\"content\":[{\"type\":\"text\",\"text\":\"S\"}]},"
                 "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"请以 JSON 格式输出。\\n\\n\"}]}],"
                 "\"format\":\"json\",\"response_format\":{\"type\":\"json_object\"},\"options\":{\"format\":\"json\"}}"},
        BodyCase{"omni thinking", "qwen3.8-omni-flash", "U", std::nullopt, true, std::nullopt,
                 R"({"model":"qwen3.8-omni-flash","messages":[{"role":"system","content":[{"type":"text","text":"S"}]},{"role":"user","content":[{"type":"text","text":"U"}]}],"thinking":true,"enable_thinking":true,"thinking_budget":1024,"options":{"thinking":true}})"},
        BodyCase{"haiku thinking", "claude-haiku-5.5", "U", std::nullopt, true, std::nullopt,
                 R"({"model":"claude-haiku-5.5","messages":[{"role":"system","content":[{"type":"text","text":"S"}]},{"role":"user","content":[{"type":"text","text":"U"}]}],"thinking":true,"enable_thinking":true,"thinking_budget":1024,"options":{"thinking":true},"reasoning_effort":"low"})"},
        BodyCase{"blank user, audio", "m", "  ", std::nullopt, std::nullopt, std::string(" A "),
                 R"({"model":"m","messages":[{"role":"system","content":[{"type":"text","text":"S"}]}]})"},
        BodyCase{"audio first", "m", "U", std::nullopt, std::nullopt, std::string(" A "),
                 R"({"model":"m","messages":[{"role":"system","content":[{"type":"text","text":"S"}]},{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"A"}},{"type":"text","text":"U"}]}]})"}));

// ---- endpoint candidates ----------------------------------------------------

TEST(LlmEndpoints, CandidatesFollowTheAddressForm) {
  using V = std::vector<std::string>;
  // The path part "/api/llm/" is rewritten first, so both candidates carry "/api/zebone-llm/". The
  // list order is the order of trying.
  EXPECT_EQ(build_llm_endpoint_candidates("https://a.example/api/llm/v1"),
            (V{"https://a.example/api/zebone-llm/v1", "https://a.example/api/zebone-llm/v1/chat/completions"}));
  // Outer spaces go, but the first candidate keeps its closing slash; the second is built without
  // it, which avoids "/v1//chat".
  EXPECT_EQ(build_llm_endpoint_candidates(" https://a.example/v1/ "),
            (V{"https://a.example/v1/", "https://a.example/v1/chat/completions"}));
  // An address that already names the chat path has no second candidate, even with a slash at its
  // end.
  EXPECT_EQ(build_llm_endpoint_candidates("https://a.example/v1/chat/completions/"),
            (V{"https://a.example/v1/chat/completions/"}));
  EXPECT_EQ(build_llm_endpoint_candidates("https://a.example/v1/responses"), (V{"https://a.example/v1/responses"}));
  // A blank address gives one empty candidate, not an empty list.
  EXPECT_EQ(build_llm_endpoint_candidates("   "), (V{""}));
}

// ---- reply shapes and usage -------------------------------------------------

struct ShapeCase {
  const char* reply;
  // nullopt means that no text was found, while "" is a text that was found and is empty; callers
  // can tell the two apart.
  std::optional<std::string> content;
};

class ReplyShapeTable : public testing::TestWithParam<ShapeCase> {};

TEST_P(ReplyShapeTable, ReadsTheReplyText) {
  auto v = nlohmann::json::parse(GetParam().reply);
  EXPECT_EQ(extract_content_from_response(v), GetParam().content) << GetParam().reply;
}

// The rows fix the search order and the joining. An empty content string is accepted at once, but
// an empty content array lets the search go on to choices[0].text. Parts are joined by a line
// break, with empty texts and non-objects left out, so "x", "", "y", 3 gives "x\ny". When the top
// level has nothing, data is searched and then result. A part's text may sit under text, content
// or value.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ReplyShapeTable,
    testing::Values(
        ShapeCase{R"({"choices":[{"message":{"content":"a"}}]})", "a"},
        ShapeCase{R"({"choices":[{"message":{"content":""}}]})", ""},
        ShapeCase{R"({"choices":[{"message":{"content":[]}, "text":"t"}]})", "t"},
        ShapeCase{R"({"choices":[{"text":"t"}]})", "t"}, ShapeCase{R"({"output_text":"o"})", "o"},
        ShapeCase{R"({"output":[{"content":[{"type":"output_text","text":"x"}]},{"text":""},{"text":"y"},3]})", "x\ny"},
        ShapeCase{R"({"data":{"choices":[{"message":{"content":[{"text":"a"},{"text":""},{"content":"b"},4]}}]}})",
                  "a\nb"},
        ShapeCase{R"({"data":{},"result":{"output_text":"r"}})", "r"}, ShapeCase{R"({"output":[]})", std::nullopt},
        ShapeCase{R"([1,2])", std::nullopt}, ShapeCase{R"({"choices":[]})", std::nullopt},
        ShapeCase{R"({"choices":[{"message":{"content":[{"value":"v"}]}}]})", "v"}));

// Counts may come as numbers or as digit strings; whatever cannot be read as an unsigned 32-bit
// integer is treated as unusable.
TEST(LlmUsage, CountsFromTheFirstUsableKey) {
  static constexpr std::string_view kPrompt[] = {"prompt_tokens", "input_tokens"};
  static constexpr std::string_view kCompletion[] = {"completion_tokens", "output_tokens"};
  auto v = nlohmann::json::parse(R"({"usage":{"total_tokens":"42","prompt_tokens":12.0,"input_tokens":10}})");
  EXPECT_EQ(extract_total_tokens(v), 42u);
  // 12.0 is a floating-point number in JSON and is passed over, so the next key in the list
  // supplies 10.
  EXPECT_EQ(extract_usage_tokens(v, kPrompt), 10u);
  EXPECT_EQ(extract_usage_tokens(v, kCompletion), 0u);
  struct Row {
    const char* reply;
    std::uint32_t total;
  };
  // Limits first: 4294967295 is the largest 32-bit value, and one more gives 0 instead of wrapping
  // round. Then the nesting: a zero in the top-level usage ends the search, so the 9 under data is
  // ignored, but a zero under data still lets result supply 5. With counts in both, data wins over
  // result, and the search goes down through repeated result objects.
  for (const Row& r : {Row{R"({"usage":{"total_tokens":"+7"}})", 7}, Row{R"({"usage":{"total_tokens":"-7"}})", 0},
                       Row{R"({"usage":{"total_tokens":"4294967296"}})", 0},
                       Row{R"({"usage":{"total_tokens":4294967295}})", 4294967295u},
                       Row{R"({"usage":{"total_tokens":-1}})", 0}, Row{R"({"usage":{"total_tokens":""}})", 0},
                       Row{R"({"usage":{"total_tokens":0},"data":{"usage":{"total_tokens":9}}})", 0},
                       Row{R"({"data":{"usage":{"total_tokens":0}},"result":{"usage":{"total_tokens":5}}})", 5},
                       Row{R"({"data":{"usage":{"total_tokens":3}},"result":{"usage":{"total_tokens":5}}})", 3},
                       Row{R"({"result":{"result":{"usage":{"total_tokens":"11"}}}})", 11}}) {
    EXPECT_EQ(extract_total_tokens(nlohmann::json::parse(r.reply)), r.total) << r.reply;
  }
}

// ---- calls against a loopback server ----------------------------------------

LlmRequest request_to(const std::string& url) {
  LlmRequest r;
  r.api_url = url;
  r.model = "m";
  r.system_prompt = "S";
  r.user_prompt = "U";
  return r;
}

// Two 503 replies use up both tries of the first address, and the third request goes to the
// derived one. Its body must equal the first, since the fallback changes just the address.
TEST(LlmCall, RetriesOnceThenFallsBackToTheCompatibleAddress) {
  TestHttpServer server;
  server.script({json_reply(503, "busy"), json_reply(503, "still busy"), json_reply(200, kOkReply)});
  auto r = run_llm_with_audio(request_to(server.base() + "/v1"), quick_limits());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, "hello");
  EXPECT_EQ(r->total_tokens, 7u);
  EXPECT_EQ(r->prompt_tokens, 5u);
  EXPECT_EQ(r->completion_tokens, 2u);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].target, "/v1");
  EXPECT_EQ(got[1].target, "/v1");
  EXPECT_EQ(got[2].target, "/v1/chat/completions");
  EXPECT_EQ(got[0].body, got[2].body);
  EXPECT_EQ(got[0].header("content-type"), "application/json");
}

// Shows which failures are worth another try. A status outside 2xx is tried twice at each of two
// addresses, which makes 4 requests; a 2xx reply that cannot be used fails at once after 1.
TEST(LlmCall, FailureTextsAndHowOftenEachIsTried) {
  struct Row {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::optional<std::string> format;
    // The number of requests the server must have seen, counted over both candidate addresses.
    std::size_t requests;
    std::string error_start;
  };
  ScriptedReply not_json = json_reply(200, "<html>");
  // The fenced reply holds an object that breaks off after "a":, so it stays invalid even without
  // the fence. The redirect points to another port, and following it would change both the error
  // text and the count of 4.
  std::vector<Row> rows = {
      {"status every time", {json_reply(500, "boom")}, std::nullopt, 4,
       "LLM API failed with status 500 Internal Server Error: boom"},
      {"a 2xx that is not JSON", {not_json}, std::nullopt, 1, "Failed to parse LLM API response: "},
      {"no text", {json_reply(200, R"({"choices":[]})")}, std::nullopt, 1,
       "AI processing failed: no content could be read from the reply. Response body: {\"choices\":[]}"},
      {"json asked, text not JSON", {json_reply(200, R"({"output_text":"```json\n{\"a\":\n```"})")}, std::string("json"),
       1, "The AI reply is not valid JSON: "},
      {"json asked, empty text", {json_reply(200, R"({"choices":[{"message":{"content":""}}]})")}, std::string("json"),
       1, "The AI reply is not valid JSON: "},
      {"a redirect is not followed", {ScriptedReply{302, "", "text/plain", {{"Location", "http://127.0.0.1:1/x"}}}},
       std::nullopt, 4, "LLM API failed with status 302 Found: "},
  };
  for (Row& row : rows) {
    // A new server for each row starts the request count at zero; its fallback repeats the same
    // reply for every try.
    TestHttpServer server;
    server.set_fallback(row.replies.back());
    LlmRequest req = request_to(server.base() + "/v1");
    req.format = row.format;
    auto r = run_llm_with_audio(req, quick_limits());
    ASSERT_FALSE(r.ok()) << row.name;
    EXPECT_TRUE(r.error().starts_with(row.error_start)) << row.name << ": " << r.error();
    EXPECT_EQ(server.requests().size(), row.requests) << row.name;
  }
}

// Asking for JSON checks the text but does not rewrite it: the outer spaces and the space after
// the colon survive.
TEST(LlmCall, JsonContentIsReturnedUnchanged) {
  TestHttpServer server;
  server.set_fallback(json_reply(200, R"({"choices":[{"message":{"content":" {\"a\": 1} "}}]})"));
  LlmRequest req = request_to(server.base() + "/v1/chat/completions");
  req.format = "json";
  auto r = run_llm_with_audio(req, quick_limits());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, " {\"a\": 1} ");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(LlmCall, TimeOutsAndThenAStatusLeaveTheLastError) {
  TestHttpServer server;
  ScriptedReply stall;
  stall.stall = true;
  // Both tries at "/v1" time out, the scripted 503 answers the first try at the second address,
  // and the fallback answers the last. The error reported is that of the last try, not the first.
  server.script({stall, stall, json_reply(503, "later")});
  server.set_fallback(json_reply(503, "later"));
  LlmCallLimits limits = quick_limits();
  // Short, because each stalled try waits for the full time; the server never answers those.
  limits.request_timeout = std::chrono::milliseconds(300);
  auto r = run_llm_with_audio(request_to(server.base() + "/v1"), limits);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "LLM API failed with status 503 Service Unavailable: later");
  EXPECT_EQ(server.requests().size(), 4u);

  // The full chat address leaves one candidate, so this part waits for two time-outs and not four.
  TestHttpServer silent;
  silent.set_fallback(stall);
  auto t = run_llm_with_audio(request_to(silent.base() + "/v1/chat/completions"), limits);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().starts_with("Failed to call LLM API: ")) << t.error();
  // The missing first letter lets the check match "Timed out" as well as "timed out".
  EXPECT_NE(t.error().find("imed out"), std::string::npos) << t.error();
}

TEST(LlmCall, AnOversizedBodyStopsAtTheCap) {
  TestHttpServer server;
  ScriptedReply big;
  // 4 MiB against a cap of 65536 bytes, so the limit is passed long before the body ends.
  big.body_bytes = 4u << 20;
  server.set_fallback(big);
  LlmCallLimits limits = quick_limits();
  limits.max_body_bytes = 64 * 1024;
  auto r = run_llm_with_audio(request_to(server.base() + "/v1/chat/completions"), limits);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Failed to read LLM API response body: ")) << r.error();
  EXPECT_NE(r.error().find("larger than 65536 bytes"), std::string::npos) << r.error();

  // A failed status with an oversized body reads as "Unknown error".
  ScriptedReply big_error = big;
  big_error.status = 500;
  // Replaces the fallback on the running server; requests from here on get status 500. The status
  // stays the main message, and the failure to read the body just costs its text.
  server.set_fallback(big_error);
  auto e = run_llm_with_audio(request_to(server.base() + "/v1/chat/completions"), limits);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "LLM API failed with status 500 Internal Server Error: Unknown error");
}

// Two servers stand for the two kinds of target. The account token may go to the one named by
// PUBLIC_API_BASE_URL, and must be dropped without an error for the other, whether or not a user
// key is present.
TEST(LlmCall, TheAccountTokenGoesOnlyToTheService) {
  TestHttpServer service;
  TestHttpServer other;
  service.set_fallback(json_reply(200, kOkReply));
  other.set_fallback(json_reply(200, kOkReply));
  // The closing slash is added on purpose: the comparison with the request's address must work
  // with it too.
  testkit::ScopedEnv base("PUBLIC_API_BASE_URL", (service.base() + "/").c_str());

  LlmRequest to_other = request_to(other.base() + "/v1/chat/completions");
  to_other.auth_token = " account-token ";
  ASSERT_TRUE(run_llm_with_audio(to_other, quick_limits()).ok());
  to_other.api_key = "sk-user";
  ASSERT_TRUE(run_llm_with_audio(to_other, quick_limits()).ok());
  auto seen = other.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].has_header("authorization"));
  EXPECT_FALSE(seen[0].has_header("x-api-token"));
  EXPECT_EQ(seen[1].header("authorization"), "Bearer sk-user");
  EXPECT_FALSE(seen[1].has_header("x-api-token"));
  // The token must not slip into the body either, where the header checks would miss it.
  for (const auto& s : seen) EXPECT_EQ(s.body.find("account-token"), std::string::npos);

  // The service accepts the token in two headers. When the user also has a key, the key takes over
  // Authorization and the token stays in x-api-token; the spaces around both are trimmed.
  LlmRequest to_service = request_to(service.base() + "/api/llm/v1");
  to_service.auth_token = " account-token ";
  ASSERT_TRUE(run_llm_with_audio(to_service, quick_limits()).ok());
  to_service.api_key = " sk-user ";
  ASSERT_TRUE(run_llm_with_audio(to_service, quick_limits()).ok());
  auto got = service.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/api/zebone-llm/v1");
  EXPECT_EQ(got[0].header("authorization"), "Bearer account-token");
  EXPECT_EQ(got[0].header("x-api-token"), "account-token");
  EXPECT_EQ(got[1].header("authorization"), "Bearer sk-user");
  EXPECT_EQ(got[1].header("x-api-token"), "account-token");

  // Nothing at all: no credential headers.
  LlmRequest bare = request_to(other.base() + "/v1/chat/completions");
  // A token of blanks counts as no token.
  bare.auth_token = "  ";
  ASSERT_TRUE(run_llm_with_audio(bare, quick_limits()).ok());
  EXPECT_FALSE(other.requests().back().has_header("authorization"));
}

// Covers two paths that could quote the server's text: a failed status, where the key becomes
// "***" and the rest stays readable, and a reply that does not parse, where the parser's message
// may contain it.
TEST(LlmCall, AnEchoedKeyNeverReachesTheErrorText) {
  TestHttpServer server;
  server.set_fallback(json_reply(401, "bad credentials: Bearer sk-echoed-key"));
  LlmRequest r = request_to(server.base() + "/v1/chat/completions");
  r.api_key = "sk-echoed-key";
  auto failed = run_llm_with_audio(r, quick_limits());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "LLM API failed with status 401 Unauthorized: bad credentials: Bearer ***");
  server.set_fallback(json_reply(200, "echo sk-echoed-key"));
  auto unparsed = run_llm_with_audio(r, quick_limits());
  ASSERT_FALSE(unparsed.ok());
  EXPECT_EQ(unparsed.error().find("sk-echoed-key"), std::string::npos) << unparsed.error();
}

// A reply of 10 MiB that is not JSON, or JSON without content, becomes an
// error of a few KB with the key blanked, not a copy of the body.
TEST(LlmCall, AHugeReplyThatDoesNotReadIsCutInTheError) {
  TestHttpServer server;
  ScriptedReply huge;
  huge.status = 200;
  huge.content_type = "text/plain";
  // 10 MiB is below the default size cap, as the error expected here comes from parsing and not
  // from reading the body.
  huge.body_bytes = 10u << 20;
  server.set_fallback(huge);
  LlmRequest r = request_to(server.base() + "/v1/chat/completions");
  r.api_key = "sk-echoed-key";
  LlmCallLimits patient = quick_limits();
  patient.request_timeout = std::chrono::seconds(60);
  auto unparsed = run_llm_with_audio(r, patient);
  ASSERT_FALSE(unparsed.ok());
  EXPECT_LT(unparsed.error().size(), 5000u);
  EXPECT_EQ(unparsed.error().rfind("Failed to parse LLM API response: ", 0), 0u) << unparsed.error().substr(0, 200);
  // This one is valid JSON with no choices, so it takes the other error path, the one that quotes
  // the response body.
  server.set_fallback(json_reply(200, R"({"choices":[],"echo":")" + std::string(1u << 20, 'k') + R"( sk-echoed-key"})"));
  auto empty = run_llm_with_audio(r, patient);
  ASSERT_FALSE(empty.ok());
  EXPECT_LT(empty.error().size(), 5000u);
  EXPECT_EQ(empty.error().find("sk-echoed-key"), std::string::npos);
}

// The ".invalid" ending is reserved and never resolves, so this exact text shows that the refusal
// comes before any connection. It names the scheme and host but not the path.
TEST(LlmCall, AKeyTravelsOnlyOverHttpsOrToThisComputer) {
  LlmRequest r = request_to("http://llm.example.invalid/v1");
  r.api_key = "sk-user";
  auto refused = run_llm_with_audio(r, quick_limits());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "LLM endpoint http://llm.example.invalid must use https to carry an API key");
}

TEST(LlmCall, HttpsWithTheTestAuthorityAndNotWithout) {
  testkit::TempDir tmp;
  auto certs = testkit::make_test_certificates(tmp.path());
  TestHttpServer server(&certs);
  server.set_fallback(json_reply(200, kOkReply));
  LlmRequest r = request_to(server.base() + "/v1/chat/completions");
  r.api_key = "sk-user";
  // The trust file is a setting of the whole process. It is cleared right after the call and
  // before the ASSERT, which could leave the test early and let later tests trust this authority.
  servers::set_tls_trust_file(certs.ca_file);
  auto trusted = run_llm_with_audio(r, quick_limits());
  servers::set_tls_trust_file({});
  ASSERT_TRUE(trusted.ok()) << trusted.error();
  EXPECT_EQ(trusted->content, "hello");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer sk-user");

  // The system's store does not know the test authority: no request is made.
  auto untrusted = run_llm_with_audio(r, quick_limits());
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(untrusted.error().starts_with("Failed to call LLM API: ")) << untrusted.error();
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace brelvo::llm
