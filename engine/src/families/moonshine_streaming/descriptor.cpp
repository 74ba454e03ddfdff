// moonshine_streaming: how the session opens and drives the family.
#include <cstdint>

#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::moonshine_streaming_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kRaw, false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::moonshine_streaming_parts

ORVIKASR_FAMILY_DESCRIPTOR(moonshine_streaming) {
  d.backends.push_back({{"moonshine-streaming"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back({"moonshine-streaming", {"moonshine_streaming"}});
  d.listed = {{55, "moonshine-streaming"}};
  d.route = route;
  d.only_language = english_unless_named_de_or_ar;
  d.chunk_seconds = per_backend_chunk_seconds;
}
