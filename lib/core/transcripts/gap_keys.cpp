/*
 * Turns the text key of a deleted pause into a kind with two ids and back, and rewrites a
 * transcript's stored keys when an edit changes those ids. The rewrite first reads the rows into
 * memory, then asks the caller's function what becomes of each key that parses, and only then
 * touches the table. It does so in two passes, so that a new name can equal the old name of
 * another changed row.
 */
#include "core/transcripts/gap_keys.hpp"

#include <fmt/core.h>

#include <charconv>
#include <set>
#include <utility>
#include <vector>

#include "models/transcript_marks/transcript_marks.hpp"

namespace brelvo::transcripts {

namespace {

// from_chars would take a leading minus, so the first character has to be a digit. "12x" fails
// because parsing stops before the end, and a number too large for 64 bits fails through ec.
std::optional<std::int64_t> id_of(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

}  // namespace

std::optional<GapKey> parse_gap_key(std::string_view key) {
  // Tested first, because the hyphen in "start-12" would otherwise be taken for the separator
  // between two ids.
  if (key.starts_with("start-")) {
    auto id = id_of(key.substr(6));
    if (!id) return std::nullopt;
    return GapKey{GapKey::Kind::start, *id, 0};
  }
  for (const auto& [separator, kind] : {std::pair{'-', GapKey::Kind::between}, std::pair{':', GapKey::Kind::inside}}) {
    const auto at = key.find(separator);
    if (at == std::string_view::npos) continue;
    auto first = id_of(key.substr(0, at));
    auto second = id_of(key.substr(at + 1));
    if (!first || !second) return std::nullopt;
    return GapKey{kind, *first, *second};
  }
  return std::nullopt;
}

std::string format_gap_key(const GapKey& key) {
  switch (key.kind) {
    case GapKey::Kind::start:
      return fmt::format("start-{}", key.segment);
    case GapKey::Kind::between:
      return fmt::format("{}-{}", key.segment, key.other);
    case GapKey::Kind::inside:
      break;
  }
  return fmt::format("{}:{}", key.segment, key.other);
}

Status rename_gap_keys(db::Connection& conn, std::int64_t transcript_id, const GapKeyRename& rename,
                       bool drop_unknown) {
  struct Stored {
    std::int64_t id;
    std::string key;
  };
  std::vector<Stored> stored;
  {
    auto stmt = conn.prepare("SELECT id, gap_key FROM transcript_deleted_gaps WHERE transcript_id = ? ORDER BY id");
    if (!stmt) return err("Failed to load deleted transcript gaps: " + stmt.error());
    Status st = stmt->bind_all(transcript_id);
    if (st) st = stmt->for_each([&](const db::Row& r) { stored.push_back({r.i64(0), r.text(1)}); });
    if (!st) return err("Failed to load deleted transcript gaps: " + st.error());
  }
  // Holds pointers into stored, which therefore must not grow or be reordered from here on. An
  // empty second half means the row is deleted.
  std::vector<std::pair<const Stored*, std::optional<std::string>>> changed;
  std::set<std::string, std::less<>> kept;
  for (const Stored& s : stored) {
    const std::optional<GapKey> key = parse_gap_key(s.key);
    if (!key) {
      if (drop_unknown) {
        changed.emplace_back(&s, std::nullopt);
      } else {
        kept.insert(s.key);
      }
      continue;
    }
    const std::optional<GapKey> to = rename(*key);
    if (to == key) {
      kept.insert(s.key);
      continue;
    }
    changed.emplace_back(&s, to ? std::optional(format_gap_key(*to)) : std::nullopt);
  }
  // The changed rows keep their ids (the list's order is the order in which
  // the pauses were first deleted): first each goes, or takes a name no key
  // has, then the new names; a name already taken leaves that row out.
  const auto fail = [](const std::string& why) { return err("Failed to carry deleted gaps: " + why); };
  const std::int64_t now = models::transcript_marks::unix_timestamp_now();
  for (const auto& [s, to] : changed) {
    auto r = to ? conn.execute("UPDATE transcript_deleted_gaps SET gap_key = ? WHERE id = ?",
                               fmt::format("\x1frenaming-{}", s->id), s->id)
                : conn.execute("DELETE FROM transcript_deleted_gaps WHERE id = ?", s->id);
    if (!r) return fail(r.error());
  }
  // Say 1-2 becomes 2-3 while 2-3 becomes 3-4: 2-3 is not in kept, as its row has changed, so both
  // renames succeed. If two rows arrive at one key, the row with the lower id gets it, since the
  // rows were read in id order, and the other is deleted.
  for (const auto& [s, to] : changed) {
    if (!to) continue;
    auto r = kept.insert(*to).second
                 ? conn.execute("UPDATE transcript_deleted_gaps SET gap_key = ?, updated_at = ? WHERE id = ?", *to,
                                now, s->id)
                 : conn.execute("DELETE FROM transcript_deleted_gaps WHERE id = ?", s->id);
    if (!r) return fail(r.error());
  }
  return ok_status();
}

}  // namespace brelvo::transcripts
