// ark_asr: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/ark_asr/ark_asr.h"
#include "output_convert.h"
#include "prompts.h"
#include "session.h"

namespace orvikasr::family::descriptors::ark_asr_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

ark_asr_context* as_ctx(void* ctx) { return static_cast<ark_asr_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  ark_asr_context_params p = ark_asr_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  if (args.verbosity) p.verbosity = *args.verbosity;
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  return ark_asr_init_from_file(args.model_path, &p);
}

const void* capability(Capability which) {
  static const CallSettings kSettings = [] {
    CallSettings s;
    s.set_ask = [](void* ctx, const char* text) { ark_asr_set_ask(as_ctx(ctx), text); };
    return s;
  }();
  static const OneCallOps kCalls = [] {
    OneCallOps o;
    o.transcribe_text = [](void* ctx, const float* pcm, int32_t n, const char*) {
      return ark_asr_transcribe(as_ctx(ctx), pcm, n);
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
    ops.free = [](void* ctx) { ark_asr_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

bool route(RouteCall& c) {
  set_ask(c, c_or_null(family_instruction(InstructionFamily::kArkAsr, c.session.ask, c.language)));
  return convert_plain_text(c.result, c.n, text_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::ark_asr_parts

ORVIKASR_FAMILY_DESCRIPTOR(ark_asr) {
  d.backends.push_back({{"ark-asr", "ark_asr", "arkasr", "ark"}, "ark-asr", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"ark-asr", {"arkasr", "ark-asr", "ark_asr"}});
  d.listed = {{104, "ark-asr"}};
  d.route = route;
  d.builtin = builtin;
}
