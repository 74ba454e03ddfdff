// granite_speech: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "session.h"
#include "step_driver.h"

namespace orvikasr::family::descriptors::granite_speech_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) { return run_granite_speech(c.result, c.session, c.ops, c.ctx, c.pcm, c.n, c.language); }

}  // namespace
}  // namespace orvikasr::family::descriptors::granite_speech_parts

ORVIKASR_FAMILY_DESCRIPTOR(granite_speech) {
  d.backends.push_back(
      {{"granite", "granite-4.1", "granite-4.1-plus"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"granite", {"granite-speech", "granite_speech", "granitespeech"}});
  d.listed = {{16, "granite"}, {17, "granite-4.1"}, {18, "granite-4.1-plus"}};
  d.route = route;
}
