/*
 * Stores, replaces and reads back the voice spans of a video, and writes emotion results onto the
 * stored rows. Listing, replacing, saving and the transcript range lookup come in two forms: one
 * borrows a connection from a pool, the other works on the caller's connection or transaction.
 * Loading from a database file returns the stored rows if there are some, and otherwise rebuilds
 * them from the newest transcript's document and reads again. Emotion results are checked in full
 * before a transaction begins, and they are kept together or not at all.
 */
#include "models/vads/vads.hpp"

#include <cmath>

#include <fmt/core.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "locales/locales.hpp"

namespace brelvo::models::vads {

namespace {

std::string msg(std::string_view key) { return locales::message(fmt::format("vad.error.{}", key)); }

Error failure(std::string_view key, std::string_view error) { return err(vad_error(key, error)); }

// The SQL layer's defaults: an existing file only, no schema step.
db::PoolOptions existing_file_pool_options() {
  db::PoolOptions o;
  o.max_connections = 10;
  o.connect.mode = db::OpenMode::ReadWrite;
  return o;
}

// The column numbers follow the SELECT list in list_video_vads, so a change to the order there has
// to be made here as well.
StoredVadRecord map_row(const db::Row& row) {
  StoredVadRecord r;
  r.id = row.i64(0);
  r.video_id = row.i64(1);
  r.segment_index = row.get<std::int32_t>(2);
  r.start_time = row.f64(3);
  r.end_time = row.f64(4);
  r.speaker_id = row.opt_i64(5);
  r.confidence = row.opt_f64(6);
  r.channel_index = row.get<std::optional<std::int32_t>>(7);
  r.emotion = row.opt_text(8);
  r.emotion_confidence = row.opt_f64(9);
  r.valence = row.opt_f64(10);
  r.arousal = row.opt_f64(11);
  r.dominance = row.opt_f64(12);
  return r;
}

}  // namespace

std::string vad_error(std::string_view key, std::string_view error) {
  return locales::message_with_args(fmt::format("vad.error.{}", key), {{"error", std::string(error)}});
}

Result<std::vector<StoredVadRecord>> list_video_vads(const db::Pool& pool, std::int64_t video_id) {
  auto conn = pool.acquire();
  if (!conn) return failure("query_failed", conn.error());
  return list_video_vads(**conn, video_id);
}

// A video without rows gives an empty list, not an error; saving and rebuilding both read that as
// nothing stored yet. The id in the ordering settles ties between equal segment indexes.
Result<std::vector<StoredVadRecord>> list_video_vads(db::Connection& conn, std::int64_t video_id) {
  auto stmt = conn.prepare(
      "SELECT id, video_id, segment_index, start_time, end_time, speaker_id, confidence, channel_index, emotion, "
      "emotion_confidence, valence, arousal, dominance FROM vads WHERE video_id = ?1 "
      "ORDER BY segment_index ASC, id ASC");
  if (!stmt) return failure("query_failed", stmt.error());
  if (Status st = stmt->bind_all(video_id); !st) return failure("query_failed", st.error());
  std::vector<StoredVadRecord> out;
  if (Status st = stmt->for_each([&](const db::Row& row) { out.push_back(map_row(row)); }); !st) {
    return failure("query_failed", st.error());
  }
  return out;
}

Status replace_video_vads(const db::Pool& pool, std::int64_t video_id, std::optional<std::int64_t> transcript_id,
                          std::span<const transcript::VadSegment> spans, std::int64_t created_at) {
  auto conn = pool.acquire();
  if (!conn) return failure("start_replacement_failed", conn.error());
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return failure("start_replacement_failed", tx.error());
  // Errors from this call already carry a catalogue text and are passed on unchanged. Returning
  // here skips the commit, so the delete is not kept without its inserts.
  BRELVO_CHECK(replace_video_vads_in(*tx, video_id, transcript_id, spans, created_at));
  if (Status st = tx->commit(); !st) return failure("commit_replacement_failed", st.error());
  return ok_status();
}

// Deletes by video and not by transcript, so spans that came from another transcript go too, and
// an empty `spans` just clears the video. It neither begins nor commits: after an error the caller
// must not commit, since the delete may already have run.
Status replace_video_vads_in(db::Transaction& tx, std::int64_t video_id, std::optional<std::int64_t> transcript_id,
                             std::span<const transcript::VadSegment> spans, std::int64_t created_at) {
  if (auto r = tx->execute("DELETE FROM vads WHERE video_id = ?1", video_id); !r) {
    return failure("clear_failed", r.error());
  }
  auto insert = tx->prepare(
      "INSERT INTO vads (video_id, transcript_id, segment_index, start_time, end_time, confidence, channel_index, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, ?6)");
  if (!insert) return failure("insert_failed", insert.error());
  // Indexes count from 0 in the order the spans are given, without sorting. Times are stored as
  // seconds and unrounded, unlike the millisecond columns of the transcript segments.
  std::int32_t index = 0;
  for (const transcript::VadSegment& span : spans) {
    insert->reset();
    Status st = insert->bind_all(video_id, transcript_id, index++, span.start, span.end, created_at);
    // The insert runs only when binding worked, and either failure ends up in the same status,
    // reported once below.
    if (st) {
      auto r = insert->run();
      if (!r) st = err(r.error());
    }
    if (!st) return failure("insert_failed", st.error());
  }
  return ok_status();
}

// Fills in spans only for a video that has none, so existing rows keep their ids and any analysis
// written onto them. Finding rows already there counts as success.
Status save_video_vads(const db::Pool& pool, std::int64_t video_id, std::int64_t transcript_id,
                       std::span<const transcript::VadSegment> spans, std::int64_t created_at) {
  if (spans.empty()) return ok_status();
  BRELVO_TRY(std::vector<StoredVadRecord> existing, list_video_vads(pool, video_id));
  if (!existing.empty()) return ok_status();
  return replace_video_vads(pool, video_id, transcript_id, spans, created_at);
}

Status save_video_vads_in(db::Transaction& tx, std::int64_t video_id, std::int64_t transcript_id,
                          std::span<const transcript::VadSegment> spans, std::int64_t created_at) {
  if (spans.empty()) return ok_status();
  // Lists through the transaction's own connection, so rows written earlier in the same
  // transaction count as existing.
  BRELVO_TRY(std::vector<StoredVadRecord> existing, list_video_vads(tx.connection(), video_id));
  if (!existing.empty()) return ok_status();
  return replace_video_vads_in(tx, video_id, transcript_id, spans, created_at);
}

// This may write: when the video has no rows, the rebuilt spans are inserted before the second
// read. A video without a usable transcript gives an empty list, while a failed database step
// gives an error.
Result<std::vector<StoredVadRecord>> load_or_rebuild_video_vads(const std::filesystem::path& database,
                                                                std::int64_t video_id) {
  auto pool = db::Pool::open(database, existing_file_pool_options());
  if (!pool) return failure("query_failed", pool.error());
  BRELVO_TRY(std::vector<StoredVadRecord> rows, list_video_vads(*pool, video_id));
  if (!rows.empty()) return rows;

  struct Newest {
    std::int64_t id = 0;
    std::optional<std::string> raw_result_json;
    std::int64_t updated_at = 0;
  };
  // The inner block hands back its connection before save_video_vads borrows its own. Newest holds
  // its own values, so they outlive the statement they were read from.
  std::optional<Newest> newest;
  {
    auto conn = pool->acquire();
    if (!conn) return failure("query_failed", conn.error());
    // One transcript is considered, the latest by updated_at and then by id. When its document
    // cannot be used, an older one is not tried.
    auto stmt = (*conn)->prepare(
        "SELECT id, raw_result_json, updated_at FROM transcripts WHERE media_file_id = ?1 "
        "AND task_type = 'transcription' ORDER BY updated_at DESC, id DESC LIMIT 1");
    if (!stmt) return failure("query_failed", stmt.error());
    if (Status st = stmt->bind_all(video_id); !st) return failure("query_failed", st.error());
    auto has_row = stmt->step();
    if (!has_row) return failure("query_failed", has_row.error());
    if (*has_row) {
      const db::Row row = stmt->row();
      newest = Newest{row.i64(0), row.opt_text(1), row.i64(2)};
    }
  }
  // The document column is nullable (a transcription that has not finished
  // has none yet): like a document that does not read, it rebuilds nothing.
  if (newest && newest->raw_result_json) {
    auto doc = json::read_record<transcript::Transcript>(*newest->raw_result_json);
    // The rebuilt rows take the transcript's updated_at as their creation time, not the current
    // time.
    if (doc) BRELVO_CHECK(save_video_vads(*pool, video_id, newest->id, doc->vad_segments, newest->updated_at));
  }
  // Reads the table again instead of converting the document, because the row ids exist only after
  // the insert.
  BRELVO_TRY(rows, list_video_vads(*pool, video_id));
  pool->close();
  return rows;
}

Result<std::int64_t> update_vad_emotion_analysis(const db::Pool& pool, std::int64_t video_id,
                                                 std::span<const StoredVadRecord> records) {
  if (video_id < 1) return err(msg("invalid_id"));
  // All records are checked before a connection is taken, so one bad record stops the call before
  // anything is written.
  for (const StoredVadRecord& r : records) {
    if (r.video_id != video_id || r.id < 1) return err(msg("invalid_id"));
    // The speaker is passed as absent because the update below does not write it; a speaker id in
    // the record is neither checked nor stored here.
    BRELVO_CHECK(validate_vad_analysis(
        r.id, VadAnalysis{std::nullopt, r.emotion_confidence, r.valence, r.arousal, r.dominance, r.emotion}));
  }
  auto conn = pool.acquire();
  if (!conn) return failure("update_analysis_failed", conn.error());
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return failure("update_analysis_failed", tx.error());
  auto update = (*tx)->prepare(
      "UPDATE vads SET emotion = ?1, emotion_confidence = ?2, valence = ?3, arousal = ?4, dominance = ?5 "
      "WHERE id = ?6 AND video_id = ?7");
  if (!update) return failure("update_analysis_failed", update.error());
  for (const StoredVadRecord& r : records) {
    // An emotion that is blank after trimming is stored as NULL, the same as an absent one. All
    // five columns are written each time, so a value missing from the record clears the stored
    // one.
    std::optional<std::string> emotion;
    if (r.emotion) {
      const std::string_view trimmed = text::trim(*r.emotion);
      if (!trimmed.empty()) emotion = std::string(trimmed);
    }
    update->reset();
    if (Status st = update->bind_all(emotion, r.emotion_confidence, r.valence, r.arousal, r.dominance, r.id, video_id);
        !st) {
      return failure("update_analysis_failed", st.error());
    }
    auto changed = update->run();
    if (!changed) return failure("update_analysis_failed", changed.error());
    // The count is 0 when the id does not exist or belongs to another video. Returning before the
    // commit drops the earlier updates as well: if the third of three records has no row, none of
    // the three is kept. SQLite counts a matched row even if its values stay the same, so saving
    // the same results twice succeeds.
    if (*changed != 1) {
      return err(locales::message_with_args("vad.error.emotion_target_missing", {{"vad_id", std::to_string(r.id)}}));
    }
  }
  if (Status st = tx->commit(); !st) return failure("update_analysis_failed", st.error());
  // Counts records, not distinct rows: an id given twice is updated twice, the later record wins,
  // and both are counted.
  return static_cast<std::int64_t>(records.size());
}

Result<std::int64_t> save_vad_emotion_analysis(const std::filesystem::path& database,
                                               std::span<const StoredVadRecord> records, std::int64_t video_id) {
  auto pool = db::Pool::open(database, existing_file_pool_options());
  if (!pool) return failure("query_failed", pool.error());
  BRELVO_TRY(std::int64_t updated, update_vad_emotion_analysis(*pool, video_id, records));
  pool->close();
  return updated;
}

Status validate_vad_analysis(std::int64_t vad_id, const VadAnalysis& a) {
  if (vad_id < 1) return err(msg("invalid_id"));
  if (a.speaker_id && *a.speaker_id < 1) return err(msg("invalid_speaker_id"));
  if (a.emotion_confidence) {
    const double c = *a.emotion_confidence;
    // 0.0 and 1.0 are both accepted. The finite test is needed for NaN, which would pass the two
    // comparisons.
    if (!std::isfinite(c) || c < 0.0 || c > 1.0) return err(msg("invalid_emotion_confidence"));
  }
  // The three dimensions have to be finite but have no range limit, so -3.5 passes. Pairing each
  // with its name lets the message say which one failed.
  const std::pair<const char*, const std::optional<double>*> dims[] = {
      {"valence", &a.valence}, {"arousal", &a.arousal}, {"dominance", &a.dominance}};
  for (const auto& [name, value] : dims) {
    if (*value && !std::isfinite(**value)) {
      return err(locales::message_with_args("vad.error.invalid_emotion_dimension", {{"name", name}}));
    }
  }
  return ok_status();
}

std::vector<std::int64_t> vad_ids_overlapping_time_range(std::span<const StoredVadRecord> records, double start,
                                                         double end) {
  std::vector<std::int64_t> out;
  // Written as !(start < end) to turn away empty and reversed ranges alike; such a range overlaps
  // nothing and gives an empty list.
  if (!std::isfinite(start) || !std::isfinite(end) || !(start < end)) return out;
  for (const StoredVadRecord& r : records) {
    // Both comparisons are strict, so touching is not overlapping: for the range 2.0 to 3.0, a
    // span of 1.0 to 2.0 is left out and one of 1.5 to 2.5 is taken. Ids come out in the order of
    // `records`.
    if (r.start_time < end && r.end_time > start) out.push_back(r.id);
  }
  return out;
}

Result<std::vector<std::int64_t>> vad_ids_for_transcript_range(const db::Pool& pool, std::int64_t transcript_id,
                                                               std::int64_t start_ms, std::int64_t end_ms) {
  auto conn = pool.acquire();
  if (!conn) return failure("query_failed", conn.error());
  return vad_ids_for_transcript_range(**conn, transcript_id, start_ms, end_ms);
}

Result<std::vector<std::int64_t>> vad_ids_for_transcript_range(db::Connection& conn, std::int64_t transcript_id,
                                                               std::int64_t start_ms, std::int64_t end_ms) {
  // An empty or reversed range is an error here, unlike in vad_ids_overlapping_time_range, which
  // returns an empty list for it.
  if (transcript_id < 1 || start_ms < 0 || end_ms <= start_ms) return err(msg("invalid_id"));
  auto stmt = conn.prepare(
      "SELECT id FROM vads WHERE transcript_id = ?1 AND start_time < ?2 AND end_time > ?3 "
      "ORDER BY segment_index ASC, id ASC");
  if (!stmt) return failure("query_failed", stmt.error());
  // The vads table holds seconds, so the bounds are divided by 1000. The end is bound first
  // because ?2 is compared with start_time: 1500 to 2250 asks for start_time < 2.25 and end_time >
  // 1.5.
  if (Status st =
          stmt->bind_all(transcript_id, static_cast<double>(end_ms) / 1000.0, static_cast<double>(start_ms) / 1000.0);
      !st) {
    return failure("query_failed", st.error());
  }
  std::vector<std::int64_t> out;
  if (Status st = stmt->for_each([&](const db::Row& row) { out.push_back(row.i64(0)); }); !st) {
    return failure("query_failed", st.error());
  }
  return out;
}

}  // namespace brelvo::models::vads
