// paraformer: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/paraformer/paraformer.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::paraformer_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

paraformer_context* as_ctx(void* ctx) { return static_cast<paraformer_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  return open_with(args, paraformer_context_default_params, paraformer_init_from_file);
}

const void* capability(Capability which) {
  static const OneCallOps kOneCall = [] {
    OneCallOps ops;
    ops.transcribe_text = [](void* ctx, const float* pcm, int32_t n, const char*) {
      return paraformer_transcribe(as_ctx(ctx), pcm, n);
    };
    return ops;
  }();
  return which == Capability::kOneCall ? &kOneCall : nullptr;
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = builtin_ops(
      open_model, [](void* ctx) { paraformer_free(as_ctx(ctx)); }, capability);
  return &kOps;
}

bool route(RouteCall& c) { return convert_plain_text(c.result, c.n, text_call(c, nullptr)); }

}  // namespace
}  // namespace orvikasr::family::descriptors::paraformer_parts

ORVIKASR_FAMILY_DESCRIPTOR(paraformer) {
  d.backends.push_back({{"paraformer"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"paraformer", {"paraformer"}});
  d.listed = {{111, "paraformer"}};
  d.route = route;
  d.builtin = builtin;
}
