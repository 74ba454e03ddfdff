// The task queue's speaker recognition handler (task type
// "speaker_recognition"): labels the speakers of a media file's stored
// transcript with the recognition run, reporting progress and watching the
// pause and abort flags, and emits its own completed or failed event.
#pragma once

#include "common/app_context.hpp"
#include "core/task_queue/task_queue_manager.hpp"

namespace brelvo::speakers {

inline constexpr std::string_view kSpeakerRecognitionTaskType = "speaker_recognition";

// `app` must outlive the manager.
task_queue::TaskHandler speaker_recognition_task_handler(const AppContext* app);
void register_speaker_recognition_task(task_queue::TaskQueueManager& manager, const AppContext* app);

}  // namespace brelvo::speakers
