// moss_transcribe: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/moss_transcribe/moss_transcribe.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::moss_transcribe_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

moss_transcribe_context* as_ctx(void* ctx) { return static_cast<moss_transcribe_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  moss_transcribe_context_params p = moss_transcribe_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  if (args.verbosity) p.verbosity = *args.verbosity;
#ifdef NDEBUG
  // The per-call diagnostics print the transcript: release builds keep it
  // off standard error.
  p.verbosity = 0;
#endif
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  return moss_transcribe_init_from_file(args.model_path, p);
}

const void* capability(Capability which) {
  static const CallSettings kSettings = [] {
    CallSettings s;
    s.set_max_new_tokens = [](void* ctx, int32_t n) { moss_transcribe_set_max_new_tokens(as_ctx(ctx), n); };
    return s;
  }();
  static const OneCallOps kCalls = [] {
    OneCallOps o;
    o.transcribe_text = [](void* ctx, const float* pcm, int32_t n, const char*) {
      return moss_transcribe_transcribe(as_ctx(ctx), pcm, n);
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
    ops.free = [](void* ctx) { moss_transcribe_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

bool route(RouteCall& c) {
  set_max(c);
  return convert_plain_text(c.result, c.n, text_call(c, nullptr));
}

const char* only_language(const orvikasr_session&) { return "en"; }

}  // namespace
}  // namespace orvikasr::family::descriptors::moss_transcribe_parts

ORVIKASR_FAMILY_DESCRIPTOR(moss_transcribe) {
  d.backends.push_back({{"moss-transcribe", "moss_transcribe", "mosstranscribe"},
                        "moss-transcribe",
                        kThreads | kVerbosity | kGpu,
                        false});
  d.detections.push_back({"moss-transcribe", {"moss_transcribe", "moss-transcribe"}});
  d.listed = {{107, "moss-transcribe"}};
  d.route = route;
  d.only_language = only_language;
  d.builtin = builtin;
}
