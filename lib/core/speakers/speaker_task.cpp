/*
 * Runs the recogniser over a transcript that is already stored and turns the run's result into
 * queue outcomes and events. The handler parses the task's JSON parameters, loads the transcript
 * and picks the audio, then passes the segments to the run with a progress callback and a shared
 * flag. That flag is the one way to stop the run early, so the handler asks the task context
 * afterwards whether a pause or an abort was meant.
 */
#include "core/speakers/speaker_task.hpp"

#include <fmt/format.h>

#include "core/speakers/recognition_run.hpp"
#include "core/task_queue/events.hpp"
#include "core/task_queue/params.hpp"
#include "core/task_queue/progress.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "models/db/database.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::speakers {
namespace tq = task_queue;

task_queue::TaskHandler speaker_recognition_task_handler(const AppContext* app) {
  return [app](tq::TaskExecutionContext ctx) -> Result<tq::TaskExecutionOutcome> {
    const auto& params_text = ctx.record.parameters_json;
    if (!params_text) return err("Task parameters are missing");
    auto params = json::read_record<tq::SpeakerRecognitionTaskParameters>(*params_text);
    if (!params) return err(fmt::format("Failed to parse task parameters: {}", params.error()));
    if (ctx.pause_requested()) return err(std::string(tq::kTaskPausedSentinel));
    if (ctx.abort_requested()) return err(std::string(tq::kTaskAbortedSentinel));

    const std::filesystem::path media(params->media_file_path);
    const auto app_db = db::workspace_database_path();
    BRELVO_TRY(auto transcript,
               transcripts::load_workspace_media_transcript(app_db, params->workspace_id, media));
    // Two layers: a failed load has already returned above, while an empty result means the media
    // has no transcript to label.
    if (!transcript) return err("Please run local transcription before speaker recognition");
    BRELVO_TRY(auto workspace, models::workspace::load_workspace(app_db, params->workspace_id));
    const auto audio = load_speaker_recognition_audio_path(workspace.local_path, params->workspace_id, media);

    RecognitionRunOptions options;
    // Shared by the watch, which is given the task context, and the run, which gives up with "Task
    // paused" once it sees the flag set.
    options.pause = std::make_shared<std::atomic<bool>>(false);
    options.label_in_place = true;
    options.progress = [ctx, app](std::uint8_t percent) {
      tq::report_speaker_recognition_progress(ctx, *app, percent);
    };
    // The inner lambda bounds the life of `watch`: it exists while the run blocks and is destroyed
    // before the result is examined.
    auto result = [&] {
      auto watch = tq::watch_task_cancellation(ctx, options.pause);
      return recognize_transcript_speakers_internal(*app, app_db, params->workspace_id, media, audio,
                                                    transcript->segments, options);
    }();
    const std::string task_id = std::to_string(ctx.task_id());
    if (!result) {
      // The run reports either kind of stop as "Task paused". Abort is tested first, so it wins
      // when both were requested; with neither requested the text counts as an ordinary failure.
      // The two sentinels return without a failed event.
      if (result.error() == kTaskPaused && ctx.abort_requested()) return err(std::string(tq::kTaskAbortedSentinel));
      if (result.error() == kTaskPaused && ctx.pause_requested()) return err(std::string(tq::kTaskPausedSentinel));
      tq::emit_task_execution_failed(*app, ctx.task_id(), result.error());
      return err(result.error());
    }
    tq::emit_task_execution_completed(*app, {task_id, std::string(kSpeakerRecognitionTaskType), params->workspace_id,
                                             params->media_file_path, std::nullopt, std::nullopt});
    json::Value out = json::Value::object();
    out["mediaFilePath"] = params->media_file_path;
    out["workspaceId"] = params->workspace_id;
    return tq::TaskExecutionOutcome{json::to_string(out), 1.0};
  };
}

void register_speaker_recognition_task(task_queue::TaskQueueManager& manager, const AppContext* app) {
  manager.register_handler(std::string(kSpeakerRecognitionTaskType), speaker_recognition_task_handler(app));
}

}  // namespace brelvo::speakers
