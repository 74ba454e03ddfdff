// nemotron: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/nemotron/nemotron.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::nemotron_parts {
namespace {

using namespace orvikasr::family::support;

// Connects the session to the nemotron decoder: route sets the language, runs the timed call and
// converts its words into the session's result. This adapter hands the result's word array and
// count to take_timed together with nemotron_result_free, and ignores the string argument.
std::optional<TimedOutput> timed(nemotron_context* ctx, const float* pcm, int32_t n, const char*, int64_t t_offset) {
  return take_timed(nemotron_transcribe_ex(ctx, pcm, n, t_offset), &nemotron_result::words, &nemotron_result::n_words,
                    nemotron_result_free, true);
}

constexpr OneCallOps kCalls{.transcribe_timed = entry<timed>};
constexpr CallSettings kSettings{.set_language = entry<nemotron_set_language>};

bool route(RouteCall& c) {
  const CallSettings* settings = find<CallSettings>(c.ops);
  // The language is stored in the context, so it has to be set before the call that transcribes. A
  // null language leaves the context's current one in effect.
  if (c.language != nullptr && settings != nullptr && settings->set_language != nullptr) {
    settings->set_language(c.ctx, c.language);
  }
  return convert_timed_words(c.result, timed_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::nemotron_parts

ORVIKASR_FAMILY_DESCRIPTOR(nemotron) {
  d.backends.push_back({{"nemotron"}, nullptr, kThreads | kFlashAttn | kVerbosity | kGpu, false});
  d.detections.push_back({"nemotron", {"nemotron", "nemotron-asr", "nemotron-streaming"}});
  d.listed = {{3, "nemotron"}};
  d.route = route;
  d.builtin =
      family_table<opens<nemotron_context_default_params, nemotron_init_from_file>, nemotron_free, kCalls, kSettings>;
}
