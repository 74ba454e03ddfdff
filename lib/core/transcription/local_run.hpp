// A local transcription of one media file of a workspace: the file is checked
// against the workspace and its index, its stored voice spans and the user's
// transcription settings are collected, the audio is normalised, the model
// resolved, the recognition run in the worker process (worker_client.hpp),
// and the transcript stored with `persist_transcript` and read back.
//
// `run_local_transcription` reports 0 when the audio stage starts and 100
// when the worker has answered (before storing); nothing else. A set cancel
// flag kills the worker and ends the run with "Task paused", and nothing is
// stored: a failure before storing leaves the file's stored transcript as it
// was. Subtitle vectors, speakers and audio analysis are the callers' steps.
//
// The normalised audio lives in a private folder of this run, removed when
// the run ends, so two runs on one file never share it.
//
// Blocking; errors are texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/transcription/services.hpp"
#include "core/transcription/worker_client.hpp"
#include "core/workspace/workspace_file.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::transcription {

struct LocalRunOptions {
  PercentCallback progress;                   // may be empty
  std::shared_ptr<std::atomic<bool>> cancel;  // none: a private flag nobody sets
  WorkerLaunch launch;
};

Result<StoredTranscriptRecord> run_local_transcription(const AppContext& app, const std::filesystem::path& app_database,
                                                       std::int32_t workspace_id,
                                                       const std::filesystem::path& media_path,
                                                       const LocalRunOptions& options = {});

// The audio stage alone on the checked file: normalise, resolve the model,
// refuse CUDA, run the worker.
struct LocalAudioRequest {
  std::string model_name;
  std::optional<std::string> language;  // none: detection ("auto")
  bool cuda_requested = false;
  std::optional<std::vector<std::string>> hotwords;
  std::optional<std::vector<transcript::VadSegment>> vad_segments;
};
Result<transcript::Transcript> transcribe_local_audio(const AppContext& app,
                                                      const brelvo::workspace::WorkspaceFile& media,
                                                      const LocalAudioRequest& request, const LocalRunOptions& options);

}  // namespace brelvo::transcription
