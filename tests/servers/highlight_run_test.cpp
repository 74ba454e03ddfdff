// Highlight detection's run against a loopback LLM endpoint that fails
// slowly: when one chunk's reply ends the run, the calls of the chunks still
// under way stop with it, and nothing reaches the endpoint afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/ai_review/identify_highlights.hpp"
#include "test_http_server.hpp"

namespace brelvo::ai_identify_highlights {
namespace {

using namespace std::chrono_literals;

TEST(HighlightRun, TheCallsStopWhenTheRunAnswers) {
  testkit::TestHttpServer llm;
  llm.script({testkit::json_reply(200, R"({"choices":[{"message":{"content":"no JSON here"}}]})")});
  testkit::ScriptedReply slow_failure = testkit::json_reply(500, R"({"error":"busy"})");
  slow_failure.delay = 300ms;
  llm.set_fallback(slow_failure);

  // 200 segments: four chunks of 50, three of them called at once.
  IdentifyHighlightsRequest rq;
  for (int i = 0; i < 200; ++i) {
    identify_highlight_segments::HighlightSegment s;
    s.id = i + 1;
    s.start = i;
    s.end = i + 1;
    s.text = "Segment number " + std::to_string(i) + ".";
    rq.segments.push_back(s);
  }
  rq.endpoint = llm.base() + "/v1";
  rq.model = "m";
  rq.use_custom_llm_endpoint = true;
  rq.locale = "en";

  auto result = identify_highlights(rq);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("not valid JSON"), std::string::npos) << result.error();
  const std::size_t sent = llm.requests().size();
  EXPECT_GE(sent, 1u);
  // Longer than a retry's wait (2 s) and an attempt: a call still going
  // would have sent its next attempt by then.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(llm.requests().size(), sent);
}

}  // namespace
}  // namespace brelvo::ai_identify_highlights
