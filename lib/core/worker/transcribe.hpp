// The worker's transcription run for one request and the worker process's
// main routine.
//
// The run: speech spans (from the request or the detector), blocks of at
// most 25 s cut into WAV files in the run's private folder, the blocks
// recognised in waves of one or two on one shared engine session (an empty
// block is recognised once more, then in pieces cut between its spans), the
// session released, each block's text aligned on up to three named threads,
// words stretched to the ends of their spans, segments cut at sentence ends
// (and for Japanese at 、 and word gaps), re-cut into subtitle-sized pieces,
// numbers and white space normalised. Progress: 5, 10, 20, one value per
// block up to 70, 70, one per aligned block up to 95, 95, 95.
//
// `WorkerServices` holds what the run reaches outside itself: the engine
// sessions, the aligner port and the number normalisation. The defaults are
// the engine, no alignment, and the WeText normaliser.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/worker/block_alignment.hpp"
#include "core/worker/protocol.hpp"
#include "core/worker/session.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::worker {

struct WorkerServices {
  SessionProvider sessions;
  BlockAligner aligner;
  std::function<Result<std::vector<transcript::Segment>>(std::vector<transcript::Segment>, std::string_view)>
      normalize_numbers;
};
WorkerServices default_worker_services();

inline constexpr std::string_view kDefaultWorkerModel = "qwen3-asr-0.6b-q8_0.gguf";
inline constexpr double kMaxBlockSeconds = 25.0;

struct VadBlocksRun {
  std::optional<std::filesystem::path> alignment_model;
  std::string language;
  std::filesystem::path audio;
  std::string backend;
  bool use_gpu = false;
  std::optional<std::vector<transcript::VadSegment>> request_spans;
  std::filesystem::path model;
  std::vector<std::string> hotwords;
  std::string model_name;
  std::chrono::steady_clock::time_point started;
};

Result<transcript::Transcript> transcribe_with_vad_blocks(const VadBlocksRun& run, const WorkerServices& services);
Result<transcript::Transcript> transcribe_in_worker(const OrvikAsrWorkerRequest& request,
                                                    const WorkerServices& services);

// Reads the request from standard input, runs it and writes the result
// line; returns the exit code: 0 with a transcript, 1 when the run failed,
// 2 when the request could not be read. The worker ends with its parent
// (PR_SET_PDEATHSIG) and first removes the run folders of dead runs.
int run_worker_main(const WorkerServices& services);

}  // namespace brelvo::worker
