// The subtitle search's ranking rule on the values it reads: the order of
// results (containing the query, score, distance, order found), the cut by
// score, and the neighbours' order among the candidates.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/embed/search_ranking.hpp"
#include "testkit/case_pairs.hpp"

namespace brelvo::search_ranking {
namespace {

namespace ss = models::subtitle_search;

// Runs the ranking functions on small hand-built values, so no index or model is needed. One group
// passes scored texts and a query to two functions that must agree on the same input: one gives
// the order, the other which entries survive. The other group builds candidates from bare ids,
// checks how neighbours are matched to them, and then how neighbours and word matches share a
// limited number of hits.
struct RankCase {
  std::string name;
  std::vector<RankedText> in;
  // Indices into the input, best first, whereas the keep flags below follow input order: {1, 0}
  // with {false, true} means the second text leads and the first is dropped.
  std::vector<std::size_t> order;
  std::vector<bool> keep;
};

TEST(SearchRanking, OrderAndCutTable) {
  // Two rows tie the table to the margin's size: 0.1 against a best of 0.9, and 1.2 against 2.0,
  // must both be cut, so raising kRelevanceMargin to about 0.8 or more breaks them.
  const std::vector<RankCase> cases = {
      {"no score at all: distance orders and everything stays",
       {{"a", std::nullopt, 0.3f}, {"b", std::nullopt, 0.1f}, {"c", std::nullopt, std::nullopt}},
       {1, 0, 2},
       {true, true, true}},
      {"an absent distance ranks after every distance",
       {{"a", 1.0f, std::nullopt}, {"b", 1.0f, 5.0f}},
       {1, 0},
       {true, true}},
      {"the score orders before the distance, and a score past the margin is cut",
       {{"a", 0.1f, 0.01f}, {"b", 0.9f, 0.5f}},
       {1, 0},
       {false, true}},
      {"the query inside a word, in another case, comes first and stays below the floor",
       {{"dog", 4.0f, std::nullopt}, {"Concatenate", -30.0f, std::nullopt}},
       {1, 0},
       {true, true}},
      {"the cut is the best score less the margin, inclusive",
       {{"x", 2.0f, std::nullopt}, {"y", 2.0f - kRelevanceMargin, std::nullopt}, {"z", 1.2f, std::nullopt}},
       {0, 1, 2},
       {true, true, false}},
      {"a multi-byte text holding the query",
       {{"ein Hund", 1.0f, std::nullopt}, {"キャット cat", -5.0f, std::nullopt}},
       {1, 0},
       {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ranked_order(c.in, "CAT"), c.order);
    EXPECT_EQ(relevant_results(c.in, "CAT"), c.keep);
  }
}

// A text holds the query whatever the case of either, in every script: it
// sorts before a better-scored text without the query and stays far below
// the cut.
TEST(SearchRanking, TheQueryIsHeldInAnyCaseOfAnyScript) {
  for (const testkit::CasePair& c : testkit::kCasePairs) {
    SCOPED_TRACE(c.script);
    const std::string text = "in " + std::string(c.stored) + "!";
    // The holder of the query is placed second and scored 34 below the other, so neither input
    // order nor score could put it first or keep it.
    const std::vector<RankedText> in = {{"nothing of it", 4.0f, std::nullopt}, {text, -30.0f, std::nullopt}};
    EXPECT_EQ(ranked_order(in, c.typed), (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(relevant_results(in, c.typed), (std::vector<bool>{true, true}));
  }
}

ss::SubtitleSearchCandidate candidate(std::int64_t id) {
  ss::SubtitleSearchCandidate c;
  c.segment_id = id;
  return c;
}

TEST(SearchRanking, NeighboursAmongTheCandidatesNearestFirstTiesInCandidateOrder) {
  // Candidates in the order the rows came (relative path, start, id).
  const std::vector<ss::SubtitleSearchCandidate> candidates = {candidate(30), candidate(10), candidate(20)};
  // Id 99 is nearest but no candidate, so it drops out. Ids 20 and 10 tie at 0.2, and 10 wins
  // because it precedes 20 among the candidates, though not here.
  const std::vector<ss::NearestSegment> neighbours = {{20, 0.2f}, {99, 0.0f}, {10, 0.2f}, {30, 0.4f}};
  const auto nearest = ordered_neighbours(candidates, neighbours);
  ASSERT_EQ(nearest.size(), 3u);
  EXPECT_EQ(nearest[0].first, 10);
  EXPECT_EQ(nearest[1].first, 20);
  EXPECT_EQ(nearest[2].first, 30);
  EXPECT_FLOAT_EQ(nearest[2].second, 0.4f);
  EXPECT_TRUE(ordered_neighbours({}, neighbours).empty());
}

TEST(SearchRanking, JoinedHitsStayWithinTheRerankBudget) {
  std::vector<ss::SubtitleSearchCandidate> candidates;
  std::vector<std::pair<std::int64_t, float>> neighbours;
  std::vector<std::int64_t> words;
  for (std::int64_t i = 1; i <= 3 * kMaxNeighbours; ++i) candidates.push_back(candidate(i));
  for (std::int64_t i = 1; i <= kMaxNeighbours; ++i) neighbours.emplace_back(i, static_cast<float>(i));
  // Ids disjoint from the neighbours' and descending, so the joined hits show whether the words'
  // given order is kept.
  for (std::int64_t i = 2 * kMaxNeighbours; i > kMaxNeighbours; --i) words.push_back(i);
  const auto hits = join_subtitle_hits(candidates, neighbours, words);
  ASSERT_EQ(hits.size(), kMaxNeighbours);
  EXPECT_EQ(hits.front().candidate.segment_id, 1);
  // Word matches take the last kMaxWordMatches places even though the neighbours alone would fill
  // the budget; the first of them is the first word listed.
  EXPECT_EQ(hits[kMaxNeighbours - kMaxWordMatches].candidate.segment_id, 2 * kMaxNeighbours);
  // A hit found by word alone has no distance, which is marked by NaN.
  EXPECT_TRUE(std::isnan(hits.back().distance));
}

}  // namespace
}  // namespace brelvo::search_ranking
