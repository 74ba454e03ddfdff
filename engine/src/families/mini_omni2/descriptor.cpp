// mini_omni2: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/mini_omni2/mini_omni2.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::mini_omni2_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

mini_omni2_context* as_mo(void* ctx) { return static_cast<mini_omni2_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  mini_omni2_context_params p = mini_omni2_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  if (args.verbosity) p.verbosity = *args.verbosity;
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  return mini_omni2_init_from_file(args.model_path, p);
}

const void* capability(Capability which) {
  static const CallSettings kSettings = [] {
    CallSettings s;
    s.set_ask = [](void* ctx, const char* text) { mini_omni2_set_ask(as_mo(ctx), text); };
    s.set_max_new_tokens = [](void* ctx, int32_t n) { mini_omni2_set_max_new_tokens(as_mo(ctx), n); };
    return s;
  }();
  static const OneCallOps kCalls = [] {
    OneCallOps o;
    o.transcribe_text = [](void* ctx, const float* pcm, int32_t n, const char*) {
      return mini_omni2_transcribe(as_mo(ctx), pcm, n);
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
    ops.free = [](void* ctx) { mini_omni2_free(as_mo(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

bool route(RouteCall& c) {
  set_ask(c, nonempty_or_null(c.session.ask));
  set_max(c);
  return convert_plain_text(c.result, c.n, text_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::mini_omni2_parts

ORVIKASR_FAMILY_DESCRIPTOR(mini_omni2) {
  d.backends.push_back({{"mini-omni2", "mini_omni2", "miniomni2"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"mini-omni2", {"mini-omni2"}});
  d.listed = {{10, "mini-omni2"}};
  d.route = route;
  d.builtin = builtin;
}
