// Speed of the encoder-decoder recognisers on random Q8_0 weights. FireRed
// ASR: the real-time factor on 30 s and 60 s, greedy and with a beam of 4,
// and the milliseconds of one decoder step with the projection graph cache
// on and off beside the bytes a step reads / the measured read bandwidth.
// Dolphin, on random Q8_0 weights at the published widths with fewer
// layers: the real-time factor of a whole transcription (encoder, CTC beam
// of 4, prompt detection and rescoring) on 30 s and 60 s, the encoder alone
// beside its FLOPs / the measured sgemm rate, and the milliseconds of one
// full decoder pass beside the bytes it reads / the measured read
// bandwidth. Not run by ctest.
//
//   cmake --build build --target enc_dec_asr_bench && build/tests/engine/enc_dec_asr/enc_dec_asr_bench
#include <chrono>
#include <cstdlib>
#include <memory>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "dolphin_models.hpp"
#include "engine/kit/bench_limits.hpp"
#include "families/dolphin/dolphin.h"
#include "families/dolphin/dolphin_impl.h"
#include "families/firered_asr/firered_asr.h"
#include "families/firered_asr/firered_asr_impl.h"
#include "firered_models.hpp"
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
  {
    firered_test::Plan fp;
    fp.d = 512;
    fp.heads = 8;
    fp.inner = 2048;
    fp.vocab = 8667;
    fp.pe_maxlen = 1600;
    fp.dec_pe = 256;
    fp.enc_layers = 4;
    fp.dec_layers = 4;
    fp.matrix = GGML_TYPE_Q8_0;
    const std::string fpath = "/tmp/enc_dec_asr_bench_firered.gguf";
    std::fprintf(stderr, "writing the FireRed model...\n");
    if (!firered_test::model(fp).write(fpath)) return 1;
    for (int beam : {1, 4}) {
      firered_asr_context_params p = firered_asr_context_default_params();
      p.verbosity = 0;
      p.use_gpu = false;
      p.n_threads = threads;
      p.beam_size = beam;
      firered_asr_context* c = firered_asr_init_from_file(fpath.c_str(), p);
      if (c == nullptr) return 1;
      for (int seconds : {30, 60}) {
        const std::vector<float> pcm = noise(static_cast<size_t>(seconds) * 16000);
        const auto t0 = std::chrono::steady_clock::now();
        firered_asr_result_free(firered_asr_transcribe_with_probs(c, pcm.data(), static_cast<int32_t>(pcm.size())));
        const double ms = ms_since(t0);
        std::printf("firered %d enc + %d dec layers d=512, %d s, beam %d: %.1f ms, RTF %.4f\n", fp.enc_layers,
                    fp.dec_layers, seconds, beam, ms, ms / (seconds * 1000.0));
      }
      firered_asr_free(c);
    }
    for (const char* cache : {"1", "0"}) {
      setenv("ORVIKASR_FIRERED_MATVEC_CACHE", cache, 1);
      firered_asr_context_params p = firered_asr_context_default_params();
      p.verbosity = 0;
      p.use_gpu = false;
      p.n_threads = threads;
      firered_asr_context* c = firered_asr_init_from_file(fpath.c_str(), p);
      if (c == nullptr) return 1;
      const int32_t T = 750;
      std::vector<float> enc(static_cast<size_t>(T) * fp.d, 0.1f);
      auto st = orvikasr::firered_impl::make_state(*c, enc, T);
      orvikasr::firered_impl::Hyp h;
      h.tokens = {firered_test::kSos};
      for (int32_t l = 0; l < fp.dec_layers; ++l) {
        h.k.push_back(std::make_shared<std::vector<float>>());
        h.v.push_back(std::make_shared<std::vector<float>>());
      }
      std::vector<orvikasr::firered_impl::Hyp*> one{&h};
      orvikasr::firered_impl::step(*c, *st, one, 0);
      const int steps = 20;
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 1; i <= steps; ++i) orvikasr::firered_impl::step(*c, *st, one, i);
      const double ms = ms_since(t0) / steps;
      const double bytes = (fp.dec_layers * (6.0 * fp.d * fp.d + 2.0 * fp.d * fp.inner) + fp.d * static_cast<double>(fp.vocab)) *
                           34.0 / 32.0;
      std::printf("firered decoder step over %d frames, matvec cache %s: %.2f ms (bytes/bandwidth %.3f ms)\n", T,
                  cache[0] == '1' ? "on" : "off", ms, bytes / bw * 1e3);
      firered_asr_free(c);
    }
    unsetenv("ORVIKASR_FIRERED_MATVEC_CACHE");
    std::remove(fpath.c_str());
  }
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
