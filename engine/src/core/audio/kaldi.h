// Kaldi-compatible log mel filterbank features, for the recognisers whose
// reference front end is Kaldi's fbank.
//
// Deterministic (no dither), no energy column. Mel banks, window and scratch
// buffers live in per-thread caches, so repeated calls with the same settings
// on one thread rebuild nothing; the function is safe to call from several
// threads at once and starts none itself.
//
// Sizes: frame length L = sample_rate * frame_length_ms / 1000 and shift
// H = sample_rate * frame_shift_ms / 1000 samples; the FFT size is the
// smallest power of two not below L. The result is frame-major
// [n_frames][num_mel_bins] of natural-log band energies; `n_frames` is 0 (with
// an empty result) when no frame fits or the settings give no frame length.
#pragma once

#include <cstdint>
#include <vector>

namespace orvikasr {

namespace core_kaldi {

struct FbankParams {
  int32_t sample_rate = 16000;
  int32_t num_mel_bins = 80;
  int32_t frame_length_ms = 25;
  int32_t frame_shift_ms = 10;
  float low_freq = 20.0f;
  float high_freq = 0.0f;       // <= 0: Nyquist plus this value
  float preemph_coeff = 0.97f;  // applied only when > 0
  float energy_floor = 1.1920929e-07f;
  bool remove_dc_offset = true;
  bool scale_to_int16 = true;    // float PCM in -1..1 to the 16-bit range
  int32_t window_type = 0;       // 1: Hamming; otherwise Povey
  bool snip_edges = true;        // frames wholly inside the signal; else centred and mirrored
  bool mel_domain_banks = true;  // triangles on the mel scale per FFT bin (Kaldi); else in Hz
  // Frame length, shift and FFT size in samples; 0 keeps the values derived
  // from the milliseconds above (and the smallest power of two for the FFT).
  // An FFT size must be a power of two not below the frame length.
  int32_t frame_length_samples = 0;
  int32_t frame_shift_samples = 0;
  int32_t fft_size = 0;
};

// In-place iterative radix-2 complex FFT of n values (n a power of two).
void fft_radix2(float* re, float* im, int64_t n);

std::vector<float> compute_fbank(const float* samples, int n_samples, const FbankParams& params, int& n_frames);

}  // namespace core_kaldi

}  // namespace orvikasr
