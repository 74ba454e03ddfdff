// The built-in AudioSet label catalogue and its categories.
#include "models/sound_events/sound_event_labels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/json.hpp"
#include "media_fixture.hpp"
#include "models/db/sqlite.hpp"

namespace brelvo::models::sound_event_labels {
namespace {

using ::testing::ElementsAre;

// Checks the label catalogue in three stages: the built-in JSON, the keyword rule that gives a
// label its category, and the table filled from both. The first two need no database, while the
// table tests call the ensure step and read the rows back with SQL. Positions in the JSON array
// and model_index in the table are the same numbers, 0 to 526, so an entry that moves breaks more
// than one test.
TEST(SoundEventCatalogue, HoldsTheAudioSetClassesInIndexOrder) {
  auto doc = json::parse(builtin_label_catalog());
  ASSERT_TRUE(doc.ok()) << doc.error();
  const json::Value& labels = (*doc)["labels"];
  ASSERT_EQ(labels.size(), kAudioSetLabelCount);
  // A repeated id or name would collapse in its set and leave the size below the label count.
  std::set<std::string> ids, names;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const json::Value& l = labels[i];
    EXPECT_EQ(l["index"].get<std::size_t>(), i);
    ids.insert(l["eventId"].get<std::string>());
    names.insert(l["en"].get<std::string>());
    EXPECT_FALSE(l["zh"].get<std::string>().empty()) << i;
  }
  EXPECT_EQ(ids.size(), kAudioSetLabelCount);
  EXPECT_EQ(names.size(), kAudioSetLabelCount);
  // Three fixed positions catch a shifted list, which the index check alone would miss if the
  // entries had been renumbered.
  auto anchor = [&](std::size_t i) {
    return labels[i]["eventId"].get<std::string>() + " " + labels[i]["en"].get<std::string>();
  };
  EXPECT_EQ(anchor(0), "/m/09x0r Speech");
  EXPECT_EQ(anchor(500), "/m/028v0c Silence");
  EXPECT_EQ(anchor(526), "/m/07hvw1 Field recording");
}

TEST(SoundEventCategories, KeywordsMatchAsWholeWordsInListOrder) {
  // Only a neighbouring letter spoils a match: "Cattle" is no cat, while a digit, a hyphen or a
  // Chinese character beside "cat" is accepted. When several keywords fit, the earlier category
  // wins, so "Car alarm" is a vehicle and "Fire alarm" is nature, not alarm.
  const std::map<std::string, std::string> cases = {
      {"Speech", "speech"},
      {"Hubbub, speech noise, speech babble", "speech"},
      {"Dog", "animal"},
      {"Laughter", "human"},
      {"Crying, sobbing", "human"},
      {"Whistling", "other"},
      {"Cattle, bovinae", "other"},
      {"Hi-hat", "other"},
      {"Bell", "alarm"},
      {"Car alarm", "vehicle"},
      {"Fire alarm", "nature"},
      {"Smoke detector, smoke alarm", "alarm"},
      {"Chainsaw", "other"},
      {"Typing", "household"},
      {"Silence", "other"},
      {"", "other"},
      {"DOG BARKING", "animal"},
      {"cat2", "animal"},
      {"cat-like", "animal"},
      {"猫cat猫", "animal"},
  };
  for (const auto& [label, category] : cases) EXPECT_EQ(category_for_label(label), category) << label;
  const std::vector<std::string_view> keywords{"cat"};
  EXPECT_FALSE(matches_any_keyword("catcat", keywords));
  // The refused hit inside "cattle" must not end the search before the separate word is reached.
  EXPECT_TRUE(matches_any_keyword("cattle cat", keywords));
  // The search resumes after the end of a refused occurrence, so the
  // overlapping one that would stand alone is never tried.
  const std::vector<std::string_view> overlapping{"1-1"};
  // The hit after x is refused, and the rest, "-1", is too short to match.
  EXPECT_FALSE(matches_any_keyword("x1-1-1", overlapping));
  EXPECT_TRUE(matches_any_keyword("x1-1 1-1", overlapping));
}

class SoundEventLabelsTest : public test::ContentDbTest {};

TEST_F(SoundEventLabelsTest, EnsureFillsTheTableWithCategoriesAndDefaults) {
  ASSERT_TRUE(ensure_sound_event_label_catalog(pool()).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) || ' ' || MIN(model_index) || ' ' || MAX(model_index) FROM sound_event_labels"),
            "527 0 526");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sound_event_labels WHERE threshold = 0.55 AND searchable = 1 AND enabled = 1"),
            "527");
  db::Connection c = conn();
  // The second sort key fixes the order of equal counts, such as animal and nature with 17 each.
  auto stmt = c.prepare(
      "SELECT category, COUNT(*) FROM sound_event_labels GROUP BY category "
      "ORDER BY COUNT(*) DESC, category");
  ASSERT_TRUE(stmt.ok());
  std::vector<std::string> counts;
  ASSERT_TRUE(stmt->for_each([&](const db::Row& r) { counts.push_back(r.text(0) + " " + r.text(1)); }).ok());
  // The counts add up to 527, so a label that changes category moves two of these numbers.
  EXPECT_THAT(counts, ElementsAre("other 294", "music 81", "vehicle 35", "human 27", "animal 17", "nature 17",
                                  "household 14", "machine 13", "alarm 12", "speech 9", "crowd 4", "impact 4"));
}

TEST_F(SoundEventLabelsTest, EnsureKeepsThresholdsAndFlagsButRestoresIdentities) {
  ASSERT_TRUE(ensure_sound_event_label_catalog(pool()).ok());
  // The first three columns are settings that a later ensure must leave alone; the names and the
  // category belong to the catalogue and must come back.
  exec(
      "UPDATE sound_event_labels SET threshold = 0.8, enabled = 0, searchable = 0, english_name = 'x', "
      "chinese_name = 'y', category = 'impact' WHERE model_index = 74");
  ASSERT_TRUE(ensure_sound_event_label_catalog(pool()).ok());
  EXPECT_EQ(scalar("SELECT threshold || ' ' || enabled || ' ' || searchable || ' ' || english_name || ' ' || "
                   "category || ' ' || chinese_name FROM sound_event_labels WHERE model_index = 74"),
            "0.8 0 0 Dog animal 狗");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sound_event_labels"), "527");
}

}  // namespace
}  // namespace brelvo::models::sound_event_labels
