// Shared pieces of the transcription suites: an event sink that keeps what
// it is sent, the synthetic models laid out as the model search expects
// them, and espeak-ng clips registered as indexed media of the workspace.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/app_context.hpp"

namespace transcription_test {

class RecordingSink final : public brelvo::EventSink {
 public:
  void emit_json(std::string_view event, std::string_view payload) override;
  std::vector<std::pair<std::string, std::string>> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// The synthetic recogniser under the default model's file name and the
// alignment model, copied into `dir` (a model search root), beside files
// named as the optional stages' models (for the harness's fixed parts).
void lay_out_models(const std::filesystem::path& dir);
// The FireRed VAD model file of the synthetic set.
std::filesystem::path vad_model();

// "hello world" and "good morning" spoken with `gap_s` of silence around
// them, encoded by ffmpeg into `clip` (AAC; with a black picture when the
// extension is .mp4). `work` takes the intermediate files.
void make_clip(const std::filesystem::path& clip, const std::filesystem::path& work, double gap_s = 1.0);

// The media_files row that marks the file indexed in the workspace.
std::string media_row_sql(int workspace_id, const std::filesystem::path& clip, const std::string& media_type);

}  // namespace transcription_test
