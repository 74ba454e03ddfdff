// The search helpers the encoder-decoder recognisers share: the tail-repeat
// stop of greedy decoding and the CTC n-best prefix beam, the latter against
// a brute-force sum over every alignment.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "core/decoding/ctc_beam.h"
#include "core/decoding/loopfix.h"

namespace {

using orvikasr::core_ctc_beam::nbest_topk;
using orvikasr::core_ctc_beam::Scored;
using orvikasr::core_loopfix::tail_repeats;

// One call of tail_repeats and the answer it must give. The name is printed on failure, since
// every row goes through the same loop.
struct RepeatCase {
  const char* name;
  std::vector<int32_t> tokens;
  int32_t min_repeats;
  int32_t max_period;
  bool want;
};

TEST(TailRepeats, Table) {
  // Four copies of nine distinct tokens hold no shorter period, so with max_period 8 the repeat
  // has to go unnoticed. Cutting the block to its first eight tokens puts it exactly on the limit,
  // where it has to be found.
  const std::vector<int32_t> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<int32_t> nine4;
  for (int i = 0; i < 4; ++i) nine4.insert(nine4.end(), nine.begin(), nine.end());
  std::vector<int32_t> eight4;
  for (int i = 0; i < 4; ++i) eight4.insert(eight4.end(), nine.begin(), nine.begin() + 8);
  const RepeatCase cases[] = {
      {"abab four times", {7, 1, 2, 1, 2, 1, 2, 1, 2}, 4, 8, true},
      {"three copies after another token", {9, 1, 2, 1, 2, 1, 2}, 4, 8, false},
      {"block of nine distinct tokens", nine4, 4, 8, false},
      {"block of eight distinct tokens", eight4, 4, 8, true},
      {"four equal tokens", {3, 5, 5, 5, 5}, 4, 8, true},
      {"three equal tokens", {3, 5, 5, 5}, 4, 8, false},
      {"period zero", {5, 5, 5, 5, 5}, 4, 0, false},
      {"negative period", {5, 5, 5, 5, 5}, 4, -3, false},
      {"min repeats one acts as two", {1, 4, 4}, 1, 8, true},
      {"min repeats one, no repeat", {1, 4, 5}, 1, 8, false},
      {"min repeats zero acts as two", {2, 3, 2, 3}, 0, 8, true},
      {"empty list", {}, 4, 8, false},
      {"list shorter than the copies", {5, 5, 5}, 4, 1, false},
      {"repeat only in the middle", {1, 1, 1, 1, 2}, 4, 8, false},
      {"start token counts as an ordinary token", {1, 1, 1, 1}, 4, 8, true},
      {"period above the longest block still finds the short one", {6, 6, 6, 6}, 4, 100, true},
  };
  for (const RepeatCase& c : cases) {
    EXPECT_EQ(tail_repeats(c.tokens, c.min_repeats, c.max_period), c.want) << c.name;
  }
}

// Exact log-probability of every collapsed prefix, over all V^T alignments.
std::map<std::vector<int32_t>, double> brute_force(const std::vector<float>& lp, int32_t T, int32_t V, int32_t blank) {
  // Sums plain probabilities, not logs, because several alignments collapse to the same prefix and
  // their probabilities add. The logs are taken once at the end.
  std::map<std::vector<int32_t>, double> prob;
  std::vector<int32_t> path(static_cast<size_t>(T), 0);
  int64_t total = 1;
  for (int32_t t = 0; t < T; ++t) total *= V;
  // Each n is read as a T-digit number in base V, lowest digit first, so every alignment comes up
  // exactly once. With V = 3 and T = 2, n = 5 gives 5 % 3 = 2 for frame 0 and then 1 for frame 1.
  // The count is V^T, at most 81 for the sizes used here, so T and V must stay small.
  for (int64_t n = 0; n < total; ++n) {
    int64_t r = n;
    double p = 0.0;
    for (int32_t t = 0; t < T; ++t) {
      path[static_cast<size_t>(t)] = static_cast<int32_t>(r % V);
      r /= V;
      p += lp[static_cast<size_t>(t) * V + path[static_cast<size_t>(t)]];
    }
    std::vector<int32_t> prefix;
    // No token id is -1, so the first frame never counts as a repeat.
    int32_t prev = -1;
    for (int32_t c : path) {
      if (c != blank && c != prev) prefix.push_back(c);
      // Updated on blanks too, so a blank separates two equal tokens: with blank 0, the path 1, 0,
      // 1 collapses to {1, 1}, while 1, 1 collapses to {1}.
      prev = c;
    }
    prob[prefix] += std::exp(p);
  }
  std::map<std::vector<int32_t>, double> out;
  for (const auto& [k, v] : prob) out[k] = std::log(v);
  return out;
}

// Draws Gaussian scores and turns each frame into a log-softmax, so the probabilities of a frame
// sum to one. A larger spread makes the frames more peaked.
std::vector<float> random_log_probs(std::mt19937& rng, int32_t T, int32_t V, float spread) {
  std::normal_distribution<float> nd(0.0f, spread);
  std::vector<float> lp(static_cast<size_t>(T) * V);
  for (int32_t t = 0; t < T; ++t) {
    double s = 0.0;
    for (int32_t v = 0; v < V; ++v) {
      lp[static_cast<size_t>(t) * V + v] = nd(rng);
      s += std::exp(static_cast<double>(lp[static_cast<size_t>(t) * V + v]));
    }
    // Needs its own loop: the sum s must cover the whole frame before it is subtracted from any
    // entry.
    for (int32_t v = 0; v < V; ++v) lp[static_cast<size_t>(t) * V + v] -= static_cast<float>(std::log(s));
  }
  return lp;
}

TEST(CtcNbest, UnprunedBeamEqualsBruteForce) {
  // While every prefix fits the beam its totals are exact: all frames for
  // T = 1, and the frame-two totals for T = 2 (the beam keeps the best).
  std::mt19937 rng(7);
  for (int32_t V : {2, 3}) {
    for (int32_t T : {1, 2}) {
      // The blank is tried as the first and as the last id, so the beam may not take it to be 0.
      for (int32_t blank : {0, V - 1}) {
        for (int trial = 0; trial < 20; ++trial) {
          const std::vector<float> lp = random_log_probs(rng, T, V, 1.5f);
          const auto exact = brute_force(lp, T, V, blank);
          std::vector<std::pair<double, std::vector<int32_t>>> ranked;
          for (const auto& [k, v] : exact) ranked.push_back({v, k});
          // Best first, to match the beam's order by rank.
          std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
          const std::vector<Scored> beam = nbest_topk(lp.data(), T, V, blank, V);
          if (T == 1) {
            // One frame gives the empty prefix and V - 1 single tokens, V in all, so a beam of
            // width V drops nothing.
            ASSERT_EQ(beam.size(), exact.size());
          }
          // With T = 2 and V = 3 there are five prefixes, {}, {1}, {2}, {1, 2} and {2, 1} for
          // blank 0, and the beam returns three. With V = 2 there are only two, as {1, 1} needs a
          // third frame for the blank between.
          ASSERT_EQ(beam.size(), std::min<size_t>(static_cast<size_t>(V), exact.size()));
          for (size_t i = 0; i < beam.size(); ++i) {
            EXPECT_EQ(beam[i].prefix, ranked[i].second) << "V=" << V << " T=" << T << " rank " << i;
            EXPECT_NEAR(beam[i].score, ranked[i].first, 1e-5);
          }
        }
      }
    }
  }
}

// Pruning a prefix loses the alignments that run through it, so a beam score is a lower bound on
// the exact total. The small slack covers rounding.
TEST(CtcNbest, PrunedBeamNeverExceedsTheExactTotals) {
  std::mt19937 rng(11);
  for (int32_t V : {2, 3}) {
    for (int32_t T : {3, 4}) {
      for (int trial = 0; trial < 20; ++trial) {
        const std::vector<float> lp = random_log_probs(rng, T, V, 2.0f);
        const auto exact = brute_force(lp, T, V, 0);
        const std::vector<Scored> beam = nbest_topk(lp.data(), T, V, 0, V);
        ASSERT_FALSE(beam.empty());
        for (size_t i = 0; i < beam.size(); ++i) {
          // Must come before the lookup below, since at() throws for a prefix that no alignment
          // gives.
          ASSERT_TRUE(exact.count(beam[i].prefix));
          EXPECT_LE(beam[i].score, exact.at(beam[i].prefix) + 1e-6);
          if (i > 0) {
            EXPECT_GE(beam[i - 1].score, beam[i].score);
          }
        }
      }
    }
  }
}

TEST(CtcNbest, PeakedFramesGiveTheBruteForceBest) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 30; ++trial) {
    const int32_t T = 4, V = 3;
    std::vector<float> lp = random_log_probs(rng, T, V, 0.3f);
    std::uniform_int_distribution<int32_t> pick(0, V - 1);
    // Lifts one random token per frame, possibly the blank, after normalisation. The frames no
    // longer sum to one, which does no harm: the brute force and the beam read the same values and
    // only the best prefix is compared.
    for (int32_t t = 0; t < T; ++t) lp[static_cast<size_t>(t) * V + pick(rng)] += 6.0f;
    const auto exact = brute_force(lp, T, V, 0);
    auto best = exact.begin();
    for (auto it = exact.begin(); it != exact.end(); ++it) {
      if (it->second > best->second) best = it;
    }
    const std::vector<Scored> beam = nbest_topk(lp.data(), T, V, 0, 3);
    ASSERT_FALSE(beam.empty());
    EXPECT_EQ(beam[0].prefix, best->first);
  }
}

struct TopkCase {
  const char* name;
  std::vector<int32_t> argmax;  // per frame; the others share the rest
  int32_t width;
  std::vector<int32_t> want;
};

TEST(CtcNbest, OnlyTheWidthBestTokensOfAFrameExtend) {
  const int32_t V = 4;
  const TopkCase cases[] = {
      {"width one follows the arg-max path", {1, 0, 1, 2}, 1, {1, 1, 2}},
      {"repeats without a blank merge", {3, 3, 3}, 1, {3}},
      {"all blank gives the empty prefix", {0, 0, 0}, 1, {}},
      {"width above the vocabulary is capped", {2, 0, 2}, 50, {2, 2}},
  };
  for (const TopkCase& c : cases) {
    const int32_t T = static_cast<int32_t>(c.argmax.size());
    // The arg-max token gets 0.9 and the other three share 0.1, so each frame still sums to one.
    std::vector<float> lp(static_cast<size_t>(T) * V, std::log(0.1f / (V - 1)));
    for (int32_t t = 0; t < T; ++t) lp[static_cast<size_t>(t) * V + c.argmax[static_cast<size_t>(t)]] = std::log(0.9f);
    const std::vector<Scored> beam = nbest_topk(lp.data(), T, V, 0, c.width);
    ASSERT_FALSE(beam.empty()) << c.name;
    EXPECT_EQ(beam[0].prefix, c.want) << c.name;
    // A width of 50 over four tokens may return at most four entries.
    EXPECT_LE(beam.size(), static_cast<size_t>(std::min(c.width, V))) << c.name;
    if (c.width == 1) {
      EXPECT_EQ(beam.size(), 1u) << c.name;
    }
  }
  // A null matrix, and below it a width of zero over valid scores, both give an empty list.
  EXPECT_TRUE(nbest_topk(nullptr, 2, V, 0, 3).empty());
  std::vector<float> one(V, std::log(0.25f));
  EXPECT_TRUE(nbest_topk(one.data(), 1, V, 0, 0).empty());
}

TEST(CtcNbest, EqualTokenScoresKeepTheLowerId) {
  // Frame of two equal best tokens with width 1: the lower id extends.
  const int32_t V = 3;
  // The blank has 0.1 and tokens 1 and 2 tie at 0.45, so the empty prefix cannot win and only the
  // tie rule decides.
  std::vector<float> lp = {std::log(0.1f), std::log(0.45f), std::log(0.45f)};
  const std::vector<Scored> beam = nbest_topk(lp.data(), 1, V, 0, 1);
  ASSERT_EQ(beam.size(), 1u);
  EXPECT_EQ(beam[0].prefix, std::vector<int32_t>{1});
}

}  // namespace
