// moonshine_streaming: how the session opens and drives the family.
#include <cstdint>
#include <optional>
#include <string>

#include "families/family.h"
#include "families/family_support.h"
#include "families/moonshine_streaming/moonshine_streaming.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::moonshine_streaming_parts {
namespace {

using namespace orvikasr::family::support;

// Connects the C functions of moonshine_streaming to the session. The three tables below hold the
// scored transcription with its release function, the beam setter and the token text lookup; the
// descriptor at the end puts them into one built-in table together with the open and free
// functions. At run time `route` drives a request through them and converts the returned tokens.
constexpr OneCallOps kCalls{
    .transcribe_scored = scored_entry<moonshine_streaming_transcribe_with_probs, &moonshine_streaming_result::probs,
                                      moonshine_streaming_result_free, true>};
constexpr CallSettings kSettings{.set_beam_size = entry<moonshine_streaming_set_beam_size>};
constexpr TokenTexts kTexts{.token_text = entry<moonshine_streaming_token_text>};

bool route(RouteCall& c) {
  // The beam width is kept in the context and read when decoding starts, so it has to be set
  // before scored_call runs the transcription.
  set_beam(c);
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kRaw, false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::moonshine_streaming_parts

ORVIKASR_FAMILY_DESCRIPTOR(moonshine_streaming) {
  d.backends.push_back({{"moonshine-streaming"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back({"moonshine-streaming", {"moonshine_streaming"}});
  d.listed = {{55, "moonshine-streaming"}};
  d.route = route;
  d.only_language = english_unless_named_de_or_ar;
  d.chunk_seconds = per_backend_chunk_seconds;
  d.builtin = family_table<opens<moonshine_streaming_context_default_params, moonshine_streaming_init_from_file>,
                           moonshine_streaming_free, kCalls, kSettings, kTexts>;
}
