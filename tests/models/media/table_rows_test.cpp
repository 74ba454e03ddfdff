// Table rows of one media file as JSON objects.
#include "models/table_rows/table_rows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media_fixture.hpp"

namespace brelvo::models::agent_highlights {
namespace {

using ::testing::HasSubstr;

// Checks the reader that turns the rows of one table matching a key value into a JSON array of
// objects, one key per column. The column names come from the table itself, so columns added later
// appear without a code change. The table and key column must be known to the reader, and one
// value it cannot express as JSON fails the whole call.
class TableRowsTest : public test::ContentDbTest {
 protected:
  // For calls meant to succeed; a failure is recorded and gives a null value instead of an array.
  json::Value rows(std::string_view table, RowKey key, std::int64_t value) {
    auto r = load_table_rows_as_json(pool(), table, key, value);
    EXPECT_TRUE(r.ok()) << r.error();
    return r ? *r : json::Value();
  }
};

TEST_F(TableRowsTest, EveryColumnBecomesAKeyIncludingNulls) {
  const std::int64_t v = add_media_file("a.mp4");
  // The second file must not appear, which shows that the key value filters the rows.
  add_media_file("b.mp4");
  json::Value got = rows("media_files", RowKey::Id, v);
  ASSERT_TRUE(got.is_array());
  ASSERT_EQ(got.size(), 1u);
  const json::Value& file = got[0];
  EXPECT_EQ(file["file_name"], "a.mp4");
  EXPECT_EQ(file["id"], v);
  // A NULL column keeps its key, so readers can tell an empty column from one that does not exist.
  EXPECT_TRUE(file.contains("summary"));
  EXPECT_TRUE(file["summary"].is_null());
  // One key per column of media_files, so a column added to that table changes this number.
  EXPECT_EQ(file.size(), 17u);
}

TEST_F(TableRowsTest, NoMatchOrAbsentTableGivesAnEmptyArray) {
  add_media_file("a.mp4");
  EXPECT_EQ(json::to_string(rows("media_files", RowKey::Id, 999)), "[]");
  // A known table that is gone counts as having no rows, unlike an unknown table name, which is an
  // error.
  exec("DROP TABLE shot_understandings");
  EXPECT_EQ(json::to_string(rows("shot_understandings", RowKey::ShotId, 1)), "[]");
}

TEST_F(TableRowsTest, ColumnsAddedLaterComeOutUnderTheirOwnNames) {
  const std::int64_t v = add_media_file("a.mp4");
  // Inside the quoted name, the doubled quote stands for a single one. The name mixes both kinds
  // of quote and spaces, which breaks any SQL that pastes it in without escaping.
  exec(R"(ALTER TABLE media_file_metadata ADD COLUMN "odd 'name"" here" TEXT DEFAULT 'd')");
  exec("INSERT INTO media_file_metadata (media_file_id, metadata_key, metadata_value) VALUES (" + std::to_string(v) +
       ", 'k', 'v')");
  json::Value got = rows("media_file_metadata", RowKey::MediaFileId, v);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["odd 'name\" here"], "d");
  EXPECT_EQ(got[0]["metadata_value"], "v");
}

TEST_F(TableRowsTest, ABlobValueFailsTheWholeCall) {
  const std::int64_t v = add_media_file("a.mp4");
  // The first row is readable, so an error here shows that no partial result is returned.
  exec("INSERT INTO media_file_metadata (media_file_id, metadata_key, metadata_value) VALUES (" + std::to_string(v) +
       ", 'a', 'fine'), (" + std::to_string(v) + ", 'b', X'00ff')");
  auto r = load_table_rows_as_json(pool(), "media_file_metadata", RowKey::MediaFileId, v);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("BLOB"));
}

TEST_F(TableRowsTest, OnlyKnownTablesAndTheirKeyColumnsAreRead) {
  add_media_file("a.mp4");
  // SQL cannot bind a table name as a parameter, so the name is compared with a known set before
  // it goes into a statement.
  auto unknown = load_table_rows_as_json(pool(), "project_spaces", RowKey::Id, 1);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "table project_spaces cannot be read as rows");
  // Beginning with a known table name is not enough; the whole string has to match.
  auto injected = load_table_rows_as_json(pool(), "media_files WHERE 1 = 1 --", RowKey::Id, 1);
  EXPECT_FALSE(injected.ok());
  // Both the table and the key are known here, but they do not belong together.
  auto no_column = load_table_rows_as_json(pool(), "media_files", RowKey::ShotId, 1);
  ASSERT_FALSE(no_column.ok());
  EXPECT_EQ(no_column.error(), "table media_files has no column shot_id");
}

}  // namespace
}  // namespace brelvo::models::agent_highlights
