// Speaker rows of a workspace and their front-end record.
#include "models/speakers/speakers.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "models/transcripts/transcription_values.hpp"
#include "records_fixture.hpp"

namespace brelvo::models::speakers {
namespace {

using records::test::ContentDbTest;

// Runs each test with one workspace in ws; tests that need a second one add it themselves.
class SpeakersTest : public ContentDbTest {
 protected:
  void SetUp() override {
    ContentDbTest::SetUp();
    ws = add_workspace();
  }
  int64_t ws = 0;
};

TEST_F(SpeakersTest, FindOrCreateTrimsAndFindsTheSameSpeaker) {
  auto a = find_or_create_speaker(pool(), ws, "  Ana  ");
  ASSERT_TRUE(a) << a.error();
  auto again = find_or_create_speaker(pool(), ws, " Ana");
  ASSERT_TRUE(again);
  // Both spellings trim to Ana, so the second call finds the first row instead of inserting
  // another.
  EXPECT_EQ(*again, *a);
  EXPECT_EQ(scalar("SELECT display_name FROM speakers"), "Ana");
  // Names that differ in case are different speakers.
  auto other_case = find_or_create_speaker(pool(), ws, "ana");
  ASSERT_TRUE(other_case);
  EXPECT_NE(*other_case, *a);
  EXPECT_EQ(find_or_create_speaker(pool(), ws, " \t ").error(), "Speaker name cannot be empty");
}

TEST_F(SpeakersTest, CreatingANameTwiceFailsOnUniqueness) {
  ASSERT_TRUE(create_speaker(pool(), ws, "Bo", "spk_1", R"({"v":1})"));
  // Joins three values into one string; the final 1 is the result of created_at = updated_at on a
  // new row.
  EXPECT_EQ(scalar("SELECT speaker_code || voice_profile_json || (created_at = updated_at) FROM speakers"),
            R"(spk_1{"v":1}1)");
  auto dup = create_speaker(pool(), ws, "Bo", std::nullopt, std::nullopt);
  ASSERT_FALSE(dup);
  // Only the prefix is compared, because the rest of the message comes from the database.
  EXPECT_EQ(dup.error().rfind("Failed to create speaker: ", 0), 0u) << dup.error();
}

TEST_F(SpeakersTest, LoadCountsSegmentsAndStaysInsideTheWorkspace) {
  const int64_t id = *find_or_create_speaker(pool(), ws, "Cy");
  auto fresh = load_workspace_speaker(pool(), ws, id);
  ASSERT_TRUE(fresh && fresh->has_value());
  // The record is compared as a whole string, so key order counts, and the unset code and voice
  // profile must be left out instead of written as null.
  EXPECT_EQ(json::write_record(**fresh), R"({"id":)" + std::to_string(id) + R"(,"displayName":"Cy","segmentCount":0})");

  const int64_t t = add_transcript(add_media(ws, "/w/a.mp4"), 1);
  add_segment(t, 0, 0, 10, "one", id);
  add_segment(t, 1, 10, 20, "two", id);
  // This segment has no speaker, so three segments give a count of 2.
  add_segment(t, 2, 20, 30, "three");
  EXPECT_EQ(load_workspace_speaker(pool(), ws, id).value()->segment_count, 2);
  // The id exists, but looking it up under another workspace finds nothing.
  EXPECT_EQ(load_workspace_speaker(pool(), add_workspace("other"), id).value(), std::nullopt);
}

TEST(ToI32Test, NarrowsWithinTheSigned32BitRange) {
  using models::transcripts::to_i32;
  // The minimum is written as a subtraction because 2147483648 does not fit an int, and the minus
  // sign is applied after the literal.
  EXPECT_EQ(to_i32(-2147483648LL, "speaker.id").value(), -2147483647 - 1);
  EXPECT_EQ(to_i32(2147483647LL, "speaker.id").value(), 2147483647);
  // One above the maximum must be an error that names the field and the value, not a wrapped
  // negative number.
  EXPECT_EQ(to_i32(2147483648LL, "speaker.id").error(), "speaker.id is out of i32 range: 2147483648");
}

}  // namespace
}  // namespace brelvo::models::speakers
