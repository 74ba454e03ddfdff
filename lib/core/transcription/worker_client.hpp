// The parent half of a local transcription: `transcribe_via_worker` starts
// the application's own executable as "orvikasr-worker" (worker/protocol.hpp
// is the line protocol), writes the one request, reads the event lines until
// the child closes its output, forwards progress and log events, and turns
// the outcome into a `Transcript` or an error text.
//
// Contract:
// - The child is killed and reaped on every way out: a failed write, read or
//   wait, a cancel, or a normal end (process::Child guarantees it).
// - Setting `cancel` stops the run: within about 50 ms a watcher sends the
//   child SIGTERM (it removes its run folder), then SIGKILL after
//   `kWorkerStopGrace`, even when it prints nothing; the client answers
//   "Task paused".
// - Without speech spans in the request the worker detects them itself, with
//   the detector model this application's model search finds (handed over
//   in ZEBONE_FIRERED_VAD_MODEL_PATH); none found ends the run before the
//   child starts, with the search's text.
// - The last result event decides the outcome; the exit status only matters
//   when no result arrived (the "引擎异常退出" text, with the exit status, the
//   last lines of standard error and every non-event output line). The whole
//   standard error goes to the log.
// - With an app context, progress goes out as "transcription-progress" (the
//   worker's percentage, unscaled) and logs as "transcription-log"; without
//   one both become lines on standard error.
//
// Blocking; call it on a blocking thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::transcription {

inline constexpr std::string_view kTaskPaused = "Task paused";
inline constexpr std::string_view kDefaultWorkerModelFile = "qwen3-asr-0.6b-q8_0.gguf";
inline constexpr std::chrono::milliseconds kWorkerStopGrace{2000};

struct WorkerClientRequest {
  const AppContext* app = nullptr;
  std::filesystem::path audio_path;  // normalised 16 kHz mono WAV
  std::string model;                 // model file path, or a model name to look up
  std::string language;              // a code or "auto"
  bool use_gpu = true;
  std::optional<std::vector<std::string>> hotwords;
  std::optional<std::vector<transcript::VadSegment>> vad_segments;
  std::shared_ptr<std::atomic<bool>> cancel;  // none: the run cannot be cancelled
};

// Where the worker comes from. Empty: this process's own executable.
struct WorkerLaunch {
  std::filesystem::path executable;
};

Result<transcript::Transcript> transcribe_via_worker(const WorkerClientRequest& request,
                                                     const WorkerLaunch& launch = {});

}  // namespace brelvo::transcription
