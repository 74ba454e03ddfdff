// Parakeet's long-audio routes: the orchestrator by default, the legacy
// route's single, streamed, gap-filled and overlapped-window passes, the
// window arithmetic and the gap filling.
#include <regex>

#include "families/parakeet/parakeet_dispatch.h"
#include "session_fixture.hpp"

using namespace orvikasr;

namespace {

using brelvo::testkit::ScopedEnv;
using orvikasr::family::TimedOutput;
using session_test::ResultPtr;
using session_test::SessionPtr;
using session_test::SessionTest;
using session_test::tok;

// (samples, offset) of every transcribe_timed call.
std::vector<std::pair<int32_t, int64_t>> timed_calls(fake::World& w) {
  std::vector<std::pair<int32_t, int64_t>> out;
  // The middle argument has to read null for a call to match; calls logged with anything else
  // there are skipped. The offset is in centiseconds, and the pattern admits a minus sign.
  static const std::regex re(R"(transcribe_timed\((\d+),null,(-?\d+)\))");
  for (const auto& c : w.calls()) {
    std::smatch m;
    if (std::regex_search(c, m, re)) out.emplace_back(std::stoi(m[1]), std::stoll(m[2]));
  }
  return out;
}

// Samples at 16 kHz; a fractional count is truncated.
std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<size_t>(seconds * 16000), 0.0f); }

TEST_F(SessionTest, OrchestratorGetsTheWholeInputByDefault) {
  SessionPtr s = open("parakeet");
  w().segments = {{"a b", 0, 120, {tok("a", 0, 50, 0.0f), tok("b", 60, 120, 0.8f)}}};
  ResultPtr r = transcribe(s.get(), silence(10));
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(w().last_opts.has_value());
  EXPECT_FALSE(w().last_opts->fixed_window);
  EXPECT_EQ(w().last_opts->window_seconds, 0);
  EXPECT_FLOAT_EQ(w().last_opts->overlap_seconds, 2.0f);
  EXPECT_FALSE(w().last_opts->quiet);
  EXPECT_FALSE(w().last_opts->window_set);
  EXPECT_FALSE(static_cast<bool>(w().last_opts->progress));
  ASSERT_EQ(orvikasr_session_result_n_segments(r.get()), 1);
  EXPECT_EQ(orvikasr_session_result_segment_t1(r.get(), 0), 120);
  // The token "a" carries probability 0 and is reported as 1; the 0.8 of "b" passes through
  // unchanged.
  EXPECT_FLOAT_EQ(orvikasr_session_result_word_p(r.get(), 0, 0), 1.0f);
  EXPECT_FLOAT_EQ(orvikasr_session_result_word_p(r.get(), 0, 1), 0.8f);
  w().segments.clear();
  r = transcribe(s.get(), silence(10));
  ASSERT_NE(r, nullptr);  // nothing recognised: an empty result, not a failure
  EXPECT_EQ(orvikasr_session_result_n_segments(r.get()), 0);
}

TEST_F(SessionTest, UnifiedDispatchSwitchSelectsTheLegacyRoute) {
  SessionPtr s = open("parakeet");
  for (const char* v : {"", "1", "yes"}) {
    ScopedEnv e("ORVIKASR_SESSION_UNIFIED_DISPATCH", v);
    w().clear_log();
    ASSERT_NE(transcribe(s.get(), silence(5)), nullptr);
    EXPECT_TRUE(w().logged("parakeet.transcribe_segments(80000,0)")) << v;
  }
  // The value need not be exactly 0: 0x selects the legacy route as well. 5 s fit one window, so
  // that route makes a single call with 5 * 16000 = 80000 samples at offset 0.
  for (const char* v : {"0", "0x"}) {
    ScopedEnv e("ORVIKASR_SESSION_UNIFIED_DISPATCH", v);
    w().clear_log();
    ASSERT_NE(transcribe(s.get(), silence(5)), nullptr);
    EXPECT_EQ(timed_calls(w()), (std::vector<std::pair<int32_t, int64_t>>{{80000, 0}})) << v;
  }
  // A failing single pass fails the call.
  ScopedEnv e("ORVIKASR_SESSION_UNIFIED_DISPATCH", "0");
  w().timed = {std::nullopt};
  EXPECT_EQ(transcribe(s.get(), silence(5)), nullptr);
}

// Words every second of each window, named by their absolute start.
std::optional<TimedOutput> words_every_second(const float*, int32_t n, int64_t offset) {
  // 160 samples make one centisecond, so n / 160 is the window's length in the unit of offset. A
  // window of 320000 samples at offset 1200 gives 20 words, w1200 to w3100.
  TimedOutput out{std::string("w"), {}};
  for (int64_t t = offset; t < offset + n / 160; t += 100)
    out.tokens.push_back(tok("w" + std::to_string(t), t, t + 50));
  return out;
}

// Windows of 20 s start 12 s apart, at 0, 12, 24 and 36 s, which leaves 8 s of overlap. The last
// one is cut to the 14 s that remain of the 50 (224000 samples).
TEST_F(SessionTest, OverlappedWindowsMergeAtTheMiddleOfEachOverlap) {
  ScopedEnv legacy("ORVIKASR_SESSION_UNIFIED_DISPATCH", "0");
  SessionPtr s = open("parakeet");
  w().on_timed = words_every_second;
  ResultPtr r = transcribe(s.get(), silence(50));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(timed_calls(w()),
            (std::vector<std::pair<int32_t, int64_t>>{{320000, 0}, {320000, 1200}, {320000, 2400}, {224000, 3600}}));
  ASSERT_EQ(orvikasr_session_result_n_segments(r.get()), 1);
  // The windows deliver 20 + 20 + 20 + 14 = 74 words. The 24 extra ones are second copies from the
  // three overlaps, and the merge has to drop exactly those without leaving a hole at a seam.
  ASSERT_EQ(orvikasr_session_result_n_words(r.get(), 0), 50);
  for (int32_t j = 0; j < 50; ++j) EXPECT_EQ(orvikasr_session_result_word_t0(r.get(), 0, j), j * 100);
  EXPECT_EQ(orvikasr_session_result_segment_t1(r.get(), 0), 4950);
  const std::string text = orvikasr_session_result_segment_text(r.get(), 0);
  EXPECT_EQ(text.substr(0, 12), "w0 w100 w200");
}

// An overlap of 30 s would give a 20 s window a negative step. The third is 320000 / 3 = 106666
// samples, hence a step of 213334. The last window starts at 426668 and gets the remaining 213332
// samples; its offset is truncated, 426668 / 160 giving 2666.
TEST_F(SessionTest, OverlapAsLongAsTheWindowFallsBackToAThird) {
  ScopedEnv legacy("ORVIKASR_SESSION_UNIFIED_DISPATCH", "0");
  ScopedEnv overlap("ORVIKASR_PARAKEET_CHUNK_OVERLAP", "30");
  SessionPtr s = open("parakeet");
  w().on_timed = words_every_second;
  ASSERT_NE(transcribe(s.get(), silence(40)), nullptr);
  EXPECT_EQ(timed_calls(w()), (std::vector<std::pair<int32_t, int64_t>>{{320000, 0}, {320000, 1333}, {213332, 2666}}));
}

TEST_F(SessionTest, OverlappedWindowsDropTheSameWordTwice) {
  ScopedEnv legacy("ORVIKASR_SESSION_UNIFIED_DISPATCH", "0");
  SessionPtr s = open("parakeet");
  // The two copies differ in case and in the comma, and their starts are 20 cs apart, so neither
  // an exact text match nor an exact time match would pair them. The first window's spelling is
  // the one kept.
  w().on_timed = [](const float*, int32_t, int64_t offset) -> std::optional<TimedOutput> {
    if (offset == 0) return TimedOutput{std::string("x"), {tok("Hello,", 1000, 1090)}};
    return TimedOutput{std::string("y"), {tok("hello", 1020, 1100), tok("next", 1500, 1600)}};
  };
  ResultPtr r = transcribe(s.get(), silence(30));
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(orvikasr_session_result_segment_text(r.get(), 0), "Hello, next");
  w().on_timed = [](const float*, int32_t, int64_t) -> std::optional<TimedOutput> { return std::nullopt; };
  r = transcribe(s.get(), silence(30));
  ASSERT_NE(r, nullptr);  // lost windows only lose their words
  EXPECT_EQ(orvikasr_session_result_n_segments(r.get()), 0);
}

TEST_F(SessionTest, JapaneseVocabularyRoutes) {
  SessionPtr s = open("parakeet");
  w().japanese = true;
  // An empty TimedOutput is a pass that succeeded without words, unlike nullopt, which is a failed
  // pass.
  w().on_timed = [](const float*, int32_t, int64_t) -> std::optional<TimedOutput> { return TimedOutput{}; };
  ASSERT_NE(transcribe(s.get(), session_test::tone(40)), nullptr);
  // Gap filling in 12 s slices: a slice without words is re-run whole.
  const auto calls = timed_calls(w());
  // 40 s in slices of at most 12 s make four slices, and the repeats bring the calls to eight. A
  // pair sits side by side because a slice is filled before the next one starts.
  ASSERT_EQ(calls.size(), 8u);
  for (size_t i = 0; i < calls.size(); i += 2) {
    EXPECT_EQ(calls[i], calls[i + 1]);
    EXPECT_LE(calls[i].first, 12 * 16000);
  }
  EXPECT_EQ(calls[0].second, 0);

  {
    // 15 s would not fit one 12 s slice, yet with the window at 20 s the input goes out in one
    // call, and no repeat follows although it yields no words.
    ScopedEnv window("ORVIKASR_PARAKEET_CHUNK_SECONDS", "20");
    w().clear_log();
    ASSERT_NE(transcribe(s.get(), silence(15)), nullptr);
    EXPECT_EQ(timed_calls(w()), (std::vector<std::pair<int32_t, int64_t>>{{240000, 0}}));
  }
  // A cap of 0 replaces the slices by the streamed pass. This variable and the ones set below stay
  // in force to the end of the test, so later cases build on earlier ones.
  ScopedEnv cap("ORVIKASR_PARAKEET_VAD_SLICE_CAP", "0");
  w().clear_log();
  ASSERT_NE(transcribe(s.get(), silence(40)), nullptr);
  EXPECT_TRUE(w().logged("parakeet.transcribe_streamed(640000,0,0,2)"));
  // Values below the floor are raised to it: the chunk of 1 arrives as 2 and the overlap of -3 as
  // 0.
  ScopedEnv chunk("ORVIKASR_PARAKEET_STREAM_CHUNK", "1");
  ScopedEnv over("ORVIKASR_PARAKEET_STREAM_OVERLAP", "-3");
  w().clear_log();
  ASSERT_NE(transcribe(s.get(), silence(40)), nullptr);
  EXPECT_TRUE(w().logged("parakeet.transcribe_streamed(640000,0,2,0)"));
  // 40 s lie under a threshold of 50 s, so the input takes the single pass instead of the streamed
  // one.
  ScopedEnv threshold("ORVIKASR_PARAKEET_STREAM_THRESHOLD", "50");
  w().clear_log();
  ASSERT_NE(transcribe(s.get(), silence(40)), nullptr);
  EXPECT_EQ(timed_calls(w()), (std::vector<std::pair<int32_t, int64_t>>{{640000, 0}}));
}

// Calls the gap filling directly with a 12 s slice cap, past the session's routing. The base class
// members exist before s_ opens, and s_ closes before they are destroyed.
class GapFillTest : public SessionTest {
 protected:
  orvikasr_session_segment run(double seconds = 12.0) {
    pcm_ = silence(seconds);
    orvikasr_session_segment seg;
    parakeet_longform_gap_fill(seg, *s_, pcm_.data(), static_cast<int32_t>(pcm_.size()), 12);
    return seg;
  }
  SessionPtr s_ = open("parakeet");
  std::vector<float> pcm_;
};

TEST_F(GapFillTest, HoleIsReRunWithMarginsAndOnlyNewWordsKept) {
  w().on_timed = [](const float*, int32_t n, int64_t off) -> std::optional<TimedOutput> {
    if (n == 192000 && off == 0)
      return TimedOutput{std::string(), {tok("a", 0, 100), tok("b", 120, 300), tok("c", 800, 1200)}};
    // The window is 280 to 820, or 540 * 160 = 86400 samples. Of the words returned, x lies inside
    // the hole; edge and late cross its borders and far lies beyond it, so those three are
    // dropped. The 20 cs between a and b are too short to be a hole.
    if (n == 86400 && off == 280) {
      return TimedOutput{std::string(),
                         {tok("edge", 250, 310), tok("x", 400, 500), tok("late", 790, 850), tok("far", 900, 1000)}};
    }
    return TimedOutput{};
  };
  const orvikasr_session_segment seg = run();
  EXPECT_EQ(seg.text, "a b x c");
  EXPECT_EQ(seg.t0, 0);
  EXPECT_EQ(seg.t1, 1200);
  // First pass: the hole (300, 800) with 20 cs of margin; second pass: the two holes around "x".
  EXPECT_EQ(timed_calls(w()),
            (std::vector<std::pair<int32_t, int64_t>>{{192000, 0}, {86400, 280}, {22400, 280}, {54400, 480}}));
}

TEST_F(GapFillTest, SwitchesTurnFillingOffAndBoundTheGap) {
  w().on_timed = [](const float*, int32_t n, int64_t off) -> std::optional<TimedOutput> {
    if (off == 0 && n == 192000) return TimedOutput{std::string(), {tok("a", 0, 580), tok("b", 600, 1150)}};
    return TimedOutput{};
  };
  run();
  EXPECT_EQ(timed_calls(w()).size(), 1u);  // a 50 cs tail is below the default 100
  {
    ScopedEnv min("ORVIKASR_GAP_FILL_MIN_CS", "10");  // behaves as 30
    w().clear_log();
    run();
    // The 20 cs between a and b stay below 30. The tail from 1150 gets its margin on the left side
    // alone, since the slice ends at 1200: 70 * 160 = 11200 samples.
    EXPECT_EQ(timed_calls(w()), (std::vector<std::pair<int32_t, int64_t>>{{192000, 0}, {11200, 1130}}));
  }
  for (const char* off : {"0", "no"}) {
    ScopedEnv fill("ORVIKASR_GAP_FILL", off);
    // At 30 the 50 cs tail would be re-run, so a single call shows that the switch did the work.
    ScopedEnv min("ORVIKASR_GAP_FILL_MIN_CS", "30");
    w().clear_log();
    run();
    EXPECT_EQ(timed_calls(w()).size(), 1u) << off;
  }
}

TEST_F(GapFillTest, WordsJoinWithSpacesExceptBeforeWideCharacters) {
  w().on_timed = [](const float*, int32_t n, int64_t off) -> std::optional<TimedOutput> {
    if (off != 0) return TimedOutput{};
    return TimedOutput{std::string(), {tok("hello", 0, 100), tok("世界", 110, 300), tok("ok", 310, 1200)}};
  };
  // The word that follows decides: 世界 gets no space in front, but ok after it does.
  EXPECT_EQ(run().text, "hello世界 ok");
}

}  // namespace
