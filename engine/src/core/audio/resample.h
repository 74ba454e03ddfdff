// Rational-ratio resampling of mono float PCM with a windowed-sinc low-pass
// filter, for the families whose models analyse audio at a rate other than
// the engine's 16 kHz (the 24 kHz audio codecs and tokenizers).
//
// The filter has 12 K + 1 taps (K the larger of the up and down factors),
// a Hann taper and a cut-off just under the lower Nyquist rate; its taps are
// scaled to sum to the up factor, so that every polyphase branch passes a
// constant nearly unchanged. Samples past either end count as zero.
#pragma once

#include <cstdint>
#include <vector>

namespace orvikasr {

namespace core_resample {

struct Filter {
  int32_t up = 1;      // U = to / gcd
  int32_t down = 1;    // D = from / gcd
  int32_t centre = 0;  // index of the centre tap
  std::vector<float> taps;
};

// The filter for from_rate -> to_rate (both >= 1).
Filter design(int32_t from_rate, int32_t to_rate);

// ceil(n * U / D) samples; n samples copied unchanged when the rates are
// equal; empty for bad arguments.
std::vector<float> resample(const float* x, int64_t n, int32_t from_rate, int32_t to_rate);

// Output length for n input samples.
int64_t output_length(int64_t n, int32_t from_rate, int32_t to_rate);

// Linear interpolation (no low-pass filter), for the codecs that expect it:
// floor(n * to / from) samples (computed in double), the first equal to
// x[0]; output m reads position m (n - 1) / (M - 1) of the input, the last
// sample standing in past the end. One sample out of one sample in is that
// sample; when the rule gives one sample from more, it is x[0]. Equal rates
// copy; empty for bad arguments or when no whole output sample results.
std::vector<float> linear(const float* x, int64_t n, int32_t from_rate, int32_t to_rate);
int64_t linear_length(int64_t n, int32_t from_rate, int32_t to_rate);

}  // namespace core_resample

}  // namespace orvikasr
