/*
 * Groups embeddings by joining the closest pairs first, while no cluster may hold two members of
 * the same group. The input is checked and scaled to unit length, pairs within the threshold
 * become edges sorted by distance, and a union-find merges along them. Clusters with at least
 * kMinClusterMembers members are then numbered from 0, and members of smaller ones get no id.
 */
#include "core/embed/face_cluster.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "common/json.hpp"
#include "locales/locales.hpp"

namespace brelvo::face_cluster {

namespace {

std::string cluster_error(std::string_view key, const locales::Args& args) {
  return locales::message_with_args(std::string("face_cluster.error.") + std::string(key), args);
}

struct Edge {
  std::size_t i, k;
  float distance;
};

}  // namespace

// Compresses the path as the recursion returns: every node passed on the way is pointed straight
// at the root, which is the node that is its own parent.
std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
  if (parent[i] == i) return i;
  parent[i] = find_root(parent, parent[i]);
  return parent[i];
}

Result<std::vector<std::optional<std::uint32_t>>> cluster_embeddings(std::span<const std::vector<float>> embeddings,
                                                                     std::span<const std::size_t> groups,
                                                                     float threshold) {
  // Distances here are 1 minus a cosine, so they lie between 0 and 2.
  if (!std::isfinite(threshold) || threshold < 0.0f || threshold > 2.0f) {
    return err(cluster_error("invalid_distance_threshold", {{"value", json::format_f32(threshold)}}));
  }
  if (embeddings.size() != groups.size()) {
    return err(cluster_error("invalid_group_count", {{"embeddings", std::to_string(embeddings.size())},
                                                    {"groups", std::to_string(groups.size())}}));
  }
  const std::size_t n = embeddings.size();
  std::vector<std::optional<std::uint32_t>> ids(n);
  if (n == 0) return ids;

  std::vector<std::vector<float>> unit(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = embeddings[i];
    const std::string index = std::to_string(i);
    if (e.empty()) return err(cluster_error("empty_embedding", {{"index", index}}));
    if (e.size() != embeddings[0].size()) {
      return err(cluster_error("mixed_dimensions", {{"index", index},
                                                   {"actual", std::to_string(e.size())},
                                                   {"expected", std::to_string(embeddings[0].size())}}));
    }
    float sum = 0;
    for (float v : e) {
      if (!std::isfinite(v)) return err(cluster_error("non_finite_embedding", {{"index", index}}));
      sum += v * v;
    }
    const float norm = std::sqrt(sum);
    // Finite values can still overflow the sum to infinity, and a tiny norm cannot be divided by;
    // both are refused with the same error.
    if (!std::isfinite(norm) || norm <= std::numeric_limits<float>::epsilon()) {
      return err(cluster_error("zero_embedding", {{"index", index}}));
    }
    unit[i].resize(e.size());
    for (std::size_t d = 0; d < e.size(); ++d) unit[i][d] = e[d] / norm;
  }

  std::vector<Edge> edges;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = i + 1; k < n; ++k) {
      if (groups[i] == groups[k]) continue;
      float dot = 0;
      for (std::size_t d = 0; d < unit[i].size(); ++d) dot += unit[i][d] * unit[k][d];
      // Rounding can carry the dot product slightly past 1; without the clamp the distance would
      // turn negative. A dot of 0.75 gives 0.25.
      const float distance = 1.0f - std::clamp(dot, -1.0f, 1.0f);
      if (distance <= threshold) edges.push_back({i, k, distance});
    }
  }
  // Breaking ties by index makes the order total, so equal distances merge in the same order on
  // each run.
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    if (a.i != b.i) return a.i < b.i;
    return a.k < b.k;
  });

  std::vector<std::size_t> parent(n);
  std::vector<std::set<std::size_t>> frames(n);
  for (std::size_t i = 0; i < n; ++i) {
    parent[i] = i;
    frames[i].insert(groups[i]);
  }
  for (const Edge& e : edges) {
    std::size_t a = find_root(parent, e.i), b = find_root(parent, e.k);
    if (a == b) continue;
    // With groups 1, 2, 1 and edge 0-1 merged first, the cluster holds groups {1, 2}, so edge 1-2
    // is skipped because item 2 is also in group 1.
    const bool shared = std::any_of(frames[b].begin(), frames[b].end(), [&](std::size_t g) { return frames[a].count(g); });
    if (shared) continue;
    // The lower root wins, so a root is its cluster's smallest index and the ids follow the order
    // of first members.
    if (b < a) std::swap(a, b);
    parent[b] = a;
    frames[a].insert(frames[b].begin(), frames[b].end());
    frames[b].clear();
  }

  std::vector<std::size_t> roots(n);
  for (std::size_t i = 0; i < n; ++i) roots[i] = find_root(parent, i);
  // Roots 0, 0, 2, 0, 2 give distinct {0, 2}, labels 0, 0, 1, 0, 1 and member counts 3 and 2.
  std::vector<std::size_t> distinct(roots);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<std::size_t> members(distinct.size(), 0);
  std::vector<std::size_t> label(n);
  for (std::size_t i = 0; i < n; ++i) {
    label[i] = static_cast<std::size_t>(std::lower_bound(distinct.begin(), distinct.end(), roots[i]) - distinct.begin());
    ++members[label[i]];
  }
  std::vector<std::optional<std::uint32_t>> label_id(distinct.size());
  std::uint32_t next = 0;
  for (std::size_t l = 0; l < distinct.size(); ++l) {
    // A cluster that is too small uses up no number, so the ids have no gaps.
    if (members[l] >= kMinClusterMembers) label_id[l] = next++;
  }
  for (std::size_t i = 0; i < n; ++i) ids[i] = label_id[label[i]];
  return ids;
}

}  // namespace brelvo::face_cluster
