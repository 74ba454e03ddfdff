// canary_qwen: how the session opens and drives the family.
#include "families/canary_qwen/canary_qwen.h"
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::canary_qwen_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

canary_qwen_context* as_ctx(void* ctx) { return static_cast<canary_qwen_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  return open_with(args, canary_qwen_context_default_params, canary_qwen_init_from_file);
}

const void* capability(Capability which) {
  static const OneCallOps kOneCall = [] {
    OneCallOps ops;
    ops.transcribe_timed = [](void* ctx, const float* pcm, int32_t n, const char*,
                              int64_t) -> std::optional<TimedOutput> {
      canary_qwen_result* r = canary_qwen_transcribe_ex(as_ctx(ctx), pcm, n);
      if (r == nullptr) return std::nullopt;
      TimedOutput out;
      out.text = r->text != nullptr ? r->text : "";
      for (int32_t i = 0; i < r->n_tokens; ++i) out.tokens.push_back({r->tokens[i].text, -1, -1, r->tokens[i].p});
      canary_qwen_result_free(r);
      return out;
    };
    return ops;
  }();
  static const CallSettings kSettings = [] {
    CallSettings ops;
    ops.set_max_new_tokens = [](void* ctx, int32_t n) { canary_qwen_set_max_new_tokens(as_ctx(ctx), n); };
    return ops;
  }();
  return offered(which, {{Capability::kOneCall, &kOneCall}, {Capability::kCallSettings, &kSettings}});
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = builtin_ops(
      open_model, [](void* ctx) { canary_qwen_free(as_ctx(ctx)); }, capability);
  return &kOps;
}

bool route(RouteCall& c) {
  set_max(c);
  if (c.session.beam_size > 1) canary_qwen_set_beam_size(as_ctx(c.ctx), c.session.beam_size);
  return convert_untimed_tokens(c.result, c.n, timed_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::canary_qwen_parts

ORVIKASR_FAMILY_DESCRIPTOR(canary_qwen) {
  d.backends.push_back({{"canary-qwen"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"canary-qwen", {"canary_qwen", "canary-qwen"}});
  d.listed = {{8, "canary-qwen"}};
  d.route = route;
  d.builtin = builtin;
}
