// Text-range marks (deleted and highlighted ranges of segment text).
#include <fmt/core.h>

#include "common/text.hpp"
#include "locales/locales.hpp"
#include "models/transcript_marks/transcript_marks.hpp"
#include "models/transcripts/transcription_values.hpp"

namespace brelvo::models::transcript_marks {

namespace {

// The statements of one mark table. The table name arrives as text from the
// callers, so it only ever selects one of these fixed texts and never
// becomes part of a statement itself.
struct MarkTable {
  // One of the two table names from the header; `mark_table` matches on it and the error texts
  // quote it. The three statements after it take the same parameter order in both tables, so the
  // load, insert and delete code runs unchanged on either.
  std::string_view name;
  std::string_view load;
  std::string_view insert;
  std::string_view remove;
};

// The insert selects from `transcript_segments` instead of listing plain values, so a segment id
// of another transcript yields no row and the statement changes nothing; callers read that zero as
// the error. The conflict clause needs a unique index on exactly these four columns, and it leaves
// `removal_type` and `created_at` of a stored row alone. SQLite also wants the WHERE in that
// SELECT, since otherwise it could take ON for a join condition.
constexpr MarkTable kDeletedTable{
    kDeletedTextRangesTable,
    "SELECT id, segment_id, start_offset, end_offset, text, removal_type FROM transcript_deleted_text_ranges "
    "WHERE transcript_id = ?1 ORDER BY segment_id ASC, start_offset ASC, end_offset ASC, id ASC",
    "INSERT INTO transcript_deleted_text_ranges "
    "(transcript_id, segment_id, start_offset, end_offset, text, created_at, updated_at) "
    "SELECT ?1, s.id, ?3, ?4, ?5, ?6, ?6 FROM transcript_segments s WHERE s.id = ?2 AND s.transcript_id = ?1 "
    "ON CONFLICT(transcript_id, segment_id, start_offset, end_offset) "
    "DO UPDATE SET text = excluded.text, updated_at = excluded.updated_at",
    "DELETE FROM transcript_deleted_text_ranges "
    "WHERE transcript_id = ?1 AND segment_id = ?2 AND start_offset = ?3 AND end_offset = ?4",
};

// The load adds a NULL under the name `removal_type`, so its rows have the six columns
// `map_text_range_row` insists on and one mapper serves both tables.
constexpr MarkTable kHighlightedTable{
    kHighlightedTextRangesTable,
    "SELECT id, segment_id, start_offset, end_offset, text, NULL AS removal_type "
    "FROM transcript_highlighted_text_ranges "
    "WHERE transcript_id = ?1 ORDER BY segment_id ASC, start_offset ASC, end_offset ASC, id ASC",
    "INSERT INTO transcript_highlighted_text_ranges "
    "(transcript_id, segment_id, start_offset, end_offset, text, created_at, updated_at) "
    "SELECT ?1, s.id, ?3, ?4, ?5, ?6, ?6 FROM transcript_segments s WHERE s.id = ?2 AND s.transcript_id = ?1 "
    "ON CONFLICT(transcript_id, segment_id, start_offset, end_offset) "
    "DO UPDATE SET text = excluded.text, updated_at = excluded.updated_at",
    "DELETE FROM transcript_highlighted_text_ranges "
    "WHERE transcript_id = ?1 AND segment_id = ?2 AND start_offset = ?3 AND end_offset = ?4",
};

// Unlike the insert in `kDeletedTable`, this one writes `removal_type` and replaces it on a
// conflict. The type is ?6 here, which moves the timestamp to ?7, so the two inserts can't share
// one list of bound values.
constexpr std::string_view kSaveDeletedSql =
    "INSERT INTO transcript_deleted_text_ranges "
    "(transcript_id, segment_id, start_offset, end_offset, text, removal_type, created_at, updated_at) "
    "SELECT ?1, s.id, ?3, ?4, ?5, ?6, ?7, ?7 FROM transcript_segments s WHERE s.id = ?2 AND s.transcript_id = ?1 "
    "ON CONFLICT(transcript_id, segment_id, start_offset, end_offset) "
    "DO UPDATE SET text = excluded.text, removal_type = excluded.removal_type, updated_at = excluded.updated_at";

// Exact comparison with the two known names. The pointer refers to a constant with static
// lifetime, so callers may keep it as long as they like.
Result<const MarkTable*> mark_table(std::string_view name) {
  if (name == kDeletedTable.name) return &kDeletedTable;
  if (name == kHighlightedTable.name) return &kHighlightedTable;
  return err(fmt::format("Unknown transcript mark table {}", name));
}

std::string not_in_transcript(std::int32_t segment_id, std::int64_t transcript_id) {
  return fmt::format("Transcript segment {} does not belong to transcript {}", segment_id, transcript_id);
}

// Runs `stmt` once with the values; the number of rows it changed.
template <class... A>
Result<std::int64_t> run_once(db::Statement& stmt, const A&... values) {
  // The same statement serves every range of a call, and SQLite refuses new bindings on a
  // statement that has been stepped and not reset, so the reset comes first.
  stmt.reset();
  BRELVO_CHECK(stmt.bind_all(values...));
  return stmt.run();
}

}  // namespace

Result<std::int32_t> to_i32(std::int64_t value, std::string_view label) {
  return models::transcripts::to_i32(value, label);
}

std::int64_t unix_timestamp_now() { return models::transcripts::unix_timestamp_now(); }

// Runs on the caller's transaction, so the new time is committed or dropped together with the
// marks it belongs to.
Status touch_transcript_updated_at(db::Transaction& tx, std::int64_t transcript_id, std::int64_t now) {
  auto r = tx->execute("UPDATE transcripts SET updated_at = ?1 WHERE id = ?2", now, transcript_id);
  if (!r) return err("Failed to touch transcript updated_at: " + r.error());
  return ok_status();
}

Result<TranscriptTextRangeRecord> map_text_range_row(const db::Row& row) {
  // Columns are read by position below, so the names are compared first: a reordered SELECT then
  // fails with a message instead of, say, swapping start and end unnoticed. A change to either
  // load statement has to be repeated here.
  static constexpr std::string_view kNames[] = {"id",         "segment_id", "start_offset",
                                                "end_offset", "text",       "removal_type"};
  // Extra columns after the sixth are accepted; fewer would make the reads by index run past the
  // row.
  if (row.column_count() < 6) return err("transcript mark row lacks columns");
  for (int i = 0; i < 6; ++i) {
    if (row.column_name(i) != kNames[i]) return err(fmt::format("transcript mark row lacks column {}", kNames[i]));
  }
  TranscriptTextRangeRecord r;
  // Row ids and offsets arrive as 64-bit integers. A value such as 2147483648 fails with the label
  // of its column rather than wrapping to a negative number.
  BRELVO_TRY(r.id, to_i32(row.i64(0), "transcript_text_range.id"));
  BRELVO_TRY(r.segment_id, to_i32(row.i64(1), "transcript_text_range.segment_id"));
  BRELVO_TRY(r.start_offset, to_i32(row.i64(2), "transcript_text_range.start_offset"));
  BRELVO_TRY(r.end_offset, to_i32(row.i64(3), "transcript_text_range.end_offset"));
  r.text = row.text(4);
  r.removal_type = row.opt_text(5);
  return r;
}

Result<std::vector<TranscriptTextRangeRecord>> load_transcript_marks(const db::Pool& pool, std::string_view table,
                                                                     std::int64_t transcript_id) {
  // Resolved before a connection is taken, so an unknown table name costs no database work.
  BRELVO_TRY(const MarkTable* t, mark_table(table));
  const std::string prefix = fmt::format("Failed to load transcript marks from {}: ", t->name);
  auto conn = pool.acquire();
  if (!conn) return err(prefix + conn.error());
  auto stmt = (*conn)->prepare(t->load);
  if (!stmt) return err(prefix + stmt.error());
  if (Status st = stmt->bind_all(transcript_id); !st) return err(prefix + st.error());
  std::vector<TranscriptTextRangeRecord> out;
  // Keeps a mapping failure apart from a database failure, because the two are reported
  // differently after the walk.
  std::optional<std::string> row_error;
  Status walk = stmt->for_each([&](const db::Row& row) -> Status {
    auto r = map_text_range_row(row);
    if (!r) {
      row_error = r.error();
      return err(r.error());
    }
    out.push_back(std::move(*r));
    return ok_status();
  });
  // Tested before `walk`, so a row that could not be mapped is reported in its own words, while
  // failures of the query itself get the prefix naming the table.
  if (row_error) return err(*row_error);
  if (!walk) return err(prefix + walk.error());
  return out;
}

Result<std::vector<TranscriptTextRangeRecord>> load_deleted_text_ranges(const db::Pool& pool,
                                                                        std::int64_t transcript_id) {
  return load_transcript_marks(pool, kDeletedTextRangesTable, transcript_id);
}

Result<std::vector<TranscriptTextRangeRecord>> load_highlighted_text_ranges(const db::Pool& pool,
                                                                            std::int64_t transcript_id) {
  return load_transcript_marks(pool, kHighlightedTextRangesTable, transcript_id);
}

// All or nothing: any return before the commit leaves the transaction uncommitted, so one bad
// range at the end of the list also discards the good ones written before it.
Status insert_transcript_marks(const db::Pool& pool, std::string_view table, std::int64_t transcript_id,
                               std::span<const TranscriptTextRangeInput> ranges) {
  BRELVO_TRY(const MarkTable* t, mark_table(table));
  // Comes after the table lookup, so an unknown table is an error even for an empty list. An empty
  // list leaves `updated_at` as it is.
  if (ranges.empty()) return ok_status();
  const std::string open_failed = fmt::format("Failed to open transaction for {}: ", t->name);
  // The order of declaration matters: locals are destroyed in reverse, so the statements go before
  // the transaction, and the transaction before the connection it runs on.
  auto conn = pool.acquire();
  if (!conn) return err(open_failed + conn.error());
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return err(open_failed + tx.error());
  // Taken once, so all marks of the call and the transcript itself carry the same time.
  const std::int64_t now = unix_timestamp_now();
  const std::string insert_failed = fmt::format("Failed to insert transcript mark into {}: ", t->name);
  auto stmt = (*tx)->prepare(t->insert);
  if (!stmt) return err(insert_failed + stmt.error());
  // Asks for the transcript id too, so a segment that exists under another transcript counts as
  // not found.
  auto segment_text = (*tx)->prepare("SELECT text FROM transcript_segments WHERE id = ?1 AND transcript_id = ?2");
  if (!segment_text) return err(insert_failed + segment_text.error());
  for (const TranscriptTextRangeInput& r : ranges) {
    // A mark covers part of its segment's text (UTF-16 offsets, as the
    // editor counts them); any other range would cut or keep words that
    // are not there.
    segment_text->reset();
    if (Status st = segment_text->bind_all(std::int64_t{r.segment_id}, transcript_id); !st) {
      return err(insert_failed + st.error());
    }
    auto has_row = segment_text->step();
    if (!has_row) return err(insert_failed + has_row.error());
    if (!*has_row) return err(not_in_transcript(r.segment_id, transcript_id));
    // Counted in UTF-16 units to match the offsets: a letter followed by one emoji outside the
    // basic plane has length 3, not 2.
    const std::size_t length = text::utf16_len(segment_text->row().text(0));
    // The first two tests ensure that `end_offset` is not negative when it is cast to an unsigned
    // type. With a length of 5, the ranges 0 to 5 and 2 to 2 pass, while 3 to 6 fails.
    if (r.start_offset < 0 || r.end_offset < r.start_offset || static_cast<std::size_t>(r.end_offset) > length) {
      return err(locales::message_with_args("transcript_marks.error.range_outside_text",
                                            {{"start", std::to_string(r.start_offset)},
                                             {"end", std::to_string(r.end_offset)},
                                             {"segment_id", std::to_string(r.segment_id)},
                                             {"length", std::to_string(length)}}));
    }
    // A range that appears twice in the list hits the conflict clause the second time, so one row
    // remains, with the later text.
    auto changed = run_once(*stmt, transcript_id, r.segment_id, r.start_offset, r.end_offset, r.text, now);
    if (!changed) return err(insert_failed + changed.error());
    // Updating a stored mark counts as a change too, so zero can only mean that the SELECT found
    // no such segment in this transcript.
    if (*changed == 0) return err(not_in_transcript(r.segment_id, transcript_id));
  }
  BRELVO_CHECK(touch_transcript_updated_at(*tx, transcript_id, now));
  if (Status st = tx->commit(); !st)
    return err(fmt::format("Failed to commit {} transaction: {}", t->name, st.error()));
  return ok_status();
}

// Matches on segment, start and end only; the `text` of the input is ignored.
Status delete_transcript_marks(const db::Pool& pool, std::string_view table, std::int64_t transcript_id,
                               std::span<const TranscriptTextRangeInput> ranges) {
  BRELVO_TRY(const MarkTable* t, mark_table(table));
  if (ranges.empty()) return ok_status();
  const std::string open_failed = fmt::format("Failed to open transaction for {}: ", t->name);
  auto conn = pool.acquire();
  if (!conn) return err(open_failed + conn.error());
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return err(open_failed + tx.error());
  const std::string delete_failed = fmt::format("Failed to delete transcript mark from {}: ", t->name);
  auto stmt = (*tx)->prepare(t->remove);
  if (!stmt) return err(delete_failed + stmt.error());
  for (const TranscriptTextRangeInput& r : ranges) {
    // The count is deliberately not compared with zero, unlike in the insert: a range without a
    // stored mark is skipped.
    auto changed = run_once(*stmt, transcript_id, r.segment_id, r.start_offset, r.end_offset);
    if (!changed) return err(delete_failed + changed.error());
  }
  // Happens even if no range matched a row, so a call with a non-empty list moves `updated_at` in
  // any case.
  BRELVO_CHECK(touch_transcript_updated_at(*tx, transcript_id, unix_timestamp_now()));
  if (Status st = tx->commit(); !st) {
    return err(fmt::format("Failed to commit {} deletion transaction: {}", t->name, st.error()));
  }
  return ok_status();
}

// Uses the insert that does not name `removal_type`: a new row gets whatever the column defaults
// to, and a stored one keeps its type. `save_deleted_text_ranges` is the way to set it.
Status mark_text_ranges_deleted(const db::Pool& pool, std::int64_t transcript_id,
                                std::span<const TranscriptTextRangeInput> ranges) {
  return insert_transcript_marks(pool, kDeletedTextRangesTable, transcript_id, ranges);
}

Status mark_text_ranges_highlighted(const db::Pool& pool, std::int64_t transcript_id,
                                    std::span<const TranscriptTextRangeInput> ranges) {
  return insert_transcript_marks(pool, kHighlightedTextRangesTable, transcript_id, ranges);
}

// Drops the whole row, removal type included, so marking the same range again starts from a new
// row.
Status unmark_text_ranges_deleted(const db::Pool& pool, std::int64_t transcript_id,
                                  std::span<const TranscriptTextRangeInput> ranges) {
  return delete_transcript_marks(pool, kDeletedTextRangesTable, transcript_id, ranges);
}

Status unmark_text_ranges_highlighted(const db::Pool& pool, std::int64_t transcript_id,
                                      std::span<const TranscriptTextRangeInput> ranges) {
  return delete_transcript_marks(pool, kHighlightedTextRangesTable, transcript_id, ranges);
}

Status save_deleted_text_ranges(const db::Pool& pool, std::int64_t transcript_id,
                                std::span<const TranscriptTextRangeInput> ranges, std::string_view removal_type,
                                const MarksCheck& check) {
  // Returns before `check` is called, so an empty list succeeds whatever the check would have
  // said.
  if (ranges.empty()) return ok_status();
  constexpr std::string_view kOpenFailed = "Failed to open deleted text range transaction: ";
  auto conn = pool.acquire();
  if (!conn) return err(std::string(kOpenFailed) + conn.error());
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return err(std::string(kOpenFailed) + tx.error());
  // Sits between the opening of the transaction and the first write, so the check sees the state
  // the writes will build on. The test for an empty function is needed because calling one throws.
  if (check) BRELVO_CHECK(check(tx->connection()));
  const std::int64_t now = unix_timestamp_now();
  constexpr std::string_view kPersistFailed = "Failed to persist deleted text range: ";
  auto stmt = (*tx)->prepare(kSaveDeletedSql);
  if (!stmt) return err(std::string(kPersistFailed) + stmt.error());
  for (const TranscriptTextRangeInput& r : ranges) {
    auto changed =
        run_once(*stmt, transcript_id, r.segment_id, r.start_offset, r.end_offset, r.text, removal_type, now);
    if (!changed) return err(std::string(kPersistFailed) + changed.error());
    // No segment lookup precedes the insert here, so this count is the only test that the segment
    // belongs to the transcript.
    if (*changed == 0) return err(not_in_transcript(r.segment_id, transcript_id));
  }
  BRELVO_CHECK(touch_transcript_updated_at(*tx, transcript_id, now));
  if (Status st = tx->commit(); !st) return err("Failed to commit deleted text ranges: " + st.error());
  return ok_status();
}

}  // namespace brelvo::models::transcript_marks
