/*
 * Turns the synthetic model set and generated speech into what a transcription run reads: a model
 * directory, an encoded clip and the database row for that clip. The directory and clip helpers
 * check steps with fatal gtest assertions, which return from the helper only, so the calling test
 * goes on unless it looks for a failure itself. A clip has to be made before its row, because the
 * row holds the resolved path of an existing file. The sink stands apart: it gathers events under
 * a mutex and hands them out as a copy.
 */
#include "transcription_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/process.hpp"
#include "testkit/testkit.hpp"
#include "worker_fixture.hpp"

namespace transcription_test {
namespace fs = std::filesystem;

void RecordingSink::emit_json(std::string_view event, std::string_view payload) {
  std::lock_guard lk(mu_);
  events_.emplace_back(std::string(event), std::string(payload));
}

std::vector<std::pair<std::string, std::string>> RecordingSink::snapshot() const {
  std::lock_guard lk(mu_);
  return events_;
}

void lay_out_models(const fs::path& dir) {
  const auto& m = worker_test::models();
  ASSERT_FALSE(m.asr.empty());
  fs::create_directories(dir);
  // Without an overwrite option copy_file throws when the target exists, so a directory can be
  // laid out only once.
  fs::copy_file(m.asr, dir / "qwen3-asr-0.6b-q8_0.gguf");
  fs::copy_file(m.alignment, dir / m.alignment.filename());
  // The files of the optional stages, whose parts the harness's fixed
  // encoder and analysis stand in for: their presence lets the stages run.
  for (const char* name : {"multilingual-e5-small-q8_0.gguf", "ced-base.gguf", "wav2vec2-base-superb-er.gguf",
                           "wespeaker-resnet34-voxceleb.gguf"}) {
    brelvo::testkit::write_file(dir / name, "stand-in model file");
  }
}

fs::path vad_model() { return worker_test::models().vad; }

void make_clip(const fs::path& clip, const fs::path& work, double gap_s) {
  auto speech = worker_test::speech_parts({"hello world", "good morning"}, gap_s, work);
  ASSERT_FALSE(speech.samples.empty()) << "espeak-ng failed";
  // The clip's extension stays in the name (talk.mp4 gives talk.mp4.wav), so clips differing only
  // in extension can share `work`.
  const fs::path wav = work / (clip.filename().string() + ".wav");
  ASSERT_TRUE(worker_test::write_wav(wav, speech.samples));
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-v", "error", "-y"};
  if (clip.extension() == ".mp4") {
    for (const char* a : {"-f", "lavfi", "-i", "color=c=black:s=64x64:r=10"}) argv.emplace_back(a);
  }
  // The colour source of an .mp4 has no end of its own; -shortest stops the output where the
  // speech ends.
  for (const std::string& a : {std::string("-i"), wav.string(), std::string("-shortest")}) argv.push_back(a);
  if (clip.extension() == ".mp4") {
    for (const char* a : {"-c:v", "libx264"}) argv.emplace_back(a);
  }
  for (const std::string& a : {std::string("-c:a"), std::string("aac"), clip.string()}) argv.push_back(a);
  auto out = brelvo::process::run_capture(argv);
  ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error());
}

std::string media_row_sql(int workspace_id, const fs::path& clip, const std::string& media_type) {
  return fmt::format(
      "INSERT INTO media_files (project_space_id, file_path, file_name, media_type) VALUES ({}, '{}', '{}', '{}')",
      workspace_id, fs::canonical(clip).string(), clip.filename().string(), media_type);
}

}  // namespace transcription_test
