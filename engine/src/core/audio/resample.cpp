/*
 * Converts mono PCM between two sample rates, either through a windowed-sinc filter or by
 * interpolating between neighbours. `resample` takes its taps from `design` and its size from
 * `output_length`, then computes each output as one sparse dot product instead of building the
 * upsampled signal. `linear` pairs with `linear_length` in the same way but uses no filter.
 * Nothing is kept between calls.
 */
#include "core/audio/resample.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace orvikasr::core_resample {

// The rates are reduced first: 24000 to 16000 gives up 2, down 3 and k 3, so 37 taps centred on 18
// and a cut-off of 7920 / 24000 = 0.33.
Filter design(int32_t from_rate, int32_t to_rate) {
  Filter f;
  if (from_rate < 1 || to_rate < 1) return f;
  const int32_t g = std::gcd(from_rate, to_rate);
  f.up = to_rate / g;
  f.down = from_rate / g;
  const int32_t k = std::max(f.up, f.down);
  const int32_t n_taps = 12 * k + 1;
  f.centre = 6 * k;
  const float cutoff = static_cast<float>((std::min(from_rate, to_rate) * 0.5 * 0.99) / (f.up * from_rate * 0.5));
  constexpr float kPi = 3.14159265358979323846f;
  f.taps.resize(static_cast<size_t>(n_taps));
  double sum = 0.0;
  for (int32_t i = 0; i < n_taps; ++i) {
    const float w = 0.5f - 0.5f * std::cos(2.0f * kPi * static_cast<float>(i) / static_cast<float>(n_taps - 1));
    const float arg = kPi * cutoff * static_cast<float>(i - f.centre);
    // sin(arg) / arg is 0 / 0 at the centre tap, so its limit of 1 is written directly.
    const float s = i == f.centre ? 1.0f : std::sin(arg) / arg;
    f.taps[static_cast<size_t>(i)] = w * cutoff * s;
    sum += f.taps[static_cast<size_t>(i)];
  }
  if (sum > 0.0) {
    const double scale = static_cast<double>(f.up) / sum;
    for (float& t : f.taps) t = static_cast<float>(t * scale);
  }
  return f;
}

int64_t output_length(int64_t n, int32_t from_rate, int32_t to_rate) {
  if (n < 1 || from_rate < 1 || to_rate < 1) return 0;
  const int32_t g = std::gcd(from_rate, to_rate);
  const int64_t up = to_rate / g, down = from_rate / g;
  return (n * up + down - 1) / down;
}

std::vector<float> resample(const float* x, int64_t n, int32_t from_rate, int32_t to_rate) {
  if (x == nullptr || n < 1 || from_rate < 1 || to_rate < 1) return {};
  if (from_rate == to_rate) return std::vector<float>(x, x + n);
  const Filter f = design(from_rate, to_rate);
  const int64_t up = f.up, down = f.down, c = f.centre;
  const int64_t n_taps = static_cast<int64_t>(f.taps.size());
  const int64_t n_out = output_length(n, from_rate, to_rate);
  std::vector<float> out(static_cast<size_t>(n_out));
  for (int64_t l = 0; l < n_out; ++l) {
    // Upsampled position of tap k: p = D l + k - c; only multiples of U hold input samples.
    const int64_t base = down * l - c;
    // C++ remainders keep the sign of the dividend, hence the added `up`. With up 2 and base 3, -3
    // % 2 is -1 and k0 becomes 1, so p starts at 4 and reads x[2].
    int64_t k0 = ((-base) % up + up) % up;  // first k with (base + k) divisible by U
    double acc = 0.0;
    for (int64_t k = k0; k < n_taps; k += up) {
      const int64_t p = base + k;
      // Positions before the signal are skipped, while the first one past its end stops the loop,
      // since p grows with k.
      if (p < 0) continue;
      const int64_t idx = p / up;
      if (idx >= n) break;
      acc += static_cast<double>(f.taps[static_cast<size_t>(k)]) * x[idx];
    }
    out[static_cast<size_t>(l)] = static_cast<float>(acc);
  }
  return out;
}

int64_t linear_length(int64_t n, int32_t from_rate, int32_t to_rate) {
  if (n < 1 || from_rate < 1 || to_rate < 1) return 0;
  if (from_rate == to_rate) return n;
  return static_cast<int64_t>(static_cast<double>(n) * static_cast<double>(to_rate) / static_cast<double>(from_rate));
}

std::vector<float> linear(const float* x, int64_t n, int32_t from_rate, int32_t to_rate) {
  if (x == nullptr) return {};
  const int64_t m = linear_length(n, from_rate, to_rate);
  if (m < 1) return {};
  if (from_rate == to_rate) return std::vector<float>(x, x + n);
  std::vector<float> out(static_cast<size_t>(m));
  out[0] = x[0];
  if (m == 1) return out;
  // Four samples taken from 16000 to 24000 give m = 6 and a ratio of 0.6; k = 2 lands at 1.2 and
  // mixes 0.8 x[1] with 0.2 x[2].
  const double ratio = static_cast<double>(n - 1) / static_cast<double>(m - 1);
  for (int64_t k = 1; k < m; ++k) {
    const double u = static_cast<double>(k) * ratio;
    const auto i = static_cast<int64_t>(u);
    if (i + 1 >= n) {
      out[static_cast<size_t>(k)] = x[n - 1];
      continue;
    }
    const double f = u - static_cast<double>(i);
    out[static_cast<size_t>(k)] =
        static_cast<float>(static_cast<double>(x[i]) * (1.0 - f) + f * static_cast<double>(x[i + 1]));
  }
  return out;
}

}  // namespace orvikasr::core_resample
