// The kit every engine benchmark is built on (brelvo_engine_bench in
// bench_kit.cmake builds the target and its short ctest case):
// - timing: the clock, one call, the fastest of several, the mean of a run
//   of steps;
// - the small mode of the short case (BRELVO_BENCH_SMALL);
// - model files at published widths: a list of tensors written through
//   ggml's writer with random values streamed behind the keys, in a folder
//   of its own that is removed at the end, and the test tone they hear;
// - the report: a figure beside its limit and their ratio, the bytes a
//   decoder step reads (the limit of a step), and a Google Benchmark case's
//   first call beside its best (the process counts of the calls are
//   call_counts.hpp's).
// The machine's limits themselves come from tests/engine/speed
// (sgemm_limit.hpp, read_bandwidth.hpp, ceilings.hpp) and the peak memory
// from bench_limits.hpp.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/kit/bench_limits.hpp"
#include "engine/kit/block_writers.hpp"
#include "ggml-cpu.h"
#include "ggml.h"

struct gguf_context;

namespace engine_bench {

using Clock = std::chrono::steady_clock;

inline Clock::time_point now() { return Clock::now(); }
inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
inline double ms_since(Clock::time_point t0) { return seconds_since(t0) * 1e3; }

// Seconds of one call of `f`.
template <class F>
double time_call(F&& f) {
  const Clock::time_point t0 = now();
  f();
  return seconds_since(t0);
}

// The fastest of `runs` calls of `f`, in seconds.
template <class F>
double best_of(int runs, F&& f) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) best = std::min(best, time_call(f));
  return best;
}

// The mean seconds of `steps` calls `f(0)` … `f(steps - 1)`, timed as one run.
template <class F>
double per_step(int steps, F&& f) {
  const Clock::time_point t0 = now();
  for (int s = 0; s < steps; ++s) f(s);
  return seconds_since(t0) / std::max(1, steps);
}

// A Google Benchmark case's first and best call as its first_ms and best_ms
// counters.
template <class State>
void set_first_best_counters(State& state, double first_s, double best_s) {
  state.counters["first_ms"] = first_s * 1e3;
  state.counters["best_ms"] = best_s * 1e3;
}

// An environment switch of a benchmark: set, and not "" or "0".
bool switch_on(const char* name);
// The short case's tiny shapes: BRELVO_BENCH_SMALL on.
bool small_mode();

// ---- model files at published widths

// One tensor of a benchmark model: random values of `scale` in F32 and F16
// (a scale of 0 writes ones, as norm weights want), random Q8_0 blocks with
// a fixed small block scale.
struct BenchTensor {
  std::string name;
  std::vector<int64_t> shape;
  ggml_type type;
  float scale;
};
using BenchTensors = std::vector<BenchTensor>;

// Where the shared block writers (block_writers.hpp: encoder_layers,
// gated_decoder_layers) put a benchmark model's layers: Q8_0 matrices,
// random F32 biases of 0.02, F32 gains of ones.
orvikasr_testkit::BlockSink bench_sink(BenchTensors& t);

// A gated decoder layer's matrix weights (q, k, v, o and the feed-forward), and the bytes of Q8_0 weights one decoder
// step reads: `layers` such layers and a head of `head_rows` rows of `width`.
double decoder_layer_params(double width, double q_heads, double kv_heads, double head_dim, double inter);
double q8_step_bytes(double layers, double layer_params, double width, double head_rows);

// The 2-D convolution stem of the MOSS and Hojo encoders under `prefix`:
// three 3x3 F16 convolutions to `channels` (the first from one channel),
// their biases, and the Q8_0 projection "conv_out" of the flattened
// channels of `mels` bins (an eighth of them left) to `width`.
void add_conv2d_stem(BenchTensors& t, const std::string& prefix, int64_t channels, int64_t mels, int64_t width,
                     const char* out_name = "conv_out");

// The signs of the random F32 values: both, or positive only (for a model
// whose filter banks and windows must not go below zero).
enum class F32Signs { kBoth, kPositive };

// The keys (`keys` may set any) and the tensors through ggml's writer, then
// each tensor's bytes streamed behind at its offset, from one random stream
// of a fixed seed: a file of gigabytes never sits in memory. False when any
// write failed.
bool write_random_model(const std::string& path, const BenchTensors& tensors,
                        const std::function<void(gguf_context*)>& keys, F32Signs signs = F32Signs::kBoth);

// "tokenizer.ggml.tokens" of `n` pieces "t0" … .
void set_token_list(gguf_context* g, int64_t n);

// A folder "<name>.<pid>" beside the system's temporary files for the
// model files of one run, removed with everything in it at the end.
class BenchDir {
 public:
  explicit BenchDir(const std::string& name);
  ~BenchDir();
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// `samples` of a 220 Hz tone at 16 kHz with a little noise (fixed seed):
// what the recognisers' benchmarks hear.
std::vector<float> tone_with_noise(size_t samples);

// Runs a family context on `threads`: its own count, which its encoder and
// decoder set their CPU backends from on every call, and its CPU backends now.
template <class Context>
void use_threads(Context* ctx, int threads) {
  ctx->n_threads = threads;
  for (ggml_backend_t b : {ctx->backend, ctx->cpu_backend}) {
    if (b != nullptr && ggml_backend_is_cpu(b)) ggml_backend_cpu_set_n_threads(b, threads);
  }
}

// ---- the report

// A figure beside its limit and their ratio (figure / limit), each right
// aligned in `width` with `precision` decimals, the ratio in `ratio_width`
// with two: "  123.4   100.0   1.23".
std::string beside(double figure, double limit, int width = 10, int precision = 1, int ratio_width = 6);

}  // namespace engine_bench
