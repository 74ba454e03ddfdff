// The JSON forms of the transcript document and of the stored records:
// exact texts on writing, the strict reader's faults.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/transcripts/stored_transcript.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::transcripts_test {
namespace {

using namespace brelvo::transcript;
using models::transcripts::StoredTranscriptRecord;
using models::transcripts::StoredTranscriptSegment;
using models::transcripts::StoredTranscriptWord;

// Each row goes through a VadSegment and pins how seconds become text. Halves round away from
// zero: 1.0005 gives 1.001 and -2.5e-3 gives -0.003, while 1.0004 falls back to 1.0. A value that
// rounds to zero keeps its sign, so -0.0004 gives -0.0, and whole numbers keep one decimal. The
// row 1e306 is finite, but a thousand times it is beyond the largest double (about 1.8e308), and
// it is written as null like NaN and infinity.
TEST(TranscriptTimeTest, WritesTimesRoundedToMillisecondsWithAFractionPart) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{1.0004, "1.0"},    {1.0005, "1.001"}, {-0.0004, "-0.0"},  {12, "12.0"},       {2, "2.0"},
               {1.23456, "1.235"}, {0.0005, "0.001"}, {3.14159, "3.142"}, {0.1 + 0.2, "0.3"}, {-2.5e-3, "-0.003"},
               {0, "0.0"},         {nan, "null"},     {inf, "null"},      {1e306, "null"}};
  for (const Case& c : cases) {
    // The same value fills both times, so one expected text checks both keys.
    EXPECT_EQ(json::write_record(VadSegment{c.seconds, c.seconds}),
              std::string("{\"start\":") + c.text + ",\"end\":" + c.text + "}")
        << c.seconds;
  }
}

TEST(TranscriptJsonTest, WritesEveryKeyInOrderAlsoWhenEmpty) {
  // The processing time is a whole number and is written as 0, not 0.0 as a time would be. Empty
  // lists and strings are written out, although the reader lets some of these keys be absent.
  EXPECT_EQ(json::write_record(Transcript{}),
            R"({"processingTimeSec":0,"segments":[],"vadSegments":[],"speakers":[],"srt":"","lastUpdated":""})");
  // The end 2.0004 rounds to 2.0. The unset speaker and words appear as null rather than being
  // left out, é stays as raw UTF-8, and only the quotes are escaped.
  Segment s;
  s.start = 1;
  s.end = 2.0004;
  s.text = "héllo \"x\"";
  EXPECT_EQ(json::write_record(s), R"({"speakerId":null,"start":1.0,"end":2.0,"text":"héllo \"x\"","words":null})");
}

// A speaker's sample keeps 1.23456 in full, where the time of a VadSegment with that value is
// written as 1.235. The two share the key names start and end but not the rounding.
TEST(TranscriptJsonTest, WritesSamplesAndConfidenceUnrounded) {
  Speaker sp;
  sp.name = "A";
  sp.sample = {1.23456, 7.0};
  sp.fill = {255, 0, 1, 128};
  EXPECT_EQ(json::write_record(sp),
            R"({"name":"A","sample":{"start":1.23456,"end":7.0},"fill":{"r":255,"g":0,"b":1,"a":128},)"
            R"("outline":{"r":0,"g":0,"b":0,"a":0},"border":{"r":0,"g":0,"b":0,"a":0}})");
  // The confidence is a float and must be printed as one: widened to double first, 0.55f would
  // show as 0.550000011920929. NaN has no JSON number, so it is written like an absent confidence.
  const WordTimestamp words[] = {
      {"a", 1, 2, 0.55f}, {"b", 1, 2, std::nullopt}, {"c", 1, 2, std::numeric_limits<float>::quiet_NaN()}};
  const char* confidences[] = {"0.55", "null", "null"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(json::write_record(words[i]), std::string("{\"word\":\"") + words[i].word +
                                                "\",\"start\":1.0,\"end\":2.0,\"confidence\":" + confidences[i] + "}");
  }
}

TEST(TranscriptJsonTest, ReadsAliasesIntegersAndDefaults) {
  // The reader takes `text` for `word` and `probability` for `confidence`, accepts integers where
  // a double is stored, and skips the unknown key `id`. The value 0.5 is exact in binary, so
  // comparing the float for equality is sound.
  auto w = json::read_record<WordTimestamp>(R"({"text":"hi","start":1,"end":2,"probability":0.5,"id":3})");
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->word, "hi");
  EXPECT_EQ(w->start, 1.0);
  EXPECT_EQ(w->end, 2.0);
  EXPECT_EQ(w->confidence, 0.5f);

  // Only speakers, segments and processingTimeSec are given; the other keys of the document and
  // the optional ones of the segment fall back to empty values.
  auto t = json::read_record<Transcript>(
      R"({"speakers":[],"segments":[{"start":5,"end":1,"text":"x","id":1}],"processingTimeSec":2})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->processing_time_sec, 2u);
  EXPECT_TRUE(t->vad_segments.empty());
  EXPECT_EQ(t->srt, "");
  EXPECT_EQ(t->last_updated, "");
  ASSERT_EQ(t->segments.size(), 1u);
  EXPECT_FALSE(t->segments[0].speaker_id);
  EXPECT_FALSE(t->segments[0].words);
  EXPECT_EQ(t->segments[0].start, 5.0);  // no relation between values is checked
}

// A key and its second name fill one field, so giving both is a duplicate, reported under the main
// name: `probability` after `confidence` names `confidence`. A null time is refused, even though a
// NaN time in a VadSegment is written as null.
TEST(TranscriptJsonTest, RefusesBadDocumentsWithTheFieldNamed) {
  struct Case {
    const char* name;
    const char* doc;
    const char* fault;
  } cases[] = {
      {"both word names", R"({"word":"a","text":"b","start":1,"end":2})", "duplicate field `word`"},
      {"both confidence names", R"({"word":"a","start":1,"end":2,"confidence":1,"probability":1})",
       "duplicate field `confidence`"},
      {"missing word", R"({"start":1,"end":2})", "missing field `word`"},
      {"missing end", R"({"word":"a","start":1})", "missing field `end`"},
      {"null time", R"({"word":"a","start":null,"end":2})", "invalid type: null"},
  };
  for (const Case& c : cases) {
    auto r = json::read_record<WordTimestamp>(c.doc);
    ASSERT_FALSE(r) << c.name;
    // The fault is searched for within the message, so the reader may add other details, such as a
    // position, without breaking the test.
    EXPECT_NE(r.error().find(c.fault), std::string::npos) << c.name << ": " << r.error();
  }
  // processingTimeSec must be an unsigned integer: even 2.0 is refused for its type, and -1 for
  // its value. A colour channel holds 0 to 255, so 256 is refused deep inside a speaker rather
  // than wrapping to 0.
  struct DocCase {
    const char* doc;
    const char* fault;
  } docs[] = {
      {R"({"processingTimeSec":1,"segments":[]})", "missing field `speakers`"},
      {R"({"processingTimeSec":1.5,"segments":[],"speakers":[]})", "invalid type: floating point"},
      {R"({"processingTimeSec":2.0,"segments":[],"speakers":[]})", "invalid type: floating point"},
      {R"({"processingTimeSec":-1,"segments":[],"speakers":[]})", "invalid value: integer `-1`"},
      {R"({"processingTimeSec":1,"segments":[],"speakers":[],"srt":"","srt":""})", "duplicate field `srt`"},
      {R"({"processingTimeSec":1,"segments":[],"speakers":[{"name":"a","sample":{"start":0,"end":1},)"
       R"("fill":{"r":256,"g":0,"b":0,"a":0},"outline":{"r":0,"g":0,"b":0,"a":0},"border":{"r":0,"g":0,"b":0,"a":0}}]})",
       "invalid value: integer `256`"},
  };
  for (const DocCase& c : docs) {
    auto r = json::read_record<Transcript>(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_NE(r.error().find(c.fault), std::string::npos) << c.doc << ": " << r.error();
  }
}

TEST(TranscriptJsonTest, RoundTripsAWrittenDocument) {
  Transcript t;
  t.processing_time_sec = 7;
  Segment s;
  s.speaker_id = "anna";
  s.start = 0.5;
  s.end = 1.25;
  s.text = "你好";
  // One word with a confidence and one without take both states of the optional through the trip.
  s.words = std::vector<WordTimestamp>{{"你", 0.5, 0.9, 0.25f}, {"好", 0.9, 1.25, std::nullopt}};
  t.segments.push_back(s);
  t.vad_segments.push_back({0.0, 2.0});
  const std::string text = json::write_record(t);
  auto back = json::read_record<Transcript>(text);
  ASSERT_TRUE(back) << back.error();
  // Comparing the two texts covers every written key at once. Rounding does not disturb this,
  // since a time already rounded to milliseconds is written the same way again.
  EXPECT_EQ(json::write_record(*back), text);
}

// Stored times are whole milliseconds and carry no fraction, unlike the seconds of the transcript
// document. Unset words are null, while the two range lists have no unset state and are written as
// [].
TEST(StoredTranscriptJsonTest, WritesNullsAndEmptyListsForAnEmptySegment) {
  StoredTranscriptSegment s;
  s.id = 4;
  s.start_ms = 10;
  s.end_ms = 20;
  s.text = "t";
  EXPECT_EQ(json::write_record(s),
            R"({"id":4,"segmentIndex":0,"speakerId":null,"speakerName":null,"speakerSetByHand":false,"startMs":10,)"
            R"("endMs":20,"text":"t",)"
            R"("words":null,"deletedRanges":[],"highlightedRanges":[]})");
  StoredTranscriptWord w{1, "a", 0, 5, 1.0};
  EXPECT_EQ(json::write_record(w), R"({"id":1,"word":"a","startMs":0,"endMs":5,"confidence":1.0})");
  // Resetting the optional must leave the key in place with null, not drop it.
  w.confidence.reset();
  EXPECT_EQ(json::write_record(w), R"({"id":1,"word":"a","startMs":0,"endMs":5,"confidence":null})");
  StoredTranscriptRecord r;
  r.status = "completed";
  EXPECT_EQ(json::write_record(r),
            R"({"transcriptId":0,"mediaFileId":0,"language":null,"status":"completed","plainText":"",)"
            R"("speakers":[],"segments":[],"updatedAt":0})");
}

TEST(StoredTranscriptJsonTest, ReadsStrictlyWithoutSecondNames) {
  // speakerId, speakerName, speakerSetByHand and words are left out here, and the read still
  // succeeds.
  auto seg = json::read_record<StoredTranscriptSegment>(
      R"({"id":1,"segmentIndex":0,"startMs":0,"endMs":5,"text":"a","deletedRanges":[],"highlightedRanges":[]})");
  ASSERT_TRUE(seg) << seg.error();
  EXPECT_FALSE(seg->speaker_id);
  EXPECT_FALSE(seg->speaker_name);
  EXPECT_FALSE(seg->words);

  // Both range lists are required even when empty. 2147483648 is one above the largest signed
  // 32-bit integer and is refused rather than wrapped to a negative time. A repeated `id` is
  // refused wherever the second one stands.
  struct Case {
    const char* doc;
    const char* fault;
  } cases[] = {
      {R"({"id":1,"segmentIndex":0,"startMs":0,"endMs":5,"text":"a","highlightedRanges":[]})",
       "missing field `deletedRanges`"},
      {R"({"id":1,"segmentIndex":0,"startMs":2147483648,"endMs":5,"text":"a","deletedRanges":[],)"
       R"("highlightedRanges":[]})",
       "invalid value: integer `2147483648`"},
      {R"({"id":1,"segmentIndex":0,"startMs":1.5,"endMs":5,"text":"a","deletedRanges":[],"highlightedRanges":[]})",
       "invalid type: floating point"},
      {R"({"id":1,"segmentIndex":0,"id":2,"startMs":1,"endMs":5,"text":"a","deletedRanges":[],)"
       R"("highlightedRanges":[]})",
       "duplicate field `id`"},
  };
  for (const Case& c : cases) {
    auto r = json::read_record<StoredTranscriptSegment>(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_NE(r.error().find(c.fault), std::string::npos) << r.error();
  }
  // `start` and `end` are no second names for the stored keys, so the fault is the missing
  // `startMs`.
  auto word = json::read_record<StoredTranscriptWord>(R"({"id":1,"word":"a","start":0.5,"end":1})");
  ASSERT_FALSE(word);
  EXPECT_NE(word.error().find("missing field `startMs`"), std::string::npos) << word.error();
}

}  // namespace
}  // namespace brelvo::transcripts_test
