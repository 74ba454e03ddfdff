// canary_qwen: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::canary_qwen_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  set_max(c);
  return convert_untimed_tokens(c.result, c.n, timed_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::canary_qwen_parts

ORVIKASR_FAMILY_DESCRIPTOR(canary_qwen) {
  d.backends.push_back({{"canary-qwen"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"canary-qwen", {"canary_qwen", "canary-qwen"}});
  d.listed = {{8, "canary-qwen"}};
  d.route = route;
}
