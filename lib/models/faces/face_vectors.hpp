// Face and person vectors of a workspace's vector database: the checks every
// face vector passes, the one-row configuration that fixes the dimension of
// the `face_embeddings` and `person_embeddings` tables, and the person
// vectors (the unit-length centroid of the face vectors assigned to a person;
// a person is a workspace speaker id).
//
// The dimension is fixed by the first faces written: while the database holds
// no face occurrence and no person vector, asking for another dimension
// rebuilds both vector tables; once either exists the request is refused with
// `face_db.error.dimension_mismatch_requires_reindex`.
//
// Error texts: the operations return `face_database_error` of their inner
// text, except the dimension mismatch, which comes back as its own catalogue
// text. The `validate_*` checks and `normalize` return the bare inner text so
// that callers can wrap it once.
//
// Each operation takes the caller's pool on the vector database and holds one
// of its connections for the call; the overloads on a Connection are for
// callers that already hold one (outside any open transaction). All calls
// block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace brelvo::db {
class Pool;
class Connection;
}  // namespace brelvo::db

namespace brelvo::models::face_embeddings {

inline constexpr std::size_t kMaxFaceEmbeddingDimension = 65536;
// The configuration always names the bundled face model, whatever produced
// the vectors.
inline constexpr std::string_view kFaceEmbeddingModelName = "auraface-v1-f16";

// "Face vector database operation failed: <inner>" in the current locale.
std::string face_database_error(std::string_view inner);

// 1 to 65536 values.
Status validate_dimension(std::size_t length);
// Length, then every value finite, then the sum of squares (in f32) above
// f32 epsilon.
Status validate_vector(std::span<const float> vector);
// The JSON array text bound into the vector columns (shortest f32 forms).
Result<std::string> vector_json(std::span<const float> vector);
// Divides by the Euclidean length; refuses an empty or (near) zero vector.
Status normalize(std::vector<float>& vector);

// Makes the vector tables hold `dimension` floats (see above).
Status ensure_face_embedding_dimension(const db::Pool& pool, std::size_t dimension);
Status ensure_face_embedding_dimension(db::Connection& conn, std::size_t dimension);

// Stores the vector as the person's, replacing the previous one.
Status upsert_person_embedding(const db::Pool& pool, std::int64_t person_id, std::span<const float> vector);
Status upsert_person_embedding(db::Connection& conn, std::int64_t person_id, std::span<const float> vector);

// Recomputes the person's vector from the face vectors of every occurrence
// assigned to the person that the model of the newest of them made (faces
// that record no model count for none) and stores it; with no such face left
// the person's vector is deleted and nothing is returned. A failure leaves the previous
// vector in place.
Result<std::optional<std::vector<float>>> refresh_person_embedding(const db::Pool& pool, std::int64_t person_id);
Result<std::optional<std::vector<float>>> refresh_person_embedding(db::Connection& conn, std::int64_t person_id);

}  // namespace brelvo::models::face_embeddings
