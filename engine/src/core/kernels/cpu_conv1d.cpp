/*
 * Reorders convolution weights so that the values for neighbouring output channels lie side by
 * side, with the caller's instruction-set code deciding between four-lane blocks and single lanes.
 */
#include "core/kernels/cpu_conv1d.h"

#include <algorithm>
#include <limits>

namespace orvikasr {

namespace core_cpu_conv1d {

int32_t best_isa() {
  static const int32_t isa = [] {
#if defined(__aarch64__) || defined(__SSE2__)
    return 1;
#else
    return 0;
#endif
  }();
  return isa;
}

bool pack_weights(Packed& out, const float* weights, const float* bias, int32_t kernel_size, int32_t in_channels,
                  int32_t out_channels, int32_t dilation, int32_t padding, int32_t isa) {
  if (kernel_size <= 0 || in_channels <= 0 || out_channels <= 0 || weights == nullptr || dilation <= 0 || padding < 0) {
    return false;
  }
  const size_t k = static_cast<size_t>(kernel_size), ci = static_cast<size_t>(in_channels),
               co = static_cast<size_t>(out_channels);
  // Dividing twice tests k * ci * co against the limit without forming a product that could wrap.
  if (k > std::numeric_limits<size_t>::max() / ci / co) return false;
  out.kernel_size = kernel_size;
  out.in_channels = in_channels;
  out.out_channels = out_channels;
  out.dilation = dilation;
  out.padding = padding;
  // A count such as 6 takes one lane throughout, so co / lanes below is exact and no channel is
  // dropped.
  out.blocked = isa == 1 && out_channels % 4 == 0;
  out.lanes = out.blocked ? 4 : 1;
  out.weights.assign(k * ci * co, 0.0f);
  out.bias.assign(co, 0.0f);
  if (bias != nullptr) std::copy(bias, bias + co, out.bias.begin());
  const size_t lanes = static_cast<size_t>(out.lanes);
  for (size_t g = 0; g < co / lanes; ++g) {
    for (size_t t = 0; t < k; ++t) {
      for (size_t c = 0; c < ci; ++c) {
        for (size_t l = 0; l < lanes; ++l) {
          const size_t o = g * lanes + l;
          // With k = 3, ci = 2, co = 8 and four lanes, output 5, input 1, tap 2 moves from index
          // 35 to 45.
          out.weights[((g * k + t) * ci + c) * lanes + l] = weights[(o * ci + c) * k + t];
        }
      }
    }
  }
  return true;
}

}  // namespace core_cpu_conv1d

}  // namespace orvikasr
