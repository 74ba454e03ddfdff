// nemotron: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::nemotron_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  const CallSettings* settings = find<CallSettings>(c.ops);
  if (c.language != nullptr && settings != nullptr && settings->set_language != nullptr) {
    settings->set_language(c.ctx, c.language);
  }
  return convert_timed_words(c.result, timed_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::nemotron_parts

ORVIKASR_FAMILY_DESCRIPTOR(nemotron) {
  d.backends.push_back({{"nemotron"}, nullptr, kThreads | kFlashAttn | kVerbosity | kGpu, false});
  d.detections.push_back({"nemotron", {"nemotron", "nemotron-asr", "nemotron-streaming"}});
  d.listed = {{3, "nemotron"}};
  d.route = route;
}
