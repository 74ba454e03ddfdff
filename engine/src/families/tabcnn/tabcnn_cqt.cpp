/*
 * Computes a bank of windowed complex sinusoids whose length shrinks as frequency rises, so each
 * spans about the same number of cycles. bank_bytes repeats the length arithmetic of build_kernels
 * without allocating, letting a caller judge the size first. The two must keep the same formulas
 * and skip conditions, or the estimate no longer describes the bank. Neither keeps state.
 */
#include "families/tabcnn/tabcnn_cqt.h"

#include <cmath>

namespace orvikasr {

namespace core_cqt {

uint64_t bank_bytes(const Params& p) {
  if (p.n_bins <= 0 || p.bins_per_octave <= 0 || p.sample_rate <= 0) return 0;
  // Cycles per kernel: 24 bins per octave give about 34.1, so 32.7 Hz at 22050 Hz needs roughly
  // 23,000 samples.
  const double q = p.filter_scale / (std::pow(2.0, 1.0 / p.bins_per_octave) - 1.0);
  double bytes = static_cast<double>(p.n_bins) * sizeof(Kernel);
  for (int32_t i = 0; i < p.n_bins; ++i) {
    const float f = p.fmin * std::pow(2.0f, static_cast<float>(i) / static_cast<float>(p.bins_per_octave));
    if (!(f > 0.0f)) continue;
    const double len = std::ceil(q * p.sample_rate / f);
    if (!(len >= 1.0) || len > 1e8) continue;
    bytes += 2.0 * sizeof(float) * len;
  }
  // Converting a double beyond the 64-bit range is undefined, so it saturates just below 2^64.
  return bytes >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

std::vector<Kernel> build_kernels(const Params& p) {
  std::vector<Kernel> bank;
  if (p.n_bins <= 0 || p.bins_per_octave <= 0 || p.sample_rate <= 0) return bank;
  bank.resize(static_cast<size_t>(p.n_bins));
  const double q = p.filter_scale / (std::pow(2.0, 1.0 / p.bins_per_octave) - 1.0);
  const double two_pi = 2.0 * M_PI;
  for (int32_t i = 0; i < p.n_bins; ++i) {
    Kernel& k = bank[static_cast<size_t>(i)];
    const float f = p.fmin * std::pow(2.0f, static_cast<float>(i) / static_cast<float>(p.bins_per_octave));
    // Written negated so that NaN is skipped too; the empty entry keeps later bins at their index.
    if (!(f > 0.0f)) continue;
    const double len = std::ceil(q * p.sample_rate / f);
    // A kernel longer than this would not fit in memory; such parameters are refused.
    if (!(len >= 1.0) || len > 1e8) continue;
    const auto n = static_cast<int32_t>(len);
    k.length = n;
    k.real.resize(static_cast<size_t>(n));
    k.imag.resize(static_cast<size_t>(n));
    double mag = 0.0;
    for (int32_t j = 0; j < n; ++j) {
      // Periodic Hann window: dividing by n, not n - 1, gives 0, 0.5, 1, 0.5 for n = 4.
      const double w = 0.5 - 0.5 * std::cos(two_pi * j / n);
      const double ph = two_pi * static_cast<double>(f) * j / p.sample_rate;
      k.real[static_cast<size_t>(j)] = static_cast<float>(w * std::cos(ph));
      k.imag[static_cast<size_t>(j)] = static_cast<float>(w * std::sin(ph));
    }
    if (p.normalize) {
      for (int32_t j = 0; j < n; ++j) {
        const double re = k.real[static_cast<size_t>(j)], im = k.imag[static_cast<size_t>(j)];
        mag += std::sqrt(re * re + im * im);
      }
      // A one-sample kernel has only the zero weight, so its sum is 0 and must not be divided by.
      if (mag > 0.0) {
        // Makes the magnitudes sum to the square root of n.
        const double scale = std::sqrt(static_cast<double>(n)) / mag;
        for (int32_t j = 0; j < n; ++j) {
          k.real[static_cast<size_t>(j)] = static_cast<float>(k.real[static_cast<size_t>(j)] * scale);
          k.imag[static_cast<size_t>(j)] = static_cast<float>(k.imag[static_cast<size_t>(j)] * scale);
        }
      }
    }
  }
  return bank;
}

}  // namespace core_cqt

}  // namespace orvikasr
