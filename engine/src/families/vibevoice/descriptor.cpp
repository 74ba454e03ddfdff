// vibevoice: how the session opens and drives the family.
#include <optional>

#include "families/family.h"
#include "families/family_support.h"
#include "families/vibevoice/vibevoice.h"
#include "families/vibevoice/vibevoice_output.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::vibevoice_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

vibevoice_context* as_vv(void* ctx) { return static_cast<vibevoice_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  vibevoice_context_params p = vibevoice_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  if (args.verbosity) p.verbosity = *args.verbosity;
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  if (args.flash_attn) p.flash_attn = *args.flash_attn;
  return vibevoice_init_from_file(args.model_path, &p);
}

const void* capability(Capability which) {
  static const OneCallOps kCalls = [] {
    OneCallOps o;
    o.transcribe_scored = [](void* ctx, const float* pcm, int32_t n, const char* context) -> std::optional<ScoredOutput> {
      return take_scored(vibevoice_transcribe_with_probs_and_context(as_vv(ctx), pcm, n, context),
                         &vibevoice_result::probs, vibevoice_result_free);
    };
    return o;
  }();
  static const TokenTexts kTexts = [] {
    TokenTexts t;
    t.token_text = [](void* ctx, int32_t id) { return vibevoice_token_text(as_vv(ctx), id); };
    return t;
  }();
  switch (which) {
    case Capability::kOneCall:
      return &kCalls;
    case Capability::kTokenTexts:
      return &kTexts;
    default:
      return nullptr;
  }
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = open_model;
    ops.free = [](void* ctx) { vibevoice_free(as_vv(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

bool route(RouteCall& c) {
  return convert_vibevoice(c.result, c.ops, c.ctx, c.pcm, c.n, c.session.sample_rate, c.session.hotwords);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::vibevoice_parts

ORVIKASR_FAMILY_DESCRIPTOR(vibevoice) {
  d.backends.push_back({{"vibevoice", "vibevoice-streaming", "vibevoice-tts", "vibevoice-1.5b", "vibevoice-tts-1.5b",
                         "vibevoice-tts-base"},
                        "vibevoice",
                        kThreads | kVerbosity | kGpu | kFlashAttn,
                        false});
  d.detections.push_back({"vibevoice",
                          {"vibevoice", "vibevoice-asr", "vibevoice_asr", "vibevoice-bitnet", "vibevoice-asr-bitnet",
                           "vibevoice_bitnet"}});
  d.detections.push_back({"vibevoice-tts", {"vibevoice-tts"}});
  d.listed = {{26, "vibevoice"}, {27, "vibevoice-streaming"}, {28, "vibevoice-tts"}, {29, "vibevoice-1.5b"}};
  d.route = route;
  d.builtin = builtin;
}
