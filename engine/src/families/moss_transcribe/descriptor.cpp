// moss_transcribe: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::moss_transcribe_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  set_max(c);
  return convert_plain_text(c.result, c.n, text_call(c, nullptr));
}

const char* only_language(const orvikasr_session&) { return "en"; }

}  // namespace
}  // namespace orvikasr::family::descriptors::moss_transcribe_parts

ORVIKASR_FAMILY_DESCRIPTOR(moss_transcribe) {
  d.backends.push_back({{"moss-transcribe", "moss_transcribe", "mosstranscribe"},
                        "moss-transcribe",
                        kThreads | kVerbosity | kGpu,
                        false});
  d.detections.push_back({"moss-transcribe", {"moss_transcribe", "moss-transcribe"}});
  d.listed = {{107, "moss-transcribe"}};
  d.route = route;
  d.only_language = only_language;
}
