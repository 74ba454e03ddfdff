// The marks the page sends are checked against the stored transcript before
// anything is stored: a text range lies inside its segment's text, a pause
// key names a pause the transcript has, and one change takes a bounded
// number of keys. A refused change stores nothing, not even its good part.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/transcripts/persistence.hpp"
#include "store_fixture.hpp"

namespace brelvo::transcripts_test {
namespace {

namespace fs = std::filesystem;

// Sends mark and pause commands as lines of JSON and checks both the answer and what is stored
// afterwards. The setup stores a transcript of two segments, reads the ids the store gave them and
// closes its own connections before any request. Requests are built as text and can be run several
// at a time; the answers come back in order. All marks and pause keys are read as one string
// before and after a change, so a refused change must leave that string equal.
class MarkBounds : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    media = add_media("talk.wav");
    ASSERT_TRUE(transcripts::persist_transcript(
        *content, *vectors, workspace_id, checked(media),
        transcript_of({segment(0.5, 1.0, "abcd"), segment(1.5, 2.0, "ef gh")}), "en"));
    // The ids are read back rather than assumed, and kept as text because the pause keys are put
    // together from them.
    first = content_scalar("SELECT id FROM transcript_segments WHERE segment_index = 0");
    second = content_scalar("SELECT id FROM transcript_segments WHERE segment_index = 1");
    word =
        content_scalar("SELECT json_extract(words_json, '$[0].id') FROM transcript_segments WHERE segment_index = 1");
    // The ids have to be read before this point, as the fixture's own connections are closed ahead
    // of the requests.
    content->close();
    vectors->close();
  }
  std::string cmd(const std::string& name, const nlohmann::json& extra) const {
    nlohmann::json args = extra;
    args["workspaceId"] = workspace_id;
    args["mediaFilePath"] = media.string();
    // The newline ends one request, so several can be joined with + and sent in a single run.
    return nlohmann::json{{"cmd", name}, {"args", args}}.dump() + "\n";
  }
  // The answers of the requests, in order.
  std::vector<nlohmann::json> ask(const std::string& requests) {
    std::vector<nlohmann::json> out;
    for (const std::string& l : invoke(requests)) {
      // Parsing without exceptions turns a line that is not JSON into a value that is no object,
      // and the next test skips it. The result counts answers only.
      auto v = nlohmann::json::parse(l, nullptr, false);
      if (v.is_object() && (v.contains("ok") || v.contains("error"))) out.push_back(v);
    }
    return out;
  }
  // Every mark and key stored, as one text.
  std::string stored() {
    const auto a = ask(cmd("get_media_transcript", nlohmann::json::object()) +
                       cmd("get_transcript_deleted_gap_keys", nlohmann::json::object()));
    // Without "ok" there are no segments to walk, so a fixed marker stands for the state.
    if (a.size() != 2 || !a[0].contains("ok") || !a[1].contains("ok")) return "<unread>";
    std::string out;
    for (const auto& seg : a[0]["ok"]["segments"]) out += seg["deletedRanges"].dump() + seg["highlightedRanges"].dump();
    return out + a[1]["ok"].dump();
  }
  fs::path media;
  std::string first, second, word;
};

TEST_F(MarkBounds, TextRangesOutsideTheirSegmentsTextAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, int, int>> ranges;  // segment, start, end
    std::string error;                                      // empty: stored
  };
  // The message always speaks of the first segment, whose text "abcd" gives the 4 characters. Ends
  // are exclusive: 0-4 covers the whole text and 5 is one too far.
  const auto outside = [&](int start, int end) {
    return fmt::format("The marked range {}-{} does not lie inside the text of segment {} (4 characters)", start, end,
                       first);
  };
  const std::vector<Case> cases = {
      {"a negative start", {{first, -1, 2}}, outside(-1, 2)},
      {"a reversed range", {{first, 3, 1}}, outside(3, 1)},
      {"past the end", {{first, 2, 5}}, outside(2, 5)},
      {"far past the end", {{first, 2147483000, 2147483647}}, outside(2147483000, 2147483647)},
      {"a good range beside a bad one", {{first, 0, 2}, {first, 1, 9}}, outside(1, 9)},
      {"another transcript's segment", {{"987654", 0, 1}}, "Transcript segment 987654 does not belong to transcript 1"},
      {"the whole text", {{first, 0, 4}}, ""},
      {"an empty range at the end", {{first, 4, 4}}, ""},
  };
  for (const char* command : {"mark_transcript_text_ranges_deleted", "mark_transcript_text_ranges_highlighted"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command) + ": " + c.what);
      // Read anew for each case, since accepted marks stay: the highlight round starts with the
      // deletions of the round before.
      const std::string before = stored();
      nlohmann::json ranges = nlohmann::json::array();
      for (const auto& [segment, start, end] : c.ranges) {
        ranges.push_back(
            {{"segmentId", std::stoi(segment)}, {"startOffset", start}, {"endOffset", end}, {"text", "x"}});
      }
      const auto a = ask(cmd(command, {{"ranges", ranges}}));
      ASSERT_EQ(a.size(), 1u);
      if (c.error.empty()) {
        EXPECT_TRUE(a[0].contains("ok")) << a[0].dump();
        // This holds for the empty range 4-4 as well: it is accepted and changes what is stored.
        EXPECT_NE(stored(), before);
      } else {
        ASSERT_TRUE(a[0].contains("error")) << a[0].dump();
        EXPECT_EQ(a[0]["error"], c.error);
        EXPECT_EQ(stored(), before);
      }
    }
  }
}

TEST_F(MarkBounds, GapKeysMustNameAPauseOfTheTranscriptAndAreBounded) {
  const auto invalid = [](const std::string& key) {
    return "The pause key " + key + " does not name a pause of this transcript";
  };
  // 1048576 digits without a separator, so it is no key form; the refusal quotes just the first 64
  // of them.
  const std::string huge(1 << 20, '7');
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    std::string error;  // empty: stored
  };
  // Three forms are accepted: "start-" and the first segment's id for the pause before it, two
  // neighbouring ids in order for the pause between them, and segment:word for the pause after a
  // word. The 20001 keys are one valid key repeated, so the limit counts keys as sent, duplicates
  // included.
  const std::vector<Case> cases = {
      {"before a segment that is not the first", {"start-" + second}, invalid("start-" + second)},
      {"between segments out of order", {second + "-" + first}, invalid(second + "-" + first)},
      {"after a word the segment lacks", {second + ":987654"}, invalid(second + ":987654")},
      {"segments of no transcript", {"987654-987655"}, invalid("987654-987655")},
      {"no key form", {"abc"}, invalid("abc")},
      {"a signed id", {"-1-" + second}, invalid("-1-" + second)},
      {"a megabyte key", {huge}, invalid(huge.substr(0, 64) + "...")},
      {"a good key beside a bad one", {"start-" + first, "abc"}, invalid("abc")},
      {"too many keys", std::vector<std::string>(20001, "start-" + first),
       "Too many pause keys in one change (20001; at most 10000)"},
      {"the pauses there are", {"start-" + first, first + "-" + second, second + ":" + word}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = stored();
    const auto a = ask(cmd("mark_transcript_gaps_deleted", {{"gapKeys", c.keys}}));
    ASSERT_EQ(a.size(), 1u);
    if (c.error.empty()) {
      ASSERT_TRUE(a[0].contains("ok")) << a[0].dump();
      // The answer repeats the accepted keys in the order they were sent; JSON arrays compare by
      // order.
      EXPECT_EQ(a[0]["ok"], nlohmann::json(c.keys));
    } else {
      ASSERT_TRUE(a[0].contains("error")) << a[0].dump().substr(0, 300);
      EXPECT_EQ(a[0]["error"], c.error);
      EXPECT_EQ(stored(), before);
    }
  }
  // Unmarking takes the same bound.
  const auto a =
      ask(cmd("unmark_transcript_gaps_deleted", {{"gapKeys", std::vector<std::string>(10001, "start-" + first)}}));
  // 10001 is the smallest count over the limit, and the key names a real pause, so only the count
  // can cause the refusal.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["error"], "Too many pause keys in one change (10001; at most 10000)");
}

}  // namespace
}  // namespace brelvo::transcripts_test
