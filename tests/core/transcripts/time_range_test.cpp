// Replacing the segments of one time range of a stored transcript.
#include <gtest/gtest.h>

#include "models/transcripts/transcripts.hpp"
#include "store_fixture.hpp"

namespace brelvo::transcripts_test {
namespace {

using brelvo::models::transcripts::replace_transcript_time_range;

// Exercises the replacement of one time range inside a stored transcript, from the choice of the
// segments to remove to the rollback of a failed write. SetUp stores a transcript with the fixed
// id 7; a test then adds old segments with add, calls replace with seconds, and compares rows()
// with the expected numbering. Times are stored in milliseconds, so the rounding of the given
// seconds decides which segments overlap. A successful call returns the ids of the removed
// segments.
class TimeRangeTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The media row comes first because the transcript refers to it. Its path needs no file on
    // disk, as the replacement works from the transcript id.
    content_exec(
        "INSERT INTO media_files (id, project_space_id, file_path, file_name, media_type, import_source) "
        "VALUES (1, " +
        std::to_string(workspace_id) + ", '/m.mp4', 'm.mp4', 'video', 'x')");
    // Engine version and the two times are set here so the first test can show that a replacement
    // leaves them alone.
    content_exec(
        "INSERT INTO transcripts (id, project_space_id, media_file_id, engine_name, engine_version, "
        "started_at, created_at) VALUES (7, " +
        std::to_string(workspace_id) + ", 1, 'orvikasr', '2.7.1', 11, 12)");
  }
  // The text is quoted here, while words is raw SQL, either NULL or a literal with its own quotes.
  void add(int index, int start_ms, int end_ms, const std::string& text, const std::string& words = "NULL") {
    content_exec(
        "INSERT INTO transcript_segments (transcript_id, segment_index, start_ms, end_ms, text, words_json) "
        "VALUES (7, " +
        std::to_string(index) + ", " + std::to_string(start_ms) + ", " + std::to_string(end_ms) + ", '" + text + "', " +
        words + ")");
  }
  std::vector<std::string> rows() {
    return content_column(
        "SELECT segment_index || ':' || start_ms || '-' || end_ms || ':' || text FROM "
        "transcript_segments WHERE transcript_id = 7 ORDER BY segment_index");
  }
  Result<std::vector<std::int64_t>> replace(double start, double end, std::vector<transcript::Segment> segments) {
    return replace_transcript_time_range(*content, 7, start, end, segments, "zh", R"({"merged":true})");
  }
};

TEST_F(TimeRangeTest, SegmentsTouchingTheRangeStayAndOverlappingOnesGo) {
  add(0, 0, 4000, "a");
  add(1, 4000, 5000, "b");  // ends at the range start
  add(2, 5000, 6000, "c");
  add(3, 7999, 8000, "d");
  add(4, 8000, 9000, "e");  // starts at the range end
  // Read before the replacement, because the two rows no longer exist after it.
  const std::string removed_ids =
      content_scalar("SELECT group_concat(id) FROM transcript_segments WHERE text IN ('c', 'd') ORDER BY id");
  // Rounded milliseconds on both sides: 4.9996 s is 5000 ms, 8.0004 s is 8000 ms.
  auto removed = replace(4.9996, 8.0004, {segment(5.5, 6.5, " new ", std::nullopt, false)});
  ASSERT_TRUE(removed) << removed.error();
  std::string joined;
  for (auto id : *removed) joined += (joined.empty() ? "" : ",") + std::to_string(id);
  EXPECT_EQ(joined, removed_ids);
  // "d" overlaps the range by a single millisecond and still goes. The new text is trimmed, and
  // "e" moves from index 4 to 3 so that the numbering has no gap.
  EXPECT_EQ(rows(), (std::vector<std::string>{"0:0-4000:a", "1:4000-5000:b", "2:5500-6500:new", "3:8000-9000:e"}));
  // The engine name, language and raw JSON now come from the replacement, and the plain text is
  // joined from all segments, old and new. The values 11, 12 and 2.7.1 are still those from SetUp.
  EXPECT_EQ(
      content_scalar("SELECT engine_name || '|' || language || '|' || plain_text || '|' || raw_result_json || '|' "
                     "|| status || '|' || started_at || '|' || created_at || '|' || engine_version FROM "
                     "transcripts WHERE id = 7"),
      R"(qwen-audio-3.1-asr|zh|a b new e|{"merged":true}|completed|11|12|2.7.1)");
}

TEST_F(TimeRangeTest, InsertsAmongOldSegmentsWithWordIdsContinuing) {
  // Word ids go on from the greatest whole number found, here 41. The fractional id and the bare
  // string are passed over without an error, and so is the unreadable JSON of the next segment.
  add(0, 0, 1000, "x", R"('[{"id":41,"word":"x"},{"id":2.5},"junk"]')");
  add(1, 3000, 4000, "y", "'not json'");
  // The segments are given out of time order, and "r" even starts before the range. It is stored
  // all the same.
  auto removed = replace(1.5, 2.5, {segment(1.5, 2.0, "p q"), segment(2.0, 2.5, ""), segment(1.0, 1.5, "r")});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->empty());
  // Indexes follow the start times, not the order in which the segments were given. The segment
  // with empty text keeps its row.
  EXPECT_EQ(rows(), (std::vector<std::string>{"0:0-1000:x", "1:1000-1500:r", "2:1500-2000:p q",
                                              "3:2000-2500:", "4:3000-4000:y"}));
  // Ids are handed out in the order given: "p" gets 42 although "r" comes earlier in time. The two
  // words share 1500 to 2000 ms evenly, hence the 1750.
  EXPECT_EQ(content_scalar("SELECT words_json FROM transcript_segments WHERE text = 'p q'"),
            R"([{"confidence":0.5,"endMs":1750,"id":42,"startMs":1500,"word":"p"},)"
            R"({"confidence":0.5,"endMs":2000,"id":43,"startMs":1750,"word":"q"}])");
  // The empty segment takes part in the join, which gives the two spaces before "y".
  EXPECT_EQ(content_scalar("SELECT plain_text FROM transcripts WHERE id = 7"), "x r p q  y");
}

TEST_F(TimeRangeTest, EqualStartsAreNumberedByRowIdAndNoWordsStartAtZero) {
  add(0, 1000, 2000, "first");
  // Both segments start at 1000 ms, so the row id decides and the older row stays in front,
  // although the new one ends sooner.
  auto removed = replace(5, 6, {segment(1.0, 1.5, "second")});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(rows(), (std::vector<std::string>{"0:1000-2000:first", "1:1000-1500:second"}));
  EXPECT_EQ(content_scalar("SELECT json_extract(words_json, '$[0].id') FROM transcript_segments WHERE text = 'second'"),
            "0");
}

TEST_F(TimeRangeTest, AFailingInsertChangesNothing) {
  add(0, 0, 1000, "a");
  add(1, 1000, 2000, "b");
  // The snapshot includes the row ids, so deleting the rows and inserting equal ones would count
  // as a change.
  const std::string before = content_scalar(
                                 "SELECT group_concat(id || ':' || segment_index || ':' || text) FROM "
                                 "transcript_segments") +
                             content_scalar("SELECT plain_text || engine_name FROM transcripts");
  // The trigger lets "ok" through and stops "bad". Both old segments overlap 500 to 1500 ms, so
  // the failure comes in the middle of the replacement, and the work already done has to be rolled
  // back.
  content_exec(
      "CREATE TRIGGER fail BEFORE INSERT ON transcript_segments WHEN NEW.text = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  auto removed = replace(0.5, 1.5, {segment(0.5, 1.0, "ok"), segment(1.0, 1.5, "bad")});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Failed to index spoken content for video shots: injected");
  EXPECT_EQ(content_scalar("SELECT group_concat(id || ':' || segment_index || ':' || text) FROM transcript_segments") +
                content_scalar("SELECT plain_text || engine_name FROM transcripts"),
            before);
}

}  // namespace
}  // namespace brelvo::transcripts_test
