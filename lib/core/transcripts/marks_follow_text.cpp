/*
 * Moves deleted ranges, highlights and pause keys from old segments to new ones by following the
 * characters they touch. Both segment lists are flattened into one run of characters each, and a
 * map from old to new positions in that run answers the later questions. Marks are read from the
 * database, translated from UTF-16 offsets to positions in the run, sent through the map and
 * written back as offsets in the new segments. Pauses take the same route as the place before a
 * character. The new segments must already have their database ids, because the rows and keys
 * written here name them.
 */
#include "core/transcripts/marks_follow_text.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "common/text.hpp"
#include "core/transcripts/gap_keys.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "models/transcript_marks/transcript_marks.hpp"

namespace brelvo::transcripts {

namespace {

constexpr std::size_t kNone = kNoCharacterMatch;

// A transcript's characters other than white space, each with its segment
// and its UTF-16 place in that segment's text; per segment the span of its
// characters and where each of its words ends (none when the words do not
// spell the text).
struct Layout {
  // Offsets count UTF-16 units and the end is exclusive. In a text of "a", an emoji above 0xFFFF
  // and "b", the characters lie at 0 to 1, 1 to 3 and 3 to 4.
  struct Char {
    std::size_t segment;
    std::int64_t u16_begin, u16_end;
  };
  struct Span {
    std::size_t begin = 0, end = 0;
    // Word id and the index in chars just past the word's last character. For a segment beginning
    // at 10 with the words "ab" and "cde", the ends are 12 and 15.
    std::vector<std::pair<std::int64_t, std::size_t>> word_ends;
  };
  std::u32string chars;
  std::vector<Char> at;
  std::vector<Span> spans;
};

Layout layout_of(std::span<const FollowedSegment> segments) {
  Layout l;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const FollowedSegment& seg = segments[k];
    Layout::Span span;
    span.begin = l.chars.size();
    std::int64_t u16 = 0;
    for (const char32_t c : text::decode(seg.text)) {
      const std::int64_t width = c > 0xFFFF ? 2 : 1;
      if (!text::is_whitespace(c)) {
        l.chars.push_back(c);
        l.at.push_back({k, u16, u16 + width});
      }
      u16 += width;
    }
    span.end = l.chars.size();
    std::size_t at = span.begin;
    // The words are checked against the text character by character. One mismatch, or text left
    // over at the end, empties the segment's word ends, because ends that are off by a character
    // would place a pause wrongly.
    bool spelled = true;
    for (const FollowedWord& w : seg.words) {
      for (const char32_t c : text::decode(w.text)) {
        if (text::is_whitespace(c)) continue;
        if (at >= span.end || l.chars[at] != c) {
          spelled = false;
          break;
        }
        ++at;
      }
      if (!spelled) break;
      span.word_ends.emplace_back(w.id, at);
    }
    if (!spelled || at != span.end) span.word_ends.clear();
    l.spans.push_back(std::move(span));
  }
  return l;
}

// The new place of each old character whose partner is the same character.
std::vector<std::size_t> unchanged_characters(const Layout& from, const Layout& to) {
  std::vector<std::size_t> map(from.chars.size(), kNone);
  if (from.chars == to.chars) {
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = i;
    return map;
  }
  map = align_characters(from.chars, to.chars);
  for (std::size_t i = 0; i < map.size(); ++i) {
    // A partner that is a different character counts as changed. Clearing it here lets the callers
    // test against kNone alone.
    if (map[i] != kNone && (map[i] >= to.chars.size() || to.chars[map[i]] != from.chars[i])) map[i] = kNone;
  }
  return map;
}

// Old characters [first, last] unchanged and still side by side.
bool followed(const std::vector<std::size_t>& map, std::size_t first, std::size_t last) {
  for (std::size_t i = first; i <= last; ++i) {
    // Partners 4, 5, 6 pass; 4, 5, 7 do not, as something now stands between. The caller has to
    // see to it that first is not above last.
    if (map[i] == kNone || map[i] != map[first] + (i - first)) return false;
  }
  return true;
}

struct TextMark {
  bool deleted = true;
  std::int64_t segment_id = 0;
  std::int64_t start = 0, end = 0;
  std::string text;
  std::optional<std::string> removal_type;
  std::optional<std::int64_t> tag_id;
  std::int64_t created_at = 0;
};

// One query shape serves both tables, and the fifth column is the removal type or the tag
// according to the table. The rows are collected before anything is written, so marks inserted for
// new segments are not read back as old ones.
Result<std::vector<TextMark>> load_marks(db::Connection& conn, std::int64_t transcript_id) {
  std::vector<TextMark> out;
  for (const bool deleted : {true, false}) {
    const std::string sql = fmt::format(
        "SELECT segment_id, start_offset, end_offset, text, {}, created_at FROM {} WHERE transcript_id = ? "
        "ORDER BY id",
        deleted ? "removal_type" : "tag_id",
        deleted ? models::transcript_marks::kDeletedTextRangesTable
                : models::transcript_marks::kHighlightedTextRangesTable);
    auto stmt = conn.prepare(sql);
    if (!stmt) return err("Failed to load transcript marks: " + stmt.error());
    Status st = stmt->bind_all(transcript_id);
    if (st) {
      st = stmt->for_each([&](const db::Row& r) {
        TextMark m;
        m.deleted = deleted;
        m.segment_id = r.i64(0);
        m.start = r.i64(1);
        m.end = r.i64(2);
        m.text = r.opt_text(3).value_or("");
        if (deleted) {
          m.removal_type = r.opt_text(4);
        } else {
          m.tag_id = r.opt_i64(4);
        }
        m.created_at = r.i64(5);
        out.push_back(std::move(m));
      });
    }
    if (!st) return err("Failed to load transcript marks: " + st.error());
  }
  return out;
}

Status insert_mark(db::Connection& conn, std::int64_t transcript_id, const TextMark& m, std::int64_t segment_id,
                   std::int64_t start, std::int64_t end, std::string_view covered, std::int64_t now) {
  // The creation time is the old mark's, and only the update time is new. With OR IGNORE, a row
  // that would break a uniqueness rule of the table is skipped without an error.
  Result<std::int64_t> r =
      m.deleted ? conn.execute("INSERT OR IGNORE INTO transcript_deleted_text_ranges (transcript_id, segment_id, "
                               "start_offset, end_offset, text, removal_type, created_at, updated_at) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                               transcript_id, segment_id, start, end, std::string(covered),
                               m.removal_type.value_or("manual"), m.created_at, now)
                : conn.execute("INSERT OR IGNORE INTO transcript_highlighted_text_ranges (transcript_id, segment_id, "
                               "tag_id, start_offset, end_offset, text, created_at, updated_at) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                               transcript_id, segment_id, m.tag_id, start, end, std::string(covered), m.created_at,
                               now);
  if (!r) return err("Failed to carry transcript marks: " + r.error());
  return ok_status();
}

// The key of the pause before new character `at` (0 < at < size), where it
// lies between two segments or after a word; none elsewhere.
std::optional<GapKey> key_at(const Layout& l, std::span<const FollowedSegment> segments, std::size_t at) {
  const std::size_t k = l.at[at].segment;
  if (k > 0 && l.spans[k].begin == at) return GapKey{GapKey::Kind::between, segments[k - 1].id, segments[k].id};
  const auto& ends = l.spans[k].word_ends;
  // Searched from the back so that, where a word without visible characters shares its end with
  // the word before it, the later word names the pause.
  for (std::size_t w = ends.size(); w-- > 0;) {
    if (w + 1 < ends.size() && ends[w].second == at) return GapKey{GapKey::Kind::inside, segments[k].id, ends[w].first};
  }
  return std::nullopt;
}

}  // namespace

Result<std::map<std::int64_t, std::int64_t>> carry_marks_by_text(db::Connection& conn, std::int64_t transcript_id,
                                                                 std::span<const FollowedSegment> old_segments,
                                                                 std::span<const FollowedSegment> new_segments) {
  const Layout from = layout_of(old_segments);
  const Layout to = layout_of(new_segments);
  const std::vector<std::size_t> map = unchanged_characters(from, to);
  std::unordered_map<std::int64_t, std::size_t> old_at;
  for (std::size_t k = 0; k < old_segments.size(); ++k) old_at.emplace(old_segments[k].id, k);

  // Segments that come back whole, text and all.
  std::map<std::int64_t, std::int64_t> twins;
  for (std::size_t k = 0; k < old_segments.size(); ++k) {
    const Layout::Span& span = from.spans[k];
    // The test for an empty span comes first, because end - 1 would then point outside the
    // segment, or wrap around at zero.
    if (span.begin == span.end || !followed(map, span.begin, span.end - 1)) continue;
    const std::size_t target = to.at[map[span.begin]].segment;
    const Layout::Span& there = to.spans[target];
    // Landing exactly on the target's first and last character is not enough: the raw texts must
    // match as well, white space included, since the marks of a twin keep their offsets. A segment
    // that differs only in spacing goes the way below, where offsets are worked out anew.
    if (map[span.begin] == there.begin && map[span.end - 1] + 1 == there.end &&
        old_segments[k].text == new_segments[target].text) {
      twins.emplace(old_segments[k].id, new_segments[target].id);
    }
  }

  const std::int64_t now = models::transcript_marks::unix_timestamp_now();
  BRELVO_TRY(std::vector<TextMark> marks, load_marks(conn, transcript_id));
  for (const TextMark& m : marks) {
    const auto seg = old_at.find(m.segment_id);
    if (seg == old_at.end()) continue;
    if (auto twin = twins.find(m.segment_id); twin != twins.end()) {
      BRELVO_CHECK(insert_mark(conn, transcript_id, m, twin->second, m.start, m.end, m.text, now));
      continue;
    }
    const Layout::Span& span = from.spans[seg->second];
    std::optional<std::size_t> first, last;
    for (std::size_t i = span.begin; i < span.end; ++i) {
      // Only characters wholly inside the mark count. A mark over white space alone finds none and
      // is dropped.
      if (from.at[i].u16_begin < m.start || from.at[i].u16_end > m.end) continue;
      if (!first) first = i;
      last = i;
    }
    if (!first || !followed(map, *first, *last)) continue;
    // One mark per new segment the text now runs through.
    for (std::size_t j = map[*first]; j <= map[*last];) {
      // If the mark's characters land on 10 to 19 and a new segment ends before 14, the first pass
      // writes 10 to 13 and the second starts at 14. Offsets run from the first to the last
      // character of each piece, so white space between them is covered but not that at the edges.
      const std::size_t k = to.at[j].segment;
      const std::size_t end = std::min(map[*last], to.spans[k].end - 1);
      const std::string& holder = new_segments[k].text;
      const std::int64_t start = to.at[j].u16_begin;
      const std::int64_t stop = to.at[end].u16_end;
      const auto covered =
          text::utf16_slice(holder, static_cast<std::size_t>(start), static_cast<std::size_t>(stop));
      BRELVO_CHECK(insert_mark(conn, transcript_id, m, new_segments[k].id, start, stop,
                               covered.value_or(std::string_view()), now));
      j = end + 1;
    }
  }

  BRELVO_CHECK(rename_gap_keys(conn, transcript_id, [&](const GapKey& key) -> std::optional<GapKey> {
    if (key.kind == GapKey::Kind::start) {
      // The pause before the first segment does not depend on the text: it passes from the old
      // first segment to the new first segment.
      if (old_segments.empty() || new_segments.empty() || old_segments.front().id != key.segment) return std::nullopt;
      return GapKey{GapKey::Kind::start, new_segments.front().id, 0};
    }
    const auto seg = old_at.find(key.segment);
    if (seg == old_at.end()) return std::nullopt;
    std::optional<std::size_t> place;
    if (key.kind == GapKey::Kind::between) {
      const auto right = old_at.find(key.other);
      if (right == old_at.end() || right->second != seg->second + 1) return std::nullopt;
      place = from.spans[right->second].begin;
    } else {
      // The end of a segment's last word is also the start of the next segment, so such a key can
      // come out as one between two segments. After the transcript's last word the place equals
      // the size of the run, and the key goes.
      for (const auto& [word, end] : from.spans[seg->second].word_ends) {
        if (word == key.other) place = end;
      }
    }
    if (!place || *place == 0 || *place >= from.chars.size()) return std::nullopt;
    const std::size_t after = map[*place];
    // The two neighbours must also still be adjacent. That makes after at least 1, as key_at
    // requires.
    if (after == kNone || map[*place - 1] == kNone || map[*place - 1] + 1 != after) return std::nullopt;
    return key_at(to, new_segments, after);
  }, /*drop_unknown=*/true));
  return twins;
}

}  // namespace brelvo::transcripts
