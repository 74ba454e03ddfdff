/*
 * Turns a queued task into one analyze_media_audio call and the returned counts into the task's
 * result JSON. Registration hands the handler to the queue's manager; when run, it parses the
 * stored parameters, gives up early on a pause or abort request, runs the analysis in the
 * handler's own call and forwards progress as a fraction from 0 to 1. Failures go back to the
 * queue as error texts, and the completed event is sent only after the analysis has succeeded.
 */
#include "core/audio_analysis/emotion_task.hpp"

#include <nlohmann/json.hpp>

#include "core/audio_analysis/media_audio_analysis.hpp"
#include "core/task_queue/events.hpp"
#include "core/task_queue/params.hpp"
#include "core/task_queue/progress.hpp"
#include "locales/locales.hpp"

namespace brelvo::audio_analysis {
namespace tq = task_queue;

task_queue::TaskHandler speaker_emotion_task_handler(const AppContext* app, std::filesystem::path app_database) {
  return [app, app_database](tq::TaskExecutionContext ctx) -> Result<tq::TaskExecutionOutcome> {
    const auto& text = ctx.record.parameters_json;
    if (!text) return err(locales::message("task.error.parameters_missing"));
    auto params = json::read_record<tq::SpeakerEmotionRecognitionTaskParameters>(*text);
    if (!params) return err(locales::message_with_args("task.error.parameters_invalid", {{"error", params.error()}}));
    // Pause and abort are reported as errors with fixed sentinel texts; both are tested here
    // before any work starts, pause first.
    if (ctx.pause_requested()) return err(std::string(tq::kTaskPausedSentinel));
    if (ctx.abort_requested()) return err(std::string(tq::kTaskAbortedSentinel));

    const bool both = params->recognize_emotions && params->recognize_audio_events;
    MediaAudioAnalysisRequest request;
    request.app = app;
    request.app_database = app_database;
    request.workspace_id = params->workspace_id;
    request.relative_path = params->relative_path;
    request.emotions = params->recognize_emotions;
    request.sound_events = params->recognize_audio_events;
    // The callback holds ctx by reference, which works because the request and the analysis both
    // end before the handler returns.
    request.progress = [&ctx, app, both](std::string_view kind, std::uint32_t percent) {
      const double p = static_cast<double>(percent) / 100.0;
      // With both kinds on, sound events at 95 percent give 0.475 and emotions at 15 percent give
      // 0.575; a kind running alone at 95 percent gives 0.95.
      const double fraction = !both ? p : kind == kSoundEventsKind ? 0.5 * p : 0.5 + 0.5 * p;
      if (app) tq::emit_task_execution_updated(*app, ctx.task_id(), fraction, "running");
      tq::spawn_progress_update(ctx, fraction);
    };
    BRELVO_TRY(auto counts, analyze_media_audio(request));

    if (app) {
      tq::emit_task_execution_completed(*app, {std::to_string(ctx.task_id()), std::string(kSpeakerEmotionTaskType),
                                               params->workspace_id, params->media_file_path, params->relative_path,
                                               std::nullopt});
    }
    json::Value out = json::Value::object();
    out["mediaFilePath"] = params->media_file_path;
    out["relativePath"] = params->relative_path;
    out["soundEventCount"] = counts.sound_event_count;
    out["updatedCount"] = counts.updated_count;
    out["workspaceId"] = params->workspace_id;
    return tq::TaskExecutionOutcome{json::to_string(out), 1.0};
  };
}

void register_speaker_emotion_recognition_task(task_queue::TaskQueueManager& manager, const AppContext* app,
                                               std::filesystem::path app_database) {
  manager.register_handler(std::string(kSpeakerEmotionTaskType),
                           speaker_emotion_task_handler(app, std::move(app_database)));
}

}  // namespace brelvo::audio_analysis
