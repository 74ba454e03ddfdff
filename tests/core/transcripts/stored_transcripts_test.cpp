// Reading stored transcripts: the latest row, speakers, segments, words and
// marks; the workspace-level loader; get_media_transcript end to end.
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/transcripts/persistence.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "models/workspace/workspace.hpp"
#include "store_fixture.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"

namespace brelvo::transcripts_test {
namespace {

namespace fs = std::filesystem;
using namespace brelvo::transcripts;
using namespace brelvo::models::transcripts;

// Checks how stored transcripts are read back, first on hand-written rows and then through the
// workspace. The QueryTest cases insert media, transcript, segment and speaker rows with plain SQL
// for one media file, so they can set up states the persist path would not write, and then call
// the readers on the open content pool. The LoaderTest cases start from the application database
// and a workspace id instead, and the last one sends requests to brelvo-invoke. In all of them a
// file without a transcript is a successful empty answer, while a path or workspace that cannot be
// resolved is an error.
class QueryTest : public StoreTest {
 protected:
  // The base has to run first: it provides the root, the workspace id and the open content pool
  // that the two inserts below use.
  void SetUp() override {
    StoreTest::SetUp();
    media = add_media("m.mp4");
    // The row is stored under the canonical path, since that is the form in which the reader looks
    // a file up; a row under another spelling would not be found.
    media_id = insert_media(fs::canonical(media).string());
  }
  std::int64_t insert_media(const std::string& path) {
    content_exec(
        fmt::format("INSERT INTO media_files (project_space_id, file_path, file_name, media_type, "
                    "import_source) VALUES ({}, '{}', 'm', 'video', 'x')",
                    workspace_id, path));
    // Takes the greatest id as that of the row just inserted, which holds while ids grow and
    // nothing else writes in between. The other insert helpers rely on the same.
    return std::stoll(content_scalar("SELECT max(id) FROM media_files"));
  }
  // The time is also written into the text, so a test can tell from the content which row it was
  // given: insert_transcript(5) stores 'p5'.
  std::int64_t insert_transcript(std::int64_t updated_at, const std::string& task_type = "transcription") {
    content_exec(
        fmt::format("INSERT INTO transcripts (project_space_id, media_file_id, task_type, status, plain_text, "
                    "updated_at) VALUES ({}, {}, '{}', 'completed', 'p{}', {})",
                    workspace_id, media_id, task_type, updated_at, updated_at));
    return std::stoll(content_scalar("SELECT max(id) FROM transcripts"));
  }
  // The text is put in quotes here, but words and speaker go into the statement as raw SQL: pass
  // "'[]'" for a JSON string, "NULL" for none, and a speaker id as digits. Times follow from the
  // index, so index 2 covers 2000 to 2500 ms.
  std::int64_t insert_segment(std::int64_t tid, int index, const std::string& text, const std::string& words,
                              const std::string& speaker = "NULL") {
    content_exec(
        fmt::format("INSERT INTO transcript_segments (transcript_id, speaker_id, segment_index, start_ms, "
                    "end_ms, text, words_json) VALUES ({}, {}, {}, {}, {}, '{}', {})",
                    tid, speaker, index, index * 1000, index * 1000 + 500, text, words));
    return std::stoll(content_scalar("SELECT max(id) FROM transcript_segments"));
  }
  std::int64_t insert_speaker(const std::string& name) {
    content_exec(
        fmt::format("INSERT INTO speakers (project_space_id, display_name) VALUES ({}, '{}')", workspace_id, name));
    return std::stoll(content_scalar("SELECT max(id) FROM speakers"));
  }
  // Hands a path error on to the caller as a failed result, where checked() would abort, so tests
  // can look at the message.
  Result<std::optional<StoredTranscriptRecord>> query(const fs::path& p) {
    BRELVO_TRY(auto file, brelvo::workspace::WorkspaceFile::inside(root, p));
    return query_stored_transcript(*content, file);
  }

  fs::path media;
  std::int64_t media_id = 0;
};

TEST_F(QueryTest, NoTranscriptOrOtherTaskTypesOnlyGiveNothing) {
  // The outer value() shows that the call succeeded; what is false is the optional inside it.
  EXPECT_FALSE(query(media).value());
  insert_transcript(10, "summary");
  EXPECT_FALSE(query(media).value());
  // The id lookup is a second way to the same row and has to apply the same task type filter.
  EXPECT_FALSE(query_transcript_id_for_media_path(*content, checked(media)).value());
}

TEST_F(QueryTest, TheLatestRowWinsWithTiesToTheGreaterId) {
  insert_transcript(10);
  const std::int64_t a = insert_transcript(20);
  const std::int64_t b = insert_transcript(20);
  // The newest row of all has another task type, so this also shows that the filter comes before
  // the choice of the latest. Of the two rows at 20, b was inserted later and has the greater id.
  insert_transcript(30, "other");
  EXPECT_EQ(query(media).value()->transcript_id, b);
  EXPECT_EQ(query_transcript_id_for_media_path(*content, checked(media)).value(), b);
  (void)a;
}

TEST_F(QueryTest, PathsResolveToTheCanonicalKey) {
  const std::int64_t tid = insert_transcript(1);
  // The folder has to exist, because "d/.." is resolved on disk and not just shortened as text.
  fs::create_directories(root / "d");
  fs::create_symlink(media, root / "link.mp4");
  for (const fs::path& p : {root / "link.mp4", root / "d" / ".." / "m.mp4"}) {
    auto r = query(p);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r) << p;
    EXPECT_EQ((*r)->transcript_id, tid);
  }
  // This file has a row but is not on disk. The path is resolved before the database is asked, so
  // the result is an error and not the stored row.
  insert_media((root / "gone.mp4").string());
  auto gone = query(root / "gone.mp4");
  ASSERT_FALSE(gone);
  // rfind with position 0 can match at the start alone, which makes this a prefix check and leaves
  // the rest of the message open.
  EXPECT_EQ(gone.error().rfind("Failed to resolve media file path: ", 0), 0u) << gone.error();
}

TEST_F(QueryTest, BuildsSegmentsSpeakersWordsAndMarks) {
  const std::int64_t tid = insert_transcript(5);
  const std::int64_t bob = insert_speaker("Bob");
  const std::int64_t anna = insert_speaker("anna");
  const std::int64_t gone = insert_speaker("gone");
  const std::int64_t s0 = insert_segment(
      tid, 0, "ab",
      R"('[{"id":0,"word":"a","startMs":0,"endMs":1,"confidence":null},{"id":1,"word":"b","startMs":1,"endMs":2,"confidence":1}]')",
      std::to_string(bob));
  const std::int64_t s1 = insert_segment(tid, 1, "x", "'[]'", std::to_string(anna));
  // A words value that does not parse must not fail the whole record; the segment is read without
  // words.
  insert_segment(tid, 2, "y", "'not json'", std::to_string(bob));
  insert_segment(tid, 3, "z", "NULL", std::to_string(gone));
  content_exec("PRAGMA foreign_keys = OFF");
  content_exec(fmt::format("DELETE FROM speakers WHERE id = {}", gone));
  content_exec("PRAGMA foreign_keys = ON");
  // Stored with the later offset first, so the order expected below (0, then 1) has to come from
  // the reader and not from the order of insertion.
  content_exec(
      fmt::format("INSERT INTO transcript_deleted_text_ranges (transcript_id, segment_id, start_offset, "
                  "end_offset, text, removal_type) VALUES ({0}, {1}, 1, 2, 'b', 'filler'), "
                  "({0}, {1}, 0, 1, 'a', 'manual')",
                  tid, s0));
  content_exec(
      fmt::format("INSERT INTO transcript_highlighted_text_ranges (transcript_id, segment_id, start_offset, "
                  "end_offset, text) VALUES ({}, {}, 0, 2, 'ab')",
                  tid, s0));

  auto r = query(media);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  const StoredTranscriptRecord& rec = **r;
  EXPECT_EQ(rec.plain_text, "p5");
  EXPECT_EQ(rec.updated_at, 5);
  // Three speakers were inserted; the deleted one is not listed, although a segment still refers
  // to it.
  ASSERT_EQ(rec.speakers.size(), 2u);
  // Bob has the lower id, and 'B' comes before 'a' in byte order, so neither of those orders would
  // pass here.
  EXPECT_EQ(rec.speakers[0].display_name, "anna");  // case-blind order
  EXPECT_EQ(rec.speakers[1].display_name, "Bob");
  ASSERT_EQ(rec.segments.size(), 4u);
  ASSERT_TRUE(rec.segments[0].words);
  EXPECT_EQ(rec.segments[0].words->size(), 2u);
  // An empty list, unreadable JSON and NULL are all read as no words at all, not as an empty list.
  EXPECT_FALSE(rec.segments[1].words);
  EXPECT_FALSE(rec.segments[2].words);
  EXPECT_FALSE(rec.segments[3].words);
  // The dangling id is kept as stored, and just the name is missing, so readers must not take an
  // id as proof of a name.
  EXPECT_EQ(rec.segments[3].speaker_id, gone);
  EXPECT_FALSE(rec.segments[3].speaker_name);
  ASSERT_EQ(rec.segments[0].deleted_ranges.size(), 2u);
  EXPECT_EQ(rec.segments[0].deleted_ranges[0].start_offset, 0);
  EXPECT_EQ(rec.segments[0].deleted_ranges[1].removal_type, "filler");
  ASSERT_EQ(rec.segments[0].highlighted_ranges.size(), 1u);
  // Highlights share the range type with deletions but carry no kind of removal.
  EXPECT_FALSE(rec.segments[0].highlighted_ranges[0].removal_type);
  EXPECT_TRUE(rec.segments[1].deleted_ranges.empty());
  (void)s1;
}

// The segment text has 坏 where the second stored word still has 好. The reader divides the current
// text among the three stored words, so an edit to the text shows up in the words without
// words_json being rewritten.
TEST_F(QueryTest, EditedTextReCutsTheWordTexts) {
  const std::int64_t tid = insert_transcript(5);
  insert_segment(
      tid, 0, "你坏吗",
      R"('[{"id":7,"word":"你","startMs":0,"endMs":1,"confidence":null},{"id":8,"word":"好","startMs":1,"endMs":2,"confidence":null},{"id":9,"word":"吗","startMs":2,"endMs":3,"confidence":0.5}]')");
  const auto rec = query(media).value();
  ASSERT_TRUE(rec);
  const auto& words = *rec->segments[0].words;
  // The replaced character is its own word's, never glued onto the one before.
  EXPECT_EQ(words[0].word, "你");
  EXPECT_EQ(words[1].word, "坏");
  EXPECT_EQ(words[2].word, "吗");
  // Just the texts are cut again; id and confidence stay those of the stored word.
  EXPECT_EQ(words[2].id, 9);
  EXPECT_EQ(words[2].confidence, 0.5);
}

// 2147483648 is one more than the greatest 32-bit signed value. SQLite stores it without
// complaint, so the reader has to refuse it; a plain narrowing would turn it into a negative time.
TEST_F(QueryTest, ValuesBeyond32BitsFailWithTheirLabel) {
  insert_transcript(2147483648);
  auto r = query(media);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "updated_at is out of i32 range: 2147483648");
}

// No transcript is stored in this test, so the refusal depends on the kind alone and not on
// finding any rows.
TEST_F(QueryTest, MarkKindsOtherThanTheTwoAreRefused) {
  auto r = load_segment_text_marks(*content, "struck", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unsupported transcript mark type: struck");
}


// The JSON the front end reads serves the stored words as stored where that
// is what writing them again gives, and is byte for byte the written record
// for every kind of stored words: as the persist path writes them (spaced
// and unspaced languages), cut again after an edited text, none, empty, not
// JSON, with escapes, with white space or another key order, with numbers
// in other forms, with texts that are not trimmed or not valid UTF-8.
TEST_F(QueryTest, TheJsonReadIsTheWrittenRecordForEveryKindOfStoredWords) {
  // The first three segments go through the persist path, so their words have the form the writer
  // gives them. The rows added with SQL further down bring the other forms.
  ASSERT_TRUE(persist_transcript(*content, *vectors, workspace_id, checked(media),
                                 transcript_of({segment(0, 1, "hello there world", "Anna"),
                                                segment(1, 2, "我们 剪掉 第二条", "Ben"), segment(2, 3, "one two")}),
                                 std::string("en")));
  const std::string tid = content_scalar("SELECT max(id) FROM transcripts");
  // This is the "hello there world" segment, as the marks added below assume: 0 to 5 is "hello"
  // and 6 to 11 is "there".
  const std::string first = content_scalar("SELECT min(id) FROM transcript_segments WHERE transcript_id = " + tid);
  // Chinese words stored without spaces; a segment whose text was edited.
  content_exec("UPDATE transcript_segments SET text = '我们剪掉第二条' WHERE text = '我们 剪掉 第二条'");
  // Two stored words now face a text of three pieces, so the words have to be cut again from the
  // text; the comma ends up in "one,".
  content_exec("UPDATE transcript_segments SET text = 'one, two three' WHERE text = 'one two'");
  // The id also sets the times: word 50 runs from 500 to 505 ms. The confidence is passed as text
  // so that its exact spelling, such as 0.50 or 5e-1, reaches the database.
  const auto word = [](int id, const std::string& text, const std::string& confidence) {
    return fmt::format(R"({{"id":{},"word":"{}","startMs":{},"endMs":{},"confidence":{}}})", id, text, id * 10,
                       id * 10 + 5, confidence);
  };
  const std::int64_t t = std::stoll(tid);
  // Starts well above the indexes of the three persisted segments, so the added rows cannot clash
  // with them.
  int index = 10;
  // The entries are complete SQL expressions and are inserted without further quoting, which lets
  // NULL, string literals and the CAST of a blob stand in one list.
  const std::vector<std::string> stored_words = {
           std::string("NULL"),
           std::string("'[]'"),
           std::string("'not json'"),
           "'[" + word(50, "a", "0.5") + "," + word(51, "b", "null") + "]'",          // as written
           "'[" + word(52, R"(say \"hi\")", "1.0") + "]'",                            // an escape
           "'[" + word(53, R"(tab\there)", "0.25") + "]'",                            // a control escape
           "'[ " + word(54, "a", "0.5") + " ]'",                                      // white space
           R"('[{"word":"a","id":55,"startMs":0,"endMs":5,"confidence":0.5}]')",     // key order
           "'[" + word(56, "a", "0.50") + "]'",                                       // number forms
           "'[" + word(57, "a", "5e-1") + "]'",
           "'[" + word(58, "a", "1") + "]'",
           "'[" + word(59, "a", "-0.0") + "]'",
           "'[" + word(60, " a", "0.5") + "]'",                                       // not trimmed
           "'[" + word(61, "", "0.5") + "," + word(62, "a", "0.5") + "]'",            // an empty word
           "CAST(X'5B7B226964223A36332C22776F7264223A2261FF62222C2273746172744D73223A302C22656E644D73223A352C22636F6E666964656E6365223A6E756C6C7D5D' AS TEXT)",  // bad UTF-8
  };
  // All these rows have the text 'a', so for some entries the words and the text also disagree, as
  // with the escaped ones.
  for (const std::string& words : stored_words) {
    content_exec(fmt::format("INSERT INTO transcript_segments (transcript_id, segment_index, start_ms, end_ms, text, "
                             "words_json) VALUES ({}, {}, {}, {}, 'a', {})",
                             t, index, index * 1000, index * 1000 + 500, words));
    ++index;
  }
  content_exec(fmt::format("INSERT INTO transcript_deleted_text_ranges (transcript_id, segment_id, start_offset, "
                           "end_offset, text, removal_type) VALUES ({0}, {1}, 0, 5, 'hello', 'manual'), "
                           "({0}, {1}, 6, 11, 'there', 'filler')",
                           tid, first));
  content_exec(fmt::format("INSERT INTO transcript_highlighted_text_ranges (transcript_id, segment_id, start_offset, "
                           "end_offset, text) VALUES ({}, {}, 0, 5, 'hello')",
                           tid, first));

  // The record reader sets the standard here: writing its result has to give exactly the bytes the
  // JSON reader serves. A change to one of the two readers therefore needs the same change in the
  // other.
  auto record = query_stored_transcript(*content, checked(media));
  ASSERT_TRUE(record && *record) << (record ? "none" : record.error());
  auto served = query_stored_transcript_json(*content, checked(media));
  ASSERT_TRUE(served && *served) << (served ? "none" : served.error());
  EXPECT_EQ((*served)->json, json::write_record(**record));
  // The cases are what they claim: stored words served as stored, words cut
  // again, words of the other forms written anew.
  EXPECT_NE((*served)->json.find("\"words\":[" + word(50, "a", "0.5")), std::string::npos);
  // The text of this segment has no spaces any more, yet it still divides into the three words
  // that were stored.
  EXPECT_NE((*served)->json.find(R"("word":"第二条")"), std::string::npos);
  EXPECT_NE((*served)->json.find(R"("word":"one,")"), std::string::npos);
  // The stored 0.50 has to come out as 0.5. Copying that segment's words as they stand would leave
  // the longer form in the answer.
  EXPECT_EQ((*served)->json.find("0.50"), std::string::npos);

  // No transcript: none, as the record reader says.
  const fs::path other = add_media("other.mp4");
  auto none = query_stored_transcript_json(*content, checked(other));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}

// Needs no row helpers: the loader is given the application database and a workspace id, and finds
// the content database from there.
class LoaderTest : public StoreTest {};

TEST_F(LoaderTest, LoadsThroughTheWorkspaceAndChecksTheRoot) {
  const fs::path media = add_media("clip.mp4");
  EXPECT_FALSE(load_workspace_media_transcript(app_db, workspace_id, media).value());
  // Written through the fixture's pools and read through the loader, so the test also shows that
  // both use the same content database.
  ASSERT_TRUE(persist_transcript(*content, *vectors, workspace_id, checked(media),
                                 transcript_of({segment(0, 1, "hi there")}), std::string("en")));
  auto r = load_workspace_media_transcript(app_db, workspace_id, media);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->plain_text, "hi there");

  // A link from inside the root to a file outside fails even with a row stored.
  testkit::write_file(dir / "outside.mp4", "x");
  // The link itself lies in the root and its target beside it, so comparing the path as text would
  // let it pass; the target decides.
  fs::create_symlink(dir / "outside.mp4", root / "out.mp4");
  auto out = load_workspace_media_transcript(app_db, workspace_id, root / "out.mp4");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("is outside workspace"), std::string::npos) << out.error();
}

TEST_F(LoaderTest, AMissingContentDatabaseIsCreatedAndGivesNothing) {
  // The pools are closed before the folder is removed, so that no open handle goes on using
  // deleted files.
  content->close();
  vectors->close();
  fs::remove_all(root / ".brelvo");
  const fs::path media = add_media("clip.mp4");
  auto r = load_workspace_media_transcript(app_db, workspace_id, media);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  // Reading creates the database as a side effect, and the empty answer above comes from that new
  // file.
  EXPECT_TRUE(fs::is_regular_file(root / ".brelvo" / "db.sqlite"));
}

TEST_F(LoaderTest, AnArchivedWorkspaceFailsBeforeOpeningAnything) {
  const fs::path media = add_media("clip.mp4");
  ASSERT_TRUE(models::workspace::archive_workspace(app_db, workspace_id));
  content->close();
  vectors->close();
  fs::remove_all(root / ".brelvo");
  auto r = load_workspace_media_transcript(app_db, workspace_id, media);
  ASSERT_FALSE(r);
  // An archived workspace gives the same message as an id that does not exist, as the dispatcher
  // test shows for 999.
  EXPECT_EQ(r.error(), fmt::format("Failed to load workspace {}: no rows returned by a query that expected to return at least one row", workspace_id));
  // The folder was removed above, and the load would have made it again if it had gone as far as
  // opening the content database.
  EXPECT_FALSE(fs::exists(root / ".brelvo"));
}

TEST_F(LoaderTest, GetMediaTranscriptThroughTheDispatcher) {
  const fs::path media = add_media("clip.mp4");
  ASSERT_TRUE(persist_transcript(*content, *vectors, workspace_id, checked(media),
                                 transcript_of({segment(0, 1.5, "hello world", "Anna")}), std::string("en")));
  // Closed before brelvo-invoke opens the same databases in a process of its own.
  content->close();
  vectors->close();
  testkit::write_file(dir / "outside.mp4", "x");
  // The four requests are, in order, a file with a transcript, one without, one outside the root,
  // and the first file under an unknown workspace. Arguments are numbered because the id and the
  // first path are used more than once; doubled braces are literal ones.
  const std::string requests =
      fmt::format(R"({{"cmd":"get_media_transcript","args":{{"workspaceId":{0},"mediaFilePath":"{1}"}}}})"
                  "\n"
                  R"({{"cmd":"get_media_transcript","args":{{"workspaceId":{0},"mediaFilePath":"{2}"}}}})"
                  "\n"
                  R"({{"cmd":"get_media_transcript","args":{{"workspaceId":{0},"mediaFilePath":"{3}"}}}})"
                  "\n"
                  R"({{"cmd":"get_media_transcript","args":{{"workspaceId":999,"mediaFilePath":"{1}"}}}})"
                  "\n",
                  workspace_id, media.string(), add_media("untouched.mp4").string(), (dir / "outside.mp4").string());
  auto run = testkit::run_brelvo_invoke(dir / "app", requests);
  ASSERT_TRUE(run) << run.error();
  // Two of the four requests fail, yet the exit code is 0: a failed command is an answer line, not
  // a failed run.
  ASSERT_EQ(run->exit_code, 0) << run->stderr_text;
  ASSERT_EQ(run->lines.size(), 4u) << run->stderr_text;
  auto answer = json::parse(run->lines[0]);
  ASSERT_TRUE(answer) << run->lines[0];
  auto record = json::from_value<StoredTranscriptRecord>((*answer)["ok"]);
  ASSERT_TRUE(record) << record.error() << " in " << run->lines[0];
  EXPECT_EQ(record->plain_text, "hello world");
  ASSERT_EQ(record->segments.size(), 1u);
  EXPECT_EQ(record->segments[0].speaker_name, "Anna");
  // Seconds become milliseconds when stored: 1.5 s is 1500.
  EXPECT_EQ(record->segments[0].end_ms, 1500);
  // Empty mark lists are written as [] and not left out, so the front end can count on both keys.
  EXPECT_NE(run->lines[0].find(R"("deletedRanges":[],"highlightedRanges":[])"), std::string::npos);
  EXPECT_EQ(run->lines[1], R"({"ok":null})");
  EXPECT_NE(run->lines[2].find("is outside workspace"), std::string::npos) << run->lines[2];
  EXPECT_EQ(run->lines[3], R"({"error":"Failed to load workspace 999: no rows returned by a query that expected to return at least one row"})");
}

}  // namespace
}  // namespace brelvo::transcripts_test
