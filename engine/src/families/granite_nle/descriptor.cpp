// granite_nle: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::granite_nle_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) { return convert_plain_text(c.result, c.n, text_call(c, nullptr)); }

}  // namespace
}  // namespace orvikasr::family::descriptors::granite_nle_parts

ORVIKASR_FAMILY_DESCRIPTOR(granite_nle) {
  d.backends.push_back(
      {{"granite-4.1-nar", "granite-nle", "granite_nle"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"granite-4.1-nar", {"granite-nle", "granite_nle", "granitenle"}});
  d.listed = {{19, "granite-4.1-nar"}};
  d.route = route;
}
