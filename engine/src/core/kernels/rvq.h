// Residual vector quantisation on the CPU: each stage picks the code vector
// nearest (Euclidean) to what the earlier stages left over and subtracts it.
#pragma once

#include <cstdint>
#include <vector>

namespace orvikasr {

namespace core_rvq {

struct Codebook {
  const float* embed = nullptr;  // K rows of dim floats; not owned
  const float* norm = nullptr;   // K squared norms; not owned
  int32_t K = 0;                 // >= 1
  int32_t dim = 0;               // must equal the input width
};

// codes[t * n_stages + s]: code of vector t at stage s. False (no codes
// written) on bad arguments or a malformed stage (with a message).
bool encode_euclidean(const float* x, int n, int dim, const Codebook* stages, int n_stages, int* codes);

// Stage-major codes; computes the squared norms itself. `out` is left as it
// was on failure.
bool encode_euclidean_per_stage(const float* x, int n, int dim, const float* const* embeds, const int* ks, int n_stages,
                                std::vector<std::vector<int32_t>>& out);

}  // namespace core_rvq

}  // namespace orvikasr
