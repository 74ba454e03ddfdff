// canary: how the session opens and drives the family.
#include "families/canary/canary.h"
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::canary_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

canary_context* as_ctx(void* ctx) { return static_cast<canary_context*>(ctx); }

void* open_model(const OpenArgs& args) { return open_with(args, canary_context_default_params, canary_init_from_file); }

const void* capability(Capability which) {
  static const OneCallOps kOneCall = [] {
    OneCallOps ops;
    ops.transcribe_timed = [](void* ctx, const float* pcm, int32_t n, const char* language,
                              int64_t t_offset) -> std::optional<TimedOutput> {
      const char* lang = language != nullptr && language[0] != '\0' ? language : "en";
      return take_timed(canary_transcribe_streamed(as_ctx(ctx), pcm, n, lang, lang, true, t_offset, 0, -1),
                        &canary_result::tokens, &canary_result::n_tokens, canary_result_free);
    };
    return ops;
  }();
  static const CallSettings kSettings = [] {
    CallSettings ops;
    ops.set_max_new_tokens = [](void* ctx, int32_t n) { canary_set_max_new_tokens(as_ctx(ctx), n); };
    return ops;
  }();
  return offered(which, {{Capability::kOneCall, &kOneCall}, {Capability::kCallSettings, &kSettings}});
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = builtin_ops(
      open_model, [](void* ctx) { canary_free(as_ctx(ctx)); }, capability);
  return &kOps;
}

bool route(RouteCall& c) {
  set_max(c);
  if (c.session.beam_size > 1) canary_set_beam_size(as_ctx(c.ctx), c.session.beam_size);
  return convert_timed_tokens(c.result, c.n, timed_call(c, lang_or_en(c).c_str()), false);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::canary_parts

ORVIKASR_FAMILY_DESCRIPTOR(canary) {
  d.backends.push_back({{"canary"}, nullptr, kThreads | kFlashAttn | kVerbosity | kGpu, false});
  d.detections.push_back({"canary", {"canary"}});
  d.listed = {{7, "canary"}};
  d.route = route;
  d.builtin = builtin;
}
