// omniasr: how the session opens and drives the family.
#include <optional>

#include "families/family.h"
#include "families/family_support.h"
#include "families/omniasr/omniasr.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::omniasr_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

omniasr_context* as_ctx(void* ctx) { return static_cast<omniasr_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  return open_with(args, omniasr_context_default_params, omniasr_init_from_file);
}

const void* capability(Capability which) {
  static const CallSettings kSettings = [] {
    CallSettings s;
    s.set_beam_size = [](void* ctx, int32_t beam_size, float) { omniasr_set_beam_size(as_ctx(ctx), beam_size); };
    return s;
  }();
  static const OneCallOps kCalls = [] {
    OneCallOps o;
    o.transcribe_text = [](void* ctx, const float* pcm, int32_t n, const char*) {
      return omniasr_transcribe(as_ctx(ctx), pcm, n);
    };
    o.transcribe_scored = [](void* ctx, const float* pcm, int32_t n, const char*) -> std::optional<ScoredOutput> {
      return take_scored(omniasr_transcribe_with_probs(as_ctx(ctx), pcm, n), &omniasr_result::probs,
                         omniasr_result_free);
    };
    return o;
  }();
  static const TokenTexts kTexts = [] {
    TokenTexts t;
    t.token_text = [](void* ctx, int32_t id) { return omniasr_token_text(as_ctx(ctx), id); };
    return t;
  }();
  return offered(
      which,
      {{Capability::kCallSettings, &kSettings}, {Capability::kOneCall, &kCalls}, {Capability::kTokenTexts, &kTexts}});
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = builtin_ops(
      open_model, [](void* ctx) { omniasr_free(as_ctx(ctx)); }, capability);
  return &kOps;
}

bool route(RouteCall& c) {
  set_beam(c);
  std::optional<ScoredOutput> res = scored_call(c);
  if (res && res->text) return convert_scored_tokens(c.result, c.n, res, c.ops, c.ctx, PieceRule::kMark, false);
  return convert_plain_text(c.result, c.n, text_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::omniasr_parts

ORVIKASR_FAMILY_DESCRIPTOR(omniasr) {
  d.backends.push_back({{"omniasr"}, nullptr, kThreads, true});
  d.detections.push_back(
      {"omniasr", {"omniasr", "omniasr-ctc", "omniasr_ctc", "omniasr-300m", "omniasr-llm", "omniasr_llm"}});
  d.listed = {{57, "omniasr"}, {58, "omniasr-300m"}, {59, "omniasr-llm"}, {60, "omniasr-llm-unlimited"}};
  d.route = route;
  d.builtin = builtin;
}
