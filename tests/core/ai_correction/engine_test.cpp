// The correction engine's reply reading, edit application and word
// re-alignment, as tables of cases.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "common/text.hpp"
#include "common/thread_start.hpp"
#include "core/ai_correction/ai_correction.hpp"
#include "locales/locales.hpp"
#include "test_http_server.hpp"
#include "testkit/callback_throws.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::ai_correction {
namespace {

SubtitleSegment seg(std::uint64_t id, std::string text, std::vector<std::string> words = {}) {
  SubtitleSegment s;
  s.id = id;
  s.text = std::move(text);
  double t = 0;
  for (auto& w : words) {
    WordLevel wl;
    wl.text = w;
    wl.word = w;
    wl.start = t;
    wl.end = t + 0.1;
    t += 0.1;
    s.words.push_back(wl);
  }
  return s;
}

std::string describe(const Result<std::vector<std::vector<WordCorrection>>>& r) {
  if (!r) return "error: " + r.error();
  std::string out;
  for (std::size_t k = 0; k < r->size(); ++k) {
    for (const auto& c : (*r)[k]) {
      out += std::to_string(k) + ":[" + std::to_string(c.start) + "," + std::to_string(c.end) + ")" + c.wrong + ">" +
             c.correct + " ";
    }
  }
  return out.empty() ? "none" : out;
}

TEST(AiCorrectionEngine, ReplyReadingTable) {
  locales::set_current_locale("en");
  const std::vector<SubtitleSegment> batch = {seg(7, "abab"), seg(8, "aaa xyz"), seg(9, "用酷打跑wisper模型"),
                                              seg(10, "0123456789")};
  const std::string rejected = "error: " + locales::message("ai_correction.result_rejected");
  struct Case {
    const char* name;
    std::string reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"fenced json, empty list", "```json\n{\"corrections\":[]}\n```", "none"},
      {"bare fence is not json", "```\n{\"corrections\":[]}\n```", ""},
      {"not an object", "[1,2]", ""},
      {"ambiguous match is skipped", R"({"corrections":[{"segment_id":7,"wrong":"ab","correct":"x"}]})", rejected},
      {"overlapping occurrences count", R"({"corrections":[{"segment_id":8,"wrong":"aa","correct":"b"}]})", rejected},
      {"whole text matches once", R"({"corrections":[{"segment_id":7,"wrong":"abab","correct":"ABAB"}]})",
       "0:[0,4)abab>ABAB "},
      {"unknown ids only", R"({"corrections":[{"segment_id":70,"wrong":"a","correct":"b"},[71,"a","b"]]})", rejected},
      {"unknown id beside a valid one",
       R"({"corrections":[{"segment_id":70,"wrong":"a","correct":"b"},{"segment_id":8,"wrong":"xyz","correct":"XYZ"}]})",
       "1:[4,7)xyz>XYZ "},
      {"array form, CJK offsets in characters", R"({"corrections":[[9,"酷打","CUDA"],[9,"wisper","Whisper"]]})",
       "2:[1,3)酷打>CUDA 2:[4,10)wisper>Whisper "},
      {"overlap skipped, touching kept",
       R"({"corrections":[{"segment_id":10,"wrong":"23","correct":"x"},{"segment_id":10,"wrong":"34","correct":"y"},)"
       R"({"segment_id":10,"wrong":"45","correct":"z"}]})",
       "3:[2,4)23>x 3:[4,6)45>z "},
      {"blank correct skipped, padded kept",
       R"({"corrections":[{"segment_id":10,"wrong":"0","correct":"  "},{"segment_id":10,"wrong":"9","correct":" n "}]})",
       "3:[9,10)9> n  "},
      {"string id, negative id, fraction do not read",
       R"({"corrections":[{"segment_id":"8","wrong":"xyz","correct":"X"},{"segment_id":-8,"wrong":"xyz","correct":"X"},)"
       R"({"segment_id":8.5,"wrong":"xyz","correct":"X"}]})",
       rejected},
      {"wrong longer than the text", R"({"corrections":[{"segment_id":7,"wrong":"ababab","correct":"x"}]})", rejected},
      {"unchanged edit skipped", R"({"corrections":[{"segment_id":8,"wrong":"xyz","correct":"xyz"}]})", rejected},
      {"sorted by start", R"({"corrections":[[10,"78","x"],[10,"01","y"]]})", "3:[0,2)01>y 3:[7,9)78>x "},
  };
  for (const auto& c : cases) {
    auto r = parse_correction_batch(c.reply, batch);
    if (c.expected.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().starts_with("Invalid correction result JSON: ")) << c.name << ": " << r.error();
    } else {
      EXPECT_EQ(describe(r), c.expected) << c.name;
    }
  }
}

TEST(AiCorrectionEngine, EditsApplyFromTheLastOne) {
  const std::vector<WordCorrection> edits = {{"01", "AB", 0, 2}, {"56", "xyz", 5, 7}};
  EXPECT_EQ(apply_word_corrections_to_text("0123456789", edits), "AB234xyz789");
  EXPECT_EQ(apply_word_corrections_to_text("用酷打跑", {{"酷打", "CUDA", 1, 3}}), "用CUDA跑");
}

TEST(AiCorrectionEngine, BoundaryAlignmentExample) {
  EXPECT_EQ(align_char_boundaries(U"ABCD", U"AXCD"), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(align_char_boundaries(U"", U"abc"), (std::vector<std::size_t>{3}));
}

TEST(AiCorrectionEngine, WordTextsFollowTheNewTextTable) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string old_text;
    std::string new_text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"CJK word replaced", {"新版", "修复"}, "新版修复", "新版修正", {"新版", "修正"}},
      {"mixed CJK and Latin, longer and shorter",
       {"用", "酷打", "跑", "wisper", "模型"},
       "用酷打跑wisper模型",
       "用CUDA跑Whisper模型",
       {"用", "CUDA", "跑", "Whisper", "模型"}},
      {"Latin word shrinks", {"the", "GPPU", "runs"}, "theGPPUruns", "theGPUruns", {"the", "GPU", "runs"}},
      {"unchanged text keeps words", {"a", "b"}, "ab", "ab", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SubtitleSegment s = seg(1, c.new_text, c.words);
    SubtitleSegment out = sync_word_texts(s);
    std::vector<std::string> got;
    for (const auto& w : out.words) got.push_back(w.get_text());
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(out.words[0].start, s.words[0].start) << c.name;
  }
  // A word with neither text nor word counts no characters and gets "".
  SubtitleSegment s = seg(1, "AXCD", {"AB", "CD"});
  s.words.insert(s.words.begin() + 1, WordLevel{});
  s = sync_word_texts(s);
  EXPECT_EQ(s.words[0].get_text(), "AX");
  EXPECT_EQ(s.words[1].get_text(), "");
  EXPECT_EQ(s.words[2].get_text(), "CD");
}

// A whole run against a loopback endpoint: batches and progress in
// completion order, and the cancel flag set after the first batch stops the
// run with "Operation cancelled" before every batch was sent.
// A run of `count` one-line segments against the user's own endpoint.
CorrectionRequest loopback_request(const testkit::TestHttpServer& llm, std::uint64_t count) {
  CorrectionRequest r;
  for (std::uint64_t k = 1; k <= count; ++k) r.segments.push_back(seg(k, "line " + std::to_string(k)));
  r.base_url = llm.base() + "/v1";
  r.api_key = "sk-1";
  r.model = "tiny";
  r.custom_supplier = true;
  return r;
}

TEST(AiCorrectionEngine, RunsBatchesAndStopsWhenCancelled) {
  locales::set_current_locale("en");
  testkit::TestHttpServer llm;
  llm.set_fallback(testkit::json_reply(
      200, R"({"choices":[{"message":{"content":"{\"corrections\":[]}"}}],"usage":{"prompt_tokens":4,"completion_tokens":1}})"));
  CorrectionRequest r = loopback_request(llm, 61);
  std::vector<float> percents;
  r.progress = [&](std::uint64_t, std::uint64_t total, float p) {
    EXPECT_EQ(total, 3u);
    percents.push_back(p);
  };
  auto out = correct_subtitles(r);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->calls, 3u);
  EXPECT_EQ(out->input_tokens, 12u);
  EXPECT_EQ(out->output_tokens, 3u);
  EXPECT_EQ(out->changed, 0u);
  ASSERT_EQ(percents.size(), 3u);
  EXPECT_NEAR(percents[0], 100.0f / 3, 1e-3);
  EXPECT_NEAR(percents[1], 200.0f / 3, 1e-3);
  EXPECT_EQ(percents[2], 100.0f);

  // Replies slow enough that the cancel is seen before the workers could
  // have sent every batch (three at a time).
  testkit::TestHttpServer slow;
  testkit::ScriptedReply late = testkit::json_reply(200, R"({"choices":[{"message":{"content":"{\"corrections\":[]}"}}]})");
  late.delay = std::chrono::milliseconds(200);
  slow.set_fallback(late);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  CorrectionRequest c = r;
  c.base_url = slow.base() + "/v1";
  c.segments.clear();
  for (std::uint64_t k = 1; k <= 300; ++k) c.segments.push_back(seg(k, "line " + std::to_string(k)));
  c.cancel = cancel;
  c.progress = [&](std::uint64_t, std::uint64_t, float) { cancel->store(true); };
  auto stopped = correct_subtitles(c);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Operation cancelled");
  EXPECT_LT(slow.requests().size(), 10u);

  CorrectionRequest none = r;
  none.segments.clear();
  auto empty = correct_subtitles(none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "The current file has no subtitles");
}

// A batch that fails ends the run at once: the calls of the batches still in
// flight are cancelled, not retried against the endpoint until they give up.
TEST(AiCorrectionEngine, AFailedBatchStopsTheCallsInFlight) {
  locales::set_current_locale("en");
  testkit::TestHttpServer llm;
  llm.script({testkit::json_reply(200, R"({"choices":[{"message":{"content":"no JSON here"}}]})")});
  testkit::ScriptedReply slow_failure = testkit::json_reply(500, R"({"error":"busy"})");
  slow_failure.delay = std::chrono::milliseconds(300);
  llm.set_fallback(slow_failure);
  // Three batches, all in flight at once.
  auto out = correct_subtitles(loopback_request(llm, 90));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("not valid JSON"), std::string::npos) << out.error();
  // One request per batch at most: the two others' first attempts, and no
  // retry or second endpoint form after the failure.
  EXPECT_LE(llm.requests().size(), 3u);
}

// A progress callback that throws while other batches are in flight stops
// the run (no further batch starts) and its exception reaches the caller
// once every worker is joined: it never ends the process.
TEST(AiCorrectionEngine, AProgressCallbackThatThrowsStopsTheRunAndReachesTheCaller) {
  locales::set_current_locale("en");
  for (const testkit::CallbackThrow& c : testkit::callback_throws("the progress broke")) {
    SCOPED_TRACE(c.name);
    testkit::TestHttpServer llm;
    testkit::ScriptedReply late = testkit::json_reply(200, R"({"choices":[{"message":{"content":"{\"corrections\":[]}"}}]})");
    late.delay = std::chrono::milliseconds(200);
    llm.set_fallback(late);
    CorrectionRequest r = loopback_request(llm, 300);
    int calls = 0;
    r.progress = [&](std::uint64_t, std::uint64_t, float) {
      ++calls;
      c.raise();
    };
    try {
      (void)correct_subtitles(r);
      ADD_FAILURE() << "the callback's exception was lost";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.what);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_LT(llm.requests().size(), 10u);
  }
}

// A worker that cannot be started (no thread, or no memory for one) after
// the first leaves the batches to the workers that did start, and the run
// still answers every batch; when not even the first starts, the failure
// reaches the caller with nothing left running.
TEST(AiCorrectionEngine, AWorkerThatCannotStartLeavesTheBatchesToTheOthers) {
  locales::set_current_locale("en");
  struct Case {
    const char* name;
    int fail_from;  // the first start that throws, counted from 1; every later one throws too
    bool bad_alloc;  // else std::system_error
  };
  const Case cases[] = {
      {"the second worker, no thread", 2, false},
      {"the second worker, out of memory", 2, true},
      {"the third worker, no thread", 3, false},
      {"the first worker, no thread", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TestHttpServer llm;
    llm.set_fallback(testkit::json_reply(
        200, R"({"choices":[{"message":{"content":"{\"corrections\":[]}"}}],"usage":{"prompt_tokens":4,"completion_tokens":1}})"));
    int starts = 0;
    thread_start::set_check_for_tests([&] {
      if (++starts < c.fail_from) return;
      if (c.bad_alloc) throw std::bad_alloc();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    if (c.fail_from == 1) {
      EXPECT_THROW((void)correct_subtitles(loopback_request(llm, 61)), std::system_error);
      thread_start::set_check_for_tests({});
      EXPECT_TRUE(llm.requests().empty());
      continue;
    }
    auto out = correct_subtitles(loopback_request(llm, 61));
    thread_start::set_check_for_tests({});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->calls, 3u);
    EXPECT_EQ(out->input_tokens, 12u);
    EXPECT_GE(starts, c.fail_from);
  }
}

// A run on the maker's service whose first worker cannot start ends the
// task it opened there as failed, with the reason, before the failure
// reaches the caller: the service's task list never keeps it running.
TEST(AiCorrectionEngine, NoWorkerStartingEndsTheServicesTaskAsFailed) {
  locales::set_current_locale("en");
  testkit::TestHttpServer service;
  testkit::ScopedEnv base("PUBLIC_API_BASE_URL", service.base().c_str());
  service.script({testkit::json_reply(200, R"({"success":true,"result":{"id":41}})")});
  service.set_fallback(testkit::json_reply(200, R"({"success":true})"));
  CorrectionRequest r = loopback_request(service, 61);
  r.custom_supplier = false;
  r.auth_token = "tok";
  thread_start::set_check_for_tests(
      [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); });
  EXPECT_THROW((void)correct_subtitles(r), std::system_error);
  thread_start::set_check_for_tests({});
  const auto got = service.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/api/task/start_v2");
  EXPECT_EQ(got[1].target, "/api/task/end");
  const std::string why = std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what();
  EXPECT_EQ(got[1].body, nlohmann::json({{"error", why}, {"status", "failed"}, {"task_id", "41"}}).dump());
}

}  // namespace
}  // namespace brelvo::ai_correction
