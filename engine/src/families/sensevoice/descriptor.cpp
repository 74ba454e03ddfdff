// sensevoice: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::sensevoice_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) { return convert_plain_text(c.result, c.n, text_call(c, nullptr)); }

}  // namespace
}  // namespace orvikasr::family::descriptors::sensevoice_parts

ORVIKASR_FAMILY_DESCRIPTOR(sensevoice) {
  d.backends.push_back({{"sensevoice"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"sensevoice", {"sensevoice", "sense_voice", "sense-voice", "sensevoicesmall"}});
  d.listed = {{112, "sensevoice"}};
  d.route = route;
}
