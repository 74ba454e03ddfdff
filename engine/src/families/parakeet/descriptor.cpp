// parakeet: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/parakeet/parakeet_dispatch.h"
#include "families/parakeet/parakeet_impl.h"
#include "session.h"

namespace orvikasr::family::descriptors::parakeet_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

parakeet_context* as_ctx(void* ctx) { return static_cast<parakeet_context*>(ctx); }

std::optional<TimedOutput> timed(parakeet_result* r) {
  return take_timed(r, &parakeet_result::words, &parakeet_result::n_words, parakeet_result_free);
}

void* open_model(const OpenArgs& args) {
  return open_with(args, parakeet_context_default_params, parakeet_init_from_file);
}

const void* capability(Capability which) {
  static const OneCallOps kOneCall = [] {
    OneCallOps ops;
    ops.transcribe_timed = [](void* ctx, const float* pcm, int32_t n, const char*, int64_t t_offset) {
      return timed(parakeet_transcribe_ex(as_ctx(ctx), pcm, n, t_offset));
    };
    return ops;
  }();
  static const CallSettings kSettings = [] {
    CallSettings ops;
    ops.set_hotwords = [](void* ctx, const char* const* words, int32_t count, float boost) {
      parakeet_set_hotwords(as_ctx(ctx), words, count, boost);
    };
    return ops;
  }();
  static const LongFormOps kLongForm = [] {
    LongFormOps ops;
    ops.vocab_is_japanese = [](void* ctx) { return parakeet_vocab_is_japanese(as_ctx(ctx)) != 0; };
    ops.transcribe_segments = [](void* ctx, const float* pcm, int32_t n, int64_t t_offset, bool bounded,
                                 const LongFormOptions& o) {
      parakeet_orchestrate_opts opts;
      opts.chunk_output = o.fixed_window;
      opts.chunk_seconds = o.window_seconds;
      opts.overlap_seconds = o.overlap_seconds;
      opts.quiet = o.quiet;
      opts.chunk_set = o.window_set;
      opts.progress = o.progress;
      std::vector<Segment> out;
      for (const parakeet_segment& s : parakeet_transcribe_segments(as_ctx(ctx), pcm, n, t_offset, bounded, opts)) {
        Segment seg;
        seg.text = s.text;
        seg.t0 = s.t0;
        seg.t1 = s.t1;
        for (const segment_word& w : s.words) seg.words.push_back({w.text, w.t0, w.t1, w.p});
        out.push_back(std::move(seg));
      }
      return out;
    };
    ops.transcribe_streamed = [](void* ctx, const float* pcm, int32_t n, int64_t t_offset, int32_t chunk,
                                 int32_t overlap) {
      return timed(
          parakeet_transcribe_streamed_progress(as_ctx(ctx), pcm, n, t_offset, chunk, overlap, nullptr, nullptr));
    };
    return ops;
  }();
  return offered(which, {{Capability::kOneCall, &kOneCall},
                         {Capability::kCallSettings, &kSettings},
                         {Capability::kLongForm, &kLongForm}});
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = builtin_ops(
      open_model, [](void* ctx) { parakeet_free(as_ctx(ctx)); }, capability);
  return &kOps;
}

bool route(RouteCall& c) { return run_parakeet(c.result, c.session, c.pcm, c.n); }

}  // namespace
}  // namespace orvikasr::family::descriptors::parakeet_parts

ORVIKASR_FAMILY_DESCRIPTOR(parakeet) {
  d.backends.push_back({{"parakeet", "reazonspeech"}, nullptr, kThreads | kFlashAttn | kVerbosity | kGpu, false});
  d.detections.push_back({"parakeet", {"parakeet", "parakeet-tdt", "parakeet-ja", "parakeet_ja"}});
  d.listed = {{1, "parakeet"}, {2, "reazonspeech"}};
  d.route = route;
  d.own_long_form = true;
  d.takes_hotwords = true;
  d.builtin = builtin;
}
