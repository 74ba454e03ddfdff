// gemma4_e2b: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::gemma4_e2b_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  set_ask(c, nonempty_or_null(c.session.ask));
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kMark, false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::gemma4_e2b_parts

ORVIKASR_FAMILY_DESCRIPTOR(gemma4_e2b) {
  d.backends.push_back({{"gemma4-e2b"}, nullptr, kThreads, false});
  d.detections.push_back({"gemma4-e2b", {"gemma4e2b", "gemma4_e2b"}});
  d.listed = {{56, "gemma4-e2b"}};
  d.route = route;
}
