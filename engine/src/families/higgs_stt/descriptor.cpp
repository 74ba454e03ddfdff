// higgs_stt: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "prompts.h"
#include "session.h"

namespace orvikasr::family::descriptors::higgs_stt_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  set_ask(c, c_or_null(family_instruction(InstructionFamily::kHiggsStt, c.session.ask, c.language)));
  set_max(c);
  return convert_plain_text(c.result, c.n, text_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::higgs_stt_parts

ORVIKASR_FAMILY_DESCRIPTOR(higgs_stt) {
  d.backends.push_back(
      {{"higgs-stt", "higgs_stt", "higgs-audio-v3-stt"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"higgs-stt", {"higgs-stt", "higgs_stt", "higgs-audio-v3-stt"}});
  d.listed = {{14, "higgs-stt"}};
  d.route = route;
}
