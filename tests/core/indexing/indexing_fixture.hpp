// Shared pieces of the indexing tests: media made by ffmpeg and espeak-ng, a
// workspace folder with its two databases, a recording progress sink, and
// fakes of the analysis parts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/indexing/analysis/analyzers.hpp"
#include "core/indexing/analysis/emotions.hpp"
#include "core/indexing/analysis/face_models.hpp"
#include "core/indexing/analysis/scene_vectors.hpp"
#include "core/indexing/analysis/sound_events.hpp"
#include "core/indexing/analysis/video_understanding.hpp"
#include "core/indexing/analysis/voice_activity.hpp"
#include "core/indexing/progress_event.hpp"
#include "core/workspace/workspace_file.hpp"
#include "models/db/pool.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::indexing::test {

// `media` checked as a file of the folder `root`, as a command would (fails
// the test when it is not one).
inline brelvo::workspace::WorkspaceFile checked(const std::filesystem::path& root,
                                                  const std::filesystem::path& media) {
  auto file = brelvo::workspace::WorkspaceFile::inside(root, media);
  EXPECT_TRUE(file) << media << ": " << file.error();
  return std::move(file).value();
}

// ffmpeg on PATH (the tests run it as the application would run its own).
std::filesystem::path ffmpeg_path();

// Runs ffmpeg with `args` after "-y -loglevel error"; false (and a test
// failure) when it does not succeed.
bool run_ffmpeg(const std::vector<std::string>& args);
// A `seconds` long 64x48 test pattern with a 440 Hz tone.
bool make_video(const std::filesystem::path& out, double seconds = 1.0);
// Test pictures and no audio stream.
bool make_silent_video(const std::filesystem::path& out, double seconds = 1.0);
// A `seconds` long 440 Hz sine at 16 kHz.
bool make_sine(const std::filesystem::path& out, double seconds);
// Speech by espeak-ng.
bool make_speech(const std::filesystem::path& out, const std::string& text);

// A canonical workspace folder with its content and vector databases open.
class Workspace {
 public:
  Workspace();
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path content_path() const;
  std::filesystem::path vector_path() const;
  const db::Pool& content() const { return *content_; }
  const db::Pool& vectors() const { return *vectors_; }
  // The stored metadata of the media file.
  std::map<std::string, std::string> metadata(std::int64_t media_id) const;
  std::int64_t count(const db::Pool& pool, const std::string& sql) const;
  void close();

  static constexpr std::int64_t kId = 1;
  static constexpr const char* kName = "Demo";

 private:
  testkit::TempDir tmp_;
  std::filesystem::path root_;
  std::optional<db::Pool> content_;
  std::optional<db::Pool> vectors_;
};

class RecordingSink final : public IndexProgressSink {
 public:
  Status report(const IndexProgressEvent& event) override;
  std::vector<IndexProgressEvent> events() const;
  std::vector<std::int32_t> completed_steps(std::string_view phase = kPhaseFileProgress) const;
  // Answers `fail_text` from the report numbered `fail_at` (1-based) on.
  std::optional<std::size_t> fail_at;
  std::string fail_text = "__task_execution_aborted__";

 private:
  mutable std::mutex mu_;
  std::vector<IndexProgressEvent> events_;
};

class FakeVad final : public analysis::VoiceActivityDetector {
 public:
  Result<std::vector<transcript::VadSegment>> detect_vad_segments_from_wav(const std::filesystem::path& wav) override;
  std::vector<transcript::VadSegment> spans = {{0.1, 0.4}, {0.5, 0.9}};
  std::vector<std::filesystem::path> seen;
};

// Two shots, one 2048-float key frame each; reports every stage.
class FakeSceneVectorizer final : public analysis::SceneVectorizer {
 public:
  Result<analysis::SceneVectorResult> video_to_vec_with_vads_and_progress(
      const analysis::SceneVectorRequest& request, const analysis::VideoVectorProgressFn& progress) override;
  std::optional<analysis::MissingModel> missing_model(std::string_view) override { return missing; }
  std::optional<std::string> fail;
  std::optional<analysis::MissingModel> missing;
  std::size_t representative = 2;
  std::optional<analysis::SceneVectorRequest> last;
};

class FakeSoundEvents final : public analysis::SoundEventAnalyzer {
 public:
  Status validate_options(const analysis::SoundEventOptions&) override { return ok_status(); }
  Result<std::filesystem::path> find_soundevents_model() override { return std::filesystem::path("/models/se.gguf"); }
  Result<analysis::WavWindows> wav_duration_and_windows(const std::filesystem::path&,
                                                        const analysis::SoundEventOptions&) override {
    return analysis::WavWindows{1.0, 1};
  }
  Result<std::vector<soundevents_to_vec::SoundEvent>> recognize(const AppContext&, const std::filesystem::path&,
                                                                const analysis::SoundEventOptions&,
                                                                const std::filesystem::path&) override;
};

class FakeEmotions final : public analysis::EmotionAnalyzer {
 public:
  Result<std::filesystem::path> find_emotion_model() override { return std::filesystem::path("/models/emo.gguf"); }
  std::optional<analysis::MissingModel> missing_model() override { return missing; }
  std::optional<analysis::MissingModel> missing;
  Status validate_audio(const std::filesystem::path&) override { return ok_status(); }
  Status validate_vad(const models::vads::StoredVadRecord&) override { return ok_status(); }
  Result<std::vector<models::vads::StoredVadRecord>> recognize(const AppContext&, const std::filesystem::path&,
                                                               std::span<const models::vads::StoredVadRecord> vads,
                                                               const std::filesystem::path&) override;
};

class FakeUnderstanding final : public analysis::VideoUnderstander {
 public:
  Result<FileVideoUnderstanding> comprehend_file_video_frames_with_progress(
      std::span<const std::filesystem::path> frames, const std::function<void(std::uint32_t)>& progress) override;
  std::optional<analysis::MissingModel> missing_model() override { return missing; }
  std::vector<std::filesystem::path> frames_seen;
  std::optional<analysis::MissingModel> missing;
};

}  // namespace brelvo::indexing::test
