// ark_asr: how the session opens and drives the family.
#include "families/ark_asr/ark_asr.h"
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "prompts.h"
#include "session.h"

namespace orvikasr::family::descriptors::ark_asr_parts {
namespace {

using namespace orvikasr::family::support;

// The ask is kept in the context rather than passed to ark_asr_transcribe, which has no parameter
// for it, so it is registered as a setting applied ahead of the call.
constexpr CallSettings kSettings{.set_ask = entry<ark_asr_set_ask>};
constexpr OneCallOps kCalls{.transcribe_text = entry<ark_asr_transcribe>};

constexpr InstructionWording kInstruction{.before = "Transcribe the audio in "};

// The ask is set on each call, even when the wording comes out null: null selects the built-in
// instruction, so one left by an earlier call on the same context cannot carry over. It has to
// precede text_call, which runs the transcription.
bool route(RouteCall& c) {
  set_ask(c, c_or_null(worded_instruction(kInstruction, c.session.ask, c.language)));
  return convert_plain_text(c.result, c.n, text_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::ark_asr_parts

ORVIKASR_FAMILY_DESCRIPTOR(ark_asr) {
  d.backends.push_back({{"ark-asr", "ark_asr", "arkasr", "ark"}, "ark-asr", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"ark-asr", {"arkasr", "ark-asr", "ark_asr"}});
  d.listed = {{104, "ark-asr"}};
  d.route = route;
  d.builtin =
      family_table<opens<ark_asr_context_default_params, ark_asr_init_from_file>, ark_asr_free, kSettings, kCalls>;
}
