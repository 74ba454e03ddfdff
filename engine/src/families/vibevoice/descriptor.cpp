// vibevoice: how the session opens and drives the family.
#include <optional>

#include "families/family.h"
#include "families/family_support.h"
#include "families/vibevoice/vibevoice.h"
#include "families/vibevoice/vibevoice_output.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::vibevoice_parts {
namespace {

using namespace orvikasr::family::support;

// The template arguments tie the transcription function to the `probs` member of its result and to
// the function that frees that result, so the three must belong to the same result type.
constexpr OneCallOps kCalls{
    .transcribe_scored =
        scored_entry<vibevoice_transcribe_with_probs_and_context, &vibevoice_result::probs, vibevoice_result_free>};
constexpr TokenTexts kTexts{.token_text = entry<vibevoice_token_text>};

// The sample rate and hotwords come from the session, while the samples and the raw result come
// from the call. The returned bool is that of convert_vibevoice, passed on unchanged.
bool route(RouteCall& c) {
  return convert_vibevoice(c.result, c.ops, c.ctx, c.pcm, c.n, c.session.sample_rate, c.session.hotwords);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::vibevoice_parts

ORVIKASR_FAMILY_DESCRIPTOR(vibevoice) {
  // Six names share this one entry and its flags. Two of them, vibevoice-tts-1.5b and
  // vibevoice-tts-base, are accepted here but do not appear in `d.listed` below.
  d.backends.push_back({{"vibevoice", "vibevoice-streaming", "vibevoice-tts", "vibevoice-1.5b", "vibevoice-tts-1.5b",
                         "vibevoice-tts-base"},
                        "vibevoice",
                        kThreads | kVerbosity | kGpu | kFlashAttn,
                        false});
  d.detections.push_back({"vibevoice",
                          {"vibevoice", "vibevoice-asr", "vibevoice_asr", "vibevoice-bitnet", "vibevoice-asr-bitnet",
                           "vibevoice_bitnet"}});
  d.detections.push_back({"vibevoice-tts", {"vibevoice-tts"}});
  d.listed = {{26, "vibevoice"}, {27, "vibevoice-streaming"}, {28, "vibevoice-tts"}, {29, "vibevoice-1.5b"}};
  d.route = route;
  d.builtin =
      family_table<opens<vibevoice_context_default_params, vibevoice_init_from_file>, vibevoice_free, kCalls, kTexts>;
}
