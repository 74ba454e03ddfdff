#include "core/decoding/llm_decode_loops.h"

#include <cstdio>

namespace orvikasr {

int32_t llm_argmax(const float* logits, int32_t n) {
  if (logits == nullptr || n < 2) return 0;
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i) {
    if (logits[i] > logits[best]) best = i;
  }
  return best;
}

bool llm_logits_usable(const float* logits, int32_t n) {
  if (logits == nullptr || n < 1) return false;
  bool any = false;
  for (int32_t i = 0; i < n; ++i) {
    const float v = logits[i];
    if (std::isnan(v) || v == INFINITY) return false;
    any = any || v != -INFINITY;
  }
  return any;
}

void llm_report_not_finite(const char* tag, size_t n_tokens) {
  std::fprintf(stderr, "%s: the decoder's scores are not finite; the transcript ends after %zu tokens\n",
               tag != nullptr ? tag : "decoder", n_tokens);
}

float llm_token_prob(const float* logits, int32_t n, int32_t chosen) {
  if (logits == nullptr || n < 1 || chosen < 0 || chosen >= n) return 0.0f;
  const double ref = logits[chosen];
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(logits[i]) - ref);
  return sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f;
}

}  // namespace orvikasr
