// The subtitle vectors of the open workspace held in memory: a copy of the
// `subtitle_embeddings` table of one vector database file (row id, media
// file partition, the 384 stored float32 values), read once and then kept
// in step with every write of this module's writers, so that a
// nearest-neighbour search is one scan of memory instead of vec0's query
// over the whole table. The file stays the store; it is read from vec0's
// own tables where their layout is the one known here (the live places of
// each chunk, a large table's chunks read by a few connections side by side
// in the one snapshot the first holds), else row by row through vec0. Each
// row keeps the model its vector records.
//
// A copy belongs to one file (its device and inode, whatever path names
// it): a path whose file was replaced since is read anew. Distances are sqlite-vec's cosine distance
// (1 - cosine similarity), summed in the same order and so the same to the
// bit; ties go to the smaller row id.
// Searches share the copy; a write waits for them. All calls block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "models/subtitle_embeddings/subtitle_embeddings.hpp"

namespace brelvo::models::subtitle_embeddings {

// Which rows a scan may return (row id, media file partition); a large
// table's scan calls it from several threads at once.
using RowFilter = std::function<bool(std::int64_t segment_id, std::int64_t media_file_id)>;

struct NearestInMemory {
  std::vector<SubtitleEmbeddingHit> hits;
  // The rows the filter let through, of the query's model and of others.
  vec_db::ModelCounts models;
};

// The `k` stored vectors of `database` nearest to `query`, a vector of
// `model`, among the vectors of that model the filter lets through (all
// without one), nearest first; read into memory on first use. A table of
// tens of thousands of rows is scanned by up to eight threads, each over its
// own run of rows.
Result<NearestInMemory> nearest_in_memory(const std::filesystem::path& database, std::span<const float> query,
                                          const vec_db::VectorModel& model, std::size_t k,
                                          const RowFilter& keep = {});

// Reads the file's vectors into memory now (the workspace opens).
Status load_vectors_into_memory(const std::filesystem::path& database);
// The rows in memory for `database` (0 when none is held), for checks.
std::size_t vectors_in_memory(const std::filesystem::path& database);
// The rows of the copy of `database` (read now when none is held), by row
// id, with their partition and model, for checks.
Result<std::vector<SubtitleEmbeddingRow>> rows_in_memory(const std::filesystem::path& database);
// Drops every copy (the workspace closed).
void release_vectors_in_memory();

// What the writers call after their transaction committed.
void remember_written(const std::filesystem::path& database, std::span<const SubtitleEmbeddingRow> rows);
void remember_deleted(const std::filesystem::path& database, std::span<const std::int64_t> segment_ids);

}  // namespace brelvo::models::subtitle_embeddings
