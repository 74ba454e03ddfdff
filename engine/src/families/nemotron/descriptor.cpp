// nemotron: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/nemotron/nemotron.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::nemotron_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

nemotron_context* as_ctx(void* ctx) { return static_cast<nemotron_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  return open_with(args, nemotron_context_default_params, nemotron_init_from_file);
}

const void* capability(Capability which) {
  static const OneCallOps kOneCall = [] {
    OneCallOps ops;
    ops.transcribe_timed = [](void* ctx, const float* pcm, int32_t n, const char*,
                              int64_t t_offset) -> std::optional<TimedOutput> {
      return take_timed(nemotron_transcribe_ex(as_ctx(ctx), pcm, n, t_offset), &nemotron_result::words,
                        &nemotron_result::n_words, nemotron_result_free, true);
    };
    return ops;
  }();
  static const CallSettings kSettings = [] {
    CallSettings ops;
    ops.set_language = [](void* ctx, const char* language) { nemotron_set_language(as_ctx(ctx), language); };
    return ops;
  }();
  return offered(which, {{Capability::kOneCall, &kOneCall}, {Capability::kCallSettings, &kSettings}});
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = builtin_ops(
      open_model, [](void* ctx) { nemotron_free(as_ctx(ctx)); }, capability);
  return &kOps;
}

bool route(RouteCall& c) {
  const CallSettings* settings = find<CallSettings>(c.ops);
  if (c.language != nullptr && settings != nullptr && settings->set_language != nullptr) {
    settings->set_language(c.ctx, c.language);
  }
  return convert_timed_words(c.result, timed_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::nemotron_parts

ORVIKASR_FAMILY_DESCRIPTOR(nemotron) {
  d.backends.push_back({{"nemotron"}, nullptr, kThreads | kFlashAttn | kVerbosity | kGpu, false});
  d.detections.push_back({"nemotron", {"nemotron", "nemotron-asr", "nemotron-streaming"}});
  d.listed = {{3, "nemotron"}};
  d.route = route;
  d.builtin = builtin;
}
