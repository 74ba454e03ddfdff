// Nemotron and GigaAM speed at their published widths with random Q8_0
// projections (Nemotron: d_model 1024, 24 layers, feed-forward 4096, a
// 13088-way joint; GigaAM: d_model 768, 16 layers, feed-forward 3072, a
// 1025-way joint): the real-time factor of a whole transcription of 10 s and
// 25 s, the encoder beside FLOPs / the measured sgemm rate, and the default
// and batched greedy transducer decoders beside the joint bytes a step reads
// / the measured read bandwidth. Not run by ctest.
//
//   cmake --build build --target nemotron_gigaam_bench && build/tests/engine/nemotron_gigaam/nemotron_gigaam_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/kit/bench_limits.hpp"
#include "families/gigaam/gigaam_impl.h"
#include "families/nemotron/nemotron_impl.h"
#include "models.hpp"
#include "read_bandwidth.hpp"
#include "sgemm_limit.hpp"

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Multiply-adds x 2 of the conformer layers over T frames (projections,
// feed-forward, convolution pointwise products, attention scores and values).
double layer_flops(double T, double d, double ff, double layers, bool rel_pos) {
  const double per = 2 * T * (4 * d * ff + 4 * d * d + 3 * d * d) + (rel_pos ? 2 * (2 * T - 1) * d * d : 0.0) +
                     2 * T * T * d * (rel_pos ? 3 : 2);
  return layers * per;
}

template <typename F>
double time_ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return ms_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  engine_bench::run_probe_if_asked(argc, argv);
  const double sg = 2.0 * 1024 * 512 * 1024 / engine_bench::sgemm_seconds(1024, 512, 1024, 4) / 1e9;
  const double bw = engine_bench::read_bandwidth(1) / 1e9;
  engine_bench::print_kernel_note();
  std::printf("sgemm 1024x512x1024: %.1f GFLOP/s (4 threads); read bandwidth %.1f GB/s (1 thread)\n", sg, bw);

  {
    nemo_giga_test::NemotronOptions o;
    o.n_mels = 128;
    o.d_model = 1024;
    o.n_heads = 8;
    o.head_dim = 128;
    o.n_layers = 24;
    o.ff = 4096;
    o.channels = 256;
    o.kernel = 9;
    o.pred_hidden = 640;
    o.joint_hidden = 640;
    o.num_prompts = 128;
    o.prompt_mid = 2048;
    o.matrix_type = GGML_TYPE_Q8_0;
    o.vocab.clear();
    for (int i = 0; i < 13087; ++i) o.vocab.push_back("\xE2\x96\x81t" + std::to_string(i));
    std::fprintf(stderr, "writing the Nemotron benchmark model...\n");
    nemotron_context_params p = nemotron_context_default_params();
    p.n_threads = 4;
    p.verbosity = 0;
    const std::string path = "/tmp/nemotron_bench.gguf";
    if (!nemo_giga_test::nemotron_model(o).write(path)) return 1;
    nemo_giga_test::NemotronCtx ctx(nemotron_init_from_file(path.c_str(), p));
    if (!ctx) return 1;
    std::printf("\nNemotron   %6s %9s %9s %11s %10s %10s %7s\n", "sec", "total ms", "RTF", "encoder ms", "FLOPs/sg",
                "default ms", "batched");
    for (int s : {10, 25}) {
      const std::vector<float> pcm = nemo_giga_test::noise(static_cast<size_t>(s) * 16000);
      const double total =
          time_ms([&] { nemotron_result_free(nemotron_transcribe_ex(ctx.ctx, pcm.data(), s * 16000, 0)); });
      int32_t t_mel = 0, T = 0, W = 0;
      const std::vector<float> mel = orvikasr::nemotron_compute_mel(ctx.ctx, pcm.data(), s * 16000, t_mel);
      std::vector<float> enc;
      const double enc_ms =
          time_ms([&] { orvikasr::nemotron_encode_full(ctx.ctx, mel.data(), 128, t_mel, enc, T, W); });
      const double dec = time_ms([&] { orvikasr::nemotron_decode_greedy(ctx.ctx, enc.data(), T, W); });
      const double bat = time_ms([&] { orvikasr::nemotron_decode_batched(ctx.ctx, enc.data(), T, W); });
      const double limit = layer_flops(T, 1024, 4096, 24, true) / (sg * 1e9) * 1e3;
      std::printf("           %6d %9.1f %9.3f %11.1f %10.1f %10.1f %7.1f\n", s, total, total / (s * 1e3), enc_ms, limit,
                  dec, bat);
    }
    const double joint_bytes = 4.0 * (640.0 * 13088 + 2 * 640.0 * 640 + 2 * 2 * 4 * 640.0 * 640);
    std::printf("one step reads %.1f MB of F32 joint and predictor weights: %.1f us at %.1f GB/s\n", joint_bytes / 1e6,
                joint_bytes / (bw * 1e9) * 1e6, bw);
    std::printf("peak resident set: %.0f MiB\n", orvikasr_testkit::peak_rss_mib());
    std::remove(path.c_str());
  }
  orvikasr_testkit::reset_peak_rss();
  {
    nemo_giga_test::GigaamOptions o;
    o.n_mels = 64;
    o.d_model = 768;
    o.n_heads = 16;
    o.head_dim = 48;
    o.n_layers = 16;
    o.ff = 3072;
    o.pred_hidden = 320;
    o.joint_hidden = 320;
    o.matrix_type = GGML_TYPE_Q8_0;
    o.vocab.clear();
    for (int i = 0; i < 1024; ++i) o.vocab.push_back("\xE2\x96\x81t" + std::to_string(i));
    std::fprintf(stderr, "writing the GigaAM benchmark model...\n");
    gigaam_context_params p = gigaam_context_default_params();
    p.n_threads = 4;
    p.verbosity = 0;
    const std::string path = "/tmp/gigaam_bench.gguf";
    if (!nemo_giga_test::gigaam_model(o).write(path)) return 1;
    nemo_giga_test::GigaamCtx ctx(gigaam_init_from_file(path.c_str(), p));
    if (!ctx) return 1;
    std::printf("\nGigaAM     %6s %9s %9s %11s %10s %10s\n", "sec", "total ms", "RTF", "encoder ms", "FLOPs/sg",
                "decode ms");
    for (int s : {10, 25}) {
      const std::vector<float> pcm = nemo_giga_test::noise(static_cast<size_t>(s) * 16000);
      const double total =
          time_ms([&] { gigaam_result_free(gigaam_transcribe_ex(ctx.ctx, pcm.data(), s * 16000, 0)); });
      int32_t t_mel = 0, T = 0, W = 0;
      const std::vector<float> mel = orvikasr::gigaam_compute_mel(ctx.ctx, pcm.data(), s * 16000, t_mel);
      std::vector<float> enc;
      const double enc_ms = time_ms([&] { orvikasr::gigaam_encode(ctx.ctx, mel.data(), 64, t_mel, enc, T, W); });
      const double dec = time_ms([&] { orvikasr::gigaam_decode_rnnt(ctx.ctx, enc.data(), T, W); });
      const double limit = layer_flops(T, 768, 3072, 16, false) / (sg * 1e9) * 1e3;
      std::printf("           %6d %9.1f %9.3f %11.1f %10.1f %10.1f\n", s, total, total / (s * 1e3), enc_ms, limit, dec);
    }
    const double joint_bytes = 4.0 * (320.0 * 1025 + 2 * 320.0 * 320 + 2 * 4 * 320.0 * 320);
    std::printf("one step reads %.2f MB of F32 joint and predictor weights: %.2f us at %.1f GB/s\n", joint_bytes / 1e6,
                joint_bytes / (bw * 1e9) * 1e6, bw);
    std::printf("peak resident set: %.0f MiB\n", orvikasr_testkit::peak_rss_mib());
    std::remove(path.c_str());
  }
  return 0;
}
