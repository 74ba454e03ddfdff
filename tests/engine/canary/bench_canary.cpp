// Canary speed at published shapes with random Q8_0 weights: encoder
// milliseconds per 30 s and 40 s window (the streamed windows' lengths).
// Each window prints the cold first call (first ms) and the engine's one
// figure (engine ms): the fastest of the kPairedRounds calls interleaved with
// ONNX Runtime's F32 and int8 calls on the same FastConformer shapes
// (onnx_peer.hpp; the 30 s window only, the 40 s one has no peer graph and
// its calls are timed alike alone); beside it the peer's figures and their
// ratios to the engine's, the FLOPs at the machine's FMA and VNNI ceilings
// measured in the same run and their shares at the engine's figure
// (ceilings.hpp), and both node profiles; then the decoder's cost per token,
// greedily and by beam, beside the bytes one step reads / the measured read
// bandwidth.
//
//   cmake --build build --target canary_bench && build/tests/engine/canary/canary_bench [180m|1b] [tN...]
//
// With BRELVO_BENCH_SMALL=1 the shapes are tiny (width 64, 2 layers, a 2 s
// window, 2 threads, greedy decoding only): ctest runs it so.
//
// tN adds N to the thread counts of the encoder and the decoder (2 and 8
// when none is given).
//
// 180m (the default): d_model 512, 17 encoder and 4 decoder layers, 8 heads,
// feed-forward 2048. 1b: d_model 1024, 32 encoder and 4 decoder layers, 8
// heads, feed-forward 4096 (a file of about 1 GB is written first).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "canary_model.hpp"
#include "ceilings.hpp"
#include "encoder_flops.hpp"
#include "engine/kit/bench_kit.hpp"
#include "families/canary/canary_impl.h"
#include "ggml-cpu.h"
#include "load_reading.hpp"
#include "node_profile.hpp"
#include "onnx_peer.hpp"
#include "read_bandwidth.hpp"

namespace {

using engine_bench::ms_since;
using engine_bench::small_mode;

// Bytes one single-token decoder step reads: Q8_0 weights (34 bytes per 32
// values), the F16 cross keys and values of the window and the self cache.
double step_bytes(double d, double ff, double layers, double vocab, double n_enc, double n_past) {
  const double q8 = 34.0 / 32.0;
  const double weights = layers * (8 * d * d + 2 * d * ff) * q8 + d * vocab * q8 + d * vocab * q8 / vocab;
  const double caches = layers * (2 * n_enc * d * 2 + 2 * n_past * d * 2);
  return weights + caches;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // in order with the profiles on standard error
  const bool small = small_mode();
  const bool big = !small && argc > 1 && std::strcmp(argv[1], "1b") == 0;
  std::vector<int> thread_counts;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == 't') thread_counts.push_back(std::max(1, std::atoi(argv[i] + 1)));
  }
  if (thread_counts.empty()) thread_counts = small ? std::vector<int>{2} : std::vector<int>{2, 8};
  const char* peer = small ? "fastconformer_tiny" : big ? "canary_1b" : "canary_180m";
  canary_test::Options o;
  o.n_mels = 128;
  o.d_model = small ? 64 : big ? 1024 : 512;
  o.n_heads = small ? 4 : 8;
  o.head_dim = o.d_model / o.n_heads;
  o.enc_layers = small ? 2 : big ? 32 : 17;
  o.dec_layers = small ? 1 : 4;
  o.ff = small ? 128 : big ? 4096 : 2048;
  o.channels = small ? 16 : 256;
  o.kernel = 9;
  o.max_dec_ctx = 1024;
  o.matrix_type = GGML_TYPE_Q8_0;
  o.vocab_size = small ? 512 : 16384;
  o.end_of_text = false;
  const engine_bench::BenchDir dir("canary_bench");
  const std::string path = dir.file("canary_bench.gguf");
  std::fprintf(stderr, "writing the benchmark model...\n");
  canary_test::Ctx ctx(canary_test::open(canary_test::model(o), path, 0));
  if (!ctx) return 1;
  const double bw = engine_bench::read_bandwidth(1) / 1e9;
  std::printf("read bandwidth: %.1f GB/s\n", bw);
  // Each window: a first call, then the paired rounds (the 40 s window has
  // no peer graph: its rounds run alone).
  std::printf("%-8s %4s %9s %9s\n", "window", "thr", "first ms", "engine ms");
  int32_t n_enc_40 = 0;
  std::vector<float> enc_40;
  const std::vector<int> windows = small ? std::vector<int>{2} : std::vector<int>{30, 40};
  for (int threads : thread_counts) {
    engine_bench::use_threads(ctx.ctx, threads);
    for (int s : windows) {
      const std::vector<float> pcm = canary_test::noise(static_cast<size_t>(s) * 16000);
      int32_t t_mel = 0;
      const std::vector<float> mel = orvikasr::canary_compute_mel(ctx.ctx, pcm.data(), s * 16000, t_mel);
      int32_t n_enc = 0;
      std::vector<float> enc;
      const auto call = [&] { enc = orvikasr::canary_run_encoder(ctx.ctx, mel.data(), 128, t_mel, n_enc); };
      const auto t0 = engine_bench::now();
      call();
      const double first = ms_since(t0);
      // Measured before the rounds: a measurement's threads would otherwise
      // share the cores with the calls.
      const engine_bench::Ceilings ceilings = engine_bench::measure_ceilings(threads);
      const engine_bench::Paired paired = engine_bench::paired_rounds(s == windows.front() ? peer : nullptr, threads,
                                                                      call, engine_bench::take_load_readings);
      std::printf("%5d s  %4d %9.1f %9.1f\n", s, threads, first, paired.engine_ms);
      engine_bench::print_peer_line(paired);
      const engine_bench::Flops f = engine_bench::conformer_flops(
          engine_bench::depthwise_conformer(o.d_model, o.n_heads, o.enc_layers, o.ff, o.n_mels, o.channels), n_enc);
      engine_bench::print_ceiling_line(ceilings, f.other, f.weights, paired.engine_ms * 1e-3);
      if (s == windows.front()) {
        engine_bench::NodeProfile prof;
        prof.attach(ctx->sched.get(), /*stem_until_norm=*/false);
        prof.begin_call();
        call();
        prof.end_call();
        prof.detach();
        char title[80];
        std::snprintf(title, sizeof(title), "canary encoder, %d s, %d threads", s, threads);
        prof.print(title);
      }
      if (s == windows.back()) {
        n_enc_40 = n_enc;
        enc_40 = std::move(enc);
      }
    }
  }
  std::printf("peak resident set: %.0f MiB\n", orvikasr_testkit::peak_rss_mib());
  if (enc_40.empty()) return 1;

  // Decoding a 40 s window: 64 tokens (no end-of-text piece, so every
  // hypothesis runs to the limit) greedily and by beams of 4 and 8.
  const int32_t tokens = small ? 4 : 64;
  canary_set_max_new_tokens(ctx.ctx, tokens);
  const double bytes = step_bytes(o.d_model, o.ff, o.dec_layers, o.vocab_size, n_enc_40, 8 + tokens / 2);
  std::printf("one decoder step reads %.1f MB / %.1f GB/s = %.1f us\n", bytes / 1e6, bw, bytes / (bw * 1e9) * 1e6);
  std::printf("%-6s %4s %12s %14s %10s\n", "beam", "thr", "ms/token", "steps/token", "us/step");
  for (int threads : thread_counts) {
    engine_bench::use_threads(ctx.ctx, threads);
    for (int32_t beam : small ? std::vector<int32_t>{1} : std::vector<int32_t>{1, 4, 8}) {
      canary_set_beam_size(ctx.ctx, beam);
      const auto t0 = engine_bench::now();
      canary_result* r = orvikasr::canary_finish_from_encoder(ctx.ctx, enc_40.data(), n_enc_40, "en", "en", true, 0);
      const double ms = ms_since(t0);
      const int32_t n = r != nullptr ? r->n_tokens : 0;
      canary_result_free(r);
      if (n < 1) continue;
      std::printf("%-6d %4d %12.2f %14d %10.1f\n", beam, threads, ms / n, beam,
                  ms * 1e3 / (static_cast<double>(n) * beam));
    }
  }
  return 0;
}
