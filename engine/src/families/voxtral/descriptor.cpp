// voxtral: how the session opens and drives the family.
#include <memory>
#include <utility>

#include "families/family.h"
#include "families/family_support.h"
#include "families/voxtral/voxtral.h"
#include "families/voxtral/voxtral_driver.h"
#include "session.h"
#include "session_result.h"

namespace orvikasr::family::descriptors::voxtral_parts {
namespace {

using namespace orvikasr::family::support;

// Connects the voxtral C functions to the shared session. Two constant tables hold the step
// functions and the token text lookup; the descriptor publishes them with the open and free
// functions, and `route` finds them again in the call's ops, copies them into one llm_step_ops and
// runs the transcription through it.
constexpr StepOps kSteps{.compute_mel = entry<voxtral_compute_mel>,
                         .run_encoder = entry<voxtral_run_encoder>,
                         .tokenize = entry<voxtral_tokenize>,
                         .tokenize_plain = entry<voxtral_tokenize_plain>,
                         .embed_tokens = entry<voxtral_embed_tokens>,
                         .kv_init = entry<voxtral_kv_init>,
                         .kv_reset = entry<voxtral_kv_reset>,
                         .run_llm_kv = entry<voxtral_run_llm_kv>};
constexpr TokenTexts kTexts{.token_bytes = entry<voxtral_token_text>};

bool route(RouteCall& c) {
  const StepOps* steps = find<StepOps>(c.ops);
  const TokenTexts* texts = find<TokenTexts>(c.ops);
  // The step table is required, while a missing text table just leaves token_text null below.
  if (steps == nullptr) return false;
  llm_step_ops table;
  table.compute_mel = steps->compute_mel;
  table.run_encoder = steps->run_encoder;
  table.tokenize = steps->tokenize;
  table.tokenize_plain = steps->tokenize_plain;
  table.embed_tokens = steps->embed_tokens;
  table.kv_init = steps->kv_init;
  table.kv_reset = steps->kv_reset;
  table.run_llm_kv = steps->run_llm_kv;
  table.token_text = texts != nullptr ? texts->token_bytes : nullptr;
  table.audio_token_id = 24;
  table.eos_id = 2;
  // `out` owns the heap result, and a call without a language runs as "en".
  std::unique_ptr<orvikasr_session_result> out(
      voxtral_transcribe_via_ops(c.ctx, table, c.pcm, c.n, c.language != nullptr ? c.language : "en", c.session.ask));
  // On failure c.result keeps what it held before.
  if (!out) return false;
  // The contents move to the caller, then `out` frees the emptied shell.
  c.result = std::move(*out);
  return true;
}

}  // namespace
}  // namespace orvikasr::family::descriptors::voxtral_parts

ORVIKASR_FAMILY_DESCRIPTOR(voxtral) {
  d.backends.push_back({{"voxtral"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"voxtral", {"voxtral"}});
  d.listed = {{22, "voxtral"}};
  d.route = route;
  d.builtin = family_table<opens<voxtral_context_default_params, voxtral_init_from_file>, voxtral_free, kSteps, kTexts>;
}
