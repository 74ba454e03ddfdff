// The HiFi-GAN vocoder configuration that several synthesis loaders keep
// (mel channels, initial channels, leaky-ReLU slope, a flag, upsampling
// rates and kernel sizes, residual-block kernel sizes and one dilation
// list per kernel), and the readers of its integer-list keys: each list is
// checked for an integer element type and a bounded count instead of being
// read at an assumed width.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct gguf_context;

namespace orvikasr {

namespace core_hifigan {

struct Config {
  int32_t mel_channels = 80;
  int32_t initial_channels = 512;
  float leaky_relu_slope = 0.1f;
  bool flag = false;
  std::vector<int32_t> upsample_rates{8, 8, 2, 2};
  std::vector<int32_t> upsample_kernels{16, 16, 4, 4};
  std::vector<int32_t> resblock_kernels{3, 7, 11};
  std::vector<std::vector<int32_t>> resblock_dilations{{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};
};

// The most entries a list (or a dilation count) may hold.
inline constexpr size_t kMaxListEntries = 64;

// The key's integer array into `out` when the key is present (an empty
// array gives an empty list); a missing key leaves `out` and sets
// `present` false. False after a message naming the key for a non-integer
// array, a value outside 32 bits or more than kMaxListEntries entries.
bool read_list(const gguf_context* g, const char* key, const char* tag, std::vector<int32_t>& out, bool& present);

// The flat dilation array cut into one list per kernel: list r holds flat
// elements r*n .. r*n+n-1. `pad` fills entries past the array's end with 0
// (each list n long); otherwise a list is shorter when the array runs out.
std::vector<std::vector<int32_t>> split_dilations(const std::vector<int32_t>& flat, size_t n_kernels, size_t n, bool pad);

}  // namespace core_hifigan

}  // namespace orvikasr
