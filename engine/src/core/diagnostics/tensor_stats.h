// Statistics of a computed graph tensor for the developer dumps: element
// count, range, mean, L2 norm and the NaN and infinity counts, with its
// first values.
#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

struct ggml_tensor;

namespace orvikasr::core_tensor_stats {

struct Stats {
  size_t n = 0;
  double min = 0.0, max = 0.0;  // of the finite values (1e30 and -1e30 when there is none)
  double mean = 0.0;            // the finite values' sum over the element count
  double l2 = 0.0;              // of the finite values
  int nan = 0, inf = 0;
  std::vector<float> first;  // up to eight values
  bool readable = false;     // an F32 or F16 tensor with data
};

// Reads the tensor back from its backend; not readable for other types or
// a tensor without a buffer.
Stats of(const ggml_tensor* t);

// "[v0,v1,...]" of the first values, each "%.6f".
void print_first(std::FILE* f, const Stats& s);

}  // namespace orvikasr::core_tensor_stats
