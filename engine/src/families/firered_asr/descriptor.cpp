// firered_asr: how the session opens and drives the family.
#include <cstdlib>
#include <optional>
#include <string>

#include "families/family.h"
#include "families/family_support.h"
#include "families/firered_asr/firered_asr.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::firered_asr_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

firered_asr_context* as_ctx(void* ctx) { return static_cast<firered_asr_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  return open_with(args, firered_asr_context_default_params, firered_asr_init_from_file);
}

std::optional<ScoredOutput> scored(void* ctx, const float* pcm, int32_t n, const char*) {
  firered_asr_result* r = firered_asr_transcribe_with_probs(as_ctx(ctx), pcm, n);
  if (r == nullptr) return std::nullopt;
  ScoredOutput o;
  o.text = std::string(r->text != nullptr ? r->text : "");
  o.ids.assign(r->token_ids, r->token_ids + r->n_tokens);
  o.probs.assign(r->probs, r->probs + r->n_tokens);
  firered_asr_result_free(r);
  return o;
}

const void* capability(Capability which) {
  static const OneCallOps kOneCall = [] {
    OneCallOps o;
    o.transcribe_scored = scored;
    return o;
  }();
  static const CallSettings kSettings = [] {
    CallSettings s;
    s.set_beam_size = [](void* ctx, int32_t n, float) { firered_asr_set_beam_size(as_ctx(ctx), n); };
    return s;
  }();
  static const TokenTexts kTexts = [] {
    TokenTexts t;
    t.token_text = [](void* ctx, int32_t id) { return firered_asr_token_text(as_ctx(ctx), id); };
    return t;
  }();
  return offered(
      which,
      {{Capability::kOneCall, &kOneCall}, {Capability::kCallSettings, &kSettings}, {Capability::kTokenTexts, &kTexts}});
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = builtin_ops(
      open_model, [](void* ctx) { firered_asr_free(as_ctx(ctx)); }, capability);
  return &kOps;
}

bool route(RouteCall& c) {
  const CallSettings* settings = find<CallSettings>(c.ops);
  if (c.session.beam_size > 1 && settings != nullptr && settings->set_beam_size != nullptr) {
    settings->set_beam_size(c.ctx, c.session.beam_size, 0.0f);
  }
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kMark, false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::firered_asr_parts

ORVIKASR_FAMILY_DESCRIPTOR(firered_asr) {
  d.backends.push_back({{"firered-asr", "firered"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back(
      {"firered-asr", {"firered-asr", "firered_asr", "firered", "firereadasr", "firered-lid", "firered_lid"}});
  d.detections.push_back({"fireredpunc", {"fireredpunc"}});
  d.listed = {{53, "firered-asr"}};
  d.route = route;
  d.builtin = builtin;
}
