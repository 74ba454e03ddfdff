// Subtitle vectors of a workspace: one 384-float text embedding per
// transcript segment in the `vec0` table `subtitle_embeddings` of the
// workspace's vector database, under the segment's `transcript_segments.id`
// as row id, in the partition of the segment's media file
// (`media_files.id`; 0 when not known). The two files share no foreign key;
// callers keep them in step.
//
// Each vector records the model that made it (`vec_db::VectorModel`) in
// `subtitle_embedding_models` under the same segment id, the model's name
// and width once in `vector_models`; a vector without that row (stored by an
// older version, or given no model) is of an unknown model, which no search
// of a known one ranks.
//
// Vectors are written as JSON array text (shortest float32 forms) and read
// back as the stored float32 values, so a load returns exactly what was
// written. Distances are
// sqlite-vec's cosine distance (1 - cosine similarity; smaller is nearer).
// A search is vec0's own nearest-neighbour query inside one file's
// partition, so its cost follows the file, not the workspace.
// Id lists are bound in chunks of at most 400 parameters per statement.
// Writers take the caller's pool and are one transaction each (all rows or
// none); search and load open a one-connection pool of their own on an
// existing file. All block; errors are plain texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/db/pool.hpp"
#include "models/db/vector_model.hpp"

namespace brelvo::models::subtitle_embeddings {

inline constexpr std::size_t kSubtitleEmbeddingDimension = 384;
// Bound ids per statement.
inline constexpr std::size_t kIdChunkSize = 400;

struct SubtitleEmbeddingRow {
  std::int64_t segment_id = 0;
  std::vector<float> embedding;
  // The partition written to; a load leaves it 0.
  std::int64_t media_file_id = 0;
  // The model that made the vector (a load gives the recorded one).
  vec_db::VectorModel model;
};

struct SubtitleEmbeddingHit {
  std::int64_t segment_id = 0;
  float distance = 0.0f;
};

// Every row has a segment id of at least 1 and exactly 384 finite values.
Status validate_rows(std::span<const SubtitleEmbeddingRow> rows);

// Writes (or replaces) each row's vector; returns the number of rows given.
Result<std::size_t> upsert_subtitle_embeddings(const db::Pool& pool, std::span<const SubtitleEmbeddingRow> rows);

// Removes the vectors of the ids; an id without one is no error.
Status delete_subtitle_embeddings(const db::Pool& pool, std::span<const std::int64_t> segment_ids);

struct SubtitleEmbeddingSearch {
  std::vector<SubtitleEmbeddingHit> hits;
  // Of the candidates' stored vectors, those of the query's model and those
  // of any other.
  vec_db::ModelCounts models;
};

// The `limit` candidates nearest to `query`, a vector of `model`, nearest
// first (ties in candidate order), looked for among the vectors of `model`
// of `media_file_id` and those of no known file; candidates without such a
// stored vector are left out. An empty candidate list returns at once
// without opening the file.
Result<SubtitleEmbeddingSearch> search_subtitle_embeddings(const std::filesystem::path& database,
                                                           std::span<const float> query,
                                                           const vec_db::VectorModel& model,
                                                           std::int64_t media_file_id,
                                                           std::span<const std::int64_t> candidates,
                                                           std::uint32_t limit);

// The stored rows of those ids (ids without a vector left out), in the order
// read.
Result<std::vector<SubtitleEmbeddingRow>> load_subtitle_embeddings(const std::filesystem::path& database,
                                                                   std::span<const std::int64_t> segment_ids);

// The display text of a failure, as the callers wrap it.
std::string database_error(std::string_view error);

}  // namespace brelvo::models::subtitle_embeddings
