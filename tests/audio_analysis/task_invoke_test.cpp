// The "speaker_emotion_recognition" task through brelvo-invoke with only real
// parts: the application's helper client, the helper program beside the
// harness and model files written by the test into the models folder, on an
// espeak-ng recording with a tone burst indexed in a workspace. The task
// stores the sound events (speech left out) and an emotion on every voice
// segment; a file not in the index and a missing model end with their texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "analysis_fixture.hpp"
#include "common/process.hpp"
#include "core/transcripts/store_fixture.hpp"
#include "models/media_files/media_files.hpp"
#include "models/vads/vads.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"

namespace {
namespace fs = std::filesystem;
namespace tt = brelvo::transcripts_test;
using namespace brelvo;

class EmotionTaskInvoke : public tt::StoreTest {
 protected:
  void SetUp() override {
    tt::StoreTest::SetUp();
    fs::create_directories(models_dir);
    ASSERT_TRUE(analysis_test::tagger_model({}, {{0, 9.0f}, {137, 8.0f}}, -9.0f).write(models_dir / "ced-base.gguf"));
    ASSERT_TRUE(analysis_test::emotion_model(2).write(models_dir / "wav2vec2-base-superb-er.gguf"));  // "ang"
    const auto pcm = analysis_test::speech_with_tone(dir.path());
    ASSERT_GT(pcm.size(), 32000u);
    clip = root / "talk.wav";
    analysis_test::write_wav16(clip, pcm);
    content_exec(fmt::format(
        "INSERT INTO media_files (project_space_id, file_path, file_name, media_type) VALUES ({}, '{}', 'talk.wav', "
        "'audio')",
        workspace_id, clip.string()));
    media_id = std::stoll(content_scalar("SELECT id FROM media_files"));
    ASSERT_TRUE(models::media_files::replace_media_metadata(
        *content, {{"relative_path", "talk.wav"}, {"derived_audio_path", clip.string()}, {"index_status", "completed"}},
        media_id, 1700000000));
    const std::vector<transcript::VadSegment> spans = {{0.5, 1.2}, {1.3, 2.0}};
    ASSERT_TRUE(models::vads::replace_video_vads(*content, media_id, std::nullopt, spans, 1700000000));
  }

  // The task on `relative` (of `media`, the recording when none), with the
  // helper's temporary folder in `temp` when one is given.
  std::vector<std::string> run(const std::string& relative, const fs::path& media = {}, const fs::path& temp = {}) {
    const std::string requests =
        fmt::format(
            R"({{"cmd":"enqueue_speaker_emotion_recognition_task","args":{{"workspaceId":{},"mediaFilePath":"{}","relativePath":"{}"}}}})"
            "\n",
            workspace_id, (media.empty() ? clip : media).string(), relative) +
        R"({"wait":{"taskId":"1","status":["completed","failed"]}})"
        "\n"
        R"({"cmd":"list_task_executions"})"
        "\n";
    std::vector<std::pair<std::string, std::string>> env{{"BRELVO_MODEL_DIR", models_dir.string()}};
    if (!temp.empty()) env.emplace_back("TMPDIR", temp.string());
    auto r = testkit::run_brelvo_invoke(dir / "app", requests, env);
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
    return r->lines;
  }

  fs::path models_dir = dir / "models";
  fs::path clip;
  std::int64_t media_id = 0;
};

TEST_F(EmotionTaskInvoke, TheTaskStoresSoundEventsAndTheEmotionOfEveryVoiceSegment) {
  auto lines = run("talk.wav");
  ASSERT_FALSE(lines.empty());
  std::string completed;
  std::vector<std::string> progress;
  for (const auto& l : lines) {
    if (l.find(R"("task-execution-completed")") != std::string::npos) completed = l;
    if (l.find(R"("task-execution-updated")") != std::string::npos && l.find(R"("running")") != std::string::npos) {
      progress.push_back(l);
    }
  }
  ASSERT_FALSE(completed.empty()) << lines.back();
  EXPECT_NE(completed.find(R"("taskType":"speaker_emotion_recognition")"), std::string::npos) << completed;
  EXPECT_NE(lines.back().find(R"(\"soundEventCount\":1)"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find(R"(\"updatedCount\":2)"), std::string::npos) << lines.back();
  // Speech is never stored; Music is, over the whole recording.
  EXPECT_EQ(content_column("SELECT event_id || ' ' || label || ' ' || start_time FROM soundevents"),
            (std::vector<std::string>{"/m/04rlf Music 0.0"}));
  EXPECT_EQ(content_column("SELECT emotion FROM vads ORDER BY segment_index"),
            (std::vector<std::string>{"ang", "ang"}));
  EXPECT_GT(std::stod(content_scalar("SELECT MIN(emotion_confidence) FROM vads")), 0.99);
  // Sound events first, as the first half of the task.
  ASSERT_FALSE(progress.empty());
  EXPECT_NE(progress.front().find(R"("progress":0.025)"), std::string::npos) << progress.front();
  EXPECT_NE(progress.back().find(R"("progress":1.0)"), std::string::npos) << progress.back();
}

TEST_F(EmotionTaskInvoke, AFileNotInTheIndexEndsWithItsText) {
  auto lines = run("other.wav");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Index this media before recognizing speaker emotions."), std::string::npos)
      << lines.back();
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM soundevents"), "0");
}

TEST_F(EmotionTaskInvoke, ADerivedAudioPathOutsideTheWorkspaceNeverReachesTheHelper) {
  const fs::path outside = dir / "outside.wav";
  fs::copy_file(clip, outside);
  ASSERT_TRUE(models::media_files::replace_media_metadata(
      *content, {{"relative_path", "talk.wav"}, {"derived_audio_path", outside.string()}, {"index_status", "completed"}},
      media_id, 1700000000));
  auto lines = run("talk.wav");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("The derived audio of talk.wav lies outside its workspace"), std::string::npos)
      << lines.back();
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM soundevents"), "0");
}

TEST_F(EmotionTaskInvoke, AMissingEmotionModelFailsAfterTheSoundEventsAreStored) {
  fs::remove(models_dir / "wav2vec2-base-superb-er.gguf");
  auto lines = run("talk.wav");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Emotion recognition model was not found. Download wav2vec2-base-superb-er.gguf first."),
            std::string::npos)
      << lines.back();
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM soundevents"), "1");
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM vads WHERE emotion IS NOT NULL"), "0");
}

// A file the index gave no extract (an MP3, AAC or a video's sound, as a
// transcription leaves it): the helper reads its audio decoded to WAV, and
// the decoded copy is gone afterwards.
class EncodedFileAnalysis : public EmotionTaskInvoke, public ::testing::WithParamInterface<const char*> {};

TEST_P(EncodedFileAnalysis, ReadsTheDecodedAudioOfAFileWithoutAnExtract) {
  const std::string name = std::string("talk.") + GetParam();
  const fs::path encoded = root / name;
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-v", "error", "-y"};
  const bool video = encoded.extension() == ".mp4";
  if (video) argv.insert(argv.end(), {"-f", "lavfi", "-i", "color=c=black:s=64x64:r=10"});
  argv.insert(argv.end(), {"-i", clip.string(), "-shortest"});
  if (video) argv.insert(argv.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
  argv.push_back(encoded.string());
  auto made = process::run_capture(argv);
  ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_text : made.error());
  content_exec(fmt::format("UPDATE media_files SET file_path = '{}', file_name = '{}'", encoded.string(), name));
  content_exec("DELETE FROM media_file_metadata");
  ASSERT_TRUE(models::media_files::replace_media_metadata(
      *content, {{"relative_path", name}, {"index_status", "lightweight_completed"}}, media_id, 1700000000));
  const fs::path temp = dir / "tmp";
  fs::create_directories(temp);
  const auto lines = run(name, encoded, temp);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(R"("status":"completed")"), std::string::npos) << lines.back();
  EXPECT_EQ(content_column("SELECT event_id || ' ' || label FROM soundevents"),
            (std::vector<std::string>{"/m/04rlf Music"}));
  EXPECT_EQ(content_column("SELECT emotion FROM vads ORDER BY segment_index"),
            (std::vector<std::string>{"ang", "ang"}));
  EXPECT_TRUE(fs::is_empty(temp));
}

INSTANTIATE_TEST_SUITE_P(Formats, EncodedFileAnalysis, ::testing::Values("mp3", "m4a", "mp4"));

}  // namespace
