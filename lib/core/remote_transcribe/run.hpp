// A remote transcription of one media file of a workspace (or of a time
// range of it): the options checked against the media, the service client
// called with the token the task queue holds in memory, the answer parsed
// and post-processed, and the transcript stored and marked as the service's.
//
// The run is refused before anything is uploaded without a token or for a
// file the workspace has not indexed, and the transcript about to be stored
// is checked against the media's duration before the store is touched, so a
// rejected answer leaves the stored transcript as it was. A range run over a
// file that already has a transcript replaces only the stored lines that
// overlap the range (`models::transcripts::replace_transcript_time_range`),
// never the whole transcript.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/remote_transcribe/options.hpp"
#include "core/task_queue/task_queue_manager.hpp"
#include "models/transcripts/stored_transcript.hpp"

namespace brelvo::transcription {
struct TranscriptionServices;
}

namespace brelvo::remote_transcribe {

inline constexpr std::string_view kRemoteTranscriptionEngineName = "qwen-audio-3.1-asr";
inline constexpr std::string_view kRemoteTranscriptionTokenSecret = "model_supplier.quornit.api_key";

// The token handed over with the task when not blank, else the stored one
// ("" when there is none).
Result<std::string> resolve_remote_transcription_token(const AppContext& app, const std::string& queued_token);

// Progress 1, 5, 15, 80 from the client, then 85 before storing. `cancel`
// (may be null) stops the service exchange and ends the run with the
// client's cancelled text.
Result<models::transcripts::StoredTranscriptRecord> run_remote_transcription(const AppContext& app,
                                                        const std::filesystem::path& app_database,
                                                        std::int32_t workspace_id,
                                                        const std::filesystem::path& media_path,
                                                        const remote_transcribe::RemoteTranscriptionOptions& options,
                                                        const std::string& auth_token,
                                                        const std::function<void(std::uint32_t)>& progress,
                                                        const std::atomic<bool>* cancel = nullptr);

// Registers the handler of "remote_transcription". With `services` the
// stored transcript then goes through the lent speaker recognition (when the
// options ask for it) and the subtitle-vector stage, as a local
// transcription does.
void register_remote_transcription_task(brelvo::task_queue::TaskQueueManager& manager, const AppContext* app,
                                        std::filesystem::path app_database);
void register_remote_transcription_task(brelvo::task_queue::TaskQueueManager& manager, const AppContext* app,
                                        std::filesystem::path app_database,
                                        std::shared_ptr<const brelvo::transcription::TranscriptionServices> services);

}  // namespace brelvo::remote_transcribe
