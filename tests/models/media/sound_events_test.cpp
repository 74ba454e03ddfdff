// Sound events filtered through the label catalogue, replaced and listed.
#include "models/sound_events/sound_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "media_fixture.hpp"
#include "models/db/sqlite.hpp"
#include "models/sound_events/sound_event_labels.hpp"

namespace brelvo::models::soundevents {
namespace {

using soundevents_to_vec::SoundEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how recognised events are filtered through the label catalogue, stored for one video and
// listed again. Most tests go through the fixture's replace and listed helpers, which work on the
// one video added in SetUp. Replacing first drops events the catalogue does not want, then
// validates the rest, then swaps the stored set as a whole, so a failure leaves the earlier events
// in place. The events built here carry a made-up id and label, so a stored row shows whether the
// catalogue's own values were used.
SoundEvent event(std::int64_t index, double start, double confidence = 0.9) {
  return {"/recogniser/id", "recogniser label", start, start + 1.0, index, confidence};
}

const std::string kInvalid = "Sound-event data is invalid";

class SoundEventsTest : public test::ContentDbTest {
 protected:
  void SetUp() override {
    ContentDbTest::SetUp();
    video = add_media_file("a.mp4");
  }
  // Returns how many events were kept. A failure is recorded against the test and gives 0, so the
  // tests that expect an error call the function directly.
  std::size_t replace(std::vector<SoundEvent> events) {
    auto r = replace_video_sound_events(pool(), video, events);
    EXPECT_TRUE(r.ok()) << r.error();
    return r ? *r : 0;
  }
  // Gives "index@start" with the start cut to whole seconds, so a single comparison covers both
  // which events are stored and their order.
  std::vector<std::string> listed() {
    auto r = list_video_sound_events(pool(), video);
    EXPECT_TRUE(r.ok()) << r.error();
    std::vector<std::string> out;
    if (r) {
      for (const SoundEventRecord& e : *r)
        out.push_back(std::to_string(e.event_index) + "@" + std::to_string(int(e.start_time)));
    }
    return out;
  }
  std::int64_t video = 0;
};

TEST(SoundEventMeaning, SpeechAndSilenceAreNeverEvents) {
  // Either the id or the index is enough to rule an event out; the other one is an ordinary dog in
  // these calls.
  EXPECT_FALSE(is_meaningful_sound_event("/m/09x0r", 74));
  EXPECT_FALSE(is_meaningful_sound_event("/m/028v0c", 74));
  EXPECT_FALSE(is_meaningful_sound_event("/m/0bt9lr", 0));
  EXPECT_FALSE(is_meaningful_sound_event("/m/0bt9lr", 500));
  EXPECT_TRUE(is_meaningful_sound_event("/m/0bt9lr", 74));
}

TEST_F(SoundEventsTest, StoresTheCataloguesIdentityOfKeptEvents) {
  // Only 74 is kept: 0 is speech, 500 is silence, and 527 lies one past the last catalogue index.
  EXPECT_EQ(replace({event(74, 3.0), event(0, 1.0), event(500, 2.0), event(527, 4.0)}), 1u);
  auto list = list_video_sound_events(pool(), video);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const SoundEventRecord& dog = (*list)[0];
  // The id and label come from catalogue row 74, not from the recogniser strings in the input.
  EXPECT_EQ(dog.event_id, "/m/0bt9lr");
  EXPECT_EQ(dog.label, "Dog");
  EXPECT_EQ(dog.video_id, video);
  EXPECT_DOUBLE_EQ(dog.start_time, 3.0);
  EXPECT_DOUBLE_EQ(dog.end_time, 4.0);
  EXPECT_DOUBLE_EQ(dog.confidence, 0.9);
}

TEST_F(SoundEventsTest, ThresholdsAndDisabledLabelsFilter) {
  // The UPDATE can only change rows that exist, so the catalogue has to be filled first.
  ASSERT_TRUE(sound_event_labels::ensure_sound_event_label_catalog(pool()).ok());
  exec("UPDATE sound_event_labels SET enabled = 0 WHERE model_index = 81");
  // A confidence equal to the 0.55 threshold passes and 0.5499999 does not. 81 is dropped for
  // being disabled although its 0.9 is high enough, and 1.0 is still a valid confidence.
  EXPECT_EQ(replace({event(74, 1.0, 0.55), event(75, 2.0, 0.5499999), event(81, 3.0), event(137, 4.0, 1.0)}), 2u);
  EXPECT_THAT(listed(), ElementsAre("74@1", "137@4"));
}

TEST_F(SoundEventsTest, AnInvalidKeptEventLeavesThePreviousEvents) {
  replace({event(74, 1.0)});
  auto bad = [](auto change) {
    SoundEvent e = event(137, 5.0);
    change(e);
    return e;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An empty span, a negative start, an endless end, a confidence above one and one that is not a
  // number.
  for (const SoundEvent& e : {bad([](auto& e) { e.end_time = e.start_time; }), bad([](auto& e) { e.start_time = -1; }),
                              bad([&](auto& e) { e.end_time = inf; }), bad([](auto& e) { e.confidence = 1.01; }),
                              bad([&](auto& e) { e.confidence = nan; })}) {
    // The valid event goes first, so a write made before the whole list is checked would show up
    // as 75@9.
    auto r = replace_video_sound_events(pool(), video, std::vector{event(75, 9.0), e});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kInvalid);
  }
  EXPECT_THAT(listed(), ElementsAre("74@1"));
  // A dropped event is never checked.
  SoundEvent below = event(137, 7.0, 0.1);
  // The empty span would be invalid, but 0.1 is under the threshold and the event is dropped
  // before validation.
  below.end_time = below.start_time;
  // Keeping no events is still a replacement: it succeeds with 0 and clears 74@1.
  EXPECT_EQ(replace({below}), 0u);
  EXPECT_THAT(listed(), IsEmpty());
}

TEST_F(SoundEventsTest, ADuplicateSpanFailsAsAPersistenceError) {
  replace({event(74, 1.0)});
  // Both events pass validation, and the differing confidence does not make them distinct. The
  // failure comes while storing, so the old event survives only if the whole replacement is
  // undone.
  auto r = replace_video_sound_events(pool(), video, std::vector{event(137, 2.0), event(137, 2.0, 0.7)});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), ::testing::StartsWith("Failed to persist sound events: "));
  EXPECT_THAT(listed(), ElementsAre("74@1"));
}

TEST_F(SoundEventsTest, ListingOrdersByStartThenConfidenceThenIndex) {
  // 137, 138 and 140 all start at 2.0. The higher confidence puts 137 first, and the lower index
  // puts 138 before 140.
  replace({event(140, 2.0, 0.6), event(137, 2.0, 0.9), event(74, 1.0), event(138, 2.0, 0.6)});
  // Written straight to the table, past the filter in replace. One row is speech by its id alone
  // and the other silence by its index alone, so listing has to apply both checks itself.
  exec(
      "INSERT INTO soundevents (video_id, start_time, end_time, event_id, event_index, label, confidence) VALUES "
      "(" +
      std::to_string(video) +
      ", 0.5, 1, '/m/09x0r', 12, 'Speech', 0.9), "
      "(" +
      std::to_string(video) + ", 0.6, 1, '/m/x', 500, 'Silence', 0.9)");
  EXPECT_THAT(listed(), ElementsAre("74@1", "137@2", "138@2", "140@2"));
}

TEST_F(SoundEventsTest, BadVideoIdsAreRefused) {
  const std::string message = "Sound-event video ID must be greater than zero";
  EXPECT_EQ(list_video_sound_events(pool(), 0).error(), message);
  EXPECT_EQ(replace_video_sound_events(pool(), 0, std::vector{event(74, 1.0)}).error(), message);
  // The video id is checked even when there are no events to look at.
  EXPECT_EQ(validate_soundevents(0, {}).error(), message);
  EXPECT_TRUE(validate_soundevents(1, {}).ok());
  SoundEvent blank = event(74, 1.0);
  blank.label = " ";
  EXPECT_EQ(validate_soundevents(1, std::vector{blank}).error(), kInvalid);
}

TEST_F(SoundEventsTest, RowsOfADamagedFileFailToMap) {
  db::Connection c = conn();
  auto missing = c.prepare("SELECT 1 AS id");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(map_sound_event_rows(*missing).error(), "no column found for name: video_id");
  // Every column is present here, but event_id holds a number; it is refused, not turned into
  // text.
  auto wrong = c.prepare(
      "SELECT 1 AS id, 2 AS video_id, 0.0 AS start_time, 1.0 AS end_time, 5 AS event_id, "
      "3 AS event_index, 'x' AS label, 0.5 AS confidence");
  ASSERT_TRUE(wrong.ok());
  EXPECT_EQ(map_sound_event_rows(*wrong).error(), "mismatched type for column event_id");
}

}  // namespace
}  // namespace brelvo::models::soundevents
