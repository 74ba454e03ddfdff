// The task-queue handler of "local_transcription": one media file
// transcribed on this machine, then, as the stored settings ask, its
// speakers identified, its subtitle vectors stored and its audio analysed.
// The four stages share one progress bar (0..85, 85..90, 90..95, 95..100).
//
// Parameters: `workspaceId`, `mediaFilePath`, `runPostTranscriptionAudioAnalysis`
// (default true); the enqueue command's `replaceExisting` is stored beside
// them. A transcript the file already has is replaced only by the one this
// run stores, in the store's one transaction (`persist_transcript`): until
// then it stays readable with its marks, pauses and vectors, and a run that
// fails, stops or finds no text leaves it exactly as it was.
//
// A pause or abort kills the worker; the run ends "paused" or "aborted". A
// transcription that finds no text completes with outcome "no_transcript".
// The handler emits its own completed, failed and aborted events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/task_queue/task_queue_manager.hpp"
#include "core/transcription/services.hpp"
#include "core/transcription/worker_client.hpp"

namespace brelvo::transcription {

inline constexpr std::string_view kLocalTranscriptionTaskType = "local_transcription";

// True when the text, ASCII letters lower-cased, contains "无转录结果",
// "未返回转录结果" or "no transcription result".
bool is_no_transcription_result_error(std::string_view error);

struct LocalTranscriptionTaskDeps {
  const AppContext* app = nullptr;  // outlives the queue
  std::filesystem::path app_database;
  std::shared_ptr<const TranscriptionServices> services;
  WorkerLaunch launch;
};

task_queue::TaskHandler make_local_transcription_task_handler(LocalTranscriptionTaskDeps deps);

// Registers the handler under "local_transcription".
void register_local_transcription_task(task_queue::TaskQueueManager& manager, LocalTranscriptionTaskDeps deps);

}  // namespace brelvo::transcription
