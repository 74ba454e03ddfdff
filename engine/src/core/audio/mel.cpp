#include "core/audio/mel.h"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "core/kernels/gemm.h"
#include "core/runtime/env.h"

namespace orvikasr {

namespace core_mel {
namespace {

// Below this many frames the threads cost more than they save.
constexpr int kMinFramesForThreads = 256;
constexpr int kMaxAutoThreads = 8;

int auto_thread_count() {
  const unsigned hw = std::thread::hardware_concurrency();
  if (hw == 0) return 1;
  return static_cast<int>(std::min<unsigned>(hw, kMaxAutoThreads));
}

float log_value(float v, const Params& p) {
  v = p.floor_mode == 1 ? std::max(v, p.log_floor) : v + p.log_floor;
  return p.log_base == 1 ? std::log10(v) : std::log(v);
}

// The filterbank of the double-precision product, band by band, with only
// the span of bins between each band's first and last non-zero weight. The
// weights outside that span are zero, and adding a zero product to a sum of
// non-negative powers leaves it unchanged, so the sums equal those over all
// bins bit for bit.
struct DoubleBank {
  int n_mels = 0;
  std::vector<int> first;       // per band
  std::vector<int> count;       // per band
  std::vector<size_t> offset;   // per band, into weights
  std::vector<double> weights;  // the spans, band after band

  DoubleBank(const float* filterbank, int n_mels_, int n_freq, FbLayout layout) : n_mels(n_mels_) {
    first.assign(static_cast<size_t>(n_mels), 0);
    count.assign(static_cast<size_t>(n_mels), 0);
    offset.assign(static_cast<size_t>(n_mels), 0);
    for (int m = 0; m < n_mels; ++m) {
      auto w = [&](int k) {
        return layout == FbLayout::MelsFreqs ? filterbank[static_cast<size_t>(m) * n_freq + k]
                                             : filterbank[static_cast<size_t>(k) * n_mels + m];
      };
      int lo = 0;
      while (lo < n_freq && w(lo) == 0.0f) ++lo;
      int hi = n_freq;
      while (hi > lo && w(hi - 1) == 0.0f) --hi;
      first[static_cast<size_t>(m)] = lo;
      count[static_cast<size_t>(m)] = hi - lo;
      offset[static_cast<size_t>(m)] = weights.size();
      for (int k = lo; k < hi; ++k) weights.push_back(static_cast<double>(w(k)));
    }
  }

  void apply(const float* row, float* out) const {
    for (int m = 0; m < n_mels; ++m) {
      const float* x = row + first[static_cast<size_t>(m)];
      const double* w = weights.data() + offset[static_cast<size_t>(m)];
      double acc = 0.0;
      for (int k = 0; k < count[static_cast<size_t>(m)]; ++k) acc = std::fma(static_cast<double>(x[k]), w[k], acc);
      out[m] = static_cast<float>(acc);
    }
  }
};

// Fills rows [f0, f1) of the F x n_freq spectrum. Per-frame work allocates
// nothing beyond the two buffers of the calling thread.
struct SpectrumJob {
  const float* signal;
  const float* window;  // n_fft values
  int n_fft;
  int hop;
  int first;  // 1 when the first frame was dropped
  int n_freq;
  bool magnitude;
  FftFn fft;
  float* spectrum;
  // With a bank (the double-precision product): each frame's mel row is
  // summed right after its spectrum, while the row is still in cache.
  const DoubleBank* bank = nullptr;
  float* mel = nullptr;
  const Params* log_params = nullptr;  // with a bank: take the logarithm too

  void run(int f0, int f1) const {
    if (f0 >= f1) return;
    std::vector<float> frame(static_cast<size_t>(n_fft));
    std::vector<float> out(2 * static_cast<size_t>(n_fft));
    for (int j = f0; j < f1; ++j) {
      const float* src = signal + static_cast<size_t>(j + first) * static_cast<size_t>(hop);
      for (int i = 0; i < n_fft; ++i) frame[i] = src[i] * window[i];
      fft(frame.data(), n_fft, out.data());
      float* row = spectrum + static_cast<size_t>(j) * static_cast<size_t>(n_freq);
      for (int k = 0; k < n_freq; ++k) {
        const float re = out[2 * k];
        const float im = out[2 * k + 1];
        const float p = std::fma(re, re, im * im);
        row[k] = magnitude ? std::sqrt(p) : p;
      }
      if (bank != nullptr) {
        float* out_row = mel + static_cast<size_t>(j) * static_cast<size_t>(bank->n_mels);
        bank->apply(row, out_row);
        if (log_params != nullptr) {
          for (int m = 0; m < bank->n_mels; ++m) out_row[m] = log_value(out_row[m], *log_params);
        }
      }
    }
  }
};

// Runs the spectrum and returns the number of threads that took part.
int run_spectrum(const SpectrumJob& job, int n_frames, int n_threads_param, bool* serial) {
  *serial = n_frames < kMinFramesForThreads || orvikasr_env::flag("ORVIKASR_MEL_SERIAL", orvikasr_env::Rule::kPresent);
  if (*serial) {
    job.run(0, n_frames);
    return 1;
  }
  const int t = n_threads_param >= 1 ? n_threads_param : auto_thread_count();
  if (t == 1) {
    job.run(0, n_frames);
    return 1;
  }
  const int s = std::min(t, n_frames);
  const int chunk = (n_frames + s - 1) / s;
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(s));
  // Ranges whose worker could not be started are done here instead, so a
  // short-lived lack of threads costs time, never the result.
  std::vector<std::pair<int, int>> orphaned;
  for (int i = 1; i < s; ++i) {
    const int b = i * chunk;
    if (b >= n_frames) break;
    const int e = std::min(b + chunk, n_frames);
    try {
      workers.emplace_back([&job, b, e] { job.run(b, e); });
    } catch (const std::system_error&) {
      orphaned.emplace_back(b, e);
    }
  }
  job.run(0, std::min(chunk, n_frames));
  for (const auto& [b, e] : orphaned) job.run(b, e);
  for (auto& w : workers) w.join();
  return std::min(n_frames, t);
}

struct Scratch {
  std::vector<float> emph, padded, spectrum;
};

}  // namespace

std::vector<float> compute(const float* samples, int n_samples, const float* window, int win_len,
                           const float* filterbank, int n_freq, FftFn fft, const Params& p, int& n_frames) {
  n_frames = 0;
  const int n_fft = p.n_fft;
  const int n_mels = p.n_mels;
  if (samples == nullptr || n_samples < 0 || n_fft < 1 || p.hop_length < 1 || n_mels < 1 || n_freq < 1 ||
      n_freq > n_fft || window == nullptr || win_len < 0 || win_len > n_fft || filterbank == nullptr ||
      fft == nullptr) {
    return {};
  }

  // The working arrays stay with the calling thread between calls: a 30 s
  // signal needs several MB of them, and handing that back to the system
  // after every call (the allocator trims the top of its heap) costs a page
  // fault per 4 KiB on the next one, often more than the transform itself.
  thread_local Scratch scratch;
  std::vector<float>& emph = scratch.emph;
  std::vector<float>& padded = scratch.padded;
  std::vector<float>& spectrum = scratch.spectrum;

  // 1. Pre-emphasis into a copy.
  const float* y = samples;
  int n = n_samples;
  if (n >= 1 && p.preemph != 0.0f) {
    emph.resize(static_cast<size_t>(n));
    emph[0] = samples[0];
    for (int i = 1; i < n; ++i) emph[i] = samples[i] - p.preemph * samples[i - 1];
    y = emph.data();
  }

  // 2. Centring.
  if (p.center) {
    const int r = n_fft / 2;
    padded.assign(static_cast<size_t>(n) + 2 * static_cast<size_t>(r), 0.0f);
    std::copy(y, y + n, padded.begin() + r);
    if (p.reflect_pad && n_fft >= 2 && n >= 1) {
      // A mirror that does not repeat the edge sample, clamped for short signals.
      for (int j = 1; j <= r; ++j) padded[r - j] = y[std::min(j, n - 1)];
      for (int i = 0; i < r; ++i) padded[static_cast<size_t>(n) + r + i] = y[std::max(n - 2 - i, 0)];
    }
    y = padded.data();
    n += 2 * r;
  }

  // 3. Window, centred in the frame.
  std::vector<float> win(static_cast<size_t>(n_fft), 0.0f);
  const int off = (n_fft - win_len) / 2;
  std::copy(window, window + win_len, win.begin() + off);

  // 4. Frame count.
  if (n < n_fft) return {};
  int f = (n - n_fft) / p.hop_length + (p.drop_last_frame ? 0 : 1);
  int first = 0;
  if (p.even_frames && f >= 1 && (f % 2) == 1) {
    --f;
    first = 1;
  }
  if (f < 1) return {};

  // 5. Spectrum.
  const bool timing = orvikasr_env::flag("ORVIKASR_MEL_TIMING", orvikasr_env::Rule::kPresent);
  const auto t0 = std::chrono::steady_clock::now();
  spectrum.resize(static_cast<size_t>(f) * static_cast<size_t>(n_freq));  // every row is written below
  const int n_out = std::max(f, p.min_frames > 0 ? p.min_frames : 0);
  std::vector<float> mel(static_cast<size_t>(n_out) * static_cast<size_t>(n_mels));
  std::unique_ptr<DoubleBank> bank;
  if (p.fb_double == 1) bank = std::make_unique<DoubleBank>(filterbank, n_mels, n_freq, p.fb_layout);
  SpectrumJob job{y, win.data(), n_fft, p.hop_length, first, n_freq, p.magnitude == 1, fft, spectrum.data()};
  job.bank = bank.get();
  job.mel = mel.data();
  if (p.log_base != 2) job.log_params = &p;
  bool serial = true;
  const int used = run_spectrum(job, f, p.n_threads, &serial);

  // 6. Timing.
  if (timing) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "core_mel: STFT %d frames (n_fft=%d) %.2f ms [%d thread(s)%s]\n", f, n_fft, ms, used,
                 serial ? ", serial" : "");
  }

  // 7. Filterbank product (the double-precision one ran with the spectrum,
  // logarithm included).
  if (p.fb_double != 1) {
    core_gemm::blas_on_calling_thread();
    if (p.fb_layout == FbLayout::FreqsMels) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, f, n_mels, n_freq, 1.0f, spectrum.data(), n_freq,
                  filterbank, n_mels, 0.0f, mel.data(), n_mels);
    } else {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, f, n_mels, n_freq, 1.0f, spectrum.data(), n_freq, filterbank,
                  n_freq, 0.0f, mel.data(), n_mels);
    }
  }

  // 8. Logarithm; 9. padding frames.
  const size_t n_real = static_cast<size_t>(f) * n_mels;
  float pad_value = 0.0f;
  if (p.log_base != 2) {
    if (bank == nullptr) {
      for (size_t i = 0; i < n_real; ++i) mel[i] = log_value(mel[i], p);
    }
    pad_value = log_value(0.0f, p);
  }
  std::fill(mel.begin() + static_cast<std::ptrdiff_t>(n_real), mel.end(), pad_value);
  const int nn = n_out;
  n_frames = nn;

  // 10. Normalisation over all frames, padded ones included.
  if (p.norm_mode == 0) {
    for (int m = 0; m < n_mels; ++m) {
      double sum = 0.0;
      for (int j = 0; j < nn; ++j) sum += mel[static_cast<size_t>(j) * n_mels + m];
      const double mean = sum / nn;
      double sq = 0.0;
      for (int j = 0; j < nn; ++j) {
        const double d = mel[static_cast<size_t>(j) * n_mels + m] - mean;
        sq += d * d;
      }
      const double var = sq / (nn < 2 ? 1 : nn - 1);
      float sd = static_cast<float>(std::sqrt(var));
      if (std::isnan(sd)) sd = 0.0f;
      const float inv = 1.0f / (sd + 1e-5f);
      for (int j = 0; j < nn; ++j) {
        float& v = mel[static_cast<size_t>(j) * n_mels + m];
        v = static_cast<float>(v - mean) * inv;
      }
    }
  } else if (p.norm_mode == 1 || p.norm_mode == 2) {
    float mx = -1e30f;
    if (p.norm_mode == 1) {
      for (float v : mel) mx = std::max(mx, v);
    } else {
      mx = p.fixed_max;
    }
    for (float& v : mel) v = (std::max(v, mx - 8.0f) + 4.0f) * 0.25f;
  }

  // 11. Stacking: output frame g is input frames g*s .. g*s+s-1 side by side,
  // which frame-major storage already is.
  if (p.stack_frames > 1 && p.mel_major == 0) {
    const int g = nn / p.stack_frames;
    if (g < 1) {
      n_frames = 0;
      return {};
    }
    mel.resize(static_cast<size_t>(g) * p.stack_frames * n_mels);
    n_frames = g;
    return mel;
  }

  // 12. Layout.
  if (p.mel_major == 1) {
    std::vector<float> t(mel.size());
    for (int j = 0; j < nn; ++j)
      for (int m = 0; m < n_mels; ++m) t[static_cast<size_t>(m) * nn + j] = mel[static_cast<size_t>(j) * n_mels + m];
    return t;
  }
  return mel;
}

namespace {

template <typename ToMel, typename FromMel>
std::vector<float> build_fb(int sample_rate, int n_fft, int n_mels, float fmin, float fmax, FbLayout layout,
                            ToMel to_mel, FromMel from_mel, bool area_norm) {
  if (n_fft < 1 || n_mels < 1 || sample_rate < 1) return {};
  const int n_freq = n_fft / 2 + 1;
  const double top = fmax > 0.0f ? fmax : sample_rate * 0.5;
  const double mel_lo = to_mel(fmin);
  const double mel_hi = to_mel(top);
  std::vector<double> pts(static_cast<size_t>(n_mels) + 2);
  for (int i = 0; i < n_mels + 2; ++i) pts[i] = from_mel(mel_lo + (mel_hi - mel_lo) * i / (n_mels + 1));

  std::vector<float> fb(static_cast<size_t>(n_mels) * n_freq, 0.0f);
  for (int m = 0; m < n_mels; ++m) {
    const double l = pts[m], c = pts[m + 1], r = pts[m + 2];
    const double norm = area_norm ? (r > l ? 2.0 / (r - l) : 0.0) : 1.0;
    for (int k = 0; k < n_freq; ++k) {
      const double fk = static_cast<double>(sample_rate) * k / n_fft;
      double w = 0.0;
      if (l < c && fk >= l && fk <= c) {
        w = (fk - l) / (c - l);
      } else if (c < r && fk >= c && fk <= r) {
        w = (r - fk) / (r - c);
      }
      w = std::max(w, 0.0) * norm;
      const size_t at =
          layout == FbLayout::MelsFreqs ? static_cast<size_t>(m) * n_freq + k : static_cast<size_t>(k) * n_mels + m;
      fb[at] = static_cast<float>(w);
    }
  }
  return fb;
}

// Slaney's scale, with the single-precision constants of the reference
// implementations so that band edges land on the same bins.
constexpr float kSlaneyFSp = 66.666664f;  // 200/3 Hz per mel below 1 kHz
constexpr float kSlaneyMinLogMel = 15.000001f;
constexpr float kSlaneyLogStep = 0.068751775f;  // ln(6.4)/27

double slaney_mel(double f) {
  const float ff = static_cast<float>(f);
  if (ff < 1000.0f) return ff / kSlaneyFSp;
  return kSlaneyMinLogMel + std::log(ff / 1000.0f) / kSlaneyLogStep;
}

double slaney_hz(double m) {
  const float mm = static_cast<float>(m);
  if (mm < kSlaneyMinLogMel) return mm * kSlaneyFSp;
  return 1000.0f * std::exp((mm - kSlaneyMinLogMel) * kSlaneyLogStep);
}

}  // namespace

std::vector<float> build_htk_fb(int sample_rate, int n_fft, int n_mels, float fmin, float fmax, FbLayout layout) {
  return build_fb(
      sample_rate, n_fft, n_mels, fmin, fmax, layout, [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); },
      [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); }, false);
}

std::vector<float> build_slaney_fb(int sample_rate, int n_fft, int n_mels, float fmin, float fmax, FbLayout layout) {
  return build_fb(sample_rate, n_fft, n_mels, fmin, fmax, layout, slaney_mel, slaney_hz, true);
}

Params clamped_log10_params(int32_t n_fft, int32_t hop_length, int32_t n_mels) {
  Params mp;
  mp.n_fft = n_fft;
  mp.hop_length = hop_length;
  mp.win_length = n_fft;
  mp.n_mels = n_mels;
  mp.log_base = 1;
  mp.floor_mode = 1;
  mp.magnitude = 0;
  mp.norm_mode = 1;
  mp.mel_major = 1;
  mp.fb_layout = FbLayout::FreqsMels;
  mp.fb_double = 1;
  mp.log_floor = 1e-10f;
  mp.fixed_max = 1.5f;
  mp.center = true;
  mp.reflect_pad = true;
  mp.preemph = 0.0f;
  mp.drop_last_frame = true;
  mp.even_frames = false;
  mp.min_frames = 0;
  mp.stack_frames = 1;
  mp.n_threads = 0;
  return mp;
}

std::vector<float> periodic_hann(uint32_t n) {
  std::vector<float> w(n);
  for (uint32_t i = 0; i < n; ++i) w[i] = 0.5f - 0.5f * std::cos(6.2831855f * static_cast<float>(i) / static_cast<float>(n));
  return w;
}

}  // namespace core_mel

}  // namespace orvikasr
