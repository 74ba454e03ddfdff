// Cutting a stored segment in two after a word, and joining a segment with
// the one that follows it, directly on the rows of `transcript_segments` of a
// media file's latest transcript. Both rebuild the affected segments' text,
// words and VAD links from the stored words, renumber the later segments and
// answer with the reloaded transcript. The transcript row itself, its search
// documents and subtitle vectors are left alone.
//
// Before anything is rebuilt, the stored word texts are brought in step with
// the segment's (possibly edited) text, the same way the loader does on read
// (`sync_stored_words`), so a text edit is never reverted by a rebuild.
//
// Every check (word found, split point, non-empty parts, adjacency, VAD
// links) runs before the first write, and the reads and the writes of one
// command run in one write transaction: a failure leaves the transcript as
// it was, and two edits of one transcript at once run one after the other.
//
// Split keeps the segment's id, speaker, confidence and language for the
// left part; the new right segment copies speaker, confidence and language.
// Every deleted or highlighted mark goes with the text it covers (a mark
// across the cut becomes one on each side). Merge keeps the left row (id,
// speaker) and moves the right one's marks onto it before deleting it; a
// mark that runs to the left's end and one of the same kind that starts the
// right's become one across the space between (one cut by a split is whole
// again).
// Deleted pauses keep their place under the keys the page reads
// (`gap_keys.hpp`), renamed in the same transaction: after a split the
// pause after the cut word lies between the halves and the right half's
// pauses name the new segment; after a merge the pause between the two is
// the one after the left's last word, and the right's name the left. A
// cut whose spacing the joining rule would not give back (inside a word of
// character-level words) is remembered as the right half's first word's
// "spaceBefore", so a split and a merge give back the same text. Blocking;
// errors are texts.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.hpp"
#include "models/transcripts/stored_transcript.hpp"

namespace brelvo::transcripts {

// Later segments are moved this far up, out of the way of every real index,
// before they are moved back to their final place (`segment_index` is unique
// per transcript).
inline constexpr std::int64_t SEGMENT_INDEX_SHIFT = 1000000;

// Splits the segment holding word `word_id` after that word (boundary
// punctuation right after it stays on the left).
Result<models::transcripts::StoredTranscriptRecord> split_transcript_segment_at_word(const std::filesystem::path& app_database,
                                                                std::int32_t workspace_id,
                                                                const std::filesystem::path& media_path,
                                                                std::int32_t word_id);

// Joins two adjacent segments into the left one. A side with stored words
// contributes their text, a side without words its stored text.
Result<models::transcripts::StoredTranscriptRecord> merge_transcript_segments(const std::filesystem::path& app_database,
                                                         std::int32_t workspace_id,
                                                         const std::filesystem::path& media_path,
                                                         std::int32_t left_segment_id, std::int32_t right_segment_id);

}  // namespace brelvo::transcripts
