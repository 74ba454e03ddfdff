// The user's marks and pause keys carried from a transcript's old segments
// onto new segments that say the same text cut another way (the speaker
// recognition run cuts and joins segments at speaker turns), inside the
// store's transaction.
//
// Both transcripts are read as their text without white space. Where the new
// text differs, the two are aligned character by character
// (`align_characters`); a character is unchanged when it has an equal
// partner. A mark goes with its text when every character it covers is
// unchanged and they stay consecutive: on the one new segment that holds
// them (a segment whose text and place repeat keeps its marks exactly), or
// as one mark per new segment when a new cut falls inside it. A pause is the
// place between two characters; it follows when both neighbours are
// unchanged, and is keyed where it lands: between two new segments, or after
// the new word that ends there. What does not follow goes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "models/db/sqlite.hpp"

namespace brelvo::transcripts {

struct FollowedWord {
  std::int64_t id = 0;
  std::string text;
};

struct FollowedSegment {
  std::int64_t id = 0;
  std::string text;  // as stored
  std::vector<FollowedWord> words;  // in step with the text (none: pauses inside it are not followed)
};

// Writes the new segments' marks (both tables) and renames the transcript's
// pause keys on `conn`; the old segments' own rows are left for the caller
// to delete. Answers the old segments carried whole (old id to new id).
Result<std::map<std::int64_t, std::int64_t>> carry_marks_by_text(db::Connection& conn, std::int64_t transcript_id,
                                                                 std::span<const FollowedSegment> old_segments,
                                                                 std::span<const FollowedSegment> new_segments);

}  // namespace brelvo::transcripts
