// cohere: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::cohere_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  set_max(c);
  const CallSettings* settings = find<CallSettings>(c.ops);
  if (settings != nullptr && settings->set_frequency_penalty != nullptr) {
    settings->set_frequency_penalty(c.ctx, c.session.frequency_penalty);
  }
  return convert_timed_tokens(c.result, c.n, timed_call(c, lang_or_en(c).c_str()), true);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::cohere_parts

ORVIKASR_FAMILY_DESCRIPTOR(cohere) {
  d.backends.push_back({{"cohere"}, nullptr, kThreads | kFlashAttn | kGpu | kVerbosity, false});
  d.detections.push_back({"cohere", {"cohere", "cohere-transcribe"}});
  d.listed = {{15, "cohere"}};
  d.route = route;
}
