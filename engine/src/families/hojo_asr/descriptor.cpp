// hojo_asr: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/hojo_asr/hojo_asr.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::hojo_asr_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

hojo_asr_context* as_ctx(void* ctx) { return static_cast<hojo_asr_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  hojo_asr_context_params p = hojo_asr_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  if (args.verbosity) p.verbosity = *args.verbosity;
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  return hojo_asr_init_from_file(args.model_path, p);
}

const void* capability(Capability which) {
  static const CallSettings kSettings = [] {
    CallSettings s;
    s.set_max_new_tokens = [](void* ctx, int32_t n) { hojo_asr_set_max_new_tokens(as_ctx(ctx), n); };
    return s;
  }();
  static const OneCallOps kCalls = [] {
    OneCallOps o;
    o.transcribe_text = [](void* ctx, const float* pcm, int32_t n, const char*) {
      return hojo_asr_transcribe(as_ctx(ctx), pcm, n);
    };
    return o;
  }();
  switch (which) {
    case Capability::kCallSettings:
      return &kSettings;
    case Capability::kOneCall:
      return &kCalls;
    default:
      return nullptr;
  }
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = open_model;
    ops.free = [](void* ctx) { hojo_asr_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

bool route(RouteCall& c) {
  set_max(c);
  return convert_plain_text(c.result, c.n, text_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::hojo_asr_parts

ORVIKASR_FAMILY_DESCRIPTOR(hojo_asr) {
  d.backends.push_back({{"hojo-asr", "hojo_asr", "hojo"}, "hojo-asr", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"hojo-asr", {"hojo_asr", "hojo-asr"}});
  d.listed = {{106, "hojo-asr"}};
  d.route = route;
  d.builtin = builtin;
}
