/*
 * Validates the faces of a video, stores them with their clusters and vectors, and assigns
 * clusters to persons. A write goes through three tables tied by the occurrence id:
 * face_occurrences, face_clusters and face_embeddings. Person vectors are derived from these rows,
 * so both writing calls note the persons concerned before they change anything, commit, and then
 * recompute those persons on the same connection. Inner helpers return bare error texts, and the
 * public database calls add the common wording once.
 */
#include "models/faces/face_occurrences.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>

#include "common/text.hpp"
#include "models/db/database.hpp"
#include "models/db/pool.hpp"
#include "models/db/sqlite.hpp"
#include "models/db/vec_db.hpp"

namespace brelvo::models::face_embeddings {

namespace {

Error wrapped(std::string_view inner) { return err(face_database_error(inner)); }

// Passes a success through and rewords a failure. Apply it only to bare texts: errors from
// ensure_face_embedding_dimension and refresh_all arrive finished, and wrapping them would repeat
// the wording.
template <class R>
R wrap(R r) {
  return map_error(std::move(r), [](const std::string& inner) { return face_database_error(inner); });
}

// Both ends are included; NaN and infinities fail. The ranges used below match the CHECK clauses
// of face_occurrences, so a bad face is refused before any SQL runs.
bool finite_in(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }
bool finite_size(double v) { return std::isfinite(v) && v > 0.0 && v <= 1.0; }

bool fields_valid(const FaceOccurrenceInput& f) {
  // An absent optional value passes; only a value that is given gets checked.
  if (f.shot_id && *f.shot_id < 1) return false;
  if (f.person_id && *f.person_id < 1) return false;
  if (f.face_quality && !finite_in(*f.face_quality, 0.0, 1.0)) return false;
  // Angles have no range here, so 400 degrees or -3 radians would both pass as finite numbers.
  for (const auto& angle : {f.yaw, f.pitch, f.roll}) {
    if (angle && !std::isfinite(*angle)) return false;
  }
  if (f.video_id < 1 || f.pts < 0 || f.timestamp_ms < 0) return false;
  if (!finite_in(f.bbox_x, 0.0, 1.0) || !finite_in(f.bbox_y, 0.0, 1.0)) return false;
  if (!finite_size(f.bbox_w) || !finite_size(f.bbox_h)) return false;
  // Each value can be in range while the box still leaves the frame. With x = 0.7, a width of
  // 0.3000005 gives 1.0000005 and passes as rounding, but a width of 0.31 gives 1.01 and fails.
  if (f.bbox_x + f.bbox_w > kBoxEdgeTolerance || f.bbox_y + f.bbox_h > kBoxEdgeTolerance) return false;
  return finite_in(f.detection_score, 0.0, 1.0);
}

// The distinct persons of a set of occurrences, in the order read.
Result<std::vector<std::int64_t>> read_persons(db::Connection& c, std::string_view sql, std::int64_t a,
                                               std::optional<std::int64_t> b = std::nullopt) {
  BRELVO_TRY(db::Statement stmt, c.prepare(sql));
  // The query must use ?2 exactly when `b` is given, since the number of bound values follows from
  // it.
  BRELVO_CHECK(b ? stmt.bind_all(a, *b) : stmt.bind_all(a));
  std::vector<std::int64_t> persons;
  BRELVO_CHECK(stmt.for_each([&](const db::Row& row) {
    // DISTINCT also yields a NULL row when some faces have no person; it is skipped, as there is
    // no vector to refresh for it.
    if (auto id = row.opt_i64(0)) persons.push_back(*id);
  }));
  return persons;
}

// vec0 answers a lookup by key cheaply but a join by scanning every vector,
// so the video's vectors are deleted one key at a time.
Status delete_face_vectors_of_video(db::Connection& c, std::int64_t video_id) {
  // The ids are collected first and the reading statement is closed at the end of the block,
  // before the deletes start.
  std::vector<std::int64_t> ids;
  {
    BRELVO_TRY(db::Statement stmt, c.prepare("SELECT id FROM face_occurrences WHERE video_id = ?1"));
    BRELVO_CHECK(stmt.bind_all(video_id));
    BRELVO_CHECK(stmt.for_each([&](const db::Row& row) { ids.push_back(row.i64(0)); }));
  }
  BRELVO_TRY(db::Statement del, c.prepare("DELETE FROM face_embeddings WHERE occurrence_id = ?1"));
  for (std::int64_t id : ids) {
    // SQLite refuses new bindings on a statement that has run until it is reset.
    del.reset();
    BRELVO_CHECK(del.bind_all(id));
    BRELVO_TRY(std::int64_t changed, del.run());
    (void)changed;
  }
  return ok_status();
}

// Stops at the first failure: persons already done keep their new vectors, and those after it keep
// their old ones.
Status refresh_all(db::Connection& c, std::span<const std::int64_t> persons) {
  for (std::int64_t person : persons) {
    BRELVO_TRY(std::optional<std::vector<float>> vector, refresh_person_embedding(c, person));
    (void)vector;
  }
  return ok_status();
}

// Both limits are included: 2147483647 converts, 2147483648 is an error rather than a wrapped
// number.
Result<std::int32_t> to_i32(std::int64_t v) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return err(fmt::format("value {} does not fit a 32-bit integer", v));
  }
  return static_cast<std::int32_t>(v);
}

// Writes the faces inside the caller's transaction; the text is bare.
Status write_faces(db::Connection& c, std::int64_t video_id, std::span<const VideoFaceOccurrenceInput> faces) {
  // Must come before the occurrences are deleted, because the vector keys are read from them. In
  // the other order the query would find no ids and the old vectors would stay behind.
  BRELVO_CHECK(delete_face_vectors_of_video(c, video_id));
  BRELVO_CHECK(c.execute("DELETE FROM face_clusters WHERE video_id = ?1", video_id));
  BRELVO_CHECK(c.execute("DELETE FROM face_occurrences WHERE video_id = ?1", video_id));

  // Maps shot index to row id for this video. The table's unique key on video and index means no
  // entry overwrites another.
  std::map<std::int64_t, std::int64_t> shot_ids;
  {
    BRELVO_TRY(db::Statement stmt, c.prepare("SELECT shot_index, id FROM shots WHERE video_id = ?1"));
    BRELVO_CHECK(stmt.bind_all(video_id));
    BRELVO_CHECK(stmt.for_each([&](const db::Row& row) { shot_ids[row.i64(0)] = row.i64(1); }));
  }

  BRELVO_TRY(db::Statement insert_face,
             c.prepare("INSERT INTO face_occurrences (video_id, shot_id, pts, timestamp_ms, bbox_x, bbox_y, bbox_w, "
                       "bbox_h, detection_score, thumbnail_path, embedding_model, embedding_dimension) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
  BRELVO_TRY(db::Statement insert_cluster,
             c.prepare("INSERT INTO face_clusters (occurrence_id, video_id, cluster_id) VALUES (?1, ?2, ?3)"));
  BRELVO_TRY(db::Statement insert_vector,
             c.prepare("INSERT INTO face_embeddings (occurrence_id, embedding) VALUES (?1, ?2)"));
  for (const VideoFaceOccurrenceInput& f : faces) {
    auto shot = shot_ids.find(f.shot_index);
    // The old faces are already deleted at this point, but the caller has not committed, so
    // returning an error here does not make the deletion permanent.
    if (shot == shot_ids.end()) {
      return err(fmt::format("shot {} does not belong to video {}", f.shot_index, video_id));
    }
    insert_face.reset();
    // person_id is not among the columns, so a new face starts without a person. An unknown model
    // is stored as NULL name and width, which keeps the face out of every person's centroid.
    BRELVO_CHECK(insert_face.bind_all(video_id, shot->second, f.pts, f.timestamp_ms, f.bbox_x, f.bbox_y, f.bbox_w,
                                      f.bbox_h, f.detection_score, f.thumbnail_path, vec_db::stored_name(f.model),
                                      vec_db::stored_dimension(f.model)));
    BRELVO_TRY(std::int64_t inserted, insert_face.run());
    (void)inserted;
    // Read straight after the face insert, since a later insert on this connection replaces the
    // value. The cluster row and the vector both use it as their key.
    const std::int64_t occurrence_id = c.last_insert_rowid();

    if (f.cluster_id) {
      insert_cluster.reset();
      BRELVO_CHECK(insert_cluster.bind_all(occurrence_id, video_id, *f.cluster_id));
      BRELVO_TRY(std::int64_t clustered, insert_cluster.run());
      (void)clustered;
    }

    // The vector is checked again and written at the length it was given; only person centroids
    // are normalized.
    BRELVO_TRY(std::string vector, vector_json(f.embedding));
    insert_vector.reset();
    BRELVO_CHECK(insert_vector.bind_all(occurrence_id, vector));
    BRELVO_TRY(std::int64_t stored, insert_vector.run());
    (void)stored;
  }
  return ok_status();
}

}  // namespace

Status validate_occurrence(const FaceOccurrenceInput& face) {
  if (!fields_valid(face)) return err("invalid face occurrence fields");
  return validate_vector(face.embedding);
}

Status validate_video_occurrence(const VideoFaceOccurrenceInput& face) {
  FaceOccurrenceInput general;
  // The real shot id is not known until the shot index is looked up, and the video id is checked
  // by the replacement itself. The value 1 lets both pass the general rules; person, quality and
  // angles stay absent and pass too.
  general.shot_id = 1;
  general.video_id = 1;
  general.embedding = face.embedding;
  general.pts = face.pts;
  general.timestamp_ms = face.timestamp_ms;
  general.bbox_x = face.bbox_x;
  general.bbox_y = face.bbox_y;
  general.bbox_w = face.bbox_w;
  general.bbox_h = face.bbox_h;
  general.detection_score = face.detection_score;
  BRELVO_CHECK(validate_occurrence(general));
  // Shot and cluster numbers start at 0, unlike row ids, which start at 1.
  if (face.shot_index < 0 || (face.cluster_id && *face.cluster_id < 0) || text::trim(face.thumbnail_path).empty()) {
    return err("invalid video face occurrence fields");
  }
  return ok_status();
}

Result<db::Pool> open_face_database(const std::filesystem::path& path) {
  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  db::PoolOptions options = db::single_connection_pool_options();
  // The schema step has made the file; a missing one is an error here.
  options.connect.mode = db::OpenMode::ReadWrite;
  options.connect.foreign_keys = true;
  return wrap(db::Pool::open(path, options));
}

Result<std::size_t> replace_video_face_occurrences(const db::Pool& pool, std::int64_t video_id,
                                                   std::span<const VideoFaceOccurrenceInput> faces) {
  if (video_id < 1) return wrapped("video_id must be greater than zero");
  // All faces are checked before a connection is taken, so one bad face leaves the stored ones
  // untouched.
  for (const VideoFaceOccurrenceInput& f : faces) {
    if (Status s = validate_video_occurrence(f); !s) return wrapped(s.error());
  }

  BRELVO_TRY(db::PooledConnection conn, wrap(pool.acquire()));
  db::Connection& c = *conn;
  // An empty list is valid: it removes the video's faces and returns 0, and with no vector to
  // measure the dimension is left alone.
  if (!faces.empty()) {
    const std::size_t dimension = faces.front().embedding.size();
    // Runs before the transaction below because it may open one to rebuild the vector tables. The
    // video's old faces still count as dependants here, so a new vector length is refused even if
    // this call would replace every stored face.
    BRELVO_CHECK(ensure_face_embedding_dimension(c, dimension));
    for (const VideoFaceOccurrenceInput& f : faces) {
      if (f.embedding.size() != dimension) return wrapped("face embeddings use mixed dimensions");
    }
  }

  std::vector<std::int64_t> persons;
  {
    BRELVO_TRY(db::Transaction tx, wrap(db::Transaction::begin(c)));
    // Must be read before write_faces deletes the rows that name these persons. If person 7 has
    // faces in videos 1 and 2 and video 1 is replaced, the refresh below rebuilds person 7 from
    // video 2 alone.
    BRELVO_TRY(persons,
               wrap(read_persons(c, "SELECT DISTINCT person_id FROM face_occurrences WHERE video_id = ?1", video_id)));
    BRELVO_CHECK(wrap(write_faces(c, video_id, faces)));
    BRELVO_CHECK(wrap(tx.commit()));
  }
  BRELVO_CHECK(refresh_all(c, persons));
  return faces.size();
}

Result<std::vector<WorkspaceFaceClusterRecord>> list_face_clusters(const std::filesystem::path& path) {
  BRELVO_TRY(db::Pool pool, open_face_database(path));
  std::vector<WorkspaceFaceClusterRecord> out;
  {
    BRELVO_TRY(db::PooledConnection c, wrap(pool.acquire()));
    // COUNT(fo.person_id) skips NULLs and COUNT(*) does not, so one unassigned face is enough to
    // leave the person empty. Persons 7, 7 give 7; 7, 7, NULL fail on 2 against 3; 7, 7, 8 fail
    // because the smallest and largest differ. MAX picks the thumbnail path that sorts last, which
    // keeps the choice the same between calls.
    BRELVO_TRY(db::Statement stmt,
               wrap(c->prepare("SELECT fc.video_id, fc.cluster_id, COALESCE(MAX(fo.thumbnail_path), ''), COUNT(*), "
                               "CASE WHEN COUNT(fo.person_id) = COUNT(*) AND MIN(fo.person_id) = MAX(fo.person_id) "
                               "THEN MIN(fo.person_id) END "
                               "FROM face_clusters fc JOIN face_occurrences fo ON fo.id = fc.occurrence_id "
                               "GROUP BY fc.video_id, fc.cluster_id ORDER BY fc.video_id DESC, fc.cluster_id ASC")));
    // The callback returns a Status, so a number too large for the record fails the whole listing
    // instead of dropping one cluster.
    BRELVO_CHECK(wrap(stmt.for_each([&](const db::Row& row) -> Status {
      WorkspaceFaceClusterRecord r;
      BRELVO_TRY(r.video_id, to_i32(row.i64(0)));
      BRELVO_TRY(r.cluster_id, to_i32(row.i64(1)));
      r.thumbnail_path = row.text(2);
      BRELVO_TRY(r.occurrence_count, to_i32(row.i64(3)));
      if (auto person = row.opt_i64(4)) {
        BRELVO_TRY(std::int32_t p, to_i32(*person));
        r.person_id = p;
      }
      out.push_back(std::move(r));
      return ok_status();
    })));
  }
  // The statement and the connection ended with the block above, so the pool is closed with
  // nothing still borrowed.
  pool.close();
  return out;
}

Result<std::int64_t> assign_face_cluster_person(const std::filesystem::path& path, std::int64_t video_id,
                                                std::int64_t cluster_id, std::optional<std::int64_t> person_id) {
  if (video_id < 1 || cluster_id < 0 || (person_id && *person_id < 1)) {
    return wrapped("invalid face cluster assignment");
  }
  BRELVO_TRY(db::Pool pool, open_face_database(path));
  std::int64_t changed = 0;
  {
    BRELVO_TRY(db::PooledConnection conn, wrap(pool.acquire()));
    db::Connection& c = *conn;
    std::vector<std::int64_t> previous;
    {
      BRELVO_TRY(db::Transaction tx, wrap(db::Transaction::begin(c)));
      // Read before the update overwrites them: these persons lose faces and need a new centroid.
      BRELVO_TRY(previous, wrap(read_persons(c,
                                             "SELECT DISTINCT fo.person_id FROM face_clusters fc "
                                             "JOIN face_occurrences fo ON fo.id = fc.occurrence_id "
                                             "WHERE fc.video_id = ?1 AND fc.cluster_id = ?2",
                                             video_id, cluster_id)));
      // An absent person binds NULL, which clears the assignment. SQLite counts matched rows even
      // when the value stays the same, so repeating an assignment still returns the number of
      // faces, and 0 means the cluster has none.
      BRELVO_TRY(changed, wrap(c.execute("UPDATE face_occurrences SET person_id = ?3 WHERE id IN "
                                         "(SELECT occurrence_id FROM face_clusters WHERE video_id = ?1 AND "
                                         "cluster_id = ?2)",
                                         video_id, cluster_id, person_id)));
      if (changed == 0) return wrapped(fmt::format("face cluster {}:{} was not found", video_id, cluster_id));
      BRELVO_CHECK(wrap(tx.commit()));
    }
    // The assignment is already committed, so a failure here is reported while the new person
    // stays on the faces.
    BRELVO_CHECK(refresh_all(c, previous));
    // The new person gains faces and is refreshed as well. If that person was also among the
    // previous ones the work is done twice with the same result, as it is computed from the stored
    // rows.
    if (person_id) BRELVO_CHECK(refresh_all(c, std::span<const std::int64_t>(&*person_id, 1)));
  }
  pool.close();
  return changed;
}

}  // namespace brelvo::models::face_embeddings
