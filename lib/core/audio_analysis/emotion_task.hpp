// The task queue's handler of "speaker_emotion_recognition": the emotion and
// sound-event analysis of one indexed media file (`analyze_media_audio`) with
// the task's progress (sound events first: half of the task when both kinds
// run), the completed event and the result JSON {"mediaFilePath",
// "relativePath", "soundEventCount", "updatedCount", "workspaceId"}.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/app_context.hpp"
#include "core/task_queue/task_queue_manager.hpp"

namespace brelvo::audio_analysis {

inline constexpr std::string_view kSpeakerEmotionTaskType = "speaker_emotion_recognition";

// `app` must outlive the manager.
task_queue::TaskHandler speaker_emotion_task_handler(const AppContext* app, std::filesystem::path app_database);
void register_speaker_emotion_recognition_task(task_queue::TaskQueueManager& manager, const AppContext* app,
                                               std::filesystem::path app_database);

}  // namespace brelvo::audio_analysis
