// moss_diarize: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::moss_diarize_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  set_ask(c, nonempty_or_null(c.session.ask));
  set_max(c);
  return convert_plain_text(c.result, c.n, text_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::moss_diarize_parts

ORVIKASR_FAMILY_DESCRIPTOR(moss_diarize) {
  d.backends.push_back({{"moss-diarize", "moss_diarize", "moss-transcribe-diarize", "moss_transcribe_diarize"},
                        "moss-diarize",
                        kThreads | kVerbosity | kGpu,
                        false});
  d.detections.push_back(
      {"moss-diarize", {"moss_transcribe_diarize", "moss-transcribe-diarize", "moss_diarize", "moss-diarize"}});
  d.listed = {{108, "moss-diarize"}};
  d.route = route;
}
