// Marks on a stored transcript: text ranges, deleted gaps, timeline regions.
#include "models/transcript_marks/transcript_marks.hpp"

#include <gtest/gtest.h>

#include "records_fixture.hpp"

namespace brelvo::models::transcript_marks {
namespace {

using records::test::ContentDbTest;

// Each test starts with one media file that has two transcripts. The first holds two adjoining
// segments, 0 to 1000 and 1000 to 2000. The second holds a single segment, so a test can build a
// range whose segment exists but belongs to the wrong transcript.
class MarksTest : public ContentDbTest {
 protected:
  void SetUp() override {
    ContentDbTest::SetUp();
    const int64_t media = add_media(add_workspace(), "/w/a.mp4");
    // The 1 ends up as the row's updated_at, so a later reading of "1" means no writer has touched
    // the transcript.
    transcript = add_transcript(media, 1);
    seg1 = add_segment(transcript, 0, 0, 1000, "hello there");
    seg2 = add_segment(transcript, 1, 1000, 2000, "second one");
    other_transcript = add_transcript(media, 1);
    foreign_seg = add_segment(other_transcript, 0, 0, 1000, "elsewhere");
  }
  std::string updated_at() {
    return scalar("SELECT updated_at FROM transcripts WHERE id = " + std::to_string(transcript));
  }
  // Offsets are half-open: 0 to 5 in "hello there" is "hello" and 6 to 11 is "there". The row id
  // is narrowed to 32 bits to fit the input type, which holds for the small ids of a fresh test
  // database.
  TranscriptTextRangeInput range(int64_t seg, int32_t start, int32_t end, std::string text) {
    return {static_cast<int32_t>(seg), start, end, std::move(text)};
  }
  int64_t transcript = 0, other_transcript = 0, seg1 = 0, seg2 = 0, foreign_seg = 0;
};

TEST_F(MarksTest, ARangeOfAnotherTranscriptRollsBackTheWholeCall) {
  // The valid range comes first on purpose. If ranges were stored one by one without a rollback,
  // "hello" would stay behind when the second one is refused.
  const std::vector<TranscriptTextRangeInput> ranges{range(seg1, 0, 5, "hello"), range(foreign_seg, 0, 4, "else")};
  for (std::string_view table : {kDeletedTextRangesTable, kHighlightedTextRangesTable}) {
    Status st = insert_transcript_marks(pool(), table, transcript, ranges);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(),
              fmt::format("Transcript segment {} does not belong to transcript {}", foreign_seg, transcript));
    EXPECT_TRUE(load_transcript_marks(pool(), table, transcript).value().empty());
  }
  // The saving wrapper must undo everything too, including the refresh of updated_at, which still
  // reads 1 below.
  EXPECT_FALSE(save_deleted_text_ranges(pool(), transcript, ranges, "filler"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcript_deleted_text_ranges"), "0");
  EXPECT_EQ(updated_at(), "1");
}

TEST_F(MarksTest, OnlyTheTwoMarkTablesAreAccepted) {
  const std::vector<TranscriptTextRangeInput> ranges{range(seg1, 0, 5, "hello")};
  // The string begins with an accepted table name, so comparing only the start would let it
  // through. The whole name has to match, and the error repeats it unchanged.
  const std::string table = "transcript_deleted_text_ranges; DROP TABLE transcripts; --";
  EXPECT_EQ(insert_transcript_marks(pool(), table, transcript, ranges).error(),
            "Unknown transcript mark table " + table);
  // These two are real tables but not mark tables. Loading and deleting must refuse them just as
  // inserting does.
  EXPECT_FALSE(load_transcript_marks(pool(), "transcripts", transcript));
  EXPECT_FALSE(delete_transcript_marks(pool(), "transcript_deleted_gaps", transcript, ranges));
  // Two is the number of transcripts made in SetUp, so none of the refused calls removed a row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcripts"), "2");
}

TEST_F(MarksTest, MarkingAgainReplacesTheTextAndKeepsTheRemovalType) {
  ASSERT_TRUE(save_deleted_text_ranges(pool(), transcript, std::vector{range(seg1, 0, 5, "hello")}, "filler"));
  // The first range has the segment and offsets of the stored mark, so it updates that row instead
  // of adding one: the text becomes "HELLO" while the type stays "filler". The second range is new
  // and gets the type "manual".
  ASSERT_TRUE(mark_text_ranges_deleted(pool(), transcript,
                                       std::vector{range(seg1, 0, 5, "HELLO"), range(seg2, 0, 6, "second")}));
  auto marks = load_deleted_text_ranges(pool(), transcript).value();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].text, "HELLO");
  EXPECT_EQ(marks[0].removal_type, "filler");
  EXPECT_EQ(marks[1].removal_type, "manual");

  // Saving with an explicit type does replace the old one, here "manual" by "duplicate". Only
  // plain marking leaves an existing type alone.
  ASSERT_TRUE(save_deleted_text_ranges(pool(), transcript, std::vector{range(seg2, 0, 6, "second")}, "duplicate"));
  EXPECT_EQ(load_deleted_text_ranges(pool(), transcript).value()[1].removal_type, "duplicate");
  auto bad_type = save_deleted_text_ranges(pool(), transcript, std::vector{range(seg2, 0, 6, "x")}, "other");
  ASSERT_FALSE(bad_type);
  // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
  // rest of the message open.
  EXPECT_EQ(bad_type.error().rfind("Failed to persist deleted text range: ", 0), 0u) << bad_type.error();
}

TEST_F(MarksTest, WritersRefreshTheTranscriptExceptForEmptyLists) {
  // An empty list succeeds without any write, so updated_at must keep the 1 from SetUp after all
  // five calls.
  ASSERT_TRUE(mark_text_ranges_highlighted(pool(), transcript, {}));
  ASSERT_TRUE(unmark_text_ranges_deleted(pool(), transcript, {}));
  ASSERT_TRUE(save_deleted_text_ranges(pool(), transcript, {}, "filler"));
  ASSERT_TRUE(set_deleted_gaps(pool(), transcript, {}));
  ASSERT_TRUE(clear_deleted_gaps(pool(), transcript, {}));
  EXPECT_EQ(updated_at(), "1");

  // This range was never marked, so no mark is removed, yet the transcript is refreshed. What
  // counts is that the list is not empty, not whether a row changed.
  ASSERT_TRUE(unmark_text_ranges_highlighted(pool(), transcript, std::vector{range(seg1, 1, 2, "e")}));
  // A current Unix time is above this bound even when counted in seconds, while the starting value
  // 1 is far below it.
  EXPECT_GT(std::stoll(updated_at()), 1000000000);
}

TEST_F(MarksTest, LoadOrdersBySegmentStartEndAndId) {
  // The ranges go in shuffled. Segment decides first, so "sec" comes last despite its start of 0.
  // Then start puts "there" (6) behind the others, and end puts "he" (2) before "hello" (5).
  ASSERT_TRUE(mark_text_ranges_highlighted(pool(), transcript,
                                           std::vector{range(seg2, 0, 3, "sec"), range(seg1, 6, 11, "there"),
                                                       range(seg1, 0, 5, "hello"), range(seg1, 0, 2, "he")}));
  auto marks = load_highlighted_text_ranges(pool(), transcript).value();
  ASSERT_EQ(marks.size(), 4u);
  EXPECT_EQ(marks[0].text, "he");
  EXPECT_EQ(marks[1].text, "hello");
  EXPECT_EQ(marks[2].text, "there");
  EXPECT_EQ(marks[3].text, "sec");
  EXPECT_EQ(marks[0].removal_type, std::nullopt);
  // Without a removal type the key is left out of the JSON altogether, not written as null.
  EXPECT_EQ(json::write_record(marks[0]).find("removalType"), std::string::npos);
}

TEST_F(MarksTest, AMarkIdBeyond32BitsFailsTheLoad) {
  // The id is 2^31, one more than a signed 32-bit integer can hold. Plain SQL sets it directly,
  // and the load must fail instead of returning a wrapped id.
  exec(
      fmt::format("INSERT INTO transcript_deleted_text_ranges (id, transcript_id, segment_id, start_offset, "
                  "end_offset, text) VALUES (2147483648, {}, {}, 0, 1, 'h')",
                  transcript, seg1));
  EXPECT_EQ(load_deleted_text_ranges(pool(), transcript).error(),
            "transcript_text_range.id is out of i32 range: 2147483648");
}

TEST(MarkJsonTest, ReadsObjectsAndPositionalArrays) {
  // An array fills the fields by position. The removal type is the last one and may be missing.
  auto rec = json::read_record<TranscriptTextRangeRecord>(R"([1,2,3,4,"t"])");
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(rec->removal_type, std::nullopt);
  // An explicit null reads like a missing removal type and the unknown key "x" is ignored, so
  // neither comes back when the record is written.
  auto with_type = json::read_record<TranscriptTextRangeRecord>(
      R"({"id":1,"segmentId":2,"startOffset":3,"endOffset":4,"text":"t","removalType":null,"x":0})");
  ASSERT_TRUE(with_type) << with_type.error();
  EXPECT_EQ(json::write_record(*with_type), R"({"id":1,"segmentId":2,"startOffset":3,"endOffset":4,"text":"t"})");
  // Refused in turn: an array that stops before the text, an object without the text, and a
  // segment id one past the 32-bit maximum.
  EXPECT_FALSE(json::read_record<TranscriptTextRangeInput>(R"([1,2,3])"));
  EXPECT_FALSE(json::read_record<TranscriptTextRangeInput>(R"({"segmentId":1,"startOffset":2,"endOffset":3})"));
  EXPECT_FALSE(json::read_record<TranscriptTextRangeInput>(
      R"({"segmentId":2147483648,"startOffset":2,"endOffset":3,"text":""})"));
}

TEST_F(MarksTest, GapKeysKeepTheOrderTheyWereFirstMarkedIn) {
  ASSERT_TRUE(set_deleted_gaps(pool(), transcript, std::vector<std::string>{"gap-b", "gap-a"}));
  // "gap-b" is marked a second time here but keeps its first place, so only "gap-c" is appended.
  ASSERT_TRUE(set_deleted_gaps(pool(), transcript, std::vector<std::string>{"gap-c", "gap-b"}));
  EXPECT_EQ(load_deleted_gap_keys(pool(), transcript).value(), (std::vector<std::string>{"gap-b", "gap-a", "gap-c"}));
  // The calls above already moved updated_at, so it is set back to 1 to make the refresh by the
  // clearing call visible.
  exec("UPDATE transcripts SET updated_at = 1");
  // Clearing a key that was never marked is no error; the known key beside it is still removed.
  ASSERT_TRUE(clear_deleted_gaps(pool(), transcript, std::vector<std::string>{"gap-a", "never"}));
  EXPECT_EQ(load_deleted_gap_keys(pool(), transcript).value(), (std::vector<std::string>{"gap-b", "gap-c"}));
  EXPECT_NE(updated_at(), "1");
}

TEST(TimelineRegionValidationTest, NoTwoRegionsMayOverlapWhateverTheirTypes) {
  const std::string ok;
  const std::string invalid = "The transcript timeline region has an invalid time range";
  // This text is expected for every overlapping pair, also for a deleted region against a
  // highlighted one.
  const std::string overlap = "Transcript timeline regions of the same type cannot overlap";
  struct Case {
    const char* name;
    std::vector<TranscriptTimelineRegionTime> regions;
    std::string error;
  };
  // Spans are half-open, so 0 to 1000 and 1000 to 2000 may touch. Regions are judged by start
  // time, not list order: in "the earlier failing region decides", "c" at 100 is reached before
  // "b" at 500, so its bad type wins over the overlap of "b" with "a". Within one region validity
  // comes before overlap, which is why "b" from 500 to 500 is reported as invalid.
  const Case cases[] = {
      {"empty", {}, ok},
      {"touching", {{"deleted", "a", 0, 1000}, {"deleted", "b", 1000, 2000}}, ok},
      {"overlapping", {{"deleted", "b", 1000, 2000}, {"deleted", "a", 0, 1500}}, overlap},
      {"deleted over highlighted", {{"deleted", "a", 0, 1000}, {"highlighted", "a", 500, 1500}}, overlap},
      {"highlighted inside deleted", {{"highlighted", "h", 100, 200}, {"deleted", "d", 0, 1000}}, overlap},
      {"touching across types", {{"deleted", "a", 0, 1000}, {"highlighted", "h", 1000, 1500}}, ok},
      {"overlap across a region of the other type",
       {{"deleted", "a", 0, 1000}, {"highlighted", "h", 100, 200}, {"deleted", "b", 500, 1500}},
       overlap},
      {"id with spaces", {{"highlighted", "  x  ", 0, 10}}, ok},
      {"empty span", {{"deleted", "a", 5, 5}}, invalid},
      {"negative start", {{"deleted", "a", -1, 5}}, invalid},
      {"blank id", {{"deleted", " \t", 0, 5}}, invalid},
      {"type in another case", {{"Deleted", "a", 0, 5}}, invalid},
      {"the earlier failing region decides",
       {{"deleted", "a", 0, 1000}, {"deleted", "b", 500, 1500}, {"bogus", "c", 100, 200}},
       invalid},
      {"invalid and overlapping", {{"deleted", "a", 0, 1000}, {"deleted", "b", 500, 500}}, invalid},
  };
  for (const Case& c : cases) {
    Status st = validate_timeline_region_times(c.regions);
    EXPECT_EQ(st ? std::string() : st.error(), c.error) << c.name;
  }
}

TEST_F(MarksTest, ReplacingRegionsIsAllOrNothing) {
  // Loading sorts by type and then by start, so the highlighted region comes last although it
  // starts at 100 and " d2 " at 500. The spaces around an id are kept.
  const std::vector<TranscriptTimelineRegionTime> first{
      {"highlighted", "h1", 100, 200}, {"deleted", " d2 ", 500, 600}, {"deleted", "d1", 0, 100}};
  ASSERT_TRUE(replace_timeline_region_times(pool(), transcript, first));
  auto loaded = load_timeline_region_times(pool(), transcript).value();
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0].region_id, "d1");
  EXPECT_EQ(loaded[1].region_id, " d2 ");
  EXPECT_EQ(loaded[2].region_type, "highlighted");

  // The spans do not overlap, so the time check passes and the repeated type and id are refused
  // only while saving. The three earlier regions must survive that.
  const std::vector<TranscriptTimelineRegionTime> duplicate{{"deleted", "x", 0, 10}, {"deleted", "x", 20, 30}};
  Status st = replace_timeline_region_times(pool(), transcript, duplicate);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("Failed to save a transcript timeline region: ", 0), 0u) << st.error();
  EXPECT_EQ(load_timeline_region_times(pool(), transcript).value().size(), 3u);

  exec("UPDATE transcripts SET updated_at = 1");
  // An empty list is a real replacement here: it removes all regions and refreshes the transcript,
  // unlike the empty lists given to the mark and gap writers.
  ASSERT_TRUE(replace_timeline_region_times(pool(), transcript, {}));
  EXPECT_TRUE(load_timeline_region_times(pool(), transcript).value().empty());
  EXPECT_NE(updated_at(), "1");
}

}  // namespace
}  // namespace brelvo::models::transcript_marks
