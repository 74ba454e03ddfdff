// gigaam: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/gigaam/gigaam.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::gigaam_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

gigaam_context* as_ctx(void* ctx) { return static_cast<gigaam_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  gigaam_context_params p = gigaam_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  if (args.verbosity) p.verbosity = *args.verbosity;
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  if (args.flash_attn) p.flash_attn = *args.flash_attn;
  return gigaam_init_from_file(args.model_path, p);
}

const void* capability(Capability which) {
  static const OneCallOps kOneCall = [] {
    OneCallOps ops;
    ops.transcribe_timed = [](void* ctx, const float* pcm, int32_t n, const char*,
                              int64_t t_offset) -> std::optional<TimedOutput> {
      gigaam_result* r = gigaam_transcribe_ex(as_ctx(ctx), pcm, n, t_offset);
      if (r == nullptr) return std::nullopt;
      TimedOutput out;
      out.text = r->text != nullptr ? r->text : "";
      for (int32_t i = 0; i < r->n_words; ++i) {
        out.tokens.push_back({r->words[i].text, r->words[i].t0, r->words[i].t1, r->words[i].p});
      }
      gigaam_result_free(r);
      return out;
    };
    return ops;
  }();
  static const CallSettings kSettings = [] {
    CallSettings ops;
    ops.set_max_new_tokens = [](void* ctx, int32_t n) { gigaam_set_max_symbols(as_ctx(ctx), n); };
    return ops;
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
    ops.free = [](void* ctx) { gigaam_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

bool route(RouteCall& c) {
  set_max(c);
  return convert_timed_words(c.result, timed_call(c, nullptr));
}

const char* only_language(const orvikasr_session&) { return "ru"; }

}  // namespace
}  // namespace orvikasr::family::descriptors::gigaam_parts

ORVIKASR_FAMILY_DESCRIPTOR(gigaam) {
  d.backends.push_back({{"gigaam"}, nullptr, kThreads | kFlashAttn | kVerbosity | kGpu, false});
  d.detections.push_back({"gigaam", {"gigaam"}});
  d.listed = {{4, "gigaam"}};
  d.route = route;
  d.only_language = only_language;
  d.builtin = builtin;
}
