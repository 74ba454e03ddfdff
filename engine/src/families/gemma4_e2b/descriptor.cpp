// gemma4_e2b: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/gemma4_e2b/gemma4_e2b.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::gemma4_e2b_parts {
namespace {

using namespace orvikasr::family::support;

constexpr CallSettings kSettings{.set_ask = entry<gemma4_e2b_set_ask>,
                                 .set_beam_size = entry<gemma4_e2b_set_beam_size>};
// Only the scored call is entered here, so this family's transcriptions carry token probabilities;
// the translating call gemma4_e2b_transcribe_ex is not reached through this table.
constexpr OneCallOps kCalls{
    .transcribe_scored =
        scored_entry<gemma4_e2b_transcribe_with_probs, &gemma4_e2b_result::token_probs, gemma4_e2b_result_free>};
constexpr TokenTexts kTexts{.token_text = entry<gemma4_e2b_token_text>};

// The beam width and the ask text are kept in the context and read while the transcription runs,
// so both setters have to come before scored_call. Both also outlast the call, which is why they
// are applied again on each route.
bool route(RouteCall& c) {
  set_beam(c);
  set_session_ask(c);
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kMark, false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::gemma4_e2b_parts

ORVIKASR_FAMILY_DESCRIPTOR(gemma4_e2b) {
  // The session's thread count only: the GPU stays on and decoding greedy.
  d.backends.push_back({{"gemma4-e2b"}, nullptr, kThreads, false});
  d.detections.push_back({"gemma4-e2b", {"gemma4e2b", "gemma4_e2b"}});
  d.listed = {{56, "gemma4-e2b"}};
  d.route = route;
  d.builtin = family_table<opens<gemma4_e2b_context_default_params, gemma4_e2b_init_from_file>, gemma4_e2b_free,
                           kSettings, kCalls, kTexts>;
}
