// The ranking rule of the workspace subtitle search, apart from how the hits
// are found and answered.
//
// The candidates are bounded before any model runs: the best
// kMaxWordMatches word matches and the kMaxNeighbours nearest vectors; at
// most kMaxNeighbours texts reach the reranker. Results whose text contains
// the query (letter case ignored) come first, then higher rerank score, then
// smaller vector distance, then the order found (nearest first, then best
// word match); when the reranker ran, a result that does not contain the
// query stays only when its score is within kRelevanceMargin of the best
// (never demanding more than kRelevanceFloor). Scores and distances compare
// in IEEE total order; an absent one counts as NaN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "models/subtitle_search/subtitle_search.hpp"

namespace brelvo::search_ranking {

// The longest answer a search gives.
inline constexpr std::uint32_t kMaxResults = 50;
inline constexpr std::uint32_t kMaxNeighbours = 100;
// Word matches offered to the ranking besides the neighbours (enough to fill
// the longest answer); the neighbours fill the rest of kMaxNeighbours.
inline constexpr std::uint32_t kMaxWordMatches = kMaxResults;
inline constexpr float kRelevanceMargin = 0.75f;
inline constexpr float kRelevanceFloor = -1.5f;

// What the rule reads of one result.
struct RankedText {
  std::string_view text;
  std::optional<float> rerank_score;
  std::optional<float> vector_distance;
};

// The positions of `results` in ranked order (stable).
std::vector<std::size_t> ranked_order(const std::vector<RankedText>& results, std::string_view query);
// Per result, whether it stays: it contains the query or scores at least
// max(best - kRelevanceMargin, kRelevanceFloor). Without any score (the
// reranker did not run) every result stays.
std::vector<bool> relevant_results(const std::vector<RankedText>& results, std::string_view query);

// The neighbours that are among the candidates, nearest first; equal
// distances keep the candidates' order (relative path, start, id).
std::vector<std::pair<std::int64_t, float>> ordered_neighbours(
    const std::vector<models::subtitle_search::SubtitleSearchCandidate>& candidates,
    const std::vector<models::subtitle_search::NearestSegment>& neighbours);

// A hit of the search before the reranking.
struct SubtitleSearchHit {
  models::subtitle_search::SubtitleSearchCandidate candidate;
  float distance = 0.0f;  // NaN: found by its words only
};
// The nearest candidates (at most kMaxNeighbours - word matches) and then
// the candidates found by their words that are not among them (at most
// kMaxWordMatches), each candidate at most once.
std::vector<SubtitleSearchHit> join_subtitle_hits(
    std::vector<models::subtitle_search::SubtitleSearchCandidate> candidates,
    const std::vector<std::pair<std::int64_t, float>>& neighbours, const std::vector<std::int64_t>& word_matches);

}  // namespace brelvo::search_ranking
