// nemotron: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/nemotron/nemotron.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::nemotron_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

nemotron_context* as_ctx(void* ctx) { return static_cast<nemotron_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  nemotron_context_params p = nemotron_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  if (args.verbosity) p.verbosity = *args.verbosity;
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  if (args.flash_attn) p.flash_attn = *args.flash_attn;
  return nemotron_init_from_file(args.model_path, p);
}

const void* capability(Capability which) {
  static const OneCallOps kOneCall = [] {
    OneCallOps ops;
    ops.transcribe_timed = [](void* ctx, const float* pcm, int32_t n, const char*,
                              int64_t t_offset) -> std::optional<TimedOutput> {
      nemotron_result* r = nemotron_transcribe_ex(as_ctx(ctx), pcm, n, t_offset);
      if (r == nullptr) return std::nullopt;
      TimedOutput out;
      out.text = r->text != nullptr ? r->text : "";
      for (int32_t i = 0; i < r->n_words; ++i) {
        const float p = r->words[i].p > 0.0f ? r->words[i].p : 1.0f;
        out.tokens.push_back({r->words[i].text, r->words[i].t0, r->words[i].t1, p});
      }
      nemotron_result_free(r);
      return out;
    };
    return ops;
  }();
  static const CallSettings kSettings = [] {
    CallSettings ops;
    ops.set_language = [](void* ctx, const char* language) { nemotron_set_language(as_ctx(ctx), language); };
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
    ops.free = [](void* ctx) { nemotron_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

bool route(RouteCall& c) {
  const CallSettings* settings = find<CallSettings>(c.ops);
  if (c.language != nullptr && settings != nullptr && settings->set_language != nullptr) {
    settings->set_language(c.ctx, c.language);
  }
  return convert_timed_words(c.result, timed_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::nemotron_parts

ORVIKASR_FAMILY_DESCRIPTOR(nemotron) {
  d.backends.push_back({{"nemotron"}, nullptr, kThreads | kFlashAttn | kVerbosity | kGpu, false});
  d.detections.push_back({"nemotron", {"nemotron", "nemotron-asr", "nemotron-streaming"}});
  d.listed = {{3, "nemotron"}};
  d.route = route;
  d.builtin = builtin;
}
