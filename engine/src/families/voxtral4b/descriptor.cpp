// voxtral4b: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::voxtral4b_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) { return convert_stream_text(c.result, c.ops, c.ctx, c.pcm, c.n); }

}  // namespace
}  // namespace orvikasr::family::descriptors::voxtral4b_parts

ORVIKASR_FAMILY_DESCRIPTOR(voxtral4b) {
  d.backends.push_back({{"voxtral4b"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"voxtral4b", {"voxtral4b", "voxtral-4b", "voxtral_4b"}});
  d.listed = {{23, "voxtral4b"}};
  d.route = route;
}
