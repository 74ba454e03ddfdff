// The mark commands of transcript editing, driven through the dispatcher as
// the front end calls them.
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/transcripts/persistence.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "models/transcript_marks/transcript_marks.hpp"
#include "store_fixture.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"

namespace brelvo::transcripts_test {
namespace {

namespace fs = std::filesystem;
using namespace brelvo::transcripts;
using namespace brelvo::models::transcripts;

// Drives the commands that mark text ranges, gaps and timeline regions by sending JSON requests to
// brelvo-invoke and reading one answer line for each. SetUp persists two transcripts, notes the
// segment ids, stores an earlier removal and then closes its pools, since the commands open the
// databases themselves. A test sends its requests as a single batch, so a later answer depends on
// what the earlier requests stored, and their order matters.
class MarkCommandsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    media = add_media("talk.mp4");
    other = add_media("other.mp4");
    ASSERT_TRUE(persist_transcript(*content, *vectors, workspace_id, checked(media),
                                   transcript_of({segment(0, 1, "hello there"), segment(2, 3, "general")}), "en"));
    ASSERT_TRUE(persist_transcript(*content, *vectors, workspace_id, checked(other),
                                   transcript_of({segment(0, 1, "x")}), "en"));
    // Segment ids are given out by the database, so they are read back for use in the requests.
    auto r = query_stored_transcript(*content, checked(media));
    ASSERT_TRUE(r && *r);
    record = **r;
    s0 = record.segments[0].id;
    s1 = record.segments[1].id;
    // The other file was persisted last, so the greatest segment id belongs to its transcript and
    // is a valid id that the first one must refuse.
    foreign = std::stoi(content_scalar("SELECT max(id) FROM transcript_segments"));
    // A range smart removal stored earlier.
    const models::transcript_marks::TranscriptTextRangeInput filler{s1, 0, 3, "gen"};
    // Takes a span, so the single range is passed as a span of length one. It covers "gen" in
    // "general", the same offsets that the first test marks again.
    ASSERT_TRUE(models::transcript_marks::save_deleted_text_ranges(*content, record.transcript_id,
                                                                   std::span(&filler, 1), "filler"));
    // A fixed old time, set after the last write of SetUp, makes it visible whether a command has
    // touched the transcript.
    content_exec("UPDATE transcripts SET updated_at = 100");
    content->close();
    vectors->close();
  }
  // Extra is pasted in right after the path, so it has to be empty or start with a comma. Without
  // a path the request is about talk.mp4. The line break at the end separates the requests of a
  // batch.
  std::string request(const std::string& cmd, const std::string& extra, const fs::path& path = {}) {
    return fmt::format(R"({{"cmd":"{}","args":{{"workspaceId":{},"mediaFilePath":"{}"{}}}}})", cmd, workspace_id,
                       (path.empty() ? media : path).string(), extra) +
           "\n";
  }
  // The text is not escaped, so pass none with quotes or backslashes.
  std::string range(int segment, int start, int end, const std::string& text) {
    return fmt::format(R"({{"segmentId":{},"startOffset":{},"endOffset":{},"text":"{}"}})", segment, start, end, text);
  }
  std::vector<std::string> run(const std::string& requests) { return invoke(requests); }
  static StoredTranscriptRecord record_of(const std::string& line) { return ok_value<StoredTranscriptRecord>(line); }

  fs::path media, other;
  StoredTranscriptRecord record;
  int s0 = 0, s1 = 0, foreign = 0;
};

TEST_F(MarkCommandsTest, TextRangesAreMarkedAndUnmarkedExactly) {
  // Answers are matched to requests by position: index 2 is the call with a segment of another
  // transcript, and index 3 the unmark whose end offset is 4 where 5 was stored.
  const auto lines =
      run(request("mark_transcript_text_ranges_deleted",
                  R"(,"ranges":[)" + range(s0, 0, 5, "hello") + "," + range(s1, 0, 3, "GEN") + "]") +
          request("mark_transcript_text_ranges_deleted", R"(,"ranges":[])") +
          request("mark_transcript_text_ranges_highlighted",
                  R"(,"ranges":[)" + range(s0, 6, 11, "there") + "," + range(foreign, 0, 1, "x") + "]") +
          request("unmark_transcript_text_ranges_deleted", R"(,"ranges":[)" + range(s0, 0, 4, "hello") + "]") +
          request("mark_transcript_text_ranges_highlighted", R"(,"ranges":[)" + range(s0, 6, 11, "there") + "]") +
          request("unmark_transcript_text_ranges_deleted", R"(,"ranges":[)" + range(s0, 0, 5, "ignored") + "]") +
          request("unmark_transcript_text_ranges_highlighted", R"(,"ranges":[)" + range(s0, 6, 11, "") + "]"));
  ASSERT_EQ(lines.size(), 7u);

  StoredTranscriptRecord marked = record_of(lines[0]);
  ASSERT_EQ(marked.segments[0].deleted_ranges.size(), 1u);
  EXPECT_EQ(marked.segments[0].deleted_ranges[0].removal_type, "manual");
  // The range from SetUp has the same segment and offsets, so marking it again updates that row
  // and does not add a second one.
  ASSERT_EQ(marked.segments[1].deleted_ranges.size(), 1u);
  EXPECT_EQ(marked.segments[1].deleted_ranges[0].text, "GEN");             // newer text
  EXPECT_EQ(marked.segments[1].deleted_ranges[0].removal_type, "filler");  // kind kept
  EXPECT_NE(marked.updated_at, 100);

  StoredTranscriptRecord unchanged = record_of(lines[1]);
  // An empty list is accepted and answered with the current record, but it does not count as an
  // edit and leaves the time alone.
  EXPECT_EQ(unchanged.updated_at, marked.updated_at);
  // The other range in this request is valid, but one segment that does not belong fails the call
  // as a whole.
  EXPECT_EQ(lines[2], fmt::format(R"({{"error":"Transcript segment {} does not belong to transcript {}"}})", foreign,
                                  record.transcript_id));
  EXPECT_EQ(record_of(lines[3]).segments[0].deleted_ranges.size(), 1u);  // offsets off by one: nothing removed
  StoredTranscriptRecord highlighted = record_of(lines[4]);
  ASSERT_EQ(highlighted.segments[0].highlighted_ranges.size(), 1u);               // the failed call stored nothing else
  EXPECT_NE(lines[4].find(R"("text":"there"})"), std::string::npos) << lines[4];  // no removal type key
  // Unmarking goes by segment and offsets. The text sent here was "ignored" and not the stored
  // "hello", and the range is removed all the same; the next request does the same with an empty
  // text.
  EXPECT_TRUE(record_of(lines[5]).segments[0].deleted_ranges.empty());
  EXPECT_TRUE(record_of(lines[6]).segments[0].highlighted_ranges.empty());
}

TEST_F(MarkCommandsTest, GapKeysKeepTheOrderFirstMarked) {
  // Digits sort before letters, so a sorted list would put b in front of a. The expected order a,
  // b therefore shows that the order of marking is kept.
  const std::string a = fmt::format("start-{}", s0), b = fmt::format("{}-{}", s0, s1);
  const auto lines = run(request("mark_transcript_gaps_deleted", fmt::format(R"(,"gapKeys":["{}","{}"])", a, b)) +
                         request("mark_transcript_gaps_deleted", fmt::format(R"(,"gapKeys":["{}"])", a)) +
                         request("mark_transcript_gaps_deleted", R"(,"gapKeys":[])") +
                         request("unmark_transcript_gaps_deleted", fmt::format(R"(,"gapKeys":["{}","nope"])", a)) +
                         request("get_transcript_deleted_gap_keys", ""));
  const std::string both = fmt::format(R"({{"ok":["{}","{}"]}})", a, b);
  // The commands answer with the full list after the change. Marking a again neither moves nor
  // repeats it, an empty list changes nothing, and the unknown key "nope" is passed over when
  // unmarking.
  EXPECT_EQ(lines, (std::vector<std::string>{both, both, both, fmt::format(R"({{"ok":["{}"]}})", b),
                                             fmt::format(R"({{"ok":["{}"]}})", b)}));
}

TEST_F(MarkCommandsTest, EveryEditNeedsATranscriptAndAFileInsideTheWorkspace) {
  // A file of the workspace with no transcript, which keeps this error apart from the one for a
  // file outside the root.
  const fs::path bare = add_media("bare.mp4");
  testkit::write_file(dir / "outside.mp4", "x");
  // The third request has an empty list and fails too, so the transcript is looked up before an
  // empty list is let through.
  const auto lines = run(request("mark_transcript_gaps_deleted", R"(,"gapKeys":["k"])", bare) +
                         request("get_transcript_deleted_gap_keys", "", bare) +
                         request("unmark_transcript_text_ranges_highlighted", R"(,"ranges":[])", bare) +
                         request("get_media_transcript", "", bare) +
                         request("mark_transcript_gaps_deleted", R"(,"gapKeys":["k"])", dir / "outside.mp4"));
  ASSERT_EQ(lines.size(), 5u);
  const std::string missing = R"({"error":"Transcript was not found for this media file"})";
  EXPECT_EQ(lines[0], missing);
  EXPECT_EQ(lines[1], missing);
  EXPECT_EQ(lines[2], missing);
  // Reading a transcript that does not exist is no error, unlike editing its marks or listing its
  // gap keys.
  EXPECT_EQ(lines[3], R"({"ok":null})");
  EXPECT_NE(lines[4].find("is outside workspace"), std::string::npos) << lines[4];
}

TEST_F(MarkCommandsTest, TimelineRegionsAreValidatedStoredAndReplacedWhole) {
  // The values are not checked here, so the same helper can also build the invalid regions.
  auto region = [](const char* type, const char* id, int start, int end) {
    return fmt::format(R"({{"regionType":"{}","regionId":"{}","startMs":{},"endMs":{}}})", type, id, start, end);
  };
  const std::string invalid = R"({"error":"The transcript timeline region has an invalid time range"})";
  // The first request stores three regions, and d1 ends at 300 where d2 starts: regions that touch
  // do not overlap. The next six must fail, for an empty range, a negative start, a type in the
  // wrong case, a blank id, an overlap of 500 to 1000 ms and a repeated id. The last three read
  // the list, clear it and ask for a file without a transcript.
  const auto lines =
      run(request("update_transcript_timeline_region_times", R"(,"regions":[)" + region("highlighted", "h1", 0, 100) +
                                                                 "," + region("deleted", "d1", 200, 300) + "," +
                                                                 region("deleted", "d2", 300, 400) + "]") +
          request("update_transcript_timeline_region_times", R"(,"regions":[)" + region("deleted", "x", 5, 5) + "]") +
          request("update_transcript_timeline_region_times", R"(,"regions":[)" + region("deleted", "x", -1, 5) + "]") +
          request("update_transcript_timeline_region_times", R"(,"regions":[)" + region("Deleted", "x", 0, 5) + "]") +
          request("update_transcript_timeline_region_times", R"(,"regions":[)" + region("deleted", "  ", 0, 5) + "]") +
          request("update_transcript_timeline_region_times",
                  R"(,"regions":[)" + region("deleted", "a", 0, 1000) + "," + region("deleted", "b", 500, 1500) + "]") +
          request("update_transcript_timeline_region_times",
                  R"(,"regions":[)" + region("deleted", "a", 0, 10) + "," + region("deleted", "a", 20, 30) + "]") +
          request("get_transcript_timeline_region_times", "") +
          request("update_transcript_timeline_region_times", R"(,"regions":[])") +
          request("get_transcript_timeline_region_times", "", add_media("bare.mp4")));
  ASSERT_EQ(lines.size(), 10u);
  // The deleted regions come first in the answer, although h1 was sent first, so callers cannot
  // count on getting their own order back.
  const std::string stored = "{\"ok\":[" + region("deleted", "d1", 200, 300) + "," + region("deleted", "d2", 300, 400) +
                             "," + region("highlighted", "h1", 0, 100) + "]}";
  EXPECT_EQ(lines[0], stored);
  // A wrong type and a blank id are answered with the time range message as well, so the text does
  // not tell which check failed.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(lines[i], invalid) << i;
  EXPECT_EQ(lines[5], R"({"error":"Transcript timeline regions of the same type cannot overlap"})");
  EXPECT_NE(lines[6].find("error"), std::string::npos) << lines[6];  // same id twice breaks the table's key
  EXPECT_EQ(lines[7], stored);                                       // failed updates kept the list
  // An update replaces the whole list, so sending no regions clears it, whereas an empty list of
  // ranges or gap keys leaves the marks as they are.
  EXPECT_EQ(lines[8], R"({"ok":[]})");
  // The timeline commands word a missing transcript differently from the mark commands above, so
  // the two messages have to be matched separately.
  EXPECT_EQ(lines[9], R"({"error":"The transcript for this timeline was not found"})");
}

}  // namespace
}  // namespace brelvo::transcripts_test
