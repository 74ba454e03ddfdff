// mimo_asr: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/mimo_asr/mimo_asr.h"
#include "output_convert.h"
#include "prompts.h"
#include "session.h"

namespace orvikasr::family::descriptors::mimo_asr_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

mimo_asr_context* as_ctx(void* ctx) { return static_cast<mimo_asr_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  // The session hands over its thread count only; the rest stays at the defaults.
  mimo_asr_context_params p = mimo_asr_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  return mimo_asr_init_from_file(args.model_path, p);
}

std::optional<ScoredOutput> scored(void* ctx, const float* pcm, int32_t n, const char*) {
  return take_scored(mimo_asr_transcribe_with_probs(as_ctx(ctx), pcm, n), &mimo_asr_result::probs, mimo_asr_result_free,
                     true);
}

const void* capability(Capability which) {
  static const CallSettings kSettings = [] {
    CallSettings s;
    s.set_ask = [](void* ctx, const char* text) { mimo_asr_set_ask(as_ctx(ctx), text); };
    s.set_max_new_tokens = [](void* ctx, int32_t n) { mimo_asr_set_max_new_tokens(as_ctx(ctx), n); };
    return s;
  }();
  static const OneCallOps kCalls = [] {
    OneCallOps o;
    o.transcribe_scored = scored;
    return o;
  }();
  static const TokenTexts kTexts = [] {
    TokenTexts t;
    t.token_text = [](void* ctx, int32_t id) { return mimo_asr_token_text(as_ctx(ctx), id); };
    return t;
  }();
  static const SetupOps kSetup = [] {
    SetupOps ops;
    ops.set_side_file = [](void* ctx, SideFile kind, const char* path) -> int32_t {
      return kind == SideFile::kTokenizer ? mimo_asr_set_tokenizer_path(as_ctx(ctx), path) : -1;
    };
    return ops;
  }();
  switch (which) {
    case Capability::kCallSettings:
      return &kSettings;
    case Capability::kOneCall:
      return &kCalls;
    case Capability::kTokenTexts:
      return &kTexts;
    case Capability::kSetup:
      return &kSetup;
    default:
      return nullptr;
  }
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = open_model;
    ops.free = [](void* ctx) { mimo_asr_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

bool route(RouteCall& c) {
  set_ask(c, c_or_null(family_instruction(InstructionFamily::kMimoAsr, c.session.ask, c.language)));
  set_max(c);
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kBytes, false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::mimo_asr_parts

ORVIKASR_FAMILY_DESCRIPTOR(mimo_asr) {
  d.backends.push_back({{"mimo-asr", "mimo_asr", "mimo"}, "mimo-asr", kThreads, false});
  d.detections.push_back({"mimo-asr", {"mimo_asr", "mimo-asr"}});
  d.listed = {{103, "mimo-asr"}};
  d.codec = CodecTaker{true, SideFile::kTokenizer, true};
  d.route = route;
  d.builtin = mimo_asr_parts::builtin;
}
