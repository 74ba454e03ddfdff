// parakeet: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/parakeet/parakeet_dispatch.h"
#include "families/parakeet/parakeet_impl.h"
#include "session.h"

namespace orvikasr::family::descriptors::parakeet_parts {
namespace {

using namespace orvikasr::family::support;

// Results from the C API are malloc'ed records, so parakeet_result_free goes along with the
// record; free() alone would not match the contract in parakeet.h. The two member pointers tell
// the shared helper where the words and their count sit.
std::optional<TimedOutput> timed(parakeet_result* r) {
  return take_timed(r, &parakeet_result::words, &parakeet_result::n_words, parakeet_result_free);
}

// The unnamed string argument is ignored. t_offset is in centiseconds, so 1500 places the audio 15
// s into the recording.
std::optional<TimedOutput> transcribe(parakeet_context* ctx, const float* pcm, int32_t n, const char*,
                                      int64_t t_offset) {
  return timed(parakeet_transcribe_ex(ctx, pcm, n, t_offset));
}

// Translates between the session's long-form types and the family's own. t_offset goes into the
// call and is not added again here, so segment and word times are copied unchanged.
std::vector<Segment> segments(parakeet_context* ctx, const float* pcm, int32_t n, int64_t t_offset, bool bounded,
                              const LongFormOptions& o) {
  parakeet_orchestrate_opts opts;
  opts.chunk_output = o.fixed_window;
  opts.chunk_seconds = o.window_seconds;
  opts.overlap_seconds = o.overlap_seconds;
  opts.quiet = o.quiet;
  opts.chunk_set = o.window_set;
  opts.progress = o.progress;
  std::vector<Segment> out;
  for (const parakeet_segment& s : parakeet_transcribe_segments(ctx, pcm, n, t_offset, bounded, opts)) {
    Segment seg;
    seg.text = s.text;
    seg.t0 = s.t0;
    seg.t1 = s.t1;
    for (const segment_word& w : s.words) seg.words.push_back({w.text, w.t0, w.t1, w.p});
    // The move must come after the words are filled in; seg is a fresh object on the next pass.
    out.push_back(std::move(seg));
  }
  return out;
}

// chunk and overlap are whole seconds. The two nulls are the progress callback and its user
// pointer, so this path reports no progress.
std::optional<TimedOutput> streamed(parakeet_context* ctx, const float* pcm, int32_t n, int64_t t_offset, int32_t chunk,
                                    int32_t overlap) {
  return timed(parakeet_transcribe_streamed_progress(ctx, pcm, n, t_offset, chunk, overlap, nullptr, nullptr));
}

constexpr OneCallOps kCalls{.transcribe_timed = entry<transcribe>};
constexpr CallSettings kSettings{.set_hotwords = entry<parakeet_set_hotwords>};
// Designated initialisers must follow the declaration order of LongFormOps.
constexpr LongFormOps kLongForm{.vocab_is_japanese = entry<parakeet_vocab_is_japanese>,
                                .transcribe_segments = entry<segments>,
                                .transcribe_streamed = entry<streamed>};

bool route(RouteCall& c) { return run_parakeet(c.result, c.session, c.pcm, c.n); }

}  // namespace
}  // namespace orvikasr::family::descriptors::parakeet_parts

ORVIKASR_FAMILY_DESCRIPTOR(parakeet) {
  // Both names share one backend entry. Per parakeet.h, flash_attn and verbosity are accepted, but
  // the encoder picks its own attention path and load messages print regardless.
  d.backends.push_back({{"parakeet", "reazonspeech"}, nullptr, kThreads | kFlashAttn | kVerbosity | kGpu, false});
  d.detections.push_back({"parakeet", {"parakeet", "parakeet-tdt", "parakeet-ja", "parakeet_ja"}});
  d.listed = {{1, "parakeet"}, {2, "reazonspeech"}};
  d.route = route;
  d.own_long_form = true;
  // Goes with the set_hotwords entry in kSettings; change them together.
  d.takes_hotwords = true;
  d.builtin = family_table<opens<parakeet_context_default_params, parakeet_init_from_file>, parakeet_free, kCalls,
                           kSettings, kLongForm>;
}
