// omniasr: how the session opens and drives the family.
#include <optional>

#include "families/family.h"
#include "families/family_support.h"
#include "families/omniasr/omniasr.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::omniasr_parts {
namespace {

using namespace orvikasr::family::support;

// Connects the family's C functions to the session: the descriptor lists the names and detections,
// the route that runs a call, and the table built from the constants below.
constexpr CallSettings kSettings{.set_beam_size = entry<omniasr_set_beam_size>};
constexpr OneCallOps kCalls{
    .transcribe_text = entry<omniasr_transcribe>,
    .transcribe_scored = scored_entry<omniasr_transcribe_with_probs, &omniasr_result::probs, omniasr_result_free>};
constexpr TokenTexts kTexts{.token_text = entry<omniasr_token_text>};

bool route(RouteCall& c) {
  set_beam(c);
  // The scored call goes first because it brings token probabilities.
  // omniasr_transcribe_with_probs returns null unless the model is the language-model variant, so
  // a CTC model falls through to the plain call below, as does a call that gave no text.
  std::optional<ScoredOutput> res = scored_call(c);
  if (res && res->text) return convert_scored_tokens(c.result, c.n, res, c.ops, c.ctx, PieceRule::kMark, false);
  return convert_plain_text(c.result, c.n, text_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::omniasr_parts

ORVIKASR_FAMILY_DESCRIPTOR(omniasr) {
  d.backends.push_back({{"omniasr"}, nullptr, kThreads, true});
  d.detections.push_back(
      {"omniasr", {"omniasr", "omniasr-ctc", "omniasr_ctc", "omniasr-300m", "omniasr-llm", "omniasr_llm"}});
  d.listed = {{57, "omniasr"}, {58, "omniasr-300m"}, {59, "omniasr-llm"}, {60, "omniasr-llm-unlimited"}};
  d.route = route;
  d.builtin = family_table<opens<omniasr_context_default_params, omniasr_init_from_file>, omniasr_free, kSettings,
                           kCalls, kTexts>;
}
