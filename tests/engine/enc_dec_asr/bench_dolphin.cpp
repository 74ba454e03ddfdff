// Speed of Dolphin on random Q8_0 weights at the published widths with fewer
// layers: the real-time factor of a whole transcription (encoder, CTC beam
// of 4, prompt detection and rescoring) on 30 s and 60 s, the encoder alone
// beside its FLOPs / the measured sgemm rate, and the milliseconds of one
// full decoder pass beside the bytes it reads / the measured read
// bandwidth. Not run by ctest.
//
//   cmake --build build --target enc_dec_asr_bench && build/tests/engine/enc_dec_asr/enc_dec_asr_bench
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "dolphin_models.hpp"
#include "engine/kit/bench_limits.hpp"
#include "families/dolphin/dolphin.h"
#include "families/dolphin/dolphin_impl.h"
#include "read_bandwidth.hpp"
#include "sgemm_limit.hpp"

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

std::vector<float> noise(size_t n) {
  std::mt19937 rng(1);
  std::normal_distribution<float> nd(0.0f, 0.1f);
  std::vector<float> pcm(n);
  for (float& v : pcm) v = nd(rng);
  return pcm;
}

// Multiply-adds of the encoder over T' frames, times two.
double encoder_flops(const dolphin_test::Dims& d, double t) {
  const double D = d.d, U = d.units, F = d.enc_ffn;
  const double per_frame = 2 * (2 * D * F) + 5 * D * D + D * U + U / 2 * D + 2 * D * D + 3 * t * D;
  return 2.0 * per_frame * t * d.enc_layers;
}

}  // namespace

int main(int argc, char** argv) {
  engine_bench::run_probe_if_asked(argc, argv);
  const int threads = 4;
  const double sg = 2.0 * 1024 * 512 * 1024 / engine_bench::sgemm_seconds(1024, 512, 1024, threads) / 1e9;
  const double bw = engine_bench::read_bandwidth(threads);
  std::printf("sgemm 1024x512x1024: %.1f GFLOP/s, read bandwidth %.1f GB/s (%d threads)\n", sg, bw / 1e9, threads);
  dolphin_test::Dims d;
  d.n_mels = 80;
  d.d = 768;
  d.enc_heads = 12;
  d.units = 3072;
  d.kc = 31;
  d.km = 31;
  d.dec_heads = 12;
  d.channels = 64;
  d.enc_pe = 1600;
  d.dec_pe = 2048;
  d.enc_ffn = 3072;
  d.dec_ffn = 3072;
  d.enc_layers = 4;
  d.dec_layers = 2;
  d.extra_pieces = 4000;
  d.matrix = GGML_TYPE_Q8_0;
  const std::string path = "/tmp/enc_dec_asr_bench_dolphin.gguf";
  std::fprintf(stderr, "writing the Dolphin model...\n");
  if (!dolphin_test::model(d).write(path)) return 1;
  dolphin_context_params p = dolphin_context_default_params();
  p.verbosity = 0;
  p.use_gpu = false;
  p.n_threads = threads;
  p.beam_size = 4;
  dolphin_context* c = dolphin_init_from_file(path.c_str(), p);
  if (c == nullptr) return 1;
  for (int seconds : {30, 60}) {
    const std::vector<float> pcm = noise(static_cast<size_t>(seconds) * 16000);
    const auto t0 = std::chrono::steady_clock::now();
    dolphin_result* r = dolphin_transcribe_ex(c, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr, nullptr);
    const double ms = ms_since(t0);
    dolphin_result_free(r);
    const double t_enc = std::floor(((seconds * 100.0 - 2) / 2 - 1) / 2);
    std::printf("dolphin %d enc + %d dec layers d=768, %d s, beam 4: %.1f ms, RTF %.4f (encoder FLOPs/sgemm %.1f ms)\n",
                d.enc_layers, d.dec_layers, seconds, ms, ms / (seconds * 1000.0),
                encoder_flops(d, t_enc) / (sg * 1e9) * 1e3);
  }
  {
    std::vector<float> enc(static_cast<size_t>(750) * d.d, 0.1f);
    std::vector<int32_t> ids = {2, 6, 7, 4, 5};
    for (int i = 0; i < 20; ++i) ids.push_back(12 + i);
    orvikasr::dolphin_impl::decoder_log_probs(*c, ids, enc, 750);
    const auto t0 = std::chrono::steady_clock::now();
    const int reps = 5;
    for (int i = 0; i < reps; ++i) orvikasr::dolphin_impl::decoder_log_probs(*c, ids, enc, 750);
    const double ms = ms_since(t0) / reps;
    const double V = 12.0 + d.extra_pieces;
    const double bytes = d.dec_layers * (8.0 * d.d * d.d + 2.0 * d.d * d.dec_ffn) * 34.0 / 32.0 + 2 * V * d.d * 4.0;
    std::printf("dolphin decoder pass, %zu tokens over 750 frames: %.2f ms (bytes/bandwidth %.2f ms)\n", ids.size(),
                ms, bytes / bw * 1e3);
  }
  dolphin_free(c);
  std::remove(path.c_str());
  std::printf("peak RSS %.0f MiB\n", orvikasr_testkit::peak_rss_mib());
  return 0;
}
