// glm_asr: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "prompts.h"
#include "session.h"

namespace orvikasr::family::descriptors::glm_asr_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  set_ask(c, c_or_null(family_instruction(InstructionFamily::kGlmAsr, c.session.ask, c.language)));
  set_max(c);
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kBytes, true);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::glm_asr_parts

ORVIKASR_FAMILY_DESCRIPTOR(glm_asr) {
  d.backends.push_back({{"glm-asr", "glmasr", "glm", "glm_asr"}, nullptr, kThreads, false});
  d.detections.push_back({"glm-asr", {"glmasr", "glm-asr", "glm_asr"}});
  d.listed = {{44, "glm-asr"}};
  d.route = route;
}
