// The TitaNet front end: pre-emphasis, the engine's STFT log-mel over the
// file's filterbank (zero-centred frames, a 400-sample Hann window centred
// in each n_fft frame, natural log with an additive guard), then per-bin
// normalisation with the population variance and the trailing frame rule.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/audio/kaldi.h"
#include "core/audio/mel.h"
#include "core/diagnostics/dev_dump.h"
#include "core/runtime/env.h"
#include "families/titanet/titanet_impl.h"

namespace orvikasr {

namespace titanet {
namespace {

constexpr float kPreemph = 0.97f;
constexpr float kLogGuard = 5.9604645e-8f;  // 2^-24
constexpr float kNormGuard = 1e-5f;

void radix2_fft(const float* input, int n, float* output) {
  thread_local std::vector<float> re, im;
  re.assign(input, input + n);
  im.assign(static_cast<size_t>(n), 0.0f);
  core_kaldi::fft_radix2(re.data(), im.data(), n);
  for (int k = 0; k < n; ++k) {
    output[2 * k] = re[static_cast<size_t>(k)];
    output[2 * k + 1] = im[static_cast<size_t>(k)];
  }
}

const char* debug_path(const char* name, const char* bare) {
  const char* v = orvikasr_env::get(name, bare);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

std::vector<float> compute_mel(const titanet_context& c, const float* pcm, int32_t n, int32_t& n_frames) {
  n_frames = 0;
  if (pcm == nullptr || n < 1) return {};
  std::vector<float> y(static_cast<size_t>(n));
  y[0] = pcm[0] - kPreemph * pcm[0];
  for (int32_t i = 1; i < n; ++i) y[static_cast<size_t>(i)] = pcm[i] - kPreemph * pcm[i - 1];

  core_mel::Params mp;
  mp.n_fft = c.n_fft;
  mp.hop_length = kHop;
  mp.win_length = kWindow;
  mp.n_mels = c.n_mels;
  mp.log_base = 0;    // natural log
  mp.floor_mode = 0;  // additive guard
  mp.log_floor = kLogGuard;
  mp.magnitude = 0;
  mp.norm_mode = 3;  // normalised below, with the population variance
  mp.mel_major = 0;
  mp.fb_layout = core_mel::FbLayout::MelsFreqs;
  mp.center = true;
  mp.reflect_pad = false;
  mp.n_threads = c.n_threads;
  int frames = 0;
  std::vector<float> mel = core_mel::compute(y.data(), n, c.window.data(), kWindow, c.mel_fb.data(), c.n_fft / 2 + 1,
                                             radix2_fft, mp, frames);
  if (mel.empty() || frames < 1) return {};
  const int32_t M = c.n_mels;
  for (int32_t m = 0; m < M; ++m) {
    double sum = 0.0, sq = 0.0;
    for (int f = 0; f < frames; ++f) {
      const double v = mel[static_cast<size_t>(f) * M + m];
      sum += v;
      sq += v * v;
    }
    const double mean = sum / frames;
    double var = sq / frames - mean * mean;
    if (var < 0.0) var = 0.0;
    const float mu = static_cast<float>(mean);
    const float inv_sd = 1.0f / (static_cast<float>(std::sqrt(var)) + kNormGuard);
    for (int f = 0; f < frames; ++f) {
      float& v = mel[static_cast<size_t>(f) * M + m];
      v = (v - mu) * inv_sd;
    }
  }
  const int32_t T = (n + kHop - 1) / kHop;
  if (frames > T) frames = T;
  mel.resize(static_cast<size_t>(frames) * M);
  n_frames = frames;

  if (const char* ref = debug_path("ORVIKASR_TITANET_REF_MEL", nullptr)) {
    // A file that does not open is passed over without a word.
    if (FILE* f = core_dev_dump::open_read(ref)) {
      const size_t got = std::fread(mel.data(), sizeof(float), mel.size(), f);
      (void)got;
      std::fclose(f);
      std::fprintf(stderr, "titanet: LOADED ref mel from %s (%d frames)\n", ref, n_frames);
    }
  }
  if (const char* dump = debug_path("ORVIKASR_TITANET_DUMP_MEL", nullptr)) {
    if (FILE* f = core_dev_dump::open(dump, core_dev_dump::Mode::kTruncate)) {
      std::fwrite(mel.data(), sizeof(float), mel.size(), f);
      std::fclose(f);
      std::fprintf(stderr, "titanet: DUMPED mel to %s (%d frames x %d mels)\n", dump, n_frames, M);
    }
  }
  return mel;
}

}  // namespace titanet

}  // namespace orvikasr
