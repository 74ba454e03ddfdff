// The speaker database: matching crafted embeddings by dot product, with its
// edge cases, directly and through the session's wrappers.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "orvikasr.h"
#include "speaker_embed.h"

namespace {

// Hands the C handle to speaker_db_free when a unique_ptr goes out of scope, as plain delete would
// bypass the library's own cleanup.
struct DbFree {
  void operator()(speaker_db* db) const { speaker_db_free(db); }
};
using Db = std::unique_ptr<speaker_db, DbFree>;

// Adds entries in the order given, which the tie check in EdgeCases depends on; an add that does
// not return 0 is reported without ending the test.
Db make(std::initializer_list<std::pair<const char*, std::vector<float>>> entries) {
  Db db(speaker_db_create());
  for (const auto& [name, emb] : entries) {
    EXPECT_EQ(speaker_db_add(db.get(), name, emb.data(), static_cast<int32_t>(emb.size())), 0);
  }
  return db;
}

TEST(SpeakerDb, MatchesTheBestDotProduct) {
  // Against q below, the dot products are 0 for ana, 0.96 for bo and 0.28 * 0 + 0.96 * 0.8 = 0.768
  // for cy.
  const Db db = make({{"ana", {1, 0, 0}}, {"bo", {0, 1, 0}}, {"cy", {0.6f, 0.8f, 0}}});
  EXPECT_EQ(speaker_db_count(db.get()), 3);
  const float q[3] = {0.0f, 0.96f, 0.28f};
  float score = 0.0f;
  EXPECT_STREQ(speaker_db_match(db.get(), q, 3, &score, 0.5f), "bo");
  EXPECT_FLOAT_EQ(score, 0.96f);
  EXPECT_EQ(speaker_db_match(db.get(), q, 3, &score, 0.97f), nullptr);  // best below the threshold
  // The best score is written even when the threshold rejects the match.
  EXPECT_FLOAT_EQ(score, 0.96f);
  EXPECT_STREQ(speaker_db_match(db.get(), q, 3, nullptr, 0.96f), "bo");  // equal to the threshold
}

TEST(SpeakerDb, EdgeCases) {
  const Db db = make({{"first", {0, 1}}, {"second", {0, 1}}, {"wide", {1, 0, 0}}});
  const float q[2] = {0, 1};
  float score = 0.0f;
  EXPECT_STREQ(speaker_db_match(db.get(), q, 2, &score, 0.0f), "first");  // ties keep the earlier entry
  const float q4[4] = {1, 0, 0, 0};
  EXPECT_EQ(speaker_db_match(db.get(), q4, 4, &score, -5.0f), nullptr);  // no entry of that dimension
  // The threshold of -5 lies below -2, so the null result comes from having nothing to compare
  // rather than from a low score.
  EXPECT_FLOAT_EQ(score, -2.0f);
  // A marker no dot product here can produce, so a stray write would show.
  score = 9.0f;
  EXPECT_EQ(speaker_db_match(db.get(), q, 0, &score, 0.0f), nullptr);
  EXPECT_EQ(speaker_db_match(db.get(), nullptr, 2, &score, 0.0f), nullptr);
  EXPECT_EQ(speaker_db_match(nullptr, q, 2, &score, 0.0f), nullptr);
  const Db empty(speaker_db_create());
  EXPECT_EQ(speaker_db_match(empty.get(), q, 2, &score, 0.0f), nullptr);
  EXPECT_FLOAT_EQ(score, 9.0f);  // untouched by all four
  EXPECT_EQ(speaker_db_count(nullptr), 0);
  speaker_db_free(nullptr);
  EXPECT_EQ(speaker_db_add(empty.get(), "", q, 2), -1);
  EXPECT_EQ(speaker_db_add(empty.get(), "x", q, 0), -1);
  EXPECT_EQ(speaker_db_add(nullptr, "x", q, 2), -1);
}

TEST(SpeakerDb, SessionWrappersCopyTheName) {
  Db db = make({{"abcdefghij", {1, 0}}});
  auto* handle = reinterpret_cast<orvikasr_speaker_db*>(db.get());
  EXPECT_EQ(orvikasr_speaker_db_count(handle), 1);
  const float q[2] = {0.8f, 0.6f};
  // Filled without a terminator, so reading back "abc" proves that the wrapper cuts the name to
  // three characters and ends the string itself.
  char name[4] = {'x', 'x', 'x', 'x'};
  EXPECT_FLOAT_EQ(orvikasr_speaker_db_match(handle, q, 2, name, 4, 0.5f), 0.8f);
  EXPECT_STREQ(name, "abc");
  char untouched[4] = {'x', 'x', 'x', '\0'};
  EXPECT_FLOAT_EQ(orvikasr_speaker_db_match(handle, q, 2, untouched, 4, 0.9f), -1.0f);
  EXPECT_STREQ(untouched, "xxx");
  // release() gives up ownership first; otherwise DbFree would free the same database a second
  // time.
  orvikasr_speaker_db_free(reinterpret_cast<orvikasr_speaker_db*>(db.release()));
  orvikasr_speaker_db_free(nullptr);
}

}  // namespace
