// The FastConformer encoder that Parakeet, Canary, Nemotron and GigaAM share,
// at the Parakeet 0.6B shapes (d_model 1024, 24 layers, 8 heads,
// feed-forward 4096, 256 subsampling channels, kernel 9, 128 mel bins) with
// random Q8_0 or F32 weights, over 30 s of audio (375 encoder frames), on 2
// and 8 threads, each case on a context opened for it:
//
// - the case's time and engine_ms: the engine's one figure, the fastest of
//   the kPairedRounds calls interleaved with ONNX Runtime's calls on the
//   same graph and threads (onnx_peer.hpp), timed alike when the peer
//   cannot run; first_ms: the cold first call after the open, before the
//   rounds; paused_ms: one more call after a second's pause; the pages
//   faulted in and the context switches of the first call and of the
//   rounds' (call_counts.hpp);
// - onnx_f32_ms, onnx_int8_ms, onnx_int8_fused_ms: the peer's fastest call
//   of those rounds, F32 and in its two 8-bit forms; vs_onnx_f32 and
//   vs_onnx_int8 = the peer's time / engine_ms;
// - limit_ms: the call's FLOPs (encoder_flops.hpp: subsampler, projections,
//   feed-forward, convolution module, attention scores, position terms and
//   values; not the position products the session keeps from its open) at
//   the machine's ceilings measured in the same run (ceilings.hpp): the
//   weights' products at the 8-bit VNNI rate
//   for Q8_0 weights, everything else at the F32 FMA rate; pct_limit =
//   limit_ms / engine_ms, pct_fma and pct_vnni the share of each ceiling
//   at engine_ms;
// - then one more call with a node profile (node_profile.hpp) beside the
//   peer's: where the time goes.
//
//   cmake --build build --target fastconformer_bench &&
//     build/tests/engine/parakeet/fastconformer_bench --benchmark_filter=wtype:0/threads:2
//
// With BRELVO_BENCH_SMALL=1 the shapes are tiny (width 64, 2 layers, 2 s):
// a quick look that the benchmark and its peer run, not a measurement.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "encoder_case.hpp"
#include "encoder_flops.hpp"
#include "engine/kit/bench_kit.hpp"
#include "families/parakeet/parakeet_impl.h"
#include "ggml-cpu.h"
#include "node_profile.hpp"
#include "parakeet_model.hpp"

namespace {

using engine_bench::small_mode;

struct Shape {
  int64_t d, heads, layers, ff, channels, kernel, mels, seconds;
  const char* peer;
};

const Shape& shape() {
  static const Shape full{1024, 8, 24, 4096, 256, 9, 128, 30, "fastconformer"};
  static const Shape tiny{64, 4, 2, 128, 16, 9, 128, 2, "fastconformer_tiny"};
  return small_mode() ? tiny : full;
}

std::string model_path(ggml_type t) {
  // The small shapes are a quick look, written afresh for the run alone.
  if (small_mode()) {
    static const engine_bench::BenchDir run("fastconformer_bench");
    return run.file(std::string("brelvo-fastconformer-tiny-") + ggml_type_name(t) + ".gguf");
  }
  const char* dir = std::getenv("TMPDIR");
  const std::filesystem::path base = dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
  return (base /
          (std::string("brelvo-fastconformer-") + (small_mode() ? "tiny-" : "0.6b-") + ggml_type_name(t) + ".gguf"))
      .string();
}

parakeet_test::Options options(ggml_type t) {
  const Shape& s = shape();
  parakeet_test::Options o;
  o.n_mels = static_cast<uint32_t>(s.mels);
  o.d_model = static_cast<uint32_t>(s.d);
  o.n_heads = static_cast<uint32_t>(s.heads);
  o.head_dim = static_cast<uint32_t>(s.d / s.heads);
  o.n_layers = static_cast<uint32_t>(s.layers);
  o.ff = static_cast<uint32_t>(s.ff);
  o.channels = static_cast<uint32_t>(s.channels);
  o.kernel = static_cast<uint32_t>(s.kernel);
  o.pred_hidden = 64;
  o.joint_hidden = 64;
  o.matrix_type = t;
  o.vocab.clear();
  for (int i = 0; i < 256; ++i) o.vocab.push_back("\xE2\x96\x81t" + std::to_string(i));
  return o;
}

void BM_Encoder(benchmark::State& state) {
  const ggml_type t = state.range(0) == 0 ? GGML_TYPE_Q8_0 : GGML_TYPE_F32;
  const int threads = static_cast<int>(state.range(1));
  state.SetLabel(ggml_type_name(t));
  const Shape& s = shape();
  // The file is written once (about 0.65 GB in Q8_0, 2.4 GB in F32) and
  // kept; each case opens it afresh, so that its first call is the first
  // after an open.
  const std::string path = model_path(t);
  if (!std::filesystem::exists(path)) {
    std::fprintf(stderr, "writing %s ...\n", path.c_str());
    const std::string part = path + "." + std::to_string(getpid()) + ".part";
    if (!parakeet_test::model(options(t)).write(part)) return state.SkipWithError("cannot write the model");
    std::filesystem::rename(part, path);
  }
  parakeet_context_params p = parakeet_context_default_params();
  p.use_gpu = false;
  p.verbosity = 0;
  p.n_threads = threads;
  parakeet_test::Ctx ctx(parakeet_init_from_file(path.c_str(), p));
  if (!ctx) return state.SkipWithError("the model did not open");
  const std::vector<float> pcm = parakeet_test::noise(static_cast<size_t>(s.seconds) * 16000);
  int32_t t_mel = 0;
  const std::vector<float> mel =
      orvikasr::parakeet_compute_mel(ctx.ctx, pcm.data(), static_cast<int32_t>(pcm.size()), t_mel);
  if (mel.empty()) return state.SkipWithError("no mel frames");
  int32_t t_enc = 0;
  const auto call = [&] {
    return !orvikasr::parakeet_run_encoder(ctx.ctx, mel.data(), static_cast<int32_t>(s.mels), t_mel, t_enc).empty();
  };
  const engine_bench::EncoderCase run =
      engine_bench::encoder_case(state, s.peer, threads, /*with_ceilings=*/true, call);
  if (!run.ran) return;
  const engine_bench::Flops f = engine_bench::conformer_flops(
      engine_bench::depthwise_conformer(static_cast<double>(s.d), static_cast<double>(s.heads),
                                        static_cast<double>(s.layers), static_cast<double>(s.ff),
                                        static_cast<double>(s.mels), static_cast<double>(s.channels)),
      t_enc);
  const bool q8 = t == GGML_TYPE_Q8_0;
  state.counters["GFLOP"] = (f.weights + f.other) * 1e-9;
  state.counters["enc_frames"] = t_enc;
  engine_bench::set_ceiling_counters(state, *run.ceilings, q8 ? f.other : f.weights + f.other, q8 ? f.weights : 0.0,
                                     run.paired.engine_ms * 1e-3);
  {
    engine_bench::NodeProfile prof;
    prof.attach(ctx.ctx->sched.get(), /*stem_until_norm=*/false);
    prof.begin_call();
    call();
    prof.end_call();
    prof.detach();
    char title[80];
    std::snprintf(title, sizeof(title), "FastConformer encoder, %s, %d threads", ggml_type_name(t), threads);
    prof.print(title);
  }
}

BENCHMARK(BM_Encoder)
    ->ArgsProduct({{0, 1}, {2, 8}})
    ->ArgNames({"wtype", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
