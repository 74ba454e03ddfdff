/*
 * Replaces a video's shots, key frames and key-frame vectors in one transaction, and reads them
 * back as lists, thumbnails and a nearest-vector search. Operations check their arguments first,
 * then borrow a connection from the caller's pool or open a private pool through
 * open_shot_database and close it when done. The list and the search share one column list, one
 * positional row reader and one conversion, so these must change together. Inner steps such as
 * write_shots return bare error texts, which their callers wrap in the persistence message.
 */
#include "models/shots/video_shots.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <set>

#include "common/text.hpp"
#include "locales/locales.hpp"
#include "models/db/database.hpp"
#include "models/db/pool.hpp"
#include "models/db/schemas.hpp"
#include "models/db/sqlite.hpp"
#include "models/db/vec_db.hpp"
#include "models/faces/face_vectors.hpp"

namespace brelvo::models::video_shots {

// Added zeros change neither a dot product nor a norm: (3, 4) and (3, 4, 0, 0) both have norm 5.
// That is why cosine distances survive the widening.
std::vector<float> zero_extended(std::vector<float> v) {
  if (v.size() < kKeyframeEmbeddingDimension) v.resize(kKeyframeEmbeddingDimension, 0.0f);
  return v;
}

namespace {

// For reasons found in this layer; wrap below does the same for results handed up by the database
// layer.
Error wrapped(std::string_view inner) { return err(persistence_error(inner)); }

// Apply it once on the way out: a second pass would nest the message inside itself.
template <class R>
R wrap(R r) {
  return map_error(std::move(r), [](const std::string& inner) { return persistence_error(inner); });
}

// Kept bare because validate_video_shot_index returns it as it is, while the readers pass it to
// wrapped.
constexpr std::string_view kInvalidVideoId = "video_id must be greater than zero";

bool known_segment_source(std::string_view s) { return s == "vad" || s == "forced" || s == "scene"; }

// An empty span passes, which lets key frames without a vector through validation. One NaN or
// infinity fails the whole vector.
bool finite_values(std::span<const float> v) {
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// The 19 columns of the shot list and the search, for the shot row `s`.
constexpr std::string_view kSummaryColumns =
    "s.id, s.shot_index, s.start_ms, s.end_ms, s.asr_text, s.is_highlighted, s.segment_source, s.summary, "
    "s.scene_primary, s.primary_subject_type, s.primary_action, s.primary_emotion, s.people_count, s.shot_size, "
    "s.ocr_text, s.schema_version, s.visual_model, "
    "(SELECT k.thumbnail_path FROM keyframes k WHERE k.shot_id = s.id ORDER BY "
    "CASE k.sample_position WHEN 'middle' THEN 0 WHEN 'start' THEN 1 ELSE 2 END, k.timestamp_ms, k.id LIMIT 1) "
    "AS thumbnail_path, "
    "COALESCE((SELECT group_concat(cluster_id, ',') FROM (SELECT DISTINCT fc.cluster_id FROM face_clusters fc "
    "JOIN face_occurrences fo ON fo.id = fc.occurrence_id WHERE fo.shot_id = s.id)), '') AS face_cluster_ids";

// Indexes follow kSummaryColumns from 0 (s.id) to 18 (face_cluster_ids), so a column inserted in
// the middle shifts each later one. Optional fields keep a database NULL apart from an empty
// string.
VideoShotSummaryQueryRow read_summary_row(const db::Row& row) {
  VideoShotSummaryQueryRow r;
  r.id = row.i64(0);
  r.shot_index = row.i64(1);
  r.start_ms = row.i64(2);
  r.end_ms = row.i64(3);
  r.asr_text = row.opt_text(4);
  r.is_highlighted = row.i64(5);
  r.segment_source = row.text(6);
  r.summary = row.opt_text(7);
  r.scene_primary = row.opt_text(8);
  r.primary_subject_type = row.opt_text(9);
  r.primary_action = row.opt_text(10);
  r.primary_emotion = row.opt_text(11);
  r.people_count = row.i64(12);
  r.shot_size = row.opt_text(13);
  r.ocr_text = row.opt_text(14);
  r.schema_version = row.opt_text(15);
  r.visual_model = row.opt_text(16);
  // The subquery yields NULL when the shot has no key frame.
  r.thumbnail_path = row.opt_text(17);
  // Read as plain text because COALESCE turns the NULL of a shot without clusters into an empty
  // string.
  r.face_cluster_ids = row.text(18);
  return r;
}

// from_chars accepts a leading minus but no plus, so one plus is stripped first; the check after
// it refuses "+-5", which would otherwise read as -5. "12" and "+7" give 12 and 7, while "12a", "
// 12" and "2147483648" give nothing.
std::optional<std::int32_t> parse_i32(std::string_view piece) {
  if (piece.starts_with('+')) {
    piece.remove_prefix(1);
    if (piece.starts_with('-')) return std::nullopt;
  }
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  // from_chars reports success even if it stops early, so the end pointer must also have reached
  // the end of the piece.
  if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return std::nullopt;
  return v;
}

// The extension, the vector schema step (their texts unchanged), then a
// private one-connection pool.
Result<db::Pool> open_shot_database(const std::filesystem::path& path) {
  // Registered before the file is opened here, since plain SQLite knows neither vec0 tables nor
  // vec_distance_cosine.
  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  // Called for its schema step; the returned string is not needed because the pool below opens by
  // path.
  BRELVO_TRY(std::string connection_string, db::open_database_with_schema(path, vec_db::vector_schema_sql()));
  (void)connection_string;
  return wrap(db::open_single_connection_pool(path));
}

// Takes a statement whose parameters are already bound and keeps its row order. Its select list
// must be kSummaryColumns, as rows are read by position.
Result<std::vector<VideoShotSummaryRecord>> collect_summaries(db::Statement& stmt) {
  std::vector<VideoShotSummaryRecord> out;
  BRELVO_CHECK(
      wrap(stmt.for_each([&](const db::Row& row) { out.push_back(to_summary_record(read_summary_row(row))); })));
  return out;
}

// vec0 answers a lookup by row id cheaply but a join by scanning every
// vector, so vectors are deleted one id at a time.
Status delete_vectors(db::Connection& c, std::string_view select_ids, std::string_view delete_one,
                      std::int64_t video_id) {
  // All ids are gathered before the first delete, and the inner block ends the select statement,
  // so no cursor is open on the source table while vectors are removed.
  std::vector<std::int64_t> ids;
  {
    BRELVO_TRY(db::Statement stmt, c.prepare(select_ids));
    BRELVO_CHECK(stmt.bind_all(video_id));
    BRELVO_CHECK(stmt.for_each([&](const db::Row& row) { ids.push_back(row.i64(0)); }));
  }
  BRELVO_TRY(db::Statement del, c.prepare(delete_one));
  for (std::int64_t id : ids) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    del.reset();
    BRELVO_CHECK(del.bind_all(id));
    // Zero changed rows is normal: a key frame stored without a vector has none to delete.
    BRELVO_TRY(std::int64_t changed, del.run());
    (void)changed;
  }
  return ok_status();
}

// Steps 3 to 10 of the replacement inside the caller's transaction; returns
// the persons whose faces were taken away. The text is bare.
Result<std::vector<std::int64_t>> write_shots(db::Connection& c, std::int64_t video_id,
                                              std::span<const VideoShotInput> shots,
                                              std::span<const KeyframeInput> keyframes) {
  // Must be read before the deletes, because afterwards no occurrence row links these persons to
  // the video.
  std::vector<std::int64_t> persons;
  {
    BRELVO_TRY(db::Statement stmt, c.prepare("SELECT DISTINCT person_id FROM face_occurrences WHERE video_id = ?1"));
    BRELVO_CHECK(stmt.bind_all(video_id));
    BRELVO_CHECK(stmt.for_each([&](const db::Row& row) {
      // DISTINCT still yields one row for a NULL person_id; it names no person to refresh, so it
      // is skipped.
      if (auto id = row.opt_i64(0)) persons.push_back(*id);
    }));
  }
  // Vectors go before the rows that lead to them: their ids are selected from face_occurrences,
  // which disappear with the shots below.
  BRELVO_CHECK(delete_vectors(c, "SELECT id FROM face_occurrences WHERE video_id = ?1",
                              "DELETE FROM face_embeddings WHERE occurrence_id = ?1", video_id));
  BRELVO_CHECK(c.execute("DELETE FROM face_clusters WHERE video_id = ?1", video_id));
  // The same order holds here: once the keyframes rows are gone, nothing would name the vectors of
  // this video.
  BRELVO_CHECK(delete_vectors(c, "SELECT id FROM keyframes WHERE video_id = ?1",
                              "DELETE FROM keyframe_embeddings WHERE rowid = ?1", video_id));
  BRELVO_CHECK(c.execute("DELETE FROM keyframes WHERE video_id = ?1", video_id));
  // Last of the deletes, since keyframes rows refer to shots by shot_id. The face occurrences go
  // with the shots.
  BRELVO_CHECK(c.execute("DELETE FROM shots WHERE video_id = ?1", video_id));

  // Maps the caller's shot_index to the new row id. If shot 0 is inserted as row 41, key frames
  // with shot_index 0 are stored with shot_id 41.
  std::map<std::int64_t, std::int64_t> shot_ids;
  BRELVO_TRY(db::Statement insert_shot,
             c.prepare("INSERT INTO shots (video_id, shot_index, start_pts, end_pts, start_ms, end_ms, "
                       "segment_source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  for (const VideoShotInput& s : shots) {
    insert_shot.reset();
    BRELVO_CHECK(
        insert_shot.bind_all(video_id, s.shot_index, s.start_pts, s.end_pts, s.start_ms, s.end_ms, s.segment_source));
    BRELVO_TRY(std::int64_t inserted, insert_shot.run());
    (void)inserted;
    // Must be read before another insert on this connection replaces the value.
    shot_ids[s.shot_index] = c.last_insert_rowid();
  }

  BRELVO_TRY(db::Statement insert_keyframe,
             c.prepare("INSERT INTO keyframes (video_id, shot_id, sample_position, pts, timestamp_ms, "
                       "thumbnail_path, embedding_model, embedding_dimension) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  BRELVO_TRY(db::Statement insert_vector,
             c.prepare("INSERT INTO keyframe_embeddings (rowid, embedding) VALUES (?1, ?2)"));
  for (const KeyframeInput& k : keyframes) {
    insert_keyframe.reset();
    // Without a vector the caller's model is discarded, so the row does not claim a vector it
    // lacks. The count of own key frames in search_video_shots relies on this, as it looks at the
    // model columns alone.
    const VectorModel model = k.embedding.empty() ? VectorModel{} : k.model;
    // at() would throw for an unknown index; validation has already tied each key frame to one of
    // the given shots.
    BRELVO_CHECK(insert_keyframe.bind_all(video_id, shot_ids.at(k.shot_index), k.sample_position, k.pts, k.timestamp_ms,
                                          k.thumbnail_path, vec_db::stored_name(model),
                                          vec_db::stored_dimension(model)));
    BRELVO_TRY(std::int64_t inserted, insert_keyframe.run());
    (void)inserted;
    // This id becomes the vector's rowid, the only link between the two tables, so it is taken
    // before the vector is inserted.
    const std::int64_t keyframe_id = c.last_insert_rowid();
    // The key frame row stays and still serves thumbnails and times; only the vector is left out.
    if (k.embedding.empty()) continue;
    BRELVO_TRY(std::string vector, vec_db::vector_to_json(k.embedding));
    insert_vector.reset();
    BRELVO_CHECK(insert_vector.bind_all(keyframe_id, vector));
    BRELVO_TRY(std::int64_t stored, insert_vector.run());
    (void)stored;
  }
  return persons;
}

}  // namespace

std::string persistence_error(std::string_view inner) {
  return locales::message_with_args("index.error.persist_video_vectors_failed", {{"error", std::string(inner)}});
}

// Takes the row by value so that its strings can be moved instead of copied.
VideoShotSummaryRecord to_summary_record(VideoShotSummaryQueryRow row) {
  VideoShotSummaryRecord r;
  r.id = row.id;
  r.shot_index = row.shot_index;
  r.start_ms = row.start_ms;
  r.end_ms = row.end_ms;
  r.asr_text = std::move(row.asr_text);
  // Any non-zero integer counts as highlighted.
  r.is_highlighted = row.is_highlighted != 0;
  r.segment_source = std::move(row.segment_source);
  r.summary = std::move(row.summary);
  r.scene_primary = std::move(row.scene_primary);
  r.primary_subject_type = std::move(row.primary_subject_type);
  r.primary_action = std::move(row.primary_action);
  r.primary_emotion = std::move(row.primary_emotion);
  r.people_count = row.people_count;
  r.shot_size = std::move(row.shot_size);
  r.ocr_text = std::move(row.ocr_text);
  r.schema_version = std::move(row.schema_version);
  r.visual_model = std::move(row.visual_model);
  r.thumbnail_path = std::move(row.thumbnail_path);
  // Views a field that is not moved from above, so it stays valid through the loop. "3,8" gives
  // "3", then "8" once no comma is left. An empty string gives one empty piece, which parse_i32
  // refuses, so the list stays empty.
  std::string_view rest = row.face_cluster_ids;
  while (true) {
    const std::size_t comma = rest.find(',');
    if (auto id = parse_i32(rest.substr(0, comma))) r.face_cluster_ids.push_back(*id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return r;
}

// Checks the input against itself only, without reading the database. Shots come first because key
// frames are then matched against the indexes collected from them.
Status validate_video_shot_index(std::int64_t video_id, std::span<const VideoShotInput> shots,
                                 std::span<const KeyframeInput> keyframes) {
  if (video_id < 1) return err(std::string(kInvalidVideoId));
  std::set<std::int64_t> seen;
  for (const VideoShotInput& s : shots) {
    // The insert stands last, so it runs only for a shot that passed the other tests, and its
    // failure means a duplicate index. Equal start_pts and end_pts are refused, but equal start_ms
    // and end_ms pass: two distinct timestamps can fall within one millisecond.
    const bool bad = s.shot_index < 0 || s.start_pts < 0 || s.end_pts <= s.start_pts || s.start_ms < 0 ||
                     s.end_ms < s.start_ms || !known_segment_source(s.segment_source) ||
                     !seen.insert(s.shot_index).second;
    if (bad) return err(fmt::format("invalid or duplicate shot {} for video {}", s.shot_index, video_id));
  }
  for (const KeyframeInput& k : keyframes) {
    // An empty embedding skips the width test and passes the finite test. Any other must have the
    // full 2048 values, so a 768-value vector has to go through zero_extended first.
    const bool bad = !seen.contains(k.shot_index) || k.pts < 0 || k.timestamp_ms < 0 ||
                     text::trim(k.thumbnail_path).empty() ||
                     (!k.embedding.empty() && k.embedding.size() != kKeyframeEmbeddingDimension) ||
                     !finite_values(k.embedding);
    if (bad) {
      // The dimension count is printed whichever test failed, so a blank thumbnail path can be
      // reported together with a correct width.
      return err(fmt::format("invalid keyframe for shot {} in video {}: embedding dimensions={}", k.shot_index,
                             video_id, k.embedding.size()));
    }
  }
  return ok_status();
}

Result<ReplacedVideoShots> replace_video_shots(const db::Pool& pool, std::int64_t video_id,
                                               std::span<const VideoShotInput> shots,
                                               std::span<const KeyframeInput> keyframes) {
  // write_shots depends on this: it looks shots up by index and expects each index to be known and
  // unique.
  BRELVO_CHECK(wrap(validate_video_shot_index(video_id, shots, keyframes)));
  BRELVO_TRY(db::PooledConnection conn, wrap(pool.acquire()));
  db::Connection& c = *conn;
  // Declared outside the block because the list is used after the transaction has ended.
  std::vector<std::int64_t> persons;
  {
    BRELVO_TRY(db::Transaction tx, wrap(db::Transaction::begin(c)));
    // A failure here returns before the commit, so the earlier shots stay in place.
    BRELVO_TRY(persons, wrap(write_shots(c, video_id, shots, keyframes)));
    BRELVO_CHECK(wrap(tx.commit()));
  }
  // Runs after the commit on the same connection. The first failure ends the loop and is returned
  // in its own words, without the persistence prefix. A result without a vector counts as success.
  for (std::int64_t person : persons) {
    BRELVO_TRY(std::optional<std::vector<float>> vector, face_embeddings::refresh_person_embedding(c, person));
    (void)vector;
  }
  return ReplacedVideoShots{shots.size(), keyframes.size()};
}

Result<std::vector<ShotKeyframeThumbnails>> list_video_shot_thumbnails(const db::Pool& pool, std::int64_t video_id) {
  if (video_id < 1) return wrapped(kInvalidVideoId);
  BRELVO_TRY(db::PooledConnection c, wrap(pool.acquire()));
  // The left join keeps shots that have no key frame; each comes as a single row with a NULL path.
  BRELVO_TRY(db::Statement stmt, wrap(c->prepare("SELECT s.id, s.shot_index, k.thumbnail_path FROM shots s "
                                                 "LEFT JOIN keyframes k ON k.shot_id = s.id WHERE s.video_id = ?1 "
                                                 "ORDER BY s.shot_index, k.timestamp_ms, k.id")));
  BRELVO_CHECK(wrap(stmt.bind_all(video_id)));
  std::vector<ShotKeyframeThumbnails> out;
  BRELVO_CHECK(wrap(stmt.for_each([&](const db::Row& row) {
    const std::int64_t shot_id = row.i64(0);
    // Rows of one shot are adjacent because the order starts with shot_index, so comparing with
    // the last entry is enough. A shot with two key frames followed by one with none gives three
    // rows and two entries. The entry is added before the path is tested, so a shot with only
    // blank paths still appears.
    if (out.empty() || out.back().shot_id != shot_id) out.push_back({{}, shot_id, row.i64(1)});
    const std::string_view path = row.text_view(2);
    if (!text::trim(path).empty()) out.back().thumbnail_paths.emplace_back(path);
  })));
  return out;
}

Result<std::vector<KeyframeTime>> list_video_keyframe_times(const db::Pool& pool, std::int64_t video_id) {
  if (video_id < 1) return wrapped(kInvalidVideoId);
  BRELVO_TRY(db::PooledConnection c, wrap(pool.acquire()));
  // Sorted by shot before time, so timestamps are in order within a shot but need not be across
  // the whole list.
  BRELVO_TRY(db::Statement stmt, wrap(c->prepare("SELECT s.shot_index, k.pts, k.timestamp_ms FROM keyframes k "
                                                 "JOIN shots s ON s.id = k.shot_id WHERE k.video_id = ?1 "
                                                 "ORDER BY s.shot_index, k.timestamp_ms, k.id")));
  BRELVO_CHECK(wrap(stmt.bind_all(video_id)));
  std::vector<KeyframeTime> out;
  // The braces fill KeyframeTime by position, so the select list and the struct's fields must keep
  // the same order.
  BRELVO_CHECK(wrap(stmt.for_each([&](const db::Row& row) { out.push_back({row.i64(0), row.i64(1), row.i64(2)}); })));
  return out;
}

Result<std::map<std::int64_t, std::string>> list_middle_keyframe_thumbnails(const db::Pool& pool,
                                                                            std::int64_t video_id) {
  if (video_id < 1) return wrapped(kInvalidVideoId);
  BRELVO_TRY(db::PooledConnection c, wrap(pool.acquire()));
  BRELVO_TRY(db::Statement stmt, wrap(c->prepare("SELECT shot_id, thumbnail_path FROM keyframes "
                                                 "WHERE video_id = ?1 AND sample_position = ?2 "
                                                 "ORDER BY shot_id, timestamp_ms, id")));
  BRELVO_CHECK(wrap(stmt.bind_all(video_id, "middle")));
  std::map<std::int64_t, std::string> out;
  BRELVO_CHECK(wrap(stmt.for_each([&](const db::Row& row) {
    const std::string_view path = row.text_view(1);
    // try_emplace keeps the first path of a shot, which is the earliest because rows are sorted by
    // time. A blank path is passed over without taking the place, so a later one can still fill
    // it.
    if (!text::trim(path).empty()) out.try_emplace(row.i64(0), path);
  })));
  return out;
}

Status update_shot_visual_fields(const db::Pool& pool, std::int64_t video_id, const ShotVisualUpdate& u) {
  if (video_id < 1 || u.shot_id < 1) return wrapped("video_id and shot_id must be greater than zero");
  BRELVO_TRY(db::PooledConnection c, wrap(pool.acquire()));
  // All seven columns are overwritten, so an empty string in the update replaces earlier text.
  // Other columns of the row, such as people_count and primary_emotion, are left alone.
  BRELVO_TRY(std::int64_t changed,
             wrap(c->execute("UPDATE shots SET summary = ?1, scene_primary = ?2, primary_action = ?3, shot_size = ?4, "
                             "ocr_text = ?5, schema_version = ?6, visual_model = ?7 WHERE id = ?8 AND video_id = ?9",
                             u.summary, u.scene_primary, u.primary_action, u.shot_size, u.ocr_text, u.schema_version,
                             u.visual_model, u.shot_id, video_id)));
  // SQLite counts rows matched by the WHERE clause even if their values stay the same, so
  // repeating an update still gives 1. Zero means that no shot has this id within this video.
  if (changed != 1) return wrapped(fmt::format("shot {} does not belong to video {}", u.shot_id, video_id));
  return ok_status();
}

Result<std::vector<VideoShotSummaryRecord>> list_video_shots(const std::filesystem::path& path, std::int64_t video_id) {
  if (video_id < 1) return wrapped(kInvalidVideoId);
  BRELVO_TRY(db::Pool pool, open_shot_database(path));
  // Declared outside the block so that the statement and the connection are released before the
  // pool is closed, while the rows live on.
  std::vector<VideoShotSummaryRecord> out;
  {
    BRELVO_TRY(db::PooledConnection c, wrap(pool.acquire()));
    BRELVO_TRY(db::Statement stmt,
               wrap(c->prepare(fmt::format("SELECT {} FROM shots s WHERE s.video_id = ?1 ORDER BY s.shot_index",
                                           kSummaryColumns))));
    BRELVO_CHECK(wrap(stmt.bind_all(video_id)));
    BRELVO_TRY(out, collect_summaries(stmt));
  }
  pool.close();
  return out;
}

Result<ShotSearchResult> search_video_shots(const std::filesystem::path& path, std::int64_t video_id,
                                            std::span<const float> query, const VectorModel& model,
                                            std::size_t limit, float max_distance) {
  if (video_id < 1) return wrapped(kInvalidVideoId);
  // A narrower query is refused, not widened: the caller applies zero_extended first, as for the
  // stored vectors.
  if (query.size() != kKeyframeEmbeddingDimension || !finite_values(query)) {
    return wrapped(fmt::format("invalid query embedding dimensions={}", query.size()));
  }
  if (limit == 0) return wrapped("search limit must be greater than zero");
  // Cosine distance is one minus the cosine, from 0 for the same direction to 2 for the opposite
  // one. NaN compares false with both bounds, so it needs the isfinite test.
  if (!std::isfinite(max_distance) || max_distance < 0.0f || max_distance > 2.0f) {
    return wrapped("maximum cosine distance must be between zero and two");
  }

  BRELVO_TRY(db::Pool pool, open_shot_database(path));
  // The query is bound as JSON text, the same form in which write_shots inserts the stored
  // vectors.
  BRELVO_TRY(std::string query_json, wrap(vec_db::vector_to_json(query)));
  const auto dimension = static_cast<std::int64_t>(model.dimension);
  ShotSearchResult out;
  {
    BRELVO_TRY(db::PooledConnection c, wrap(pool.acquire()));
    // The key frames of one video are few: a scan of them with the query
    // bound once beats a nearest-neighbour query over every video's frames.
    BRELVO_TRY(db::Statement stmt,
               wrap(c->prepare(fmt::format(
                   "WITH best AS (SELECT k.shot_id AS shot_id, MIN(vec_distance_cosine(e.embedding, ?2)) AS distance "
                   "FROM keyframes k CROSS JOIN keyframe_embeddings e ON e.rowid = k.id WHERE k.video_id = ?1 "
                   "AND k.embedding_model = ?5 AND k.embedding_dimension = ?6 GROUP BY k.shot_id) "
                   "SELECT {} FROM best b JOIN shots s ON s.id = b.shot_id "
                   "WHERE s.video_id = ?1 AND b.distance <= ?3 ORDER BY b.distance, s.shot_index LIMIT ?4",
                   kSummaryColumns))));
    // Values are bound in the order ?1 to ?6. With a maximum of 0.6, a shot whose key frames lie
    // at 0.3 and 0.7 is kept at 0.3, while one whose nearest lies at 0.65 is dropped. In SQLite,
    // CROSS JOIN fixes keyframes as the outer table, so each vector is fetched by rowid.
    BRELVO_CHECK(
        wrap(stmt.bind_all(video_id, query_json, static_cast<double>(max_distance), limit, model.name, dimension)));
    BRELVO_TRY(out.shots, collect_summaries(stmt));
    // Only an empty result needs explaining: either nothing was near enough, or the vectors belong
    // to another model.
    if (out.shots.empty()) {
      // Each key frame's vector is looked up by its row id, which vec0
      // answers without a scan.
      vec_db::ModelCounts counts;
      // IS treats NULL as an ordinary value. With =, a key frame naming no model would make the
      // NOT yield NULL and drop out of the count. EXISTS leaves out key frames that have no
      // vector.
      BRELVO_TRY(counts.others,
                 wrap(c->query_one<std::int64_t>(
                     "SELECT COUNT(*) FROM keyframes k WHERE k.video_id = ?1 "
                     "AND NOT (k.embedding_model IS ?2 AND k.embedding_dimension IS ?3) "
                     "AND EXISTS (SELECT 1 FROM keyframe_embeddings e WHERE e.rowid = k.id)",
                     video_id, model.name, dimension)));
      // No EXISTS is needed here, because write_shots records the caller's model only together
      // with a vector.
      BRELVO_TRY(counts.own,
                 wrap(c->query_one<std::int64_t>(
                     "SELECT COUNT(*) FROM keyframes k WHERE k.video_id = ?1 "
                     "AND k.embedding_model IS ?2 AND k.embedding_dimension IS ?3",
                     video_id, model.name, dimension)));
      // With 12 vectors of other models and none of the query's this is true; with 3 of its own it
      // is false, and the shots were simply too far away.
      out.other_model = counts.only_other_models();
    }
  }
  pool.close();
  return out;
}

Result<std::int64_t> set_shots_highlighted(const std::filesystem::path& path, std::int64_t video_id,
                                           std::span<const std::int64_t> shot_ids, bool highlighted) {
  if (video_id < 1) return err(locales::message("video_shots.error.invalid_video_id"));
  // Drops duplicates and sorts: {7, 5, 5} becomes {5, 7}, which means two updates and a return
  // value of 2.
  const std::set<std::int64_t> ids(shot_ids.begin(), shot_ids.end());
  // The set is ordered, so testing its smallest id covers the rest.
  if (!ids.empty() && *ids.begin() < 1) return err(locales::message("video_shots.error.invalid_shot_id"));
  // Comes after the video id check, so an empty list with a bad video id still fails.
  if (ids.empty()) return std::int64_t{0};

  BRELVO_TRY(db::Pool pool, open_shot_database(path));
  {
    BRELVO_TRY(db::PooledConnection c, wrap(pool.acquire()));
    // One transaction spans all ids, so an early return in the loop leaves no shot changed.
    BRELVO_TRY(db::Transaction tx, wrap(db::Transaction::begin(*c)));
    BRELVO_TRY(db::Statement stmt,
               wrap(c->prepare("UPDATE shots SET is_highlighted = ?1 WHERE id = ?2 AND video_id = ?3")));
    for (std::int64_t id : ids) {
      stmt.reset();
      BRELVO_CHECK(wrap(stmt.bind_all(highlighted ? 1 : 0, id, video_id)));
      BRELVO_TRY(std::int64_t changed, wrap(stmt.run()));
      // A shot that already has the requested flag still counts as changed in SQLite, so anything
      // but 1 means the id is not a shot of this video.
      if (changed != 1) {
        return err(
            locales::message_with_args("video_shots.error.shot_not_in_video",
                                       {{"shot_id", std::to_string(id)}, {"video_id", std::to_string(video_id)}}));
      }
    }
    BRELVO_CHECK(wrap(tx.commit()));
  }
  pool.close();
  // Counts the distinct ids handed in, including shots whose flag already had this value.
  return static_cast<std::int64_t>(ids.size());
}

}  // namespace brelvo::models::video_shots
