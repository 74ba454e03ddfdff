// Splitting and merging stored segments, driven through the dispatcher as
// the front end calls them.
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/transcripts/persistence.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "locales/locales.hpp"
#include "models/transcript_marks/transcript_marks.hpp"
#include "store_fixture.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"

namespace brelvo::transcripts_test {
namespace {

namespace fs = std::filesystem;
using namespace brelvo::transcripts;
using namespace brelvo::models::transcripts;

// A segment with the given words, each 100 ms long from `start`.
transcript::Segment worded(double start, double end, const std::string& text, const std::vector<std::string>& words) {
  transcript::Segment s;
  s.start = start;
  s.end = end;
  s.text = text;
  std::vector<transcript::WordTimestamp> ws;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Word times follow from `start` and the position alone, and `end` plays no part. With start
    // 2, the word at i = 1 runs from 2.1 to 2.2 s, so the words may stop well before the segment
    // does.
    ws.push_back({words[i], start + 0.1 * static_cast<double>(i), start + 0.1 * static_cast<double>(i + 1), 0.5f});
  }
  s.words = std::move(ws);
  return s;
}

// Stores a five-segment transcript for `media` and a one-segment transcript for `other`, and keeps
// a snapshot of the first in `record`. A test does its direct database work first, then calls
// close_pools(), then sends request lines through run() and reads the answers. The ids in those
// requests come from a snapshot taken before the pools were closed, or from an earlier answer.
class SegmentEditsTest : public StoreTest {
 protected:
  void store(std::vector<transcript::Segment> segments, const fs::path& path) {
    transcript::Transcript t = transcript_of(std::move(segments));
    t.vad_segments = {{0.0, 2.5}, {3.0, 10.0}};
    // ASSERT_TRUE leaves only this helper when it fails. The calling test runs on with nothing
    // stored, so later failures may just follow from this one.
    ASSERT_TRUE(persist_transcript(*content, *vectors, workspace_id, checked(path), t, "en"));
  }
  // ASSERT macros need a void function, so a failed read is recorded with EXPECT_TRUE and an empty
  // record is returned instead of dereferencing a missing one.
  StoredTranscriptRecord stored(const fs::path& path) {
    auto r = query_stored_transcript(*content, checked(path));
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : StoredTranscriptRecord{};
  }
  void SetUp() override {
    StoreTest::SetUp();
    media = add_media("talk.mp4");
    other = add_media("other.mp4");
    // Segment n starts at n seconds, so index and start time can be read off each other. In
    // segment 2 the comma and the full stop are words of their own, which the punctuation cases
    // rely on.
    store({worded(0, 1, "zero", {"zero"}), worded(1, 2, "one", {"one"}),
           worded(2, 3, "Hello, world again。", {"Hello", ",", "world", "again", "。"}),
           worded(3, 4, "three", {"three"}), worded(4, 5, "four", {"four"})},
          media);
    // Stored after the main transcript so that the highest segment id belongs to another file;
    // MergeRefusals picks it with max(id).
    store({segment(0, 1, "x")}, other);
    record = stored(media);
  }
  // Call this once the test's own reads and writes are done. No method of this class opens the
  // pools again, so `content` and `vectors` are not usable afterwards.
  void close_pools() {
    content->close();
    vectors->close();
  }
  // The path is taken from `media` at the moment of the call, so a test that works on another file
  // has to set `media` before it builds the request. `extra` is pasted in right after the path and
  // must therefore begin with a comma, or be empty. The closing newline lets several requests be
  // joined into one input.
  std::string request(const std::string& cmd, const std::string& extra) {
    return fmt::format(R"({{"cmd":"{}","args":{{"workspaceId":{},"mediaFilePath":"{}"{}}}}})", cmd, workspace_id,
                       media.string(), extra) +
           "\n";
  }
  std::string split(int word_id) {
    return request("split_transcript_segment_at_word", fmt::format(R"(,"wordId":{})", word_id));
  }
  std::string merge(int left, int right) {
    return request("merge_transcript_segments", fmt::format(R"(,"leftSegmentId":{},"rightSegmentId":{})", left, right));
  }
  std::vector<std::string> run(const std::string& requests) { return invoke(requests); }
  static StoredTranscriptRecord record_of(const std::string& line) { return ok_value<StoredTranscriptRecord>(line); }
  // Builds the whole answer line, so comparing with it also rules out extra fields. The text goes
  // in unescaped and must hold no quotes or backslashes.
  static std::string error(const std::string& text) { return "{\"error\":\"" + text + "\"}"; }
  // Both numbers are positions in the SetUp snapshot, not database ids: word(2, 2) is the id of
  // "world". at() throws on a wrong word position, while a wrong segment position is unchecked.
  int word(int segment, int index) const {
    return record.segments[static_cast<std::size_t>(segment)].words->at(static_cast<std::size_t>(index)).id;
  }
  int seg(int index) const { return record.segments[static_cast<std::size_t>(index)].id; }
  // Joining index and text lets one comparison cover the order, the numbering and the wording of
  // all segments.
  std::vector<std::string> indexes_and_texts(const StoredTranscriptRecord& r) const {
    std::vector<std::string> out;
    for (const auto& s : r.segments) out.push_back(fmt::format("{}:{}", s.segment_index, s.text));
    return out;
  }

  fs::path media, other;
  // Taken once in SetUp and not refreshed, so it still describes the segments as they were before
  // any edit.
  StoredTranscriptRecord record;
};

TEST_F(SegmentEditsTest, SplitKeepsPunctuationLeftAndRenumbersLaterSegments) {
  // Offsets are relative to the segment's text and the end is exclusive: 0 to 5 covers "Hello"
  // without the comma.
  const models::transcript_marks::TranscriptTextRangeInput mark{seg(2), 0, 5, "Hello"};
  ASSERT_TRUE(models::transcript_marks::mark_text_ranges_deleted(*content, record.transcript_id, std::span(&mark, 1)));
  close_pools();
  // The cut is asked for after "Hello", but the comma behind it goes along, so the right part
  // begins at "world".
  const auto lines = run(split(word(2, 0)));
  ASSERT_EQ(lines.size(), 1u);
  const StoredTranscriptRecord after = record_of(lines[0]);
  EXPECT_EQ(indexes_and_texts(after),
            (std::vector<std::string>{"0:zero", "1:one", "2:Hello,", "3:world again。", "4:three", "5:four"}));
  const auto& left = after.segments[2];
  const auto& right = after.segments[3];
  // The left part keeps the row of the segment that was split, so ids held by a caller still point
  // at it.
  EXPECT_EQ(left.id, seg(2));
  EXPECT_EQ(left.start_ms, 2000);
  EXPECT_EQ(left.end_ms, 2200);  // end of the comma
  EXPECT_EQ(right.start_ms, 2200);
  // The right part ends where the whole segment ended, not at its last word, which stops at 2500
  // ms.
  EXPECT_EQ(right.end_ms, 3000);
  ASSERT_TRUE(left.words && right.words);
  EXPECT_EQ(left.words->size(), 2u);
  EXPECT_EQ(right.words->front().id, word(2, 2));  // ids carried over
  EXPECT_EQ(left.deleted_ranges.size(), 1u);       // marks stay on the left
  EXPECT_TRUE(right.deleted_ranges.empty());
  // Old segment 3 moves to index 4 but keeps its id; renumbering changes the position alone.
  EXPECT_EQ(after.segments[4].id, seg(3));
}

TEST_F(SegmentEditsTest, SplitRefusals) {
  close_pools();
  struct Case {
    std::string name;
    int word_id;
    std::string expected;
  };
  // Word (4, 0) is the sole word of "four". Word (2, 3) is "again", followed only by the full
  // stop, which would go left with it and leave the right part empty.
  const std::vector<Case> cases = {
      {"last word", word(4, 0), error("The selected word is already at the end of this segment")},
      {"only punctuation after it", word(2, 3), error("The selected word is already at the end of this segment")},
      {"unknown word", 99999, error("Transcript word 99999 was not found for this media file")},
  };
  std::string requests;
  for (const Case& c : cases) requests += split(c.word_id);
  // The read comes last in the same input, so it shows the state after all the refused splits.
  const auto lines = run(requests + request("get_media_transcript", ""));
  ASSERT_EQ(lines.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].expected) << cases[i].name;
  EXPECT_EQ(record_of(lines.back()).segments.size(), 5u);  // nothing written
}

TEST_F(SegmentEditsTest, SplitWithBlankLeftPartOrEmptyLeftSpanWritesNothing) {
  const fs::path blank = add_media("blank.mp4");
  // The first word carries no text of its own; the second word sits at the
  // segment start with no duration.
  transcript::Segment s1 = worded(0, 1, "b c", {"  ", "b", "c"});
  // With "p" both starting and ending at 2.0 s, a cut after it would give a left part from 2000 to
  // 2000 ms.
  transcript::Segment s2 = worded(2, 3, "p q", {"p", "q"});
  (*s2.words)[0].start = 2.0;
  (*s2.words)[0].end = 2.0;
  store({s1, s2}, blank);
  const StoredTranscriptRecord r = stored(blank);
  close_pools();
  // split() names the file through `media`, so it has to point at the new file before the requests
  // are built.
  media = blank;
  const auto lines = run(split(r.segments[0].words->at(0).id) + split(r.segments[1].words->at(0).id));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], error("The selected word cannot split this segment"));
  // This message is looked up by its key, so the test follows a change of its wording.
  EXPECT_EQ(lines[1], error(locales::message("vad.error.invalid_id")));
}

TEST_F(SegmentEditsTest, SplitAndMergeKeepAnEditedText) {
  // The text was edited after the words were stored: every character of the
  // edit survives the rebuild from the words (spacing may differ).
  const std::string edited = "Hello, planet again。";
  // Only the text column changes. The stored words still say "world", so text and words disagree
  // when the split runs.
  content_exec(fmt::format("UPDATE transcript_segments SET text = '{}' WHERE id = {}", edited, seg(2)));
  close_pools();
  auto squeeze = [](std::string t) {
    std::erase(t, ' ');
    return t;
  };
  const auto lines = run(split(word(2, 0)));
  ASSERT_EQ(lines.size(), 1u);
  const StoredTranscriptRecord after = record_of(lines[0]);
  ASSERT_EQ(after.segments.size(), 6u);
  // The comma word keeps its comma and, as boundary punctuation after the
  // cut word, stays on the left; "world" became "planet".
  EXPECT_EQ(after.segments[2].text, "Hello,");
  EXPECT_EQ(after.segments[3].text, "planet again。");
  EXPECT_EQ(squeeze(after.segments[2].text + after.segments[3].text), squeeze(edited));
  // The right half has a new id, known only from the split's answer; the left half is still
  // seg(2).
  const auto merged = run(merge(seg(2), after.segments[3].id));
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(squeeze(record_of(merged[0]).segments[2].text), squeeze(edited));
}

TEST_F(SegmentEditsTest, MergeRefusals) {
  const int foreign = std::stoi(content_scalar("SELECT max(id) FROM transcript_segments"));
  close_pools();
  // The requests run in order against the same data, so the third one, which succeeds, decides
  // what the last two find. Segment 3 takes in segment 4 and keeps its id and index; segments 1
  // and 3 are then refused because segment 2 lies between them.
  const auto lines = run(merge(seg(1), seg(1)) + merge(seg(1), foreign) + merge(seg(3), seg(4)) +
                         merge(seg(1), seg(3)) + merge(seg(4), seg(3)));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], error("Transcript segments were not found for merge"));
  EXPECT_EQ(lines[1], error("Transcript segments were not found for merge"));
  EXPECT_NE(lines[2].find("\"ok\""), std::string::npos);  // 3 and 4 are adjacent
  EXPECT_EQ(lines[3], error("Only adjacent transcript segments can be merged"));
  // segment 4 is gone after the merge above.
  EXPECT_EQ(lines[4], error("Transcript segments were not found for merge"));
}

TEST_F(SegmentEditsTest, MergeJoinsTextsAndRenumbers) {
  const models::transcript_marks::TranscriptTextRangeInput left_mark{seg(2), 0, 5, "Hello"};
  const models::transcript_marks::TranscriptTextRangeInput right_mark{seg(3), 0, 5, "three"};
  ASSERT_TRUE(
      models::transcript_marks::mark_text_ranges_deleted(*content, record.transcript_id, std::span(&left_mark, 1)));
  ASSERT_TRUE(models::transcript_marks::mark_text_ranges_highlighted(*content, record.transcript_id,
                                                                     std::span(&right_mark, 1)));
  close_pools();
  const auto lines = run(merge(seg(2), seg(3)));
  ASSERT_EQ(lines.size(), 1u);
  const StoredTranscriptRecord after = record_of(lines[0]);
  EXPECT_EQ(indexes_and_texts(after),
            (std::vector<std::string>{"0:zero", "1:one", "2:Hello, world again。 three", "3:four"}));
  EXPECT_EQ(after.segments[2].end_ms, 4000);
  // Five words from the left, punctuation included, and one from the right.
  EXPECT_EQ(after.segments[2].words->size(), 6u);
  EXPECT_EQ(after.segments[2].deleted_ranges.size(), 1u);
  // The right segment's mark moves along with its text.
  ASSERT_EQ(after.segments[2].highlighted_ranges.size(), 1u);
  EXPECT_EQ(after.segments[2].highlighted_ranges[0].text, "three");
  // The left text is 19 characters long and the joining space makes 20, so the mark moves from 0-5
  // to 20-25. The full stop "。" counts as one here although it takes three bytes in UTF-8.
  EXPECT_EQ(after.segments[2].highlighted_ranges[0].start_offset, 20);
  EXPECT_EQ(after.segments[2].highlighted_ranges[0].end_offset, 25);
}

// A deletion the split cut in two is one deletion again after the merge,
// spanning the space between the halves; a highlight that only reaches the
// cut stays as it was.
TEST_F(SegmentEditsTest, SplitThenMergeGivesBackOneDeletionAcrossTheCut) {
  // The range covers 7 to 18, and the cut after "world" falls inside it: 7 to 12 stays left, and
  // "again" becomes 0 to 5 of the right part.
  const models::transcript_marks::TranscriptTextRangeInput deleted{seg(2), 7, 18, "world again"};
  const models::transcript_marks::TranscriptTextRangeInput highlighted{seg(2), 0, 12, "Hello, world"};
  ASSERT_TRUE(
      models::transcript_marks::mark_text_ranges_deleted(*content, record.transcript_id, std::span(&deleted, 1)));
  ASSERT_TRUE(models::transcript_marks::mark_text_ranges_highlighted(*content, record.transcript_id,
                                                                     std::span(&highlighted, 1)));
  close_pools();
  const auto split_lines = run(split(word(2, 2)));
  ASSERT_EQ(split_lines.size(), 1u);
  const StoredTranscriptRecord halves = record_of(split_lines[0]);
  ASSERT_EQ(halves.segments.at(3).deleted_ranges.size(), 1u) << split_lines[0];
  EXPECT_EQ(halves.segments[3].deleted_ranges[0].text, "again");
  const auto merge_lines = run(merge(halves.segments[2].id, halves.segments[3].id));
  ASSERT_EQ(merge_lines.size(), 1u);
  const StoredTranscriptRecord after = record_of(merge_lines[0]);
  const auto& merged = after.segments.at(2);
  EXPECT_EQ(merged.text, "Hello, world again。");
  ASSERT_EQ(merged.deleted_ranges.size(), 1u) << merge_lines[0];
  // The right half's range moves by 13, the 12 characters of "Hello, world" plus the space, to
  // 13-18. Together with 7-12 and the space between them that makes 7-18 again.
  EXPECT_EQ(merged.deleted_ranges[0].start_offset, 7);
  EXPECT_EQ(merged.deleted_ranges[0].end_offset, 18);
  EXPECT_EQ(merged.deleted_ranges[0].text, "world again");
  // The highlight ended exactly at the cut, so the right half has no piece to join it with and it
  // must not grow over the space.
  ASSERT_EQ(merged.highlighted_ranges.size(), 1u);
  EXPECT_EQ(merged.highlighted_ranges[0].start_offset, 0);
  EXPECT_EQ(merged.highlighted_ranges[0].end_offset, 12);
}

// Merged texts by which side has stored words.
TEST_F(SegmentEditsTest, MergeTakesEachSidesWordsOrText) {
  struct Case {
    std::string name;
    transcript::Segment left, right;
    std::string merged;
  };
  // The expected texts pin down the joining rules: outer blanks are trimmed, a blank side adds no
  // space, two Chinese sides join directly, and a space goes in where Chinese meets Latin text.
  std::vector<Case> cases = {
      {"no words on either side", segment(0, 1, " left ", std::nullopt, false),
       segment(1, 2, " right", std::nullopt, false), "left right"},
      {"blank side", segment(0, 1, "alone", std::nullopt, false), segment(1, 2, "   ", std::nullopt, false), "alone"},
      {"words left, none right", worded(0, 1, "你好", {"你", "好"}), segment(1, 2, "世界", std::nullopt, false),
       "你好世界"},
      {"none left, words right", segment(0, 1, "first part", std::nullopt, false), worded(1, 2, "then", {"then"}),
       "first part then"},
      {"Chinese then Latin words", worded(0, 1, "你好", {"你", "好"}), worded(1, 2, "Hi there", {"Hi", "there"}),
       "你好 Hi there"},
  };
  std::vector<fs::path> paths;
  std::vector<StoredTranscriptRecord> records;
  // Each case has its own media file, so its two segments are neighbours and no merge touches
  // another case. The ids are read here, while the pools are still open.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    paths.push_back(add_media(fmt::format("case{}.mp4", i)));
    store({cases[i].left, cases[i].right}, paths.back());
    records.push_back(stored(paths.back()));
  }
  close_pools();
  std::string requests;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // merge() reads `media`, so it is switched for each request.
    media = paths[i];
    requests += merge(records[i].segments[0].id, records[i].segments[1].id);
  }
  const auto lines = run(requests);
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const StoredTranscriptRecord r = record_of(lines[i]);
    ASSERT_EQ(r.segments.size(), 1u) << cases[i].name;
    EXPECT_EQ(r.segments[0].text, cases[i].merged) << cases[i].name;
  }
}

// A segment whose words are its single characters (the aligner mapped
// nothing) keeps its own text through a split and a merge: no space goes in
// between the characters.
TEST_F(SegmentEditsTest, SingleCharacterWordsKeepTheSegmentText) {
  const std::string text = "hello world";
  std::vector<std::string> chars;
  for (char c : text) {
    // Going byte by byte is fine because the text is ASCII. The space gets no word, so it exists
    // only in the segment's text.
    if (c != ' ') chars.emplace_back(1, c);
  }
  media = add_media("chars.mp4");
  store({worded(0, 2, text, chars)}, media);
  const StoredTranscriptRecord before = stored(media);
  close_pools();
  const int after_o = before.segments[0].words->at(4).id;  // the "o" of "hello"
  const auto lines = run(split(after_o));
  ASSERT_EQ(lines.size(), 1u);
  const StoredTranscriptRecord halves = record_of(lines[0]);
  // The space at the cut belongs to neither half, and the merge below has to put it back.
  EXPECT_EQ(indexes_and_texts(halves), (std::vector<std::string>{"0:hello", "1:world"}));
  const auto merged = run(merge(halves.segments[0].id, halves.segments[1].id));
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(indexes_and_texts(record_of(merged[0])), (std::vector<std::string>{"0:hello world"}));
}

}  // namespace
}  // namespace brelvo::transcripts_test
