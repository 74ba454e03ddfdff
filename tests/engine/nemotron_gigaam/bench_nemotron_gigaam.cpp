// Nemotron and GigaAM speed at their published widths with random Q8_0
// projections (Nemotron: d_model 1024, 24 layers, feed-forward 4096, a
// 13088-way joint; GigaAM: d_model 768, 16 layers, feed-forward 3072, a
// 1025-way joint): the real-time factor of a whole transcription of 10 s and
// 30 s, and the default and batched greedy transducer decoders beside the
// joint bytes a step reads / the measured read bandwidth (4 threads); then
// each encoder over 30 s on 2 and 8 threads: the cold first call (first ms)
// and the engine's one figure (engine ms), the fastest of the kPairedRounds
// calls interleaved with ONNX Runtime's F32 and int8 calls on the same shapes
// (onnx_peer.hpp; timed alike when the peer cannot run), beside the peer's
// figures and their ratios to the engine's, FLOPs at the FMA and VNNI
// ceilings measured in the same run and their shares at the engine's figure
// (ceilings.hpp), and its node profile beside the peer's.
//
//   cmake --build build --target nemotron_gigaam_bench && build/tests/engine/nemotron_gigaam/nemotron_gigaam_bench
//
// With BRELVO_BENCH_SMALL=1 the shapes are tiny (width 64, 2 layers, 2 s, 2
// threads): ctest runs it so. BRELVO_BENCH_ENCODERS_ONLY=1 leaves out the
// transcriptions and decoders (the encoders' rows alone, for comparing two
// builds side by side).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ceilings.hpp"
#include "encoder_flops.hpp"
#include "core/runtime/compute_threads.h"
#include "engine/kit/bench_kit.hpp"
#include "families/gigaam/gigaam_impl.h"
#include "families/nemotron/nemotron_impl.h"
#include "ggml-cpu.h"
#include "load_reading.hpp"
#include "models.hpp"
#include "node_profile.hpp"
#include "onnx_peer.hpp"
#include "read_bandwidth.hpp"

namespace {

using engine_bench::ms_since;
using engine_bench::small_mode;
using engine_bench::switch_on;

template <typename F>
double time_ms(F&& f) {
  const auto t0 = engine_bench::now();
  f();
  return ms_since(t0);
}

// The family's encoder over `seconds` of noise on each thread count of the
// run: the first call, the paired rounds beside the peer graph `peer` (the
// engine's figure their fastest call), the ceilings at that figure, the
// node profile of its scheduler. `mel_of` and `encode_of` are the family's
// front end and whole-input encoder.
template <typename Ctx, typename MelOf, typename EncodeOf>
void encoder_rows(const char* name, int seconds, Ctx* ctx, MelOf mel_of, EncodeOf encode_of, int32_t n_mels,
                  const char* peer, const engine_bench::ConformerShape& shape) {
  const std::vector<float> pcm = nemo_giga_test::noise(static_cast<size_t>(seconds) * 16000);
  int32_t t_mel = 0;
  const std::vector<float> mel = mel_of(ctx, pcm.data(), seconds * 16000, t_mel);
  std::vector<float> enc;
  const auto encode = [&] {
    int32_t T = 0, W = 0;
    encode_of(ctx, mel.data(), n_mels, t_mel, enc, T, W);
    return T;
  };
  std::printf("%s encoder over %d s: %4s %9s %9s\n", name, seconds, "thr", "first ms", "engine ms");
  for (int threads : small_mode() ? std::vector<int>{2} : std::vector<int>{2, 8}) {
    engine_bench::use_threads(ctx, threads);
    int32_t T = 0;
    orvikasr::core_threads::reset_counts();
    const double first = time_ms([&] { T = encode(); });
    // Measured before the rounds: a measurement's threads would otherwise
    // share the cores with the calls.
    const engine_bench::Ceilings ceilings = engine_bench::measure_ceilings(threads);
    const engine_bench::Paired paired =
        engine_bench::paired_rounds(peer, threads, encode, engine_bench::take_load_readings);
    // The compute-thread rule may give a compute fewer threads than asked
    // for where the machine's load says so: how many it did.
    const orvikasr::core_threads::Counts given = orvikasr::core_threads::counts();
    std::printf("%*s %4d %9.1f %9.1f   (%llu of %llu computes on fewer threads, fewest %d)\n",
                static_cast<int>(std::strlen(name)) + 21, "", threads, first, paired.engine_ms,
                static_cast<unsigned long long>(given.capped), static_cast<unsigned long long>(given.computes),
                given.fewest);
    engine_bench::print_peer_line(paired);
    const engine_bench::Flops f = engine_bench::conformer_flops(shape, T);
    engine_bench::print_ceiling_line(ceilings, f.other, f.weights, paired.engine_ms * 1e-3);
    engine_bench::NodeProfile prof;
    prof.attach(ctx->sched.get(), /*stem_until_norm=*/false);
    prof.begin_call();
    encode();
    prof.end_call();
    prof.detach();
    char title[80];
    std::snprintf(title, sizeof(title), "%s encoder, %d s, %d threads", name, seconds, threads);
    prof.print(title);
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // in order with the profiles on standard error
  const bool small = small_mode();
  const bool encoders_only = switch_on("BRELVO_BENCH_ENCODERS_ONLY");
  const double bw = engine_bench::read_bandwidth(1) / 1e9;
  std::printf("read bandwidth %.1f GB/s (1 thread)\n", bw);
  const std::vector<int> lengths = small ? std::vector<int>{2} : std::vector<int>{10, 30};
  const int enc_seconds = lengths.back();

  {
    nemo_giga_test::NemotronOptions o;
    o.n_mels = 128;
    o.d_model = small ? 64 : 1024;
    o.n_heads = small ? 4 : 8;
    o.head_dim = o.d_model / o.n_heads;
    o.n_layers = small ? 2 : 24;
    o.ff = small ? 128 : 4096;
    o.channels = small ? 16 : 256;
    o.kernel = 9;
    o.pred_hidden = 640;
    o.joint_hidden = 640;
    o.num_prompts = 128;
    o.prompt_mid = 2048;
    o.matrix_type = GGML_TYPE_Q8_0;
    o.vocab.clear();
    for (int i = 0; i < (small ? 255 : 13087); ++i) o.vocab.push_back("\xE2\x96\x81t" + std::to_string(i));
    std::fprintf(stderr, "writing the Nemotron benchmark model...\n");
    nemotron_context_params p = nemotron_context_default_params();
    p.n_threads = 4;
    p.verbosity = 0;
    const std::string path = "/tmp/nemotron_bench.gguf";
    if (!nemo_giga_test::nemotron_model(o).write(path)) return 1;
    nemo_giga_test::NemotronCtx ctx(nemotron_init_from_file(path.c_str(), p));
    if (!ctx) return 1;
    std::printf("\nNemotron   %6s %9s %9s %11s %10s %7s\n", "sec", "total ms", "RTF", "encoder ms", "default ms",
                "batched");
    for (int s : encoders_only ? std::vector<int>{} : lengths) {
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
      std::printf("           %6d %9.1f %9.3f %11.1f %10.1f %7.1f\n", s, total, total / (s * 1e3), enc_ms, dec, bat);
    }
    const double joint_bytes = 4.0 * (640.0 * 13088 + 2 * 640.0 * 640 + 2 * 2 * 4 * 640.0 * 640);
    std::printf("one step reads %.1f MB of F32 joint and predictor weights: %.1f us at %.1f GB/s\n", joint_bytes / 1e6,
                joint_bytes / (bw * 1e9) * 1e6, bw);
    std::printf("peak resident set: %.0f MiB\n", orvikasr_testkit::peak_rss_mib());
    encoder_rows("Nemotron", enc_seconds, ctx.ctx, orvikasr::nemotron_compute_mel, orvikasr::nemotron_encode_full, 128,
                 small ? "fastconformer_tiny" : "nemotron",
                 engine_bench::depthwise_conformer(
                     o.d_model, o.n_heads, o.n_layers, o.ff, o.n_mels, o.channels,
                     engine_bench::chunked_reach(orvikasr::kNemotronLeft[ctx->preset],
                                                 orvikasr::kNemotronRight[ctx->preset])));
    std::remove(path.c_str());
  }
  orvikasr_testkit::reset_peak_rss();
  {
    nemo_giga_test::GigaamOptions o;
    o.n_mels = 64;
    o.d_model = small ? 64 : 768;
    o.n_heads = small ? 4 : 16;
    o.head_dim = o.d_model / o.n_heads;
    o.n_layers = small ? 2 : 16;
    o.ff = small ? 128 : 3072;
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
    std::printf("\nGigaAM     %6s %9s %9s %11s %10s\n", "sec", "total ms", "RTF", "encoder ms", "decode ms");
    for (int s : encoders_only ? std::vector<int>{} : lengths) {
      const std::vector<float> pcm = nemo_giga_test::noise(static_cast<size_t>(s) * 16000);
      const double total =
          time_ms([&] { gigaam_result_free(gigaam_transcribe_ex(ctx.ctx, pcm.data(), s * 16000, 0)); });
      int32_t t_mel = 0, T = 0, W = 0;
      const std::vector<float> mel = orvikasr::gigaam_compute_mel(ctx.ctx, pcm.data(), s * 16000, t_mel);
      std::vector<float> enc;
      const double enc_ms = time_ms([&] { orvikasr::gigaam_encode(ctx.ctx, mel.data(), 64, t_mel, enc, T, W); });
      const double dec = time_ms([&] { orvikasr::gigaam_decode_rnnt(ctx.ctx, enc.data(), T, W); });
      std::printf("           %6d %9.1f %9.3f %11.1f %10.1f\n", s, total, total / (s * 1e3), enc_ms, dec);
    }
    const double joint_bytes = 4.0 * (320.0 * 1025 + 2 * 320.0 * 320 + 2 * 4 * 320.0 * 320);
    std::printf("one step reads %.2f MB of F32 joint and predictor weights: %.2f us at %.1f GB/s\n", joint_bytes / 1e6,
                joint_bytes / (bw * 1e9) * 1e6, bw);
    std::printf("peak resident set: %.0f MiB\n", orvikasr_testkit::peak_rss_mib());
    encoder_rows("GigaAM", enc_seconds, ctx.ctx, orvikasr::gigaam_compute_mel, orvikasr::gigaam_encode, 64,
                 small ? "gigaam_tiny" : "gigaam",
                 engine_bench::rotary_conformer(o.d_model, o.n_heads, o.n_layers, o.ff, o.n_mels, o.subs_kernel));
    std::remove(path.c_str());
  }
  return 0;
}
