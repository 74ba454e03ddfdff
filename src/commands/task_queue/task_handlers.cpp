/*
 * Connects the task kinds to the code that runs them by passing the manager through one
 * registration call after another. What a handler receives depends on its needs: some get the
 * context and database path, others the whole application handle. Managed state may be absent, and
 * then the set of handlers is smaller.
 */
#include "commands/task_queue/task_handlers.hpp"

#include "core/ai_review/duplicate_task.hpp"
#include "core/ai_review/highlight_task.hpp"
#include "commands/ai_correction/ai_correction_commands.hpp"
#include "core/audio_analysis/emotion_task.hpp"
#include "core/remote_transcribe/run.hpp"
#include "core/speakers/speaker_task.hpp"
#include "core/transcription/local_transcription_task.hpp"
#include "core/transcription/services.hpp"
#include "models/db/database.hpp"

namespace brelvo::commands::task_queue {

void register_task_handlers(brelvo::task_queue::TaskQueueManager& manager, const bindings::AppHandle& app) {
  // Local transcription needs the shared services from the managed state, so without that state
  // its kind gets no handler.
  if (app.state != nullptr) {
    brelvo::transcription::register_local_transcription_task(
        manager, {app.context,
                  db::workspace_database_path(),
                  app.state->shared<brelvo::transcription::TranscriptionServices>(),
                  {}});
  }
  // Registered unconditionally, so remote transcription works without managed state too. It must
  // stay ahead of the richer registration below, because the later one wins.
  brelvo::remote_transcribe::register_remote_transcription_task(manager, app.context,
                                                                      db::workspace_database_path());
  // With the lent services the remote task also identifies speakers and
  // stores subtitle vectors (registering again replaces the handler).
  if (app.state != nullptr)
    brelvo::remote_transcribe::register_remote_transcription_task(
        manager, app.context, db::workspace_database_path(),
        app.state->shared<brelvo::transcription::TranscriptionServices>());
  brelvo::speakers::register_speaker_recognition_task(manager, app.context);
  // The database path is looked up here, once at set-up, whereas the workspace index task looks it
  // up on each run.
  brelvo::commands::ai_correction::register_ai_correction_handler(manager, app.context, db::workspace_database_path());
  brelvo::ai_review::register_ai_duplicate_detection_task(manager, app.context, db::workspace_database_path());
  brelvo::ai_review::register_ai_highlight_detection_task(manager, app.context, db::workspace_database_path());
  // Takes the whole handle because each run fetches the analysis state from it, passing null when
  // there is no managed state.
  register_workspace_index_handler(manager, app);
  brelvo::audio_analysis::register_speaker_emotion_recognition_task(manager, app.context, db::workspace_database_path());
  // shot_visual_understanding
  register_shot_visual_understanding_handler(manager, app);
  register_face_recognition_handler(manager, app);
  register_export_task_handlers(manager, app);  // transcript_selection_export, clip_composition, clip_multiple_export
}

}  // namespace brelvo::commands::task_queue
