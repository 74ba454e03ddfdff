// The clustering rule of a video's faces: unit-length embeddings joined by
// cosine distance across frames (never two faces of one frame), by a
// union-find over the edges in ascending distance; a cluster needs three
// members. Error texts are the catalogue's ("face_cluster.error.").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace brelvo::face_cluster {

inline constexpr std::size_t kMinClusterMembers = 3;

// One id per embedding (none for a face of a cluster that is too small);
// `groups[i]` is the frame of embedding i.
Result<std::vector<std::optional<std::uint32_t>>> cluster_embeddings(std::span<const std::vector<float>> embeddings,
                                                                     std::span<const std::size_t> groups,
                                                                     float distance_threshold);

// The root of `i` with full path compression.
std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i);

}  // namespace brelvo::face_cluster
