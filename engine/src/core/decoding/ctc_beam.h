// CTC decoding over a T x V logit matrix (frame-major). Greedy: the best id
// of every frame, runs collapsed and blanks dropped. Prefix beam search:
// prefixes scored by the log-probabilities of ending in a blank and in a
// token, merged by exact prefix, pruned to a margin below the best and to
// the beam width per frame; the recognisers differ only in the pruning
// margin and in how candidates with equal scores are ordered, which are
// parameters here. Pure functions.
#pragma once

#include <cstdint>
#include <vector>

namespace orvikasr::core_ctc_beam {

enum class Ties : int32_t {
  kEarlierKept,  // a later candidate displaces a kept one only when strictly higher; equal scores keep list order
  kPartialSort,  // std::partial_sort by score (the order among equal scores is not fixed)
};

// Greedy CTC: per frame the first largest value (id 0 when V is below 2; a
// NaN never wins over an earlier value), emitted when it is not `blank` and
// differs from the previous frame's, blanks included, so a token repeated
// across a blank is emitted twice and one held over frames once.
std::vector<int32_t> greedy(const float* logits, int32_t T, int32_t V, int32_t blank);

// The collapse of `greedy` one frame at a time, for a recogniser that makes
// each frame's row as it goes or keeps each token's frame and probability:
// `emits(best)` with the frame's winning id says whether that id is a token.
class GreedyCollapse {
 public:
  explicit GreedyCollapse(int32_t blank) : blank_(blank) {}
  bool emits(int32_t best) {
    const bool token = best != blank_ && best != prev_;
    prev_ = best;
    return token;
  }

 private:
  int32_t blank_;
  int32_t prev_ = -1;
};

struct Config {
  int32_t width = 1;
  float margin = 0.0f;  // > 0: drop candidates more than this below the best of the frame
  Ties ties = Ties::kEarlierKept;
};

// The winning prefix (the first beam with the largest total after the last
// frame). Log-probabilities are row-normalised here (double sums, stored as
// float); `blank` is the blank id. A prefix is found through a hash index
// kept beside the list, in creation order, and with a margin no extension is
// made that the margin would drop.
std::vector<int32_t> prefix_beam(const float* logits, int32_t T, int32_t V, int32_t blank, const Config& cfg);

// One prefix of an n-best list with its total log-probability.
struct Scored {
  std::vector<int32_t> prefix;
  double score = 0.0;
};

// The beam after the last frame, best total first, over rows that already
// hold log-probabilities. Per frame only the `width` most likely tokens
// extend the beam (equal values: lower id first); prefixes merge by exact
// sequence; the next beam is a stable sort of the new prefixes in creation
// order, cut to `width`. `width` is capped at V; below 1 gives nothing.
std::vector<Scored> nbest_topk(const float* log_probs, int32_t T, int32_t V, int32_t blank, int32_t width);

}  // namespace orvikasr::core_ctc_beam
