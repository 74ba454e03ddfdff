// moonshine: how the session opens and drives the family.
#include <cstdint>
#include <optional>
#include <string>

#include "families/family.h"
#include "families/family_support.h"
#include "families/moonshine/moonshine.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::moonshine_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

moonshine_context* as_ctx(void* ctx) { return static_cast<moonshine_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  moonshine_context_params p{};
  p.model_path = args.model_path;
  p.tokenizer_path = nullptr;
  p.n_threads = args.n_threads ? *args.n_threads : 4;
  p.use_gpu = args.use_gpu ? *args.use_gpu : false;
  return moonshine_init_with_params(&p);
}

std::optional<ScoredOutput> scored(void* ctx, const float* pcm, int32_t n, const char*) {
  moonshine_result* r = moonshine_transcribe_with_probs(as_ctx(ctx), pcm, n);
  if (r == nullptr || r->text == nullptr) {
    moonshine_result_free(r);
    return std::nullopt;
  }
  ScoredOutput o;
  o.text = std::string(r->text);
  o.ids.assign(r->token_ids, r->token_ids + r->n_tokens);
  o.probs.assign(r->probs, r->probs + r->n_tokens);
  moonshine_result_free(r);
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
    s.set_max_new_tokens = [](void* ctx, int32_t n) { moonshine_set_max_new_tokens(as_ctx(ctx), n); };
    s.set_beam_size = [](void* ctx, int32_t n, float) { moonshine_set_beam_size(as_ctx(ctx), n); };
    return s;
  }();
  static const TokenTexts kTexts = [] {
    TokenTexts t;
    t.token_text = [](void* ctx, int32_t id) { return moonshine_token_text(as_ctx(ctx), id); };
    return t;
  }();
  return offered(
      which,
      {{Capability::kOneCall, &kOneCall}, {Capability::kCallSettings, &kSettings}, {Capability::kTokenTexts, &kTexts}});
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = builtin_ops(
      open_model, [](void* ctx) { moonshine_free(as_ctx(ctx)); }, capability);
  return &kOps;
}

bool route(RouteCall& c) {
  set_beam(c);
  set_max(c);
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kRaw, false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::moonshine_parts

ORVIKASR_FAMILY_DESCRIPTOR(moonshine) {
  d.backends.push_back({{"moonshine"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back({"moonshine", {"moonshine", "moonshine-tiny", "moonshine-base"}});
  d.listed = {{54, "moonshine"}};
  d.route = route;
  d.only_language = english_unless_named_de_or_ar;
  d.chunk_seconds = per_backend_chunk_seconds;
  d.builtin = builtin;
}
