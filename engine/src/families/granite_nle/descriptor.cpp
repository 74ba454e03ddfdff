// granite_nle: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/granite_nle/granite_nle.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::granite_nle_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

granite_nle_context* as_ctx(void* ctx) { return static_cast<granite_nle_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  granite_nle_context_params p = granite_nle_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  if (args.verbosity) p.verbosity = *args.verbosity;
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  return granite_nle_init_from_file(args.model_path, p);
}

const void* capability(Capability which) {
  static const OneCallOps kCalls = [] {
    OneCallOps o;
    o.transcribe_text = [](void* ctx, const float* pcm, int32_t n, const char*) {
      return granite_nle_transcribe(as_ctx(ctx), pcm, n);
    };
    return o;
  }();
  return which == Capability::kOneCall ? &kCalls : nullptr;
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = open_model;
    ops.free = [](void* ctx) { granite_nle_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

bool route(RouteCall& c) { return convert_plain_text(c.result, c.n, text_call(c, nullptr)); }

}  // namespace
}  // namespace orvikasr::family::descriptors::granite_nle_parts

ORVIKASR_FAMILY_DESCRIPTOR(granite_nle) {
  d.backends.push_back(
      {{"granite-4.1-nar", "granite-nle", "granite_nle"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"granite-4.1-nar", {"granite-nle", "granite_nle", "granitenle"}});
  d.listed = {{19, "granite-4.1-nar"}};
  d.route = route;
  d.builtin = builtin;
}
