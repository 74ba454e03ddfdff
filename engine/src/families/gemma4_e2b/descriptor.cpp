// gemma4_e2b: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/gemma4_e2b/gemma4_e2b.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::gemma4_e2b_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

gemma4_e2b_context* as_ctx(void* ctx) { return static_cast<gemma4_e2b_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  // The session's thread count; the GPU stays on and decoding greedy.
  gemma4_e2b_context_params p = gemma4_e2b_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  return gemma4_e2b_init_from_file(args.model_path, p);
}

std::optional<ScoredOutput> scored(void* ctx, const float* pcm, int32_t n, const char*) {
  return take_scored(gemma4_e2b_transcribe_with_probs(as_ctx(ctx), pcm, n), &gemma4_e2b_result::token_probs,
                     gemma4_e2b_result_free);
}

const void* capability(Capability which) {
  static const CallSettings kSettings = [] {
    CallSettings s;
    s.set_ask = [](void* ctx, const char* text) { gemma4_e2b_set_ask(as_ctx(ctx), text); };
    s.set_beam_size = [](void* ctx, int32_t n, float) { gemma4_e2b_set_beam_size(as_ctx(ctx), n); };
    return s;
  }();
  static const OneCallOps kCalls = [] {
    OneCallOps o;
    o.transcribe_scored = scored;
    return o;
  }();
  static const TokenTexts kTexts = [] {
    TokenTexts t;
    t.token_text = [](void* ctx, int32_t id) { return gemma4_e2b_token_text(as_ctx(ctx), id); };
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
    ops.free = [](void* ctx) { gemma4_e2b_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

bool route(RouteCall& c) {
  set_beam(c);
  set_ask(c, nonempty_or_null(c.session.ask));
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kMark, false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::gemma4_e2b_parts

ORVIKASR_FAMILY_DESCRIPTOR(gemma4_e2b) {
  d.backends.push_back({{"gemma4-e2b"}, nullptr, kThreads, false});
  d.detections.push_back({"gemma4-e2b", {"gemma4e2b", "gemma4_e2b"}});
  d.listed = {{56, "gemma4-e2b"}};
  d.route = route;
  d.builtin = builtin;
}
