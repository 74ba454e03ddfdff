// moss_audio: how the session opens and drives the family.
#include <optional>
#include <string>

#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "prompts.h"
#include "session.h"

namespace orvikasr::family::descriptors::moss_audio_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  const std::optional<std::string> prompt =
      family_instruction(InstructionFamily::kMossAudio, c.session.ask, c.language);
  return convert_plain_text(c.result, c.n, text_call(c, c_or_null(prompt)));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::moss_audio_parts

ORVIKASR_FAMILY_DESCRIPTOR(moss_audio) {
  d.backends.push_back({{"moss-audio", "moss_audio", "mossaudio"}, "moss-audio", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"moss-audio", {"moss_audio", "moss-audio"}});
  d.listed = {{105, "moss-audio"}};
  d.route = route;
}
