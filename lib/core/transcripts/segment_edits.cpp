#include "core/transcripts/segment_edits.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "core/transcripts/gap_keys.hpp"
#include "core/transcripts/transcript_edits.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "models/db/sqlite.hpp"
#include "models/transcript_marks/transcript_marks.hpp"
#include "models/vads/vads.hpp"

namespace brelvo::transcripts {

namespace fs = std::filesystem;
namespace marks = models::transcript_marks;

namespace {

constexpr const char* kShiftSql =
    "\n        UPDATE transcript_segments\n        SET segment_index = segment_index + ?\n"
    "        WHERE transcript_id = ?\n          AND segment_index > ?\n        ";
constexpr const char* kRestoreSql =
    "\n        UPDATE transcript_segments\n        SET segment_index = segment_index - ?\n"
    "        WHERE transcript_id = ?\n          AND segment_index > ?\n        ";

std::string with_error(std::string_view format, std::string_view error) {
  return fmt::format(fmt::runtime(format), error);
}

// Prepares `sql` and binds the values; a failure is worded by `format`.
template <class... A>
Result<db::Statement> bound(db::Connection& conn, std::string_view format, std::string_view sql, const A&... values) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return err(with_error(format, stmt.error()));
  if (Status st = stmt->bind_all(values...); !st) return err(with_error(format, st.error()));
  return std::move(*stmt);
}

// Steps to the first row: false when there is none.
Result<bool> first_row(db::Statement& stmt, std::string_view format) {
  auto has = stmt.step();
  if (!has) return err(with_error(format, has.error()));
  return *has;
}

// One word row read out of `words_json`, with the segment it belongs to.
struct LoadedWord {
  std::int64_t segment_id = 0;
  std::int64_t word_index = 0;
  TranscriptWordRow row;
};

// A word row of the json_each queries: id, word, startMs, endMs, confidence
// from column `first`. Rows without an id or times are not stored words.
Result<TranscriptWordRow> map_word_row(const db::Row& r, int first) {
  const auto id = r.opt_i64(first);
  const auto start = r.opt_i64(first + 2);
  const auto end = r.opt_i64(first + 3);
  if (!id || !start || !end) return err("Stored transcript word is missing its id or times");
  TranscriptWordRow w;
  w.id = *id;
  w.word = r.opt_text(first + 1).value_or("");
  w.start_ms = *start;
  w.end_ms = *end;
  w.confidence = r.opt_f64(first + 4);
  return w;
}

// Brings the word texts in step with the segment's stored text.
void sync_rows(std::vector<TranscriptWordRow>& rows, std::string_view segment_text) {
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const TranscriptWordRow& w : rows) texts.push_back(w.word);
  std::vector<std::string> aligned = align_word_texts(texts, segment_text);
  for (std::size_t k = 0; k < rows.size(); ++k) rows[k].word = std::move(aligned[k]);
}

// Where each word ends in `text` (byte offsets), when every word is found
// there in order; none otherwise. A blank word ends where the one before it
// did.
std::optional<std::vector<std::size_t>> word_ends_in_text(std::span<const TranscriptWordRow> rows,
                                                          std::string_view text) {
  std::vector<std::size_t> ends;
  ends.reserve(rows.size());
  std::size_t at = 0;
  for (const TranscriptWordRow& row : rows) {
    const std::string_view word = text::trim(row.word);
    if (!word.empty()) {
      const std::size_t found = text.find(word, at);
      if (found == std::string_view::npos) return std::nullopt;
      at = found + word.size();
    }
    ends.push_back(at);
  }
  return ends;
}

Result<std::string> vad_links(db::Connection& conn, std::int64_t transcript_id, std::int64_t start_ms,
                              std::int64_t end_ms) {
  BRELVO_TRY(std::vector<std::int64_t> ids,
             models::vads::vad_ids_for_transcript_range(conn, transcript_id, start_ms, end_ms));
  return json::write_record(ids);
}

// Runs one statement, wrapping its failure in `format`.
template <class... A>
Result<std::int64_t> exec(db::Transaction& tx, std::string_view format, std::string_view sql, const A&... values) {
  auto r = tx->execute(sql, values...);
  if (!r) return err(with_error(format, r.error()));
  return *r;
}

// The words JSON of `rows`, with the first word's "spaceBefore" when it has
// one (the record writer knows no such member; the readers pass over it).
Result<std::string> words_json(std::span<const TranscriptWordRow> rows) {
  BRELVO_TRY(std::string out, build_transcript_words_json_from_rows(rows));
  if (!rows.empty() && rows.front().space_before && out.rfind("[{", 0) == 0) {
    out.insert(2, *rows.front().space_before ? "\"spaceBefore\":true," : "\"spaceBefore\":false,");
  }
  return out;
}

// Two texts joined as the word rows of a merge join them.
std::string joined_by_rule(const std::string& left, const std::string& right) {
  std::vector<TranscriptWordRow> rows(2);
  rows[0].word = left;
  rows[1].word = right;
  return build_transcript_text_from_word_rows(rows);
}

// A text mark of a segment as stored: its table, row, offsets (UTF-16
// units of the segment text), text and the members a copy must carry.
struct StoredMark {
  std::string_view table;
  std::int64_t id = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::optional<std::string> removal_type;
  std::optional<std::int64_t> tag_id;
};

Result<std::vector<StoredMark>> load_segment_marks(db::Connection& conn, std::int64_t transcript_id,
                                                   std::int64_t segment_id) {
  std::vector<StoredMark> out;
  for (const std::string_view table : {marks::kDeletedTextRangesTable, marks::kHighlightedTextRangesTable}) {
    const bool deleted = table == marks::kDeletedTextRangesTable;
    const std::string sql = fmt::format(
        "SELECT id, start_offset, end_offset, {} FROM {} WHERE transcript_id = ? AND segment_id = ? "
        "ORDER BY start_offset, end_offset, id",
        deleted ? "removal_type" : "tag_id", table);
    BRELVO_TRY(db::Statement stmt, bound(conn, "Failed to load transcript marks: {}", sql, transcript_id, segment_id));
    Status st = stmt.for_each([&](const db::Row& r) {
      StoredMark m{table, r.i64(0), r.i64(1), r.i64(2), std::nullopt, std::nullopt};
      if (deleted) {
        m.removal_type = r.opt_text(3);
      } else {
        m.tag_id = r.opt_i64(3);
      }
      out.push_back(std::move(m));
    });
    if (!st) return err(with_error("Failed to load transcript marks: {}", st.error()));
  }
  return out;
}

// The part of a mark that falls inside [begin, end) of the old text, as
// offsets of a new text that starts at `begin`; none when nothing falls in.
std::optional<std::pair<std::int64_t, std::int64_t>> mark_piece(const StoredMark& m, std::int64_t begin,
                                                                std::int64_t end) {
  const std::int64_t s = std::max(m.start, begin);
  const std::int64_t e = std::min(m.end, end);
  if (s >= e) return std::nullopt;
  return std::pair{s - begin, e - begin};
}

// Moves a mark onto `segment_id` with new offsets and the text they cover.
Status move_mark(db::Transaction& tx, const StoredMark& m, std::int64_t segment_id,
                 std::pair<std::int64_t, std::int64_t> at, std::string_view text, std::int64_t now) {
  const std::string covered(
      text::utf16_slice(text, static_cast<std::size_t>(at.first), static_cast<std::size_t>(at.second))
          .value_or(std::string_view()));
  const std::string sql = fmt::format(
      "UPDATE OR REPLACE {} SET segment_id = ?, start_offset = ?, end_offset = ?, text = ?, updated_at = ? "
      "WHERE id = ?",
      m.table);
  auto r = tx->execute(sql, segment_id, at.first, at.second, covered, now, m.id);
  if (!r) return err("Failed to move a transcript mark: " + r.error());
  return ok_status();
}

// A copy of a mark on `segment_id`, for the second half of a mark a split cut.
Status copy_mark(db::Transaction& tx, std::int64_t transcript_id, const StoredMark& m, std::int64_t segment_id,
                 std::pair<std::int64_t, std::int64_t> at, std::string_view text, std::int64_t now) {
  const std::string covered(
      text::utf16_slice(text, static_cast<std::size_t>(at.first), static_cast<std::size_t>(at.second))
          .value_or(std::string_view()));
  Result<std::int64_t> r =
      m.table == marks::kDeletedTextRangesTable
          ? tx->execute(
                "INSERT OR IGNORE INTO transcript_deleted_text_ranges (transcript_id, "
                "segment_id, start_offset, end_offset, text, removal_type, created_at, "
                "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                transcript_id, segment_id, at.first, at.second, covered, m.removal_type.value_or("manual"), now, now)
          : tx->execute(
                "INSERT OR IGNORE INTO transcript_highlighted_text_ranges (transcript_id, "
                "segment_id, tag_id, start_offset, end_offset, text, created_at, "
                "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                transcript_id, segment_id, m.tag_id, at.first, at.second, covered, now, now);
  if (!r) return err("Failed to copy a transcript mark: " + r.error());
  return ok_status();
}

// After a merge, a mark of the left's text that runs to its end and one of
// the same kind (the same removal type, the same tag) that starts the
// right's text become one across the spacing between them, as they were
// before the split that cut one in two: the editor shows one deletion, and
// one unmark gives all of it back. `seam_begin` and `seam_end` are where the
// left's text ends and the right's begins in the merged text.
Status join_marks_at_seam(db::Transaction& tx, std::int64_t transcript_id, std::int64_t segment_id,
                          std::int64_t seam_begin, std::int64_t seam_end, std::string_view merged_text,
                          std::int64_t now) {
  BRELVO_TRY(std::vector<StoredMark> marks, load_segment_marks(tx.connection(), transcript_id, segment_id));
  std::vector<bool> joined(marks.size(), false);
  for (const StoredMark& left : marks) {
    if (left.end != seam_begin || left.start >= seam_begin) continue;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      const StoredMark& right = marks[i];
      if (joined[i] || right.table != left.table || right.start != seam_end || right.end <= seam_end ||
          right.removal_type != left.removal_type || right.tag_id != left.tag_id) {
        continue;
      }
      joined[i] = true;
      if (auto r = tx->execute(fmt::format("DELETE FROM {} WHERE id = ?", right.table), right.id); !r) {
        return err("Failed to join transcript marks: " + r.error());
      }
      BRELVO_CHECK(move_mark(tx, left, segment_id, {left.start, right.end}, merged_text, now));
      break;
    }
  }
  return ok_status();
}

std::int64_t utf16_at(std::string_view s, std::size_t byte) {
  return static_cast<std::int64_t>(text::utf16_len(s.substr(0, byte)));
}

struct SplitSegment {
  std::optional<std::int64_t> speaker_id;
  std::int64_t segment_index = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<double> confidence;
  std::optional<std::string> language;
  std::string text;
};

}  // namespace

namespace {

// The segment read and rewritten in one write transaction, taken before the
// first read: a second edit of the same transcript sent at the same time
// waits for this one and then reads what it stored, instead of rebuilding the
// segment as it was before (which stored the right half twice).
Status split_stored_segment(const TranscriptEdit& edit, std::int32_t word_id) {
  const std::int64_t transcript_id = edit.transcript_id();
  BRELVO_TRY(db::PooledConnection conn, edit.pool().acquire());
  auto tx = db::Transaction::begin(*conn);
  if (!tx) return err(with_error("Failed to shift transcript segments: {}", tx.error()));

  std::int64_t segment_id = 0;
  std::int64_t word_index = 0;
  SplitSegment segment;
  std::vector<LoadedWord> words;
  std::vector<StoredMark> segment_marks;
  {
    BRELVO_TRY(
        db::Statement found,
        bound(*conn, "Failed to load transcript word: {}",
              "\n        SELECT transcript_segments.id AS segment_id, CAST(json_each.key AS INTEGER) AS word_index\n"
              "        FROM transcript_segments, json_each(transcript_segments.words_json)\n"
              "        WHERE json_extract(json_each.value, '$.id') = ?\n"
              "          AND transcript_segments.transcript_id = ?\n        LIMIT 1\n        ",
              word_id, transcript_id));
    BRELVO_TRY(bool has, first_row(found, "Failed to load transcript word: {}"));
    if (!has) return err(fmt::format("Transcript word {} was not found for this media file", word_id));
    const auto seg = found.row().opt_i64(0);
    if (!seg) return err(fmt::format("Transcript word {} is not attached to a segment", word_id));
    segment_id = *seg;
    word_index = found.row().i64(1);

    BRELVO_TRY(db::Statement seg_stmt,
               bound(*conn, "Failed to load transcript segment: {}",
                     "\n        SELECT\n            speaker_id,\n            segment_index,\n            start_ms,\n"
                     "            end_ms,\n            confidence,\n            language,\n            text\n"
                     "        FROM transcript_segments\n        WHERE id = ?\n          AND transcript_id = ?\n"
                     "        LIMIT 1\n        ",
                     segment_id, transcript_id));
    BRELVO_TRY(bool seg_row, first_row(seg_stmt, "Failed to load transcript segment: {}"));
    if (!seg_row) return err(fmt::format("Transcript segment {} was not found", segment_id));
    const db::Row r = seg_stmt.row();
    segment.speaker_id = r.opt_i64(0);
    segment.segment_index = r.i64(1);
    segment.start_ms = r.i64(2);
    segment.end_ms = r.i64(3);
    segment.confidence = r.opt_f64(4);
    segment.language = r.opt_text(5);
    segment.text = r.opt_text(6).value_or("");

    BRELVO_TRY(db::Statement words_stmt,
               bound(*conn, "Failed to load transcript segment words: {}",
                     "\n        SELECT\n            CAST(json_each.key AS INTEGER) AS word_index,\n"
                     "            json_extract(json_each.value, '$.id') AS id,\n"
                     "            json_extract(json_each.value, '$.word') AS word,\n"
                     "            json_extract(json_each.value, '$.startMs') AS start_ms,\n"
                     "            json_extract(json_each.value, '$.endMs') AS end_ms,\n"
                     "            json_extract(json_each.value, '$.confidence') AS confidence,\n"
                     "            json_extract(json_each.value, '$.spaceBefore') AS space_before\n"
                     "        FROM transcript_segments, json_each(transcript_segments.words_json)\n"
                     "        WHERE transcript_segments.transcript_id = ?\n          AND transcript_segments.id = ?\n"
                     "        ORDER BY CAST(json_each.key AS INTEGER) ASC\n        ",
                     transcript_id, segment_id));
    Status st = words_stmt.for_each([&](const db::Row& row) -> Status {
      LoadedWord w;
      w.segment_id = segment_id;
      w.word_index = row.i64(0);
      BRELVO_TRY(w.row, map_word_row(row, 1));
      if (!row.is_null(6)) w.row.space_before = row.i64(6) != 0;
      words.push_back(std::move(w));
      return ok_status();
    });
    if (!st) return err(with_error("Failed to load transcript segment words: {}", st.error()));
    BRELVO_TRY(segment_marks, load_segment_marks(*conn, transcript_id, segment_id));
  }

  std::vector<TranscriptWordRow> rows;
  rows.reserve(words.size());
  std::optional<std::size_t> chosen;
  for (const LoadedWord& w : words) {
    if (!chosen && w.word_index == word_index) chosen = rows.size();
    rows.push_back(w.row);
  }
  if (!chosen) return err(fmt::format("Transcript word {} was not found in its segment", word_id));
  sync_rows(rows, segment.text);

  std::size_t split = *chosen + 1;
  while (split < rows.size() && is_transcript_boundary_punctuation(rows[split].word)) ++split;
  if (split >= rows.size()) return err("The selected word is already at the end of this segment");

  const std::span<const TranscriptWordRow> left(rows.data(), split);
  const std::span<const TranscriptWordRow> right(rows.data() + split, rows.size() - split);
  // The segment's own text is cut where the left words end, so its spacing
  // stays as it was (single-character words of an unaligned segment get no
  // spaces); words that cannot be found in it are joined instead.
  // Where the two texts lie in the old one (UTF-16 units), when they were cut
  // from it: the marks follow the text they cover into either half.
  struct Cut {
    std::int64_t left_begin, left_end, right_begin, right_end;
  };
  std::optional<Cut> cut_at;
  std::string left_text, right_text;
  rows[split].space_before.reset();
  if (auto ends = word_ends_in_text(rows, segment.text)) {
    const std::string_view whole = segment.text;
    const std::size_t cut = (*ends)[split - 1];
    const std::string_view l = text::trim(whole.substr(0, cut));
    const std::string_view r = text::trim(whole.substr(cut));
    left_text = std::string(l);
    right_text = std::string(r);
    const auto begin_of = [&](std::string_view part) { return static_cast<std::size_t>(part.data() - whole.data()); };
    cut_at = Cut{utf16_at(whole, begin_of(l)), utf16_at(whole, begin_of(l) + l.size()), utf16_at(whole, begin_of(r)),
                 utf16_at(whole, begin_of(r) + r.size())};
    // A merge puts back what the joining rule gives; where the cut's own
    // spacing differs (a cut inside a word of character-level words), the
    // right half's first word remembers it.
    const bool spaced = !l.empty() && !r.empty() && begin_of(r) > begin_of(l) + l.size();
    const bool rule_spaced = joined_by_rule(left_text, right_text).size() > left_text.size() + right_text.size();
    if (spaced != rule_spaced) rows[split].space_before = spaced;
  } else {
    left_text = build_transcript_text_from_word_rows(left);
    right_text = build_transcript_text_from_word_rows(right);
  }
  BRELVO_TRY(std::string left_words, words_json(left));
  BRELVO_TRY(std::string right_words, words_json(right));
  if (text::trim(left_text).empty() || text::trim(right_text).empty()) {
    return err("The selected word cannot split this segment");
  }

  const std::int64_t left_end = std::max(segment.start_ms, left.back().end_ms);
  const std::int64_t right_start = std::min(segment.end_ms, right.front().start_ms);
  BRELVO_TRY(std::string left_vads, vad_links(*conn, transcript_id, segment.start_ms, left_end));
  BRELVO_TRY(std::string right_vads, vad_links(*conn, transcript_id, right_start, segment.end_ms));

  const std::int64_t now = marks::unix_timestamp_now();
  {
    BRELVO_CHECK(exec(*tx, "Failed to shift transcript segments: {}", kShiftSql, SEGMENT_INDEX_SHIFT, transcript_id,
                      segment.segment_index));
    BRELVO_CHECK(exec(*tx, "Failed to update left transcript segment: {}",
                      "\n        UPDATE transcript_segments\n"
                      "        SET end_ms = ?, text = ?, words_json = ?, vad_ids = ?, updated_at = ?\n"
                      "        WHERE id = ?\n          AND transcript_id = ?\n        ",
                      left_end, left_text, left_words, left_vads, now, segment_id, transcript_id));
    auto right_id = (*tx)->query_one<std::int64_t>(
        "\n        INSERT INTO transcript_segments (\n            transcript_id,\n"
        "            speaker_id,\n            segment_index,\n            start_ms,\n"
        "            end_ms,\n            text,\n            words_json,\n            vad_ids,\n"
        "            confidence,\n            language,\n            created_at,\n"
        "            updated_at\n        ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
        "        RETURNING id\n        ",
        transcript_id, segment.speaker_id, segment.segment_index + 1, right_start, segment.end_ms, right_text,
        right_words, right_vads, segment.confidence, segment.language, now, now);
    if (!right_id) return err(with_error("Failed to insert right transcript segment: {}", right_id.error()));
    // A speaker the user set for the segment is theirs on both halves.
    BRELVO_CHECK(exec(*tx, "Failed to keep the segment's speaker set by hand: {}",
                      "UPDATE transcript_segments SET speaker_set_by_hand = "
                      "(SELECT speaker_set_by_hand FROM transcript_segments WHERE id = ?) WHERE id = ?",
                      segment_id, *right_id));
    // Each mark goes with the text it covers; one that spans the cut becomes
    // two, and what covered only the blanks at the cut goes.
    for (const StoredMark& m : segment_marks) {
      if (!cut_at) break;
      const auto on_left = mark_piece(m, cut_at->left_begin, cut_at->left_end);
      const auto on_right = mark_piece(m, cut_at->right_begin, cut_at->right_end);
      if (on_left) BRELVO_CHECK(move_mark(*tx, m, segment_id, *on_left, left_text, now));
      if (on_right && on_left) BRELVO_CHECK(copy_mark(*tx, transcript_id, m, *right_id, *on_right, right_text, now));
      if (on_right && !on_left) BRELVO_CHECK(move_mark(*tx, m, *right_id, *on_right, right_text, now));
      if (!on_left && !on_right) {
        if (auto r = (*tx)->execute(fmt::format("DELETE FROM {} WHERE id = ?", m.table), m.id); !r) {
          return err("Failed to move a transcript mark: " + r.error());
        }
      }
    }
    // The pauses follow their words: those after the right half's words and
    // the one after the segment now follow the new segment, and the pause
    // after the cut word lies between the two halves.
    const std::int64_t cut_word = left.back().id;
    std::vector<std::int64_t> right_words_ids;
    for (const TranscriptWordRow& w : right) right_words_ids.push_back(w.id);
    const std::int64_t right_segment = *right_id;
    BRELVO_CHECK(rename_gap_keys(tx->connection(), transcript_id, [&](const GapKey& k) -> std::optional<GapKey> {
      if (k.segment != segment_id) return k;
      if (k.kind == GapKey::Kind::between) return GapKey{GapKey::Kind::between, right_segment, k.other};
      if (k.kind != GapKey::Kind::inside) return k;
      if (k.other == cut_word) return GapKey{GapKey::Kind::between, segment_id, right_segment};
      if (std::find(right_words_ids.begin(), right_words_ids.end(), k.other) != right_words_ids.end()) {
        return GapKey{GapKey::Kind::inside, right_segment, k.other};
      }
      return k;
    }));
    BRELVO_CHECK(exec(*tx, "Failed to restore transcript segment indexes: {}", kRestoreSql, SEGMENT_INDEX_SHIFT - 1,
                      transcript_id, segment.segment_index + SEGMENT_INDEX_SHIFT));
    if (Status st = tx->commit(); !st)
      return err(with_error("Failed to restore transcript segment indexes: {}", st.error()));
  }
  return ok_status();
}

}  // namespace

Result<models::transcripts::StoredTranscriptRecord> split_transcript_segment_at_word(const fs::path& app_database, std::int32_t workspace_id,
                                                                const fs::path& media_path, std::int32_t word_id) {
  BRELVO_TRY(TranscriptEdit edit, TranscriptEdit::open(app_database, workspace_id, media_path));
  BRELVO_CHECK(split_stored_segment(edit, word_id));
  edit.refresh_search_documents();
  return edit.reload("Transcript row was not found after segment split");
}

namespace {

// As a split, read and rewritten in one write transaction taken first.
Status merge_stored_segments(const TranscriptEdit& edit, std::int32_t left_segment_id, std::int32_t right_segment_id) {
  const std::int64_t transcript_id = edit.transcript_id();
  BRELVO_TRY(db::PooledConnection conn, edit.pool().acquire());
  auto tx = db::Transaction::begin(*conn);
  if (!tx) return err(with_error("Failed to update merged transcript segment: {}", tx.error()));

  struct Side {
    std::int64_t id = 0;
    std::int64_t segment_index = 0;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::string text;
    std::vector<TranscriptWordRow> words;
    std::vector<StoredMark> marks;
  };
  std::vector<Side> sides;
  {
    const char* load_error = "Failed to load transcript segments for merge: {}";
    BRELVO_TRY(db::Statement stmt,
               bound(*conn, load_error,
                     "\n        SELECT id, segment_index, start_ms, end_ms, text\n        FROM transcript_segments\n"
                     "        WHERE transcript_id = ?\n          AND id IN (?, ?)\n"
                     "        ORDER BY segment_index ASC, id ASC\n        ",
                     transcript_id, left_segment_id, right_segment_id));
    Status st = stmt.for_each([&](const db::Row& r) {
      sides.push_back({r.i64(0), r.i64(1), r.i64(2), r.i64(3), r.opt_text(4).value_or(""), {}, {}});
    });
    if (!st) return err(with_error(load_error, st.error()));
    if (sides.size() != 2) return err("Transcript segments were not found for merge");

    const char* words_error = "Failed to load transcript words for merge: {}";
    BRELVO_TRY(db::Statement words,
               bound(*conn, words_error,
                     "\n        SELECT transcript_segments.id AS segment_id,\n"
                     "               json_extract(json_each.value, '$.id') AS id,\n"
                     "               json_extract(json_each.value, '$.word') AS word,\n"
                     "               json_extract(json_each.value, '$.startMs') AS start_ms,\n"
                     "               json_extract(json_each.value, '$.endMs') AS end_ms,\n"
                     "               json_extract(json_each.value, '$.confidence') AS confidence,\n"
                     "               json_extract(json_each.value, '$.spaceBefore') AS space_before\n"
                     "        FROM transcript_segments, json_each(transcript_segments.words_json)\n"
                     "        WHERE transcript_segments.transcript_id = ?\n"
                     "          AND transcript_segments.id IN (?, ?)\n"
                     "        ORDER BY transcript_segments.segment_index, CAST(json_each.key AS INTEGER)\n        ",
                     transcript_id, left_segment_id, right_segment_id));
    st = words.for_each([&](const db::Row& r) -> Status {
      BRELVO_TRY(TranscriptWordRow w, map_word_row(r, 1));
      if (!r.is_null(6)) w.space_before = r.i64(6) != 0;
      const std::int64_t owner = r.i64(0);
      for (Side& s : sides) {
        if (s.id == owner) s.words.push_back(std::move(w));
      }
      return ok_status();
    });
    if (!st) return err(with_error(words_error, st.error()));
    for (Side& s : sides) {
      BRELVO_TRY(s.marks, load_segment_marks(*conn, transcript_id, s.id));
    }
  }

  const auto left_it = std::find_if(sides.begin(), sides.end(), [&](const Side& s) { return s.id == left_segment_id; });
  if (left_it == sides.end()) return err("Left transcript segment was not found");
  const auto right_it =
      std::find_if(sides.begin(), sides.end(), [&](const Side& s) { return s.id == right_segment_id; });
  if (right_it == sides.end()) return err("Right transcript segment was not found");
  Side& left = *left_it;
  Side& right = *right_it;
  if (right.segment_index != left.segment_index + 1) return err("Only adjacent transcript segments can be merged");

  // Each side speaks for itself: its stored text when its words (in step
  // with that text) are found in it or it has none, so its spacing is kept
  // exactly; else its words. A side without words is never lost.
  struct Piece {
    std::string text;
    std::optional<std::int64_t> begin;  // where it starts in the side's stored text (UTF-16), when it is that text
  };
  const auto piece_of = [](Side& s) -> Piece {
    if (!s.words.empty()) sync_rows(s.words, s.text);
    if (!s.words.empty() && !word_ends_in_text(s.words, s.text)) {
      return {build_transcript_text_from_word_rows(s.words), std::nullopt};
    }
    const std::string_view t = text::trim(s.text);
    return {std::string(t), utf16_at(s.text, t.empty() ? 0 : static_cast<std::size_t>(t.data() - s.text.data()))};
  };
  const Piece left_piece = piece_of(left);
  const Piece right_piece = piece_of(right);
  // The cut a split made keeps its spacing: the right half's first word
  // says so where the joining rule would not give it back.
  std::optional<bool> spaced;
  if (!right.words.empty()) spaced = std::exchange(right.words.front().space_before, std::nullopt);
  std::vector<TranscriptWordRow> all_words = left.words;
  all_words.insert(all_words.end(), right.words.begin(), right.words.end());
  std::string merged_text;
  if (left_piece.text.empty() || right_piece.text.empty()) {
    merged_text = left_piece.text + right_piece.text;
  } else if (all_words.empty()) {
    merged_text = left_piece.text + " " + right_piece.text;
  } else if (spaced) {
    merged_text = left_piece.text + (*spaced ? " " : "") + right_piece.text;
  } else {
    merged_text = joined_by_rule(left_piece.text, right_piece.text);
  }
  const std::int64_t right_at = utf16_at(merged_text, merged_text.size() - right_piece.text.size());

  const std::int64_t now = marks::unix_timestamp_now();
  BRELVO_TRY(std::string merged_words, words_json(all_words));
  BRELVO_TRY(std::string merged_vads, vad_links(*conn, transcript_id, left.start_ms, right.end_ms));

  {
    // The marks follow their text into the merged segment. A side whose text
    // was rebuilt from its words keeps its marks where they were (the left)
    // or loses them (the right), as their offsets no longer apply.
    for (const auto& [side, piece, at] :
         {std::tuple{&left, &left_piece, std::int64_t{0}}, std::tuple{&right, &right_piece, right_at}}) {
      for (const StoredMark& m : side->marks) {
        if (!piece->begin) {
          if (side == &left) continue;
          if (auto r = (*tx)->execute(fmt::format("DELETE FROM {} WHERE id = ?", m.table), m.id); !r) {
            return err("Failed to move a transcript mark: " + r.error());
          }
          continue;
        }
        const std::int64_t length = static_cast<std::int64_t>(text::utf16_len(piece->text));
        auto within = mark_piece(m, *piece->begin, *piece->begin + length);
        if (!within) {
          if (auto r = (*tx)->execute(fmt::format("DELETE FROM {} WHERE id = ?", m.table), m.id); !r) {
            return err("Failed to move a transcript mark: " + r.error());
          }
          continue;
        }
        within->first += at;
        within->second += at;
        BRELVO_CHECK(move_mark(*tx, m, left.id, *within, merged_text, now));
      }
    }
    if (left_piece.begin && right_piece.begin && !left_piece.text.empty() && !right_piece.text.empty()) {
      const std::int64_t seam_begin = static_cast<std::int64_t>(text::utf16_len(left_piece.text));
      BRELVO_CHECK(join_marks_at_seam(*tx, transcript_id, left.id, seam_begin, right_at, merged_text, now));
    }
    // The pause between the two becomes the one after the left's last word
    // (gone when the left has no words to follow), and the right's pauses
    // follow its words and its end into the merged segment.
    const std::optional<std::int64_t> left_last =
        left.words.empty() ? std::nullopt : std::optional(left.words.back().id);
    BRELVO_CHECK(rename_gap_keys(tx->connection(), transcript_id, [&](const GapKey& k) -> std::optional<GapKey> {
      if (k.kind == GapKey::Kind::between && k.segment == left.id && k.other == right.id) {
        if (!left_last) return std::nullopt;
        return GapKey{GapKey::Kind::inside, left.id, *left_last};
      }
      if (k.segment != right.id) return k;
      return GapKey{k.kind, left.id, k.other};
    }));
    BRELVO_CHECK(exec(*tx, "Failed to update merged transcript segment: {}",
                      "\n        UPDATE transcript_segments\n"
                      "        SET end_ms = ?, text = ?, words_json = ?, vad_ids = ?, updated_at = ?\n"
                      "        WHERE transcript_id = ?\n          AND id = ?\n        ",
                      right.end_ms, merged_text, merged_words, merged_vads, now, transcript_id, left.id));
    BRELVO_CHECK(exec(*tx, "Failed to delete merged right transcript segment: {}",
                      "\n        DELETE FROM transcript_segments\n        WHERE transcript_id = ?\n"
                      "          AND id = ?\n        ",
                      transcript_id, right.id));
    BRELVO_CHECK(exec(*tx, "Failed to shift transcript segments for merge: {}", kShiftSql, SEGMENT_INDEX_SHIFT,
                      transcript_id, right.segment_index));
    BRELVO_CHECK(exec(*tx, "Failed to restore transcript segment indexes after merge: {}", kRestoreSql,
                      SEGMENT_INDEX_SHIFT + 1, transcript_id, right.segment_index + SEGMENT_INDEX_SHIFT));
    if (Status st = tx->commit(); !st) {
      return err(with_error("Failed to restore transcript segment indexes after merge: {}", st.error()));
    }
  }
  return ok_status();
}

}  // namespace

Result<models::transcripts::StoredTranscriptRecord> merge_transcript_segments(const fs::path& app_database, std::int32_t workspace_id,
                                                         const fs::path& media_path, std::int32_t left_segment_id,
                                                         std::int32_t right_segment_id) {
  BRELVO_TRY(TranscriptEdit edit, TranscriptEdit::open(app_database, workspace_id, media_path));
  BRELVO_CHECK(merge_stored_segments(edit, left_segment_id, right_segment_id));
  edit.refresh_search_documents();
  return edit.reload("Transcript row was not found after segment merge");
}

}  // namespace brelvo::transcripts
