// Encoder milliseconds per 30 s window at the shapes of the published base and
// small models (random F16 or Q8_0 weights), on 2 and 8 threads. The case's
// time and engine_ms are the engine's one figure: the fastest of the
// kPairedRounds calls interleaved with ONNX Runtime's calls on the same
// architecture and shapes (onnx_peer.hpp), timed alike when the peer cannot
// run; first_ms the cold first call, before the rounds; onnx_f32_ms,
// onnx_int8_ms, onnx_int8_fused_ms the peer's fastest call of those rounds,
// F32 and in its two 8-bit forms, vs_onnx_f32 and vs_onnx_int8 = the peer's
// time / engine_ms; limit_ms the call's matrix products at the machine's
// ceilings measured in the same run (ceilings.hpp: the F32 FMA rate, and for
// the Q8_0 weights' products the 8-bit VNNI rate), pct_limit = limit_ms /
// engine_ms x 100, pct_fma and pct_vnni the share of each ceiling at
// engine_ms; the pages faulted in and the context switches of the first call
// and of the rounds', and paused_ms, one more call after a second's pause
// (call_counts.hpp); then a node profile of one more call beside the peer's;
// and PyTorch's figures for these shapes as quoted from another machine
// (pytorch_quoted_ms; PyTorch cannot be installed here, and figures from
// another CPU are never divided by this run's).
//
//   cmake --build build --target whisper_bench && build/tests/engine/whisper/whisper_bench
//
// With BRELVO_BENCH_SMALL=1 the shapes are tiny (ctest runs one case so).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "encoder_case.hpp"
#include "engine/kit/bench_kit.hpp"
#include "families/whisper/whisper.h"
#include "families/whisper/whisper_impl.h"
#include "node_profile.hpp"
#include "whisper_file.hpp"

namespace fs = std::filesystem;

namespace {

using engine_bench::small_mode;

struct Shape {
  const char* name;
  int state, heads, layers;
  const char* peer;
};
const Shape kShapes[] = {{"base", 512, 8, 6, "whisper_base"}, {"small", 768, 12, 12, "whisper_small"}};
// BRELVO_BENCH_SMALL=1: every case at width 64 with 2 layers, a quick look
// that the benchmark and its peer run.
const Shape kTiny = {"tiny-test", 64, 2, 2, "whisper_tiny_test"};

// C [m x n] = A [m x k] B [k x n], `count` times; `weight`: B is a stored
// weight matrix (Q8_0 in a Q8_0 file), not an activation or a convolution.
struct Gemm {
  int64_t m, n, k;
  double count;
  bool weight = false;
};

// The products of one encoder call over a 30 s window (1500 positions): the
// two convolutions, the layers (attention products per head) and the
// cross-attention keys and values of every decoder layer.
std::vector<Gemm> encoder_gemms(const Shape& sh) {
  const int64_t T = 1500, s = sh.state, mels = 80, hd = 64;
  return {
      {2 * T, s, 3 * mels, 1},                 // conv1
      {T, s, 3 * s, 1},                        // conv2
      {T, s, s, 4.0 * sh.layers, true},        // q, k, v, out
      {T, 4 * s, s, 1.0 * sh.layers, true},    // mlp up
      {T, s, 4 * s, 1.0 * sh.layers, true},    // mlp down
      {T, T, hd, 1.0 * sh.heads * sh.layers},  // scores
      {T, hd, T, 1.0 * sh.heads * sh.layers},  // weighted values
      {T, s, s, 2.0 * sh.layers, true},        // cross keys, values
  };
}

// FLOPs of the products; with `weights`, those of the stored weights only,
// else the others only; `all`: every product.
double gemm_flops(const std::vector<Gemm>& gs, bool weights, bool all = false) {
  double f = 0;
  for (const Gemm& g : gs) {
    if (all || g.weight == weights) f += 2.0 * static_cast<double>(g.m * g.n * g.k) * g.count;
  }
  return f;
}

void BM_Encoder(benchmark::State& state) {
  const Shape& sh = small_mode() ? kTiny : kShapes[state.range(0)];
  const int threads = static_cast<int>(state.range(1));
  const auto ftype = static_cast<int32_t>(state.range(2));  // 1: F16 weights, 7: Q8_0
  whisper_test::Dims d;
  d.n_vocab = 51865;
  d.n_audio_ctx = 1500;
  d.n_audio_state = d.n_text_state = sh.state;
  d.n_audio_head = d.n_text_head = sh.heads;
  d.n_audio_layer = d.n_text_layer = sh.layers;
  d.n_text_ctx = 448;
  d.ftype = ftype;
  const fs::path path = fs::temp_directory_path() / "whisper-bench-model.bin";
  whisper_test::empty_model(d).write(path);
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = false;
  std::fflush(stderr);
  whisper_context* ctx = whisper_init_from_file_with_params(path.c_str(), p);
  fs::remove(path);
  if (ctx == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  std::mt19937 rng(1);
  std::normal_distribution<float> n(0.0f, 0.02f);
  for (auto& [name, t] : ctx->model.tensors) {
    const int64_t count = ggml_nelements(t);
    if (t->type == GGML_TYPE_F16) {
      std::vector<ggml_fp16_t> v(static_cast<size_t>(count));
      for (auto& x : v) x = ggml_fp32_to_fp16(n(rng));
      ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    } else if (ggml_is_quantized(t->type)) {
      std::vector<float> v(static_cast<size_t>(count));
      for (auto& x : v) x = n(rng);
      std::vector<uint8_t> q(ggml_nbytes(t));
      ggml_quantize_chunk(t->type, v.data(), q.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
      ggml_backend_tensor_set(t, q.data(), 0, q.size());
    } else {
      std::vector<float> v(static_cast<size_t>(count));
      for (auto& x : v) x = n(rng);
      ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
  }
  orvikasr::whisper_detail::join_encoder_projections(ctx->model);  // of the weights just written
  std::vector<float> pcm(30 * 16000);
  for (auto& x : pcm) x = n(rng);
  whisper_pcm_to_mel_with_state(ctx, ctx->state, pcm.data(), static_cast<int>(pcm.size()), threads);
  const auto encode = [&] { return whisper_encode_with_state(ctx, ctx->state, 0, threads) == 0; };
  const engine_bench::EncoderCase run =
      engine_bench::encoder_case(state, sh.peer, threads, /*with_ceilings=*/true, encode);
  const std::vector<Gemm> gs = encoder_gemms(sh);
  const bool q8 = ftype == GGML_FTYPE_MOSTLY_Q8_0;
  const double int8_ops = q8 ? gemm_flops(gs, /*weights=*/true) : 0.0;
  const double f32_flops = q8 ? gemm_flops(gs, /*weights=*/false) : gemm_flops(gs, false, /*all=*/true);
  state.SetLabel(std::string(sh.name) + (q8 ? " q8_0" : " f16"));
  if (run.ran) {
    const double engine_s = run.paired.engine_ms * 1e-3;
    state.counters["GFLOP_per_s"] = gemm_flops(gs, false, /*all=*/true) * 1e-9 / engine_s;
    engine_bench::set_ceiling_counters(state, *run.ceilings, f32_flops, int8_ops, engine_s);
    // One more call with the node profile on: where the time goes.
    engine_bench::NodeProfile prof;
    prof.attach(ctx->state->sched_conv.sched.get(), /*stem_until_norm=*/false, /*whole_stem=*/true);
    for (auto* sch : {&ctx->state->sched_encode, &ctx->state->sched_cross}) {
      prof.attach(sch->sched.get(), /*stem_until_norm=*/false);
    }
    prof.begin_call();
    whisper_encode_with_state(ctx, ctx->state, 0, threads);
    prof.end_call();
    prof.detach();
    char title[64];
    std::snprintf(title, sizeof(title), "whisper %s encoder, %d threads", sh.name, threads);
    prof.print(title);
  }
  whisper_free(ctx);
  const double pytorch_ms[2][2] = {{553.0, 311.0}, {2174.0, 850.0}};  // [shape][2 or 8 threads]
  if (!small_mode()) state.counters["pytorch_quoted_ms"] = pytorch_ms[state.range(0)][threads == 2 ? 0 : 1];
}

}  // namespace

BENCHMARK(BM_Encoder)
    ->ArgsProduct({{0, 1}, {2, 8}, {GGML_FTYPE_MOSTLY_F16, GGML_FTYPE_MOSTLY_Q8_0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
