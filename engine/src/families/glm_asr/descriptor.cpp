// glm_asr: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/glm_asr/glm_asr.h"
#include "output_convert.h"
#include "prompts.h"
#include "session.h"

namespace orvikasr::family::descriptors::glm_asr_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

glm_asr_context* as_ctx(void* ctx) { return static_cast<glm_asr_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  return open_with(args, glm_asr_context_default_params, glm_asr_init_from_file);
}

std::optional<ScoredOutput> scored(void* ctx, const float* pcm, int32_t n, const char*) {
  return take_scored(glm_asr_transcribe_with_probs(as_ctx(ctx), pcm, n), &glm_asr_result::token_probs,
                     glm_asr_result_free);
}

const void* capability(Capability which) {
  static const CallSettings kSettings = [] {
    CallSettings s;
    s.set_ask = [](void* ctx, const char* text) { glm_asr_set_ask(as_ctx(ctx), text); };
    s.set_max_new_tokens = [](void* ctx, int32_t n) { glm_asr_set_max_new_tokens(as_ctx(ctx), n); };
    s.set_beam_size = [](void* ctx, int32_t n, float) { glm_asr_set_beam_size(as_ctx(ctx), n); };
    return s;
  }();
  static const OneCallOps kCalls = [] {
    OneCallOps o;
    o.transcribe_scored = scored;
    return o;
  }();
  static const TokenTexts kTexts = [] {
    TokenTexts t;
    t.token_text = [](void* ctx, int32_t id) { return glm_asr_token_text(as_ctx(ctx), id); };
    return t;
  }();
  switch (which) {
    case Capability::kCallSettings:
      return &kSettings;
    case Capability::kOneCall:
      return &kCalls;
    case Capability::kTokenTexts:
      return &kTexts;
    default:
      return nullptr;
  }
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = open_model;
    ops.free = [](void* ctx) { glm_asr_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

bool route(RouteCall& c) {
  set_beam(c);
  set_ask(c, c_or_null(family_instruction(InstructionFamily::kGlmAsr, c.session.ask, c.language)));
  set_max(c);
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kBytes, true);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::glm_asr_parts

ORVIKASR_FAMILY_DESCRIPTOR(glm_asr) {
  d.backends.push_back({{"glm-asr", "glmasr", "glm", "glm_asr"}, nullptr, kThreads, false});
  d.detections.push_back({"glm-asr", {"glmasr", "glm-asr", "glm_asr"}});
  d.listed = {{44, "glm-asr"}};
  d.route = route;
  d.builtin = builtin;
}
