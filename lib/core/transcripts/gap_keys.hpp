// The keys a deleted pause is stored under in "transcript_deleted_gaps", as
// the editor page makes them and every reader of the marks reads them:
// "start-<segment>" (before the first segment), "<left>-<right>" (between
// two segments) and "<segment>:<word>" (between a word of a segment and the
// next one; after the segment's last word it is the older key of the pause
// after that segment). Segment and word ids are row and word ids of the
// stored transcript, so a key must be renamed whenever an edit gives a
// segment or a word another id.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "models/db/sqlite.hpp"

namespace brelvo::transcripts {

struct GapKey {
  enum class Kind { start, between, inside };
  Kind kind = Kind::between;
  std::int64_t segment = 0;  // the first segment (start, between), or the segment holding the word (inside)
  std::int64_t other = 0;    // the right segment (between) or the word (inside); 0 for start
  bool operator==(const GapKey&) const = default;
};

// None for a text of no such form (decimal ids without sign only).
std::optional<GapKey> parse_gap_key(std::string_view key);
std::string format_gap_key(const GapKey& key);

// What becomes of a stored key after an edit: the same key, another, or
// none (the pause is gone).
using GapKeyRename = std::function<std::optional<GapKey>(const GapKey&)>;

// Renames the transcript's stored keys through `rename` on `conn`, inside
// the caller's transaction: all are read first, so renames never chain; a
// renamed key keeps its row (and its place in the list); two keys that
// become one are stored once. Keys of no known form stay as they are, or go
// with `drop_unknown`.
Status rename_gap_keys(db::Connection& conn, std::int64_t transcript_id, const GapKeyRename& rename,
                       bool drop_unknown = false);

}  // namespace brelvo::transcripts
