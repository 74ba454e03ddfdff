// AI correction of a stored transcript as a review the user confirms.
//
// `enqueue_ai_correction_task` queues an "ai_correction" task (the account
// token stays beside the task in the queue, never in its stored
// parameters); its handler runs the correction engine (core/ai_correction)
// and keeps the outcome as a pending review file "ai-corrections/<id>.json"
// in the application data folder, written by the one atomic writer, with the
// transcript as it was loaded. `list_pending_ai_corrections` lists them;
// `apply_ai_correction` writes the selected rows into the stored transcript
// (refused as stale when the transcript changed since the review; the marks
// remapped in the same content transaction; an edit that changes characters
// of one word only goes to that word, the other words' texts follow the
// character alignment) and the subtitle vectors of the changed segments,
// written before the text commits so a failed vector write rolls the text
// back, and removes the review. An
// outside agent can take the LLM's place through a session file
// (`prepare_agent_correction`, `read_agent_correction`,
// `import_agent_correction`, `cancel_agent_correction`).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/invocation.hpp"
#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "core/ai_correction/ai_correction.hpp"
#include "core/task_queue/task_queue_manager.hpp"
#include "core/transcription/services.hpp"
#include "models/transcripts/stored_transcript.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::commands::ai_correction {

using models::transcripts::StoredTranscriptRecord;
using models::transcripts::StoredTranscriptSegment;
using models::transcripts::StoredTranscriptWord;

inline constexpr std::string_view kTaskType = "ai_correction";
inline constexpr std::string_view kMakerSupplierId = "quornit";
inline constexpr std::string_view kReadyEvent = "ai-correction-ready";
inline constexpr std::string_view kAppliedEvent = "ai-correction-applied";

struct CorrectionParameters {
  std::int32_t workspace_id = 0;
  std::string media_file_path;
  std::string auth_token;  // never written: the queue keeps the token
  std::string model;
  std::string manuscript;
  std::string language;
  std::string supplier_id;
};
BRELVO_JSON_RECORD(CorrectionParameters, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::media_file_path>("mediaFilePath"),
                   json::field<&Self::auth_token>("authToken").or_default().skip_write(),
                   json::field<&Self::model>("model"), json::field<&Self::manuscript>("manuscript"),
                   json::field<&Self::language>("language"), json::field<&Self::supplier_id>("supplierId"));

struct CorrectionReviewRow {
  std::string key;
  std::int32_t segment_id = 0;
  std::string original_text;
  std::string wrong;
  std::string correct;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};
BRELVO_JSON_RECORD(CorrectionReviewRow, json::field<&Self::key>("key"), json::field<&Self::segment_id>("segmentId"),
                   json::field<&Self::original_text>("originalText"), json::field<&Self::wrong>("wrong"),
                   json::field<&Self::correct>("correct"), json::field<&Self::start>("start"),
                   json::field<&Self::end>("end"));

struct CorrectionReview {
  std::string task_id;
  std::int32_t workspace_id = 0;
  std::string media_file_path;
  std::string relative_path;
  std::vector<CorrectionReviewRow> rows;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};
BRELVO_JSON_RECORD(CorrectionReview, json::field<&Self::task_id>("taskId"),
                   json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::media_file_path>("mediaFilePath"),
                   json::field<&Self::relative_path>("relativePath"), json::field<&Self::rows>("rows"),
                   json::field<&Self::input_tokens>("inputTokens"), json::field<&Self::output_tokens>("outputTokens"));

struct PendingCorrection {
  CorrectionReview review;
  StoredTranscriptRecord transcript;
};
BRELVO_JSON_RECORD(PendingCorrection, json::field<&Self::review>("review"),
                   json::field<&Self::transcript>("transcript"));

BRELVO_NAMED_TYPE(CorrectionReviewRow, types::describe_record<CorrectionReviewRow>);
BRELVO_NAMED_TYPE(CorrectionReview, types::describe_record<CorrectionReview>);

// The catalogue text of "ai_correction.<name>", and "AI correction failed:
// <detail>".
std::string error(std::string_view name);
std::string failure(std::string_view detail);

std::filesystem::path pending_directory(const AppContext& app);
Result<std::filesystem::path> pending_path(const AppContext& app, std::string_view task_id);

brelvo::ai_correction::SubtitleSegment to_subtitle_segment(const StoredTranscriptSegment& segment);

// One row per accepted edit that changes the text; `corrections` holds one
// list per stored segment.
Result<std::vector<CorrectionReviewRow>> build_rows(
    const StoredTranscriptRecord& transcript,
    const std::vector<std::vector<brelvo::ai_correction::WordCorrection>>& corrections);

// Writes the review file through the atomic writer (the folder is made).
Status write_pending(const AppContext& app, const PendingCorrection& pending);

Result<std::vector<CorrectionReview>> list_pending_ai_corrections(const AppContext& app);

struct SegmentCorrectionUpdate {
  std::int32_t segment_id = 0;
  std::string old_text;
  std::string new_text;
  struct Edit {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t replacement_len = 0;
  };
  std::vector<Edit> edits;  // UTF-16 units of old_text, ascending
  std::optional<std::string> words_json;
};

Result<std::vector<SegmentCorrectionUpdate>> build_updates(const StoredTranscriptRecord& current,
                                                           const std::vector<CorrectionReviewRow>& rows,
                                                           const std::vector<std::string>& selected_keys);

// `app_database`: the application database; `encoder` may be null (the
// changed segments then keep no vectors).
Status apply_ai_correction(const AppContext& app, const std::filesystem::path& app_database,
                           const std::shared_ptr<brelvo::transcription::SubtitleTextEncoder>& encoder,
                           std::string_view task_id, const std::vector<std::string>& selected_keys);

// Whether a correction with this supplier and model can run: the user's own
// endpoint saved and enabled (with or without a key), or the maker's service
// with an account token; otherwise the AI actions' one text for a missing
// endpoint. The enqueue command checks it, once the file's transcript is
// found, before it queues.
Status check_ai_correction_ready(const AppContext& app, const std::string& supplier_id, const std::string& model,
                                 const std::string& auth_token);

Result<std::string> enqueue_ai_correction_task(const AppContext& app, brelvo::task_queue::TaskQueueManager* manager,
                                               const std::filesystem::path& app_database, std::int32_t workspace_id,
                                               const std::string& media_file_path, std::string auth_token,
                                               const std::string& model, const std::string& language,
                                               const std::string& supplier_id, const std::string& manuscript);

Result<brelvo::task_queue::TaskExecutionOutcome> run_ai_correction_task(
    const brelvo::task_queue::TaskExecutionContext& task, const AppContext& app,
    const std::filesystem::path& app_database);
void register_ai_correction_handler(brelvo::task_queue::TaskQueueManager& manager, const AppContext* app,
                                    std::filesystem::path app_database);

// Agent correction sessions: a session file "ai-corrections/agent_bridge/
// <id>.json" for an outside agent, registered in memory under the file's
// path; the agent's answer is checked like an LLM reply and becomes a
// pending review.
Result<std::string> prepare_agent_correction(const AppContext& app, const std::filesystem::path& app_database,
                                             std::int32_t workspace_id, const std::string& media_file_path,
                                             const std::string& manuscript);
Result<std::string> read_agent_correction(const std::string& file_path);
Result<CorrectionReview> import_agent_correction(const AppContext& app, const std::string& file_path,
                                                 const std::string& content);
Status cancel_agent_correction(const std::string& file_path);

void register_ai_correction_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::ai_correction
