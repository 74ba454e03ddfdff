// FireRed VAD detection: probabilities of the whole recording, the span
// state machine, progress and the diagnostic switches.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/runtime/env.h"
#include "families/firered_vad/firered_vad_impl.h"

namespace orvikasr::firered_vad {
namespace {

std::atomic<int64_t> g_chunk_frames{0};

// Read at every line, never kept: the switch belongs to the environment of
// the moment, not to the first call of the process.
bool bench_on() {
  return orvikasr::orvikasr_env::flag("FIRERED_VAD_BENCH", orvikasr::orvikasr_env::Rule::kFirstCharNotZero);
}

void bench_line(const char* label, double ms) {
  if (bench_on()) std::fprintf(stderr, "  firered_vad_bench: %-22s %.2f ms\n", label, ms);
}

void debug_lines(const std::vector<float>& prob, const float* first_feats) {
  const int64_t T = static_cast<int64_t>(prob.size());
  float max_p = 0.0f;
  double sum = 0.0;
  int32_t above = 0;
  for (float p : prob) {
    max_p = std::max(max_p, p);
    sum += p;
    if (p > 0.3f) ++above;
  }
  std::fprintf(stderr, "firered_vad: %d frames, max_prob=%.4f, mean_prob=%.4f, speech(>0.3)=%d\n", static_cast<int>(T),
               max_p, T > 0 ? sum / static_cast<double>(T) : 0.0, above);
  // Fewer than five frames: the missing places show 0.
  float p5[5] = {};
  for (int64_t i = 0; i < 5 && i < T; ++i) p5[i] = prob[static_cast<size_t>(i)];
  std::fprintf(stderr, "  fbank[0,:3]=[%.2f,%.2f,%.2f] prob[0:5]=[%.4f,%.4f,%.4f,%.4f,%.4f]\n", first_feats[0],
               first_feats[1], first_feats[2], p5[0], p5[1], p5[2], p5[3], p5[4]);
}

}  // namespace

std::vector<firered_vad_segment> decide_spans(const float* prob, int64_t T, float threshold, float min_speech_s,
                                              float min_silence_s) {
  const int64_t min_speech_frames = static_cast<int64_t>(min_speech_s / 0.01f);
  const int64_t min_silence_frames = static_cast<int64_t>(min_silence_s / 0.01f);
  std::vector<firered_vad_segment> spans;
  bool in_speech = false;
  int64_t speech_run = 0, silence_run = 0;
  float start = 0.0f;
  for (int64_t t = 0; t < T; ++t) {
    if (prob[t] >= threshold) {
      ++speech_run;
      silence_run = 0;
      if (!in_speech && speech_run >= min_speech_frames) {
        in_speech = true;
        start = static_cast<float>(t - speech_run + 1) * 0.01f;
      }
    } else {
      ++silence_run;
      speech_run = 0;
      if (in_speech && silence_run >= min_silence_frames) {
        const float end = static_cast<float>(t - silence_run + 1) * 0.01f;
        if (end - start >= min_speech_s) spans.push_back({start, end});
        in_speech = false;
      }
    }
  }
  if (in_speech) spans.push_back({start, static_cast<float>(T) * 0.01f});
  return spans;
}

namespace detail {
void set_chunk_frames_for_tests(int64_t frames) { g_chunk_frames.store(frames, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace orvikasr::firered_vad

extern "C" int firered_vad_detect_with_progress(const firered_vad_context* ctx, const float* pcm, int n_samples,
                                                firered_vad_segment** out_segments, int* out_n_segments,
                                                firered_vad_progress_fn progress, void* user, float threshold,
                                                float min_speech_s, float min_silence_s) {
  namespace fv = orvikasr::firered_vad;
  auto report = [&](int32_t done) {
    if (progress != nullptr) progress(done, 100, user);
  };
  report(0);
  if (out_segments != nullptr) *out_segments = nullptr;
  if (out_n_segments != nullptr) *out_n_segments = 0;
  if (ctx == nullptr || pcm == nullptr || n_samples < 1 || out_segments == nullptr || out_n_segments == nullptr) {
    return -1;
  }
  // The whole call's time, printed on every way out from here.
  struct TotalLine {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~TotalLine() {
      fv::bench_line("detect_total",
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  } total;
  try {
    float first_feats[3] = {};
    double feature_ms = 0.0;
    const std::vector<float> prob =
        fv::probabilities(*ctx, pcm, n_samples, fv::g_chunk_frames.load(), report, first_feats, &feature_ms);
    fv::bench_line("feature_extraction", feature_ms);
    if (prob.empty()) return -1;
    if (orvikasr::orvikasr_env::flag("ORVIKASR_FIRERED_VAD_DEBUG", orvikasr::orvikasr_env::Rule::kFirstCharNotZero)) {
      fv::debug_lines(prob, first_feats);
    }
    const std::vector<firered_vad_segment> spans =
        fv::decide_spans(prob.data(), static_cast<int64_t>(prob.size()), threshold, min_speech_s, min_silence_s);
    report(99);
    firered_vad_segment* array = nullptr;
    if (!spans.empty()) {
      array = static_cast<firered_vad_segment*>(std::malloc(spans.size() * sizeof(firered_vad_segment)));
      if (array == nullptr) {
        std::fprintf(stderr, "firered_vad: out of memory for %zu spans\n", spans.size());
        return -1;
      }
      std::memcpy(array, spans.data(), spans.size() * sizeof(firered_vad_segment));
    }
    *out_n_segments = static_cast<int>(spans.size());
    *out_segments = array;
    report(100);
    return 0;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "firered_vad: out of memory for %d samples\n", n_samples);
    return -1;
  }
}

extern "C" int firered_vad_detect(const firered_vad_context* ctx, const float* pcm, int n_samples,
                                  firered_vad_segment** out_segments, int* out_n_segments, float threshold,
                                  float min_speech_s, float min_silence_s) {
  return firered_vad_detect_with_progress(ctx, pcm, n_samples, out_segments, out_n_segments, nullptr, nullptr,
                                          threshold, min_speech_s, min_silence_s);
}
