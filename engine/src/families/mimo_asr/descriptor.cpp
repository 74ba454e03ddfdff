// mimo_asr: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "prompts.h"
#include "session.h"

namespace orvikasr::family::descriptors::mimo_asr_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  set_ask(c, c_or_null(family_instruction(InstructionFamily::kMimoAsr, c.session.ask, c.language)));
  set_max(c);
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kBytes, false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::mimo_asr_parts

ORVIKASR_FAMILY_DESCRIPTOR(mimo_asr) {
  d.backends.push_back({{"mimo-asr", "mimo_asr", "mimo"}, "mimo-asr", kThreads, false});
  d.detections.push_back({"mimo-asr", {"mimo_asr", "mimo-asr"}});
  d.listed = {{103, "mimo-asr"}};
  d.codec = CodecTaker{true, SideFile::kTokenizer, true};
  d.route = route;
}
