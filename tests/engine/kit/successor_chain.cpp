#include "engine/kit/successor_chain.hpp"

namespace orvikasr_testkit {

SuccessorChain SuccessorChain::plan(int32_t n_vocab, const std::vector<int32_t>& sequence, int32_t fallback) {
  SuccessorChain c;
  if (n_vocab <= 0) return c;
  c.next_.assign(static_cast<size_t>(n_vocab), fallback);
  std::vector<bool> set(static_cast<size_t>(n_vocab), false);
  c.ok_ = fallback >= 0 && fallback < n_vocab;
  for (size_t i = 0; i < sequence.size(); ++i) {
    const int32_t t = sequence[i];
    if (t < 0 || t >= n_vocab) {
      c.ok_ = false;
      continue;
    }
    if (i + 1 >= sequence.size()) break;
    const int32_t n = sequence[i + 1];
    if (n < 0 || n >= n_vocab) {
      c.ok_ = false;
      continue;
    }
    if (set[static_cast<size_t>(t)] && c.next_[static_cast<size_t>(t)] != n) c.ok_ = false;
    c.next_[static_cast<size_t>(t)] = n;
    set[static_cast<size_t>(t)] = true;
  }
  return c;
}

std::vector<float> SuccessorChain::embedding(int32_t n_embd) const {
  const size_t v = next_.size(), e = static_cast<size_t>(n_embd > 0 ? n_embd : 0);
  std::vector<float> w(v * e, 0.0f);
  for (size_t i = 0; i < v && i < e; ++i) w[i * e + i] = 1.0f;
  return w;
}

std::vector<float> SuccessorChain::head(int32_t n_embd, float gain) const {
  const size_t v = next_.size(), e = static_cast<size_t>(n_embd > 0 ? n_embd : 0);
  std::vector<float> w(v * e, 0.0f);
  for (size_t i = 0; i < v && i < e; ++i) w[static_cast<size_t>(next_[i]) * e + i] = gain;
  return w;
}

std::vector<int32_t> SuccessorChain::decode(int32_t start, int32_t max, int32_t stop) const {
  std::vector<int32_t> out;
  int32_t t = start;
  for (int32_t k = 0; k < max && t >= 0 && t < n_vocab(); ++k) {
    t = next(t);
    out.push_back(t);
    if (stop >= 0 && t == stop) break;
  }
  return out;
}

}  // namespace orvikasr_testkit
