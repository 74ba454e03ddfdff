#include "core/speakers/clustering.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "core/speakers/embedder.hpp"

namespace brelvo::speakers {
namespace {

std::span<const float> row(std::span<const float> buffer, std::size_t i, std::size_t dim) {
  return buffer.subspan(i * dim, dim);
}

std::vector<SpeakerCluster> singletons(std::span<const float> buffer, std::size_t count, std::size_t dim) {
  std::vector<SpeakerCluster> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back({{i}, normalized_embedding_row(buffer, i, dim)});
  return out;
}

std::vector<std::int32_t> agglomerate_to(std::span<const float> buffer, std::size_t count, std::size_t dim,
                                         std::size_t target) {
  auto clusters = singletons(buffer, count, dim);
  while (clusters.size() > target) {
    auto pair = find_most_similar_cluster_pair(clusters);
    if (!pair) break;
    merge_clusters(clusters, std::get<0>(*pair), std::get<1>(*pair), buffer, dim);
  }
  return cluster_labels(clusters, count);
}

std::vector<std::int32_t> fixed_count_labels(std::span<const float> buffer, std::size_t count, std::size_t dim,
                                             std::int32_t fixed) {
  std::size_t k = 1;
  if (fixed != 0) k = fixed < 0 ? count : std::min(static_cast<std::size_t>(fixed), count);
  if (k <= 1) return std::vector<std::int32_t>(count, 0);
  std::vector<std::vector<float>> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) rows.push_back(normalized_embedding_row(buffer, i, dim));
  std::vector<std::vector<float>> centroids{rows[0]};
  while (centroids.size() < k) {
    double best_d = -std::numeric_limits<double>::infinity();
    std::size_t best = 0;
    for (std::size_t i = 0; i < count; ++i) {
      float high = -std::numeric_limits<float>::infinity();
      for (const auto& c : centroids) high = std::max(high, cosine_similarity(rows[i], c));
      const double d = 1.0 - static_cast<double>(high);
      if (d > best_d) {
        best_d = d;
        best = i;
      }
    }
    centroids.push_back(rows[best]);
  }
  std::vector<std::int32_t> assign(count, 0);
  for (int iter = 0; iter < 30; ++iter) {
    bool changed = false;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t best = 0;
      float best_sim = -std::numeric_limits<float>::infinity();
      for (std::size_t c = 0; c < centroids.size(); ++c) {
        const float s = cosine_similarity(rows[i], centroids[c]);
        if (s > best_sim) {
          best_sim = s;
          best = c;
        }
      }
      if (assign[i] != static_cast<std::int32_t>(best)) {
        assign[i] = static_cast<std::int32_t>(best);
        changed = true;
      }
    }
    for (std::size_t c = 0; c < centroids.size(); ++c) {
      std::vector<float> sum(dim, 0.0f);
      std::size_t n = 0;
      for (std::size_t i = 0; i < count; ++i) {
        if (assign[i] != static_cast<std::int32_t>(c)) continue;
        for (std::size_t d = 0; d < dim; ++d) sum[d] += rows[i][d];
        ++n;
      }
      if (n == 0) continue;
      for (float& x : sum) x /= static_cast<float>(n);
      normalize(sum);
      centroids[c] = std::move(sum);
    }
    if (!changed) break;
  }
  return assign;
}

}  // namespace

std::vector<float> normalized_embedding_row(std::span<const float> buffer, std::size_t index, std::size_t dim) {
  auto r = row(buffer, index, dim);
  std::vector<float> out(r.begin(), r.end());
  normalize(out);
  return out;
}

std::optional<std::tuple<std::size_t, std::size_t, float>> find_most_similar_cluster_pair(
    const std::vector<SpeakerCluster>& clusters) {
  std::optional<std::tuple<std::size_t, std::size_t, float>> best;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    for (std::size_t j = i + 1; j < clusters.size(); ++j) {
      const float s = cosine_similarity(clusters[i].centroid, clusters[j].centroid);
      if (!best || s > std::get<2>(*best)) best = std::tuple{i, j, s};
    }
  }
  return best;
}

void merge_clusters(std::vector<SpeakerCluster>& clusters, std::size_t i, std::size_t j, std::span<const float> buffer,
                    std::size_t dim) {
  auto& a = clusters[i];
  a.members.insert(a.members.end(), clusters[j].members.begin(), clusters[j].members.end());
  std::sort(a.members.begin(), a.members.end());
  std::vector<float> mean(dim, 0.0f);
  for (std::size_t m : a.members) {
    auto r = row(buffer, m, dim);
    for (std::size_t d = 0; d < dim; ++d) mean[d] += r[d];
  }
  for (float& x : mean) x /= static_cast<float>(a.members.size());
  normalize(mean);
  a.centroid = std::move(mean);
  clusters.erase(clusters.begin() + static_cast<std::ptrdiff_t>(j));
}

std::vector<std::int32_t> cluster_labels(const std::vector<SpeakerCluster>& clusters, std::size_t count) {
  std::vector<const SpeakerCluster*> order;
  for (const auto& c : clusters) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(), [](const SpeakerCluster* x, const SpeakerCluster* y) {
    const auto mx = x->members.empty() ? std::numeric_limits<std::size_t>::max() : x->members.front();
    const auto my = y->members.empty() ? std::numeric_limits<std::size_t>::max() : y->members.front();
    return mx < my;
  });
  std::vector<std::int32_t> labels(count, 0);
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    for (std::size_t m : order[pos]->members) {
      if (m < count) labels[m] = static_cast<std::int32_t>(pos);
    }
  }
  return labels;
}

Result<std::vector<std::int32_t>> cluster_embeddings(std::span<const float> buffer, std::size_t count, std::size_t dim,
                                                     std::int32_t max_speakers, bool fixed_count_mode,
                                                     std::int32_t fixed_count, float threshold) {
  if (count == 0) return std::vector<std::int32_t>{};
  if (count == 1) return std::vector<std::int32_t>{0};
  if (dim == 0 || buffer.size() != count * dim) return err(std::string(kInvalidEmbeddingBuffer));
  if (fixed_count_mode) return fixed_count_labels(buffer, count, dim, fixed_count);

  std::size_t target = 0;
  if (count == 2) {
    target = cosine_similarity(row(buffer, 0, dim), row(buffer, 1, dim)) >= threshold ? 1 : 2;
    return agglomerate_to(buffer, count, dim, target);
  }
  const std::size_t cap = std::min(max_speakers > 0 ? static_cast<std::size_t>(max_speakers) : std::size_t{8}, count);
  float sum = 0.0f;
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = i + 1; j < count; ++j) {
      sum += cosine_similarity(row(buffer, i, dim), row(buffer, j, dim));
      ++pairs;
    }
  }
  const float mean = sum / static_cast<float>(pairs);
  if (mean >= threshold + 0.18f) return agglomerate_to(buffer, count, dim, 1);

  // Merge history: clusters remaining after each merge, and its similarity.
  std::vector<std::pair<std::size_t, float>> history;
  {
    auto clusters = singletons(buffer, count, dim);
    while (clusters.size() > 1) {
      auto pair = find_most_similar_cluster_pair(clusters);
      if (!pair) break;
      merge_clusters(clusters, std::get<0>(*pair), std::get<1>(*pair), buffer, dim);
      history.emplace_back(clusters.size(), std::get<2>(*pair));
    }
  }
  const float min_gap = count <= 19 ? 0.05f : 0.035f;
  std::optional<std::pair<std::size_t, float>> best;  // (m, score)
  for (std::size_t e = 0; e + 1 < history.size(); ++e) {
    const std::size_t m = history[e].first;
    if (m < 2 || m > cap) continue;
    const float gap = history[e].second - history[e + 1].second;
    if (gap < min_gap) continue;
    float score = gap - (m == 2 ? 0.025f : 0.0f) - 0.003f * static_cast<float>(m);
    if (!best) {
      best = std::pair{m, score};
    } else if (score > best->second + 0.01f) {
      best = std::pair{m, score};
    }
  }
  if (best) {
    target = std::min(best->first, count);
  } else {
    auto clusters = singletons(buffer, count, dim);
    while (clusters.size() > 1) {
      auto pair = find_most_similar_cluster_pair(clusters);
      if (!pair || std::get<2>(*pair) < threshold) break;
      merge_clusters(clusters, std::get<0>(*pair), std::get<1>(*pair), buffer, dim);
    }
    if (max_speakers > 0) {
      while (clusters.size() > static_cast<std::size_t>(max_speakers)) {
        auto pair = find_most_similar_cluster_pair(clusters);
        if (!pair) break;
        merge_clusters(clusters, std::get<0>(*pair), std::get<1>(*pair), buffer, dim);
      }
    }
    target = std::clamp<std::size_t>(clusters.size(), 1, cap);
  }
  return agglomerate_to(buffer, count, dim, target);
}

std::vector<std::optional<float>> cluster_embedding_confidences(std::span<const float> buffer,
                                                                std::span<const std::int32_t> labels, std::size_t dim) {
  const std::size_t n = labels.size();
  std::vector<std::optional<float>> out(n);
  if (n == 0 || dim == 0 || buffer.size() != n * dim) return out;
  std::map<std::int32_t, std::vector<float>> centroids;
  for (std::size_t i = 0; i < n; ++i) {
    auto& c = centroids[labels[i]];
    if (c.empty()) c.assign(dim, 0.0f);
    auto r = row(buffer, i, dim);
    for (std::size_t d = 0; d < dim; ++d) c[d] += r[d];
  }
  std::map<std::int32_t, std::size_t> counts;
  for (auto l : labels) ++counts[l];
  for (auto& [label, c] : centroids) {
    for (float& x : c) x /= static_cast<float>(counts[label]);
    normalize(c);
  }
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = std::clamp(cosine_similarity(row(buffer, i, dim), centroids[labels[i]]), 0.0f, 1.0f);
  }
  return out;
}

}  // namespace brelvo::speakers
