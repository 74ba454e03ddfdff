// higgs_stt: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/higgs_stt/higgs_stt.h"
#include "output_convert.h"
#include "prompts.h"
#include "session.h"

namespace orvikasr::family::descriptors::higgs_stt_parts {
namespace {

using namespace orvikasr::family::support;

constexpr CallSettings kSettings{.set_ask = entry<higgs_stt_set_ask>,
                                 .set_max_new_tokens = entry<higgs_stt_set_max_new_tokens>};
constexpr OneCallOps kCalls{.transcribe_text = entry<higgs_stt_transcribe>};

// The model keeps to bare lowercase words only when told to, and is told
// nothing without a language.
constexpr InstructionWording kInstruction{.before = "Transcribe the speech in ",
                                          .after = ". Output only the spoken words in lowercase with no punctuation."};

bool route(RouteCall& c) {
  set_ask(c, c_or_null(worded_instruction(kInstruction, c.session.ask, c.language)));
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
  d.builtin = family_table<opens<higgs_stt_context_default_params, higgs_stt_init_from_file>, higgs_stt_free, kSettings,
                           kCalls>;
}
