// Machine highlights of media files.
#include "models/highlights/highlights.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media_fixture.hpp"
#include "models/db/pool.hpp"

namespace brelvo::models::highlights {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

HighlightRow row(double start, std::string source = "llm", bool selected = true) {
  HighlightRow h;
  h.start_time = start;
  h.end_time = start + 2.0;
  h.score = 0.8;
  h.highlight_type = "funny";
  h.title = "t" + std::to_string(int(start));
  h.reason = "because";
  h.content_score = 0.1;
  h.reaction_score = 0.9;
  h.source = std::move(source);
  h.selected = selected;
  return h;
}

class HighlightsTest : public test::ContentDbTest {
 protected:
  void replace(std::int64_t video, std::vector<HighlightRow> rows) {
    Status s = replace_video_highlights(pool(), video, rows);
    ASSERT_TRUE(s.ok()) << s.error();
  }
  // Returns the titles in listing order. It dereferences the title, so it suits rows that have
  // one; the test with a cleared title reads the records itself.
  std::vector<std::string> starts(std::int64_t video) {
    auto r = list_video_highlights(pool(), video);
    EXPECT_TRUE(r.ok()) << r.error();
    std::vector<std::string> out;
    if (r) {
      for (const HighlightRecord& h : *r) out.push_back(*h.title);
    }
    return out;
  }
};

TEST_F(HighlightsTest, ReplacementTouchesOnlyMachineHighlights) {
  const std::int64_t v = add_media_file("a.mp4");
  // Stored out of order and with one row not selected, so the listing has to sort by start and
  // leave t3 out.
  replace(v, {row(5.0), row(1.0, "auto"), row(3.0, "auto", false)});
  // Written by SQL as a user's highlight. It stays out of the listing even though it is selected.
  exec("INSERT INTO highlights (video_id, start_time, end_time, score, highlight_type, source, selected) VALUES (" +
       std::to_string(v) + ", 0, 1, 0.5, 'manual', 'user', 1)");
  EXPECT_THAT(starts(v), ElementsAre("t1", "t5"));
  // Three machine rows, including the unselected one, plus the user's row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM highlights"), "4");

  replace(v, {row(7.0)});
  EXPECT_THAT(starts(v), ElementsAre("t7"));
  // An empty list clears the machine rows, and the user's row is the one left.
  replace(v, {});
  EXPECT_THAT(starts(v), IsEmpty());
  EXPECT_EQ(scalar("SELECT source FROM highlights"), "user");
}

TEST_F(HighlightsTest, AFailingRowKeepsThePreviousHighlights) {
  const std::int64_t v = add_media_file("a.mp4");
  replace(v, {row(1.0)});
  // Ends at 3.0 but starts at 4.0. It comes after a valid row, so a half-finished replacement
  // would show up as t2 instead of t1.
  HighlightRow reversed = row(4.0);
  reversed.end_time = 3.0;
  Status s = replace_video_highlights(pool(), v, std::vector{row(2.0), reversed});
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error(), HasSubstr("Failed to open SQLite database " + path().string() + ": "));
  EXPECT_THAT(s.error(), ::testing::Not(HasSubstr("{{")));
  EXPECT_THAT(starts(v), ElementsAre("t1"));
}

TEST_F(HighlightsTest, ListedRecordsCarryEveryColumn) {
  const std::int64_t v = add_media_file("a.mp4");
  HighlightRow h = row(1.0);
  // An absent title must come back as absent and not as empty text.
  h.title.reset();
  replace(v, {h});
  auto r = list_video_highlights(pool(), v);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  const HighlightRecord& got = (*r)[0];
  EXPECT_EQ(got.title, std::nullopt);
  EXPECT_EQ(got.reason, "because");
  EXPECT_EQ(got.highlight_type, "funny");
  EXPECT_EQ(got.content_score, 0.1);
  // row() does not set this score, so the default makes the round trip through the database.
  EXPECT_EQ(got.emotion_score, 0.0);
  EXPECT_EQ(got.reaction_score, 0.9);
  EXPECT_EQ(got.source, "llm");
  EXPECT_DOUBLE_EQ(got.end_time, 3.0);
}

TEST_F(HighlightsTest, WorkspaceListingSortsByRelativePathIgnoringCase) {
  const std::int64_t b = add_media_file("b.mp4");       // no metadata: sorts as "b.mp4"
  const std::int64_t upper = add_media_file("x1.mp4");  // "Clips/A.mp4"
  const std::int64_t lower = add_media_file("x2.mp4");  // "clips/a.mp4"
  const std::int64_t other_ws = add_media_file("c.mp4", 2);
  // The file b.mp4 gets metadata under another key. Its value 'a' must not be taken for the path,
  // so the file name is used instead.
  exec("INSERT INTO media_file_metadata (media_file_id, metadata_key, metadata_value) VALUES (" +
       std::to_string(upper) + ", 'relative_path', 'Clips/A.mp4'), (" + std::to_string(lower) +
       ", 'relative_path', 'clips/a.mp4'), (" + std::to_string(b) + ", 'other', 'a')");
  replace(b, {row(1.0)});
  replace(lower, {row(9.0), row(2.0)});
  replace(upper, {row(4.0), row(3.0, "llm", false)});
  // Belongs to workspace 2, so it must not appear in the listing of workspace 1.
  replace(other_ws, {row(1.0)});

  auto r = list_workspace_highlights(pool(), 1);
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> seen;
  for (const WorkspaceHighlightRecord& w : *r) seen.push_back(w.relative_path + "#" + *w.highlight.title);
  // Ignoring case, the two clip paths are equal. The file added first still comes first, although
  // its highlights were stored last, and the rows of the two files do not mix: t4 stands before
  // t2. Within a file the order is by start, and the unselected t3 is missing.
  EXPECT_THAT(seen, ElementsAre("b.mp4#t1", "Clips/A.mp4#t4", "clips/a.mp4#t2", "clips/a.mp4#t9"));
  EXPECT_EQ((*r)[0].file_name, "b.mp4");
  EXPECT_EQ((*r)[0].file_path, "/ws/1/b.mp4");
  EXPECT_EQ((*r)[1].media_file_id, upper);
}

TEST_F(HighlightsTest, DeletionTakesOnlyTheFilesMachineRows) {
  const std::int64_t v7 = add_media_file("a.mp4");
  const std::int64_t v8 = add_media_file("b.mp4");
  replace(v7, {row(1.0), row(2.0)});
  replace(v8, {row(3.0)});
  exec("INSERT INTO highlights (video_id, start_time, end_time, score, highlight_type, source) VALUES (" +
       std::to_string(v7) + ", 0, 1, 0.5, 'manual', 'user')");
  // The rows of v7 were stored first, so the lowest id is one of its machine highlights.
  const std::int64_t first = std::stoll(scalar("SELECT MIN(id) FROM highlights"));
  const std::int64_t of_8 = std::stoll(scalar("SELECT id FROM highlights WHERE video_id = " + std::to_string(v8)));
  const std::int64_t user = std::stoll(scalar("SELECT id FROM highlights WHERE source = 'user'"));

  // Of the three ids, one belongs to another file and one to the user. Just the first matches both
  // the file and the machine source, so 1 of 4 rows goes.
  auto r = delete_video_highlights(pool(), v7, std::vector{first, of_8, user});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM highlights"), "3");
  // An empty id list deletes nothing; it does not stand for all rows of the file.
  EXPECT_EQ(*delete_video_highlights(pool(), v7, {}), 0);
}

TEST(HighlightCodes, SplitTrimsAndDropsEmptyPieces) {
  // Trimming comes before the test for emptiness, so the piece made of a single blank is dropped
  // too.
  EXPECT_THAT(split_codes(" travel, ,food ,"), ElementsAre("travel", "food"));
  EXPECT_THAT(split_codes(""), IsEmpty());
  EXPECT_THAT(split_codes(" , ,"), IsEmpty());
}

TEST(HighlightDatabase, OpeningNamesTheFileInItsError) {
  testkit::TempDir dir;
  // A plain file stands where the parent folder would have to be, so the folder cannot be made and
  // opening fails.
  const auto blocker = dir / "file";
  testkit::write_file(blocker, "x");
  auto pool = open_highlight_database(blocker / "db.sqlite");
  ASSERT_FALSE(pool.ok());
  EXPECT_THAT(pool.error(), HasSubstr("Failed to open SQLite database " + (blocker / "db.sqlite").string() + ": "));

  // The folder "ws" does not exist yet, so opening has to create it.
  auto fine = open_highlight_database(dir / "ws" / "db.sqlite");
  ASSERT_TRUE(fine.ok()) << fine.error();
  EXPECT_TRUE(list_video_highlights(*fine, 1)->empty());
}

}  // namespace
}  // namespace brelvo::models::highlights
