#include "core/transcripts/segment_edits.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "core/transcripts/transcript_edits.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "models/db/sqlite.hpp"
#include "models/transcript_marks/transcript_marks.hpp"
#include "models/vads/vads.hpp"

namespace brelvo::commands::transcription {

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

Result<std::string> vad_links(const db::Pool& pool, std::int64_t transcript_id, std::int64_t start_ms,
                              std::int64_t end_ms) {
  BRELVO_TRY(std::vector<std::int64_t> ids,
             models::vads::vad_ids_for_transcript_range(pool, transcript_id, start_ms, end_ms));
  return json::write_record(ids);
}

// Runs one statement, wrapping its failure in `format`.
template <class... A>
Result<std::int64_t> exec(db::Transaction& tx, std::string_view format, std::string_view sql, const A&... values) {
  auto r = tx->execute(sql, values...);
  if (!r) return err(with_error(format, r.error()));
  return *r;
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

Result<StoredTranscriptRecord> split_transcript_segment_at_word(const fs::path& app_database, std::int32_t workspace_id,
                                                                const fs::path& media_path, std::int32_t word_id) {
  BRELVO_TRY(TranscriptEdit edit, TranscriptEdit::open(app_database, workspace_id, media_path));
  const std::int64_t transcript_id = edit.transcript_id();

  std::int64_t segment_id = 0;
  std::int64_t word_index = 0;
  SplitSegment segment;
  std::vector<LoadedWord> words;
  {
    BRELVO_TRY(db::PooledConnection conn, edit.pool().acquire());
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
                     "            json_extract(json_each.value, '$.confidence') AS confidence\n"
                     "        FROM transcript_segments, json_each(transcript_segments.words_json)\n"
                     "        WHERE transcript_segments.transcript_id = ?\n          AND transcript_segments.id = ?\n"
                     "        ORDER BY CAST(json_each.key AS INTEGER) ASC\n        ",
                     transcript_id, segment_id));
    Status st = words_stmt.for_each([&](const db::Row& row) -> Status {
      LoadedWord w;
      w.segment_id = segment_id;
      w.word_index = row.i64(0);
      BRELVO_TRY(w.row, map_word_row(row, 1));
      words.push_back(std::move(w));
      return ok_status();
    });
    if (!st) return err(with_error("Failed to load transcript segment words: {}", st.error()));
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
  std::string left_text, right_text;
  if (auto ends = word_ends_in_text(rows, segment.text)) {
    const std::size_t cut = (*ends)[split - 1];
    left_text = std::string(text::trim(std::string_view(segment.text).substr(0, cut)));
    right_text = std::string(text::trim(std::string_view(segment.text).substr(cut)));
  } else {
    left_text = build_transcript_text_from_word_rows(left);
    right_text = build_transcript_text_from_word_rows(right);
  }
  BRELVO_TRY(std::string left_words, build_transcript_words_json_from_rows(left));
  BRELVO_TRY(std::string right_words, build_transcript_words_json_from_rows(right));
  if (text::trim(left_text).empty() || text::trim(right_text).empty()) {
    return err("The selected word cannot split this segment");
  }

  const std::int64_t left_end = std::max(segment.start_ms, left.back().end_ms);
  const std::int64_t right_start = std::min(segment.end_ms, right.front().start_ms);
  BRELVO_TRY(std::string left_vads, vad_links(edit.pool(), transcript_id, segment.start_ms, left_end));
  BRELVO_TRY(std::string right_vads, vad_links(edit.pool(), transcript_id, right_start, segment.end_ms));

  const std::int64_t now = marks::unix_timestamp_now();
  {
    BRELVO_TRY(db::PooledConnection conn, edit.pool().acquire());
    auto tx = db::Transaction::begin(*conn);
    if (!tx) return err(with_error("Failed to shift transcript segments: {}", tx.error()));
    BRELVO_CHECK(exec(*tx, "Failed to shift transcript segments: {}", kShiftSql, SEGMENT_INDEX_SHIFT, transcript_id,
                      segment.segment_index));
    BRELVO_CHECK(exec(*tx, "Failed to update left transcript segment: {}",
                      "\n        UPDATE transcript_segments\n"
                      "        SET end_ms = ?, text = ?, words_json = ?, vad_ids = ?, updated_at = ?\n"
                      "        WHERE id = ?\n          AND transcript_id = ?\n        ",
                      left_end, left_text, left_words, left_vads, now, segment_id, transcript_id));
    BRELVO_CHECK(exec(*tx, "Failed to insert right transcript segment: {}",
                      "\n        INSERT INTO transcript_segments (\n            transcript_id,\n"
                      "            speaker_id,\n            segment_index,\n            start_ms,\n"
                      "            end_ms,\n            text,\n            words_json,\n            vad_ids,\n"
                      "            confidence,\n            language,\n            created_at,\n"
                      "            updated_at\n        ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
                      "        RETURNING id\n        ",
                      transcript_id, segment.speaker_id, segment.segment_index + 1, right_start, segment.end_ms,
                      right_text, right_words, right_vads, segment.confidence, segment.language, now, now));
    BRELVO_CHECK(exec(*tx, "Failed to restore transcript segment indexes: {}", kRestoreSql, SEGMENT_INDEX_SHIFT - 1,
                      transcript_id, segment.segment_index + SEGMENT_INDEX_SHIFT));
    if (Status st = tx->commit(); !st)
      return err(with_error("Failed to restore transcript segment indexes: {}", st.error()));
  }
  return edit.reload("Transcript row was not found after segment split");
}

Result<StoredTranscriptRecord> merge_transcript_segments(const fs::path& app_database, std::int32_t workspace_id,
                                                         const fs::path& media_path, std::int32_t left_segment_id,
                                                         std::int32_t right_segment_id) {
  BRELVO_TRY(TranscriptEdit edit, TranscriptEdit::open(app_database, workspace_id, media_path));
  const std::int64_t transcript_id = edit.transcript_id();

  struct Side {
    std::int64_t id = 0;
    std::int64_t segment_index = 0;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::string text;
    std::vector<TranscriptWordRow> words;
  };
  std::vector<Side> sides;
  {
    BRELVO_TRY(db::PooledConnection conn, edit.pool().acquire());
    const char* load_error = "Failed to load transcript segments for merge: {}";
    BRELVO_TRY(db::Statement stmt,
               bound(*conn, load_error,
                     "\n        SELECT id, segment_index, start_ms, end_ms, text\n        FROM transcript_segments\n"
                     "        WHERE transcript_id = ?\n          AND id IN (?, ?)\n"
                     "        ORDER BY segment_index ASC, id ASC\n        ",
                     transcript_id, left_segment_id, right_segment_id));
    Status st = stmt.for_each([&](const db::Row& r) {
      sides.push_back({r.i64(0), r.i64(1), r.i64(2), r.i64(3), r.opt_text(4).value_or(""), {}});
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
                     "               json_extract(json_each.value, '$.confidence') AS confidence\n"
                     "        FROM transcript_segments, json_each(transcript_segments.words_json)\n"
                     "        WHERE transcript_segments.transcript_id = ?\n"
                     "          AND transcript_segments.id IN (?, ?)\n"
                     "        ORDER BY transcript_segments.segment_index, CAST(json_each.key AS INTEGER)\n        ",
                     transcript_id, left_segment_id, right_segment_id));
    st = words.for_each([&](const db::Row& r) -> Status {
      BRELVO_TRY(TranscriptWordRow w, map_word_row(r, 1));
      const std::int64_t owner = r.i64(0);
      for (Side& s : sides) {
        if (s.id == owner) s.words.push_back(std::move(w));
      }
      return ok_status();
    });
    if (!st) return err(with_error(words_error, st.error()));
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
  std::vector<TranscriptWordRow> all_words;
  std::vector<TranscriptWordRow> text_rows;
  for (Side* s : {&left, &right}) {
    if (!s->words.empty()) sync_rows(s->words, s->text);
    all_words.insert(all_words.end(), s->words.begin(), s->words.end());
    if (!s->words.empty() && !word_ends_in_text(s->words, s->text)) {
      text_rows.insert(text_rows.end(), s->words.begin(), s->words.end());
    } else if (const std::string_view t = text::trim(s->text); !t.empty()) {
      TranscriptWordRow whole;
      whole.word = std::string(t);
      text_rows.push_back(std::move(whole));
    }
  }
  std::string merged_text;
  if (!all_words.empty()) {
    merged_text = build_transcript_text_from_word_rows(text_rows);
  } else {
    for (const TranscriptWordRow& r : text_rows) {
      if (!merged_text.empty()) merged_text += ' ';
      merged_text += r.word;
    }
  }

  const std::int64_t now = marks::unix_timestamp_now();
  BRELVO_TRY(std::string merged_words, build_transcript_words_json_from_rows(all_words));
  BRELVO_TRY(std::string merged_vads, vad_links(edit.pool(), transcript_id, left.start_ms, right.end_ms));

  {
    BRELVO_TRY(db::PooledConnection conn, edit.pool().acquire());
    auto tx = db::Transaction::begin(*conn);
    if (!tx) return err(with_error("Failed to delete right segment deleted ranges: {}", tx.error()));
    BRELVO_CHECK(exec(*tx, "Failed to delete right segment deleted ranges: {}",
                      "\n        DELETE FROM transcript_deleted_text_ranges\n        WHERE transcript_id = ?\n"
                      "          AND segment_id = ?\n        ",
                      transcript_id, right.id));
    BRELVO_CHECK(exec(*tx, "Failed to delete right segment highlighted ranges: {}",
                      "\n        DELETE FROM transcript_highlighted_text_ranges\n        WHERE transcript_id = ?\n"
                      "          AND segment_id = ?\n        ",
                      transcript_id, right.id));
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
  return edit.reload("Transcript row was not found after segment merge");
}

}  // namespace brelvo::commands::transcription
