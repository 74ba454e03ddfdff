// cohere: how the session opens and drives the family.
#include <optional>

#include "families/cohere/cohere.h"
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::cohere_parts {
namespace {

using namespace orvikasr::family::support;

// The entry pairs the extended call with the members holding its token array and count, and with
// the function that frees its result.
constexpr OneCallOps kCalls{
    .transcribe_timed =
        timed_entry<cohere_transcribe_ex, &cohere_result::tokens, &cohere_result::n_tokens, cohere_result_free>};
constexpr CallSettings kSettings{.set_max_new_tokens = entry<cohere_set_max_new_tokens>,
                                 .set_frequency_penalty = entry<cohere_set_frequency_penalty>,
                                 .set_beam_size = entry<cohere_set_beam_size>};

// The setters act on the context, so all three settings are applied before the timed call in the
// return statement starts decoding.
bool route(RouteCall& c) {
  set_max(c);
  const CallSettings* settings = find<CallSettings>(c.ops);
  if (settings != nullptr && settings->set_frequency_penalty != nullptr) {
    settings->set_frequency_penalty(c.ctx, c.session.frequency_penalty);
  }
  set_beam(c);
  // If lang_or_en returns its string by value, that temporary lives until the end of this whole
  // expression, so the pointer from c_str() stays valid through both timed_call and the
  // conversion.
  return convert_timed_tokens(c.result, c.n, timed_call(c, lang_or_en(c).c_str()), true);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::cohere_parts

ORVIKASR_FAMILY_DESCRIPTOR(cohere) {
  d.backends.push_back({{"cohere"}, nullptr, kThreads | kFlashAttn | kGpu | kVerbosity, false});
  d.detections.push_back({"cohere", {"cohere", "cohere-transcribe"}});
  d.listed = {{15, "cohere"}};
  d.route = route;
  d.builtin = family_table<opens<cohere_context_default_params, cohere_init_from_file>, cohere_free, kCalls, kSettings>;
}
