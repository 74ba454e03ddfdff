// Qwen3-ASR as the session sees it: its names, the architectures it opens,
// the route (the session builds the prompt and drives the decoder through
// the family's step functions; the family has no one-call transcription) and
// its operations.
#include <cstdint>

#include "families/family.h"
#include "families/family_support.h"
#include "families/qwen3_asr/qwen3_asr.h"
#include "families/qwen3_asr/qwen3_asr_driver.h"
#include "session.h"

namespace orvikasr::family::descriptors::qwen3_asr_parts {
namespace {

using namespace orvikasr::family::support;

constexpr StepOps kSteps{.is_raon_speech = entry<qwen3_asr_is_raon_speech>,
                         .raon_encode = entry<qwen3_asr_raon_encode>,
                         .compute_mel = entry<qwen3_asr_compute_mel>,
                         .run_encoder = entry<qwen3_asr_run_encoder>,
                         .tokenize = entry<qwen3_asr_tokenize>,
                         .tokenize_plain = entry<qwen3_asr_detail::tokenize_plain>,
                         .embed_tokens = entry<qwen3_asr_embed_tokens>,
                         .kv_init = entry<qwen3_asr_kv_init>,
                         .kv_reset = entry<qwen3_asr_kv_reset>,
                         .run_llm_kv = entry<qwen3_asr_run_llm_kv>};
constexpr TokenTexts kTexts{.token_text = entry<qwen3_asr_token_text>};

bool route(RouteCall& c) { return run_qwen3_asr(c.result, c.session, c.ops, c.ctx, c.pcm, c.n, c.language); }

}  // namespace
}  // namespace orvikasr::family::descriptors::qwen3_asr_parts

ORVIKASR_FAMILY_DESCRIPTOR(qwen3_asr) {
  d.backends.push_back({{"qwen3", "mega-asr", "mega_asr", "megaasr", "raon-speech"},
                        nullptr,
                        kThreads | kVerbosity | kGpu | kFlashAttn});
  d.detections.push_back({"qwen3", {"qwen3-asr", "qwen3_asr", "qwen3asr"}});
  d.listed = {{12, "qwen3"}, {13, "raon-speech"}, {109, "mega-asr"}};
  d.route = route;
  d.builtin =
      family_table<opens<qwen3_asr_context_default_params, qwen3_asr_init_from_file>, qwen3_asr_free, kSteps, kTexts>;
}
