// VAD records: the voice-activity spans of a media file in a workspace
// content database (table `vads`), in seconds, numbered from 0 in file
// order, optionally linked to the transcript that produced them and enriched
// with a speaker, a channel and an emotion analysis. `video_id` is the file's
// `media_files.id`.
//
// User-facing failures are catalogue messages (`vad.error.*`). Writes are one
// transaction each; a failed one leaves the rows as they were. All
// operations block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/db/pool.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::models::vads {

// One `vads` row as readers see it (without `transcript_id` and `created_at`).
struct StoredVadRecord {
  std::int64_t id = 0;
  std::int64_t video_id = 0;
  std::int32_t segment_index = 0;
  double start_time = 0.0;  // seconds
  double end_time = 0.0;    // seconds, not before start_time
  std::optional<std::int64_t> speaker_id;
  std::optional<double> confidence;
  std::optional<std::int32_t> channel_index;
  std::optional<std::string> emotion;
  std::optional<double> emotion_confidence;
  std::optional<double> valence;
  std::optional<double> arousal;
  std::optional<double> dominance;
};

// The values `validate_vad_analysis` checks.
struct VadAnalysis {
  std::optional<std::int64_t> speaker_id;
  std::optional<double> emotion_confidence;
  std::optional<double> valence;
  std::optional<double> arousal;
  std::optional<double> dominance;
  std::optional<std::string> emotion;
};

// The file's rows by segment index, then id.
Result<std::vector<StoredVadRecord>> list_video_vads(const db::Pool& pool, std::int64_t video_id);
Result<std::vector<StoredVadRecord>> list_video_vads(db::Connection& conn, std::int64_t video_id);

// Replaces all rows of the file with the spans, numbered 0, 1, ... in list
// order. `created_at` is Unix seconds.
Status replace_video_vads(const db::Pool& pool, std::int64_t video_id, std::optional<std::int64_t> transcript_id,
                          std::span<const transcript::VadSegment> spans, std::int64_t created_at);

// Stores the spans only when the file has no rows yet (and there are spans).
Status save_video_vads(const db::Pool& pool, std::int64_t video_id, std::int64_t transcript_id,
                       std::span<const transcript::VadSegment> spans, std::int64_t created_at);

// The two writes above inside the caller's open transaction (which commits
// or rolls back); for writers that keep a larger change in one transaction.
Status replace_video_vads_in(db::Transaction& tx, std::int64_t video_id, std::optional<std::int64_t> transcript_id,
                             std::span<const transcript::VadSegment> spans, std::int64_t created_at);
Status save_video_vads_in(db::Transaction& tx, std::int64_t video_id, std::int64_t transcript_id,
                          std::span<const transcript::VadSegment> spans, std::int64_t created_at);

// The file's rows; when it has none, first rebuilds them from the spans of
// its newest transcription (linked to it and dated with its `updated_at`).
// A transcription whose stored document is missing (NULL) or does not read
// as a transcript rebuilds nothing. Opens the existing file (never creates
// it, runs no schema) with a pool of its own.
Result<std::vector<StoredVadRecord>> load_or_rebuild_video_vads(const std::filesystem::path& database,
                                                                std::int64_t video_id);

// Writes the emotion analysis of each record (emotion trimmed, blank as
// NULL; confidence and dimensions) to its row of the file. Every record is
// checked before anything is written; a record whose row is gone fails the
// whole update. Returns the number of rows updated.
Result<std::int64_t> update_vad_emotion_analysis(const db::Pool& pool, std::int64_t video_id,
                                                 std::span<const StoredVadRecord> records);

// `update_vad_emotion_analysis` on a pool of its own on the existing file.
Result<std::int64_t> save_vad_emotion_analysis(const std::filesystem::path& database,
                                               std::span<const StoredVadRecord> records, std::int64_t video_id);

// Ids at least 1, emotion confidence finite within [0, 1], emotion
// dimensions finite.
Status validate_vad_analysis(std::int64_t vad_id, const VadAnalysis& analysis);

// Ids of the records that overlap [start, end) in seconds (touching at a
// boundary does not count), in list order; empty for a range that is not
// finite or not ascending.
std::vector<std::int64_t> vad_ids_overlapping_time_range(std::span<const StoredVadRecord> records, double start,
                                                         double end);

// Ids of the transcript's rows that overlap [start_ms, end_ms).
Result<std::vector<std::int64_t>> vad_ids_for_transcript_range(const db::Pool& pool, std::int64_t transcript_id,
                                                               std::int64_t start_ms, std::int64_t end_ms);
// The same read on `conn`, inside whatever transaction it holds.
Result<std::vector<std::int64_t>> vad_ids_for_transcript_range(db::Connection& conn, std::int64_t transcript_id,
                                                               std::int64_t start_ms, std::int64_t end_ms);

// The catalogue message `key` (without the leading segment) with its
// `error` placeholder set to `error`, in the current locale.
std::string vad_error(std::string_view key, std::string_view error);

}  // namespace brelvo::models::vads
