// Subtitle search candidates, filters and facets on a real content database.
#include "models/subtitle_search/subtitle_search.hpp"

#include <gtest/gtest.h>

#include "records_fixture.hpp"

namespace brelvo::models::subtitle_search {
namespace {

using records::test::ContentDbTest;
using records::test::quote;

TEST(CanonicalEmotionTest, MapsNamesToTheFourCodes) {
  // Case and surrounding white space are ignored, including the ideographic space U+3000. Matching
  // is on whole names, so sadness is not sad, and the dotted capital İ is not folded to a plain i.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" Neutral\t", "eu"}, {"NEU", "eu"},           {"eu", "eu"},   {"happy", "hap"},       {"HAP", "hap"},
      {"Angry", "ang"},     {"ang", "ang"},          {"sad", "sad"}, {"\u3000sad\n", "sad"}, {"sadness", std::nullopt},
      {"", std::nullopt},   {"HAPPİ", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonical_search_emotion(in), out) << in;
}

// SetUp stores one shared scene that the tests below read: two files in the main workspace and one
// in another, with decoys that candidates, filters or facets must leave out.
class SubtitleSearchTest : public ContentDbTest {
 protected:
  void SetUp() override {
    ContentDbTest::SetUp();
    ws = add_workspace("main");
    const int64_t other = add_workspace("other");
    ana = speaker(ws, "Ana", R"({"v":1})");
    // The lower-case name shows whether speakers sort without regard to case: a plain byte order
    // would put ben after Carl.
    speaker(ws, "ben", R"({"v":2})");
    speaker(ws, "Carl", R"({"v":3})");
    // A profile of blanks and a missing profile both have to keep a speaker out of the facets.
    speaker(ws, "Blank", "   ");
    speaker(ws, "NoProfile", std::nullopt);
    speaker(other, "Elsewhere", R"({"v":4})");

    const int64_t b = add_media(ws, "/w/b.mp4", "b/clip.mp4");
    // This file has no relative_path row; its candidate is expected to show a.mp4, the same as its
    // file name.
    const int64_t a = add_media(ws, "/w/a.mp4");
    const int64_t o = add_media(other, "/o/x.mp4", "x.mp4");

    // Long and short spellings are mixed on purpose. The ids returned go into the vad_ids of the
    // segments below.
    const int64_t happy = vad(b, 0, "happy"), hap = vad(b, 1, "hap"), sad = vad(b, 2, "sad"),
                  angry = vad(b, 3, "angry"), neu = vad(a, 0, "neu");
    // An unknown emotion and a blank one, neither of which may reach the facets.
    vad(b, 4, "weird");
    vad(b, 5, "   ");
    vad(o, 0, "sad");

    // Both transcripts belong to file b. The one updated at 200 replaces this one from 100, so the
    // stale text must not appear.
    const int64_t old = add_transcript(b, 100);
    add_segment(old, 0, 0, 1000, "stale text");
    const int64_t latest = add_transcript(b, 200);
    // happy and hap are two rows with one canonical code, so this segment should list hap once.
    seg_a = add_segment(latest, 0, 0, 1000, "first", ana, fmt::format("[{},{}]", happy, hap));
    seg_b = add_segment(latest, 1, 1000, 2000, "second", std::nullopt, fmt::format("[{},{}]", sad, angry));
    // Updated at 50, earlier than either transcript of b, and still used: the latest transcript is
    // chosen per file, not per workspace.
    seg_c = add_segment(add_transcript(a, 50), 0, 0, 500, "other file", std::nullopt, fmt::format("[{}]", neu));
    add_segment(add_transcript(o, 50), 0, 0, 500, "other workspace");

    // Segments are in milliseconds and events in seconds. Speech and Silence cover both segments
    // of b, yet the tests expect neither in candidates, filters or facets.
    event(b, 0.0, 2.0, "/m/09x0r", "Speech");
    event(b, 0.0, 2.0, "/m/028v0c", "Silence");
    // Two events with the same id and label fall into the first segment, which should show Dog
    // once.
    event(b, 0.5, 0.8, "/m/dog", "Dog");
    event(b, 0.9, 1.0, "/m/dog", "Dog");
    event(b, 0.2, 1.0, "/m/knock", "Knock");  // ends where the second segment starts
    event(b, 1.0, 1.5, "/m/bell", "Bell");
    // The same id under another label: the second segment shows Doggo, while the facets list the
    // id once, as Dog.
    event(b, 1.6, 1.7, "/m/dog", "Doggo");
    event(o, 0.0, 1.0, "/m/cat", "Cat");

    // The selected highlight lies inside the second segment, 1000 to 2000 ms. The unselected one
    // lies in the first and must not count.
    highlight(b, 1.2, 1.4, true);
    highlight(b, 0.1, 0.3, false);
  }

  int64_t speaker(int64_t w, const std::string& name, const std::optional<std::string>& profile) {
    return exec(
        fmt::format("INSERT INTO speakers (project_space_id, display_name, voice_profile_json) VALUES ({}, {}, {})", w,
                    quote(name), profile ? quote(*profile) : "NULL"));
  }
  // Every row spans 0 to 1, so time cannot tell which segment an emotion belongs to; the link is
  // the vad_ids list of the segment.
  int64_t vad(int64_t video, int index, const std::string& emotion) {
    return exec(
        fmt::format("INSERT INTO vads (video_id, segment_index, start_time, end_time, emotion) "
                    "VALUES ({}, {}, 0, 1, {})",
                    video, index, quote(emotion)));
  }
  void event(int64_t video, double start, double end, const std::string& id, const std::string& label) {
    exec(
        fmt::format("INSERT INTO soundevents (video_id, start_time, end_time, event_id, event_index, label, "
                    "confidence) VALUES ({}, {}, {}, {}, 0, {}, 0.9)",
                    video, start, end, quote(id), quote(label)));
  }
  void highlight(int64_t video, double start, double end, bool selected) {
    exec(
        fmt::format("INSERT INTO highlights (video_id, start_time, end_time, score, highlight_type, selected) "
                    "VALUES ({}, {}, {}, 0.5, 'auto', {})",
                    video, start, end, selected ? 1 : 0));
  }
  // Returns the segment ids in result order. A failed load is recorded as a test failure and gives
  // an empty list, so a caller that expects no ids still fails.
  std::vector<int64_t> ids(const SubtitleSearchFilters& f) {
    auto r = load_subtitle_search_candidates(db_path, ws, f);
    EXPECT_TRUE(r) << r.error();
    std::vector<int64_t> out;
    if (r) {
      for (const auto& c : *r) out.push_back(c.segment_id);
    }
    return out;
  }

  int64_t ws = 0, ana = 0, seg_a = 0, seg_b = 0, seg_c = 0;
};

TEST_F(SubtitleSearchTest, CandidatesComeFromTheLatestTranscriptsOfTheWorkspace) {
  auto r = load_subtitle_search_candidates(db_path, ws, {});
  ASSERT_TRUE(r) << r.error();
  // One segment of a and two of b; the older transcript and the other workspace add nothing.
  ASSERT_EQ(r->size(), 3u);
  const SubtitleSearchCandidate& c = (*r)[0];
  // File a comes first although its row was inserted after b, so candidates are not in insertion
  // order.
  EXPECT_EQ(c.segment_id, seg_c);
  EXPECT_EQ(c.relative_path, "a.mp4");
  EXPECT_EQ(c.emotions, std::vector<std::string>{"eu"});

  const SubtitleSearchCandidate& a = (*r)[1];
  EXPECT_EQ(a.segment_id, seg_a);
  EXPECT_EQ(a.relative_path, "b/clip.mp4");
  EXPECT_EQ(a.file_name, "b.mp4");
  EXPECT_EQ(a.speaker_id, ana);
  EXPECT_EQ(a.speaker_name, "Ana");
  EXPECT_EQ(a.emotions, std::vector<std::string>{"hap"});
  // Dog and Knock. Bell starts at 1.0, exactly where this segment ends, so touching at the
  // boundary is not an overlap.
  ASSERT_EQ(a.audio_events.size(), 2u);
  // Knock starts at 0.2, before the first Dog at 0.5, so the events are not ordered by start time.
  EXPECT_EQ(a.audio_events[0].label, "Dog");
  EXPECT_EQ(a.audio_events[1].id, "/m/knock");

  const SubtitleSearchCandidate& b = (*r)[2];
  EXPECT_EQ(b.speaker_name, std::nullopt);
  // vad_ids lists sad before angry, but the codes come back in alphabetical order.
  EXPECT_EQ(b.emotions, (std::vector<std::string>{"ang", "sad"}));
  // Knock ends at 1.0, where this segment starts, and is left out, leaving Bell and Doggo.
  ASSERT_EQ(b.audio_events.size(), 2u);
  EXPECT_EQ(b.audio_events[0].id, "/m/bell");
  EXPECT_EQ(b.audio_events[1].label, "Doggo");
}

TEST_F(SubtitleSearchTest, FiltersNarrowTheCandidates) {
  SubtitleSearchFilters f;
  // The filter value is canonicalised like the stored emotions, so it becomes eu and matches the
  // row stored as neu.
  f.emotion = " NEUTRAL ";
  EXPECT_EQ(ids(f), std::vector<int64_t>{seg_c});
  // An emotion that maps to no code matches nothing; it is not ignored as if no filter were set.
  f.emotion = "contempt";
  EXPECT_TRUE(ids(f).empty());
  // Clears the earlier filter, since filters left in place would apply together.
  f = {};
  f.speaker_id = ana;
  EXPECT_EQ(ids(f), std::vector<int64_t>{seg_a});
  f = {};
  f.audio_event_id = "/m/bell";
  EXPECT_EQ(ids(f), std::vector<int64_t>{seg_b});
  // Speech overlaps both segments of b, but filtering by its id still finds nothing.
  f.audio_event_id = "/m/09x0r";
  EXPECT_TRUE(ids(f).empty());
  f = {};
  f.only_highlights = true;
  EXPECT_EQ(ids(f), std::vector<int64_t>{seg_b});
}

TEST_F(SubtitleSearchTest, FacetsOfferSpeakersWithProfilesEmotionCodesAndSoundEvents) {
  auto f = load_subtitle_search_facets(db_path, ws);
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(f->speakers.size(), 3u);
  EXPECT_EQ(f->speakers[0].second, "Ana");
  EXPECT_EQ(f->speakers[1].second, "ben");
  EXPECT_EQ(f->speakers[2].second, "Carl");
  // Five known spellings reduce to four codes, and weird and the blank value are dropped.
  EXPECT_EQ(f->emotions, (std::vector<std::string>{"ang", "eu", "hap", "sad"}));
  // Cat is absent because it belongs to the other workspace, and the three dog events form one
  // entry.
  const std::vector<std::pair<std::string, std::string>> events{
      {"/m/bell", "Bell"}, {"/m/dog", "Dog"}, {"/m/knock", "Knock"}};
  EXPECT_EQ(f->audio_events, events);
}

TEST_F(SubtitleSearchTest, ARowWhoseJsonDoesNotParseFailsTheMapping) {
  // Selects constants under the column names of a candidate row, so the mapping can be given JSON
  // that the real query might not produce. Only the two JSON columns vary, through the bound
  // parameters.
  auto stmt = conn->prepare(
      "SELECT 1 AS segment_id, 2 AS media_file_id, 'p' AS relative_path, 'f' AS file_name, 0 AS start_ms, "
      "1 AS end_ms, 't' AS text, NULL AS speaker_id, NULL AS speaker_name, ?1 AS emotions_json, "
      "?2 AS audio_events_json");
  ASSERT_TRUE(stmt);
  // In turn: emotions that are not valid JSON, an event without a label, and an event that repeats
  // the key id.
  const std::pair<std::string, std::string> bad[] = {
      {"[oops", "[]"}, {"[]", R"([{"id":"x"}])"}, {"[]", R"([{"id":"x","label":"y","id":"z"}])"}};
  for (const auto& [emotions, events] : bad) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    stmt->reset();
    ASSERT_TRUE(stmt->bind_all(emotions, events));
    ASSERT_TRUE(stmt->step().value());
    EXPECT_FALSE(map_candidate_row(stmt->row())) << emotions << events;
  }
  stmt->reset();
  // Events are also accepted as id and label pairs in an array. An unknown emotion in valid JSON
  // is dropped, leaving hap, whereas broken JSON fails the row.
  ASSERT_TRUE(stmt->bind_all("[\"Happy\",\"x\"]", R"([["/m/a","A"]])"));
  ASSERT_TRUE(stmt->step().value());
  auto ok = map_candidate_row(stmt->row());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->emotions, std::vector<std::string>{"hap"});
  EXPECT_EQ(ok->audio_events[0].label, "A");
}

}  // namespace
}  // namespace brelvo::models::subtitle_search
