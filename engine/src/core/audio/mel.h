// The engine's one short-time-Fourier log-mel front end.
//
// Every family that feeds a log-mel spectrogram to its encoder calls
// `compute` with mono float PCM, an analysis window, a mel filterbank, an FFT
// routine of its own and a `Params` record whose switches reproduce that
// model's reference front end (Whisper-style, NeMo-style, plain log-mel).
// Families that do not carry a filterbank in their model file build one with
// `build_htk_fb` or `build_slaney_fb`. Nothing is kept between calls.
//
// Contract of `compute`:
// - `window` holds `win_len` <= `n_fft` values; it is centred in an `n_fft`
//   frame with zeros on both sides.
// - `filterbank` holds `n_mels` x `n_freq` weights laid out per `fb_layout`;
//   `n_freq` <= `n_fft` (normally n_fft/2 + 1).
// - `fft` writes `n` interleaved complex values (2n floats) for `n` real
//   samples. It is called from several threads at once, each with its own
//   buffers, so any scratch it keeps must be per thread.
// - Too short a signal gives an empty result and `n_frames` 0; nothing is
//   reported. The result is frame-major [n_frames][n_mels] (with stacking
//   [n_frames][stack_frames * n_mels]) or band-major [n_mels][n_frames].
// - Inputs of 256 frames and more compute the spectrum on up to `n_threads`
//   threads (eight at most with the automatic count), and with `fb_double`
//   the filterbank sums (over each band's non-zero span) and the logarithm in
//   the same pass; the result does not depend on the thread count. ORVIKASR_MEL_SERIAL (present, any value)
//   forces one thread; ORVIKASR_MEL_TIMING (present) prints the STFT time.
#pragma once

#include <cstdint>
#include <vector>

namespace orvikasr {

namespace core_mel {

enum class FbLayout : int {
  MelsFreqs = 0,  // [n_mels][n_freq]: (band m, bin k) at m * n_freq + k
  FreqsMels = 1,  // [n_freq][n_mels]: (band m, bin k) at k * n_mels + m
};

struct Params {
  int32_t n_fft = 400;
  int32_t hop_length = 160;
  int32_t win_length = 400;  // informative only: the window's length is an argument
  int32_t n_mels = 80;
  int32_t log_base = 1;    // 1: log10; 2: linear (no floor, no log); else ln
  int32_t floor_mode = 1;  // 1: max(v, log_floor); else v + log_floor
  int32_t magnitude = 0;   // 1: |X|; else |X|^2
  int32_t norm_mode = 3;   // 0: per band mean/sd; 1: clamp to max-8, (v+4)/4; 2: same with fixed_max; else none
  int32_t mel_major = 0;   // 1: [n_mels][n_frames]; 0: [n_frames][n_mels]
  FbLayout fb_layout = FbLayout::MelsFreqs;
  int32_t fb_double = 0;  // 1: per-value dot products in double; else one sgemm
  float log_floor = 1e-10f;
  float fixed_max = 1.5f;
  bool center = true;       // pad n_fft/2 samples at each end
  bool reflect_pad = true;  // with center: mirror instead of zeros
  float preemph = 0.0f;
  bool drop_last_frame = false;
  bool even_frames = false;  // drop the first frame when the count is odd
  int32_t min_frames = 0;    // pad with floor-valued frames up to this count
  int32_t stack_frames = 1;  // > 1 with mel_major 0: groups of frames side by side
  bool reserved = false;     // not read
  int32_t n_threads = 0;     // < 1: automatic
};

// The Whisper-style log-mel of the audio-LLM encoders: log10 power with a
// 1e-10 floor, clamped to max - 8 and scaled (v + 4) / 4, band-major, the bank
// laid out [n_freq][n_mels] with double sums, reflect-centred, last frame
// dropped.
Params clamped_log10_params(int32_t n_fft, int32_t hop_length, int32_t n_mels);

// (input: n real samples, n, output: 2n floats of interleaved complex bins)
using FftFn = void (*)(const float* input, int n, float* output);

std::vector<float> compute(const float* samples, int n_samples, const float* window, int win_len,
                           const float* filterbank, int n_freq, FftFn fft, const Params& params, int& n_frames);

// n_mels x (n_fft/2 + 1) triangular weights on the HTK mel scale, not
// normalised. fmax <= 0 means sample_rate / 2.
std::vector<float> build_htk_fb(int sample_rate, int n_fft, int n_mels, float fmin, float fmax, FbLayout layout);

// The same on the Slaney mel scale, each band scaled to unit area.
std::vector<float> build_slaney_fb(int sample_rate, int n_fft, int n_mels, float fmin, float fmax, FbLayout layout);

// The periodic Hann window of n values, w[i] = 0.5 - 0.5 cos(2 pi i / n),
// in single precision with 2 pi taken as the float 6.2831855.
std::vector<float> periodic_hann(uint32_t n);

}  // namespace core_mel

}  // namespace orvikasr
