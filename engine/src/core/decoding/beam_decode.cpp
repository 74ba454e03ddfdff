/*
 * Selects the k largest logits in one pass and turns only those into log-probabilities, using a
 * normaliser summed over all n entries.
 */
#include "core/decoding/beam_decode.h"

#include <utility>

namespace orvikasr {

namespace core_beam_decode::detail {

void top_k_log_softmax(const float* logits, int32_t n, int32_t k, std::vector<int32_t>& ids,
                       std::vector<double>& logprobs) {
  if (logits == nullptr || n <= 0 || k <= 0) {
    ids.clear();
    logprobs.clear();
    return;
  }
  k = std::min(k, n);
  ids.resize(static_cast<size_t>(k));
  logprobs.resize(static_cast<size_t>(k));

  // Subtracting the maximum keeps every exponent at or below zero, so the sum cannot overflow.
  // Logits 1, 3, 2 give m = 3, s = 1.503 and lse = 3.408, so the best entry gets -0.408.
  float m = logits[0];
  for (int32_t i = 1; i < n; ++i) m = std::max(m, logits[i]);
  double s = 0.0;
  for (int32_t i = 0; i < n; ++i) s += std::exp(static_cast<double>(logits[i] - m));
  const double lse = std::log(s) + static_cast<double>(m);

  thread_local std::vector<std::pair<float, int32_t>> heap;
  heap.clear();
  heap.reserve(static_cast<size_t>(k));
  // Min-heap on value: the smallest kept logit sits on top.
  auto greater = [](const std::pair<float, int32_t>& a, const std::pair<float, int32_t>& b) {
    return a.first > b.first;
  };
  for (int32_t i = 0; i < n; ++i) {
    if (static_cast<int32_t>(heap.size()) < k) {
      heap.emplace_back(logits[i], i);
      // Heapified once, when the k-th entry arrives; `front()` is not consulted before that.
      if (static_cast<int32_t>(heap.size()) == k) std::make_heap(heap.begin(), heap.end(), greater);
    } else if (logits[i] > heap.front().first) {
      // pop_heap moves the smallest kept entry to the back, where it is overwritten.
      std::pop_heap(heap.begin(), heap.end(), greater);
      heap.back() = {logits[i], i};
      std::push_heap(heap.begin(), heap.end(), greater);
    }
  }
  // A heap is only partly ordered, and callers expect the best entry first.
  std::sort(heap.begin(), heap.end(), greater);
  for (int32_t j = 0; j < k; ++j) {
    ids[static_cast<size_t>(j)] = heap[static_cast<size_t>(j)].second;
    logprobs[static_cast<size_t>(j)] = static_cast<double>(heap[static_cast<size_t>(j)].first) - lse;
  }
}

}  // namespace core_beam_decode::detail

}  // namespace orvikasr
