// Deleted gaps and timeline region times of a transcript.
#include <algorithm>

#include <fmt/core.h>

#include "common/text.hpp"
#include "locales/locales.hpp"
#include "models/transcript_marks/transcript_marks.hpp"

namespace brelvo::models::transcript_marks {

// The message key is built from `name`, so each step name passed here needs a text of its own:
// "load_deleted_gaps" looks up transcript_marks.error.load_deleted_gaps. The failing step's own
// text goes in as the `error` argument.
std::string timeline_region_error(std::string_view name, std::string_view error) {
  return locales::message_with_args(fmt::format("transcript_marks.error.{}", name), {{"error", std::string(error)}});
}

// ---- deleted gaps ----

Result<std::vector<std::string>> load_deleted_gap_keys(const db::Pool& pool, std::int64_t transcript_id) {
  auto conn = pool.acquire();
  if (!conn) return err(timeline_region_error("load_deleted_gaps", conn.error()));
  auto stmt = (*conn)->prepare("SELECT gap_key FROM transcript_deleted_gaps WHERE transcript_id = ?1 ORDER BY id ASC");
  if (!stmt) return err(timeline_region_error("load_deleted_gaps", stmt.error()));
  if (Status st = stmt->bind_all(transcript_id); !st)
    return err(timeline_region_error("load_deleted_gaps", st.error()));
  // A transcript without rows gives an empty list, not an error.
  std::vector<std::string> keys;
  if (Status st = stmt->for_each([&](const db::Row& row) { keys.push_back(row.text(0)); }); !st) {
    return err(timeline_region_error("load_deleted_gaps", st.error()));
  }
  return keys;
}

// Adds the given keys to those already stored; a stored key that is missing from `gap_keys` stays,
// since removal is the work of `clear_deleted_gaps`. The commit is reached only after every key
// has been written.
Status set_deleted_gaps(const db::Pool& pool, std::int64_t transcript_id, std::span<const std::string> gap_keys,
                        const MarksCheck& check) {
  // An empty list returns before a connection is taken, so `check` does not run and the
  // transcript's time does not move.
  if (gap_keys.empty()) return ok_status();
  auto conn = pool.acquire();
  if (!conn) return err(timeline_region_error("open_deleted_gaps_transaction", conn.error()));
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return err(timeline_region_error("open_deleted_gaps_transaction", tx.error()));
  // The check runs on the transaction's own connection, so what it reads and the writes below
  // belong to one transaction. Its error goes back as it is, without the wrapping text used for
  // the database steps.
  if (check) BRELVO_CHECK(check(tx->connection()));
  const std::int64_t now = unix_timestamp_now();
  // On conflict only the time moves, so the row keeps its id and with it its
  // place in the loaded order.
  auto stmt = (*tx)->prepare(
      "INSERT INTO transcript_deleted_gaps (transcript_id, gap_key, created_at, updated_at) VALUES (?1, ?2, ?3, ?3) "
      "ON CONFLICT(transcript_id, gap_key) DO UPDATE SET updated_at = excluded.updated_at");
  if (!stmt) return err(timeline_region_error("persist_deleted_gap", stmt.error()));
  for (const std::string& key : gap_keys) {
    // One prepared statement serves all keys. SQLite refuses new bindings on a statement that has
    // been stepped and not reset, so the reset must come before the bind.
    stmt->reset();
    Status st = stmt->bind_all(transcript_id, key, now);
    if (st) {
      auto r = stmt->run();
      if (!r) st = err(r.error());
    }
    if (!st) return err(timeline_region_error("persist_deleted_gap", st.error()));
  }
  // The transcript gets the same `now` as the gap rows, inside the same transaction, so its time
  // moves only together with them.
  BRELVO_CHECK(touch_transcript_updated_at(*tx, transcript_id, now));
  if (Status st = tx->commit(); !st) return err(timeline_region_error("commit_deleted_gaps_transaction", st.error()));
  return ok_status();
}

// A key that has no row deletes nothing and is not an error, because the result of the run is
// checked for failure only. The transcript's time moves even then.
Status clear_deleted_gaps(const db::Pool& pool, std::int64_t transcript_id, std::span<const std::string> gap_keys) {
  if (gap_keys.empty()) return ok_status();
  auto conn = pool.acquire();
  if (!conn) return err(timeline_region_error("open_deleted_gaps_transaction", conn.error()));
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return err(timeline_region_error("open_deleted_gaps_transaction", tx.error()));
  auto stmt = (*tx)->prepare("DELETE FROM transcript_deleted_gaps WHERE transcript_id = ?1 AND gap_key = ?2");
  if (!stmt) return err(timeline_region_error("delete_deleted_gap", stmt.error()));
  for (const std::string& key : gap_keys) {
    stmt->reset();
    Status st = stmt->bind_all(transcript_id, key);
    if (st) {
      auto r = stmt->run();
      if (!r) st = err(r.error());
    }
    if (!st) return err(timeline_region_error("delete_deleted_gap", st.error()));
  }
  BRELVO_CHECK(touch_transcript_updated_at(*tx, transcript_id, unix_timestamp_now()));
  if (Status st = tx->commit(); !st) return err(timeline_region_error("commit_deleted_gaps_transaction", st.error()));
  return ok_status();
}

// ---- timeline regions ----

TranscriptTimelineRegionTime map_timeline_region_row(const db::Row& row) {
  TranscriptTimelineRegionTime r;
  r.region_type = row.text(0);
  r.region_id = row.text(1);
  // Times are read as 32-bit milliseconds, which reach 2147483647, or about 24.8 days.
  r.start_ms = row.get<std::int32_t>(2);
  r.end_ms = row.get<std::int32_t>(3);
  return r;
}

Result<std::vector<TranscriptTimelineRegionTime>> load_timeline_region_times(const db::Pool& pool,
                                                                             std::int64_t transcript_id) {
  auto conn = pool.acquire();
  if (!conn) return err(timeline_region_error("load_timeline_regions", conn.error()));
  // Type sorts before time, so "deleted" regions all come before "highlighted" ones and the start
  // times begin again at the border. A caller that needs one timeline has to sort again. The id
  // comes last to settle ties between equal times.
  auto stmt = (*conn)->prepare(
      "SELECT region_type, region_id, start_ms, end_ms FROM transcript_timeline_region_times "
      "WHERE transcript_id = ?1 ORDER BY region_type ASC, start_ms ASC, end_ms ASC, region_id ASC");
  if (!stmt) return err(timeline_region_error("load_timeline_regions", stmt.error()));
  if (Status st = stmt->bind_all(transcript_id); !st) {
    return err(timeline_region_error("load_timeline_regions", st.error()));
  }
  std::vector<TranscriptTimelineRegionTime> out;
  if (Status st = stmt->for_each([&](const db::Row& row) { out.push_back(map_timeline_region_row(row)); }); !st) {
    return err(timeline_region_error("load_timeline_regions", st.error()));
  }
  return out;
}

// Works on sorted pointers, so the caller's order stays as it is and no strings are copied. An
// empty list is valid.
Status validate_timeline_region_times(std::span<const TranscriptTimelineRegionTime> regions) {
  std::vector<const TranscriptTimelineRegionTime*> sorted;
  sorted.reserve(regions.size());
  for (const TranscriptTimelineRegionTime& r : regions) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    if (a->start_ms != b->start_ms) return a->start_ms < b->start_ms;
    return a->end_ms < b->end_ms;
  });
  // No region may start before the end of the one before it, whatever the
  // two types: a deleted stretch may not overlap a highlighted one. Regions
  // that only touch are allowed.
  const TranscriptTimelineRegionTime* previous = nullptr;
  for (const TranscriptTimelineRegionTime* r : sorted) {
    const bool known_type = r->region_type == "deleted" || r->region_type == "highlighted";
    // The id is trimmed for this test only and is stored as given. An end equal to the start is
    // refused, so each accepted region lasts at least 1 ms.
    if (!known_type || text::trim(r->region_id).empty() || r->start_ms < 0 || r->end_ms <= r->start_ms) {
      return err(locales::message("transcript_marks.error.invalid_timeline_region"));
    }
    // Comparing neighbours is enough: the list is sorted by start and each accepted region ends
    // after it starts, so `previous` holds the greatest end so far. 0-100 followed by 100-200
    // passes, while 0-100 followed by 99-200 fails.
    if (previous && r->start_ms < previous->end_ms) {
      return err(locales::message("transcript_marks.error.overlapping_timeline_regions"));
    }
    previous = r;
  }
  return ok_status();
}

// The given list becomes the transcript's whole set. Unlike the gap functions, an empty list does
// not return early: it removes the stored regions and still moves the transcript's time.
Status replace_timeline_region_times(const db::Pool& pool, std::int64_t transcript_id,
                                     std::span<const TranscriptTimelineRegionTime> regions) {
  // Validation comes before the connection is taken, so a bad list is refused before the delete
  // below can run.
  BRELVO_CHECK(validate_timeline_region_times(regions));
  auto conn = pool.acquire();
  if (!conn) return err(timeline_region_error("open_timeline_regions_transaction", conn.error()));
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return err(timeline_region_error("open_timeline_regions_transaction", tx.error()));
  // The old rows go first, so regions absent from the new list do not survive. The delete and the
  // inserts share one transaction, so other connections do not see the emptied state between them.
  if (auto r = (*tx)->execute("DELETE FROM transcript_timeline_region_times WHERE transcript_id = ?1", transcript_id);
      !r) {
    return err(timeline_region_error("clear_timeline_regions", r.error()));
  }
  const std::int64_t now = unix_timestamp_now();
  auto stmt = (*tx)->prepare(
      "INSERT INTO transcript_timeline_region_times "
      "(transcript_id, region_type, region_id, start_ms, end_ms, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)");
  if (!stmt) return err(timeline_region_error("persist_timeline_region", stmt.error()));
  for (const TranscriptTimelineRegionTime& r : regions) {
    stmt->reset();
    // `now` fills both created_at and updated_at, so a region that is saved again unchanged also
    // gets a new creation time.
    Status st = stmt->bind_all(transcript_id, r.region_type, r.region_id, r.start_ms, r.end_ms, now);
    if (st) {
      auto changed = stmt->run();
      if (!changed) st = err(changed.error());
    }
    if (!st) return err(timeline_region_error("persist_timeline_region", st.error()));
  }
  BRELVO_CHECK(touch_transcript_updated_at(*tx, transcript_id, now));
  // Every earlier return leaves without committing, so this is the one point where the new set
  // takes effect.
  if (Status st = tx->commit(); !st)
    return err(timeline_region_error("commit_timeline_regions_transaction", st.error()));
  return ok_status();
}

}  // namespace brelvo::models::transcript_marks
