// Constant-Q analysis kernels for the front end of music models: one complex,
// Hann-weighted kernel per frequency bin, optionally normalised.
#pragma once

#include <cstdint>
#include <vector>

namespace orvikasr {

namespace core_cqt {

struct Params {
  int32_t sample_rate = 0;  // Hz
  float fmin = 0.0f;        // centre frequency of bin 0, Hz
  int32_t n_bins = 0;
  int32_t bins_per_octave = 12;
  int32_t hop_length = 0;  // the caller's hop; not used by the kernel builder
  float filter_scale = 1.0f;
  bool pad_fft = false;  // carried for the caller; not used by the kernel builder
  bool normalize = false;
};

struct Kernel {
  std::vector<float> real;
  std::vector<float> imag;
  int32_t length = 0;
};

// n_bins kernels; a bin whose frequency is not positive gets an empty kernel.
std::vector<Kernel> build_kernels(const Params& p);
// The bytes of the kernels build_kernels makes for `p`, computed without
// making them.
uint64_t bank_bytes(const Params& p);

}  // namespace core_cqt

}  // namespace orvikasr
