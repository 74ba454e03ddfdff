/*
 * Writes, deletes, searches and loads the embedding vectors of transcript segments. Writes change
 * the vector table and the table that records each segment's model in one transaction, and after
 * the commit they pass the same change to the in-memory copy. Searches are answered from that
 * copy, while loading reads the stored vectors from the database file through a short-lived
 * read-only pool. Vectors are checked for length and finite values on the way in, as queries, and
 * when loaded.
 */
#include "models/subtitle_embeddings/subtitle_embeddings.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "common/json.hpp"

#include "models/db/vec_db.hpp"
#include "models/subtitle_embeddings/vector_memory.hpp"

namespace brelvo::models::subtitle_embeddings {

namespace {

bool is_valid_vector(std::span<const float> v) {
  if (v.size() != kSubtitleEmbeddingDimension) return false;
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// A key whose signed order is the IEEE total order of the floats.
std::int32_t total_order_key(float f) {
  // Positive floats already sort correctly by their bits as signed integers. Negative ones sort
  // backwards, so all their bits but the sign are flipped.
  const auto bits = std::bit_cast<std::int32_t>(f);
  // The arithmetic shift gives 0 for a positive value and all ones for a negative one; the
  // unsigned shift turns the latter into 0x7FFFFFFF. So 1.0 keeps 0x3F800000, -1.0 (0xBF800000)
  // becomes 0xC07FFFFF and -2.0 (0xC0000000) becomes 0xBFFFFFFF, which is lower, as it should be.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

db::PoolOptions existing_file_pool(db::OpenMode mode) {
  db::PoolOptions o;
  o.max_connections = 1;
  o.connect.mode = mode;
  return o;
}

// "?first,?first+1,..." for `count` ids.
std::string placeholders(std::size_t first, std::size_t count) {
  // placeholders(1, 3) gives "?1,?2,?3". The numbers must agree with the bind positions, which
  // start at 1 in SQLite.
  std::string s;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) s += ',';
    s += '?';
    s += std::to_string(first + i);
  }
  return s;
}

// Splits long id lists so that one statement does not need too many parameters: five ids with size
// 2 go out as 2, 2 and 1. The first failing chunk ends the run. The size must be above zero, or
// the loop would not advance.
template <class F>
Status for_each_chunk(std::span<const std::int64_t> ids, std::size_t size, F&& f) {
  for (std::size_t at = 0; at < ids.size(); at += size) {
    BRELVO_CHECK(f(ids.subspan(at, std::min(size, ids.size() - at))));
  }
  return ok_status();
}

// A vec0 float vector as stored: little-endian float32 values.
Result<std::vector<float>> floats_from_blob(const db::Blob& blob) {
  if (blob.size() % sizeof(float) != 0) return err("stored subtitle embedding is not a float32 vector");
  std::vector<float> out(blob.size() / sizeof(float));
  // Copies the bytes as they are, which relies on a little-endian host. The number of values is
  // not checked here; validate_rows does that for the caller.
  std::memcpy(out.data(), blob.data(), blob.size());
  return out;
}

// The id of `model` in `vector_models`, added when missing.
Result<std::int64_t> model_id(db::Connection& c, const vec_db::VectorModel& model) {
  const auto dimension = static_cast<std::int64_t>(model.dimension);
  // The insert and the select are separate because an insert that hits DO NOTHING returns no row,
  // so RETURNING could not supply the id of an existing model. The same name with another
  // dimension is another model.
  BRELVO_CHECK(c.execute("INSERT INTO vector_models (name, dimension) VALUES (?1, ?2) "
                         "ON CONFLICT (name, dimension) DO NOTHING",
                         model.name, dimension));
  return c.query_one<std::int64_t>("SELECT id FROM vector_models WHERE name = ?1 AND dimension = ?2", model.name,
                                   dimension);
}

}  // namespace

std::string database_error(std::string_view error) { return std::string(error); }

// Stops at the first bad row. Upsert calls it on the whole batch before taking a connection;
// loading calls it on one row at a time.
Status validate_rows(std::span<const SubtitleEmbeddingRow> rows) {
  for (const SubtitleEmbeddingRow& r : rows) {
    if (r.segment_id < 1) return err("transcript segment id must be greater than zero");
    if (!is_valid_vector(r.embedding)) {
      return err("subtitle embedding must contain " + std::to_string(kSubtitleEmbeddingDimension) + " finite values");
    }
  }
  return ok_status();
}

// When a segment id occurs twice in the batch, the later row replaces the earlier one, yet both
// count in the returned number.
Result<std::size_t> upsert_subtitle_embeddings(const db::Pool& pool, std::span<const SubtitleEmbeddingRow> rows) {
  BRELVO_CHECK(validate_rows(rows));
  BRELVO_TRY(db::PooledConnection conn, pool.acquire());
  BRELVO_TRY(db::Transaction tx, db::Transaction::begin(*conn));
  // vec0 has no OR REPLACE: a replacement is a delete and an insert.
  BRELVO_TRY(db::Statement remove, tx->prepare("DELETE FROM subtitle_embeddings WHERE rowid = ?1"));
  BRELVO_TRY(db::Statement insert, tx->prepare("INSERT INTO subtitle_embeddings (rowid, media_file_id, embedding) "
                                               "VALUES (?1, ?2, ?3)"));
  BRELVO_TRY(db::Statement forget, tx->prepare("DELETE FROM subtitle_embedding_models WHERE segment_id = ?1"));
  BRELVO_TRY(db::Statement record, tx->prepare("INSERT INTO subtitle_embedding_models (segment_id, model_id) "
                                               "VALUES (?1, ?2) ON CONFLICT (segment_id) DO UPDATE SET "
                                               "model_id = excluded.model_id"));
  // Caches ids so that model_id runs once per distinct model and not once per row.
  std::vector<std::pair<vec_db::VectorModel, std::int64_t>> ids;  // the few models of one write
  for (const SubtitleEmbeddingRow& r : rows) {
    remove.reset();
    BRELVO_CHECK(remove.bind_all(r.segment_id));
    BRELVO_CHECK(remove.run());
    BRELVO_TRY(std::string vector_json, vec_db::vector_to_json(r.embedding));
    insert.reset();
    BRELVO_CHECK(insert.bind_all(r.segment_id, r.media_file_id, vector_json));
    BRELVO_CHECK(insert.run());
    // A vector without a known model must also drop the old record, or the new vector would be
    // credited to the model of the one it replaced.
    if (!r.model.known()) {
      forget.reset();
      BRELVO_CHECK(forget.bind_all(r.segment_id));
      BRELVO_CHECK(forget.run());
      continue;
    }
    auto known = std::find_if(ids.begin(), ids.end(), [&](const auto& p) { return p.first == r.model; });
    if (known == ids.end()) {
      // Runs on the connection that holds the transaction, so a newly added model is committed
      // together with the rows that refer to it.
      BRELVO_TRY(std::int64_t id, model_id(*conn, r.model));
      // insert may move the vector's storage, so the iterator is taken anew from its result.
      known = ids.insert(ids.end(), {r.model, id});
    }
    record.reset();
    BRELVO_CHECK(record.bind_all(r.segment_id, known->second));
    BRELVO_CHECK(record.run());
  }
  BRELVO_CHECK(tx.commit());
  // Must follow the commit: told earlier, the in-memory copy could hold vectors that the database
  // never took.
  remember_written(pool.path(), rows);
  return rows.size();
}

// Removes the vector and its model record together. Ids that are not stored match no row and cause
// no error.
Status delete_subtitle_embeddings(const db::Pool& pool, std::span<const std::int64_t> segment_ids) {
  BRELVO_TRY(db::PooledConnection conn, pool.acquire());
  BRELVO_TRY(db::Transaction tx, db::Transaction::begin(*conn));
  BRELVO_TRY(db::Statement remove, tx->prepare("DELETE FROM subtitle_embeddings WHERE rowid = ?1"));
  BRELVO_TRY(db::Statement forget, tx->prepare("DELETE FROM subtitle_embedding_models WHERE segment_id = ?1"));
  for (std::int64_t id : segment_ids) {
    remove.reset();
    BRELVO_CHECK(remove.bind_all(id));
    BRELVO_CHECK(remove.run());
    forget.reset();
    BRELVO_CHECK(forget.bind_all(id));
    BRELVO_CHECK(forget.run());
  }
  BRELVO_CHECK(tx.commit());
  remember_deleted(pool.path(), segment_ids);
  return ok_status();
}

Result<SubtitleEmbeddingSearch> search_subtitle_embeddings(const std::filesystem::path& database,
                                                           std::span<const float> query,
                                                           const vec_db::VectorModel& model,
                                                           std::int64_t media_file_id,
                                                           std::span<const std::int64_t> candidates,
                                                           std::uint32_t limit) {
  // Checked before the empty-candidates shortcut, so a bad query is an error even when there is
  // nothing to search.
  if (!is_valid_vector(query) || limit < 1) return err("invalid subtitle embedding search request");
  SubtitleEmbeddingSearch out;
  if (candidates.empty()) return out;
  // The copy of the file's vectors in memory, among the candidates of the
  // file's partition (and of the one of vectors whose file is not known).
  std::unordered_map<std::int64_t, std::size_t> position;
  position.reserve(candidates.size());
  // emplace keeps the first position of a repeated id: candidates 7, 9, 7 give 7 the position 0
  // and 9 the position 1.
  for (std::size_t i = 0; i < candidates.size(); ++i) position.emplace(candidates[i], i);
  BRELVO_TRY(NearestInMemory near, nearest_in_memory(database, query, model, limit, [&](std::int64_t id,
                                                                                       std::int64_t media) {
               return (media == media_file_id || media == 0) && position.count(id) != 0;
             }));
  out.models = near.models;
  auto& hits = out.hits;
  hits = std::move(near.hits);
  // Nearest first; equal distances in candidate order.
  std::sort(hits.begin(), hits.end(), [&](const SubtitleEmbeddingHit& a, const SubtitleEmbeddingHit& b) {
    const std::int32_t ka = total_order_key(a.distance);
    const std::int32_t kb = total_order_key(b.distance);
    if (ka != kb) return ka < kb;
    return position.at(a.segment_id) < position.at(b.segment_id);
  });
  // unique removes neighbours only. Repeats of a segment at the same distance are neighbours,
  // because they tie on both sort keys. This comes before the cut to limit, so such repeats take
  // no places from other segments.
  hits.erase(std::unique(hits.begin(), hits.end(),
                         [](const SubtitleEmbeddingHit& a, const SubtitleEmbeddingHit& b) {
                           return a.segment_id == b.segment_id;
                         }),
             hits.end());
  if (hits.size() > limit) hits.resize(limit);
  return out;
}

// Rows come back chunk by chunk in the order the database yields them, not in the order of
// segment_ids, so match them by segment_id. Ids without a stored vector are left out silently, and
// media_file_id is not read.
Result<std::vector<SubtitleEmbeddingRow>> load_subtitle_embeddings(const std::filesystem::path& database,
                                                                   std::span<const std::int64_t> segment_ids) {
  std::vector<SubtitleEmbeddingRow> rows;
  if (segment_ids.empty()) return rows;
  // The extension has to be registered before the pool opens, since the connection reads a vec0
  // table.
  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  BRELVO_TRY(db::Pool pool, db::Pool::open(database, existing_file_pool(db::OpenMode::ReadOnly)));
  {
    BRELVO_TRY(db::PooledConnection conn, pool.acquire());
    BRELVO_CHECK(for_each_chunk(segment_ids, kIdChunkSize, [&](std::span<const std::int64_t> chunk) -> Status {
      // The stored float32 values themselves: vec_to_json prints six
      // fractional digits, which would hand back vectors other than those
      // stored.
      const std::string sql =
          "SELECT rowid, embedding FROM subtitle_embeddings WHERE rowid IN (" + placeholders(1, chunk.size()) + ")";
      BRELVO_TRY(db::Statement stmt, conn->prepare(sql));
      for (std::size_t i = 0; i < chunk.size(); ++i) BRELVO_CHECK(stmt.bind(static_cast<int>(i + 1), chunk[i]));
      // Marks where this chunk's rows begin, so the model pass below goes over these rows and not
      // those of earlier chunks.
      const std::size_t first = rows.size();
      BRELVO_CHECK(stmt.for_each([&](const db::Row& row) -> Status {
        SubtitleEmbeddingRow r;
        r.segment_id = row.i64(0);
        BRELVO_TRY(r.embedding, floats_from_blob(row.blob(1)));
        // One stored vector of the wrong length or with a non-finite value fails the whole load.
        BRELVO_CHECK(validate_rows(std::span<const SubtitleEmbeddingRow>(&r, 1)));
        rows.push_back(std::move(r));
        return ok_status();
      }));
      // The model each of them records.
      std::unordered_map<std::int64_t, vec_db::VectorModel> models;
      BRELVO_TRY(db::Statement named,
                 conn->prepare("SELECT m.segment_id, v.name, v.dimension FROM subtitle_embedding_models m "
                               "JOIN vector_models v ON v.id = m.model_id WHERE m.segment_id IN (" +
                               placeholders(1, chunk.size()) + ")"));
      for (std::size_t i = 0; i < chunk.size(); ++i) BRELVO_CHECK(named.bind(static_cast<int>(i + 1), chunk[i]));
      BRELVO_CHECK(named.for_each([&](const db::Row& row) {
        models[row.i64(0)] = vec_db::model_from_columns(row.text(1), row.i64(2));
      }));
      // A segment without a model record keeps the default model of a new row.
      for (std::size_t i = first; i < rows.size(); ++i) {
        if (auto it = models.find(rows[i].segment_id); it != models.end()) rows[i].model = it->second;
      }
      return ok_status();
    }));
  }
  pool.close();
  return rows;
}

}  // namespace brelvo::models::subtitle_embeddings
