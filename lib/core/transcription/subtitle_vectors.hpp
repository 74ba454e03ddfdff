// Subtitle vectors: one 384-value text vector per transcript segment with
// text, kept in the workspace's vector database under the segment's id, and
// the searches over them.
//
//   - `vectorize_transcript_subtitles` embeds the non-blank segments of a
//     stored transcript and upserts their vectors (the only write; a failure
//     leaves the vectors stored before it). A set pause flag before or after
//     the embedding ends it with "Task paused".
//   - `vectorize_subtitle_texts` embeds texts for the front end and stores
//     nothing; it logs "subtitle-vectorization-log" lines as it goes.
//   - `search_subtitle_segments_by_embedding` finds the segments of a media
//     file's latest transcript nearest to a query (cosine distance, nearest
//     first); an empty query, a limit outside 1..50 or a file without a
//     transcript answer an empty list.
//
// The encoder is the caller's (services.hpp); none fails the call with
// "Subtitle text encoder is not available". Blocking; errors are texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "core/transcription/services.hpp"
#include "models/transcripts/stored_transcript.hpp"

namespace brelvo::transcription {

using models::transcripts::SubtitleSemanticSearchResult;
using models::transcripts::SubtitleVectorizationLogEvent;

inline constexpr std::string_view kSubtitleVectorizationLogEvent = "subtitle-vectorization-log";
inline constexpr std::string_view kSubtitleVectorizationProgressEvent = "subtitle-vectorization-progress";

struct SubtitleTextEmbedding {
  std::string text;
  std::vector<float> embedding;
};
BRELVO_JSON_RECORD(SubtitleTextEmbedding, json::field<&Self::text>("text"), json::field<&Self::embedding>("embedding"));

struct SubtitleVectorizationResult {
  std::string model_path;
  std::uint32_t dimension = 0;
  std::uint32_t elapsed_ms = 0;
  std::vector<SubtitleTextEmbedding> embeddings;
  // What the stored vectors record (not sent to the page).
  vec_db::VectorModel model;
};
BRELVO_JSON_RECORD(SubtitleVectorizationResult, json::field<&Self::model_path>("modelPath"),
                   json::field<&Self::dimension>("dimension"), json::field<&Self::elapsed_ms>("elapsedMs"),
                   json::field<&Self::embeddings>("embeddings"));

// Writes the line to the application log and emits the event.
void emit_subtitle_vectorization_log(const AppContext* app, std::string_view level, std::string_view message,
                                     std::uint32_t elapsed_ms);

// The passages' vectors with the encoder's model (one per text, in order);
// refuses an empty list and blank texts. With an app it emits one
// "subtitle-vectorization-progress" event when done.
Result<SubtitleVectorizationResult> vectorize_subtitle_texts_with_progress(SubtitleTextEncoder* encoder,
                                                                           std::span<const std::string> texts,
                                                                           const AppContext* app);

Status vectorize_transcript_subtitles(const AppContext* app, SubtitleTextEncoder* encoder,
                                      const std::filesystem::path& app_database, std::int32_t workspace_id,
                                      std::span<const StoredTranscriptSegment> segments,
                                      const PercentCallback& progress = {},
                                      const std::shared_ptr<std::atomic<bool>>& pause = nullptr);

Result<SubtitleVectorizationResult> vectorize_subtitle_texts(const AppContext* app, SubtitleTextEncoder* encoder,
                                                             std::span<const std::string> texts);

Result<std::vector<SubtitleSemanticSearchResult>> search_subtitle_segments_by_embedding(
    SubtitleTextEncoder* encoder, const std::filesystem::path& app_database, std::int32_t workspace_id,
    const std::filesystem::path& media_path, std::string_view query, std::uint32_t limit);

}  // namespace brelvo::transcription
