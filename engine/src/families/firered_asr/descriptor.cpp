// firered_asr: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::firered_asr_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kMark, false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::firered_asr_parts

ORVIKASR_FAMILY_DESCRIPTOR(firered_asr) {
  d.backends.push_back({{"firered-asr", "firered"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back(
      {"firered-asr", {"firered-asr", "firered_asr", "firered", "firereadasr", "firered-lid", "firered_lid"}});
  d.detections.push_back({"fireredpunc", {"fireredpunc"}});
  d.listed = {{53, "firered-asr"}};
  d.route = route;
}
