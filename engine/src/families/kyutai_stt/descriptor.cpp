// kyutai_stt: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/kyutai_stt/kyutai_stt.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::kyutai_stt_parts {
namespace {

using namespace orvikasr::family::support;

// Connects the session to the family's C functions through three small tables: settings, the
// scored transcription call and token lookup. A routed request first writes its settings into the
// context, then makes one scored call whose tokens and probabilities become the session's result.
constexpr CallSettings kSettings{.set_input_sample_rate = entry<kyutai_stt_set_input_sample_rate>,
                                 .set_beam_size = entry<kyutai_stt_set_beam_size>};
constexpr OneCallOps kCalls{
    .transcribe_scored =
        scored_entry<kyutai_stt_transcribe_with_probs, &kyutai_stt_result::probs, kyutai_stt_result_free, true>};
constexpr TokenTexts kTexts{.token_text = entry<kyutai_stt_token_text>};

bool route(RouteCall& c) {
  set_beam(c);
  const CallSettings* settings = find<CallSettings>(c.ops);
  // The rate has to be in the context before the call below, because the transcription reads it
  // there to decide whether to resample. A table without this entry skips the step.
  if (settings != nullptr && settings->set_input_sample_rate != nullptr) {
    settings->set_input_sample_rate(c.ctx, c.session.sample_rate);
  }
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kMark, false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::kyutai_stt_parts

ORVIKASR_FAMILY_DESCRIPTOR(kyutai_stt) {
  d.backends.push_back({{"kyutai-stt", "kyutai", "moshi-stt", "kyutai-stt-2.6b"}, nullptr, kThreads, false});
  d.detections.push_back({"kyutai-stt", {"kyutai-stt", "kyutai_stt", "kyutaistt"}});
  d.listed = {{52, "kyutai-stt"}};
  d.route = route;
  d.builtin = family_table<opens<kyutai_stt_context_default_params, kyutai_stt_init_from_file>, kyutai_stt_free,
                           kSettings, kCalls, kTexts>;
}
