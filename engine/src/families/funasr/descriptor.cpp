// funasr: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::funasr_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  set_max(c);
  return convert_plain_text(c.result, c.n, text_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::funasr_parts

ORVIKASR_FAMILY_DESCRIPTOR(funasr) {
  d.backends.push_back({{"funasr"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"funasr", {"funasr", "fun_asr", "fun-asr"}});
  d.listed = {{110, "funasr"}};
  d.route = route;
}
