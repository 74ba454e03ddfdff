// moss_audio: how the session opens and drives the family.
#include <optional>
#include <string>

#include "families/family.h"
#include "families/family_support.h"
#include "families/moss_audio/moss_audio.h"
#include "output_convert.h"
#include "prompts.h"
#include "session.h"

namespace orvikasr::family::descriptors::moss_audio_parts {
namespace {

using namespace orvikasr::family::support;

constexpr OneCallOps kCalls{.transcribe_text = entry<moss_audio_process>};

// The model answers whatever it is asked, so it is always asked for the
// transcript.
constexpr InstructionWording kPrompt{.before = "Transcribe this audio in ",
                                     .without_language = "Transcribe this audio."};

// The answer's budget stays the family's own (512 tokens).
bool route(RouteCall& c) {
  const std::optional<std::string> prompt = worded_instruction(kPrompt, c.session.ask, c.language);
  return convert_plain_text(c.result, c.n, text_call(c, c_or_null(prompt)));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::moss_audio_parts

ORVIKASR_FAMILY_DESCRIPTOR(moss_audio) {
  d.backends.push_back({{"moss-audio", "moss_audio", "mossaudio"}, "moss-audio", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"moss-audio", {"moss_audio", "moss-audio"}});
  d.listed = {{105, "moss-audio"}};
  d.route = route;
  d.builtin = family_table<opens_quiet_in_release<moss_audio_context_default_params, moss_audio_init_from_file>,
                           moss_audio_free, kCalls>;
}
