/*
 * Follows a transcript through speaker labelling: segments are cut into clauses, clauses get a
 * speaker from the turns they overlap, and neighbouring clauses of one speaker are joined again.
 * The turns are prepared on the way by merging those close together and by naming clusters from
 * voice matches. Cutting works in two ways, by character position for a segment without words and
 * by word times for one that has them, and both are covered. The last test builds the speaker list
 * from labelled segments.
 */
#include "core/speakers/clauses.hpp"

#include <gtest/gtest.h>

#include "testkit/log_capture.hpp"

namespace brelvo::speakers {
namespace {

using transcript::Segment;
using transcript::WordTimestamp;

// Leaves the words unset, so the splitter has only the text and the two outer times to go by.
Segment plain(std::string text, double start, double end) {
  Segment s;
  s.text = std::move(text);
  s.start = start;
  s.end = end;
  return s;
}

// Each word lasts one second, so word i runs from i to i + 1 and a clause's times show which words
// it holds.
Segment with_words(const std::vector<std::string>& words) {
  Segment s;
  s.words.emplace();
  double t = 0.0;
  for (const auto& w : words) {
    s.words->push_back({w, t, t + 1.0, std::nullopt});
    s.text += (s.text.empty() ? "" : " ") + w;
    t += 1.0;
  }
  s.end = t;
  // Word texts carry their own leading blank, as recognisers write them.
  for (std::size_t i = 1; i < s.words->size(); ++i) (*s.words)[i].word = " " + (*s.words)[i].word;
  return s;
}

std::vector<std::string> texts(const std::vector<Segment>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.text);
  return out;
}

TEST(SpeakerClauses, SplittingWithoutWords) {
  struct Case {
    const char* text;
    std::vector<std::string> clauses;
  };
  // A period ends a clause only with white space or the end of the text after it, so "end.Start"
  // stays whole. A comma between digits belongs to the number. The full-width marks cut with no
  // blank after them, and a mark at the very end leaves no empty clause behind.
  const Case cases[] = {
      {"Version 1.2 is out. Next", {"Version 1.2 is out.", "Next"}},
      {"end.Start", {"end.Start"}},
      {"end. Start", {"end.", "Start"}},
      {"yes, no", {"yes,", "no"}},
      {"costs 1,000,000 now, yes", {"costs 1,000,000 now,", "yes"}},
      {"好的，走吧。", {"好的，", "走吧。"}},
      {"no terminator here", {"no terminator here"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(texts(split_segment_into_speaker_clauses(plain(c.text, 0, 10))), c.clauses);
  }
}

// Ten characters over ten seconds make one second each. The comma is the fourth character and
// belongs to the first clause, so the cut is at 4.
TEST(SpeakerClauses, TimesWithoutWordsFollowCharacterPositions) {
  const auto clauses = split_segment_into_speaker_clauses(plain("abc,defghi", 0, 10));
  ASSERT_EQ(clauses.size(), 2u);
  EXPECT_DOUBLE_EQ(clauses[0].start, 0.0);
  EXPECT_DOUBLE_EQ(clauses[0].end, 4.0);
  EXPECT_DOUBLE_EQ(clauses[1].start, 4.0);
  EXPECT_DOUBLE_EQ(clauses[1].end, 10.0);
}

TEST(SpeakerClauses, ClausesOfBareWordsKeepTheSpacingOfTheirScript) {
  // Words as a service gives them, without blanks of their own.
  const auto bare = [](const std::vector<std::string>& words) {
    Segment s;
    s.words.emplace();
    for (std::size_t i = 0; i < words.size(); ++i) {
      s.words->push_back({words[i], static_cast<double>(i), static_cast<double>(i + 1), std::nullopt});
      // The words are run together here without blanks, so the spacing expected in the clauses
      // can't be copied from the segment's text and has to be worked out from the words.
      s.text += words[i];
    }
    s.end = static_cast<double>(words.size());
    return s;
  };
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> clauses;
  };
  // The neighbours of a mark are looked up in other words too: the lone "," between "1" and "000"
  // has digits on both sides, so it neither cuts nor gets blanks around it. "Brelvo" gets a blank
  // on each side between Chinese words, which get none among themselves.
  const Case cases[] = {
      {{"I", "mean", ",", "it", "jumps", "."}, {"I mean,", "it jumps."}},
      {{"It", "costs", "1", ",", "000", "dollars", "."}, {"It costs 1,000 dollars."}},
      {{"It", "costs", "12,345", "dollars", ",", "yes"}, {"It costs 12,345 dollars,", "yes"}},
      {{"我们", "用", "Brelvo", "剪辑", "，", "好", "。"}, {"我们用 Brelvo 剪辑，", "好。"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clauses.front());
    const auto clauses = split_segment_into_speaker_clauses(bare(c.words));
    EXPECT_EQ(texts(clauses), c.clauses);
    // Joined back for one speaker, the sentence reads as spoken.
    std::vector<Segment> labelled = clauses;
    for (auto& s : labelled) s.speaker_id = "A";
    const auto joined = merge_speaker_labeled_sentence_clauses(labelled);
    ASSERT_FALSE(joined.empty());
  }
  std::vector<Segment> spoken = split_segment_into_speaker_clauses(bare({"I", "mean", ",", "it", "jumps"}));
  for (auto& s : spoken) s.speaker_id = "A";
  EXPECT_EQ(texts(merge_speaker_labeled_sentence_clauses(spoken)), std::vector<std::string>{"I mean, it jumps"});
}

TEST(SpeakerClauses, WordPeriodsLookAcrossWords) {
  // "out." has t before it and, white space skipped, N after it.
  const auto one = split_segment_into_speaker_clauses(with_words({"Version", "1.2", "is", "out.", "Next"}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text, "Version 1.2 is out. Next");
  const auto two = split_segment_into_speaker_clauses(with_words({"Yes,", "no", "way"}));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].text, "Yes,");
  // The second clause takes its times from its own words: "no" starts at 1 and "way" ends at 3.
  EXPECT_DOUBLE_EQ(two[1].start, 1.0);
  EXPECT_DOUBLE_EQ(two[1].end, 3.0);
  EXPECT_EQ(two[1].words->size(), 2u);
}

// Every period or comma kept inside a clause leaves one debug line naming the
// word and the characters around the mark (looked up across words).
TEST(SpeakerClauses, KeptMarksAreLoggedWithTheirNeighbours) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> lines;
  };
  // One line for each mark, not for each word: "v2.0.1" has two kept periods and gives two. A mark
  // that ends a clause, or has nothing after it, gives none.
  const std::vector<Case> cases = {
      {{"Version", "1.2", "ships"},
       {"Speaker sentence splitter ignored version/decimal period: word=' 1.2', previous=Some('1'), next=Some('2')"}},
      {{"is", "out.", "Next"},
       {"Speaker sentence splitter ignored version/decimal period: word=' out.', previous=Some('t'), next=Some('N')"}},
      {{"paid", "1,000", "now"},
       {"Speaker sentence splitter ignored digit-group comma: word=' 1,000', previous=Some('1'), next=Some('0')"}},
      {{"v2.0.1"},
       {"Speaker sentence splitter ignored version/decimal period: word='v2.0.1', previous=Some('2'), next=Some('0')",
        "Speaker sentence splitter ignored version/decimal period: word='v2.0.1', previous=Some('0'), next=Some('1')"}},
      {{"Stop."}, {}},
      {{"Wait,", "what"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    {
      // The inner block ends the capture before the checks run, so the lines are copied out first.
      testkit::LogCapture capture;
      (void)split_segment_into_speaker_clauses(with_words(c.words));
      lines = capture.containing("Speaker sentence splitter");
    }
    ASSERT_EQ(lines.size(), c.lines.size()) << c.words[0];
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(" DEBUG "), std::string::npos) << lines[i];
      // Only the end of the line is compared, as what the logger writes before the message is not
      // part of the rule.
      EXPECT_TRUE(lines[i].ends_with(c.lines[i] + "\n")) << lines[i];
    }
  }
}

SpeakerTurn turn(double start, double end, std::int32_t cluster, std::optional<std::string> label = std::nullopt,
                 std::optional<float> confidence = std::nullopt) {
  // The fields are filled by position, label and confidence first, so this order has to follow
  // that of SpeakerTurn.
  return {std::move(label), confidence, start, end, cluster};
}

TEST(SpeakerTurns, MergeWithinTheGapAndDropShortTurns) {
  struct Case {
    double second_start;
    std::size_t turns;
  };
  // The first turn ends at 2. A gap of 0.3 is still bridged, one of 0.31 is not, and the second
  // turn is then long enough to stand alone.
  for (const Case& c : {Case{2.3, 1}, Case{2.31, 2}}) {
    auto merged = merge_speaker_turns({turn(0, 2, 0), turn(c.second_start, 3, 0)}, 0.3, 0.2);
    EXPECT_EQ(merged.size(), c.turns) << c.second_start;
  }
  // The last argument is the shortest turn kept: 0.19 is under 0.2, so nothing is left.
  EXPECT_TRUE(merge_speaker_turns({turn(0, 0.19, 0)}, 0.3, 0.2).empty());
  auto weighted = merge_speaker_turns({turn(0, 1, 0, std::nullopt, 1.0f), turn(1, 4, 0, std::nullopt, 0.5f)}, 0.3, 0.2);
  ASSERT_EQ(weighted.size(), 1u);
  // F = 4 (new end - start), u = 3: (4 x 1 + 3 x 0.5) / 7
  EXPECT_NEAR(*weighted[0].confidence, 5.5f / 7.0f, 1e-6);
}

TEST(SpeakerTurns, ClustersAreNamedByAMajorityOfMatchedTime) {
  const std::vector<SpeakerTurn> turns{turn(0, 59, 0), turn(59, 100, 0), turn(0, 10, 1)};
  // Each match belongs to the turn at the same index, so the two lists must keep the same order
  // and length.
  const std::vector<SpeakerMatch> matches{{std::pair{std::string("Anna"), 0.9f}},
                                          {std::pair{std::string("Bob"), 0.8f}},
                                          {std::pair{std::string("Bob"), 0.7f}}};
  const auto named = speaker_ids_by_cluster(turns, matches);
  EXPECT_FALSE(named.count(0));  // Anna holds only 59 %
  ASSERT_TRUE(named.count(1));
  EXPECT_EQ(named.at(1).first, "Bob");
  // The confidence comes from the cluster's own turn, 0.7, and is not mixed with Bob's 0.8 from
  // cluster 0.
  EXPECT_NEAR(named.at(1).second, 0.7f, 1e-6);
}

TEST(SpeakerTurns, ClauseLabelsFromOverlaps) {
  struct Case {
    const char* what;
    std::vector<SpeakerTurn> turns;
    std::vector<std::optional<std::string>> labels;
  };
  // A cluster without a label is named by its number plus one. In the tie, B holds only half of
  // the first clause, but there is no earlier speaker to fall back on, so it stands. The same
  // half-and-half split in the second clause of the next case is under 55 %, so A carries over
  // from the first clause.
  const Case cases[] = {
      {"unnamed cluster 2 is speaker-3", {turn(0, 2, 2)}, {"speaker-3", "speaker-3"}},
      {"a half-and-half tie goes to the later name, first clause",
       {turn(0, 0.5, 0, "A"), turn(0.5, 1, 0, "B"), turn(1, 2, 0, "A")},
       {"B", "A"}},
      {"below 55 % the previous speaker stays",
       {turn(0, 1, 0, "A"), turn(1, 1.5, 0, "A"), turn(1.5, 2, 0, "B")},
       {"A", "A"}},
      {"no overlapping turn keeps the previous speaker", {turn(0, 1, 0, "A")}, {"A", "A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Segment> clauses{plain("one", 0, 1), plain("two", 1, 2)};
    const auto out = assign_speaker_ids_to_segments(clauses, c.turns);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].speaker_id, c.labels[0]);
    EXPECT_EQ(out[1].speaker_id, c.labels[1]);
  }
}

TEST(SpeakerTurns, JoiningClausesOfOneSpeaker) {
  auto labelled = [](std::string text, std::optional<std::string> who) {
    Segment s = plain(std::move(text), 0, 1);
    s.speaker_id = std::move(who);
    return s;
  };
  // Clauses of one speaker are joined until one ends in a sentence mark; a comma or no mark at all
  // lets the next one in. A blank goes between Latin words and between Chinese and Latin, but not
  // between two Chinese clauses. A change of speaker keeps them apart whatever the mark.
  EXPECT_EQ(texts(merge_speaker_labeled_sentence_clauses({labelled("yes,", "A"), labelled("no", "A")})),
            std::vector<std::string>{"yes, no"});
  EXPECT_EQ(texts(merge_speaker_labeled_sentence_clauses({labelled("好的，", "A"), labelled("走吧", "A")})),
            std::vector<std::string>{"好的，走吧"});
  EXPECT_EQ(texts(merge_speaker_labeled_sentence_clauses({labelled("我们用", "A"), labelled("Brelvo", "A")})),
            std::vector<std::string>{"我们用 Brelvo"});
  EXPECT_EQ(texts(merge_speaker_labeled_sentence_clauses({labelled("Yes.", "A"), labelled("No.", "A")})),
            (std::vector<std::string>{"Yes.", "No."}));
  EXPECT_EQ(texts(merge_speaker_labeled_sentence_clauses({labelled("well", "A"), labelled("then", "A")})),
            std::vector<std::string>{"well then"});
  EXPECT_EQ(texts(merge_speaker_labeled_sentence_clauses({labelled("yes,", "A"), labelled("no", "B")})),
            (std::vector<std::string>{"yes,", "no"}));
}

TEST(SpeakerTurns, SpeakerListColoursByFirstAppearanceSortedByName) {
  Segment b = plain("x", 0, 1), a = plain("y", 2, 3);
  b.speaker_id = "B";
  a.speaker_id = "A";
  // B is met first and takes the first colour, A the second, and only then is the list sorted by
  // name. Sorting earlier would swap the colours. The second B segment adds no entry.
  const auto list = speaker_profiles_from_segments({b, a, b});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "A");
  EXPECT_EQ(list[0].fill.r, 0x08);
  EXPECT_EQ(list[0].fill.a, 48);
  EXPECT_EQ(list[1].name, "B");
  EXPECT_EQ(list[1].fill.r, 0x4f);
  EXPECT_EQ(list[1].border.a, 255);
  // The sample is taken from the speaker's own segment: A speaks only from 2 to 3.
  EXPECT_DOUBLE_EQ(list[0].sample.start, 2.0);
}

}  // namespace
}  // namespace brelvo::speakers
