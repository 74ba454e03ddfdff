// Storing a finished transcription: rows written, a second persist of the
// same file, all-or-nothing on failure, cut decisions kept across a
// speaker-only update and followed into segments it cuts anew, subtitle
// vectors and the search documents.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>

#include "core/transcripts/persistence.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "models/subtitle_embeddings/subtitle_embeddings.hpp"
#include "models/transcript_marks/transcript_marks.hpp"
#include "models/vads/vads.hpp"
#include "store_fixture.hpp"

namespace brelvo::transcripts_test {
namespace {

namespace fs = std::filesystem;
using namespace brelvo::transcripts;
using namespace brelvo::models::transcripts;
namespace marks = brelvo::models::transcript_marks;
namespace se = brelvo::models::subtitle_embeddings;

// Persists small transcripts, often twice for one file, and reads the rows back to see what was
// written, replaced or carried over. A second persist gives the segments new ids, so the tests
// mark text by the ids they load first and load again before they compare. Transcripts, marks and
// speakers are read from the content database, embeddings and search documents from the vector
// one. For failed writes, a text made of the stored rows is compared before and after.
class PersistTest : public StoreTest {
 protected:
  // The path check comes first and its error is returned as it is, so a path outside the root or
  // without a file never reaches the store.
  Status persist(const fs::path& media, const transcript::Transcript& t, PersistOptions options = {}) {
    BRELVO_TRY(auto file, brelvo::workspace::WorkspaceFile::inside(root, media));
    return persist_transcript(*content, *vectors, workspace_id, file, t, std::string("en"), options);
  }
  // GoogleTest's fatal assertions need a function returning void, so a failure is recorded here
  // and an empty record returned. Callers therefore check the segment count before they index.
  StoredTranscriptRecord load(const fs::path& media) {
    auto r = query_stored_transcript(*content, checked(media));
    EXPECT_TRUE(r) << r.error();
    if (!r || !*r) {
      ADD_FAILURE() << "no transcript";
      return {};
    }
    return **r;
  }
  // Two segments stored for a new file: the transcript id, both segment
  // ids and the first one's words.
  struct TwoStored {
    fs::path media;
    std::int64_t tid = 0;
    std::int32_t a = 0, b = 0;
    std::vector<StoredTranscriptWord> aw;
  };
  TwoStored store_two(const std::string& name, transcript::Segment first, transcript::Segment second) {
    TwoStored out;
    out.media = add_media(name);
    EXPECT_TRUE(persist(out.media, transcript_of({std::move(first), std::move(second)})));
    const StoredTranscriptRecord before = load(out.media);
    EXPECT_EQ(before.segments.size(), 2u);
    // On a bad store the ids stay 0 and the words empty, which is why callers assert the number of
    // words before using them.
    if (before.segments.size() != 2u || !before.segments[0].words) return out;
    out.tid = before.transcript_id;
    out.a = before.segments[0].id;
    out.b = before.segments[1].id;
    out.aw = *before.segments[0].words;
    return out;
  }
  // Everything a failed persist must leave alone, as one text.
  std::string snapshot() {
    // The rows' ids and the transcript's update time are part of the text, so deleting and writing
    // the same rows again would show. The ifnull calls matter: in SQL, joining with NULL gives
    // NULL and group_concat skips it, so a row without a speaker would vanish from the text.
    std::string out;
    for (const char* sql : {"SELECT group_concat(id || ':' || segment_index || ':' || text || ':' || "
                            "ifnull(speaker_id,'-'), '|') FROM transcript_segments",
                            "SELECT group_concat(id || ':' || plain_text || ':' || updated_at, '|') FROM transcripts",
                            "SELECT group_concat(segment_id || ':' || start_offset, '|') FROM "
                            "transcript_deleted_text_ranges",
                            "SELECT group_concat(gap_key, '|') FROM transcript_deleted_gaps",
                            "SELECT count(*) FROM speakers", "SELECT count(*) FROM vads",
                            "SELECT group_concat(id || ':' || ifnull(duration_ms, '-'), '|') FROM media_files"}) {
      out += content_scalar(sql) + "\n";
    }
    return out;
  }
};

TEST_F(PersistTest, StoresTheFileTheTranscriptAndItsSegments) {
  const fs::path media = add_media("clips/Talk.MP3", "12345");
  // The odd fractions test rounding to milliseconds: 1.0005 s is stored as 1001 and 2.0004 s as
  // 2000. The last segment has no length and no text but still gets its row.
  transcript::Transcript t = transcript_of({segment(0.0, 1.0005, " hello world ", " Anna "),
                                            segment(1.5, 2.0004, "again", "Bob"), segment(2.5, 2.5, "", "Anna")});
  // Bob alone is in the speaker list, so he is created before Anna, who is known only from the
  // segments.
  t.speakers.push_back({"Bob", {}, {}, {}, {}});
  // The first range overlaps the first segment and the second range the second one, giving [1] and
  // [2]; nothing reaches 2.5 s, so the last segment gets [].
  t.vad_segments = {{0.0, 1.2}, {1.4, 2.1}};
  ASSERT_TRUE(persist(media, t));

  // The extension is stored in lower case while the file name keeps its own. The size is that of
  // the text "12345", and the duration of 2500 ms is the end of the last segment.
  EXPECT_EQ(content_scalar("SELECT file_path || '|' || file_name || '|' || file_extension || '|' || media_type || '|' "
                           "|| file_size_bytes || '|' || duration_ms || '|' || import_source FROM media_files"),
            fs::canonical(media).string() + "|Talk.MP3|mp3|audio|5|2500|local_transcription");
  EXPECT_EQ(content_scalar("SELECT task_type || '|' || engine_name || '|' || engine_version || '|' || status || '|' || "
                           "plain_text || '|' || language FROM transcripts"),
            "transcription|orvikasr|2.7.1|completed|hello world again|en");
  EXPECT_EQ(content_column("SELECT start_ms || '-' || end_ms || ':' || text || ':' || vad_ids FROM transcript_segments "
                           "ORDER BY segment_index"),
            (std::vector<std::string>{"0-1001:hello world:[1]", "1500-2000:again:[2]", "2500-2500::[]"}));
  // Word ids run on across segments.
  EXPECT_EQ(content_scalar("SELECT words_json FROM transcript_segments WHERE segment_index = 1"),
            R"([{"id":2,"word":"again","startMs":1500,"endMs":2000,"confidence":0.5}])");
  // A trimmed name the speaker list lacks is created once.
  EXPECT_EQ(content_column("SELECT display_name FROM speakers ORDER BY id"), (std::vector<std::string>{"Bob", "Anna"}));
  // " Anna " and "Anna" have to end up as one speaker, so three segments share two ids.
  EXPECT_EQ(content_scalar("SELECT count(DISTINCT speaker_id) FROM transcript_segments"), "2");

  // The raw result keeps the document as it was handed in, with the spaces around names and texts.
  // Both sides are written by the same function, so the comparison does not depend on JSON layout.
  auto raw = json::read_record<transcript::Transcript>(content_scalar("SELECT raw_result_json FROM transcripts"));
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(json::write_record(*raw), json::write_record(t));

  const StoredTranscriptRecord r = load(media);
  EXPECT_EQ(r.plain_text, "hello world again");
  ASSERT_EQ(r.segments.size(), 3u);
  EXPECT_EQ(r.segments[0].speaker_name, "Anna");
  ASSERT_EQ(r.speakers.size(), 2u);
  // Bob has the lower id, yet Anna comes first: the loaded list is not in id order.
  EXPECT_EQ(r.speakers[0].display_name, "Anna");
}

TEST_F(PersistTest, ASecondPersistKeepsTheTranscriptIdAndTheVadRows) {
  const fs::path media = add_media("a.mp4");
  transcript::Transcript t = transcript_of({segment(0, 1, "one"), segment(1, 2, "two")});
  t.vad_segments = {{0.0, 2.0}};
  ASSERT_TRUE(persist(media, t));
  const std::string transcript_id = content_scalar("SELECT id FROM transcripts");
  const auto first_ids = content_column("SELECT id FROM transcript_segments ORDER BY id");
  const std::string vads = content_scalar("SELECT group_concat(id || ':' || start_time || ':' || end_time) FROM vads");
  // Small fixed times make the effect visible without waiting: the creation time must still be 4
  // after the next persist, and the update time must have moved away from 5.
  content_exec("UPDATE transcripts SET updated_at = 5, created_at = 4");

  t.segments[1].text = "three";
  t.vad_segments = {{5.0, 6.0}};  // the file has VAD rows: these are not written
  ASSERT_TRUE(persist(media, t));
  EXPECT_EQ(content_scalar("SELECT count(*) FROM transcripts"), "1");
  EXPECT_EQ(content_scalar("SELECT id FROM transcripts"), transcript_id);
  EXPECT_EQ(content_scalar("SELECT created_at FROM transcripts"), "4");
  EXPECT_NE(content_scalar("SELECT updated_at FROM transcripts"), "5");
  const auto second_ids = content_column("SELECT id FROM transcript_segments ORDER BY id");
  ASSERT_EQ(second_ids.size(), 2u);
  // No old segment id is used again, so whatever is keyed by segment id survives only if the
  // persist carries it over to the new one.
  for (const std::string& id : second_ids) EXPECT_EQ(std::count(first_ids.begin(), first_ids.end(), id), 0) << id;
  EXPECT_EQ(content_scalar("SELECT group_concat(id || ':' || start_time || ':' || end_time) FROM vads"), vads);
  // The kept range still belongs to the transcript, whose id did not change.
  EXPECT_EQ(content_scalar("SELECT count(*) FROM vads WHERE transcript_id = " + transcript_id), "1");
  EXPECT_EQ(content_column("SELECT segment_index || ':' || text FROM transcript_segments ORDER BY segment_index"),
            (std::vector<std::string>{"0:one", "1:three"}));
}

TEST_F(PersistTest, AFailureAnywhereLeavesTheStoredTranscriptAsItWas) {
  const fs::path media = add_media("a.mp4");
  transcript::Transcript t = transcript_of({segment(0, 1, "keep me", "Anna"), segment(1, 2, "me too")});
  ASSERT_TRUE(persist(media, t));
  const std::string segment_id = content_scalar("SELECT id FROM transcript_segments WHERE segment_index = 0");
  const std::string transcript_id = content_scalar("SELECT id FROM transcripts");
  // The mark and the pause below give the snapshot rows to lose; they hang on a segment id, and a
  // half-finished replacement would drop them.
  const marks::TranscriptTextRangeInput cut{std::stoi(segment_id), 0, 4, "keep"};
  ASSERT_TRUE(marks::mark_text_ranges_deleted(*content, std::stoll(transcript_id), std::span(&cut, 1)));
  const std::string gaps[] = {"start-" + segment_id};
  ASSERT_TRUE(marks::set_deleted_gaps(*content, std::stoll(transcript_id), gaps));
  const std::string before = snapshot();

  struct Case {
    const char* name;
    transcript::Transcript doc;
    const char* fault;
  };
  transcript::Transcript blank_speaker = transcript_of({segment(0, 1, "new")});
  blank_speaker.speakers.push_back({"  ", {}, {}, {}, {}});
  // 3e6 seconds are 3000000000 ms, more than the 2147483647 a signed 32-bit value holds. The
  // segment before it is valid, so the refusal comes from a later part of the document.
  transcript::Transcript word_out_of_range = transcript_of({segment(0, 1, "fine"), segment(3e6, 3e6 + 1, "late")});
  // The insert fails at the second of three segments. The file has no voice ranges yet, so the one
  // given next would be written on success, and the snapshot's count shows whether it stayed
  // behind.
  transcript::Transcript injected = transcript_of({segment(0, 1, "first"), segment(1, 2, "boom"), segment(2, 3, "x")});
  injected.vad_segments = {{9.0, 10.0}};
  const Case cases[] = {
      {"blank speaker name", blank_speaker, "Speaker name cannot be empty"},
      {"word beyond 32 bits", word_out_of_range, "transcript_word.start_ms is out of i32 range: 3000000000"},
      {"segment insert fails midway", injected, "Failed to insert transcript segment: "},
  };
  // Created after the first persist, and only the text "boom" sets it off. In SQLite, ABORT undoes
  // the failing statement alone and leaves the transaction's earlier changes, so the stored rows
  // come back only if the persist rolls back itself.
  content_exec(
      "CREATE TRIGGER fail_boom BEFORE INSERT ON transcript_segments WHEN NEW.text = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  for (const Case& c : cases) {
    Status st = persist(media, c.doc);
    ASSERT_FALSE(st) << c.name;
    // Only a part of the message is compared, as the database's own words may follow it.
    EXPECT_NE(st.error().find(c.fault), std::string::npos) << c.name << ": " << st.error();
    // Compared after each case, since the next one starts from the same stored state.
    EXPECT_EQ(snapshot(), before) << c.name;
  }
  const StoredTranscriptRecord r = load(media);
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0].deleted_ranges.size(), 1u);
}

TEST_F(PersistTest, ASpeakerOnlyUpdateKeepsMarksGapsAndVectors) {
  const fs::path media = add_media("a.mp4");
  transcript::Transcript t =
      transcript_of({segment(0, 1, "alpha beta"), segment(2, 3, "gamma"), segment(4, 5, "delta")});
  TestEmbedder embedder;
  ASSERT_TRUE(persist(media, t, {&embedder}));
  // The first run embeds each segment text once, in segment order.
  EXPECT_EQ(embedder.seen, (std::vector<std::string>{"alpha beta", "gamma", "delta"}));
  StoredTranscriptRecord before = load(media);
  const std::int64_t tid = before.transcript_id;
  const std::int32_t s0 = before.segments[0].id, s1 = before.segments[1].id, s2 = before.segments[2].id;
  // Offsets are start and exclusive end: in "alpha beta" the word "beta" covers 6 to 10.
  const marks::TranscriptTextRangeInput cut{s0, 6, 10, "beta"};
  const marks::TranscriptTextRangeInput light{s1, 0, 5, "gamma"};
  // Saved with a removal type, unlike a plain deletion, so that the test can see the type being
  // carried over too.
  ASSERT_TRUE(marks::save_deleted_text_ranges(*content, tid, std::span(&cut, 1), "filler"));
  ASSERT_TRUE(marks::mark_text_ranges_highlighted(*content, tid, std::span(&light, 1)));
  const std::string gaps[] = {fmt::format("start-{}", s0), fmt::format("{}-{}", s1, s2), fmt::format("{}-{}", s0, s1)};
  ASSERT_TRUE(marks::set_deleted_gaps(*content, tid, gaps));

  // The speaker run stores the same text with speakers; the last segment's
  // text changed too, so its gap key cannot follow.
  transcript::Transcript with_speakers = t;
  with_speakers.segments[0].speaker_id = "Anna";
  with_speakers.segments[1].speaker_id = "Bob";
  with_speakers.segments[2].text = "epsilon";
  // Emptied so that the list shows only what the second run asks for.
  embedder.seen.clear();
  ASSERT_TRUE(persist(media, with_speakers, {&embedder}));
  EXPECT_EQ(embedder.seen, std::vector<std::string>{"epsilon"});  // unchanged texts keep their vectors

  const StoredTranscriptRecord after = load(media);
  EXPECT_EQ(after.transcript_id, tid);
  ASSERT_EQ(after.segments.size(), 3u);
  const std::int32_t n0 = after.segments[0].id, n1 = after.segments[1].id, n2 = after.segments[2].id;
  EXPECT_NE(n0, s0);
  EXPECT_EQ(after.segments[0].speaker_name, "Anna");
  ASSERT_EQ(after.segments[0].deleted_ranges.size(), 1u);
  EXPECT_EQ(after.segments[0].deleted_ranges[0].text, "beta");
  EXPECT_EQ(after.segments[0].deleted_ranges[0].removal_type, "filler");
  ASSERT_EQ(after.segments[1].highlighted_ranges.size(), 1u);
  EXPECT_EQ(after.segments[1].highlighted_ranges[0].start_offset, 0);
  // The key between the second and third segment is gone, because the third one's text changed and
  // the pause has lost one of its sides. The other two are rewritten with the new ids.
  EXPECT_EQ(marks::load_deleted_gap_keys(*content, tid).value(),
            (std::vector<std::string>{fmt::format("start-{}", n0), fmt::format("{}-{}", n0, n1)}));
  // One row in total: the range moved to the new segment and no copy is left under the old id.
  EXPECT_EQ(content_scalar("SELECT count(*) FROM transcript_deleted_text_ranges"), "1");

  const std::int64_t new_ids[] = {n0, n1, n2};
  auto stored = se::load_subtitle_embeddings(vector_db, new_ids);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->size(), 3u);
  // Each row is matched to its text by segment id, so the order of the result does not matter. The
  // expected vector is computed from the text, which would expose a vector attached to the wrong
  // segment.
  for (const auto& row : *stored) {
    const std::string& text = row.segment_id == n0   ? t.segments[0].text
                              : row.segment_id == n1 ? t.segments[1].text
                                                     : with_speakers.segments[2].text;
    EXPECT_EQ(row.embedding, test_vector(text)) << row.segment_id;
  }
  // A vector left under an old id would point a search at a segment that no longer exists.
  const std::int64_t old_ids[] = {s0, s1, s2};
  EXPECT_TRUE(se::load_subtitle_embeddings(vector_db, old_ids).value().empty());
}

TEST_F(PersistTest, MarksAndPausesFollowTheirTextIntoSegmentsCutAnew) {
  const auto [media, tid, a, b, aw] =
      store_two("recut.wav", segment(0, 4, "alpha beta gamma delta"), segment(5, 7, "epsilon zeta"));
  // Fatal on purpose, as the pause keys below index the words.
  ASSERT_EQ(aw.size(), 4u);
  // In "alpha beta gamma delta", 6 to 16 covers "beta gamma" and 17 to 22 covers "delta". The new
  // cut falls between the two marks, so they end up in different segments.
  const marks::TranscriptTextRangeInput cut[] = {{a, 6, 16, "beta gamma"}, {a, 17, 22, "delta"}};
  const marks::TranscriptTextRangeInput light{b, 8, 12, "zeta"};
  ASSERT_TRUE(marks::mark_text_ranges_deleted(*content, tid, cut));
  ASSERT_TRUE(marks::mark_text_ranges_highlighted(*content, tid, std::span(&light, 1)));
  // Before the first segment, after "alpha", after "gamma" and after
  // "delta" (between the two segments).
  const std::string gaps[] = {fmt::format("start-{}", a), fmt::format("{}:{}", a, aw[0].id),
                              fmt::format("{}:{}", a, aw[2].id), fmt::format("{}-{}", a, b)};
  ASSERT_TRUE(marks::set_deleted_gaps(*content, tid, gaps));

  // The speaker run cuts after "gamma" instead, and (as a rebuild from the
  // words may) leaves out the spaces of the first part.
  transcript::Segment joined = segment(0, 3, "alpha beta gamma", "Anna");
  // Replaced after the words were made: the segment still has three words while its text has no
  // spaces, so offsets cannot simply be copied.
  joined.text = "alphabetagamma";
  PersistOptions follow;
  follow.marks_follow_text = true;
  ASSERT_TRUE(persist(media, transcript_of({joined, segment(3, 7, "delta epsilon zeta", "Bob")}), follow));

  const StoredTranscriptRecord after = load(media);
  ASSERT_EQ(after.segments.size(), 2u);
  const auto& first = after.segments[0];
  const auto& second = after.segments[1];
  ASSERT_EQ(first.deleted_ranges.size(), 1u);
  EXPECT_EQ(first.deleted_ranges[0].text, "betagamma");
  // "alpha" now ends at 5 with no space after it, so the mark moves from 6 to 5 and its text loses
  // the inner space.
  EXPECT_EQ(first.deleted_ranges[0].start_offset, 5);
  ASSERT_EQ(second.deleted_ranges.size(), 1u);
  EXPECT_EQ(second.deleted_ranges[0].text, "delta");
  EXPECT_EQ(second.deleted_ranges[0].start_offset, 0);
  ASSERT_EQ(second.highlighted_ranges.size(), 1u);
  EXPECT_EQ(second.highlighted_ranges[0].text, "zeta");
  // "zeta" started at 8 in its old segment; "delta " puts 6 characters in front of it, which gives
  // 14.
  EXPECT_EQ(second.highlighted_ranges[0].start_offset, 14);
  std::vector<std::string> keys = marks::load_deleted_gap_keys(*content, tid).value();
  std::sort(keys.begin(), keys.end());
  // Two pauses change their form. The one after "gamma" lay inside a segment and now lies between
  // the two; the one after "delta" lay between them and is now inside the second, after its first
  // word. The pause before everything and the one after "alpha" keep their form and only take new
  // ids.
  std::vector<std::string> expected = {
      fmt::format("start-{}", first.id), fmt::format("{}:{}", first.id, (*first.words)[0].id),
      fmt::format("{}-{}", first.id, second.id), fmt::format("{}:{}", second.id, (*second.words)[0].id)};
  // Both lists are sorted, as the order in which the keys are loaded is not what is tested.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys, expected);

  // A text the run changes takes its marks and pauses with it.
  ASSERT_TRUE(persist(media, transcript_of({joined, segment(3, 7, "delta epsilon eta", "Bob")}), follow));
  const StoredTranscriptRecord changed = load(media);
  // "zeta" became "eta", so the highlight has no text left to lie on, while the mark on "delta" in
  // the same segment stays. Marks are decided one by one, not by whole segment.
  EXPECT_TRUE(changed.segments[1].highlighted_ranges.empty());
  ASSERT_EQ(changed.segments[1].deleted_ranges.size(), 1u);
  EXPECT_EQ(changed.segments[1].deleted_ranges[0].text, "delta");
}

// A transcription run again that hears a segment as before, word for word,
// keeps the pauses the user deleted inside it under the new segment and word
// ids; one that hears the segment's words otherwise (the same text cut into
// other words, or another text) drops them, as no such pause is left.
struct RunAgainCase {
  const char* name;
  transcript::Segment first;  // the run's first segment; the second stays "delta"
  bool inside_kept;           // the two pauses after its words
  bool between_kept;          // the pause after it
};
// GoogleTest finds this by its name and prints the case name in messages; for a struct without a
// printer it would dump the bytes.
void PrintTo(const RunAgainCase& c, std::ostream* os) { *os << c.name; }

class PausesInsideARunAgain : public PersistTest, public ::testing::WithParamInterface<RunAgainCase> {};

TEST_P(PausesInsideARunAgain, FollowTheWordsTheyWereAfter) {
  const auto [media, tid, a, b, aw] = store_two("again.wav", segment(0, 3, "alpha beta gamma"), segment(4, 5, "delta"));
  // Three words have two pauses between them, and those are the first two keys below.
  ASSERT_EQ(aw.size(), 3u);
  const std::string gaps[] = {fmt::format("{}:{}", a, aw[0].id), fmt::format("{}:{}", a, aw[1].id),
                              fmt::format("{}-{}", a, b)};
  ASSERT_TRUE(marks::set_deleted_gaps(*content, tid, gaps));

  // No options are passed, so the pauses are carried over by the default path and not by the one
  // that follows text across new cuts.
  ASSERT_TRUE(persist(media, transcript_of({GetParam().first, segment(4, 5, "delta")})));
  const StoredTranscriptRecord after = load(media);
  ASSERT_EQ(after.segments.size(), 2u);
  const auto& first = after.segments[0];
  std::vector<std::string> expected;
  if (GetParam().inside_kept) {
    // The word count is checked before the ids are read, because a run with other words could have
    // fewer.
    ASSERT_TRUE(first.words && first.words->size() == 3u);
    expected = {fmt::format("{}:{}", first.id, (*first.words)[0].id),
                fmt::format("{}:{}", first.id, (*first.words)[1].id)};
  }
  if (GetParam().between_kept) expected.push_back(fmt::format("{}-{}", first.id, after.segments[1].id));
  // With both flags false the expected list is empty, so the case also proves that no key under an
  // old id remains.
  EXPECT_EQ(marks::load_deleted_gap_keys(*content, tid).value(), expected);
}

transcript::Segment cut_otherwise() {
  transcript::Segment s = segment(0, 3, "alpha beta gamma");
  // All words but "alpha" go and one word "beta gamma" takes their place. The segment's text is
  // untouched, so the pause after the segment can be kept while those inside it cannot.
  s.words->erase(s.words->begin() + 1, s.words->end());
  s.words->push_back({"beta gamma", 1.0, 3.0, std::nullopt});
  return s;
}

// The shift by half a second shows that times play no part in recognising a segment. In the last
// case the final word differs, which costs even the pause after the segment. The names become test
// names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    , PausesInsideARunAgain,
    ::testing::Values(RunAgainCase{"the_same_words", segment(0, 3, "alpha beta gamma"), true, true},
                      RunAgainCase{"the_same_words_at_other_times", segment(0.5, 3.5, "alpha beta gamma"), true, true},
                      RunAgainCase{"the_text_cut_into_other_words", cut_otherwise(), false, true},
                      RunAgainCase{"another_text", segment(0, 3, "alpha beta delta"), false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PersistTest, WithoutAnEmbedderOldVectorsGoAndCarriedOnesFollow) {
  const fs::path media = add_media("a.mp4");
  transcript::Transcript t = transcript_of({segment(0, 1, "same"), segment(1, 2, "old")});
  ASSERT_TRUE(persist(media, t));
  const auto ids = load(media).segments;
  // The vectors are put in by hand because no embedder is given in this test.
  const se::SubtitleEmbeddingRow rows[] = {{ids[0].id, test_vector("same")}, {ids[1].id, test_vector("old")}};
  ASSERT_TRUE(se::upsert_subtitle_embeddings(*vectors, rows));
  t.segments[1].text = "new";
  ASSERT_TRUE(persist(media, t));
  // The vector of "same" moved to the new segment id and that of "old" was removed. "new" has
  // none, since nothing could compute it, so one row is left.
  EXPECT_EQ(vector_scalar("SELECT count(*) FROM subtitle_embeddings"), "1");
  EXPECT_EQ(vector_scalar("SELECT rowid FROM subtitle_embeddings"), std::to_string(load(media).segments[0].id));
}

TEST_F(PersistTest, SearchDocumentsAreRebuiltAndFoundByFullTextMatch) {
  const fs::path media = add_media("talk.mp4");
  // The file is persisted through this link first, to tell the stored path from the name shown as
  // title.
  fs::create_symlink(media, root / "shown-name.mp4");
  ASSERT_TRUE(persist(root / "shown-name.mp4", transcript_of({segment(0, 1, "zebra crossing"), segment(1, 2, "  ")})));
  // Stored under the link's target, titled by the link's own name; a blank
  // segment still has its document.
  EXPECT_EQ(content_scalar("SELECT file_path FROM media_files"), media.string());
  EXPECT_EQ(vector_scalar("SELECT group_concat(document_type || ':' || title || ':' || content_text, '|') FROM "
                          "media_search_documents"),
            "transcript_full:shown-name.mp4:zebra crossing|transcript_segment:shown-name.mp4:zebra crossing|"
            "transcript_segment:shown-name.mp4:");
  // Persisted by the file's real name this time, so the documents of the same media file have to
  // change their titles as well as their texts.
  ASSERT_TRUE(persist(media, transcript_of({segment(0, 1.0005, "quick brown fox"), segment(2, 3, " lazy dog ")})));
  // A document of another source survives the rebuilds.
  {
    // The braces end the borrowed connection before the next persist.
    auto conn = vectors->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        (*conn)->execute("INSERT INTO media_search_documents (project_space_id, media_file_id, source_table, "
                         "source_record_id, document_type, content_text) VALUES (?, ?, 'shots', 1, 'shot', 'x')",
                         workspace_id, std::stoll(content_scalar("SELECT id FROM media_files"))));
  }
  // Storing the same document again must replace its three documents, one for the whole text and
  // one per segment, and not add to them.
  ASSERT_TRUE(persist(media, transcript_of({segment(0, 1.0005, "quick brown fox"), segment(2, 3, " lazy dog ")})));

  const std::string tid = content_scalar("SELECT id FROM transcripts");
  const std::string mid = content_scalar("SELECT id FROM media_files");
  EXPECT_EQ(vector_scalar("SELECT count(*) FROM media_search_documents WHERE source_table IN ('transcripts', "
                          "'transcript_segments')"),
            "3");
  // The table now has four rows and the index three: the "shots" row was written to the table
  // alone.
  EXPECT_EQ(vector_scalar("SELECT count(*) FROM media_search_fts"), "3");
  EXPECT_EQ(vector_scalar("SELECT count(*) FROM media_search_documents WHERE source_table = 'shots'"), "1");
  // An entry left behind in the index would still match the words of the first version.
  EXPECT_EQ(vector_scalar("SELECT count(*) FROM media_search_fts WHERE media_search_fts MATCH 'zebra'"), "0");
  // The index row is joined to its document by rowid, so a wrong pairing would show another text.
  // "dog" is also in the document of the whole text, which is why the type is part of the query.
  // The metadata is compared as text, so its keys must come out in this order.
  EXPECT_EQ(vector_scalar("SELECT d.document_type || '|' || d.title || '|' || d.content_text || '|' || "
                          "d.time_start_ms || '|' || d.time_end_ms || '|' || d.search_weight || '|' || d.metadata_json "
                          "FROM media_search_fts f JOIN media_search_documents d ON d.id = f.rowid "
                          "WHERE media_search_fts MATCH 'dog' AND d.document_type = 'transcript_segment'"),
            fmt::format("transcript_segment|talk.mp4|lazy dog|2000|3000|1.6|"
                        R"({{"mediaFileId":{},"segmentId":{},"segmentIndex":1,"transcriptId":{}}})",
                        mid, content_scalar("SELECT id FROM transcript_segments WHERE segment_index = 1"), tid));
  // The document of the whole text has no times; without ifnull a NULL start would turn the whole
  // joined string into NULL. Its content is built from the trimmed segment texts with one space
  // between them.
  EXPECT_EQ(
      vector_scalar("SELECT d.search_weight || '|' || d.content_text || '|' || ifnull(d.time_start_ms, 'NULL') "
                    "|| '|' || d.metadata_json FROM media_search_fts f JOIN media_search_documents d "
                    "ON d.id = f.rowid WHERE media_search_fts MATCH 'fox' AND d.document_type = 'transcript_full'"),
      fmt::format(R"(2.0|quick brown fox lazy dog|NULL|{{"mediaFileId":{},"segmentCount":2,"transcriptId":{}}})", mid,
                  tid));
}

TEST_F(PersistTest, AnEmptyTranscriptClearsSegmentsAndKeepsOneDocument) {
  const fs::path media = add_media("a.wav");
  ASSERT_TRUE(persist(media, transcript_of({segment(0, 4, "words")})));
  EXPECT_EQ(content_scalar("SELECT duration_ms FROM media_files"), "4000");
  ASSERT_TRUE(persist(media, transcript_of({})));
  // With no segment left there is no end to take a duration from, so the column is cleared rather
  // than keeping the old 4000.
  EXPECT_EQ(content_scalar("SELECT duration_ms FROM media_files"), "NULL");
  EXPECT_EQ(content_scalar("SELECT count(*) FROM transcript_segments"), "0");
  EXPECT_EQ(content_scalar("SELECT plain_text FROM transcripts"), "");
  // The document for the whole text is written even when that text is empty; with no segments,
  // none is written for them.
  EXPECT_EQ(vector_scalar("SELECT document_type || '|' || content_text || '|' || metadata_json FROM "
                          "media_search_documents"),
            fmt::format(R"(transcript_full||{{"mediaFileId":{},"segmentCount":0,"transcriptId":{}}})",
                        content_scalar("SELECT id FROM media_files"), content_scalar("SELECT id FROM transcripts")));
}

TEST_F(PersistTest, AProbedDurationStaysTheFilesDuration) {
  const fs::path media = add_media("b.wav");
  ASSERT_TRUE(persist(media, transcript_of({segment(0, 1, "first")})));
  // The index probed the file: 7 s, speech ending at 3.7 s.
  const std::string id = content_scalar("SELECT id FROM media_files");
  content_exec("UPDATE media_files SET duration_ms = 7000");
  // The metadata row is what tells a probed duration from one taken from the transcript; the tests
  // without it see the column follow the last segment.
  content_exec("INSERT INTO media_file_metadata (media_file_id, metadata_key, metadata_value) VALUES (" + id +
               ", 'duration_ms', '7000')");
  // The speech ends at 3.7 s, so 3700 would replace the 7000 if the probed value did not win.
  ASSERT_TRUE(persist(media, transcript_of({segment(0, 3.7, "words")})));
  EXPECT_EQ(content_scalar("SELECT duration_ms FROM media_files"), "7000");
}

// The store takes only a checked file: a path that does not resolve stops at
// the check, and nothing is written.
TEST_F(PersistTest, RefusesAPathThatDoesNotResolve) {
  Status st = persist(root / "missing.mp4", transcript_of({}));
  ASSERT_FALSE(st);
  // Searching backwards from position 0 tests for a prefix, as the rest of the message is not
  // compared.
  EXPECT_EQ(st.error().rfind("Failed to resolve media file path: ", 0), 0u) << st.error();
  EXPECT_EQ(content_scalar("SELECT count(*) FROM media_files"), "0");
}

}  // namespace
}  // namespace brelvo::transcripts_test
