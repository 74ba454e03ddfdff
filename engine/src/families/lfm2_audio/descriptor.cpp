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
  lfm2_audio_context_params p = lfm2_audio_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  if (args.verbosity) p.verbosity = *args.verbosity;
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  return lfm2_audio_init_from_file(args.model_path, p);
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
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = open_model;
    ops.free = [](void* ctx) { lfm2_audio_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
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
