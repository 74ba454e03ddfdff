// canary: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::canary_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  set_max(c);
  return convert_timed_tokens(c.result, c.n, timed_call(c, lang_or_en(c).c_str()), false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::canary_parts

ORVIKASR_FAMILY_DESCRIPTOR(canary) {
  d.backends.push_back({{"canary"}, nullptr, kThreads | kFlashAttn | kVerbosity | kGpu, false});
  d.detections.push_back({"canary", {"canary"}});
  d.listed = {{7, "canary"}};
  d.route = route;
}
