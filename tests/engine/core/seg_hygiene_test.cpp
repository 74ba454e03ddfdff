/*
 * Checks the clean-up of transcript segments and the warning about segments out of time order. The
 * clean-up rules, which cap the length, spot non-verbal text and merge repeats, are first called
 * directly with a Config, then through environment switches on whole results. The fixtures clear
 * those switches, and a test sets just the ones it needs. The warning is printed once per process,
 * so its fixture also resets that state around each test. Times are in hundredths of a second.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/transcript/seg_hygiene.h"
#include "core/transcript/time_order.h"
#include "segment_hygiene.h"
#include "session_result.h"
#include "testkit/testkit.hpp"

using namespace orvikasr;

namespace {

using brelvo::testkit::ScopedEnv;
namespace hy = core_seg_hygiene;

// The hygiene switches, all cleared for a test.
class HygieneEnv : public ::testing::Test {
 protected:
  // These members outlive the locals of a test body, so a test can set a variable again on top of
  // the cleared one.
  ScopedEnv a_{"ORVIKASR_SEG_MAX_CHARS", nullptr};
  ScopedEnv b_{"ORVIKASR_SEG_DROP_NONVERBAL", nullptr};
  ScopedEnv c_{"ORVIKASR_SEG_MERGE_REPEATS", nullptr};
  ScopedEnv d_{"ORVIKASR_SEG_MERGE_SIMILARITY", nullptr};
  ScopedEnv e_{"ORVIKASR_SEG_MERGE_GAP_CS", nullptr};
  ScopedEnv f_{"ORVIKASR_SEG_MERGE_MIN_RUN", nullptr};
  // This one belongs to the time-order warning, which is active while the variable is unset.
  ScopedEnv g_{"ORVIKASR_ORDER_WARN", nullptr};
};

struct SegCapCase {
  size_t max_chars;
  const char* text;
  const char* out;
};

class CapCharsTest : public ::testing::TestWithParam<SegCapCase> {};

TEST_P(CapCharsTest, Shortens) {
  // The limit counts characters, not bytes. A text over the limit is cut after a punctuation mark
  // if one stands late enough, otherwise right at the limit: with a limit of 20 the "," at 17 is
  // used, the "." at 12 is not. With a limit of 4, the mark at 3 is late enough.
  hy::Config cfg;
  cfg.max_chars = GetParam().max_chars;
  EXPECT_EQ(hy::cap_chars(GetParam().text, cfg), GetParam().out);
}

// 30 characters with a "." as the 12th, or a "," as the 17th.
INSTANTIATE_TEST_SUITE_P(Table, CapCharsTest,
                         ::testing::Values(SegCapCase{10, "abcdefghijk.mnopqrstuvwxyz1234", "abcdefghij"},
                                           SegCapCase{20, "abcdefghijk.mnopqrstuvwxyz1234", "abcdefghijk.mnopqrst"},
                                           SegCapCase{20, "abcdefghijklmnop,rstuvwxyz1234", "abcdefghijklmnop,"},
                                           SegCapCase{5, "short", "short"}, SegCapCase{3, "你好世界。", "你好世"},
                                           SegCapCase{4, "你好。世界", "你好。"}));

struct VerbalCase {
  const char* text;
  bool nonverbal;
};

class NonVerbalTest : public ::testing::TestWithParam<VerbalCase> {};

TEST_P(NonVerbalTest, Detects) { EXPECT_EQ(hy::looks_nonverbal(GetParam().text), GetParam().nonverbal); }

// A bracketed cue at the start is enough, even with words after it, while the bare word "music" is
// not. Note signs count only when no words stand beside them, and brackets with nothing or an
// ordinary label inside do not count.
INSTANTIATE_TEST_SUITE_P(Table, NonVerbalTest,
                         ::testing::Values(VerbalCase{"[Music]", true}, VerbalCase{"♪ ♪", true},
                                           VerbalCase{"(laughs)", true}, VerbalCase{"[music] and then we talk", true},
                                           VerbalCase{"music", false}, VerbalCase{"♪ hello", false},
                                           VerbalCase{"【拍手】", true}, VerbalCase{"[]", false},
                                           VerbalCase{"  ~♫~  ", true}, VerbalCase{"[speaker 1]", false}));

TEST(Similarity, LcsRatio) {
  EXPECT_DOUBLE_EQ(hy::detail::similarity("abc", "abc"), 1.0);
  EXPECT_DOUBLE_EQ(hy::detail::similarity("", "abc"), 0.0);
  // The longest common subsequence is "abd", 3 of 4 characters. In the next line one character of
  // two is shared.
  EXPECT_DOUBLE_EQ(hy::detail::similarity("abcd", "abed"), 0.75);
  EXPECT_DOUBLE_EQ(hy::detail::similarity("你好", "你们"), 0.5);
  const std::string big(5000, 'a');
  // The true ratio would be close to 1. Texts of this length are given 0 instead, so they do not
  // pass as repeats; the comparison table would need about 25 million cells.
  EXPECT_DOUBLE_EQ(hy::detail::similarity(big, big + "b"), 0.0);
  // Nested brackets and the blanks around them are peeled off together.
  EXPECT_EQ(hy::detail::strip_brackets(" [(x)] "), "x");
  EXPECT_EQ(hy::detail::trim("\t x \r\n"), "x");
  // A vertical tab does not count as white space here.
  EXPECT_EQ(hy::detail::trim("\vx"), "\vx");
}

std::vector<hy::Segment> three_same(int64_t gap_last) {
  // The first pause is fixed at 100; gap_last sets the second. With 100 the last segment runs from
  // 400 to 500.
  return {{"thank you", 0, 100}, {"thank you", 200, 300}, {"thank you", 300 + gap_last, 400 + gap_last}};
}

TEST(MergeRepeats, RunsOfThreeNearIdenticalSegmentsBecomeOne) {
  hy::Config cfg;
  cfg.merge_repeats = true;
  auto merged = hy::merge_repeats(three_same(100), cfg);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].t0, 0);
  EXPECT_EQ(merged[0].t1, 500);
  // The split leaves a run of two and a run of one. Both are shorter than three, so nothing is
  // merged and all three segments stay.
  EXPECT_EQ(hy::merge_repeats(three_same(300), cfg).size(), 3u);  // 3 s gap breaks the run
  auto two = three_same(100);
  two.pop_back();
  EXPECT_EQ(hy::merge_repeats(two, cfg).size(), 2u);
}

TEST_F(HygieneEnv, ConfigFromTheEnvironment) {
  // The environment is read on each call, so the second call below sees the values set in between.
  hy::Config c = hy::config_from_env();
  EXPECT_EQ(c.max_chars, 0u);
  EXPECT_FALSE(c.drop_nonverbal);
  ScopedEnv m("ORVIKASR_SEG_MAX_CHARS", "12.9");
  // Not every non-empty value switches a flag on: "01" leaves it off, while "yes" below turns its
  // flag on.
  ScopedEnv d("ORVIKASR_SEG_DROP_NONVERBAL", "01");
  ScopedEnv r("ORVIKASR_SEG_MERGE_REPEATS", "yes");
  ScopedEnv s("ORVIKASR_SEG_MERGE_SIMILARITY", "bad");
  ScopedEnv g("ORVIKASR_SEG_MERGE_GAP_CS", "55.7");
  c = hy::config_from_env();
  // Fractions are cut off, not rounded: 12.9 gives 12 and 55.7 gives 55. The unreadable "bad"
  // falls back to the default 0.9.
  EXPECT_EQ(c.max_chars, 12u);
  EXPECT_FALSE(c.drop_nonverbal);
  EXPECT_TRUE(c.merge_repeats);
  EXPECT_DOUBLE_EQ(c.merge_similarity, 0.9);
  EXPECT_EQ(c.merge_gap_cs, 55);
}

orvikasr_session_result* make_result(const std::vector<hy::Segment>& segs) {
  // The caller owns the result and must pass it to orvikasr_session_result_free.
  auto* r = new orvikasr_session_result;
  for (const auto& s : segs) {
    orvikasr_session_segment seg;
    seg.text = s.text;
    seg.t0 = s.t0;
    seg.t1 = s.t1;
    // One word with the segment's own text and times, so a test can tell whose words are left
    // after a drop or a merge.
    seg.words.push_back({s.text, s.t0, s.t1, 0.9f});
    r->segments.push_back(seg);
  }
  return r;
}

TEST_F(HygieneEnv, NoSwitchLeavesSegmentsUnchanged) {
  orvikasr_session_result* r = make_result(three_same(100));
  apply_segment_hygiene(r, true);
  EXPECT_EQ(r->segments.size(), 3u);
  orvikasr_session_result_free(r);
  // A null result is accepted and ignored.
  apply_segment_hygiene(nullptr, true);
}

TEST_F(HygieneEnv, DroppingOneOfFivePrintsTheSummary) {
  ScopedEnv d("ORVIKASR_SEG_DROP_NONVERBAL", "1");
  orvikasr_session_result* r =
      make_result({{"a", 0, 10}, {"[Music]", 20, 30}, {"b", 40, 50}, {"c", 60, 70}, {"d", 80, 90}});
  testing::internal::CaptureStderr();
  apply_segment_hygiene(r, true);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("orvikasr[hygiene]: 5 -> 4 segments (1 dropped)"),
            std::string::npos);
  ASSERT_EQ(r->segments.size(), 4u);
  EXPECT_EQ(r->segments[1].text, "b");
  // The words must move up together with the text; otherwise "b" would now carry the word of the
  // dropped segment.
  EXPECT_EQ(r->segments[1].words.at(0).text, "b");
  orvikasr_session_result_free(r);
}

TEST_F(HygieneEnv, MergingThreeOfFive) {
  ScopedEnv m("ORVIKASR_SEG_MERGE_REPEATS", "1");
  auto segs = three_same(100);
  segs.push_back({"other", 2000, 2100});
  // The two outer segments have other texts, so the run of three sits in the middle and the merged
  // segment ends up at index 1.
  segs.insert(segs.begin(), {"first", -500, -400});
  orvikasr_session_result* r = make_result(segs);
  testing::internal::CaptureStderr();
  apply_segment_hygiene(r, true);
  // Merged segments are not counted as dropped: five become three with 0 dropped.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("orvikasr[hygiene]: 5 -> 3 segments (0 dropped)"),
            std::string::npos);
  ASSERT_EQ(r->segments.size(), 3u);
  // The end comes from the last member of the run, while the one remaining word still ends at 100.
  EXPECT_EQ(r->segments[1].t1, 500);
  EXPECT_EQ(r->segments[1].words.size(), 1u);  // the first member's words
  apply_segment_hygiene(r, false);
  orvikasr_session_result_free(r);
}

TEST_F(HygieneEnv, ShorteningKeepsWordsAndStarts) {
  ScopedEnv m("ORVIKASR_SEG_MAX_CHARS", "10");
  orvikasr_session_result* r = make_result({{"abcdefghijk.mnopqrstuvwxyz1234", 5, 50}});
  apply_segment_hygiene(r, true);
  ASSERT_EQ(r->segments.size(), 1u);
  // The full stop is the 12th character, beyond the limit of 10, so the text is cut at the limit.
  // The start time must not move.
  EXPECT_EQ(r->segments[0].text, "abcdefghij");
  EXPECT_EQ(r->segments[0].t0, 5);
  orvikasr_session_result_free(r);
}

class TimeOrderTest : public HygieneEnv {
 protected:
  // The flag for "already warned" is shared by the whole process. Without a reset before the test
  // an earlier warning would silence this one, and without a reset after it later tests would be
  // silenced.
  void SetUp() override { orvikasr::core_time_order::detail::reset_for_tests(); }
  void TearDown() override { orvikasr::core_time_order::detail::reset_for_tests(); }
};

TEST_F(TimeOrderTest, WarnsOnceNamingTheSegment) {
  // Segments count from 0, so "c" is segment 2. It starts at 6000, one minute, after "b" started
  // at 6100, which is 00:01:01,000; the message names the start of "b", not its end.
  orvikasr_session_result* r = make_result({{"a", 0, 100}, {"b", 6100, 6200}, {"c", 6000, 6050}});
  testing::internal::CaptureStderr();
  orvikasr::core_time_order::warn_if_unordered(r, "session transcribe");
  orvikasr::core_time_order::warn_if_unordered(r, "session transcribe");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("after session transcribe -- segment 2 starts at 00:01:00,000, after 00:01:01,000 was already "
                     "emitted."),
            std::string::npos)
      << err;
  // Searches on from just past the first hit, so a second warning would be found.
  EXPECT_EQ(err.find("segment 2", err.find("segment 2") + 1), std::string::npos) << "printed twice";
  orvikasr_session_result_free(r);
}

TEST_F(TimeOrderTest, ConcurrentTranscriptionsPrintTheWarningOnce) {
  orvikasr_session_result* r = make_result({{"a", 100, 200}, {"b", 0, 50}});
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  // The threads share one result and only read it. Whichever comes first must claim the warning
  // for all of them, so a plain check followed by a set would not do.
  for (int i = 0; i < 8; ++i) threads.emplace_back([r] { orvikasr::core_time_order::warn_if_unordered(r, "x"); });
  // All threads must be done before the captured text is read and the result is freed.
  for (auto& t : threads) t.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("not in time order"), std::string::npos);
  EXPECT_EQ(err.find("not in time order", err.find("not in time order") + 1), std::string::npos);
  orvikasr_session_result_free(r);
}

TEST_F(TimeOrderTest, SwitchedOffWithZero) {
  // These segments are out of order just as in the test above, so the silence comes from the
  // switch alone.
  ScopedEnv w("ORVIKASR_ORDER_WARN", "0");
  orvikasr_session_result* r = make_result({{"a", 100, 200}, {"b", 0, 50}});
  testing::internal::CaptureStderr();
  orvikasr::core_time_order::warn_if_unordered(r, "x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  orvikasr_session_result_free(r);
}

TEST_F(TimeOrderTest, EmptyWordsAndTextsDoNotCount) {
  orvikasr_session_result* r = make_result({{"a", 100, 200}});
  orvikasr_session_segment empty;
  // 0 lies before the 100 of "a" and would trigger the warning if the segment had any content.
  empty.t0 = 0;  // no text, no words
  r->segments.push_back(empty);
  testing::internal::CaptureStderr();
  orvikasr::core_time_order::warn_if_unordered(r, "x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  orvikasr_session_result_free(r);
}

}  // namespace
