// FireRed VAD detection: probabilities of the whole recording, the span
// state machine, progress and the diagnostic switches.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/runtime/env.h"
#include "families/firered_vad/firered_vad_impl.h"

namespace orvikasr::firered_vad {
namespace {

// Zero selects the default chunk length. The one-pass detection loads this value on each call,
// while a stream copies it when it opens, so a later change leaves open streams as they are.
std::atomic<int64_t> g_chunk_frames{0};

// Read at every line, never kept: the switch belongs to the environment of
// the moment, not to the first call of the process.
bool bench_on() {
  return orvikasr::orvikasr_env::flag("FIRERED_VAD_BENCH", orvikasr::orvikasr_env::Rule::kFirstCharNotZero);
}

void bench_line(const char* label, double ms) {
  if (bench_on()) std::fprintf(stderr, "  firered_vad_bench: %-22s %.2f ms\n", label, ms);
}

// Prints a summary of the probabilities under a fixed 0.3 cut, whatever threshold the caller
// passed for the spans. `first_feats` must hold three floats; probabilities() fills them after
// CMVN, so the line labelled fbank shows normalised values.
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

// Both durations become frame counts by truncation at 10 ms per frame: 0.255 s gives 25 frames. A
// duration below one frame gives 0, and then a single frame is enough to open or close a span.
SpanDecider::SpanDecider(float threshold, float min_speech_s, float min_silence_s)
    : threshold_(threshold),
      min_speech_s_(min_speech_s),
      min_speech_frames_(static_cast<int64_t>(min_speech_s / 0.01f)),
      min_silence_frames_(static_cast<int64_t>(min_silence_s / 0.01f)) {}

// Run lengths, the open span and the frame counter t_ outlive the call, so a run may straddle two
// pushes. That holds only if the pieces arrive in recording order, without gaps or overlap,
// because t_ is the sole source of the times.
void SpanDecider::push(const float* prob, int64_t count) {
  for (int64_t i = 0; i < count; ++i, ++t_) {
    // A frame equal to the threshold counts as speech; a NaN compares false and counts as silence.
    if (prob[i] >= threshold_) {
      ++speech_run_;
      silence_run_ = 0;
      // Opening needs an unbroken run, since one frame below the threshold resets speech_run_.
      // Once a span is open, pauses shorter than min_silence_frames_ stay inside it.
      if (!in_speech_ && speech_run_ >= min_speech_frames_) {
        in_speech_ = true;
        // The start is dated back to the first frame of the run. With a minimum of 25 frames and
        // speech from frame 100, the span opens at t_ = 124 and starts at 124 - 25 + 1 = 100, or
        // 1.00 s.
        start_ = static_cast<float>(t_ - speech_run_ + 1) * 0.01f;
      }
    } else {
      ++silence_run_;
      speech_run_ = 0;
      if (in_speech_ && silence_run_ >= min_silence_frames_) {
        // The end is the first silent frame, so the silence that closed the span is left out. With
        // a minimum of 20 frames and silence from frame 200, the decision falls at t_ = 219 and
        // the end is 219 - 20 + 1 = 200, or 2.00 s.
        const float end = static_cast<float>(t_ - silence_run_ + 1) * 0.01f;
        // Compares seconds, because the frame count was truncated: with a minimum of 0.255 s, 25
        // frames open a span, but its 0.25 s are too short and it is dropped here.
        if (end - start_ >= min_speech_s_) spans_.push_back({start_, end});
        in_speech_ = false;
      }
    }
  }
}

// t_ is now the number of frames pushed, so an open span runs to the end and keeps any trailing
// silence too short to close it. The list is moved out and the counters are not reset, so a
// decider serves one recording.
std::vector<firered_vad_segment> SpanDecider::finish() {
  if (in_speech_) spans_.push_back({start_, static_cast<float>(t_) * 0.01f});
  in_speech_ = false;
  return std::move(spans_);
}

std::vector<firered_vad_segment> decide_spans(const float* prob, int64_t T, float threshold, float min_speech_s,
                                              float min_silence_s) {
  SpanDecider decider(threshold, min_speech_s, min_silence_s);
  decider.push(prob, T);
  return decider.finish();
}

namespace detail {
void set_chunk_frames_for_tests(int64_t frames) { g_chunk_frames.store(frames, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace orvikasr::firered_vad

// A detection fed in pieces: the samples from the first frame the next
// chunk's window needs, the chunks decided so far and the span state. A
// chunk is computed as soon as the samples pushed cover its whole window,
// which is then the window the one pass over the final recording takes.
struct firered_vad_stream {
  // Borrowed: firered_vad_stream_free leaves it alone, so the context must outlive the stream.
  const firered_vad_context* ctx = nullptr;
  orvikasr::firered_vad::SpanDecider decider;
  orvikasr::firered_vad::Scratch scratch;
  // Sample 0 of this buffer is sample held_frame * kFrameShift of the recording. compute() has to
  // move both together, or later windows would read the wrong audio.
  std::vector<float> held;   // samples from frame held_frame on
  int64_t held_frame = 0;    // the first frame of `held`
  int64_t pushed = 0;        // samples pushed in all
  int64_t next_chunk = 0;
  int64_t chunk = orvikasr::firered_vad::kDefaultChunkFrames;
  // `failed` and `finished` are never cleared; either one makes later pushes and finishes return
  // -1.
  bool failed = false, finished = false;

  firered_vad_stream(const firered_vad_context* c, float threshold, float min_speech_s, float min_silence_s)
      : ctx(c), decider(threshold, min_speech_s, min_silence_s) {}

  // Computes chunk next_chunk of a recording of T frames and lets go of the
  // samples no later chunk reads.
  bool compute(int64_t T) {
    namespace fv = orvikasr::firered_vad;
    const auto [c0, c1, w0, w1] = fv::chunk_window(*ctx, T, next_chunk, chunk);
    // Frame numbers are rebased by held_frame because `held` no longer begins at the start of the
    // recording.
    std::vector<float> feats =
        fv::features(held.data(), static_cast<int64_t>(held.size()), w0 - held_frame, w1 - w0);
    if (feats.empty()) return false;
    fv::normalise(*ctx, feats, w1 - w0);
    const std::vector<float> p = fv::forward(*ctx, feats.data(), w1 - w0, nullptr, scratch);
    // Only the centre goes to the decider, since the context rows belong to neighbouring chunks
    // and would be counted twice. With w0 = 8000 and c0 = 8192, the first 192 rows are skipped.
    decider.push(p.data() + (c0 - w0), c1 - c0);
    ++next_chunk;
    const int64_t keep_from = fv::chunk_window_start(*ctx, next_chunk, chunk);
    // The cap keeps the erase inside the buffer when the next window would start beyond the last
    // sample, as can happen after the final chunk.
    const size_t drop = static_cast<size_t>(
        std::min<int64_t>((keep_from - held_frame) * fv::kFrameShift, static_cast<int64_t>(held.size())));
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(drop));
    held_frame = keep_from;
    return true;
  }
};

extern "C" firered_vad_stream* firered_vad_stream_open(const firered_vad_context* ctx, float threshold,
                                                       float min_speech_s, float min_silence_s) {
  if (ctx == nullptr) return nullptr;
  try {
    auto* s = new firered_vad_stream(ctx, threshold, min_speech_s, min_silence_s);
    const int64_t frames = orvikasr::firered_vad::g_chunk_frames.load();
    if (frames > 0) s->chunk = frames;
    return s;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

extern "C" int firered_vad_stream_push(firered_vad_stream* s, const float* pcm, int n_samples) {
  namespace fv = orvikasr::firered_vad;
  // A null `pcm` is accepted with zero samples. Rejected arguments do not mark the stream as
  // failed, so a correct push may follow.
  if (s == nullptr || s->failed || s->finished || n_samples < 0 || (pcm == nullptr && n_samples > 0)) return -1;
  try {
    s->held.insert(s->held.end(), pcm, pcm + n_samples);
    s->pushed += n_samples;
    // The frames the recording holds at least: a chunk whose window ends
    // within them has the window it will have whatever follows.
    const int64_t known = fv::frame_count(s->pushed);
    // The huge frame count stands for a recording without a known end, so w1 is not clipped to the
    // audio received so far and the chunk waits until its full context is there.
    while (fv::chunk_window(*s->ctx, INT64_MAX / 2, s->next_chunk, s->chunk).w1 <= known) {
      if (!s->compute(known)) {
        s->failed = true;
        return -1;
      }
    }
    return 0;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "firered_vad: out of memory for a stream of %lld samples\n",
                 static_cast<long long>(s->pushed));
    s->failed = true;
    return -1;
  }
}

extern "C" int firered_vad_stream_finish(firered_vad_stream* s, firered_vad_segment** out_segments,
                                         int* out_n_segments) {
  namespace fv = orvikasr::firered_vad;
  if (out_segments != nullptr) *out_segments = nullptr;
  if (out_n_segments != nullptr) *out_n_segments = 0;
  if (s == nullptr || s->failed || s->finished || out_segments == nullptr || out_n_segments == nullptr) return -1;
  // Set before the work, so a finish that fails from here on cannot be repeated.
  s->finished = true;
  try {
    const int64_t T = fv::frame_count(s->pushed);
    if (T < 1) return -1;
    // Computes the chunks that pushes left over, whose windows may now end at the recording's end.
    // With 8192-frame chunks and T = 10000, chunks 0 and 1 are due, and the loop stops at 16384.
    while (s->next_chunk * s->chunk < T) {
      if (!s->compute(T)) return -1;
    }
    const std::vector<firered_vad_segment> spans = s->decider.finish();
    firered_vad_segment* array = nullptr;
    // No speech is a success: the call returns 0 with a null array and a count of 0. Otherwise the
    // malloc'ed array passes to the caller.
    if (!spans.empty()) {
      array = static_cast<firered_vad_segment*>(std::malloc(spans.size() * sizeof(firered_vad_segment)));
      if (array == nullptr) return -1;
      std::memcpy(array, spans.data(), spans.size() * sizeof(firered_vad_segment));
    }
    *out_n_segments = static_cast<int>(spans.size());
    *out_segments = array;
    return 0;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "firered_vad: out of memory finishing a stream of %lld samples\n",
                 static_cast<long long>(s->pushed));
    return -1;
  }
}

extern "C" void firered_vad_stream_free(firered_vad_stream* s) { delete s; }

// Runs probabilities() over the whole recording, then decide_spans(). The callback gets 0 even
// when the arguments are then rejected, 99 once the spans are decided, and 100 only on success.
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
