// glm_asr: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/glm_asr/glm_asr.h"
#include "output_convert.h"
#include "prompts.h"
#include "session.h"

namespace orvikasr::family::descriptors::glm_asr_parts {
namespace {

using namespace orvikasr::family::support;

// Connects the session layer to glm_asr: the tables bind the generic settings and calls to the
// family's C functions, and route runs one request through them. The descriptor at the end
// registers both, with the names the family answers to.
constexpr CallSettings kSettings{.set_ask = entry<glm_asr_set_ask>,
                                 .set_max_new_tokens = entry<glm_asr_set_max_new_tokens>,
                                 .set_beam_size = entry<glm_asr_set_beam_size>};
constexpr OneCallOps kCalls{
    .transcribe_scored =
        scored_entry<glm_asr_transcribe_with_probs, &glm_asr_result::token_probs, glm_asr_result_free>};
constexpr TokenTexts kTexts{.token_text = entry<glm_asr_token_text>};

// English is what the model transcribes untold.
constexpr InstructionWording kInstruction{.before = "Please transcribe in ", .implied_language = "en"};

bool route(RouteCall& c) {
  set_beam(c);
  // The settings persist on the context, so they are applied before the call on each request. A
  // null instruction matters too: glm_asr_set_ask stores it as empty text, which removes the one
  // left by the previous request.
  set_ask(c, c_or_null(worded_instruction(kInstruction, c.session.ask, c.language)));
  set_max(c);
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kBytes, true);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::glm_asr_parts

// All the spellings listed lead to this one family.
ORVIKASR_FAMILY_DESCRIPTOR(glm_asr) {
  d.backends.push_back({{"glm-asr", "glmasr", "glm", "glm_asr"}, nullptr, kThreads, false});
  d.detections.push_back({"glm-asr", {"glmasr", "glm-asr", "glm_asr"}});
  d.listed = {{44, "glm-asr"}};
  d.route = route;
  d.builtin = family_table<opens<glm_asr_context_default_params, glm_asr_init_from_file>, glm_asr_free, kSettings,
                           kCalls, kTexts>;
}
