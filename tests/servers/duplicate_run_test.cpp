// Duplicate-take detection's run against a loopback LLM endpoint that fails
// slowly: when the run answers (timed out, or one chunk's reply unusable),
// the calls of its other chunks stop with it, and nothing reaches the
// endpoint afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/ai_review/identify_duplicates.hpp"
#include "test_http_server.hpp"
#include "testkit/log_capture.hpp"

namespace brelvo::ai_identify_duplicates {
namespace {

using namespace std::chrono_literals;

// 150 short sentences: four chunks, three of them called at once.
IdentifyDuplicateSegmentsRequest dup_run_request(const std::string& endpoint) {
  IdentifyDuplicateSegmentsRequest rq;
  for (int i = 0; i < 150; ++i) rq.segments.push_back({"Sentence number " + std::to_string(i) + ".", {}, {}});
  rq.endpoint = endpoint;
  rq.model = "m";
  rq.use_custom_llm_endpoint = true;
  rq.locale = "en";
  return rq;
}

TEST(DuplicateRun, TheCallsStopWhenTheRunAnswers) {
  testkit::ScriptedReply slow_failure = testkit::json_reply(500, R"({"error":"busy"})");
  slow_failure.delay = 300ms;
  const std::string not_json = R"({"choices":[{"message":{"content":"no JSON here"}}]})";
  struct Case {
    const char* what;
    std::vector<testkit::ScriptedReply> script;  // before the slow failures
    std::chrono::milliseconds chunk_timeout;
    std::string answer;  // a pattern of the run's error
  };
  const Case cases[] = {
      {"every chunk runs out of its time", {}, 1000ms, "chunk timed out"},
      {"one chunk's reply is unusable", {testkit::json_reply(200, not_json)}, 120000ms, "not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TestHttpServer llm;
    llm.script(c.script);
    llm.set_fallback(slow_failure);
    DuplicateRunLimits limits;
    limits.chunk_timeout = c.chunk_timeout;
    auto result = run_duplicate_detection(dup_run_request(llm.base() + "/v1"), {}, limits);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(std::regex_search(result.error(), std::regex(c.answer))) << result.error();
    // Longer than a retry's wait (2 s) and an attempt: a call still going
    // would have sent its next attempt by then.
    const std::size_t sent = llm.requests().size();
    EXPECT_GE(sent, 1u);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(llm.requests().size(), sent);
  }
}

// What each chunk sends is logged, one item per sentence with its place in
// the chunk, its ids, its length and its text cut to 120 characters.
TEST(DuplicateRun, EachChunkLogsItsSentences) {
  testkit::TestHttpServer llm;
  llm.set_fallback(testkit::json_reply(200, R"({"choices":[{"message":{"content":"{\"deletions\":[]}"}}]})"));
  IdentifyDuplicateSegmentsRequest rq = dup_run_request(llm.base() + "/v1");
  const std::string long_take(130, 'a');
  rq.segments = {{"First take.", {}, {}}, {long_take, {}, {}}};
  testkit::LogCapture logs;
  auto result = run_duplicate_detection(rq, {}, {});
  ASSERT_TRUE(result.ok()) << result.error();
  const auto lines = logs.containing("AI duplicate detection chunk input: ");
  ASSERT_EQ(lines.size(), 1u);
  const std::string want = "AI duplicate detection chunk input: chunk_len=2 model=m endpoint=" + llm.base() +
                           "/v1 chunk_items=[#0 id=0 original_index=0 chars=11 text=First take., #1 id=1 "
                           "original_index=1 chars=130 text=" + std::string(120, 'a') + "...]";
  EXPECT_NE(lines[0].find(" DEBUG "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
}

// The ranges a chunk keeps are logged one by one, as the front end gets
// them: segment position, UTF-16 offsets and the deleted text.
TEST(DuplicateRun, EachChunkLogsItsRanges) {
  testkit::TestHttpServer llm;
  llm.set_fallback(testkit::json_reply(200, R"({"choices":[{"message":{"content":"{\"deletions\":[]}"}}]})"));
  struct Case {
    const char* what;
    std::vector<std::string> segments;
    std::string ranges;
  };
  const Case cases[] = {
      {"nothing to cut", {"First take."}, "ranges=[]"},
      {"a phrase said twice in a row",
       {"First take.", "V7版本V7版本很好用"},
       R"(ranges=[AiDuplicateTextRange { sentence_index: 1, start_offset: 0, end_offset: 4, text: "V7版本" }])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IdentifyDuplicateSegmentsRequest rq = dup_run_request(llm.base() + "/v1");
    rq.segments.clear();
    for (const auto& t : c.segments) rq.segments.push_back({t, {}, {}});
    testkit::LogCapture logs;
    auto result = run_duplicate_detection(rq, {}, {});
    ASSERT_TRUE(result.ok()) << result.error();
    const auto lines = logs.containing("AI duplicate detection parsed ranges: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" DEBUG "), std::string::npos) << lines[0];
    const std::string want = "AI duplicate detection parsed ranges: chunk_len=" + std::to_string(c.segments.size()) +
                             " " + c.ranges;
    EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace brelvo::ai_identify_duplicates
