// gigaam: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/gigaam/gigaam.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::gigaam_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

gigaam_context* as_ctx(void* ctx) { return static_cast<gigaam_context*>(ctx); }

void* open_model(const OpenArgs& args) { return open_with(args, gigaam_context_default_params, gigaam_init_from_file); }

const void* capability(Capability which) {
  static const OneCallOps kOneCall = [] {
    OneCallOps ops;
    ops.transcribe_timed = [](void* ctx, const float* pcm, int32_t n, const char*,
                              int64_t t_offset) -> std::optional<TimedOutput> {
      return take_timed(gigaam_transcribe_ex(as_ctx(ctx), pcm, n, t_offset), &gigaam_result::words,
                        &gigaam_result::n_words, gigaam_result_free);
    };
    return ops;
  }();
  static const CallSettings kSettings = [] {
    CallSettings ops;
    ops.set_max_new_tokens = [](void* ctx, int32_t n) { gigaam_set_max_symbols(as_ctx(ctx), n); };
    return ops;
  }();
  return offered(which, {{Capability::kOneCall, &kOneCall}, {Capability::kCallSettings, &kSettings}});
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = builtin_ops(
      open_model, [](void* ctx) { gigaam_free(as_ctx(ctx)); }, capability);
  return &kOps;
}

bool route(RouteCall& c) {
  set_max(c);
  return convert_timed_words(c.result, timed_call(c, nullptr));
}

const char* only_language(const orvikasr_session&) { return "ru"; }

}  // namespace
}  // namespace orvikasr::family::descriptors::gigaam_parts

ORVIKASR_FAMILY_DESCRIPTOR(gigaam) {
  d.backends.push_back({{"gigaam"}, nullptr, kThreads | kFlashAttn | kVerbosity | kGpu, false});
  d.detections.push_back({"gigaam", {"gigaam"}});
  d.listed = {{4, "gigaam"}};
  d.route = route;
  d.only_language = only_language;
  d.builtin = builtin;
}
