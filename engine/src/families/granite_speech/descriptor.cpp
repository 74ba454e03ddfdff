// granite_speech: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/granite_speech/granite_speech.h"
#include "families/granite_speech/granite_speech_driver.h"
#include "session.h"

namespace orvikasr::family::descriptors::granite_speech_parts {
namespace {

using namespace orvikasr::family::support;

// Connects the granite_speech C functions to the session's generic family interface. kSteps and
// kTexts wrap the stage and text calls as table entries, and the descriptor at the end joins them
// with the open and free functions into one built-in table. A transcription enters through route,
// which unpacks the call and hands session, operations, context and samples to the family's
// driver; the driver's result is returned unchanged.
constexpr StepOps kSteps{.compute_mel = entry<granite_speech_compute_mel>,
                         .run_encoder = entry<granite_speech_run_encoder>,
                         .run_projector = entry<granite_speech_run_projector>,
                         .audio_token_id = entry<granite_speech_audio_token_id>,
                         .eos_token_id = entry<granite_speech_eos_token_id>,
                         .tokenize = entry<granite_speech_tokenize>,
                         .tokenize_plain = entry<granite_speech_tokenize_plain>,
                         .embed_tokens = entry<granite_speech_embed_tokens>,
                         .kv_init = entry<granite_speech_kv_init>,
                         .kv_reset = entry<granite_speech_kv_reset>,
                         .run_llm_kv = entry<granite_speech_run_llm_kv>};
constexpr TokenTexts kTexts{.token_text = entry<granite_speech_token_text>,
                            .decode_tokens = entry<granite_speech_decode_tokens>};

bool route(RouteCall& c) { return run_granite_speech(c.result, c.session, c.ops, c.ctx, c.pcm, c.n, c.language); }

}  // namespace
}  // namespace orvikasr::family::descriptors::granite_speech_parts

ORVIKASR_FAMILY_DESCRIPTOR(granite_speech) {
  // The three names share one backend row, so they take the same four option flags. The list below
  // still gives each name its own number.
  d.backends.push_back(
      {{"granite", "granite-4.1", "granite-4.1-plus"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"granite", {"granite-speech", "granite_speech", "granitespeech"}});
  d.listed = {{16, "granite"}, {17, "granite-4.1"}, {18, "granite-4.1-plus"}};
  d.route = route;
  d.builtin = family_table<opens<granite_speech_context_default_params, granite_speech_init_from_file>,
                           granite_speech_free, kSteps, kTexts>;
}
