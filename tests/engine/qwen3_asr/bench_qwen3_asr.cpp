// Speed of Qwen3-ASR with the shapes of the published 0.6B model (random
// weights, matrices in Q8_0): the audio encoder over 30 s of audio, the
// decoder prefill over a 30 s prompt and single-token decode steps, on 2 and
// 8 threads, with the process's peak resident memory.
//
// The model file (about 1 GB) is written once and kept at
// $QWEN3_ASR_BENCH_MODEL, or $TMPDIR/brelvo-qwen3-asr-0.6b-random-q8_0.gguf.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <memory>
#include <vector>

#include "families/qwen3_asr/qwen3_asr.h"
#include "qwen3_asr_model.hpp"

namespace {

constexpr int32_t kSamples30s = 30 * 16000;
constexpr int32_t kDecodeSteps = 32;

std::filesystem::path model_path() {
  if (const char* p = std::getenv("QWEN3_ASR_BENCH_MODEL"); p != nullptr && p[0] != '\0') return p;
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") /
         "brelvo-qwen3-asr-0.6b-random-q8_0.gguf";
}

const std::filesystem::path& ensure_model() {
  static const std::filesystem::path path = [] {
    const std::filesystem::path p = model_path();
    if (!std::filesystem::exists(p)) {
      std::fprintf(stderr, "writing %s ...\n", p.string().c_str());
      const std::filesystem::path part = p.string() + ".part";
      if (!qwen3_asr_test::full_size_model(GGML_TYPE_Q8_0).write(part)) std::abort();
      std::filesystem::rename(part, p);
    }
    return p;
  }();
  return path;
}

// Peak resident memory (VmHWM) since the last reset, in MiB.
double peak_rss_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One context at a time, so that the peak memory is that of one model.
qwen3_asr_context* context(int threads) {
  static std::unique_ptr<qwen3_asr_context, void (*)(qwen3_asr_context*)> current(nullptr, qwen3_asr_free);
  static int current_threads = 0;
  if (current == nullptr || current_threads != threads) {
    const std::string path = ensure_model().string();
    current.reset();
    reset_peak_rss();
    qwen3_asr_context_params p = qwen3_asr_context_default_params();
    p.n_threads = threads;
    p.verbosity = 0;
    p.use_gpu = false;
    current.reset(qwen3_asr_init_from_file(path.c_str(), p));
    if (current == nullptr) std::abort();
    current_threads = threads;
  }
  return current.get();
}

std::vector<float> test_audio(int32_t n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  uint32_t s = 12345;
  for (int32_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    const float noise = static_cast<float>(s >> 8) / static_cast<float>(1u << 24) - 0.5f;
    pcm[static_cast<size_t>(i)] = 0.3f * std::sin(0.06f * i) * std::sin(0.0007f * i) + 0.05f * noise;
  }
  return pcm;
}

void report_memory(benchmark::State& state) { state.counters["peak_rss_MiB"] = peak_rss_mib(); }

// Mel front end and encoder over 30 s: 390 audio rows.
void BM_Encoder30s(benchmark::State& state) {
  qwen3_asr_context* c = context(static_cast<int>(state.range(0)));
  const std::vector<float> pcm = test_audio(kSamples30s);
  int32_t rows = 0;
  for (auto _ : state) {
    int32_t n_mels = 0, n_frames = 0, dim = 0;
    float* mel = qwen3_asr_compute_mel(c, pcm.data(), kSamples30s, &n_mels, &n_frames);
    float* enc = qwen3_asr_run_encoder(c, mel, n_mels, n_frames, &rows, &dim);
    if (mel == nullptr || enc == nullptr) state.SkipWithError("encoder failed");
    std::free(mel);
    std::free(enc);
  }
  state.counters["audio_rows"] = rows;
  report_memory(state);
}

// The prompt of a 30 s utterance: 390 audio rows and the chat template.
constexpr int32_t kPromptRows = 390 + 20;

std::vector<float> prompt_embeddings() {
  std::vector<float> emb(static_cast<size_t>(kPromptRows) * 1024);
  for (size_t i = 0; i < emb.size(); ++i) emb[i] = 0.02f * std::sin(0.001f * static_cast<float>(i));
  return emb;
}

void BM_Prefill(benchmark::State& state) {
  qwen3_asr_context* c = context(static_cast<int>(state.range(0)));
  const std::vector<float> emb = prompt_embeddings();
  if (qwen3_asr_kv_init(c, 4096) != 1) state.SkipWithError("kv cache");
  for (auto _ : state) {
    qwen3_asr_kv_reset(c);
    float* logits = qwen3_asr_run_llm_kv(c, emb.data(), kPromptRows, 0, nullptr, nullptr);
    if (logits == nullptr) state.SkipWithError("prefill failed");
    std::free(logits);
  }
  state.counters["prompt_rows"] = kPromptRows;
  report_memory(state);
}

// Greedy steps after the prefill: embed one id, run one position.
void BM_Decode(benchmark::State& state) {
  qwen3_asr_context* c = context(static_cast<int>(state.range(0)));
  const std::vector<float> emb = prompt_embeddings();
  if (qwen3_asr_kv_init(c, 4096) != 1) state.SkipWithError("kv cache");
  int64_t tokens = 0;
  for (auto _ : state) {
    state.PauseTiming();
    qwen3_asr_kv_reset(c);
    std::free(qwen3_asr_run_llm_kv(c, emb.data(), kPromptRows, 0, nullptr, nullptr));
    state.ResumeTiming();
    int32_t id = 100;
    for (int32_t step = 0; step < kDecodeSteps; ++step) {
      float* e = qwen3_asr_embed_tokens(c, &id, 1);
      int32_t vocab = 0;
      float* logits = qwen3_asr_run_llm_kv(c, e, 1, kPromptRows + step, nullptr, &vocab);
      std::free(e);
      if (logits == nullptr) {
        state.SkipWithError("decode failed");
        break;
      }
      int32_t best = 0;
      for (int32_t i = 1; i < vocab; ++i) best = logits[i] > logits[best] ? i : best;
      id = best;
      std::free(logits);
      ++tokens;
    }
  }
  state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  report_memory(state);
}

// Grouped by thread count: each group loads the model once.
BENCHMARK(BM_Encoder30s)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Prefill)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Decode)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Encoder30s)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Prefill)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Decode)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
