// gigaam: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/gigaam/gigaam.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::gigaam_parts {
namespace {

using namespace orvikasr::family::support;

// Ties the family to a session. A routed call first applies the session's token limit, then makes
// one timed transcription through the adapter below and converts the returned words. The
// descriptor at the end registers that path with the functions that open and free a context.
std::optional<TimedOutput> timed(gigaam_context* ctx, const float* pcm, int32_t n, const char*, int64_t t_offset) {
  return take_timed(gigaam_transcribe_ex(ctx, pcm, n, t_offset), &gigaam_result::words, &gigaam_result::n_words,
                    gigaam_result_free);
}

constexpr OneCallOps kCalls{.transcribe_timed = entry<timed>};
// The limit lands on the transducer's cap per encoder frame, so it does not bound the length of a
// whole transcript.
constexpr CallSettings kSettings{.set_max_new_tokens = entry<gigaam_set_max_symbols>};

bool route(RouteCall& c) {
  // Set before the call, because the cap is context state and not an argument of the
  // transcription.
  set_max(c);
  return convert_timed_words(c.result, timed_call(c, nullptr));
}

const char* only_language(const orvikasr_session&) { return "ru"; }

}  // namespace
}  // namespace orvikasr::family::descriptors::gigaam_parts

ORVIKASR_FAMILY_DESCRIPTOR(gigaam) {
  d.backends.push_back({{"gigaam"}, nullptr, kThreads | kFlashAttn | kVerbosity | kGpu, false});
  d.detections.push_back({"gigaam", {"gigaam"}});
  d.listed = {{4, "gigaam"}};
  d.route = route;
  d.only_language = only_language;
  d.builtin = family_table<opens<gigaam_context_default_params, gigaam_init_from_file>, gigaam_free, kCalls, kSettings>;
}
