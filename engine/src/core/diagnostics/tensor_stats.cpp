/*
 * Copies an F32 or F16 tensor from its backend into host floats, gathers its statistics in one
 * loop and prints its leading values as a list. Sums are kept in double to limit rounding over
 * many elements.
 */
#include "core/diagnostics/tensor_stats.h"

#include <algorithm>
#include <cmath>

#include "ggml-backend.h"
#include "ggml.h"

namespace orvikasr::core_tensor_stats {

Stats of(const ggml_tensor* t) {
  Stats s;
  // Min starts high and max low so that ordinary values replace both; an unreadable tensor returns
  // with these bounds.
  s.min = 1e30;
  s.max = -1e30;
  if (t == nullptr || t->buffer == nullptr || (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16)) return s;
  const size_t n = static_cast<size_t>(ggml_nelements(t));
  std::vector<float> v(n);
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, v.data(), 0, n * sizeof(float));
  } else {
    std::vector<ggml_fp16_t> h(n);
    ggml_backend_tensor_get(t, h.data(), 0, n * sizeof(ggml_fp16_t));
    ggml_fp16_to_fp32_row(h.data(), v.data(), static_cast<int64_t>(n));
  }
  s.readable = true;
  s.n = n;
  double sum = 0.0, sq = 0.0;
  for (float x : v) {
    if (std::isnan(x)) {
      ++s.nan;
    } else if (std::isinf(x)) {
      ++s.inf;
    } else {
      s.min = std::min(s.min, static_cast<double>(x));
      s.max = std::max(s.max, static_cast<double>(x));
      sum += x;
      sq += static_cast<double>(x) * x;
    }
  }
  // NaN and infinite elements still count in n: the values 1, 3, NaN, NaN give a mean of 1.
  s.mean = n > 0 ? sum / static_cast<double>(n) : 0.0;
  s.l2 = std::sqrt(sq);
  // Copied unfiltered, so NaN and infinities can appear among them.
  s.first.assign(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(n, 8)));
  return s;
}

void print_first(std::FILE* f, const Stats& s) {
  std::fputc('[', f);
  for (size_t i = 0; i < s.first.size(); ++i) std::fprintf(f, "%s%.6f", i == 0 ? "" : ",", s.first[i]);
  std::fputc(']', f);
}

}  // namespace orvikasr::core_tensor_stats
