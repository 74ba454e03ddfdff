// cohere: how the session opens and drives the family.
#include <optional>

#include "families/cohere/cohere.h"
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::cohere_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

cohere_context* as_ctx(void* ctx) { return static_cast<cohere_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  cohere_context_params p = cohere_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  if (args.verbosity) p.verbosity = *args.verbosity;
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  if (args.flash_attn) p.flash_attn = *args.flash_attn;
  return cohere_init_from_file(args.model_path, p);
}

std::optional<TimedOutput> timed(void* ctx, const float* pcm, int32_t n, const char* language, int64_t t_offset) {
  cohere_result* r = cohere_transcribe_ex(as_ctx(ctx), pcm, n, language, t_offset);
  if (r == nullptr) return std::nullopt;
  TimedOutput out;
  out.text = r->text != nullptr ? r->text : "";
  for (int32_t i = 0; i < r->n_tokens; ++i) {
    out.tokens.push_back({r->tokens[i].text, r->tokens[i].t0, r->tokens[i].t1, r->tokens[i].p});
  }
  cohere_result_free(r);
  return out;
}

const void* capability(Capability which) {
  static const OneCallOps kOneCall = [] {
    OneCallOps ops;
    ops.transcribe_timed = timed;
    return ops;
  }();
  static const CallSettings kSettings = [] {
    CallSettings s;
    s.set_max_new_tokens = [](void* ctx, int32_t n) { cohere_set_max_new_tokens(as_ctx(ctx), n); };
    s.set_frequency_penalty = [](void* ctx, float p) { cohere_set_frequency_penalty(as_ctx(ctx), p); };
    s.set_beam_size = [](void* ctx, int32_t n, float) { cohere_set_beam_size(as_ctx(ctx), n); };
    return s;
  }();
  switch (which) {
    case Capability::kOneCall:
      return &kOneCall;
    case Capability::kCallSettings:
      return &kSettings;
    default:
      return nullptr;
  }
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = open_model;
    ops.free = [](void* ctx) { cohere_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

bool route(RouteCall& c) {
  set_max(c);
  const CallSettings* settings = find<CallSettings>(c.ops);
  if (settings != nullptr && settings->set_frequency_penalty != nullptr) {
    settings->set_frequency_penalty(c.ctx, c.session.frequency_penalty);
  }
  set_beam(c);
  return convert_timed_tokens(c.result, c.n, timed_call(c, lang_or_en(c).c_str()), true);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::cohere_parts

ORVIKASR_FAMILY_DESCRIPTOR(cohere) {
  d.backends.push_back({{"cohere"}, nullptr, kThreads | kFlashAttn | kGpu | kVerbosity, false});
  d.detections.push_back({"cohere", {"cohere", "cohere-transcribe"}});
  d.listed = {{15, "cohere"}};
  d.route = route;
  d.builtin = builtin;
}
