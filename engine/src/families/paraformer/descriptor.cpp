// paraformer: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::paraformer_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) { return convert_plain_text(c.result, c.n, text_call(c, nullptr)); }

}  // namespace
}  // namespace orvikasr::family::descriptors::paraformer_parts

ORVIKASR_FAMILY_DESCRIPTOR(paraformer) {
  d.backends.push_back({{"paraformer"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"paraformer", {"paraformer"}});
  d.listed = {{111, "paraformer"}};
  d.route = route;
}
