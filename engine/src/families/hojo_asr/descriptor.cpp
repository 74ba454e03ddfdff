// hojo_asr: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::hojo_asr_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  set_max(c);
  return convert_plain_text(c.result, c.n, text_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::hojo_asr_parts

ORVIKASR_FAMILY_DESCRIPTOR(hojo_asr) {
  d.backends.push_back({{"hojo-asr", "hojo_asr", "hojo"}, "hojo-asr", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"hojo-asr", {"hojo_asr", "hojo-asr"}});
  d.listed = {{106, "hojo-asr"}};
  d.route = route;
}
