/*
 * Tests how a segment with timed words is cut at good break points, judged by pauses, punctuation,
 * neighbouring words and the length of the pieces. `spoken` builds a segment with an even rhythm
 * and at most one longer pause, and `cut` runs the resegmenter while collecting what it writes to
 * stderr. Most cases put a 600 ms pause at a chosen word and check whether the segment is cut
 * there; the log lines show which scores led to it. The last tests cover the configuration
 * defaults and the small helpers for counts, gaps and neighbouring characters.
 */
#include "core/alignment/ctc_resegment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testkit/testkit.hpp"

namespace brelvo::alignment {
namespace {

using transcript::Segment;
using transcript::WordTimestamp;

// Words of 0.5 s with 50 ms between them; `pause_after` (index) gets
// `pause_ms` instead. Each word but the last carries a trailing space.
Segment spoken(const std::vector<std::string>& texts, std::size_t pause_after = 1000, double pause_ms = 50.0,
               double word_s = 0.5) {
  Segment s;
  std::vector<WordTimestamp> words;
  double t = 0.0;
  // With the defaults word i starts at 0.55 * i s. A 600 ms pause after word 4 puts that word at
  // 2.2 to 2.7 s and the next one at 3.3 s. The default `pause_after` of 1000 matches no index in
  // these tests, so all gaps stay at 50 ms.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string text = texts[i] + (i + 1 < texts.size() ? " " : "");
    words.push_back({text, t, t + word_s, std::nullopt});
    s.text += text;
    t += word_s + (i == pause_after ? pause_ms : 50.0) / 1000.0;
  }
  // `texts` must not be empty, and the times have to be read before `words` is moved into the
  // segment.
  s.start = words.front().start;
  s.end = words.back().end;
  s.speaker_id = "speaker-1";
  s.words = std::move(words);
  return s;
}

const std::vector<std::string> kTen = {"alpha",   "bravo", "charlie", "delta", "echo",
                                       "foxtrot", "golf",  "hotel",   "india", "juliet"};

std::vector<Segment> cut(const Segment& s, const char* language, std::string* log = nullptr) {
  // The capture is closed before returning, since GoogleTest allows only one stderr capture at a
  // time.
  testing::internal::CaptureStderr();
  auto out = resegment_segment_at_ctc_breaks(s, language);
  const std::string err = testing::internal::GetCapturedStderr();
  if (log) *log = err;
  return out;
}

TEST(CtcResegment, EnglishSegmentIsCutAtItsLongPause) {
  const Segment s = spoken(kTen, 4, 600.0);
  std::string log;
  const auto out = cut(s, "en", &log);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "alpha bravo charlie delta echo");
  EXPECT_EQ(out[1].text, "foxtrot golf hotel india juliet");
  EXPECT_DOUBLE_EQ(out[0].start, 0.0);
  // The pause belongs to neither piece: the first ends with its last word at 2.7 s and the second
  // starts with its first word at 3.3 s.
  EXPECT_DOUBLE_EQ(out[0].end, s.words->at(4).end);
  EXPECT_DOUBLE_EQ(out[1].start, s.words->at(5).start);
  EXPECT_DOUBLE_EQ(out[1].end, s.end);
  EXPECT_EQ(out[0].words->size(), 5u);
  EXPECT_EQ(out[1].speaker_id, "speaker-1");
  // The line for an accepted break is expected although this test does not set the debug variable.
  EXPECT_NE(log.find("[CTC_BREAK] {\"gap_ms\":600.0,\"gap_score\":1.0,\"left\":\"echo\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"right\":\"foxtrot\""), std::string::npos);
  EXPECT_NE(log.find("\"split\":true}"), std::string::npos);
}

TEST(CtcResegment, ShortSegmentsAndSegmentsWithoutWordsPassThrough) {
  Segment no_words = spoken(kTen, 4, 600.0);
  // Without word times there is no gap to measure, so even the text that was cut in the test above
  // comes back as one segment.
  no_words.words.reset();
  EXPECT_EQ(cut(no_words, "en").size(), 1u);
  const Segment short_one = spoken({"alpha", "bravo", "charlie"});
  const auto out = cut(short_one, "en");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, short_one.text);
}

// A 600 ms pause after word `pause_after` of a ten-word segment: without a
// penalty it scores at least 0.45 and is cut; a penalty of 0.65 or more keeps
// the segment whole (the other boundaries score about 0). An accepted break
// shows its scores in its line.
struct PenaltyCase {
  const char* name;
  std::vector<std::string> words;
  std::size_t pause_after;
  bool cut;
  // Null where no cut is expected, so the log is then checked only for the gap statistics.
  const char* expect_in_log;
};

TEST(CtcResegment, PenaltiesOfEnglishSeams) {
  testkit::ScopedEnv debug("ZEBONE_CTC_BREAK_DEBUG", "1");
  // The pause follows the fifth word in each case, so only the words around it change the outcome.
  // The two "tired, and" cases differ in one word: "he" after "and" starts a new clause and lifts
  // the penalty, "then" does not.
  const PenaltyCase cases[] = {
      {"article before its noun",
       {"we", "walked", "into", "see", "the", "house", "over", "by", "river", "bend"},
       4,
       false,
       nullptr},
      {"comma before and + subject",
       {"we", "were", "very", "much", "tired,", "and", "he", "left", "us", "alone"},
       4,
       true,
       "\"penalty\":0.0,\"punctuation_score\":0.55"},
      {"comma before and + other word",
       {"we", "were", "very", "much", "tired,", "and", "then", "left", "us", "alone"},
       4,
       false,
       nullptr},
      {"before an auxiliary",
       {"we", "think", "this", "old", "thing", "is", "really", "quite", "good", "now"},
       4,
       false,
       nullptr},
      {"before a discourse word",
       {"we", "think", "this", "old", "thing", "however", "it", "is", "good", "now"},
       4,
       true,
       "\"linguistic_score\":0.5"},
  };
  for (const PenaltyCase& c : cases) {
    std::string log;
    const auto out = cut(spoken(c.words, c.pause_after, 600.0), "en", &log);
    EXPECT_EQ(out.size(), c.cut ? 2u : 1u) << c.name << "\n" << log;
    if (c.expect_in_log) {
      EXPECT_NE(log.find(c.expect_in_log), std::string::npos) << c.name << "\n" << log;
    }
    // Ten words have nine gaps, eight of 50 ms and one of 600. A p90 of 50 beside a p95 of 600
    // shows that a percentile is one of the measured gaps and not a blend of two.
    EXPECT_NE(log.find("[CTC_BREAK] gap_stats_ms p50=50 p75=50 p90=50 p95=600 p99=600"), std::string::npos)
        << c.name << "\n"
        << log;
  }
}

TEST(CtcResegment, NoPauseNoPunctuationStaysWhole) {
  std::vector<std::string> words(20, "word");
  // Twenty words of 0.3 s and 19 gaps of 0.05 s last 6.95 s. That is past the 5000 ms step of the
  // English durations but short of 9000, and length alone does not force a cut there.
  const auto out = cut(spoken(words, 1000, 50.0, 0.3), "en");
  EXPECT_EQ(out.size(), 1u);
}

TEST(CtcResegment, ChineseAndMostlyIdeographAutoPassThrough) {
  const Segment english = spoken(kTen, 4, 600.0);
  // The text is English with a clear pause, so it is the language code that stops the cut. Case,
  // outer spaces and the choice of '-' or '_' must not matter.
  for (const char* language : {"zh-CN", "zh_TW", " ZH ", "cn", "中文", "普通话"}) {
    const auto out = cut(english, language);
    ASSERT_EQ(out.size(), 1u) << language;
    EXPECT_EQ(out[0].text, english.text);
  }
  const Segment hanzi = spoken({"我们", "今天", "一起", "去", "公园", "散步", "然后", "回家", "吃", "饭"}, 4, 600.0);
  // "auto" and an empty code leave the decision to the text, which here consists of ideographs. A
  // named language such as "ko" skips that check, so the same segment is cut.
  EXPECT_EQ(cut(hanzi, "auto").size(), 1u);
  EXPECT_EQ(cut(hanzi, "").size(), 1u);
  EXPECT_EQ(cut(hanzi, "ko").size(), 2u);  // other mode cuts at the pause
}

TEST(CtcResegment, MinimumPiecesAreNeverBroken) {
  // Short words need more of them: sixteen keep the segment long enough for a cut while the left
  // piece is tested near its minimum duration.
  const std::vector<std::string> sixteen(16, "word");
  const struct {
    const char* name;
    Segment segment;
    std::size_t pieces;
  } cases[] = {
      {"two units left of the pause", spoken(kTen, 1, 600.0), 1},
      {"three units left of the pause", spoken(kTen, 2, 600.0), 2},
      {"0.55 s left of the pause", spoken(sixteen, 2, 600.0, 0.15), 1},
      {"0.7 s left of the pause", spoken(sixteen, 2, 600.0, 0.2), 2},
  };
  for (const auto& c : cases) {
    const auto out = cut(c.segment, "en");
    EXPECT_EQ(out.size(), c.pieces) << c.name;
    if (out.size() == 2) {
      EXPECT_EQ(out[0].words->size(), 3u) << c.name;
    }
  }
}

TEST(CtcResegment, JapaneseCues) {
  testkit::ScopedEnv debug("ZEBONE_CTC_BREAK_DEBUG", "1");
  const std::vector<std::string> desu = {"今日は", "いい", "天気", "です", "ね", "明日", "も", "晴れ", "ます", "よ"};
  std::string log;
  auto out = cut(spoken(desu, 3, 600.0, 0.6), "ja", &log);
  EXPECT_EQ(out.size(), 2u) << log;
  // A length pressure of 0.0 shows that the pause and the sentence ending carry this break, not
  // the size of the segment.
  EXPECT_NE(log.find("\"left\":\"です\",\"length_pressure\":0.0,\"linguistic_score\":0.7"), std::string::npos) << log;

  const std::vector<std::string> wo = {"私は", "本当に", "美味しい", "ケーキ", "を",
                                       "食べ", "たい",   "と",       "いつも", "思う"};
  out = cut(spoken(wo, 4, 600.0, 0.6), "ja", &log);
  EXPECT_EQ(out.size(), 1u) << log;  // the particle's penalty outweighs the pause
}

TEST(CtcResegment, LeadingAndTrailingPunctuationStayWithTheirPieces) {
  Segment s = spoken(kTen, 4, 600.0);
  s.words->insert(s.words->begin(), WordTimestamp{"\"", 0.0, 0.0, std::nullopt});
  // The quote inserted first has shifted the words by one, so position 6 is right after "echo".
  // Its time of 2.7 s is the end of "echo", which leaves the whole pause to its right.
  s.words->insert(s.words->begin() + 6, WordTimestamp{". ", 2.7, 2.7, std::nullopt});
  // The text has to match the joined words again, or the conservation check would return the
  // segment uncut.
  s.text = "\"alpha bravo charlie delta echo . foxtrot golf hotel india juliet";
  const auto out = cut(s, "en");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "\"alpha bravo charlie delta echo .");
  EXPECT_EQ(out[1].text, "foxtrot golf hotel india juliet");
}

TEST(CtcResegment, TextConservationGuardKeepsTheInput) {
  Segment s = spoken(kTen, 4, 600.0);
  // The words still hold the long pause, so a cut is found. Its pieces no longer add up to the
  // segment's text, and the whole input is returned instead.
  s.text = "something else entirely";
  std::string log;
  const auto out = cut(s, "en", &log);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, s.text);
  EXPECT_NE(log.find("[CTC_BREAK] 重分段文本守恒校验失败，保留原始 segment\n"), std::string::npos);
}

TEST(CtcResegmentConfig, DefaultsAndDebugSwitch) {
  // Only an unset variable and exactly "0" mean off; an empty value and "00" turn debugging on.
  const struct {
    const char* value;
    bool debug;
  } cases[] = {{nullptr, false}, {"0", false}, {"1", true}, {"yes", true}, {"", true}, {"00", true}};
  for (const auto& c : cases) {
    // Set before the config is built, because the constructor reads the variable, and undone at
    // the end of each round.
    testkit::ScopedEnv env("ZEBONE_CTC_BREAK_DEBUG", c.value);
    EXPECT_EQ(CtcResegmentConfig().debug, c.debug) << (c.value ? c.value : "(unset)");
  }
  const CtcResegmentConfig config;
  EXPECT_EQ(config.english.gap_ms, (std::array<double, 4>{150, 220, 350, 500}));
  EXPECT_EQ(config.japanese.gap_ms, (std::array<double, 4>{120, 180, 300, 450}));
  EXPECT_EQ(config.other.unit_counts, (std::array<std::uint64_t, 3>{14, 16, 26}));
  EXPECT_EQ(config.japanese.unit_counts, (std::array<std::uint64_t, 3>{20, 24, 32}));
  EXPECT_EQ(config.japanese.min_piece_units, 5u);
  EXPECT_EQ(config.japanese.window_before, 6u);
  EXPECT_EQ(config.english.duration_ms, (std::array<double, 3>{4500, 5000, 9000}));
  EXPECT_EQ(config.min_piece_ms, 700.0);
  EXPECT_TRUE(config.enabled && config.use_punctuation && config.use_linguistic);
}

TEST(CtcTextUtilities, Counters) {
  EXPECT_EQ(count_non_whitespace_chars("a b\u3000c"), 3u);
  EXPECT_EQ(count_non_whitespace_chars(""), 0u);
  EXPECT_EQ(count_cjk_ideographs("中文ひら"), 2u);
}

TEST(CtcTextUtilities, UnitGaps) {
  const std::vector<CtcBreakUnit> units = {{"a", 0, 1, 0.0, 1.0}, {"b", 1, 2, 1.25, 2.0}, {"c", 2, 3, 1.9, 3.0}};
  std::vector<double> gaps;
  unit_gaps_ms(units, gaps);
  // b starts 0.25 s after a ends. c starts at 1.9 s, before b ends at 2.0 s, and the overlap
  // counts as 0 instead of a negative gap.
  EXPECT_EQ(gaps, (std::vector<double>{250.0, 0.0}));
  // Emptied so that the next check sees only what the call with a single unit adds.
  gaps.clear();
  unit_gaps_ms(std::span(units).first(1), gaps);
  EXPECT_TRUE(gaps.empty());
}

TEST(CtcTextUtilities, MinAdjacentMax) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The pairs give the maxima 3, 2 and 5, of which 2 is the smallest. The second argument is an
  // upper limit, and it is also the result when there is no pair. A NaN loses to the number beside
  // it.
  EXPECT_EQ(min_adjacent_max(std::vector<double>{3, 1, 2, 5}, inf), 2.0);
  EXPECT_EQ(min_adjacent_max(std::vector<double>{3, 1, 2, 5}, 1.5), 1.5);
  EXPECT_EQ(min_adjacent_max(std::vector<double>{4}, 9.0), 9.0);
  EXPECT_EQ(min_adjacent_max(std::vector<double>{nan, 1, nan}, inf), 1.0);
}

TEST(SplitWordsWithContext, HandsEachWordItsNeighbours) {
  const std::vector<WordTimestamp> words = {
      {"Hi.", 0.0, 0.5, std::nullopt}, {"", 0.5, 0.5, std::nullopt}, {"你好", 0.6, 1.0, std::nullopt}};
  std::vector<std::string> seen;
  auto walk = split_words_with_context(
      words, [&seen](WordTimestamp w, std::optional<char32_t> before, std::optional<char32_t> after) {
        seen.push_back(w.word + "|" + (before ? std::to_string(static_cast<std::uint32_t>(*before)) : "-") + "|" +
                       (after ? std::to_string(static_cast<std::uint32_t>(*after)) : "-"));
        return std::vector<std::string>{w.word + "#1", w.word + "#2"};
      });
  std::vector<std::string> pieces;
  while (auto p = walk.next()) pieces.push_back(*p);
  // The empty word has no characters, so it is skipped as a neighbour: "Hi." sees 20320, the first
  // character of the third word. It is still handed to the callback itself. The outer ends have no
  // neighbour and show "-".
  EXPECT_EQ(seen, (std::vector<std::string>{"Hi.|-|20320", "|46|20320", "你好|46|-"}));
  // Three words with two pieces each, the empty word included.
  EXPECT_EQ(pieces.size(), 6u);
  EXPECT_EQ(pieces.front(), "Hi.#1");
  EXPECT_EQ(pieces.back(), "你好#2");
}

}  // namespace
}  // namespace brelvo::alignment
