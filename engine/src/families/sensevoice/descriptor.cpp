// sensevoice: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/sensevoice/sensevoice.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::sensevoice_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

sensevoice_context* as_ctx(void* ctx) { return static_cast<sensevoice_context*>(ctx); }

// The session's beam prunes every prefix more than this below the best.
constexpr float kPruneMargin = 2.3f;

void* open_model(const OpenArgs& args) {
  return open_with(args, sensevoice_context_default_params, sensevoice_init_from_file);
}

const void* capability(Capability which) {
  static const OneCallOps kOneCall = [] {
    OneCallOps ops;
    ops.transcribe_text = [](void* ctx, const float* pcm, int32_t n, const char* language) {
      return sensevoice_transcribe(as_ctx(ctx), pcm, n, language != nullptr && language[0] != '\0' ? language : nullptr,
                                   1);
    };
    return ops;
  }();
  static const CallSettings kSettings = [] {
    CallSettings ops;
    ops.set_beam_size = [](void* ctx, int32_t beam, float margin) {
      sensevoice_set_beam_size(as_ctx(ctx), beam, margin);
    };
    return ops;
  }();
  return offered(which, {{Capability::kOneCall, &kOneCall}, {Capability::kCallSettings, &kSettings}});
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = builtin_ops(
      open_model, [](void* ctx) { sensevoice_free(as_ctx(ctx)); }, capability);
  return &kOps;
}

bool route(RouteCall& c) {
  const CallSettings* settings = find<CallSettings>(c.ops);
  if (c.session.beam_size > 1 && settings != nullptr && settings->set_beam_size != nullptr) {
    settings->set_beam_size(c.ctx, c.session.beam_size, kPruneMargin);
  }
  return convert_plain_text(c.result, c.n, text_call(c, c.language));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::sensevoice_parts

ORVIKASR_FAMILY_DESCRIPTOR(sensevoice) {
  d.backends.push_back({{"sensevoice"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"sensevoice", {"sensevoice", "sense_voice", "sense-voice", "sensevoicesmall"}});
  d.listed = {{112, "sensevoice"}};
  d.route = route;
  d.builtin = builtin;
}
