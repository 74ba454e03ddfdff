// The engine's discrete Fourier transform of real frames, for the STFT front
// ends.
//
// `real_dft` transforms n real samples into n interleaved complex bins, exact
// for every n: radix-2 splits down to an odd length, which is summed
// directly. The twiddle and odd-length tables of each n are computed once per
// thread and kept, so a frame costs only its multiply-adds; the values are
// those the per-term cos/sin evaluation gives, bit for bit. Safe to call from
// several threads at once (tables and scratch are per thread).
#pragma once

namespace orvikasr {

namespace core_fft {

// input: n floats; output: 2n floats (re, im per bin). n >= 1.
void real_dft(const float* input, int n, float* output);

}  // namespace core_fft

}  // namespace orvikasr
