// The task-queue handler of "local_transcription": one media file
// transcribed on this machine, then, as the stored settings ask, its
// speakers identified, its subtitle vectors stored and its audio analysed.
// The four stages share one progress bar (0..85, 85..90, 90..95, 95..100).
//
// Parameters: `workspaceId`, `mediaFilePath`, `runPostTranscriptionAudioAnalysis`
// (default true) and `replaceExisting` (default false). With
// `replaceExisting` the file's existing transcript and everything on it
// (marks, gaps, segments) goes in one transaction when the run starts, then
// its subtitle vectors: a task that is never run never loses a transcript.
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

// Removes the file's latest transcript with its marks, gaps and segments in
// one transaction of the content database, then the segments' subtitle
// vectors. No transcript: nothing happens.
Status delete_existing_transcript(const std::filesystem::path& app_database, std::int32_t workspace_id,
                                  const std::filesystem::path& media_path);

}  // namespace brelvo::transcription
