/*
 * Bounds, orders and filters what a subtitle search found. ordered_neighbours sorts the vector
 * hits into the form join_subtitle_hits takes, and that function merges them with the word matches
 * under a size limit. For texts with or without rerank scores, ranked_order gives positions and
 * relevant_results gives keep flags, both indexed like the list they were handed. No state is
 * shared between calls. The sorts compare floats through total_order_key, because NaN stands for
 * an absent value and a plain < on NaN would break the strict ordering std::stable_sort requires.
 */
#include "core/embed/search_ranking.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/text.hpp"

namespace brelvo::search_ranking {
namespace {

namespace ss = models::subtitle_search;

// IEEE total order of 32-bit floats as a signed integer key.
std::int32_t total_order_key(float f) {
  std::int32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  // A negative float has its lower 31 bits flipped, so a larger magnitude gives a smaller key:
  // -0.0f becomes -1, just below the 0 of +0.0f. The positive quiet NaN of or_nan lands above
  // infinity.
  return bits < 0 ? static_cast<std::int32_t>(bits ^ std::numeric_limits<std::int32_t>::max()) : bits;
}

float or_nan(const std::optional<float>& f) { return f ? *f : std::numeric_limits<float>::quiet_NaN(); }

// Both sides folded as the word search folds them, so that every text the
// word search found counts as holding the query: full lower-casing would
// turn "İ" into two characters and keep "ς" apart from "σ".
bool contains_query(std::string_view text, const std::string& folded_query) {
  return text::fold_case(text).find(folded_query) != std::string::npos;
}

}  // namespace

std::vector<std::size_t> ranked_order(const std::vector<RankedText>& results, std::string_view query) {
  const std::string q = text::fold_case(query);
  std::vector<bool> contains(results.size());
  // Folding is done once per text here, not again in each comparison of the sort.
  for (std::size_t i = 0; i < results.size(); ++i) contains[i] = contains_query(results[i].text, q);
  std::vector<std::size_t> order(results.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (contains[a] != contains[b]) return static_cast<bool>(contains[a]);
    const std::int32_t sa = total_order_key(or_nan(results[a].rerank_score));
    const std::int32_t sb = total_order_key(or_nan(results[b].rerank_score));
    if (sa != sb) return sa > sb;
    // An absent distance has the largest key, so a hit found by its words alone comes after those
    // with a real distance. When no result has a score, the score keys tie and this line decides.
    return total_order_key(or_nan(results[a].vector_distance)) < total_order_key(or_nan(results[b].vector_distance));
  });
  return order;
}

std::vector<bool> relevant_results(const std::vector<RankedText>& results, std::string_view query) {
  std::vector<bool> keep(results.size(), true);
  if (std::none_of(results.begin(), results.end(), [](const auto& r) { return r.rerank_score.has_value(); })) {
    return keep;
  }
  const std::string q = text::fold_case(query);
  // front() exists here: for an empty list none_of is true and the function has already returned.
  float best = or_nan(results.front().rerank_score);
  for (const auto& r : results) {
    const float s = or_nan(r.rerank_score);
    if (total_order_key(s) > total_order_key(best)) best = s;
  }
  // With a best score of 2.0 the cutoff is 1.25. With -1.0 the margin alone would give -1.75, so
  // the floor of -1.5 applies.
  const float cutoff = std::max(best - kRelevanceMargin, kRelevanceFloor);
  for (std::size_t i = 0; i < results.size(); ++i) {
    keep[i] = contains_query(results[i].text, q) || or_nan(results[i].rerank_score) >= cutoff;
  }
  return keep;
}

std::vector<std::pair<std::int64_t, float>> ordered_neighbours(const std::vector<ss::SubtitleSearchCandidate>& candidates,
                                                               const std::vector<ss::NearestSegment>& neighbours) {
  std::unordered_map<std::int64_t, std::size_t> position;
  for (std::size_t i = 0; i < candidates.size(); ++i) position.emplace(candidates[i].segment_id, i);
  std::vector<std::pair<std::int64_t, float>> nearest;
  for (const auto& n : neighbours) {
    // This filter is also what lets position.at in the sort below find every id.
    if (position.count(n.segment_id) != 0) nearest.emplace_back(n.segment_id, n.distance);
  }
  std::stable_sort(nearest.begin(), nearest.end(), [&](const auto& a, const auto& b) {
    const std::int32_t ka = total_order_key(a.second);
    const std::int32_t kb = total_order_key(b.second);
    if (ka != kb) return ka < kb;
    return position.at(a.first) < position.at(b.first);
  });
  return nearest;
}

std::vector<SubtitleSearchHit> join_subtitle_hits(std::vector<ss::SubtitleSearchCandidate> candidates,
                                                  const std::vector<std::pair<std::int64_t, float>>& neighbours,
                                                  const std::vector<std::int64_t>& word_matches) {
  // The table points into the by-value `candidates`, which must not grow or shrink while it is in
  // use. Of two candidates with one id the first is kept.
  std::unordered_map<std::int64_t, ss::SubtitleSearchCandidate*> table;
  table.reserve(candidates.size());
  for (auto& c : candidates) table.emplace(c.segment_id, &c);
  // The word matches that are candidates, best first, each once.
  std::vector<std::int64_t> words;
  std::unordered_set<std::int64_t> word_set;
  for (std::int64_t id : word_matches) {
    if (words.size() >= kMaxWordMatches) break;
    if (table.count(id) != 0 && word_set.insert(id).second) words.push_back(id);
  }
  // The farthest neighbours that are not word matches give way to the word
  // matches, so that no more than kMaxNeighbours texts go to the reranker.
  const std::size_t other_budget = kMaxNeighbours - words.size();
  std::size_t others = 0;
  std::vector<SubtitleSearchHit> hits;
  for (const auto& [id, distance] : neighbours) {
    const bool word = word_set.count(id) != 0;
    // The loop goes on after the budget is spent, since a later neighbour may be a word match,
    // which does not count against it.
    if (!word && others >= other_budget) continue;
    auto it = table.find(id);
    if (it == table.end()) continue;
    if (!word) ++others;
    hits.push_back({std::move(*it->second), distance});
    // Erasing the entry keeps a moved-from candidate from being used again, by a repeated
    // neighbour or by the word loop below.
    table.erase(it);
  }
  for (std::int64_t id : words) {
    auto it = table.find(id);
    if (it == table.end()) continue;
    hits.push_back({std::move(*it->second), std::numeric_limits<float>::quiet_NaN()});
    table.erase(it);
  }
  return hits;
}

}  // namespace brelvo::search_ranking
