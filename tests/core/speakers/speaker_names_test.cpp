// The names a user gave speakers against the numbered speakers of a new
// recognition run: kept where the same stretch of speech is found again,
// never given to another voice.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/speakers/recognition_run.hpp"

namespace brelvo::speakers {
namespace {

// A stored segment from before the run, in whole milliseconds; `After` counts in seconds, so 4000
// here meets 4 there.
struct Before {
  int start_ms, end_ms;
  std::string name;
  bool by_hand = false;
};
// A segment as the new run labelled it. `speaker` is a numbered name, or a real one if a
// registered voiceprint matched.
struct After {
  double start, end;
  std::string speaker;
};
// One row of the table: the stored segments, the new run's segments and the names that should
// result.
struct Case {
  const char* what;
  std::vector<Before> before;
  std::vector<After> labelled;
  // Must have one entry per element of `labelled`, in the same order, since names change but
  // segments are neither added nor dropped.
  std::vector<std::string> expected;  // the speaker of each labelled segment
};

class KeepSpeakerNames : public ::testing::TestWithParam<Case> {};

TEST_P(KeepSpeakerNames, NamesTheSpeakersItShould) {
  const Case& c = GetParam();
  std::vector<StoredTranscriptSegment> before;
  for (const auto& b : c.before) {
    StoredTranscriptSegment s;
    s.start_ms = b.start_ms;
    s.end_ms = b.end_ms;
    s.speaker_name = b.name;
    s.speaker_set_by_hand = b.by_hand;
    // The text is the same in all segments, old and new, so only the times can connect them.
    s.text = "words";
    before.push_back(s);
  }
  transcript::Transcript labelled;
  for (const auto& a : c.labelled) {
    transcript::Segment s;
    s.start = a.start;
    s.end = a.end;
    s.text = "words";
    s.speaker_id = a.speaker;
    labelled.segments.push_back(s);
  }
  const auto out = keep_speaker_names(before, labelled);
  ASSERT_EQ(out.segments.size(), c.expected.size());
  std::vector<std::string> got, given, names;
  // A missing speaker becomes an empty string, which matches none of the expected names and shows
  // up as a difference.
  for (const auto& s : out.segments) got.push_back(s.speaker_id.value_or(""));
  for (const auto& a : c.labelled) given.push_back(a.speaker);
  EXPECT_EQ(got, c.expected) << c.what;
  // A kept name rebuilds the speaker list from the segments; otherwise the
  // run's own list (empty here) stands.
  std::vector<std::string> want;
  // `want` is built from the actual result, so this check is about the list agreeing with the
  // segments. "Alice", "Bob", "Alice" gives "Alice", "Bob": sorting comes first because
  // `std::unique` only drops neighbours that are equal.
  if (got != given) {
    want = got;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
  }
  for (const auto& sp : out.speakers) names.push_back(sp.name);
  // Compared in order, so the rebuilt list has to be sorted and free of duplicates.
  EXPECT_EQ(names, want) << c.what;
}

// A name moves to a numbered speaker only if their shared time is more than half of both. Alice's
// 2 s are a quarter of speaker-1's 8 s, so the name is not spread. With Alice over 8 s, speaker-1
// holds only 2 of them, and speaker-2 shares 6 s, a third of its own 18 s, so neither takes it.
// Two voices with 4 of 8 s each have exactly half, which is not enough. Labels that are already
// real names stay, and a name in use that way is not given out again.
INSTANTIATE_TEST_SUITE_P(Cases, KeepSpeakerNames,
                         ::testing::Values(Case{"the renamed voice is found again under the same number",
                                                {{0, 4000, "Alice"}, {4000, 8000, "speaker-2"}},
                                                {{0, 4, "speaker-1"}, {4, 8, "speaker-2"}},
                                                {"Alice", "speaker-2"}},
                                           Case{"numbered the other way round, each name follows its voice",
                                                {{0, 4000, "Alice"}, {4000, 8000, "Bob"}, {8000, 9000, "Alice"}},
                                                {{0, 4, "speaker-2"}, {4, 8, "speaker-1"}, {8, 9, "speaker-2"}},
                                                {"Alice", "Bob", "Alice"}},
                                           Case{"segments the run cut anew still carry the name",
                                                {{0, 6000, "Alice"}, {6000, 8000, "Bob"}},
                                                {{0, 2.5, "speaker-1"}, {2.5, 6, "speaker-1"}, {6, 8, "speaker-2"}},
                                                {"Alice", "Alice", "Bob"}},
                                           Case{"a name over a minority of the new speaker's time is not spread",
                                                {{0, 2000, "Alice"}},
                                                {{0, 2, "speaker-1"}, {2, 8, "speaker-1"}},
                                                {"speaker-1", "speaker-1"}},
                                           Case{"a new speaker holding a minority of the name's time does not take it",
                                                {{0, 8000, "Alice"}},
                                                {{0, 2, "speaker-1"}, {2, 8, "speaker-2"}, {8, 20, "speaker-2"}},
                                                {"speaker-1", "speaker-2", "speaker-2"}},
                                           Case{"a name split evenly over two voices goes to neither",
                                                {{0, 4000, "Alice"}, {4000, 8000, "Alice"}},
                                                {{0, 4, "speaker-1"}, {4, 8, "speaker-2"}},
                                                {"speaker-1", "speaker-2"}},
                                           Case{"a speaker chosen for one segment by hand is no evidence",
                                                {{0, 4000, "Producer", true}, {4000, 8000, "speaker-2"}},
                                                {{0, 4, "speaker-1"}, {4, 8, "speaker-2"}},
                                                {"speaker-1", "speaker-2"}},
                                           Case{"the numbers of an earlier run are not kept",
                                                {{0, 4000, "speaker-2"}, {4000, 8000, "speaker-1"}},
                                                {{0, 4, "speaker-1"}, {4, 8, "speaker-2"}},
                                                {"speaker-1", "speaker-2"}},
                                           Case{"a name a registered voiceprint gives another voice is not taken twice",
                                                {{0, 4000, "Alice"}, {4000, 8000, "Bob"}},
                                                {{0, 4, "speaker-1"}, {4, 8, "Alice"}},
                                                {"speaker-1", "Alice"}},
                                           Case{"a speaker named by a voiceprint keeps that name",
                                                {{0, 4000, "Alice"}},
                                                {{0, 4, "Anna"}},
                                                {"Anna"}},
                                           Case{"segments without a name or without time give no evidence",
                                                {{0, 4000, ""}, {4000, 4000, "Alice"}},
                                                {{0, 4, "speaker-1"}, {4, 8, "speaker-2"}},
                                                {"speaker-1", "speaker-2"}}));

}  // namespace
}  // namespace brelvo::speakers
