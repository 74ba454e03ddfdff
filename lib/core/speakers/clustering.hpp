// Clustering of clause embeddings into speakers. With an automatic count a
// greedy centroid-linkage agglomeration reads the number of speakers off the
// gaps of its merge history (with a threshold fallback); with a fixed count
// a farthest-point-seeded k-means runs. Labels follow the order in which
// speakers first occur. Pure functions over a flat row-major buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "common/result.hpp"

namespace brelvo::speakers {

struct SpeakerCluster {
  std::vector<std::size_t> members;  // ascending
  std::vector<float> centroid;       // unit length
};

inline constexpr const char* kInvalidEmbeddingBuffer = "Invalid speaker embedding buffer";

std::vector<float> normalized_embedding_row(std::span<const float> buffer, std::size_t index, std::size_t dim);
// (i, j, similarity), i < j; the first best pair wins ties.
std::optional<std::tuple<std::size_t, std::size_t, float>> find_most_similar_cluster_pair(
    const std::vector<SpeakerCluster>& clusters);
void merge_clusters(std::vector<SpeakerCluster>& clusters, std::size_t i, std::size_t j, std::span<const float> buffer,
                    std::size_t dim);
std::vector<std::int32_t> cluster_labels(const std::vector<SpeakerCluster>& clusters, std::size_t count);

// Labels per row, or "Invalid speaker embedding buffer".
Result<std::vector<std::int32_t>> cluster_embeddings(std::span<const float> buffer, std::size_t count, std::size_t dim,
                                                     std::int32_t max_speakers, bool fixed_count_mode,
                                                     std::int32_t fixed_count, float threshold);

// One confidence per row (cosine to its cluster's centroid, clamped to
// 0..1); all absent for an invalid buffer.
std::vector<std::optional<float>> cluster_embedding_confidences(std::span<const float> buffer,
                                                                std::span<const std::int32_t> labels, std::size_t dim);

}  // namespace brelvo::speakers
