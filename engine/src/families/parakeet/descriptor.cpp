// parakeet: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "parakeet_dispatch.h"
#include "session.h"

namespace orvikasr::family::descriptors::parakeet_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) { return run_parakeet(c.result, c.session, c.pcm, c.n); }

}  // namespace
}  // namespace orvikasr::family::descriptors::parakeet_parts

ORVIKASR_FAMILY_DESCRIPTOR(parakeet) {
  d.backends.push_back({{"parakeet", "reazonspeech"}, nullptr, kThreads | kFlashAttn | kVerbosity | kGpu, false});
  d.detections.push_back({"parakeet", {"parakeet", "parakeet-tdt", "parakeet-ja", "parakeet_ja"}});
  d.listed = {{1, "parakeet"}, {2, "reazonspeech"}};
  d.route = route;
  d.own_long_form = true;
  d.takes_hotwords = true;
}
