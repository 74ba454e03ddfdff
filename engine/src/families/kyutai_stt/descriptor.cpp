// kyutai_stt: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::kyutai_stt_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  const CallSettings* settings = find<CallSettings>(c.ops);
  if (settings != nullptr && settings->set_input_sample_rate != nullptr) {
    settings->set_input_sample_rate(c.ctx, c.session.sample_rate);
  }
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kMark, false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::kyutai_stt_parts

ORVIKASR_FAMILY_DESCRIPTOR(kyutai_stt) {
  d.backends.push_back({{"kyutai-stt", "kyutai", "moshi-stt", "kyutai-stt-2.6b"}, nullptr, kThreads, false});
  d.detections.push_back({"kyutai-stt", {"kyutai-stt", "kyutai_stt", "kyutaistt"}});
  d.listed = {{52, "kyutai-stt"}};
  d.route = route;
}
