// VAD rows: replacement, the rebuild from the newest transcription, the
// emotion update and the overlap helpers.
#include "models/vads/vads.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records_fixture.hpp"

namespace brelvo::models::vads {
namespace {

using records::test::ContentDbTest;
using transcript::VadSegment;

// A readable transcript document without text segments but with two voice spans, 0.5 to 1.25 and 2
// to 3 seconds. The empty speakers list has to be there, since a document without that key is not
// accepted as a transcript.
constexpr std::string_view kTranscript =
    R"({"processingTimeSec":3,"segments":[],"vadSegments":[{"start":0.5,"end":1.25},{"start":2,"end":3}],)"
    R"("speakers":[]})";

// Every test gets one video without voice rows or transcripts and adds what it needs. Tests that
// write rows through the pool and then call functions taking db_path rely on both reaching the
// same database.
class VadsTest : public ContentDbTest {
 protected:
  void SetUp() override {
    ContentDbTest::SetUp();
    video = add_media(add_workspace(), "/w/a.mp4");
  }
  // A failed load is recorded as a test failure and gives an empty list, so the result is never
  // dereferenced without a value.
  std::vector<StoredVadRecord> list() {
    auto r = list_video_vads(pool(), video);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<StoredVadRecord>{};
  }
  int64_t video = 0;
};

TEST_F(VadsTest, ReplaceNumbersSpansInOrderAndDropsTheOldRows) {
  const std::vector<VadSegment> three{{0.0, 1.0}, {1.5, 2.0}, {3.0, 4.5}};
  // The spans get segment indexes 0, 1 and 2 in the order given, and the last argument becomes
  // created_at.
  ASSERT_TRUE(replace_video_vads(pool(), video, std::nullopt, three, 50));
  auto first = list();
  ASSERT_EQ(first.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first[i].segment_index, i);
  EXPECT_EQ(first[2].start_time, 3.0);
  // COUNT over a column skips NULL, so the 0 shows that none of the rows is linked to a
  // transcript.
  EXPECT_EQ(scalar("SELECT MIN(created_at) || ',' || COUNT(transcript_id) FROM vads"), "50,0");

  const std::vector<VadSegment> one{{9.0, 9.5}};
  // One span replaces three. Numbering starts again at 0 and no old row may remain.
  ASSERT_TRUE(replace_video_vads(pool(), video, std::nullopt, one, 60));
  auto second = list();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].segment_index, 0);
  EXPECT_EQ(second[0].start_time, 9.0);
}

TEST_F(VadsTest, AFailedReplacementKeepsThePreviousRows) {
  ASSERT_TRUE(replace_video_vads(pool(), video, std::nullopt, std::vector<VadSegment>{{0.0, 1.0}}, 50));
  // The first span is valid and the second ends before it starts, so the failure comes after the
  // replacement has begun. The old row with created_at 50 must still be there, and no row with 60.
  const std::vector<VadSegment> bad{{0.0, 1.0}, {5.0, 4.0}};
  auto st = replace_video_vads(pool(), video, std::nullopt, bad, 60);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("Failed to save a voice segment: ", 0), 0u) << st.error();
  EXPECT_EQ(scalar("SELECT COUNT(*) || ',' || MAX(created_at) FROM vads"), "1,50");
}

TEST_F(VadsTest, SaveOnlyFillsAnEmptyFile) {
  ASSERT_TRUE(save_video_vads(pool(), video, 1, {}, 10));
  EXPECT_TRUE(list().empty());
  ASSERT_TRUE(replace_video_vads(pool(), video, std::nullopt, std::vector<VadSegment>{{0.0, 1.0}}, 10));
  // Unlike replacing, saving leaves a video alone once it has rows. The call still succeeds, but
  // the two new spans are not stored.
  ASSERT_TRUE(save_video_vads(pool(), video, 1, std::vector<VadSegment>{{2.0, 3.0}, {4.0, 5.0}}, 20));
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(VadsTest, RebuildTakesTheSpansOfTheNewestTranscription) {
  // No transcription at all.
  EXPECT_TRUE(load_or_rebuild_video_vads(db_path, video).value().empty());

  add_transcript(video, 100, std::string(kTranscript));
  // The speaker recognition row has the latest time, 300, but is not a transcription and must be
  // passed over in favour of the one at 200.
  add_transcript(video, 300, std::string(kTranscript), "speaker_recognition");
  const int64_t newest = add_transcript(video, 200, std::string(kTranscript));
  auto rows = load_or_rebuild_video_vads(db_path, video);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].start_time, 0.5);
  EXPECT_EQ((*rows)[1].end_time, 3.0);
  // Rebuilt rows take the id and the time of the transcript they come from, not the time of the
  // rebuild.
  EXPECT_EQ(scalar("SELECT group_concat(transcript_id || '@' || created_at, ',') FROM vads"),
            fmt::format("{}@200,{}@200", newest, newest));
}

TEST_F(VadsTest, RebuildWithoutAReadableDocumentRebuildsNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> raw;
  };
  // A missing document, broken JSON and a document without speakers count as nothing to rebuild
  // from. The call succeeds with an empty list and writes no rows, even though the last case does
  // contain a voice span.
  const Case cases[] = {
      {"null document", std::nullopt},
      {"not JSON", "{oops"},
      {"not a transcript (speakers missing)",
       R"({"processingTimeSec":1,"segments":[],"vadSegments":[{"start":0,"end":1}]})"},
  };
  for (const Case& c : cases) {
    // Removes the transcript of the previous case, so that each document is tried on its own.
    exec("DELETE FROM transcripts");
    add_transcript(video, 100, c.raw);
    auto rows = load_or_rebuild_video_vads(db_path, video);
    ASSERT_TRUE(rows) << c.name << ": " << rows.error();
    EXPECT_TRUE(rows->empty()) << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM vads"), "0") << c.name;
  }
}

TEST_F(VadsTest, RebuildNeverCreatesAMissingFile) {
  // The parent folder is missing as well. The call has to report the failure and leave no database
  // file behind.
  const auto missing = dir.path() / "none" / "db.sqlite";
  auto rows = load_or_rebuild_video_vads(missing, video);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().rfind("Failed to load voice segments: ", 0), 0u) << rows.error();
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(VadsTest, EmotionUpdateTrimsAndChecksEveryRecordFirst) {
  ASSERT_TRUE(replace_video_vads(pool(), video, std::nullopt, std::vector<VadSegment>{{0.0, 1.0}, {1.0, 2.0}}, 10));
  std::vector<StoredVadRecord> records = list();
  // Spaces around the label are trimmed and a label of spaces only is stored as NULL. A confidence
  // of exactly 1 is allowed, and valence has no range limit, so -3.5 passes.
  records[0].emotion = "  hap ";
  records[0].emotion_confidence = 1.0;
  records[0].valence = -3.5;
  records[1].emotion = "   ";
  auto n = update_vad_emotion_analysis(pool(), video, records);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2);
  // The inner query sorts by segment index so that the labels are joined in a known order.
  EXPECT_EQ(scalar("SELECT group_concat(COALESCE(emotion, 'NULL'), ',') FROM (SELECT emotion FROM vads ORDER BY "
                   "segment_index)"),
            "hap,NULL");

  // A record of another video fails before anything changes.
  std::vector<StoredVadRecord> mixed = list();
  // The first record is fine by itself. It must not be written, because the second one names
  // another video and the whole list is checked before the first update.
  mixed[0].emotion = "sad";
  mixed[1].video_id = video + 1;
  EXPECT_EQ(update_vad_emotion_analysis(pool(), video, mixed).error(), "Voice-segment ID must be greater than zero");
  // A row that is gone rolls back the rows updated before it.
  std::vector<StoredVadRecord> gone = list();
  // This row still exists and would turn "sad" before the missing second row is noticed. The last
  // check finds "hap", so that update was undone.
  gone[0].emotion = "sad";
  exec("DELETE FROM vads WHERE id = " + std::to_string(gone[1].id));
  EXPECT_EQ(save_vad_emotion_analysis(db_path, gone, video).error(),
            fmt::format("Voice segment {} no longer exists while saving its emotion.", gone[1].id));
  EXPECT_EQ(scalar("SELECT emotion FROM vads"), "hap");

  // The video id is checked even when the list is empty. With a valid id an empty list counts as
  // zero updated rows.
  EXPECT_EQ(update_vad_emotion_analysis(pool(), 0, {}).error(), "Voice-segment ID must be greater than zero");
  EXPECT_EQ(update_vad_emotion_analysis(pool(), video, {}).value(), 0);
}

TEST(VadValidationTest, ChecksIdsConfidenceAndDimensions) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    int64_t id;
    VadAnalysis a;
    std::string error;
  };
  // As the messages show, the first four values are speaker id, confidence, valence and arousal. A
  // missing value is accepted, but a speaker id of 0 is not. Confidence includes both 0 and 1. NaN
  // needs care because every ordered comparison with it is false, so testing only for "below 0 or
  // above 1" would let it pass. In the last case both dimensions are bad and valence is reported,
  // being checked first.
  const Case cases[] = {
      {1, {std::nullopt, 1.0, -9.0, 9.0, 0.0, "x"}, ""},
      {1, {std::nullopt, 0.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, ""},
      {0, {}, "Voice-segment ID must be greater than zero"},
      {1,
       {0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "Voice-segment speaker ID must be greater than zero"},
      {1,
       {std::nullopt, 1.0000001, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "Emotion confidence must be between zero and one"},
      {1,
       {std::nullopt, std::nan(""), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "Emotion confidence must be between zero and one"},
      {1,
       {std::nullopt, std::nullopt, 0.0, inf, std::nullopt, std::nullopt},
       "Emotion dimension arousal must be finite"},
      {1,
       {std::nullopt, std::nullopt, std::nan(""), inf, std::nullopt, std::nullopt},
       "Emotion dimension valence must be finite"},
  };
  for (const Case& c : cases) {
    Status st = validate_vad_analysis(c.id, c.a);
    EXPECT_EQ(st ? std::string() : st.error(), c.error);
  }
}

TEST(VadOverlapTest, BoundariesDoNotOverlap) {
  std::vector<StoredVadRecord> records(2);
  records[0].id = 1, records[0].start_time = 1.0, records[0].end_time = 2.0;
  records[1].id = 2, records[1].start_time = 2.0, records[1].end_time = 3.0;
  // Ranges are half-open: the first record ends at 2.0, exactly where the query starts, so only
  // the second is hit. A query from 2.0 to 2.0 is empty and finds nothing, and neither does one
  // with a NaN bound.
  EXPECT_EQ(vad_ids_overlapping_time_range(records, 2.0, 2.5), std::vector<int64_t>{2});
  EXPECT_EQ(vad_ids_overlapping_time_range(records, 1.5, 2.5), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(vad_ids_overlapping_time_range(records, 2.0, 2.0).empty());
  EXPECT_TRUE(vad_ids_overlapping_time_range(records, std::nan(""), 3.0).empty());
}

TEST_F(VadsTest, TranscriptRangeQueryInMilliseconds) {
  const int64_t t = add_transcript(video, 1);
  ASSERT_TRUE(replace_video_vads(pool(), video, t, std::vector<VadSegment>{{0.0, 1.0}, {1.0, 2.0}, {2.0, 3.0}}, 1));
  const std::vector<StoredVadRecord> rows = list();
  // Rows are stored in seconds and queried in milliseconds. The first span ends at 1000 and is
  // left out, while the third starts at 2000 and is just reached by an end of 2001.
  EXPECT_EQ(vad_ids_for_transcript_range(pool(), t, 1000, 2001).value(),
            (std::vector<int64_t>{rows[1].id, rows[2].id}));
  // An empty range and a transcript id of 0 give the same error text.
  EXPECT_EQ(vad_ids_for_transcript_range(pool(), t, 0, 0).error(), "Voice-segment ID must be greater than zero");
  EXPECT_EQ(vad_ids_for_transcript_range(pool(), 0, 0, 10).error(), "Voice-segment ID must be greater than zero");
}

}  // namespace
}  // namespace brelvo::models::vads
