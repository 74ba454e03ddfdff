// The task handlers of the task kinds and their registration at set-up.
//
// `register_task_handlers` is the one place the shell (and brelvo-invoke)
// installs handlers on the new manager, before interrupted tasks are queued
// again: one call per task kind, in a fixed order. Every kind the enqueue
// commands queue has one; a stored task of any other type fails its run with
// "No task handler registered for task type {}".
//
// Each registration takes the manager and the application handle: the event
// sink, the data folder and config lookup, and the managed state the handler
// reads when it runs (the analysis parts of the index, for one). The handle
// must outlive the manager.
#pragma once

#include <cstdint>

#include "bindings/invocation.hpp"
#include "common/result.hpp"
#include "core/task_queue/task_queue_manager.hpp"

namespace brelvo::commands::task_queue {

void register_task_handlers(brelvo::task_queue::TaskQueueManager& manager, const bindings::AppHandle& app);

// "workspace_index": indexes one file (lightly or in full), one folder or
// the whole workspace from the task's `WorkspaceIndexTaskParameters`.
// Success: the result JSON {"failedCount","indexedCount","relativePath",
// "workspaceId"} with progress 1.0, after "task-execution-completed"; a
// failure of the index work is announced with "task-execution-failed".
Result<brelvo::task_queue::TaskExecutionOutcome> run_workspace_index_task(
    const brelvo::task_queue::TaskExecutionContext& task, const bindings::AppHandle& app);
void register_workspace_index_handler(brelvo::task_queue::TaskQueueManager& manager, const bindings::AppHandle& app);

// "face_recognition": the face pass over one indexed video's key frames from
// the task's `FaceRecognitionTaskParameters`, replacing the video's stored
// faces. Success: {"clusterCount","faceCount","relativePath","workspaceId"}
// with progress 1.0, after "task-execution-completed"; from the key-frame
// query on a failure is logged and announced with "task-execution-failed".
Result<brelvo::task_queue::TaskExecutionOutcome> run_face_recognition_task(
    const brelvo::task_queue::TaskExecutionContext& task, const bindings::AppHandle& app);
// The pass's progress (done of total, 1 when total is 0) as
// "task-execution-updated" and the stored fraction; the queue's sentinel
// when the pause or abort flag is set.
Status report_face_recognition_progress(const brelvo::task_queue::TaskExecutionContext& task, const AppContext& app,
                                        std::uint64_t done, std::uint64_t total);
void register_face_recognition_handler(brelvo::task_queue::TaskQueueManager& manager, const bindings::AppHandle& app);
// "shot_visual_understanding": every shot of one indexed video described by
// the vision-language model from the task's
// `ShotVisualUnderstandingTaskParameters` (one key frame per shot in the
// light mode, all in the deep mode), each result stored as it arrives.
// Success: {"analysisMode","relativePath","skippedCount","updatedCount",
// "workspaceId"} with progress 1.0, after "task-execution-completed"; from
// the shot list on a failure is logged and announced with
// "task-execution-failed".
Result<brelvo::task_queue::TaskExecutionOutcome> run_shot_visual_understanding_task(
    const brelvo::task_queue::TaskExecutionContext& task, const bindings::AppHandle& app);
void register_shot_visual_understanding_handler(brelvo::task_queue::TaskQueueManager& manager,
                                                const bindings::AppHandle& app);
// "clip_composition" and "transcript_selection_export": one media export
// from the task's `TranscriptSelectionExportTaskParameters`; result
// {"format","mediaFilePath","outputFilePath","workspaceId"}; a failure is
// announced with "task-execution-failed". "clip_multiple_export": the shot
// export of `MultipleClipExportTaskParameters`; result
// {"mediaFilePath","outputFilePaths","workspaceId"}; a failure is only the
// run's result.
Result<brelvo::task_queue::TaskExecutionOutcome> run_clip_export_task(
    const brelvo::task_queue::TaskExecutionContext& task, const bindings::AppHandle& app);
Result<brelvo::task_queue::TaskExecutionOutcome> run_clip_multiple_export_task(
    const brelvo::task_queue::TaskExecutionContext& task, const bindings::AppHandle& app);
void register_export_task_handlers(brelvo::task_queue::TaskQueueManager& manager, const bindings::AppHandle& app);

}  // namespace brelvo::commands::task_queue
