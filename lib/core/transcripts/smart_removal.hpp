// Smart removal of a media file's latest transcript: marks fillers, long
// pauses and repeated takes for cutting, as ordinary deleted text ranges
// (removal type "filler" or "duplicate") and deleted gap keys, which the user
// reviews and unmarks like manual marks.
//
// A run only adds marks. What it finds that is already deleted (by hand or
// by an earlier run) is cut out before anything is stored, so a second run in
// a row stores nothing and a stored range never changes its removal type.
// Fillers, duplicates and gap keys are written in three transactions, in
// that order; each first checks that the segments (ids, order, texts, words)
// are still those the run read, and otherwise stores nothing and answers
// `transcript_marks.error.transcript_changed` (another edit came in between:
// what was found no longer names the text it was found in).
//
// Subtitle vectors help find retakes by meaning. They come through a
// `SubtitleVectorSource`; a workspace without a vector database gets text
// matching plus the vector stage with no vectors, and vectors that cannot be
// read are logged ("Subtitle vector cleanup unavailable, using text
// matching: <reason>") and skipped, never failing the run. Blocking; errors
// are texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "core/text/remove_words/remove_words.hpp"
#include "models/subtitle_embeddings/subtitle_embeddings.hpp"
#include "models/transcripts/stored_transcript.hpp"

namespace brelvo {
struct AppContext;
}

namespace brelvo::transcripts {

inline constexpr std::string_view kRemoveWordsSettingsKey = "settings.remove_words";

// The smart-removal settings from the config store: defaults for a missing
// or unreadable value, then clamped and cleaned (see remove_words.hpp). Only
// a failure of the store itself is an error.
Result<remove_words::RemoveWordsSettings> load_remove_words_settings(const AppContext& app);

// Where the subtitle vectors of a workspace come from.
class SubtitleVectorSource {
 public:
  virtual ~SubtitleVectorSource() = default;
  // The stored vectors of those segment ids (ids without one left out); an
  // empty list when the workspace keeps no vectors; an error when they exist
  // but cannot be read.
  virtual Result<std::vector<models::subtitle_embeddings::SubtitleEmbeddingRow>> load(
      const std::filesystem::path& workspace_root, std::span<const std::int64_t> segment_ids) = 0;
};

// The workspace's vector database ".brelvo/vec.sqlite" (sqlite-vec); no
// file: no vectors.
class WorkspaceSubtitleVectors final : public SubtitleVectorSource {
 public:
  Result<std::vector<models::subtitle_embeddings::SubtitleEmbeddingRow>> load(
      const std::filesystem::path& workspace_root, std::span<const std::int64_t> segment_ids) override;
};

Result<models::transcripts::SmartRemoveTranscriptWordsResult> smart_remove_transcript_words(const std::filesystem::path& app_database,
                                                                       const AppContext& app, std::int32_t workspace_id,
                                                                       const std::filesystem::path& media_path,
                                                                       SubtitleVectorSource& vectors);

// The analysis's segments of a stored transcript.
std::vector<remove_words::RemoveWordsSegment> removal_segments(const models::transcripts::StoredTranscriptRecord& record);

// Appends the keys of the pauses between two timed words of a segment that
// last at least `min_pause_ms`.
void add_pauses_between_words(std::vector<std::string>& keys, const models::transcripts::StoredTranscriptRecord& record,
                              std::int64_t min_pause_ms);

}  // namespace brelvo::transcripts
