// moonshine: how the session opens and drives the family.
#include <cstdint>

#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::moonshine_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  set_max(c);
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kRaw, false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::moonshine_parts

ORVIKASR_FAMILY_DESCRIPTOR(moonshine) {
  d.backends.push_back({{"moonshine"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back({"moonshine", {"moonshine", "moonshine-tiny", "moonshine-base"}});
  d.listed = {{54, "moonshine"}};
  d.route = route;
  d.only_language = english_unless_named_de_or_ar;
  d.chunk_seconds = per_backend_chunk_seconds;
}
