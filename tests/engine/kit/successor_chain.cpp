/*
 * Turns a token sequence into a successor table and a rank for each token in it, then renders the
 * table as weights. embedding() and head() both ask unit() which hidden unit a token lights, so
 * the two matrices agree at any width. decode() walks the table itself and gives the tokens a test
 * should expect from the model.
 */
#include "engine/kit/successor_chain.hpp"

namespace orvikasr_testkit {

SuccessorChain SuccessorChain::plan(int32_t n_vocab, const std::vector<int32_t>& sequence, int32_t fallback) {
  SuccessorChain c;
  // An empty plan, whose ok() is still false.
  if (n_vocab <= 0) return c;
  c.next_.assign(static_cast<size_t>(n_vocab), fallback);
  // Tells a planned successor from the fallback that fills next_ at the start.
  std::vector<bool> set(static_cast<size_t>(n_vocab), false);
  c.ok_ = fallback >= 0 && fallback < n_vocab;
  for (size_t i = 0; i < sequence.size(); ++i) {
    const int32_t t = sequence[i];
    if (t < 0 || t >= n_vocab) {
      c.ok_ = false;
      continue;
    }
    // The last token has no successor of its own and keeps the fallback, unless it also occurs
    // earlier.
    if (i + 1 >= sequence.size()) break;
    const int32_t n = sequence[i + 1];
    if (n < 0 || n >= n_vocab) {
      c.ok_ = false;
      continue;
    }
    // {1, 2, 1, 2} is fine, as 1 leads to 2 both times; {1, 2, 1, 3} clears ok_, and the later
    // successor stays in the table.
    if (set[static_cast<size_t>(t)] && c.next_[static_cast<size_t>(t)] != n) c.ok_ = false;
    c.next_[static_cast<size_t>(t)] = n;
    set[static_cast<size_t>(t)] = true;
  }
  c.rank_.assign(static_cast<size_t>(n_vocab), -1);
  for (int32_t t : sequence) {
    if (t >= 0 && t < n_vocab) c.rank_[static_cast<size_t>(t)] = 0;
  }
  int32_t r = 0;
  // Ranks follow token ids, not the order of the plan: {7, 5, 9} gives 5 rank 0, 7 rank 1 and 9
  // rank 2.
  for (int32_t& k : c.rank_) k = k == 0 ? r++ : -1;
  return c;
}

int32_t SuccessorChain::unit(int32_t token, int32_t n_embd) const {
  if (token < 0 || token >= n_vocab() || n_embd <= 0) return -1;
  if (n_embd >= n_vocab()) return token;
  const int32_t r = rank_[static_cast<size_t>(token)];
  // A token outside the plan has rank -1, which passes this test and comes back as -1.
  return r < n_embd ? r : -1;
}

bool SuccessorChain::fits(int32_t n_embd) const {
  if (n_embd >= n_vocab()) return n_embd > 0;
  for (int32_t r : rank_) {
    if (r >= n_embd) return false;
  }
  return n_embd > 0;
}

std::vector<bool> SuccessorChain::free_units(int32_t n_embd) const {
  std::vector<bool> f(static_cast<size_t>(n_embd > 0 ? n_embd : 0), true);
  for (int32_t i = 0; i < n_vocab(); ++i) {
    const int32_t u = unit(i, n_embd);
    if (u >= 0) f[static_cast<size_t>(u)] = false;
  }
  return f;
}

std::vector<float> SuccessorChain::embedding(int32_t n_embd) const {
  const size_t v = next_.size(), e = static_cast<size_t>(n_embd > 0 ? n_embd : 0);
  std::vector<float> w(v * e, 0.0f);
  for (size_t i = 0; i < v; ++i) {
    const int32_t u = unit(static_cast<int32_t>(i), n_embd);
    if (u >= 0) w[i * e + static_cast<size_t>(u)] = 1.0f;
  }
  return w;
}

std::vector<float> SuccessorChain::head(int32_t n_embd, float gain) const {
  const size_t v = next_.size(), e = static_cast<size_t>(n_embd > 0 ? n_embd : 0);
  std::vector<float> w(v * e, 0.0f);
  for (size_t i = 0; i < v; ++i) {
    const int32_t u = unit(static_cast<int32_t>(i), n_embd);
    // The row is the successor and the column the current token's unit, so several tokens with one
    // successor share a row.
    if (u >= 0) w[static_cast<size_t>(next_[i]) * e + static_cast<size_t>(u)] = gain;
  }
  return w;
}

std::vector<int32_t> SuccessorChain::decode(int32_t start, int32_t max, int32_t stop) const {
  std::vector<int32_t> out;
  int32_t t = start;
  for (int32_t k = 0; k < max && t >= 0 && t < n_vocab(); ++k) {
    // `start` itself is not part of the output, while `stop` is included when reached.
    t = next(t);
    out.push_back(t);
    if (stop >= 0 && t == stop) break;
  }
  return out;
}

}  // namespace orvikasr_testkit
