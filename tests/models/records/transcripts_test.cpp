// Transcript record helpers: offsets through corrections, stored word
// objects, the error texts, and reading stored transcript documents.
#include "models/transcripts/transcripts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brelvo::models::transcripts {
namespace {

TEST(CorrectedOffsetTest, MapsPositionsAroundAReplacement) {
  // Characters 2 to 5 are replaced by a single one, so later positions move back by two: 5 becomes
  // 3 and 7 becomes 5. Position 3 lies inside the replaced part and goes to the start (2) or end
  // (3) of the replacement, depending on to_end. Position 2 is the boundary itself and stays 2
  // either way.
  const TextCorrection one[] = {{2, 5, 1}};
  struct Case {
    std::size_t position;
    bool to_end;
    std::size_t expected;
  };
  const Case cases[] = {{1, false, 1}, {2, false, 2}, {2, true, 2}, {3, false, 2},
                        {3, true, 3},  {5, false, 3}, {7, false, 5}};
  for (const Case& c : cases) {
    EXPECT_EQ(corrected_offset(c.position, one, c.to_end), c.expected) << c.position << " " << c.to_end;
  }
  // Without corrections a position comes back unchanged, however large it is.
  for (std::size_t p : {0u, 4u, 100u}) EXPECT_EQ(corrected_offset(p, {}, true), p);
}

TEST(CorrectedOffsetTest, ShiftsAddUpAndNeverGoBelowZero) {
  // "abcdefgh": "bc" -> "XYZW" (+2), then "fg" -> "" (-2).
  const TextCorrection two[] = {{1, 3, 4}, {5, 7, 0}};
  EXPECT_EQ(corrected_offset(4, two, false), 6u);
  EXPECT_EQ(corrected_offset(6, two, false), 7u);
  EXPECT_EQ(corrected_offset(6, two, true), 7u);
  EXPECT_EQ(corrected_offset(8, two, false), 8u);
}

TEST(WordTimestampsJsonTest, BuildsStoredWordObjectsWithRunningIds) {
  using transcript::WordTimestamp;
  const std::vector<WordTimestamp> first{{" hello ", 1.2345, 1.5, 0.9f}, {"world", 1.5, 2.0, std::nullopt}};
  const std::vector<WordTimestamp> second{
      {"a", 2.0, 2.0005, std::numeric_limits<float>::quiet_NaN()}, {"b", 3.0, 3.1, 1.0f}, {"c", -0.0005, 0.0, 0.5f}};
  std::uint64_t next = 0;
  // The counter is advanced by the call, so ids run on across chunks: 0 and 1 here, 2 to 4 in the
  // next call, and 5 is left as the next free id.
  auto a = word_timestamps_json(first, next);
  auto b = word_timestamps_json(second, next);
  EXPECT_EQ(next, 5u);
  // The word is trimmed, and 1.2345 s rounds to 1235 ms. The long confidence is the float 0.9
  // widened to double.
  EXPECT_EQ(json::to_string(json::Value(a)),
            R"([{"confidence":0.8999999761581421,"endMs":1500,"id":0,"startMs":1235,"word":"hello"},)"
            R"({"confidence":null,"endMs":2000,"id":1,"startMs":1500,"word":"world"}])");
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0]["id"], 2);
  EXPECT_EQ(b[0]["endMs"], 2001);
  // JSON has no NaN, so such a confidence is stored as null, like a missing one.
  EXPECT_TRUE(b[0]["confidence"].is_null());
  EXPECT_EQ(b[2]["id"], 4);
  // Halves round away from zero, so -0.5 ms becomes -1.
  EXPECT_EQ(b[2]["startMs"], -1);
}

TEST(TranscriptErrorTest, WrapsTheErrorInCatalogueTexts) {
  EXPECT_EQ(correction_database_error("disk I/O error"), "AI correction failed: disk I/O error");
  EXPECT_EQ(asr_error("bad clock"), "Failed to index spoken content for video shots: bad clock");
}

TEST(TranscriptDocumentTest, ReadsStoredDocumentsAsTheTranscriptStoreWritesThem) {
  // Stored words may use "text" and "probability" for the word and its confidence. Unknown keys
  // are skipped, and missing voice spans read as an empty list.
  auto full = json::read_record<transcript::Transcript>(
      R"({"processingTimeSec":2,"segments":[{"speakerId":null,"start":1,"end":2,"text":"hi",)"
      R"("words":[{"text":"hi","start":1,"end":2,"probability":0.5,"id":9}]}],"speakers":[],"extra":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(full->vad_segments.empty());
  ASSERT_TRUE(full->segments[0].words);
  EXPECT_EQ((*full->segments[0].words)[0].word, "hi");
  EXPECT_EQ((*full->segments[0].words)[0].confidence, 0.5f);

  // Refused in turn: missing speakers, a fractional processing time, and a key that occurs twice.
  EXPECT_FALSE(json::read_record<transcript::Transcript>(R"({"processingTimeSec":2,"segments":[]})"));
  EXPECT_FALSE(json::read_record<transcript::Transcript>(R"({"processingTimeSec":1.5,"segments":[],"speakers":[]})"));
  EXPECT_FALSE(json::read_record<transcript::Transcript>(
      R"({"processingTimeSec":1,"segments":[],"speakers":[],"srt":"","srt":""})"));
}

}  // namespace
}  // namespace brelvo::models::transcripts
