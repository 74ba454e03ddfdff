// A file transcribed again keeps the transcript it has until the new one is
// stored: a run that fails (here the speech model is not where the model
// search looks) leaves the transcript, its marks, its pauses and its vectors
// exactly as they were, read back through the page's commands.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/transcripts/persistence.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "store_fixture.hpp"
#include "models/db/database.hpp"
#include "models/db/vec_db.hpp"
#include "testkit/shared_media.hpp"

namespace brelvo::transcripts_test {
namespace {

namespace fs = std::filesystem;

class Retranscription : public StoreTest {
 protected:
  std::string cmd(const std::string& name, const std::string& extra = "") const {
    return fmt::format(R"({{"cmd":"{}","args":{{"workspaceId":{},"mediaFilePath":"{}"{}}}}})", name, workspace_id,
                       media.string(), extra) +
           "\n";
  }
  // The answers among the lines (events left out).
  static std::vector<std::string> answers(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.starts_with(R"({"ok")") || l.starts_with(R"({"error")") || l.starts_with(R"({"waited")")) out.push_back(l);
    }
    return out;
  }
  fs::path media;
};

TEST_F(Retranscription, AFailedRunLeavesTheStoredTranscriptExactlyAsItWas) {
  media = root / "talk.wav";
  ASSERT_TRUE(testkit::copy_shared_media({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "3"},
                                         media));
  TestEmbedder embedder;
  transcripts::PersistOptions options;
  options.embedder = &embedder;
  ASSERT_TRUE(transcripts::persist_transcript(
      *content, *vectors, workspace_id, checked(media),
      transcript_of({segment(0.5, 1.2, "hello there"), segment(1.6, 2.8, "general kenobi")}), "en", options));
  const std::string first = content_scalar("SELECT id FROM transcript_segments WHERE segment_index = 0");
  const std::string second = content_scalar("SELECT id FROM transcript_segments WHERE segment_index = 1");
  const std::string word = content_scalar(
      "SELECT json_extract(words_json, '$[0].id') FROM transcript_segments WHERE segment_index = 1");
  content->close();
  vectors->close();

  // The user's edits, as the page makes them.
  const auto edits = answers(invoke(
      cmd("mark_transcript_text_ranges_deleted",
          fmt::format(R"(,"ranges":[{{"segmentId":{},"startOffset":6,"endOffset":11,"text":"there"}}])", first)) +
      cmd("mark_transcript_text_ranges_highlighted",
          fmt::format(R"(,"ranges":[{{"segmentId":{},"startOffset":0,"endOffset":7,"text":"general"}}])", second)) +
      cmd("mark_transcript_gaps_deleted",
          fmt::format(R"(,"gapKeys":["start-{0}","{0}-{1}","{1}:{2}"])", first, second, word))));
  ASSERT_EQ(edits.size(), 3u);
  for (const auto& e : edits) ASSERT_TRUE(e.starts_with(R"({"ok")")) << e;

  const std::string reads = cmd("get_media_transcript") + cmd("get_transcript_deleted_gap_keys");
  const auto lines = invoke(reads +
                            cmd("enqueue_local_transcription_task",
                                R"(,"replaceExisting":true,"runPostTranscriptionAudioAnalysis":false)") +
                            R"({"wait":{"taskId":"1","status":["completed","failed","aborted","paused"]}})" "\n" +
                            reads);
  const auto a = answers(lines);
  ASSERT_EQ(a.size(), 6u);
  ASSERT_NE(a[0].find("hello there"), std::string::npos) << a[0];
  EXPECT_EQ(a[2], R"({"ok":"1"})");
  EXPECT_EQ(a[3], R"({"waited":"1","status":"failed"})");
  EXPECT_EQ(a[4], a[0]);
  EXPECT_EQ(a[5], a[1]);
  bool told = false;
  for (const std::string& l : lines) told = told || l.find(R"("event":"task-execution-failed")") != std::string::npos;
  EXPECT_TRUE(told);

  auto v = vec_db::open_vector_database(vector_db);
  ASSERT_TRUE(v) << v.error();
  vectors = std::move(*v);
  EXPECT_EQ(vector_scalar("SELECT COUNT(*) FROM subtitle_embeddings"), "2");
}

// Speakers the user set stay with the text they were set on when the file
// is transcribed again: on a repeat of the same segments, on segments cut
// anew, and against a speaker recognition run that is part of the new
// transcription; a speaker a run found only fills a segment left without.
TEST_F(Retranscription, SpeakersSetByHandStayWithTheirText) {
  media = root / "talk.wav";
  ASSERT_TRUE(testkit::copy_shared_media({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "3"},
                                         media));
  struct Case {
    const char* what;
    std::vector<transcript::Segment> again;
    std::vector<std::string> speakers;  // of the new segments, in order ("-" for none)
  };
  const std::vector<Case> cases = {
      {"the same segments",
       {segment(0.5, 1.2, "hello there"), segment(1.6, 2.8, "general kenobi")},
       {"Anna", "-"}},
      {"cut anew",
       {segment(0.5, 0.8, "hello"), segment(0.8, 1.2, "there"), segment(1.6, 2.8, "general kenobi")},
       {"Anna", "Anna", "-"}},
      {"with a recognition run",
       {segment(0.5, 1.2, "hello there", "speaker-1"), segment(1.6, 2.8, "general kenobi", "speaker-1")},
       {"Anna", "speaker-1"}},
      {"with other words",
       {segment(0.5, 1.2, "yellow chair"), segment(1.6, 2.8, "general kenobi")},
       {"-", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    content_exec("DELETE FROM transcripts");
    ASSERT_TRUE(transcripts::persist_transcript(
        *content, *vectors, workspace_id, checked(media),
        transcript_of({segment(0.5, 1.2, "hello there", "speaker-2"), segment(1.6, 2.8, "general kenobi")}), "en"));
    const std::string first = content_scalar("SELECT id FROM transcript_segments WHERE segment_index = 0");
    content->close();
    vectors->close();
    const auto set = answers(invoke(cmd("assign_transcript_segment_speaker",
                                        fmt::format(R"(,"segmentId":{},"speakerName":"Anna")", first))));
    ASSERT_EQ(set.size(), 1u);
    ASSERT_TRUE(set[0].starts_with(R"({"ok")")) << set[0];
    auto reopened = db::open_content_database(content_db);
    ASSERT_TRUE(reopened) << reopened.error();
    content = std::move(*reopened);
    auto v = vec_db::open_vector_database(vector_db);
    ASSERT_TRUE(v) << v.error();
    vectors = std::move(*v);

    // Stored twice, as a run that stores and then labels its speakers does.
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_TRUE(transcripts::persist_transcript(*content, *vectors, workspace_id, checked(media),
                                                              transcript_of(c.again), "en"));
    }
    EXPECT_EQ(content_column("SELECT ifnull(s.display_name, '-') FROM transcript_segments ts LEFT JOIN speakers s "
                             "ON s.id = ts.speaker_id ORDER BY ts.segment_index"),
              c.speakers);
  }
}

}  // namespace
}  // namespace brelvo::transcripts_test
