// The stages of smart removal on small texts: tokens, clauses and offsets,
// the retake detector, the candidate analysis, settings, subtraction of
// stored deletions, the vector stage, retake settling and trailing
// punctuation.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "core/text/remove_words/remove_words.hpp"

namespace brelvo::remove_words {
namespace {

// Leaves the word timings empty, so a range in such a segment has no words to snap to and the
// expected texts follow from the text stages alone. A test that needs timings sets `words` itself.
RemoveWordsSegment seg(std::int32_t id, std::int32_t start_ms, std::int32_t end_ms, std::string text) {
  return {id, start_ms, end_ms, std::move(text), std::nullopt};
}

// Keeps order and text but drops segment ids and offsets, so a test that cares where a range lies
// must check those fields as well.
std::vector<std::string> texts(const std::vector<TranscriptTextRangeInput>& ranges) {
  std::vector<std::string> out;
  for (const auto& r : ranges) out.push_back(r.text);
  return out;
}

// Compares the normalised token text, which may differ from the source slice: "Go" comes back as
// "go".
std::vector<std::string> token_texts(std::string_view text) {
  std::vector<std::string> out;
  for (auto& t : tokenize(text)) out.push_back(t.text);
  return out;
}

TEST(RemoveWordsText, Tokens) {
  // Each ideograph is a token of its own, while a Latin word or a number is one token. Punctuation
  // ends a token and is dropped, yet a dot between digits stays, so "3.5%" gives "3.5".
  EXPECT_EQ(token_texts("今天我们, um, Go to 3.5%"),
            (std::vector<std::string>{"今", "天", "我", "们", "um", "go", "to", "3.5"}));
  // The inner dot of "A.B." stays and the last one goes, as no letter follows it.
  EXPECT_EQ(token_texts("A.B. test"), (std::vector<std::string>{"a.b", "test"}));
  // Offsets are UTF-8 bytes of the original text: "Ab" is 0 to 2, the space is byte 2, and the
  // ideograph takes three bytes, 3 to 6.
  const auto tokens = tokenize("Ab 你");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].start, 0u);
  EXPECT_EQ(tokens[0].end, 2u);
  EXPECT_EQ(tokens[1].start, 3u);
  EXPECT_EQ(tokens[1].end, 6u);
}

TEST(RemoveWordsText, ClausesFirstClauseAndMerging) {
  // A clause keeps the mark that closes it, and a second mark in a row forms a clause with no
  // words. Joined together, the clauses give back the whole text; the last starts at byte 9, after
  // three characters of three bytes.
  const auto clauses = split_clauses("好，，的");
  ASSERT_EQ(clauses.size(), 3u);
  EXPECT_EQ(clauses[0].text, "好，");
  EXPECT_EQ(clauses[1].text, "，");
  EXPECT_EQ(clauses[2].text, "的");
  EXPECT_EQ(clauses[2].offset, 9u);
  // The dot inside 3.14 does not split; the one before the space does.
  EXPECT_EQ(split_clauses("pi is 3.14. ok").size(), 2u);
  // Unlike split_clauses, this drops the leading spaces and the closing comma, so openings can be
  // compared without them.
  EXPECT_EQ(first_clause("  我们今天来讲一下，然后"), "我们今天来讲一下");
  // Input may be unsorted, and ranges that just touch are joined: one ends at 8 where the other
  // starts. In the next check byte 8 lies between them, so they stay apart but come out sorted.
  EXPECT_EQ(merge_byte_ranges({{8, 10}, {5, 8}}), (std::vector<ByteRange>{{5, 10}}));
  EXPECT_EQ(merge_byte_ranges({{9, 10}, {5, 8}}), (std::vector<ByteRange>{{5, 8}, {9, 10}}));
  EXPECT_TRUE(merge_byte_ranges({}).empty());
}

TEST(RemoveWordsText, TextRangeRecordsCountUtf16Units) {
  const std::string text = "😀😀 ab\n";
  EXPECT_EQ(utf16_len("😀😀"), 4);
  // Input offsets are bytes, output offsets UTF-16 units. Two emoji are 8 bytes but 4 units, and
  // the space adds one to each, so bytes 9 to 11 become units 5 to 7.
  const auto r = make_text_range(7, text, 9, 11);  // "ab" after two emoji and a space
  ASSERT_TRUE(r);
  EXPECT_EQ(r->segment_id, 7);
  EXPECT_EQ(r->start_offset, 5);
  EXPECT_EQ(r->end_offset, 7);
  EXPECT_EQ(r->text, "ab");
  EXPECT_FALSE(make_text_range(7, text, 8, 9));    // a space only
  EXPECT_FALSE(make_text_range(7, text, 11, 12));  // a line break only
  EXPECT_FALSE(make_text_range(7, text, 1, 4));    // inside an emoji
  EXPECT_FALSE(make_text_range(7, text, 4, 3));    // reversed
  // The text is 12 bytes long; an end past it gives no record and is not cut back to the length.
  EXPECT_FALSE(make_text_range(7, text, 4, 40));   // beyond the text
}

TEST(RemoveWordsText, SnappingToWords) {
  RemoveWordsSegment s = seg(1, 0, 3000, "one two three");
  EXPECT_EQ(snap_range_to_words(s, 5, 6, 500, 500), (ByteRange{5, 6}));  // no words
  s.words = std::vector<RemoveWordsWord>{{"one", 0, 1000}, {"two", 1000, 2000}, {"three", 2000, 3000}};
  // "two" covers bytes 4 to 7, so a range touching one letter of it grows to the whole word.
  EXPECT_EQ(snap_range_to_words(s, 5, 6, 0, 0), (ByteRange{4, 7}));
  // "two" starts at 1000 ms, exactly where "one" ends. Without padding they merely touch and "one"
  // stays out; a single millisecond of prefix reaches back to 999 and takes it in.
  EXPECT_EQ(snap_range_to_words(s, 5, 6, 1, 0), (ByteRange{0, 7}));    // pulls in "one"
  EXPECT_EQ(snap_range_to_words(s, 5, 6, -9, -9), (ByteRange{4, 7}));  // negative paddings count 0
  s.words = std::vector<RemoveWordsWord>{{"zzz", 0, 1000}, {"two", 1000, 2000}};
  // "zzz" does not occur in the text, so it stands for the three bytes from the start, and 0 to 2
  // grows to 0 to 3. The words after it can still be matched.
  EXPECT_EQ(snap_range_to_words(s, 0, 2, 0, 0), (ByteRange{0, 3}));  // unknown word placed at the cursor
}

// The expected value is the token index at which the second take starts, not a byte offset: the
// first take of "particle dropped" has 11 ideographs, so the answer is 11. Seven matching tokens
// are too few and eight are enough. Losing a particle is tolerated, but losing another word,
// changing a number or adding a negation means a different sentence.
TEST(RemoveWordsRetake, Detector) {
  struct Case {
    const char* name;
    std::string text;
    int min_length;
    std::optional<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {"particle dropped", "我们今天要讲的这个问题，我们今天要讲这个问题", 2, 11},
      {"non-particle dropped", "我们今天要讲的是这个问题，我们今天要讲这个问题", 2, std::nullopt},
      {"seven tokens", "我们来看这个图，我们来看这个图", 2, std::nullopt},
      {"eight tokens", "我们来看一下这个，我们来看一下这个", 2, 8},
      {"number changed", "我们有3个新的产品线，我们有4个新的产品线", 2, std::nullopt},
      {"negation added", "我们有三个新的产品线，我们没有三个新的产品线", 2, std::nullopt},
      {"no punctuation between", "我们今天要讲的这个问题我们今天要讲这个问题", 2, std::nullopt},
      {"too short for the setting", "我们来看一下这个，我们来看一下这个", 40, std::nullopt},
  };
  for (const Case& c : cases) {
    RemoveWordsSettings s = default_remove_words_settings();
    s.duplicate.min_length = c.min_length;
    EXPECT_EQ(detect_retake(c.text, tokenize(c.text), 0, s), c.expected) << c.name;
  }
  const std::string text = "我们 今天";
  // The index names the token after the possible boundary. A plain space does not separate two
  // takes, while punctuation or a line break does.
  EXPECT_FALSE(is_take_boundary(text, tokenize(text), 2));
  EXPECT_TRUE(is_take_boundary("a, b", tokenize("a, b"), 1));
  EXPECT_FALSE(is_take_boundary("a b", tokenize("a b"), 1));
  EXPECT_TRUE(is_take_boundary("a\nb", tokenize("a\nb"), 1));
}

// The last copy of a repetition survives, and the range runs up to it: "the the the" loses "the
// the " with the space, and a retake loses its comma too. Seven copies exceed the default maximum
// frequency of 6 and are left alone as deliberate. Neighbouring fillers come out as one merged
// range.
TEST(RemoveWordsAnalysis, CandidateTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ranges;
  };
  const std::vector<Case> cases = {
      {"stutter", "我我我想", {"我我"}},
      {"seven copies", "哈哈哈哈哈哈哈", {}},
      {"allow-listed", "天天", {}},
      {"allow-listed pair", "讨论讨论", {}},
      {"AABB", "高高兴兴", {}},
      {"repeated year", "2020 2020", {}},
      {"repeated percent", "50% 50%", {}},
      {"the the the", "the the the", {"the the "}},
      {"filler with comma", "Um, so...", {"Um,"}},
      {"no filler inside a word", "umbrella", {}},
      {"glued filler", "嗯我", {}},
      {"fillers side by side", "嗯，那个，好", {"嗯，那个，"}},
      {"retake", "我们今天要讲的这个问题，我们今天要讲这个问题", {"我们今天要讲的这个问题，"}},
  };
  const RemoveWordsSettings s = default_remove_words_settings();
  for (const Case& c : cases) {
    const std::vector<RemoveWordsSegment> segments = {seg(1, 0, 1000, c.text)};
    EXPECT_EQ(texts(analyze_transcript_segments(segments, s).text_ranges), c.ranges) << c.name;
  }
  EXPECT_TRUE(is_filler("Um,", s));
  // The merged range of two fillers is not itself a filler, so code that classifies ranges by
  // is_filler sees it differently from a single one.
  EXPECT_FALSE(is_filler("嗯，那个，", s));
}

TEST(RemoveWordsAnalysis, RepetitionAcrossSegmentsIsCutAtTheBoundary) {
  // The earlier "hello" ends segment 1 and the surviving one opens segment 2. A range belongs to
  // one segment, so it stops at the end of the first text and nothing is taken from the second.
  const std::vector<RemoveWordsSegment> segments = {seg(1, 0, 1000, "我们 hello"), seg(2, 1000, 2000, "hello 世界")};
  const auto a = analyze_transcript_segments(segments, default_remove_words_settings());
  ASSERT_EQ(a.text_ranges.size(), 1u);
  EXPECT_EQ(a.text_ranges[0].segment_id, 1);
  EXPECT_EQ(a.text_ranges[0].text, "hello");
}

// The minimum is inclusive: 900 - 100 = 800 gives a key, while 1799 - 1000 = 799 does not. A late
// first segment gets a "start-" key. With a minimum of 0, touching segments still count as a
// pause, but an overlap (150 - 200 = -50) does not, nor does a first segment starting at 0.
TEST(RemoveWordsAnalysis, PauseKeys) {
  struct Case {
    const char* name;
    std::vector<RemoveWordsSegment> segments;
    int min_ms;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"starts at zero", {seg(4, 0, 100, "a"), seg(5, 900, 1000, "b")}, 800, {"4-5"}},
      {"late start", {seg(4, 900, 1000, "a"), seg(5, 1799, 1900, "b")}, 800, {"start-4"}},
      {"zero minimum", {seg(4, 0, 100, "a"), seg(5, 100, 200, "b"), seg(6, 150, 300, "c")}, 0, {"4-5"}},
  };
  for (const Case& c : cases) {
    RemoveWordsSettings s = default_remove_words_settings();
    s.pause.min_duration_ms = c.min_ms;
    EXPECT_EQ(analyze_transcript_segments(c.segments, s).gap_keys, c.keys) << c.name;
  }
}

TEST(RemoveWordsSettingsTest, LoadingClampingAndCleaning) {
  auto from = [](const char* text) { return remove_words_settings_from(nlohmann::json::parse(text)); };
  const RemoveWordsSettings d = remove_words_settings_from(std::nullopt);
  EXPECT_EQ(d.pause.min_duration_ms, 800);
  EXPECT_EQ(d.filler.words, default_filler_words());
  EXPECT_EQ(d.duplicate.max_frequency, 6);

  // Numbers out of range are pulled to the nearest limit, and unknown keys such as "extra" are
  // ignored. Filler words are trimmed, blanks dropped and duplicates removed without regard to
  // case; the first spelling, "Um", is kept.
  const RemoveWordsSettings clamped = from(
      R"({"pause":{"minDurationMs":-5,"prefixPaddingMs":9000,"suffixPaddingMs":0},
          "filler":{"words":[" Um ","um ","UM",""],"prefixOffset":1,"suffixOffset":2},
          "duplicate":{"minLength":1,"maxFrequency":50,"prefixOffset":0,"suffixOffset":0},"extra":1})");
  EXPECT_EQ(clamped.pause.min_duration_ms, 0);
  EXPECT_EQ(clamped.pause.prefix_padding_ms, 3000);
  EXPECT_EQ(clamped.filler.words, (std::vector<std::string>{"Um"}));
  EXPECT_EQ(clamped.duplicate.min_length, 2);
  EXPECT_EQ(clamped.duplicate.max_frequency, 20);

  // The same settings as bare arrays in the order pause, filler, duplicate. The last one opens
  // with minimum length and maximum frequency, so 100 is clamped to 40 and 1 is raised to 2.
  const RemoveWordsSettings arrays = from(R"([[100,0,0],[["  "],0,0],[100,1,0,0]])");
  EXPECT_EQ(arrays.pause.min_duration_ms, 100);
  EXPECT_EQ(arrays.filler.words, default_filler_words());  // blanks only
  EXPECT_EQ(arrays.duplicate.min_length, 40);
  EXPECT_EQ(arrays.duplicate.max_frequency, 2);

  // Unlike a value out of range, a wrong shape rejects everything: a missing key, a short array, a
  // section that is no object, or a number too big for 32 bits. Valid sections are not kept
  // either, which is why the minimum length is 2 and not the 3 given in some of these.
  for (const char* broken :
       {R"({"pause":{"minDurationMs":5,"prefixPaddingMs":0},
                                 "filler":{"words":[],"prefixOffset":0,"suffixOffset":0},
                                 "duplicate":{"minLength":3,"maxFrequency":3,"prefixOffset":0,"suffixOffset":0}})",
        R"([[1,2],[[],0,0],[3,3,0,0]])", R"("text")", R"({"pause":1})", R"([[1,2,3],[[],0,0],[3,3,0,5000000000]])"}) {
    const RemoveWordsSettings r = from(broken);
    EXPECT_EQ(r.pause.min_duration_ms, 800) << broken;
    EXPECT_EQ(r.duplicate.min_length, 2) << broken;
    EXPECT_EQ(r.filler.words, default_filler_words()) << broken;
  }
}

TEST(RemoveWordsSubtraction, PiecesLeftOfStoredDeletions) {
  // Stored deletions are half-open UTF-16 ranges keyed by segment id. Taking 2 to 4 out of 0 to 6
  // leaves 0 to 2 and 4 to 6, each with its text cut to match.
  const ExistingDeletions existing = {{1, {{2, 4}}}, {2, {{0, 10}}}, {3, {{1, 2}}}};
  const TranscriptTextRangeInput middle{1, 0, 6, "abcdef"};
  const auto pieces = subtract_existing_deletions(middle, existing);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].text, "ab");
  EXPECT_EQ(pieces[1].start_offset, 4);
  EXPECT_EQ(pieces[1].text, "ef");
  EXPECT_TRUE(subtract_existing_deletions({2, 3, 5, "xy"}, existing).empty());
  // A stored deletion that ends inside an emoji leaves pieces that would cut
  // it; those are dropped.
  const auto emoji = subtract_existing_deletions({3, 0, 4, "😀😀"}, existing);
  // The deletion 1 to 2 leaves 0 to 1, half of the first emoji, and 2 to 4, the whole second one.
  ASSERT_EQ(emoji.size(), 1u);
  EXPECT_EQ(emoji[0].text, "😀");
  EXPECT_EQ(emoji[0].start_offset, 2);
  EXPECT_EQ(subtract_existing_deletions({9, 0, 2, "ok"}, existing).size(), 1u);  // other segment untouched
}

// Builds a vector of length 1 whose dot product with the first axis is the given cosine; the
// second component supplies the rest of the length. The cosine must lie within -1 and 1, or the
// square root is not a number.
std::vector<float> unit_pair(double cosine) {
  std::vector<float> v(384, 0.0f);
  v[0] = static_cast<float>(cosine);
  v[1] = static_cast<float>(std::sqrt(1.0 - cosine * cosine));
  return v;
}

TEST(RemoveWordsVectors, SimilarNeighboursAddTheirRetakeClause) {
  const std::vector<RemoveWordsSegment> segments = {seg(1, 0, 3000, "大家好。我们今天要讲一个很重要的问题，"),
                                                    seg(2, 4000, 7000, "我们今天要讲一个重要的问题。")};
  const std::vector<std::optional<std::int32_t>> speakers = {7, 7};
  std::vector<float> a(384, 0.0f);
  a[0] = 1.0f;
  const RemoveWordsSettings s = default_remove_words_settings();
  struct Case {
    const char* name;
    double cosine;
    std::vector<std::optional<std::int32_t>> speakers;
    std::vector<TranscriptTextRangeInput> before;
    std::size_t added;
  };
  // The two cosines 0.7801 and 0.779 bracket the similarity limit. The partly covered case marks
  // one character, unit 5, inside the clause that starts at unit 4; that is enough to add nothing.
  const std::vector<Case> cases = {
      {"similar", 0.7801, speakers, {}, 1},
      {"not similar enough", 0.779, speakers, {}, 0},
      {"other speaker", 0.99, {7, 8}, {}, 0},
      {"speaker list too short", 0.99, {7}, {}, 0},
      {"clause already partly covered", 0.99, speakers, {{1, 5, 6, "们"}}, 0},
  };
  for (const Case& c : cases) {
    std::vector<TranscriptTextRangeInput> ranges = c.before;
    const std::vector<SegmentEmbedding> embeddings = {{1, a}, {2, unit_pair(c.cosine)}};
    add_vector_assisted_duplicates(ranges, segments, c.speakers, embeddings, s);
    EXPECT_EQ(ranges.size(), c.before.size() + c.added) << c.name;
    if (c.added == 1) {
      EXPECT_EQ(ranges.back().text, "我们今天要讲一个很重要的问题，") << c.name;
    }
  }
  // No vectors at all: nothing to compare.
  std::vector<TranscriptTextRangeInput> none;
  add_vector_assisted_duplicates(none, segments, speakers, {}, s);
  EXPECT_TRUE(none.empty());
  // A clause of seven tokens is never a vector retake.
  const std::vector<RemoveWordsSegment> short_clause = {seg(1, 0, 1000, "我们去看电影吧，"),
                                                        seg(2, 1000, 2000, "我们去看电影吧。")};
  // Equal vectors and equal words leave the clause length as the reason for finding nothing.
  const std::vector<SegmentEmbedding> same = {{1, a}, {2, a}};
  add_vector_assisted_duplicates(none, short_clause, speakers, same, s);
  EXPECT_TRUE(none.empty());
}

TEST(RemoveWordsRetakes, GroupsOpeningAlikeDropEditedPrefixes) {
  const std::vector<RemoveWordsSegment> segments = {
      seg(1, 0, 3000, "我们今天来讲一下，人工智能的发展"),
      seg(2, 4000, 8000, "我们今天来讲一下，人工智能的发展历史和未来趋势"),
      seg(3, 9000, 14000, "我们今天来讲一下，人工智能的发展历史和未来的趋势与挑战"), seg(4, 60000, 61000, "好的。")};
  std::vector<TranscriptTextRangeInput> ranges;
  // No speaker is known for any segment, and the group still forms. The first text is an exact
  // prefix of the second, and the second matches the start of the third apart from an inserted
  // particle. Both go as whole segments, opening clause included, and the fullest take stays.
  finalize_retakes(ranges, segments, std::vector<std::optional<std::int32_t>>(4), default_remove_words_settings());
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].segment_id, 1);
  EXPECT_EQ(ranges[0].text, segments[0].text);
  EXPECT_EQ(ranges[1].segment_id, 2);
  EXPECT_EQ(ranges[1].text, segments[1].text);

  // Identical bodies both survive; two segments are no group.
  const std::vector<RemoveWordsSegment> twins = {seg(1, 0, 3000, "我们今天来讲一下，人工智能的发展历史和未来趋势"),
                                                 seg(2, 4000, 8000, "我们今天来讲一下，人工智能的发展历史和未来趋势")};
  std::vector<TranscriptTextRangeInput> none;
  finalize_retakes(none, twins, {}, default_remove_words_settings());
  EXPECT_TRUE(none.empty());
}

TEST(RemoveWordsRetakes, ShortClausesRepeatedLonger) {
  struct Case {
    const char* name;
    std::vector<RemoveWordsSegment> segments;
    std::vector<std::string> ranges;
  };
  // The first clause has four tokens. A follow-up of seven replaces it, one of five does not.
  // Distance counts from the end of the first segment to the start of the second: 1000 ms is near
  // enough, 16001 - 1000 = 15001 ms is not.
  const std::vector<Case> cases = {
      {"two more tokens", {seg(1, 0, 1000, "我们出发，"), seg(2, 2000, 3000, "我们出发去公园。")}, {"我们出发，"}},
      {"one more token", {seg(1, 0, 1000, "我们出发，"), seg(2, 2000, 3000, "我们出发吧。")}, {}},
      {"too far apart", {seg(1, 0, 1000, "我们出发，"), seg(2, 16001, 17000, "我们出发去公园。")}, {}},
  };
  for (const Case& c : cases) {
    std::vector<TranscriptTextRangeInput> ranges;
    finalize_retakes(ranges, c.segments, {}, default_remove_words_settings());
    EXPECT_EQ(texts(ranges), c.ranges) << c.name;
  }
}

TEST(RemoveWordsRetakes, LeftoverNameIsDroppedWhenTheNextClauseRepeatsIt) {
  const std::vector<RemoveWordsSegment> segments = {seg(1, 0, 1000, "那么我们就开始，"),
                                                    seg(2, 1500, 3000, "我们就开始上课吧。")};
  // Units 2 to 7 are already removed, which leaves the two opening characters and the comma. As
  // the next clause repeats the removed words and goes on, the range grows to the whole clause, 0
  // to 8.
  std::vector<TranscriptTextRangeInput> ranges = {{1, 2, 7, "我们就开始"}};
  finalize_retakes(ranges, segments, {}, default_remove_words_settings());
  EXPECT_EQ(texts(ranges), (std::vector<std::string>{"那么我们就开始，"}));
}

TEST(RemoveWordsRetakes, LeftoverNameGoesOnlyWhenTheNextClauseSaysMoreThanItsRest) {
  // The leftover and the words after it in its clause count as that many
  // words of the clause; the next clause must hold more words than that.
  struct Case {
    const char* name;
    const char* first;
    TranscriptTextRangeInput removed;
    const char* next;
    bool dropped;
  };
  // Both openings share one limit although the first is two ideographs and the second is one: a
  // next clause of seven tokens drops the leftover, one of six does not.
  const Case cases[] = {
      {"那么, two words more", "那么我们就开始，", {1, 2, 7, "我们就开始"}, "我们就开始上课。", true},
      {"那么, one word more", "那么我们就开始，", {1, 2, 7, "我们就开始"}, "我们就开始上。", false},
      {"那, two words more", "那我们就开始，", {1, 1, 6, "我们就开始"}, "我们就开始上课。", true},
      {"那, one word more", "那我们就开始，", {1, 1, 6, "我们就开始"}, "我们就开始上。", false},
      {"那, the next clause says something else", "那我们就开始，", {1, 1, 6, "我们就开始"}, "他们都走了吧。", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RemoveWordsSegment> segments = {seg(1, 0, 1000, c.first), seg(2, 1500, 3000, c.next)};
    std::vector<TranscriptTextRangeInput> ranges = {c.removed};
    finalize_retakes(ranges, segments, {}, default_remove_words_settings());
    // When the leftover stays, the range must come back as it went in; when it goes, the one range
    // covers the whole first clause with its comma.
    const std::vector<std::string> expected{c.dropped ? std::string(c.first) : c.removed.text};
    EXPECT_EQ(texts(ranges), expected);
  }
}

TEST(RemoveWordsRetakes, MasksCoverWholeCharacters) {
  const std::vector<RemoveWordsSegment> segments = {seg(1, 0, 1000, "😀ab")};
  // Unit 1 is the middle of the emoji, so the start moves forward to 2 and the emoji survives. The
  // text is read anew from the segment, which is why "?" becomes "a".
  std::vector<TranscriptTextRangeInput> ranges = {{1, 1, 3, "?"}};
  finalize_retakes(ranges, segments, {}, default_remove_words_settings());
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].text, "a");
  EXPECT_EQ(ranges[0].start_offset, 2);
}

TEST(RemoveWordsRetakes, AdjacentClauseDecisions) {
  auto decide = [](const char* e, const char* f) {
    const auto et = tokenize(e);
    const auto ft = tokenize(f);
    return compare_adjacent_clauses(et, ft);
  };
  // Both clauses have eleven tokens; the later one lacks a particle and adds a character at the
  // end, and still counts as the better take.
  EXPECT_EQ(decide("我们的产品是最好的选择", "我们产品是最好的选择们"), AdjacentClauseDecision::kDropEarlier);
  EXPECT_EQ(decide("this is the best product we have built", "we have buil"), AdjacentClauseDecision::kUndecided);
  EXPECT_EQ(decide("so this is what we have been building", "this is what we have been buil"),
            AdjacentClauseDecision::kUndecided);  // fewer than eight tokens later
  // The later clause repeats the end of the earlier one and breaks off inside its last word, so
  // the later one goes. It has exactly eight tokens; the check above has seven and stays
  // undecided.
  EXPECT_EQ(decide("and so this is what we have been building", "so this is what we have been buil"),
            AdjacentClauseDecision::kDropLater);
  // The clauses share four tokens and then part. The earlier has five and the later seven, so the
  // earlier is an abandoned start; with five against five there is no telling which one to keep.
  EXPECT_EQ(decide("不要这样不", "不要这样做事情"), AdjacentClauseDecision::kDropEarlier);
  EXPECT_EQ(decide("不要这样不", "不要这样做"), AdjacentClauseDecision::kUndecided);
}

TEST(RemoveWordsRetakes, TrailingPunctuation) {
  // The whole run of marks after the range is taken, from 2 to 4, and the text grows with the
  // offsets.
  const auto r = include_duplicate_trailing_punctuation({1, 0, 2, "好的"}, "好的，。然后");
  EXPECT_EQ(r.text, "好的，。");
  EXPECT_EQ(r.end_offset, 4);
  // An end inside a surrogate pair, or past the text as in the check with 9, returns the range
  // unchanged, text included.
  const auto inside = include_duplicate_trailing_punctuation({1, 0, 1, "x"}, "😀。");
  EXPECT_EQ(inside.end_offset, 1);
  EXPECT_EQ(inside.text, "x");
  EXPECT_EQ(include_duplicate_trailing_punctuation({1, 0, 9, "x"}, "ab").end_offset, 9);
  EXPECT_EQ(include_duplicate_trailing_punctuation({1, 0, 1, "a"}, "ab").end_offset, 1);
}

}  // namespace
}  // namespace brelvo::remove_words
