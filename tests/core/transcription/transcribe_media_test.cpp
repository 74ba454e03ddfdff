// `transcribe_media_file` end to end through brelvo-invoke: espeak-ng speech
// in an ffmpeg-made MP4, the real worker (brelvo-invoke started again as
// "orvikasr-worker") with the engine's synthetic Qwen3-ASR, FireRed VAD and
// wav2vec2 files, and the harness's fixed speaker and text-encoder parts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/transcripts/store_fixture.hpp"
#include "models/speakers/speakers.hpp"
#include "models/transcripts/stored_transcript.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"
#include "transcription_fixture.hpp"

namespace {
namespace fs = std::filesystem;
namespace tt = brelvo::transcripts_test;
using brelvo::models::transcripts::StoredTranscriptRecord;

// Drives the invoke program one process per request and checks both the lines it prints and the
// rows it leaves in the databases. A case makes a clip, inserts its media row where the command
// needs one, and sends JSON commands; the last line printed is the reply, with events before it.
// State lives in the app directory and not in a process, so a search run can read what an earlier
// transcription run stored.
class TranscribeMedia : public tt::StoreTest {
 protected:
  void SetUp() override {
    tt::StoreTest::SetUp();
    transcription_test::lay_out_models(models_dir);
    env = {{"BRELVO_MODEL_DIR", models_dir.string()},
           {"ZEBONE_FIRERED_VAD_MODEL_PATH", transcription_test::vad_model().string()},
           {"BRELVO_INVOKE_ANALYSIS", "deterministic"}};
  }

  fs::path make_clip(const std::string& name) {
    const fs::path clip = root / name;
    transcription_test::make_clip(clip, dir.path());
    return clip;
  }

  // Writes the media row straight into the content database. It has to come before `transcribe`: a
  // clip without the row is refused.
  void register_media(const fs::path& clip) {
    content_exec(transcription_test::media_row_sql(workspace_id, clip, "video"));
  }

  // Returns no lines when the program can't be started, so callers check for empty before they
  // take `back()`. A non-zero exit fails the test but still hands over the lines. `last_stderr` is
  // replaced at each completed run, so read it before the next one.
  std::vector<std::string> run(const std::string& request) {
    auto r = brelvo::testkit::run_brelvo_invoke(dir / "app", request + "\n", env);
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
    last_stderr = r->stderr_text;
    return r->lines;
  }

  // The path goes into the JSON unescaped, so a clip name must hold no quote or backslash. The
  // doubled braces are fmt's way to write single ones.
  std::string transcribe(const fs::path& clip) {
    return fmt::format(R"({{"cmd":"transcribe_media_file","args":{{"workspaceId":{},"mediaFilePath":"{}"}}}})",
                       workspace_id, clip.string());
  }

  // Built from the base class's `dir`, which is constructed before this member.
  fs::path models_dir = dir / "models";
  std::vector<std::pair<std::string, std::string>> env;
  std::string last_stderr;
};

TEST_F(TranscribeMedia, StoresTheTranscriptWithWordsAndSpeakers) {
  const fs::path clip = make_clip("clip.mp4");
  register_media(clip);
  auto lines = run(transcribe(clip));
  ASSERT_FALSE(lines.empty());
  bool progress = false;
  for (const auto& l : lines) progress = progress || l.find(R"("event":"transcription-progress")") != std::string::npos;
  EXPECT_TRUE(progress);
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(lines.back().rfind(R"({"ok":)", 0), 0u) << lines.back() << "\n" << last_stderr;
  auto record = tt::ok_value<StoredTranscriptRecord>(lines.back());
  ASSERT_FALSE(record.segments.empty());
  for (const auto& s : record.segments) {
    EXPECT_EQ(s.speaker_name, std::optional<std::string>("speaker-1"));
    ASSERT_TRUE(s.words && !s.words->empty()) << s.text;
    // Only the order is checked: the segment starts no later than its first word, and that word
    // starts no later than the last one ends.
    EXPECT_LE(s.start_ms, s.words->front().start_ms);
    EXPECT_LE(s.words->front().start_ms, s.words->back().end_ms);
  }
  ASSERT_EQ(record.speakers.size(), 1u);
  EXPECT_EQ(record.speakers[0].display_name, "speaker-1");
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM transcripts"), "1");
  // The worker found the speech itself: the stored VAD rows are its spans.
  EXPECT_NE(content_scalar("SELECT COUNT(*) FROM vads"), "0");
  EXPECT_EQ(vector_scalar("SELECT COUNT(*) FROM subtitle_embeddings"), std::to_string(record.segments.size()));

  // The stored vectors answer a search by meaning.
  auto search = run(fmt::format(
      R"({{"cmd":"search_subtitle_segments_by_embedding","args":{{"workspaceId":{},"mediaFilePath":"{}","query":"{}","limit":5}}}})",
      workspace_id, clip.string(), record.segments[0].text));
  ASSERT_FALSE(search.empty());
  auto hits = tt::ok_value<std::vector<brelvo::models::transcripts::SubtitleSemanticSearchResult>>(search.back());
  ASSERT_FALSE(hits.empty()) << search.back();
  EXPECT_EQ(hits[0].segment_id, record.segments[0].id);
  // The query is the first segment's own text, so both vectors should match and the distance be
  // near 0; the tolerance leaves room for float rounding.
  EXPECT_NEAR(hits[0].distance, 0.0f, 1e-4);
}

TEST_F(TranscribeMedia, RefusesAFileThatWasNeverIndexed) {
  const fs::path clip = make_clip("raw.mp4");
  auto lines = run(transcribe(clip));
  ASSERT_FALSE(lines.empty());
  // The refusal comes as an error reply while the process still exits with 0, which `run` expects.
  EXPECT_EQ(lines.back(),
            R"({"error":"Index this media before running transcription so persisted voice activity can be reused."})");
  EXPECT_EQ(last_stderr.find("normalized input"), std::string::npos);  // before ffmpeg
}

TEST_F(TranscribeMedia, SubtitleSearchEdges) {
  const fs::path clip = make_clip("quiet.mp4");
  auto search = [&](const std::string& query, int limit) {
    auto lines = run(fmt::format(
        R"({{"cmd":"search_subtitle_segments_by_embedding","args":{{"workspaceId":{},"mediaFilePath":"{}","query":"{}","limit":{}}}}})",
        workspace_id, clip.string(), query, limit));
    // With no output this gives an empty string, so the comparisons below fail instead of `back()`
    // being called on an empty vector.
    return lines.empty() ? std::string() : lines.back();
  };
  EXPECT_EQ(search("hello", 0), R"({"ok":[]})");
  EXPECT_EQ(search("hello", 51), R"({"ok":[]})");
  EXPECT_EQ(search("   ", 5), R"({"ok":[]})");
  EXPECT_EQ(search("hello", 5), R"({"ok":[]})");  // no transcript yet
  auto lines = run(R"({"cmd":"vectorize_subtitle_texts","args":{"subtitleTexts":[]}})");
  // Guards the indexing below: two events, then the reply.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Starting subtitle vectorization for 0 subtitle passages"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("level":"error")"), std::string::npos);
  EXPECT_EQ(lines.back().rfind(R"({"error":)", 0), 0u);
}

}  // namespace
