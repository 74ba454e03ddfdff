// The workspace word search over a transcript as it stands after each kind of
// edit made in place (a split, a merge, a typed correction), driven through
// the dispatcher as the front end calls the commands: the new text and the
// new segment are found by their words, the words that left are not.
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "commands/ai_correction/ai_correction_commands.hpp"
#include "common/app_context.hpp"
#include "core/transcripts/persistence.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "store_fixture.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"

namespace brelvo::transcripts_test {
namespace {

namespace fs = std::filesystem;
using namespace brelvo::transcripts;
using namespace brelvo::models::transcripts;

class EditedTextSearch : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    media = add_media("walk.mp4");
    ASSERT_TRUE(persist_transcript(
        *content, *vectors, workspace_id, checked(media),
        transcript_of({segment(0, 2, "so today we are in the studio"), segment(2, 4, "first we set up the cameras")}),
        "en"));
    auto r = query_stored_transcript(*content, checked(media));
    ASSERT_TRUE(r && *r);
    record = **r;
    content->close();
    vectors->close();
  }

  std::string request(const std::string& cmd, const std::string& extra) const {
    return fmt::format(R"({{"cmd":"{}","args":{{"workspaceId":{},"mediaFilePath":"{}"{}}}}})", cmd, workspace_id,
                       media.string(), extra) +
           "\n";
  }
  std::string search(const std::string& query) const {
    return fmt::format(
               R"({{"cmd":"search_workspace_subtitles","args":{{"request":{{"workspaceId":{},"query":"{}","onlyHighlights":false}}}}}})",
               workspace_id, query) +
           "\n";
  }
  // The hits of one search answer as "segment id: text".
  static std::vector<std::string> hits(const std::string& line) {
    auto v = nlohmann::json::parse(line, nullptr, false);
    std::vector<std::string> out;
    if (!v.contains("ok")) {
      ADD_FAILURE() << line;
      return out;
    }
    for (const auto& h : v["ok"]["results"]) {
      out.push_back(fmt::format("{}: {}", h["segmentId"].get<int>(), h["text"].get<std::string>()));
    }
    return out;
  }
  static nlohmann::json ok(const std::string& line) {
    auto v = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(v.contains("ok")) << line;
    return v.contains("ok") ? v["ok"] : nlohmann::json();
  }
  int word(int segment, int index) const {
    return record.segments[static_cast<std::size_t>(segment)].words->at(static_cast<std::size_t>(index)).id;
  }
  int seg(int index) const { return record.segments[static_cast<std::size_t>(index)].id; }

  fs::path media;
  StoredTranscriptRecord record;
};

TEST_F(EditedTextSearch, TheRightHalfOfASplitIsFoundByItsWords) {
  // After "in": "the studio" is a segment of its own.
  auto lines = invoke(request("split_transcript_segment_at_word", fmt::format(R"(,"wordId":{})", word(0, 4))) +
                      search("studio") + search("today"));
  ASSERT_EQ(lines.size(), 3u);
  const auto split = ok(lines[0]);
  ASSERT_EQ(split["segments"].size(), 3u) << lines[0];
  const int right = split["segments"][1]["id"].get<int>();
  EXPECT_NE(right, seg(0));
  EXPECT_EQ(hits(lines[1]), std::vector<std::string>{fmt::format("{}: the studio", right)});
  EXPECT_EQ(hits(lines[2]), std::vector<std::string>{fmt::format("{}: so today we are in", seg(0))});
}

TEST_F(EditedTextSearch, AMergedSegmentIsFoundByTheWordsOfBothHalves) {
  auto lines =
      invoke(request("merge_transcript_segments", fmt::format(R"(,"leftSegmentId":{},"rightSegmentId":{})", seg(0),
                                                              seg(1))) +
             search("cameras") + search("studio"));
  ASSERT_EQ(lines.size(), 3u);
  const std::string merged = fmt::format("{}: so today we are in the studio first we set up the cameras", seg(0));
  EXPECT_EQ(hits(lines[1]), std::vector<std::string>{merged});
  EXPECT_EQ(hits(lines[2]), std::vector<std::string>{merged});
}

TEST_F(EditedTextSearch, ATypedCorrectionIsFoundByTheNewWordAndNotTheOldOne) {
  // The page's road for a typed word: an agent session holding the one pair,
  // kept as a review and applied (the session lives in the process that
  // made it, so these run here, on the harness's data folder).
  namespace ac = brelvo::commands::ai_correction;
  AppContext app;
  app.app_data_dir = dir / "app";
  auto session = ac::prepare_agent_correction(app, app_db, workspace_id, media.string(), "");
  ASSERT_TRUE(session) << session.error();
  auto read = ac::read_agent_correction(*session);
  ASSERT_TRUE(read) << read.error();
  auto doc = nlohmann::json::parse(*read);
  doc["ai_result"] = {{"corrections", {{{"segment_id", seg(1)}, {"wrong", "cameras"}, {"correct", "lights"}}}}};
  auto review = ac::import_agent_correction(app, *session, doc.dump());
  ASSERT_TRUE(review) << review.error();
  std::vector<std::string> keys;
  for (const auto& row : review->rows) keys.push_back(row.key);
  ASSERT_EQ(keys.size(), 1u);
  auto applied = ac::apply_ai_correction(app, app_db, nullptr, review->task_id, keys);
  ASSERT_TRUE(applied) << applied.error();
  auto lines = invoke(search("lights") + search("cameras"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(hits(lines[0]), std::vector<std::string>{fmt::format("{}: first we set up the lights", seg(1))});
  EXPECT_EQ(hits(lines[1]), std::vector<std::string>{});
}

}  // namespace
}  // namespace brelvo::transcripts_test
