// Milliseconds per 2 s window of TitaNet-large and WeSpeaker ResNet34 at
// their published shapes with random weights, on both compute paths, beside
// the floor that their multiply-adds give at the BLAS sgemm rate measured
// here.
//   build/tests/engine/speaker_models/speaker_models_bench
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/kit/bench_kit.hpp"
#include "families/titanet/titanet_impl.h"
#include "families/wespeaker/wespeaker_impl.h"
#include "speaker_embed.h"
#include "speaker_models.hpp"
#include "testkit/testkit.hpp"

namespace {

// Two seconds at 16 kHz, so 32000 samples.
constexpr int32_t kWindow = 2 * 16000;

// Times square matrix products of size 1024 and returns billions of floating-point operations per
// second, counting a multiply and an add for each inner step.
double sgemm_gflops() {
  const int n = 1024;
  const std::vector<float> a = speaker_test::signal(static_cast<size_t>(n) * n, 3);
  std::vector<float> c(static_cast<size_t>(n) * n);
  // An untimed first product, so that costs of the first call, such as touching the pages of the
  // output, stay out of the measurement.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, a.data(), n, 0.0f, c.data(), n);
  const auto t0 = engine_bench::now();
  const int reps = 5;
  for (int i = 0; i < reps; ++i) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, a.data(), n, 0.0f, c.data(), n);
  }
  const double s = engine_bench::seconds_since(t0);
  // Starting with the double 2.0 keeps the product out of int, where 2 * 1024^3 would overflow.
  // Five runs make about 10.7e9 operations, so 0.1 s would give about 107.
  return 2.0 * n * n * n * reps / s / 1e9;
}

brelvo::testkit::TempDir& dir() {
  // Created on first use and kept until the program exits, so both benchmarks and all their
  // arguments share the model files in it.
  static brelvo::testkit::TempDir d;
  return d;
}

std::string published(const char* name) {
  const auto path = dir() / name;
  // Writes the model on the first request and reuses it afterwards, so both compute paths load the
  // same weights. A name other than titanet.gguf gets the WeSpeaker model.
  if (!std::filesystem::exists(path)) {
    const bool ok = std::string(name) == "titanet.gguf"
                        ? speaker_test::titanet_model(speaker_test::titanet_published()).write(path)
                        : speaker_test::wespeaker_model(speaker_test::wespeaker_published()).write(path);
    if (!ok) std::abort();
  }
  return path.string();
}

double titanet_macs_per_window() {
  const speaker_test::TitanetShape s = speaker_test::titanet_published();
  // One frame per 160 samples: 200 frames for the window.
  const double T = kWindow / 160.0;
  double per_frame = 0.0;
  for (size_t b = 0; b < s.repeats.size(); ++b) {
    const bool last = b + 1 == s.repeats.size();
    const double in = b == 0 ? s.n_mels : s.channels, out = last ? 3072 : s.channels;
    for (int32_t i = 0; i < s.repeats[b]; ++i) {
      const double c = i == 0 ? in : s.channels;
      // A depthwise filter over the incoming channels, then a pointwise product to the outgoing
      // ones. Only the first sub-layer of a block sees the block's input width.
      per_frame += c * s.kernels[b] + c * out;
    }
    per_frame += in * out;  // residual
  }
  // Two dense products per frame, 9216 by 128 and 128 by 3072, together 1572864 multiply-adds.
  per_frame += 128.0 * 3 * 3072 + 3072.0 * 128;
  return per_frame * T;
}

double wespeaker_macs_per_window() {
  const speaker_test::WespeakerShape s = speaker_test::wespeaker_published();
  // Integer division: 31600 / 160 gives 197, plus one makes 198 frames.
  double H = s.n_mels, W = (kWindow - 400) / 160 + 1;
  double macs = H * W * 9 * s.widths[0];
  double c = s.widths[0];
  for (size_t st = 0; st < s.counts.size(); ++st) {
    for (int32_t i = 0; i < s.counts[st]; ++i) {
      const bool down = st > 0 && i == 0;
      if (down) {
        // Halves and rounds up; the cast drops the fraction that double division leaves. The 198
        // frames become 99, then 50, then 25.
        H = static_cast<int>((H - 1) / 2) + 1;
        W = static_cast<int>((W - 1) / 2) + 1;
      }
      const double w = s.widths[st];
      // Two 3x3 convolutions, both counted at the reduced size, plus a 1x1 shortcut where the
      // block downsamples.
      macs += H * W * 9 * (c * w + w * w) + (down ? H * W * c * w : 0.0);
      c = w;
    }
  }
  return macs;
}

void BM_Titanet2s(benchmark::State& state) {
  const bool graph = state.range(0) == 1;
  // The variable has to be in place before the switches are reset and the model is loaded, so that
  // this run takes the path its argument asks for.
  brelvo::testkit::ScopedEnv ggml("ORVIKASR_TITANET_GGML", graph ? "1" : nullptr);
  orvikasr::titanet::detail::reset_switches_for_tests();
  titanet_context* c = titanet_init(published("titanet.gguf").c_str(), 3);
  if (c == nullptr) return state.SkipWithError("load failed");
  const std::vector<float> pcm = speaker_test::signal(kWindow);
  std::vector<float> out(192);
  for (auto _ : state) benchmark::DoNotOptimize(titanet_embed(c, pcm.data(), kWindow, out.data(), 192));
  titanet_free(c);
  // Two operations per multiply-add divided by the measured rate, in milliseconds. The rate is
  // taken after the timed loop and so does not count towards it.
  state.counters["floor_ms"] = 2.0 * titanet_macs_per_window() / (sgemm_gflops() * 1e9) * 1e3;
}
// Wall-clock time is reported, so work done on other threads is included.
BENCHMARK(BM_Titanet2s)->Arg(0)->Arg(1)->ArgName("graph")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Wespeaker2s(benchmark::State& state) {
  const bool graph = state.range(0) == 1;
  // The polarity is the reverse of the TitaNet benchmark: this variable selects the old path, so
  // it is set when the argument is 0.
  brelvo::testkit::ScopedEnv legacy("ORVIKASR_WESPEAKER_LEGACY", graph ? nullptr : "1");
  orvikasr::wespeaker::detail::reset_switches_for_tests();
  wespeaker_context* c = wespeaker_init(published("wespeaker.gguf").c_str(), 3);
  if (c == nullptr) return state.SkipWithError("load failed");
  const std::vector<float> pcm = speaker_test::signal(kWindow);
  std::vector<float> out(256);
  for (auto _ : state) benchmark::DoNotOptimize(wespeaker_embed(c, pcm.data(), kWindow, out.data(), 256));
  wespeaker_free(c);
  state.counters["floor_ms"] = 2.0 * wespeaker_macs_per_window() / (sgemm_gflops() * 1e9) * 1e3;
}
BENCHMARK(BM_Wespeaker2s)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("graph")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
