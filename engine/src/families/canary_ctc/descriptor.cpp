// canary_ctc: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::canary_ctc_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) { return convert_canary_ctc(c.result, c.n, c.ops, c.ctx, c.pcm); }

}  // namespace
}  // namespace orvikasr::family::descriptors::canary_ctc_parts

ORVIKASR_FAMILY_DESCRIPTOR(canary_ctc) {
  d.backends.push_back({{"fastconformer-ctc", "canary-ctc"}, nullptr, kThreads | kVerbosityZero, false});
  d.detections.push_back(
      {"fastconformer-ctc", {"canary-ctc", "fastconformer-ctc", "stt-fastconformer-ctc", "stt_fastconformer_ctc"}});
  d.listed = {{20, "fastconformer-ctc"}, {21, "canary-ctc"}};
  d.route = route;
}
