// canary: how the session opens and drives the family.
#include "families/canary/canary.h"
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::canary_parts {
namespace {

using namespace orvikasr::family::support;

canary_context* as_ctx(void* ctx) { return static_cast<canary_context*>(ctx); }

// A transcription: the output language is the input's ("en" when none is
// given), with punctuation, in windows of the automatic length with 1 s of
// overlap.
std::optional<TimedOutput> timed(canary_context* ctx, const float* pcm, int32_t n, const char* language,
                                 int64_t t_offset) {
  const char* lang = language != nullptr && language[0] != '\0' ? language : "en";
  return take_timed(canary_transcribe_streamed(ctx, pcm, n, lang, lang, true, t_offset, 0, -1), &canary_result::tokens,
                    &canary_result::n_tokens, canary_result_free);
}

constexpr OneCallOps kCalls{.transcribe_timed = entry<timed>};
constexpr CallSettings kSettings{.set_max_new_tokens = entry<canary_set_max_new_tokens>};

bool route(RouteCall& c) {
  set_max(c);
  if (c.session.beam_size > 1) canary_set_beam_size(as_ctx(c.ctx), c.session.beam_size);
  return convert_timed_tokens(c.result, c.n, timed_call(c, lang_or_en(c).c_str()), false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::canary_parts

ORVIKASR_FAMILY_DESCRIPTOR(canary) {
  d.backends.push_back({{"canary"}, nullptr, kThreads | kFlashAttn | kVerbosity | kGpu, false});
  d.detections.push_back({"canary", {"canary"}});
  d.listed = {{7, "canary"}};
  d.route = route;
  d.builtin = family_table<opens<canary_context_default_params, canary_init_from_file>, canary_free, kCalls, kSettings>;
}
