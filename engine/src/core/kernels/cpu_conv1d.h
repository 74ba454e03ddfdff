// Packing of float32 1-D convolution weights into the blocked layout of the
// engine's own CPU convolution kernels (used by the vocoder loaders).
#pragma once

#include <cstdint>
#include <vector>

namespace orvikasr {

namespace core_cpu_conv1d {

struct Packed {
  int32_t kernel_size = 0;
  int32_t in_channels = 0;
  int32_t out_channels = 0;
  int32_t dilation = 1;        // > 0
  int32_t padding = 0;         // >= 0; centred: dilation*(k-1)/2, causal: dilation*(k-1)
  int32_t lanes = 1;           // output channels per block: 4 or 1
  bool blocked = false;        // lanes == 4
  std::vector<float> weights;  // [block][tap][in][lane]
  std::vector<float> bias;     // out_channels values
};

// Instruction-set code of the packed kernels, decided once per process:
// 1 where the build has 4-lane float SIMD (NEON, SSE), else 0.
int32_t best_isa();

// `weights` laid out [out][in][tap]; `bias` may be null (zeros). Refuses
// (false, record unchanged) non-positive sizes or dilation, negative padding
// or null weights.
bool pack_weights(Packed& out, const float* weights, const float* bias, int32_t kernel_size, int32_t in_channels,
                  int32_t out_channels, int32_t dilation, int32_t padding, int32_t isa);

}  // namespace core_cpu_conv1d

}  // namespace orvikasr
