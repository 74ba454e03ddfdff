// mini_omni2: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::mini_omni2_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  set_ask(c, nonempty_or_null(c.session.ask));
  set_max(c);
  return convert_plain_text(c.result, c.n, text_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::mini_omni2_parts

ORVIKASR_FAMILY_DESCRIPTOR(mini_omni2) {
  d.backends.push_back({{"mini-omni2", "mini_omni2", "miniomni2"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"mini-omni2", {"mini-omni2"}});
  d.listed = {{10, "mini-omni2"}};
  d.route = route;
}
