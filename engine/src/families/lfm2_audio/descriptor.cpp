// lfm2_audio: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/lfm2_audio/lfm2_audio.h"
#include "output_convert.h"
#include "prompts.h"
#include "session.h"

namespace orvikasr::family::descriptors::lfm2_audio_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

lfm2_audio_context* as_ctx(void* ctx) { return static_cast<lfm2_audio_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  return open_with(args, lfm2_audio_context_default_params, lfm2_audio_init_from_file);
}

const void* capability(Capability which) {
  static const OneCallOps kOneCall = [] {
    OneCallOps ops;
    ops.transcribe_text = [](void* ctx, const float* pcm, int32_t n, const char* arg) -> char* {
      return lfm2_audio_transcribe(as_ctx(ctx), pcm, n, arg, 0);
    };
    return ops;
  }();
  return which == Capability::kOneCall ? &kOneCall : nullptr;
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = builtin_ops(
      open_model, [](void* ctx) { lfm2_audio_free(as_ctx(ctx)); }, capability);
  return &kOps;
}

bool route(RouteCall& c) {
  return convert_plain_text(c.result, c.n, text_call(c, c_or_null(lfm2_text_argument(c.session.ask, c.language))));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::lfm2_audio_parts

ORVIKASR_FAMILY_DESCRIPTOR(lfm2_audio) {
  d.backends.push_back({{"lfm2-audio"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"lfm2-audio", {"lfm2-audio"}});
  d.listed = {{9, "lfm2-audio"}};
  d.route = route;
  d.builtin = builtin;
}
