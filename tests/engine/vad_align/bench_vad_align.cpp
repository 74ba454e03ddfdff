// Speed and memory of the voice-activity detector and the alignment model,
// with random weights in the default shapes (VAD: R 8, H 256, P 128, N 20;
// wav2vec2: 7 convolution layers 256/512 wide, 10 layers of width 384):
//   - VAD over 10, 60 and 120 minutes of audio: time and peak resident
//     memory above the PCM itself, each per audio hour;
//   - wav2vec2 CTC logits for one 25 s block, graph and host routes.
// Each figure is printed beside its floor: the network's FLOPs divided by the
// sgemm rate measured here on the same threads.
//   cmake --build build --target vad_align_bench && build/tests/engine/vad_align/vad_align_bench
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/kit/bench_kit.hpp"
#include "families/firered_vad/firered_vad_impl.h"
#include "families/wav2vec2/wav2vec2.h"
#include "firered_vad.h"
#include "kernel_support.hpp"
#include "testkit/testkit.hpp"
#include "vad_model.hpp"
#include "w2v_model.hpp"

namespace {

double status_mib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  }
  return 0.0;
}

void reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// Single-precision GFLOP/s of a BLAS product of the given shape.
double sgemm_gflops(int M, int N, int K) {
  const std::vector<float> a = kernels_test::lcg(1, static_cast<size_t>(M) * K);
  const std::vector<float> b = kernels_test::lcg(2, static_cast<size_t>(N) * K);
  std::vector<float> c(static_cast<size_t>(M) * N);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, K, 1.0f, a.data(), K, b.data(), K, 0.0f, c.data(), N);
  const auto t0 = engine_bench::now();
  const int reps = 10;
  for (int i = 0; i < reps; ++i) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, K, 1.0f, a.data(), K, b.data(), K, 0.0f, c.data(), N);
  }
  const double s = engine_bench::seconds_since(t0);
  return 2.0 * M * N * K * reps / s / 1e9;
}

brelvo::testkit::TempDir& dir() {
  static brelvo::testkit::TempDir d;
  return d;
}

firered_vad_context* vad() {
  static firered_vad_context* ctx = [] {
    const auto path = dir() / "vad.gguf";
    if (!vad_test::random_model({}).write(path)) std::abort();
    return firered_vad_init(path.string().c_str());
  }();
  return ctx;
}

void BM_VadPerAudioHour(benchmark::State& state) {
  const int64_t minutes = state.range(0);
  const int64_t n = minutes * 60 * 16000;
  std::vector<float> pcm(static_cast<size_t>(n));
  const std::vector<float> tone = kernels_test::test_signal(16000 * 10);
  for (int64_t i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = tone[static_cast<size_t>(i % 160000)];
  double peak_above = 0.0;
  for (auto _ : state) {
    const double base = status_mib("VmRSS:");
    reset_peak();
    firered_vad_segment* spans = nullptr;
    int count = 0;
    if (firered_vad_detect(vad(), pcm.data(), static_cast<int>(n), &spans, &count, 0.4f, 0.2f, 0.2f) != 0) {
      state.SkipWithError("detection failed");
    }
    std::free(spans);
    peak_above = status_mib("VmHWM:") - base;
  }
  const double hours = static_cast<double>(minutes) / 60.0;
  const firered_vad_context& c = *vad();
  const double macs_per_frame =
      80.0 * c.H + 2.0 * c.H * c.P * c.R + c.P * c.H + c.H + static_cast<double>(c.P) * (c.N1 + c.N2) * c.R;
  const double frames = static_cast<double>(orvikasr::firered_vad::frame_count(n));
  const double gflops = sgemm_gflops(8192, c.H, c.P);
  state.counters["audio_min"] = static_cast<double>(minutes);
  state.counters["s_per_audio_hour"] =
      benchmark::Counter(hours, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["floor_s_per_audio_hour"] = 2.0 * macs_per_frame * frames / (gflops * 1e9) / hours;
  state.counters["peak_MiB_above_pcm"] = peak_above;
  state.counters["peak_MiB_per_audio_hour"] = peak_above / hours;
}
BENCHMARK(BM_VadPerAudioHour)->Arg(10)->Arg(60)->Arg(120)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

const orvikasr::wav2vec2_model& w2v() {
  static std::unique_ptr<orvikasr::wav2vec2_model> m = [] {
    w2v_test::Options o;
    o.hidden = 384;
    o.heads = 6;
    o.ffn = 1536;
    o.layers = 10;
    o.vocab = 39;
    o.tokens = false;
    o.pos_kernel = 128;
    o.pos_groups = 16;
    o.conv_dims = {256, 256, 512, 512, 512, 512, 512};
    const auto path = dir() / "w2v.gguf";
    if (!w2v_test::model(o).write(path)) std::abort();
    auto model = std::make_unique<orvikasr::wav2vec2_model>();
    if (!orvikasr::wav2vec2_load(path.string().c_str(), *model)) std::abort();
    return model;
  }();
  return *m;
}

void BM_Wav2vec2Block25s(benchmark::State& state) {
  const bool graph = state.range(0) == 1;
  const auto threads = static_cast<int32_t>(state.range(1));
  const int32_t n = 25 * 16000;
  const std::vector<float> pcm = kernels_test::test_signal(static_cast<size_t>(n));
  const orvikasr::wav2vec2_model& m = w2v();
  for (auto _ : state) {
    const std::vector<float> l = graph ? orvikasr::wav2vec2_compute_logits_graph(m, pcm.data(), n, threads)
                                       : orvikasr::wav2vec2_compute_logits_host(m, pcm.data(), n, threads);
    benchmark::DoNotOptimize(l.data());
  }
  // FLOPs: the convolutions, then per layer the four projections, the feed-forward and attention.
  double macs = 0.0;
  int64_t t = n, c_in = 1;
  for (int i = 0; i < m.num_feat_extract_layers; ++i) {
    t = (t - m.conv_kernel[i]) / m.conv_stride[i] + 1;
    macs += static_cast<double>(t) * m.conv_dim[i] * c_in * m.conv_kernel[i];
    c_in = m.conv_dim[i];
  }
  const double T = static_cast<double>(t), H = m.hidden_size, F = m.intermediate_size;
  macs += T * c_in * H + T * H * (H / m.num_conv_pos_embedding_groups) * m.num_conv_pos_embeddings;
  macs += m.num_hidden_layers * (4.0 * T * H * H + 2.0 * T * H * F + 2.0 * T * T * H) + T * H * m.vocab_size;
  // The Time column is the milliseconds per 25 s block.
  state.counters["floor_ms"] = 2.0 * macs / (sgemm_gflops(1249, 384, 1536) * 1e9) * 1e3;
  state.counters["frames"] = T;
}
BENCHMARK(BM_Wav2vec2Block25s)
    ->ArgsProduct({{1, 0}, {3}})
    ->ArgNames({"graph", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
