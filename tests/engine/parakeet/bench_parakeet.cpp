// Parakeet speed at the 0.6B shapes with random Q8_0 weights (d_model 1024,
// 24 layers, 8 heads, feed-forward 4096): encoder milliseconds and the
// encoder graph's compute buffer by audio length and attention form, at 2
// and 8 threads, beside FLOPs / the measured sgemm rate; and microseconds
// per transducer step (prediction network and joint on the host) beside the
// bytes it reads / the measured read bandwidth; then where the flash form's
// time goes, node by node. Not run by ctest.
//
//   cmake --build build --target parakeet_bench && build/tests/engine/parakeet/parakeet_bench [tN...] [seconds...]
//
// tN adds N to the thread counts (2 and 8 when none is given).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/kit/bench_kit.hpp"
#include "families/parakeet/parakeet_impl.h"
#include "ggml-cpu.h"
#include "node_profile.hpp"
#include "parakeet_model.hpp"
#include "read_bandwidth.hpp"
#include "sgemm_limit.hpp"

namespace {

using engine_bench::ms_since;

// Multiply-adds x 2 of one encoder pass over T frames (matrix products and
// attention scores; element-wise work left out).
double encoder_flops(double T, double d, double ff, double layers, double window) {
  const double keys = window > 0 ? 3 * window : T;
  const double per_layer = 2 * T * (4 * d * ff + 4 * d * d + 3 * d * d) + 2 * (2 * T - 1) * d * d +
                           2 * T * keys * d * 3;  // content, position and value products
  return layers * per_layer;
}

}  // namespace

int main(int argc, char** argv) {
  engine_bench::run_probe_if_asked(argc, argv);
  std::vector<int> seconds;
  std::vector<int> thread_counts;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == 't') {
      thread_counts.push_back(std::max(1, std::atoi(argv[i] + 1)));
    } else {
      seconds.push_back(std::atoi(argv[i]));
    }
  }
  if (seconds.empty()) seconds = {10, 30, 60};
  if (thread_counts.empty()) thread_counts = {2, 8};
  parakeet_test::Options o;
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
  o.matrix_type = GGML_TYPE_Q8_0;
  o.vocab.clear();
  for (int i = 0; i < 1024; ++i) o.vocab.push_back("\xE2\x96\x81t" + std::to_string(i));
  const engine_bench::BenchDir dir("parakeet_bench");
  const std::string path = dir.file("parakeet_bench.gguf");
  std::fprintf(stderr, "writing the benchmark model...\n");
  parakeet_test::Ctx ctx(parakeet_test::open(parakeet_test::model(o), path));
  if (!ctx) return 1;
  const auto sgemm_gflops = [](int threads) {
    return 2.0 * 1024 * 512 * 1024 / engine_bench::sgemm_seconds(1024, 512, 1024, threads) / 1e9;
  };
  std::vector<double> sg;
  for (int threads : thread_counts) sg.push_back(sgemm_gflops(threads));
  engine_bench::print_kernel_note();
  for (size_t i = 0; i < thread_counts.size(); ++i) {
    std::printf("sgemm 1024x512x1024: %.1f GFLOP/s (%d threads)\n", sg[i], thread_counts[i]);
  }
  struct Form {
    const char* name;
    const char* env;
    int left;
  };
  const Form forms[] = {{"flash", nullptr, -1},
                        {"manual", "ORVIKASR_FC_NO_FLASH", -1},
                        {"tiled", "ORVIKASR_FC_TILED_ATTN", -1},
                        {"windowed", nullptr, 64}};
  std::printf("%-9s %4s %6s %9s %10s %12s %8s\n", "form", "thr", "sec", "ms", "buffer MiB", "FLOPs/sgemm", "ratio");
  for (size_t ti = 0; ti < thread_counts.size(); ++ti) {
    const int threads = thread_counts[ti];
    engine_bench::use_threads(ctx.ctx, threads);
    for (const Form& f : forms) {
      if (f.env != nullptr) setenv(f.env, "1", 1);
      parakeet_set_att_context(ctx.ctx, f.left, f.left);
      for (int s : seconds) {
        const std::vector<float> pcm = parakeet_test::noise(static_cast<size_t>(s) * 16000);
        int32_t t_mel = 0;
        const std::vector<float> mel = orvikasr::parakeet_compute_mel(ctx.ctx, pcm.data(), s * 16000, t_mel);
        int32_t t_enc = 0;
        const auto t0 = engine_bench::now();
        const std::vector<float> enc = orvikasr::parakeet_run_encoder(ctx.ctx, mel.data(), 128, t_mel, t_enc);
        const double ms = ms_since(t0);
        const double buf =
            ctx->sched
                ? static_cast<double>(ggml_backend_sched_get_buffer_size(ctx->sched.get(), ctx->backend)) / (1 << 20)
                : 0.0;
        const double limit_ms = encoder_flops(t_enc, 1024, 4096, 24, f.left > 0 ? f.left : 0) / (sg[ti] * 1e9) * 1e3;
        std::printf("%-9s %4d %6d %9.1f %10.1f %12.1f %8.2f\n", f.name, threads, s, ms, buf, limit_ms,
                    limit_ms > 0 ? ms / limit_ms : 0.0);
      }
      if (f.env != nullptr) unsetenv(f.env);
    }
  }
  std::printf("peak resident set: %.0f MiB\n", orvikasr_testkit::peak_rss_mib());

  // One more flash pass with the node profile on: where the time goes.
  {
    const int threads = thread_counts.front();
    const int s = seconds.front();
    engine_bench::use_threads(ctx.ctx, threads);
    parakeet_set_att_context(ctx.ctx, -1, -1);
    const std::vector<float> pcm = parakeet_test::noise(static_cast<size_t>(s) * 16000);
    int32_t t_mel = 0;
    const std::vector<float> mel = orvikasr::parakeet_compute_mel(ctx.ctx, pcm.data(), s * 16000, t_mel);
    int32_t t_enc = 0;
    engine_bench::NodeProfile prof;
    if (ctx->sched) {
      prof.attach(ctx->sched.get(), /*stem_until_norm=*/false);
      prof.begin_call();
      orvikasr::parakeet_run_encoder(ctx.ctx, mel.data(), 128, t_mel, t_enc);
      prof.end_call();
      prof.detach();
      char title[64];
      std::snprintf(title, sizeof(title), "parakeet flash encoder, %d s, %d threads", s, threads);
      prof.print(title);
    }
  }

  // One transducer step: a prediction step and a joint evaluation.
  orvikasr::parakeet_prepare_decoder(ctx.ctx);
  const auto& jc = ctx->joint_c;
  orvikasr::core_transducer::pred_state st;
  st.reset(640);
  std::vector<float> pred_out, logits, enc_proj(640, 0.1f);
  const int steps = 2000;
  const auto t0 = engine_bench::now();
  for (int i = 0; i < steps; ++i) {
    orvikasr::core_transducer::pred_step(ctx->pred_c, i % 1000, st, pred_out);
    orvikasr::core_transducer::joint_forward(jc, enc_proj.data(), pred_out, logits);
  }
  const double us = ms_since(t0) * 1e3 / steps;
  const double bytes = 4.0 * (2 * 2 * 4 * 640.0 * 640 + 640.0 * 640 + static_cast<double>(jc.vocab_total) * 640);
  const double bw = engine_bench::read_bandwidth(1) / 1e9;
  std::printf("transducer step: %.1f us; %.1f MB read / %.1f GB/s = %.1f us\n", us, bytes / 1e6, bw,
              bytes / (bw * 1e9) * 1e6);
  return 0;
}
