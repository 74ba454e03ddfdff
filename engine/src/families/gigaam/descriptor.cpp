// gigaam: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::gigaam_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  set_max(c);
  return convert_timed_words(c.result, timed_call(c, nullptr));
}

const char* only_language(const orvikasr_session&) { return "ru"; }

}  // namespace
}  // namespace orvikasr::family::descriptors::gigaam_parts

ORVIKASR_FAMILY_DESCRIPTOR(gigaam) {
  d.backends.push_back({{"gigaam"}, nullptr, kThreads | kFlashAttn | kVerbosity | kGpu, false});
  d.detections.push_back({"gigaam", {"gigaam"}});
  d.listed = {{4, "gigaam"}};
  d.route = route;
  d.only_language = only_language;
}
