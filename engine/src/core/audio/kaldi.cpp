/*
 * Computes log mel filterbank features, one row of num_mel_bins values per frame. compute_fbank
 * settles the frame geometry, refreshes the cached filterbank and window if their settings
 * changed, then takes each frame through optional scaling, mean removal and pre-emphasis to
 * windowing, fft_radix2, the power spectrum and the mel sums. The tables and work buffers live in
 * a thread-local cache, so threads do not share them, and repeated calls with the same settings
 * skip the table building.
 */
#include "core/audio/kaldi.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace orvikasr {

namespace core_kaldi {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr double kPi = 3.14159265358979323846;

struct ThreadCache {
  std::vector<float> banks;  // num_mel_bins x (P/2 + 1)
  // The settings the banks were built from, in the order compute_fbank lists them.
  float bank_key[6] = {};
  std::vector<float> window;
  // No valid frame length equals the initial -1 below, so the first call always builds the window.
  int32_t window_type = -1;
  int64_t window_len = -1;
  std::vector<float> re, im, frame;  // only grow
};

ThreadCache& thread_cache() {
  thread_local ThreadCache cache;
  return cache;
}

// Natural-log mel formula; 1000 Hz maps to about 1000 mel.
float mel_scale(float f) { return 1127.0f * std::log(1.0f + f / 700.0f); }

// Fills one row of triangular weights per mel band. The two variants place the triangles at the
// same mel spacing but draw their slopes differently: straight in mel, or straight in Hz.
void build_banks(std::vector<float>& banks, const FbankParams& p, int64_t fft_size) {
  const int n_bins = p.num_mel_bins;
  const int64_t n_freq = fft_size / 2 + 1;
  banks.assign(static_cast<size_t>(n_bins) * static_cast<size_t>(n_freq), 0.0f);
  const float sr = static_cast<float>(p.sample_rate);
  // Zero or a negative value counts down from half the sample rate: -400 at 16 kHz gives 7600 Hz.
  const float high = p.high_freq > 0.0f ? p.high_freq : sr * 0.5f + p.high_freq;
  const float mel_low = mel_scale(p.low_freq);
  const float mel_high = mel_scale(high);

  if (p.mel_domain_banks) {
    if (fft_size < 2) return;
    // n_bins triangles need n_bins + 1 steps, since each one spans two steps and overlaps its
    // neighbour by one.
    const float delta = (mel_high - mel_low) / static_cast<float>(n_bins + 1);
    for (int m = 0; m < n_bins; ++m) {
      const float left = mel_low + static_cast<float>(m) * delta;
      const float centre = left + delta;
      const float right = centre + delta;
      float* row = banks.data() + static_cast<size_t>(m) * n_freq;
      // The Nyquist bin keeps weight 0, as in Kaldi.
      for (int64_t k = 0; k < fft_size / 2; ++k) {
        const float b = mel_scale(sr * static_cast<float>(k) / static_cast<float>(fft_size));
        float w = 0.0f;
        if (b > left && b <= centre) {
          w = (b - left) / (centre - left);
        } else if (b > centre && b < right) {
          w = (right - b) / (right - centre);
        }
        row[k] = w;
      }
    }
    return;
  }

  // Edges equally spaced in mel, then converted back to Hz. Band m rises from pts[m] to its peak
  // at pts[m + 1] and falls to pts[m + 2], hence two more points than bands.
  std::vector<float> pts(static_cast<size_t>(n_bins) + 2);
  for (int i = 0; i < n_bins + 2; ++i) {
    const float mel = mel_low + (mel_high - mel_low) * static_cast<float>(i) / static_cast<float>(n_bins + 1);
    pts[i] = 700.0f * (std::exp(mel / 1127.0f) - 1.0f);
  }
  for (int m = 0; m < n_bins; ++m) {
    const float l = pts[m], c = pts[m + 1], r = pts[m + 2];
    float* row = banks.data() + static_cast<size_t>(m) * n_freq;
    for (int64_t k = 0; k < n_freq; ++k) {
      const float f = sr * static_cast<float>(k) / static_cast<float>(fft_size);
      float w = 0.0f;
      // The edge comparisons keep a side of zero width, where rounding or the limits make edges
      // coincide, from dividing by zero.
      if (l < c && f > l && f <= c) {
        w = (f - l) / (c - l);
      } else if (c < r && f > c && f < r) {
        w = (r - f) / (r - c);
      }
      row[k] = w;
    }
  }
}

// Type 1 is a Hamming window; every other type gets a Hann window raised to the power 0.85.
void build_window(std::vector<float>& window, int32_t type, int64_t len) {
  window.resize(static_cast<size_t>(len));
  // A one-sample frame has no period; it gets the window's centre value.
  const float denom = len > 1 ? static_cast<float>(len - 1) : 1.0f;
  for (int64_t i = 0; i < len; ++i) {
    const float c = std::cos(kTwoPi * static_cast<float>(i) / denom);
    window[i] = type == 1 ? 0.54f - 0.46f * c : std::pow(0.5f - 0.5f * c, 0.85f);
  }
}

}  // namespace

// In-place forward transform without scaling; n must be a power of two, which compute_fbank
// ensures.
void fft_radix2(float* re, float* im, int64_t n) {
  // Bit-reversal reordering: j counts with its carry running from the top bit down, so for n = 8,
  // i = 1, 2, 3 pairs with j = 4, 2, 6. Swapping only when i < j keeps a pair from being swapped
  // back.
  for (int64_t i = 1, j = 0; i < n; ++i) {
    int64_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (int64_t len = 2; len <= n; len <<= 1) {
    // The negative angle makes the transform forward. The step is computed in double, but the
    // twiddle factor then advances by repeated float multiplication.
    const double ang = -2.0 * kPi / static_cast<double>(len);
    const float wr = static_cast<float>(std::cos(ang));
    const float wi = static_cast<float>(std::sin(ang));
    const int64_t half = len / 2;
    for (int64_t i = 0; i < n; i += len) {
      float cr = 1.0f, ci = 0.0f;
      for (int64_t k = 0; k < half; ++k) {
        const int64_t a = i + k, b = i + k + half;
        const float vr = re[b] * cr - im[b] * ci;
        const float vi = re[b] * ci + im[b] * cr;
        // The b half is written first because it needs the old value of a.
        re[b] = re[a] - vr;
        im[b] = im[a] - vi;
        re[a] += vr;
        im[a] += vi;
        // Held in a temporary, since the next line still needs the old cr.
        const float nr = cr * wr - ci * wi;
        ci = cr * wi + ci * wr;
        cr = nr;
      }
    }
  }
}

// Rejected settings or input too short for a frame return an empty vector with n_frames at 0; the
// count is set only once all rows are filled.
std::vector<float> compute_fbank(const float* samples, int n_samples, const FbankParams& p, int& n_frames) {
  n_frames = 0;
  if (samples == nullptr || n_samples <= 0 || p.num_mel_bins < 1) return {};
  const int64_t n = n_samples;
  // A length in samples takes precedence over one in milliseconds; 25 ms at 16 kHz gives 400.
  const int64_t frame_len = p.frame_length_samples > 0 ? p.frame_length_samples
                                                       : static_cast<int64_t>(p.sample_rate) * p.frame_length_ms / 1000;
  const int64_t shift =
      p.frame_shift_samples > 0 ? p.frame_shift_samples : static_cast<int64_t>(p.sample_rate) * p.frame_shift_ms / 1000;
  // Settings that give no frame or no shift would divide by zero below.
  if (frame_len < 1 || shift < 1) return {};

  int64_t f = 0;
  if (p.snip_edges) {
    // With frame 400, shift 160 and 16000 samples, only whole frames count here: 15600 / 160 + 1 =
    // 98. The other branch rounds n / shift to the nearest count, 100.
    f = n < frame_len ? 0 : (n - frame_len) / shift + 1;
  } else {
    f = (n + shift / 2) / shift;
  }
  if (f <= 0) return {};

  int64_t fft_size = 1;
  while (fft_size < frame_len) fft_size <<= 1;
  // An explicit size must hold the whole frame and be a power of two; otherwise the smallest
  // sufficient power is used, 512 for a frame of 400.
  if (p.fft_size > 0) {
    if (p.fft_size < frame_len || (p.fft_size & (p.fft_size - 1)) != 0) return {};
    fft_size = p.fft_size;
  }
  const int64_t n_freq = fft_size / 2 + 1;
  const int n_bins = p.num_mel_bins;

  ThreadCache& tc = thread_cache();
  // Covers every setting build_banks reads. One added there must be added here too, or a stale
  // filterbank would be reused.
  const float key[6] = {static_cast<float>(p.sample_rate),
                        static_cast<float>(fft_size),
                        static_cast<float>(n_bins),
                        p.low_freq,
                        p.high_freq,
                        p.mel_domain_banks ? 1.0f : 0.0f};
  if (tc.banks.empty() || std::memcmp(key, tc.bank_key, sizeof(key)) != 0) {
    build_banks(tc.banks, p, fft_size);
    std::memcpy(tc.bank_key, key, sizeof(key));
  }
  if (tc.window_type != p.window_type || tc.window_len != frame_len) {
    build_window(tc.window, p.window_type, frame_len);
    tc.window_type = p.window_type;
    tc.window_len = frame_len;
  }
  // The buffers may be longer than this call needs after a larger transform, so the loops below go
  // by fft_size and frame_len, not by vector size.
  if (tc.re.size() < static_cast<size_t>(fft_size)) {
    tc.re.resize(static_cast<size_t>(fft_size));
    tc.im.resize(static_cast<size_t>(fft_size));
  }
  if (tc.frame.size() < static_cast<size_t>(frame_len)) tc.frame.resize(static_cast<size_t>(frame_len));

  float* x = tc.frame.data();
  float* re = tc.re.data();
  float* im = tc.im.data();
  const float* win = tc.window.data();
  std::vector<float> power(static_cast<size_t>(n_freq));
  std::vector<float> out(static_cast<size_t>(f) * n_bins);

  for (int64_t t = 0; t < f; ++t) {
    // Without snipping, frames are centred on the middle of each shift, so the first one starts
    // before the input: 80 - 200 = -120 for the sizes above.
    const int64_t start = p.snip_edges ? t * shift : t * shift + shift / 2 - frame_len / 2;
    for (int64_t i = 0; i < frame_len; ++i) {
      int64_t j = start + i;
      float v = 0.0f;
      // Indexes outside the input are mirrored with the edge sample repeated: -1 reads 0, and n
      // reads n - 1. The reflection repeats because an input shorter than the frame can overshoot
      // the other end.
      if (p.snip_edges) {
        v = j < n ? samples[j] : 0.0f;
      } else {
        while (j < 0 || j >= n) j = j < 0 ? -j - 1 : 2 * n - 1 - j;
        v = samples[j];
      }
      x[i] = p.scale_to_int16 ? v * 32768.0f : v;
    }
    if (p.remove_dc_offset) {
      float sum = 0.0f;
      for (int64_t i = 0; i < frame_len; ++i) sum += x[i];
      const float mean = sum / static_cast<float>(frame_len);
      for (int64_t i = 0; i < frame_len; ++i) x[i] -= mean;
    }
    if (p.preemph_coeff > 0.0f) {
      // Runs backwards so that each x[i - 1] is still unfiltered. The first sample, having no
      // predecessor, is done last and uses itself.
      for (int64_t i = frame_len - 1; i >= 1; --i) x[i] -= p.preemph_coeff * x[i - 1];
      x[0] -= p.preemph_coeff * x[0];
    }
    // The transform overwrote both arrays, and the part past frame_len must be zero padding.
    std::fill(re, re + fft_size, 0.0f);
    std::fill(im, im + fft_size, 0.0f);
    for (int64_t i = 0; i < frame_len; ++i) re[i] = x[i] * win[i];
    fft_radix2(re, im, fft_size);
    // The input is real, so the bins above fft_size / 2 mirror these and are left out.
    for (int64_t k = 0; k < n_freq; ++k) power[k] = re[k] * re[k] + im[k] * im[k];

    float* dst = out.data() + static_cast<size_t>(t) * n_bins;
    for (int m = 0; m < n_bins; ++m) {
      const float* w = tc.banks.data() + static_cast<size_t>(m) * n_freq;
      float e = 0.0f;
      for (int64_t k = 0; k < n_freq; ++k) e += power[k] * w[k];
      // The floor is applied before the logarithm, so with a positive floor a silent frame gives a
      // finite value.
      dst[m] = std::log(std::max(e, p.energy_floor));
    }
  }
  n_frames = static_cast<int>(f);
  return out;
}

}  // namespace core_kaldi

}  // namespace orvikasr
