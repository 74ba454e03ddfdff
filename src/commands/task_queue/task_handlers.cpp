#include "commands/task_queue/task_handlers.hpp"

#include "core/speakers/speaker_task.hpp"

namespace brelvo::commands::task_queue {

void register_task_handlers(brelvo::task_queue::TaskQueueManager& manager, const bindings::AppHandle& app) {
  // local_transcription
  // remote_transcription
  brelvo::speakers::register_speaker_recognition_task(manager, app.context);
  // ai_correction
  // ai_duplicate_detection
  // ai_highlight_detection
  register_workspace_index_handler(manager, app);
  // speaker_emotion_recognition
  // shot_visual_understanding
  // face_recognition
  // transcript_selection_export
  // clip_composition
  // clip_multiple_export
}

}  // namespace brelvo::commands::task_queue
