// dolphin: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::dolphin_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) { return convert_plain_text(c.result, c.n, text_call(c, nullptr)); }

}  // namespace
}  // namespace orvikasr::family::descriptors::dolphin_parts

ORVIKASR_FAMILY_DESCRIPTOR(dolphin) {
  d.backends.push_back({{"dolphin"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.listed = {{6, "dolphin"}};
  d.route = route;
}
