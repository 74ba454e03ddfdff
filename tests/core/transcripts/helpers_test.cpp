// The transcription helpers: workspace paths (links in and out of the root),
// media types, texts from segments and word rows, word JSON, and keeping
// stored word texts in step with an edited segment text.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/remote_transcribe/text_rules.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "core/workspace/workspace_file.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::transcripts_test {
namespace {

namespace fs = std::filesystem;
using namespace brelvo::transcripts;
using namespace brelvo::models::transcripts;

// Runs the transcript helpers over tables of inputs and expected results, and the path checks over
// a real directory tree. The fixture builds a workspace, a sibling directory and links that cross
// the root in both directions, and the path tests expect the canonical target to decide. The word
// tests first align plain lists of texts, then do the same on stored segments, and finally join
// the words again to see that the edited text comes back.
class WorkspacePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "ws" / "sub");
    // A check that only compared string prefixes would take this directory for part of "ws".
    fs::create_directories(dir / "ws-other");
    // The root is made canonical because the expected paths and messages below are built from it,
    // and the temporary directory may itself be reached through a link.
    root = fs::canonical(dir / "ws");
    testkit::write_file(root / "sub" / "a.mp4", "x");
    testkit::write_file(dir / "outside.mp4", "x");
    testkit::write_file(dir / "ws-other" / "b.mp4", "x");
    fs::create_symlink(root / "sub" / "a.mp4", dir / "link-in.mp4");  // outside name, inside target
    fs::create_symlink(dir / "outside.mp4", root / "link-out.mp4");   // inside name, outside target
    // A link to a directory inside the root: "alias/a.mp4" and "sub/a.mp4" are one file, and
    // "sub/a.mp4" is the name expected back.
    fs::create_symlink(root / "sub", root / "alias");
  }
  testkit::TempDir dir;
  fs::path root;
};

TEST_F(WorkspacePathTest, AcceptsOnlyFilesWhoseCanonicalPathIsInsideTheRoot) {
  struct Case {
    fs::path media;
    const char* fault;  // empty: accepted
  } cases[] = {
      {root / "sub" / "a.mp4", ""},
      {root / "alias" / "a.mp4", ""},
      {root / "sub" / ".." / "sub" / "a.mp4", ""},
      {dir / "link-in.mp4", ""},
      {root / "link-out.mp4", "is outside workspace"},
      {dir / "outside.mp4", "is outside workspace"},
      {dir / "ws-other" / "b.mp4", "is outside workspace"},  // a sibling whose name starts with the root's
      {root / "missing.mp4", "Failed to resolve media file path: "},
  };
  for (const Case& c : cases) {
    Status st = verify_workspace_file_path(root, c.media);
    // An empty fault text marks a path that must be accepted.
    if (*c.fault == '\0') {
      EXPECT_TRUE(st) << c.media << ": " << st.error();
    } else {
      ASSERT_FALSE(st) << c.media;
      EXPECT_NE(st.error().find(c.fault), std::string::npos) << st.error();
    }
  }
  // The message names the link's target, not the link the caller passed, so it shows where the
  // file really lies.
  Status out = verify_workspace_file_path(root, root / "link-out.mp4");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "Media file " + fs::canonical(dir / "outside.mp4").string() + " is outside workspace " + root.string());
  // The media file here is valid, so the error can only come from the root, which does not exist.
  Status no_root = verify_workspace_file_path(dir / "nope", root / "sub" / "a.mp4");
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().rfind("Failed to resolve workspace root: ", 0), 0u) << no_root.error();
}

TEST_F(WorkspacePathTest, BuildsRelativePathsWithForwardSlashes) {
  EXPECT_EQ(build_workspace_relative_path(root, root / "alias" / "a.mp4").value(), "sub/a.mp4");
  EXPECT_EQ(build_workspace_relative_path(root, dir / "link-in.mp4").value(), "sub/a.mp4");
  // The root relative to itself is the empty string, not ".".
  EXPECT_EQ(build_workspace_relative_path(root, root).value(), "");
  EXPECT_FALSE(build_workspace_relative_path(root, root / "link-out.mp4"));
}

// The checked file is resolved once: the layers below read its canonical
// path and key from it, whichever name (a link, a ".." or a root given
// through a link) the caller used.
TEST_F(WorkspacePathTest, ACheckedFileCarriesItsCanonicalPathAndKey) {
  fs::create_symlink(root, dir / "root-link");
  using brelvo::workspace::WorkspaceFile;
  // The second pair reaches the same file through a linked root and a ".." that follows a link, so
  // both pairs must give equal roots, paths and keys.
  for (const auto& [given_root, media] : {std::pair{root, dir / "link-in.mp4"},
                                          std::pair{dir / "root-link", root / "alias" / ".." / "alias" / "a.mp4"}}) {
    auto file = WorkspaceFile::inside(given_root, media);
    ASSERT_TRUE(file) << media << ": " << file.error();
    EXPECT_EQ(file->root(), root);
    EXPECT_EQ(file->path(), root / "sub" / "a.mp4");
    EXPECT_EQ(file->key(), (root / "sub" / "a.mp4").string());
    // The caller's own spelling is kept beside the canonical path; a title can then still use the
    // name the user sees.
    EXPECT_EQ(file->given(), media);
    EXPECT_EQ(file->relative_path().value(), "sub/a.mp4");
  }
  // The length is passed because a C string would end at the NUL and leave a valid path. The 12
  // bytes are the 10 of "/sub/a.mp4", the NUL and the "x".
  auto nul = WorkspaceFile::inside(root, fs::path(root.native() + std::string("/sub/a.mp4\0x", 12)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "Workspace relative path cannot contain NUL characters");
}

// Letter case does not matter, and an unknown or absent extension counts as video. In "dir.mp3/x"
// the extension belongs to the directory, so the file is video too.
TEST(TranscriptHelpersTest, DetectsMediaTypeByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"a.MP3", "audio"}, {"a.wav", "audio"}, {"b.Flac", "audio"}, {"c.aiff", "audio"},   {"d.opus", "audio"},
               {"e.mov", "video"}, {"f.txt", "video"}, {"noext", "video"},  {"dir.mp3/x", "video"}};
  for (const Case& c : cases) EXPECT_EQ(detect_media_type(c.path), c.type) << c.path;
}

TEST(TranscriptHelpersTest, BuildsPlainTextFromTrimmedNonEmptySegments) {
  transcript::Transcript t;
  // Each text is trimmed and blank ones are dropped before joining, so the four texts give "a b"
  // with a single space and no gap for the blanks.
  for (const char* text : {" a ", "", "  ", "b"}) t.segments.push_back({std::nullopt, 0, 1, text, std::nullopt});
  EXPECT_EQ(build_plain_text(t), "a b");
  EXPECT_EQ(build_plain_text(transcript::Transcript{}), "");
}

TEST(TranscriptHelpersTest, RecognisesBoundaryPunctuation) {
  // After trimming, every character has to be one of the accepted marks: "，,!?" passes, "a." fails
  // on the letter, and blank text is no boundary at all.
  struct Case {
    const char* text;
    bool boundary;
  } cases[] = {{"？！", true}, {" . ", true}, {"。", true}, {"，,!?", true}, {"", false},
               {"  ", false},  {"a.", false}, {";", false}, {"…", false}};
  for (const Case& c : cases) EXPECT_EQ(is_transcript_boundary_punctuation(c.text), c.boundary) << c.text;
}

TEST(TranscriptHelpersTest, JoinsWordRowsBySpacingRules) {
  // Ids count up from 0 and the times stay 0, since only the texts matter to these joins.
  auto rows = [](std::initializer_list<const char*> words) {
    std::vector<TranscriptWordRow> out;
    std::int64_t id = 0;
    for (const char* w : words) out.push_back({id++, w, 0, 0, std::nullopt});
    return out;
  };
  // Chinese characters join without a space, a Latin word is trimmed and set off by one space from
  // its neighbours, and the closing "!" sticks to the word before it.
  EXPECT_EQ(build_transcript_text_from_word_rows(rows({"你", "好", " hello ", "world", "!"})), "你好 hello world!");
  // An empty row adds neither text nor a space, and the digit gets a space on both sides, even
  // after the full-width comma.
  EXPECT_EQ(build_transcript_text_from_word_rows(rows({"", "好", "，", "2", "个"})), "好， 2 个");
  EXPECT_EQ(build_transcript_text_from_word_rows(rows({})), "");
}

TEST(TranscriptHelpersTest, WordsJsonRefusesValuesBeyond32Bits) {
  std::vector<TranscriptWordRow> rows{{0, "a", 0, 500, 0.25}, {1, "b", 500, 900, std::nullopt}};
  EXPECT_EQ(build_transcript_words_json_from_rows(rows).value(),
            R"([{"id":0,"word":"a","startMs":0,"endMs":500,"confidence":0.25},)"
            R"({"id":1,"word":"b","startMs":500,"endMs":900,"confidence":null}])");
  // 2147483648 is one more than the largest signed 32-bit value. It must be refused with the
  // field's name, as a narrowing cast would store a negative time.
  rows[1].end_ms = 2147483648;
  auto r = build_transcript_words_json_from_rows(rows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "transcript_word.end_ms is out of i32 range: 2147483648");
}

TEST(TranscriptHelpersTest, RebuildsADocumentFromStoredSegments) {
  StoredTranscriptSegment s;
  s.speaker_id = 7;
  s.speaker_name = "Anna";
  s.start_ms = 1500;
  s.end_ms = 2001;
  s.text = "hi";
  s.words = std::vector<StoredTranscriptWord>{{0, "hi", 1500, 2001, 0.5}};
  StoredTranscriptSegment bare;
  bare.text = "x";
  const StoredTranscriptSegment list[] = {s, bare};
  const transcript::Transcript t = build_transcript_from_stored(list);
  ASSERT_EQ(t.segments.size(), 2u);
  // The document's speaker id carries the speaker's name; the numeric id 7 does not appear in it.
  EXPECT_EQ(t.segments[0].speaker_id, "Anna");
  EXPECT_EQ(t.segments[0].start, 1.5);
  // The comparison is exact: 2001 / 1000.0 rounds to the same double as the literal 2.001.
  EXPECT_EQ(t.segments[0].end, 2.001);
  EXPECT_EQ((*t.segments[0].words)[0].confidence, 0.5f);
  // A segment without speaker or words leaves both fields unset, rather than setting an empty name
  // or an empty list.
  EXPECT_FALSE(t.segments[1].speaker_id);
  EXPECT_FALSE(t.segments[1].words);
  EXPECT_EQ(t.processing_time_sec, 0u);
  // The moment itself is unknown to the test, so only its form is checked: 27 characters ending in
  // Z fit YYYY-MM-DDTHH:MM:SS.ffffffZ.
  EXPECT_EQ(t.last_updated.size(), 27u) << t.last_updated;
  EXPECT_EQ(t.last_updated.back(), 'Z');
}

TEST(TranscriptHelpersTest, LocalizesOnlyTheExactNameClash) {
  const std::string zh = localize_speaker_model_error("Speaker name already exists", "zh");
  EXPECT_NE(zh, "Speaker name already exists");
  EXPECT_FALSE(zh.empty());
  // The match is on the exact message, so one different letter case leaves the text untranslated
  // even for "zh".
  EXPECT_EQ(localize_speaker_model_error("speaker name already exists", "zh"), "speaker name already exists");
}

// The result has as many entries as there were words, whatever the edit. A word whose text is gone
// becomes an empty string in its place, so that ids and times stay attached to the right entry.
TEST(SyncStoredWordsTest, WordsFollowAnEditedText) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* text;
    // For example, "有二十三个" edited to "有23个" leaves 有 and 个 as they were and has three words for
    // "23": the middle one takes it and the other two become empty. An inserted word joins a
    // neighbour, as in "hello big". When no old word has any character there is nothing to attach
    // new text to, so "zz" is not placed.
    std::vector<std::string> expected;
  } cases[] = {
      {"unchanged Chinese", {"你", "好"}, "你好", {"你", "好"}},
      {"unchanged English", {"hello", "world"}, "hello world", {"hello", "world"}},
      {"replaced character", {"你", "好", "吗"}, "你坏吗", {"你", "坏", "吗"}},
      {"replaced characters of one word each", {"我", "们", "今", "天"}, "我们明日", {"我", "们", "明", "日"}},
      {"every character of another form", {"們", "說", "話"}, "们说话", {"们", "说", "话"}},
      {"numerals written as digits", {"有", "二", "十", "三", "个"}, "有23个", {"有", "", "23", "", "个"}},
      {"a Latin word for two characters", {"用", "酷", "打", "跑"}, "用CUDA跑", {"用", "CUDA", "", "跑"}},
      {"kana replaced", {"が", "く", "せ", "い"}, "ガクせい", {"ガ", "ク", "せ", "い"}},
      {"Thai vowel replaced", {"ด", "ี", "ค"}, "ดิค", {"ด", "ิ", "ค"}},
      {"Lao letters replaced", {"ສ", "ະ", "ບ", "າ"}, "ສະປາ", {"ສ", "ະ", "ປ", "າ"}},
      {"Lao letters for two", {"ສ", "ບ", "າ", "ຍ"}, "ສປີຍ", {"ສ", "ປ", "ີ", "ຍ"}},
      {"pieces of one Latin word keep their cut", {"hel", "lo"}, "hallo", {"hal", "lo"}},
      {"a unit written as a symbol", {"跑", "了", "五", "米", "远"}, "跑了5m远", {"跑", "了", "5m", "", "远"}},
      {"inserted word", {"hello", "world"}, "hello big world", {"hello big", "world"}},
      {"inserted after a comma", {"hello", "world"}, "hello, big world", {"hello,", "big world"}},
      {"inserted after a comma beside a filler", {"嗯", "去"}, "嗯，早上去", {"嗯，", "早上去"}},
      {"a comma inserted stays with the word before", {"嗯", "去"}, "嗯，去", {"嗯，", "去"}},
      {"deleted word", {"a", "b", "c"}, "a c", {"a", "", "c"}},
      {"prefix added", {"b"}, "ab", {"ab"}},
      {"all removed", {"x", "y"}, "", {"", ""}},
      {"no characters", {"", ""}, "zz", {"", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(align_word_texts(c.words, c.text), c.expected) << c.name;
  }
}

// The remote services' Chinese rules write units as symbols in the text
// (五米 becomes 5m) and leave character words as they are: read back, the
// number and its unit stay one word, and the word before keeps its own.
TEST(SyncStoredWordsTest, RemoteChineseRulesOverCharacterWords) {
  transcript::Segment seg;
  seg.text = "我们跑了五米远";
  std::vector<transcript::WordTimestamp> words;
  double t = 0;
  for (const char* w : {"我", "们", "跑", "了", "五", "米", "远"}) {
    words.push_back({w, t, t + 0.1, 0.9f});
    t += 0.1;
  }
  seg.words = words;
  const auto out = remote_transcript_format::apply_chinese_rules({seg}, false);
  ASSERT_EQ(out.size(), 1u);
  StoredTranscriptSegment stored;
  stored.text = out[0].text;
  stored.words.emplace();
  std::int32_t id = 0;
  // The words get fresh ids and zero times, because only their texts are compared below.
  for (const auto& w : *out[0].words) stored.words->push_back({id++, w.word, 0, 0, std::nullopt});
  // Checked before the sync, so that a change in the remote rules shows up here and not as a wrong
  // alignment.
  ASSERT_EQ(stored.text, "我们跑了5m远");
  // The text now says 5m while the words still say 五 and 米: the first of the two takes "5m" and
  // the second is emptied.
  sync_stored_words(stored);
  std::vector<std::string> texts;
  for (const auto& w : *stored.words) texts.push_back(w.word);
  EXPECT_EQ(texts, (std::vector<std::string>{"我", "们", "跑", "了", "5m", "", "远"}));
}

TEST(SyncStoredWordsTest, KeepsIdsTimesAndConfidence) {
  StoredTranscriptSegment s;
  s.text = "hello big world";
  // The ids start at 4 so that a renumbering from 0 would be noticed.
  s.words = std::vector<StoredTranscriptWord>{{4, "hello", 0, 10, 0.5}, {5, "world", 10, 20, std::nullopt}};
  sync_stored_words(s);
  ASSERT_EQ(s.words->size(), 2u);
  EXPECT_EQ((*s.words)[0].word, "hello big");
  EXPECT_EQ((*s.words)[0].id, 4);
  EXPECT_EQ((*s.words)[0].confidence, 0.5);
  EXPECT_EQ((*s.words)[1].start_ms, 10);
  // An entry may now hold two words; "hello big" and "world" must still join to the edited
  // sentence with single spaces.
  std::vector<TranscriptWordRow> rows;
  for (const auto& w : *s.words) rows.push_back({w.id, w.word, w.start_ms, w.end_ms, w.confidence});
  EXPECT_EQ(build_transcript_text_from_word_rows(rows), s.text);  // a rebuild keeps the edit
}

}  // namespace
}  // namespace brelvo::transcripts_test
