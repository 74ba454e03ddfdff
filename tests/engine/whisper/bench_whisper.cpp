// Encoder milliseconds per 30 s window (the reported time) at the shapes of the published base
// and small models (random f16 weights), on 2 and 8 threads, beside the floor
// of the same FLOPs at the sgemm rate measured here on the same threads.
//
//   cmake --build build --target whisper_bench && build/tests/engine/whisper/whisper_bench
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "families/whisper/whisper.h"
#include "families/whisper/whisper_impl.h"
#include "node_profile.hpp"
#include "whisper_file.hpp"

extern "C" void openblas_set_num_threads(int);

namespace fs = std::filesystem;

namespace {

struct Shape {
  const char* name;
  int state, heads, layers;
};
const Shape kShapes[] = {{"base", 512, 8, 6}, {"small", 768, 12, 12}};

// Single-precision GFLOP/s of a BLAS product of the given shape.
double sgemm_gflops(int M, int N, int K, int threads) {
  openblas_set_num_threads(threads);
  std::vector<float> a(static_cast<size_t>(M) * K, 0.5f), b(static_cast<size_t>(N) * K, 0.25f),
      c(static_cast<size_t>(M) * N);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, K, 1.0f, a.data(), K, b.data(), K, 0.0f, c.data(), N);
  const int reps = 5;
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, K, 1.0f, a.data(), K, b.data(), K, 0.0f, c.data(), N);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return 2.0 * M * N * K * reps / s / 1e9;
}

// FLOPs of one encoder pass over a 30 s window (1500 positions).
double encoder_flops(const Shape& sh) {
  const double T = 1500, s = sh.state, mels = 80;
  double f = 2.0 * 3 * mels * s * 2 * T + 2.0 * 3 * s * s * T;  // the two convolutions
  f += sh.layers * (4 * 2.0 * s * s * T + 2 * 2.0 * T * T * s + 2 * 2.0 * s * 4 * s * T);
  return f;
}

void BM_Encoder(benchmark::State& state) {
  const Shape& sh = kShapes[state.range(0)];
  const int threads = static_cast<int>(state.range(1));
  whisper_test::Dims d;
  d.n_vocab = 51865;
  d.n_audio_ctx = 1500;
  d.n_audio_state = d.n_text_state = sh.state;
  d.n_audio_head = d.n_text_head = sh.heads;
  d.n_audio_layer = d.n_text_layer = sh.layers;
  d.n_text_ctx = 448;
  d.ftype = 1;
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
    } else {
      std::vector<float> v(static_cast<size_t>(count));
      for (auto& x : v) x = n(rng);
      ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
  }
  std::vector<float> pcm(30 * 16000);
  for (auto& x : pcm) x = n(rng);
  whisper_pcm_to_mel_with_state(ctx, ctx->state, pcm.data(), static_cast<int>(pcm.size()), threads);
  for (auto _ : state) {
    if (whisper_encode_with_state(ctx, ctx->state, 0, threads) != 0) state.SkipWithError("encoder failed");
  }
  // One more call with the node profile on: where the time goes.
  {
    engine_bench::NodeProfile prof;
    for (auto* sch : {&ctx->state->sched_conv, &ctx->state->sched_encode, &ctx->state->sched_cross}) {
      prof.attach(sch->sched.get(), /*stem_until_norm=*/true);
    }
    prof.begin_call();
    whisper_encode_with_state(ctx, ctx->state, 0, threads);
    prof.end_call();
    prof.detach();
    char title[64];
    std::snprintf(title, sizeof(title), "whisper %s encoder, %d threads", sh.name, threads);
    prof.print(title);
  }
  const double gflops = sgemm_gflops(1500, sh.state, sh.state, threads);
  state.counters["floor_ms"] = encoder_flops(sh) / (gflops * 1e9) * 1e3;
  state.counters["sgemm_gflops"] = gflops;
  state.SetLabel(sh.name);
  whisper_free(ctx);
}

}  // namespace

BENCHMARK(BM_Encoder)->ArgsProduct({{0, 1}, {2, 8}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
