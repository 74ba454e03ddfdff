// Helpers of the transcript record module used when transcripts are written
// into a workspace content database: moving text positions through applied
// corrections, the catalogue texts of failed writes, the stored word objects
// of a segment (`transcript_segments.words_json`), and the replacement of
// the segments of one time range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "models/db/pool.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::models::transcripts {

// One applied correction, in UTF-16 code units of the uncorrected text:
// [start, end) was replaced by a text of `replacement_len` units. A list of
// them is in ascending order of start and free of overlaps.
struct TextCorrection {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t replacement_len = 0;
};

// Where `position` of the uncorrected text lies in the corrected text. A
// position inside a replaced stretch maps to the replacement's start, or its
// end when `to_end` is set: map a range's start with false and its end with
// true so that a range reaching into a replacement covers all of it.
std::size_t corrected_offset(std::size_t position, std::span<const TextCorrection> corrections, bool to_end);

// "AI correction failed: <error>" in the current locale.
std::string correction_database_error(std::string_view error);

// The remote transcription store's failure text (statement, JSON encoding or
// clock), in the current locale.
std::string asr_error(std::string_view error);

// One stored word object per word: {"confidence","endMs","id","startMs","word"}.
// Ids come from `next_word_id`, which advances by one per word; pass the same
// counter for every segment of a transcript so ids run on across segments.
// Times are milliseconds rounded half away from zero; the 32-bit confidence is
// widened to 64 bits (0.9f is written 0.8999999761581421), null when absent or
// not finite.
std::vector<json::Value> word_timestamps_json(std::span<const transcript::WordTimestamp> words,
                                              std::uint64_t& next_word_id);

// Replaces the stored segments of `transcript_id` that overlap the time range
// [start_time, end_time) (seconds, compared as whole milliseconds rounded
// half away from zero: a segment that only touches a boundary stays) with
// `segments`, renumbers every segment by start time (then row id), and
// rewrites the transcript row's plain text, document (`transcript_json`),
// language and engine. New segments get no speaker, no VAD ids and word ids
// continuing after the largest stored one. Kept segments keep their ids,
// words, speakers and marks. One transaction on one connection: on any
// failure nothing changes and the error is `asr_error`'s text. Returns the
// row ids of the removed segments.
Result<std::vector<std::int64_t>> replace_transcript_time_range(const db::Pool& pool, std::int64_t transcript_id,
                                                                double start_time, double end_time,
                                                                std::span<const transcript::Segment> segments,
                                                                std::string_view language,
                                                                std::string_view transcript_json);

// The word id after the largest integer `id` found in the `words_json` texts
// (arrays of objects); 0 when there is none. Unreadable texts are skipped.
std::uint64_t next_word_id_after(std::span<const std::string> words_json_texts);

}  // namespace brelvo::models::transcripts
