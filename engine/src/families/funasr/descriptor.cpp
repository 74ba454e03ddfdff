// funasr: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/funasr/funasr.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::funasr_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

funasr_context* as_ctx(void* ctx) { return static_cast<funasr_context*>(ctx); }

void* open_model(const OpenArgs& args) { return open_with(args, funasr_context_default_params, funasr_init_from_file); }

const void* capability(Capability which) {
  static const OneCallOps kOneCall = [] {
    OneCallOps ops;
    ops.transcribe_text = [](void* ctx, const float* pcm, int32_t n, const char*) {
      return funasr_transcribe(as_ctx(ctx), pcm, n);
    };
    return ops;
  }();
  static const CallSettings kSettings = [] {
    CallSettings ops;
    ops.set_max_new_tokens = [](void* ctx, int32_t n) { funasr_set_max_new_tokens(as_ctx(ctx), n); };
    ops.set_language = [](void* ctx, const char* language) { funasr_set_language(as_ctx(ctx), language); };
    ops.set_beam_size = [](void* ctx, int32_t beam, float) { funasr_set_beam_size(as_ctx(ctx), beam); };
    return ops;
  }();
  return offered(which, {{Capability::kOneCall, &kOneCall}, {Capability::kCallSettings, &kSettings}});
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = builtin_ops(
      open_model, [](void* ctx) { funasr_free(as_ctx(ctx)); }, capability);
  return &kOps;
}

bool route(RouteCall& c) {
  const CallSettings* settings = find<CallSettings>(c.ops);
  if (settings != nullptr) {
    if (c.session.beam_size > 1 && settings->set_beam_size != nullptr) {
      settings->set_beam_size(c.ctx, c.session.beam_size, 0.0f);
    }
    // A language the prompt does not accept is refused there (with a
    // message) and the chunk is transcribed without one.
    if (c.language != nullptr && c.language[0] != '\0' && settings->set_language != nullptr) {
      settings->set_language(c.ctx, c.language);
    }
  }
  set_max(c);
  return convert_plain_text(c.result, c.n, text_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::funasr_parts

ORVIKASR_FAMILY_DESCRIPTOR(funasr) {
  d.backends.push_back({{"funasr"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"funasr", {"funasr", "fun_asr", "fun-asr"}});
  d.listed = {{110, "funasr"}};
  d.route = route;
  d.builtin = builtin;
}
