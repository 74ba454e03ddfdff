// higgs_stt: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/higgs_stt/higgs_stt.h"
#include "output_convert.h"
#include "prompts.h"
#include "session.h"

namespace orvikasr::family::descriptors::higgs_stt_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

higgs_stt_context* as_ctx(void* ctx) { return static_cast<higgs_stt_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  higgs_stt_context_params p = higgs_stt_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  if (args.verbosity) p.verbosity = *args.verbosity;
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  if (args.flash_attn) p.flash_attn = *args.flash_attn;
  return higgs_stt_init_from_file(args.model_path, p);
}

const void* capability(Capability which) {
  static const CallSettings kSettings = [] {
    CallSettings s;
    s.set_ask = [](void* ctx, const char* text) { higgs_stt_set_ask(as_ctx(ctx), text); };
    s.set_max_new_tokens = [](void* ctx, int32_t n) { higgs_stt_set_max_new_tokens(as_ctx(ctx), n); };
    return s;
  }();
  static const OneCallOps kCalls = [] {
    OneCallOps o;
    o.transcribe_text = [](void* ctx, const float* pcm, int32_t n, const char*) {
      return higgs_stt_transcribe(as_ctx(ctx), pcm, n);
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
    ops.free = [](void* ctx) { higgs_stt_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

bool route(RouteCall& c) {
  set_ask(c, c_or_null(family_instruction(InstructionFamily::kHiggsStt, c.session.ask, c.language)));
  set_max(c);
  return convert_plain_text(c.result, c.n, text_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::higgs_stt_parts

ORVIKASR_FAMILY_DESCRIPTOR(higgs_stt) {
  d.backends.push_back(
      {{"higgs-stt", "higgs_stt", "higgs-audio-v3-stt"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"higgs-stt", {"higgs-stt", "higgs_stt", "higgs-audio-v3-stt"}});
  d.listed = {{14, "higgs-stt"}};
  d.route = route;
  d.builtin = builtin;
}
