// The commands that start long work: each checks its arguments, writes the
// parameter record of its task kind and queues one new "pending" task, then
// answers the new task's id as decimal text at once. The task reports through
// its events. No command looks for an existing task of the same kind or
// target: every successful call adds one task. `project_space_id` is the
// workspace id as passed and `media_file_id` stays empty.
//
// The user's authentication token of the remote-transcription and AI tasks
// goes to the queue beside the task, never into the stored parameters.
//
// The local transcription's `replaceExisting` is stored with the parameters;
// nothing is removed when it is queued or starts: the transcription task
// stores its new transcript in the old one's place only once it has one, so
// a task that fails or never runs loses nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/export/export_requests.hpp"
#include "core/remote_transcribe/options.hpp"
#include "core/task_queue/params.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::remote_transcribe {
BRELVO_NAMED_TYPE(RemoteTranscriptionOptions, types::describe_record<RemoteTranscriptionOptions>);
}  // namespace brelvo::remote_transcribe

namespace brelvo::export_media {
types::TypeDescription describe_export_mode(types::NamedTypeCollection& c);
BRELVO_NAMED_TYPE(ExportMode, describe_export_mode);
BRELVO_NAMED_TYPE(ExportSegmentInput, types::describe_record<ExportSegmentInput>);
BRELVO_NAMED_TYPE(ExportMediaRequest, types::describe_record<ExportMediaRequest>);
BRELVO_NAMED_TYPE(ExportShotInput, types::describe_record<ExportShotInput>);
BRELVO_NAMED_TYPE(ExportShotsRequest, types::describe_record<ExportShotsRequest>);
}  // namespace brelvo::export_media

namespace brelvo::task_queue {
types::TypeDescription describe_shot_visual_analysis_mode(types::NamedTypeCollection& c);
BRELVO_NAMED_TYPE(ShotVisualAnalysisMode, describe_shot_visual_analysis_mode);
}  // namespace brelvo::task_queue

namespace brelvo::commands::task_queue {

struct AppTaskQueueState;

// Engine names stored with the tasks.
inline constexpr std::string_view kWorkspaceIndexEngine = "workspace-indexer";
inline constexpr std::string_view kFaceRecognitionEngine = "scrfd-auraface";
inline constexpr std::string_view kSpeakerRecognitionEngine = "speaker_embedding";
inline constexpr std::string_view kLocalTranscriptionEngine = "orvikasr";
inline constexpr std::string_view kRemoteTranscriptionEngine = "qwen-audio-3.1-asr";
inline constexpr std::string_view kSpeakerEmotionEngine = "wav2vec2-superb-er";
inline constexpr std::string_view kShotUnderstandingLightEngine = "lfm2.5-vl-3b-light";
inline constexpr std::string_view kShotUnderstandingDeepEngine = "lfm2.5-vl-3b-deep";
inline constexpr std::string_view kLlmEngine = "llm";
inline constexpr std::string_view kFfmpegEngine = "ffmpeg";

Result<std::string> enqueue_workspace_index_task(const AppTaskQueueState& q, std::int32_t workspace_id,
                                                 std::optional<std::string> relative_path, bool lightweight);
Result<std::string> enqueue_face_recognition_task(const AppTaskQueueState& q, std::int32_t workspace_id,
                                                  const std::string& relative_path);
Result<std::string> enqueue_speaker_recognition_task(const AppTaskQueueState& q, std::int32_t workspace_id,
                                                     const std::string& media_file_path);
// With `replace_existing`, the workspace must exist and be active and the
// file must lie inside it; nothing is deleted here.
Result<std::string> enqueue_local_transcription_task(const AppTaskQueueState& q, std::int32_t workspace_id,
                                                     const std::string& media_file_path, bool replace_existing,
                                                     bool run_post_transcription_audio_analysis);
// Checks the model settings, the media file and the chosen range first.
Result<std::string> enqueue_remote_transcription_task(const AppContext& app, const AppTaskQueueState& q,
                                                      std::int32_t workspace_id, const std::string& media_file_path,
                                                      const remote_transcribe::RemoteTranscriptionOptions& options,
                                                      std::string auth_token);
Result<std::string> enqueue_speaker_emotion_recognition_task(const AppTaskQueueState& q, std::int32_t workspace_id,
                                                             const std::string& media_file_path,
                                                             const std::string& relative_path);
Result<std::string> enqueue_shot_visual_understanding_task(
    const AppTaskQueueState& q, std::int32_t workspace_id, const std::string& relative_path,
    std::optional<brelvo::task_queue::ShotVisualAnalysisMode> analysis_mode);
// The two AI detections check first that a model supplier can run them
// (the user's own endpoint, or the maker's service with an account token);
// without one they answer the AI actions' one text and queue nothing.
Result<std::string> enqueue_ai_duplicate_detection_task(const AppContext& app, const AppTaskQueueState& q,
                                                        std::int32_t workspace_id, const std::string& media_file_path,
                                                        std::string auth_token, std::string_view custom_rules);
Result<std::string> enqueue_ai_highlight_detection_task(const AppContext& app, const AppTaskQueueState& q,
                                                        std::int32_t workspace_id, const std::string& media_file_path,
                                                        std::string auth_token,
                                                        std::string_view custom_highlight_rules);
// One body for "transcript_selection_export" and "clip_composition".
Result<std::string> enqueue_media_export_task(const AppTaskQueueState& q, std::string_view task_type,
                                              std::int32_t workspace_id,
                                              const export_media::ExportMediaRequest& request);
Result<std::string> enqueue_clip_multiple_export_task(const AppTaskQueueState& q, std::int32_t workspace_id,
                                                      const export_media::ExportShotsRequest& request);

// Installs the twelve enqueue commands in the dispatcher.
void register_enqueue_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::task_queue
