// The recogniser's log-mel spectrogram: 25 ms Hann frames every 10 ms, a
// 400-point mixed-radix FFT over the static tables, the model's filterbank,
// log10 and a dynamic-range clamp of 8 decades. The audio is followed by
// 30 s of silence so a full window can start at any frame of the audio.
#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "families/whisper/whisper_impl.h"

namespace orvikasr {

namespace whisper_detail {
namespace {

// Samples enter through whisper_pcm_to_mel_with_state, and pcm_to_mel copies them into a padded
// buffer that the workers only read. Each worker takes every n_threads-th frame, windows it,
// transforms it with mel_fft and writes one column of the shared Spectrogram, so the threads need
// no lock. The clamp and rescale need the maximum over the whole spectrogram, so they run after
// the join. The result stays in the state, where whisper_state_mel gives access to it.
constexpr int kPadSamples = 30 * kSampleRate;
constexpr int kReflect = kFftSize / 2;

// Forward DFT of n reals at in[0..n) into out[0..2n) (interleaved complex);
// in has room for 2n values and out for 4n (the recursion's scratch).
void mel_fft(float* in, int n, float* out) {
  const float* sin_v = sin_table();
  const float* cos_v = cos_table();
  if (n == 1) {
    out[0] = in[0];
    out[1] = 0.0f;
    return;
  }
  // The tables cover one full turn in kFftSize entries, so a length-n transform reads them step
  // entries apart. From 400 the halving goes 200, 100, 50, 25, and the odd 25 is summed directly
  // with a step of 16.
  const int step = kFftSize / n;
  if (n % 2 == 1) {
    for (int k = 0; k < n; ++k) {
      float re = 0.0f, im = 0.0f;
      for (int j = 0; j < n; ++j) {
        const int idx = (k * j * step) % kFftSize;
        re = std::fma(in[j], cos_v[idx], re);
        im = std::fma(in[j], sin_v[idx], im);
      }
      out[2 * k] = re;
      out[2 * k + 1] = -im;
    }
    return;
  }
  const int h = n / 2;
  float* even = in + n;
  for (int i = 0; i < h; ++i) even[i] = in[2 * i];
  // The even result fills n floats from here and the odd half starts right after them, so its
  // scratch cannot overwrite that result. The input scratch at in + n serves both halves, because
  // the even call has finished with it.
  float* even_fft = out + 2 * n;
  mel_fft(even, h, even_fft);
  float* odd = even;
  for (int i = 0; i < h; ++i) odd[i] = in[2 * i + 1];
  float* odd_fft = even_fft + n;
  mel_fft(odd, h, odd_fft);
  for (int k = 0; k < h; ++k) {
    const int idx = k * step;
    const float c = cos_v[idx], s = sin_v[idx];
    const float ore = odd_fft[2 * k], oim = odd_fft[2 * k + 1];
    const float re = c * ore + s * oim;
    const float im = c * oim - s * ore;
    out[2 * k] = even_fft[2 * k] + re;
    out[2 * k + 1] = even_fft[2 * k + 1] + im;
    out[2 * (k + h)] = even_fft[2 * k] - re;
    out[2 * (k + h) + 1] = even_fft[2 * k + 1] - im;
  }
}

void mel_worker(int ith, const std::vector<float>& padded, int n_samples_plus, int n_threads, const Filterbank& filters,
                Spectrogram& mel) {
  std::vector<float> fft_in(2 * kFftSize, 0.0f);
  std::vector<float> fft_out(4 * 2 * kFftSize, 0.0f);
  const float* window = hann_window();
  const int n_fft = filters.n_fft;
  const int bound = std::min(mel.n_len, n_samples_plus / kHop + 1);
  int i = ith;
  for (; i < bound; i += n_threads) {
    const int offset = i * kHop;
    const int take = std::min(kFftSize, n_samples_plus - offset);
    for (int j = 0; j < take; ++j) fft_in[static_cast<size_t>(j)] = window[j] * padded[static_cast<size_t>(offset + j)];
    for (int j = std::max(take, 0); j < kFftSize; ++j) fft_in[static_cast<size_t>(j)] = 0.0f;
    mel_fft(fft_in.data(), kFftSize, fft_out.data());
    // Squared magnitudes replace the complex values in place. Slot j is written after 2j and 2j +
    // 1 are read, and later bins read only higher slots, so nothing is lost.
    for (int j = 0; j < n_fft; ++j) {
      const float re = fft_out[static_cast<size_t>(2 * j)];
      const float im = fft_out[static_cast<size_t>(2 * j + 1)];
      fft_out[static_cast<size_t>(j)] = std::fma(re, re, im * im);
    }
    for (int k = 0; k < mel.n_mel; ++k) {
      const float* f = filters.data.data() + static_cast<size_t>(k) * n_fft;
      double sum = 0.0;
      int j = 0;
      for (; j + 3 < n_fft; j += 4) {
        sum += fft_out[static_cast<size_t>(j)] * f[j] + fft_out[static_cast<size_t>(j + 1)] * f[j + 1] +
               fft_out[static_cast<size_t>(j + 2)] * f[j + 2] + fft_out[static_cast<size_t>(j + 3)] * f[j + 3];
      }
      for (; j < n_fft; ++j) sum += fft_out[static_cast<size_t>(j)] * f[j];
      mel.data[static_cast<size_t>(k) * mel.n_len + i] = static_cast<float>(std::log10(std::max(sum, 1e-10)));
    }
  }
  // Frames that start past the audio are not transformed. i goes on from the loop above, so the
  // worker stays on its own stride, and -10 is the log10 of the 1e-10 floor used there.
  for (; i < mel.n_len; i += n_threads) {
    for (int k = 0; k < mel.n_mel; ++k) mel.data[static_cast<size_t>(k) * mel.n_len + i] = -10.0f;
  }
}

}  // namespace

void pcm_to_mel(const Filterbank& filters, const float* samples, int n_samples, int n_threads, Spectrogram& mel) {
  n_samples = std::max(n_samples, 0);
  n_threads = std::max(n_threads, 1);
  // Reflection of the first samples (the edge sample not repeated); an input
  // shorter than the reflection reflects within itself and leaves zeros where
  // it has no sample.
  std::vector<float> padded(static_cast<size_t>(n_samples) + kPadSamples + 2 * kReflect, 0.0f);
  for (int i = 0; i < kReflect; ++i) {
    const int src = kReflect - i;
    if (src < n_samples) padded[static_cast<size_t>(i)] = samples[src];
  }
  std::copy(samples, samples + n_samples, padded.begin() + kReflect);
  mel.n_mel = filters.n_mel;
  // With 16000 samples at 16 kHz and a hop of 160, n_len is 496000 / 160 = 3100, while n_len_org,
  // which leaves out the silence, is 1 + 15800 / 160 = 99.
  mel.n_len = (n_samples + kPadSamples) / kHop;
  mel.n_len_org = 1 + (n_samples + kReflect - kFftSize) / kHop;
  mel.data.assign(static_cast<size_t>(mel.n_mel) * mel.n_len, 0.0f);
  const int n_plus = n_samples + kReflect;
  std::vector<std::thread> workers;
  for (int t = 1; t < n_threads; ++t) {
    workers.emplace_back(mel_worker, t, std::cref(padded), n_plus, n_threads, std::cref(filters), std::ref(mel));
  }
  mel_worker(0, padded, n_plus, n_threads, filters, mel);
  for (std::thread& w : workers) w.join();
  double mmax = -1e20;
  for (float v : mel.data) mmax = std::max(mmax, static_cast<double>(v));
  // A loudest value of 0 puts the floor at -8, so the output spans -1 to 1. All-silent input stays
  // at -10 and comes out as -1.5.
  const float floor_v = static_cast<float>(mmax - 8.0);
  for (float& v : mel.data) {
    if (v < floor_v) v = floor_v;
    v = static_cast<float>((static_cast<double>(v) + 4.0) * 0.25);
  }
}

}  // namespace whisper_detail

extern "C" {

int whisper_pcm_to_mel_with_state(whisper_context* ctx, whisper_state* state, const float* samples, int n_samples,
                                  int n_threads) {
  if (ctx == nullptr || state == nullptr) return -1;
  const int64_t t0 = ggml_time_us();
  try {
    whisper_detail::pcm_to_mel(ctx->model.filters, samples, n_samples, n_threads, state->mel);
  } catch (const std::exception& e) {
    whisper_detail::log(whisper_detail::kError, "%s: %s\n", "whisper_pcm_to_mel_with_state", e.what());
    return -1;
  }
  state->t_mel_us += ggml_time_us() - t0;
  return 0;
}

// The pointer refers to the state's own buffer, n_mel rows of n_frames values, and the next
// spectrogram written into this state may move it. n_frames counts the frames of trailing silence
// as well.
const float* whisper_state_mel(whisper_state* state, int* n_mel, int* n_frames) {
  if (state == nullptr) return nullptr;
  if (n_mel != nullptr) *n_mel = state->mel.n_mel;
  if (n_frames != nullptr) *n_frames = state->mel.n_len;
  return state->mel.data.data();
}

}  // extern "C"

}  // namespace orvikasr
