// lfm2_audio: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "prompts.h"
#include "session.h"

namespace orvikasr::family::descriptors::lfm2_audio_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  return convert_plain_text(c.result, c.n, text_call(c, c_or_null(lfm2_text_argument(c.session.ask, c.language))));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::lfm2_audio_parts

ORVIKASR_FAMILY_DESCRIPTOR(lfm2_audio) {
  d.backends.push_back({{"lfm2-audio"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"lfm2-audio", {"lfm2-audio"}});
  d.listed = {{9, "lfm2-audio"}};
  d.route = route;
}
