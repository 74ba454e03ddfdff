// The stored vision-model answer of each shot.
#include "models/shots/shot_understandings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media_fixture.hpp"

namespace brelvo::models::shot_understandings {
namespace {

using ::testing::StartsWith;

// Checks that saving a shot's answer twice leaves one row, with the text kept character for
// character, and that a bad id or broken JSON stores nothing. Every refusal starts with the prefix
// below, followed by the precise cause.
const std::string kWrap = "Failed to store the complete shot understanding result: ";

class ShotUnderstandingsTest : public test::ContentDbTest {};

TEST_F(ShotUnderstandingsTest, SavingAgainReplacesTheDocumentAndKeepsItsCreation) {
  ASSERT_TRUE(save_shot_understanding(pool(), 12, R"({"summary":"first"})").ok());
  // Both stamps are set back to 100 so that the second save shows which one it touches.
  exec("UPDATE shot_understandings SET created_at = 100, updated_at = 100");
  // The odd spacing, the line break and b before a would not survive parsing and writing out
  // again.
  const std::string second = "{ \"b\": 1,\n  \"a\": [ 2 ] }";
  ASSERT_TRUE(save_shot_understanding(pool(), 12, second).ok());

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shot_understandings"), "1");
  EXPECT_EQ(scalar("SELECT result_json FROM shot_understandings WHERE shot_id = 12"), second);
  EXPECT_EQ(scalar("SELECT created_at FROM shot_understandings"), "100");
  EXPECT_EQ(scalar("SELECT updated_at > 100 FROM shot_understandings"), "1");
}

TEST_F(ShotUnderstandingsTest, RefusesBadIdsAndTextsThatAreNotJson) {
  EXPECT_EQ(save_shot_understanding(pool(), 0, "{}").error(), kWrap + "shot_id must be greater than zero");
  // Nothing at all, a value cut short, and a complete value with text after it.
  for (const char* text : {"", "{\"a\":", "{} x"}) {
    Status s = save_shot_understanding(pool(), 3, text);
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_THAT(s.error(), StartsWith(kWrap)) << text;
  }
  EXPECT_EQ(save_shot_understanding(pool(), 3, "").error(), kWrap + "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shot_understandings"), "0");
}

}  // namespace
}  // namespace brelvo::models::shot_understandings
