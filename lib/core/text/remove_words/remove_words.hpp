// Smart removal: what an editor would cut from a stored transcript — long
// pauses between segments, filler words, stutters and repeated takes —
// proposed as text ranges and gap keys. Nothing here touches a database;
// the command in core/transcripts/smart_removal.hpp reads the transcript,
// runs these stages and stores what they find.
//
// Text conventions. Work is done on UTF-8 byte positions; what leaves is a
// `TranscriptTextRangeInput` whose offsets count UTF-16 code units of the
// segment text (start inclusive, end exclusive), never inside a character
// (so never between the halves of a surrogate pair). A token is one CJK
// ideograph, or a run of other characters up to a separator, lower-cased.
// Separators are whitespace, ASCII punctuation and symbols and the common CJK
// punctuation marks; a full stop between two ASCII letters or digits (3.5,
// e.g) is part of its word.
//
// Order of the stages (the command owns it): `analyze_transcript_segments`,
// `add_vector_assisted_duplicates` when subtitle vectors could be read,
// `finalize_retakes`, then per range `subtract_existing_deletions`, the
// split into fillers and duplicates (`is_filler`), and for duplicates
// `include_duplicate_trailing_punctuation` and the subtraction again.
//
// Every function is pure, never fails and is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "models/transcript_marks/transcript_marks.hpp"

namespace brelvo::remove_words {

using models::transcript_marks::TranscriptTextRangeInput;

// ---- records ----

struct RemoveWordsToken {
  std::string text;       // a CJK ideograph as is, else the word lower-cased
  std::size_t start = 0;  // byte positions in the source text
  std::size_t end = 0;
};

struct RemoveWordsWord {
  std::string text;
  std::int32_t start_ms = 0;
  std::int32_t end_ms = 0;
};

struct RemoveWordsSegment {
  std::int32_t id = 0;
  std::int32_t start_ms = 0;
  std::int32_t end_ms = 0;
  std::string text;
  std::optional<std::vector<RemoveWordsWord>> words;  // in spoken order
};

struct PauseSettings {
  std::int32_t min_duration_ms = 800;  // shortest silence proposed
  std::int32_t prefix_padding_ms = 0;  // carried, not read by the analysis
  std::int32_t suffix_padding_ms = 0;
};
struct FillerSettings {
  std::vector<std::string> words;  // filled with the default list by the loader
  std::int32_t prefix_offset = 0;  // widening of a filler in time, ms
  std::int32_t suffix_offset = 0;
};
struct DuplicateSettings {
  std::int32_t min_length = 2;     // UTF-16 units of the two copies together; shortest first take
  std::int32_t max_frequency = 6;  // more copies than this are left alone
  std::int32_t prefix_offset = 0;
  std::int32_t suffix_offset = 0;
};
struct RemoveWordsSettings {
  PauseSettings pause;
  FillerSettings filler;
  DuplicateSettings duplicate;
};

// "嗯", "啊", ..., "um", "uh", ..., "mm" (20 words).
const std::vector<std::string>& default_filler_words();
// Every number at its default and the default filler list.
RemoveWordsSettings default_remove_words_settings();

// The settings from the stored value of "settings.remove_words" (none:
// nothing stored). Each group is an object with all of its keys (pause:
// minDurationMs, prefixPaddingMs, suffixPaddingMs; filler: words,
// prefixOffset, suffixOffset; duplicate: minLength, maxFrequency,
// prefixOffset, suffixOffset; numbers 32-bit integers) or an array of its
// values in that order, and the whole an object or an array of the three
// groups. Anything that does not read so gives the defaults as a whole.
// Numbers are then clamped (pause 0..10000, paddings and offsets 0..3000,
// minLength 2..40, maxFrequency 2..20) and the words trimmed, blanks and
// case-insensitive repeats dropped (an empty result: the default list).
RemoveWordsSettings remove_words_settings_from(const std::optional<json::Value>& stored);

struct RemoveWordsAnalysis {
  std::vector<TranscriptTextRangeInput> text_ranges;  // in segment order, each segment's by position
  std::vector<std::string> gap_keys;                  // "start-<id>", "<left id>-<right id>"
};

// A half-open byte range [first, second).
using ByteRange = std::pair<std::size_t, std::size_t>;

// ---- text conventions ----

bool is_whitespace(char32_t c);
bool is_separator(char32_t c);
bool is_cjk_ideograph(char32_t c);

std::vector<RemoveWordsToken> tokenize(std::string_view text);
// UTF-16 code units, saturating at 2147483647.
std::int32_t utf16_len(std::string_view text);
// None when the range is reversed, beyond the text, off a character
// boundary, or blank.
std::optional<TranscriptTextRangeInput> make_text_range(std::int32_t segment_id, std::string_view text,
                                                        std::size_t start, std::size_t end);
// Widens [start, end) to the timed words it touches, then to the words that
// fall inside the touched words' time span widened by the paddings (never
// beyond the segment's own times). Unchanged without words.
ByteRange snap_range_to_words(const RemoveWordsSegment& segment, std::size_t start, std::size_t end,
                              std::int32_t prefix_ms, std::int32_t suffix_ms);

struct Clause {
  std::size_t offset = 0;  // byte position in the text
  std::string_view text;   // with its closing punctuation
};
std::vector<Clause> split_clauses(std::string_view text);
// The text before the first ，,。!！？?, trimmed.
std::string first_clause(std::string_view text);
std::vector<ByteRange> merge_byte_ranges(std::vector<ByteRange> ranges);

// ---- retake detector ----

// True when position `k` may start a take: 0, or punctuation or a line feed
// lies between token k - 1 and token k.
bool is_take_boundary(std::string_view text, std::span<const RemoveWordsToken> tokens, std::size_t k);
// The token at which a second take of the take starting at `begin` starts
// (8 to 128 tokens later), or none.
std::optional<std::size_t> detect_retake(std::string_view text, std::span<const RemoveWordsToken> tokens,
                                         std::size_t begin, const RemoveWordsSettings& settings);

// ---- candidate analysis ----

RemoveWordsAnalysis analyze_transcript_segments(std::span<const RemoveWordsSegment> segments,
                                                const RemoveWordsSettings& settings);
std::vector<ByteRange> find_filler_ranges(const RemoveWordsSegment& segment, std::span<const RemoveWordsToken> tokens,
                                          const RemoveWordsSettings& settings);

// The letters and digits of a text, lower-cased.
std::string filler_key(std::string_view text);
// True when the range text's key is the key of one of the filler words.
bool is_filler(std::string_view text, const RemoveWordsSettings& settings);

// The deletions already stored for a transcript, by segment id, as UTF-16
// offset pairs.
using ExistingDeletions = std::map<std::int32_t, std::vector<std::pair<std::int32_t, std::int32_t>>>;
// The pieces of `range` not covered by a stored deletion of its segment,
// left to right; a piece that would cut a surrogate pair is dropped.
std::vector<TranscriptTextRangeInput> subtract_existing_deletions(const TranscriptTextRangeInput& range,
                                                                  const ExistingDeletions& existing);

// ---- retakes across segments ----

// One stored subtitle vector of a segment.
struct SegmentEmbedding {
  std::int64_t segment_id = 0;
  std::vector<float> vector;
};

// One optional speaker id per segment, in segment order.
using SegmentSpeakers = std::span<const std::optional<std::int32_t>>;

// Adds, for nearby segments of one speaker whose vectors have a cosine
// similarity of at least 0.78, the clauses of the earlier one that come back
// as a take in the later one; keeps the list sorted by segment and start.
void add_vector_assisted_duplicates(std::vector<TranscriptTextRangeInput>& ranges,
                                    std::span<const RemoveWordsSegment> segments, SegmentSpeakers speakers,
                                    std::span<const SegmentEmbedding> embeddings, const RemoveWordsSettings& settings);

// Settles the retakes between segments and clauses and rebuilds `ranges` as
// the maximal covered runs of whole characters, segment by segment.
void finalize_retakes(std::vector<TranscriptTextRangeInput>& ranges, std::span<const RemoveWordsSegment> segments,
                      SegmentSpeakers speakers, const RemoveWordsSettings& settings);

enum class AdjacentClauseDecision { kDropEarlier, kDropLater, kUndecided };
AdjacentClauseDecision compare_adjacent_clauses(std::span<const RemoveWordsToken> earlier,
                                                std::span<const RemoveWordsToken> later);

// The range extended over the trailing punctuation (，。！？、”… and the like)
// right after it in its segment's text; unchanged when its end does not fall
// on a character of the text.
TranscriptTextRangeInput include_duplicate_trailing_punctuation(TranscriptTextRangeInput range,
                                                                std::string_view segment_text);

}  // namespace brelvo::remove_words
