// Passes over finished segments: white-space hygiene, the two Japanese
// re-splits (at 、。！，？ after gluing split Latin letters and digits back
// together, then at long words before a pause) and the debug printers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/alignment/ctc_text.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::worker {

using transcript::Segment;
using transcript::VadSegment;
using transcript::WordTimestamp;

// Drops each white-space character whose neighbours are both CJK
// ideographs, then trims (shared with the aligner).
using alignment::remove_whitespace_between_cjk;

void sanitize_transcript_segments(std::vector<Segment>& segments);
size_t count_content_chars(std::string_view text);
std::string join_word_texts_for_language(const std::vector<WordTimestamp>& words, std::string_view language);
std::optional<Segment> segment_from_word_group(const std::optional<std::string>& speaker_id,
                                               const std::vector<WordTimestamp>& words, std::string_view language);
bool is_ascii_alphanumeric_text(std::string_view text);
std::vector<WordTimestamp> split_word_at_japanese_punctuation(const WordTimestamp& word);
std::vector<Segment> split_japanese_segment_at_punctuation(const Segment& segment, std::string_view language);
std::vector<Segment> split_japanese_segments_by_vad_boundaries(std::vector<Segment> segments,
                                                               const std::vector<VadSegment>& spans,
                                                               std::string_view language);
std::vector<Segment> split_japanese_segment_at_word_gaps(const Segment& segment, std::string_view language);
std::vector<Segment> split_japanese_segments_by_word_gaps(std::vector<Segment> segments, std::string_view language);

void debug_print_segments(std::string_view title, const std::vector<Segment>& segments);
std::string format_segment_summaries_with_timestamps(const std::vector<Segment>& segments);

}  // namespace brelvo::worker
