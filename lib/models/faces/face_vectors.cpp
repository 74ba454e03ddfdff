/*
 * Checks face vectors, keeps the width of the two face vector tables in step with
 * face_embedding_config, and derives one vector per person from that person's faces. A refresh
 * reads the stored vectors as JSON text, sums them, normalizes the sum and hands it to the upsert,
 * which checks the width again before writing. Functions that take a connection do the work, and
 * those that take a pool borrow one and forward to them. The upsert and the table rebuild open
 * their own transactions, so call them outside one.
 */
#include "models/faces/face_vectors.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/json.hpp"
#include "locales/locales.hpp"
#include "models/db/pool.hpp"
#include "models/db/sqlite.hpp"
#include "models/db/vec_db.hpp"

namespace brelvo::models::face_embeddings {

namespace {

// About 1.19e-7. validate_vector compares it with the sum of squares, normalize with the length
// itself.
constexpr float kZeroVectorLimit = std::numeric_limits<float>::epsilon();

Error vector_error(std::string_view inner) { return err(face_database_error(inner)); }

template <class R>
R vector_result(R r) {
  return map_error(std::move(r), [](const std::string& inner) { return face_database_error(inner); });
}

float sum_of_squares(std::span<const float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  return sum;
}

// Table names and the width cannot be bound as parameters, so they are formatted into the text;
// pass only fixed names. Without IF NOT EXISTS, an old table that was not dropped makes this fail
// rather than keep its old width.
std::string vector_table_sql(std::string_view table, std::string_view key, std::size_t dimension) {
  return fmt::format("CREATE VIRTUAL TABLE {} USING vec0({} INTEGER PRIMARY KEY, embedding float[{}])", table, key,
                     dimension);
}

// A vec0 column has a fixed width, so a new one means new tables. Everything in both tables is
// lost: the caller must first make sure that nothing depends on them.
Status rebuild_vector_tables(db::Connection& c, std::size_t dimension) {
  BRELVO_TRY(db::Transaction tx, vector_result(db::Transaction::begin(c)));
  BRELVO_CHECK(
      vector_result(c.execute_script("DROP TABLE IF EXISTS face_embeddings; DROP TABLE IF EXISTS person_embeddings;")));
  BRELVO_CHECK(vector_result(c.execute_script(vector_table_sql("face_embeddings", "occurrence_id", dimension))));
  BRELVO_CHECK(vector_result(c.execute_script(vector_table_sql("person_embeddings", "person_id", dimension))));
  // Written in the same transaction as the tables, so the recorded dimension cannot differ from
  // the real width if a step fails. The table holds the single row with id 1, hence the update on
  // conflict.
  BRELVO_CHECK(vector_result(c.execute(
      "INSERT INTO face_embedding_config (id, model_name, dimension, updated_at) VALUES (1, ?1, ?2, unixepoch()) "
      "ON CONFLICT(id) DO UPDATE SET model_name = excluded.model_name, dimension = excluded.dimension, "
      "updated_at = excluded.updated_at",
      kFaceEmbeddingModelName, dimension)));
  return vector_result(tx.commit());
}

}  // namespace

std::string face_database_error(std::string_view inner) {
  return locales::message_with_args("face_db.error.operation_failed", {{"error", std::string(inner)}});
}

Status validate_dimension(std::size_t length) {
  if (length < 1 || length > kMaxFaceEmbeddingDimension) {
    return err(fmt::format("invalid face embedding dimension: {}", length));
  }
  return ok_status();
}

Status validate_vector(std::span<const float> vector) {
  BRELVO_CHECK(validate_dimension(vector.size()));
  for (float x : vector) {
    if (!std::isfinite(x)) return err("face embedding contains non-finite values");
  }
  // A single value of 0.0003 squares to 9e-8 and is refused as zero; 0.001 squares to 1e-6 and
  // passes. The negated comparison would also refuse NaN.
  if (!(sum_of_squares(vector) > kZeroVectorLimit)) return err("face embedding cannot be a zero vector");
  return ok_status();
}

Result<std::string> vector_json(std::span<const float> vector) {
  BRELVO_CHECK(validate_vector(vector));
  return vec_db::vector_to_json(vector);
}

Status normalize(std::vector<float>& vector) {
  const float length = std::sqrt(sum_of_squares(vector));
  // Squares of large finite floats can overflow to infinity, and dividing by that would turn the
  // values into zeros, so an infinite length is refused along with an empty or near-zero vector.
  if (vector.empty() || !(length > kZeroVectorLimit) || !std::isfinite(length)) {
    return err("cannot normalize an empty face centroid");
  }
  for (float& x : vector) x /= length;
  return ok_status();
}

Status ensure_face_embedding_dimension(db::Connection& c, std::size_t dimension) {
  if (Status s = validate_dimension(dimension); !s) return vector_error(s.error());
  BRELVO_TRY(std::optional<std::int64_t> stored,
             vector_result(c.query_optional<std::int64_t>("SELECT dimension FROM face_embedding_config WHERE id = 1")));
  // A missing settings row does not count as a match and goes on to the checks below.
  if (stored && *stored == static_cast<std::int64_t>(dimension)) return ok_status();

  // Occurrences of all videos count, and so do person vectors. With 512 stored and 256 asked for,
  // a single face gives the mismatch error; with none, the tables are rebuilt as float[256].
  BRELVO_TRY(std::int64_t dependants,
             vector_result(c.query_one<std::int64_t>("SELECT (SELECT COUNT(*) FROM face_occurrences) + "
                                                     "(SELECT COUNT(*) FROM person_embeddings)")));
  if (dependants > 0) {
    return err(locales::message_with_args("face_db.error.dimension_mismatch_requires_reindex",
                                          {{"stored", stored ? std::to_string(*stored) : std::string("unknown")},
                                           {"actual", std::to_string(dimension)}}));
  }
  return rebuild_vector_tables(c, dimension);
}

// For callers that hold no connection. With a one-connection pool, code that already holds it must
// use the overload above, as there is no second one to acquire.
Status ensure_face_embedding_dimension(const db::Pool& pool, std::size_t dimension) {
  BRELVO_TRY(db::PooledConnection c, vector_result(pool.acquire()));
  return ensure_face_embedding_dimension(*c, dimension);
}

// Stores the vector at the length given; refresh_person_embedding normalizes before it calls this.
Status upsert_person_embedding(db::Connection& c, std::int64_t person_id, std::span<const float> vector) {
  if (person_id < 1) return vector_error("person_id must be greater than zero");
  if (Status s = validate_vector(vector); !s) return vector_error(s.error());
  BRELVO_CHECK(ensure_face_embedding_dimension(c, vector.size()));
  BRELVO_TRY(std::string text, vector_result(vec_db::vector_to_json(vector)));
  // vec0 refuses OR REPLACE: replace the row as a delete and an insert.
  BRELVO_TRY(db::Transaction tx, vector_result(db::Transaction::begin(c)));
  BRELVO_CHECK(vector_result(c.execute("DELETE FROM person_embeddings WHERE person_id = ?1", person_id)));
  BRELVO_CHECK(vector_result(
      c.execute("INSERT INTO person_embeddings (person_id, embedding) VALUES (?1, ?2)", person_id, text)));
  return vector_result(tx.commit());
}

Status upsert_person_embedding(const db::Pool& pool, std::int64_t person_id, std::span<const float> vector) {
  BRELVO_TRY(db::PooledConnection c, vector_result(pool.acquire()));
  return upsert_person_embedding(*c, person_id, vector);
}

Result<std::optional<std::vector<float>>> refresh_person_embedding(db::Connection& c, std::int64_t person_id) {
  if (person_id < 1) return vector_error("person_id must be greater than zero");

  // A centroid of two models' vectors lies in neither space: it is made of
  // the faces of the model that made the person's newest face, and faces of
  // an unknown model join none.
  std::vector<std::string> stored;
  {
    // The highest id marks the newest face. With faces 10 of model A, 12 of model B and 15 of no
    // model, B is chosen and only its faces are read. In SQLite a CROSS JOIN keeps the table order
    // as written, so each face looks up its vector by key instead of vec0 being scanned.
    BRELVO_TRY(
        db::Statement stmt,
        vector_result(c.prepare(
            "WITH newest AS (SELECT embedding_model AS model, embedding_dimension AS dimension FROM face_occurrences "
            "WHERE person_id = ?1 AND embedding_model IS NOT NULL AND embedding_dimension IS NOT NULL "
            "ORDER BY id DESC LIMIT 1) "
            "SELECT vec_to_json(fe.embedding) FROM face_occurrences fo JOIN newest n "
            "ON fo.embedding_model = n.model AND fo.embedding_dimension = n.dimension "
            "CROSS JOIN face_embeddings fe ON fe.occurrence_id = fo.id WHERE fo.person_id = ?1")));
    BRELVO_CHECK(vector_result(stmt.bind_all(person_id)));
    BRELVO_CHECK(vector_result(stmt.for_each([&](const db::Row& row) { stored.push_back(row.text(0)); })));
  }

  // With no usable face left, the person's old vector is removed so that it cannot go on matching;
  // the empty result tells the caller so.
  if (stored.empty()) {
    BRELVO_CHECK(vector_result(c.execute("DELETE FROM person_embeddings WHERE person_id = ?1", person_id)));
    return std::optional<std::vector<float>>{};
  }

  std::vector<float> sum;
  for (const std::string& text : stored) {
    BRELVO_TRY(std::vector<float> v, vector_result(json::read_record<std::vector<float>>(text)));
    if (Status s = validate_vector(v); !s) return vector_error(s.error());
    if (sum.empty()) {
      sum.assign(v.size(), 0.0f);
    } else if (v.size() != sum.size()) {
      return vector_error("stored face embeddings contain mixed dimensions");
    }
    // The sum is not divided by the number of faces, since normalizing gives the same direction
    // either way: (3, 0) and (0, 4) add up to (3, 4), of length 5, and become (0.6, 0.8).
    for (std::size_t i = 0; i < v.size(); ++i) sum[i] += v[i];
  }
  // Opposite vectors can cancel out, as (1, 0) and (-1, 0) do. That is an error, and the person's
  // stored vector stays as it was.
  if (Status s = normalize(sum); !s) return vector_error(s.error());
  BRELVO_CHECK(upsert_person_embedding(c, person_id, sum));
  return std::optional<std::vector<float>>(std::move(sum));
}

Result<std::optional<std::vector<float>>> refresh_person_embedding(const db::Pool& pool, std::int64_t person_id) {
  BRELVO_TRY(db::PooledConnection c, vector_result(pool.acquire()));
  return refresh_person_embedding(*c, person_id);
}

}  // namespace brelvo::models::face_embeddings
