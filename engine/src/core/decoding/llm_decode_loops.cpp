#include "core/decoding/llm_decode_loops.h"

namespace orvikasr {

int32_t llm_argmax(const float* logits, int32_t n) {
  if (logits == nullptr || n < 2) return 0;
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i) {
    if (logits[i] > logits[best]) best = i;
  }
  return best;
}

float llm_token_prob(const float* logits, int32_t n, int32_t chosen) {
  if (logits == nullptr || n < 1 || chosen < 0 || chosen >= n) return 0.0f;
  const double ref = logits[chosen];
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(logits[i]) - ref);
  return sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f;
}

}  // namespace orvikasr
