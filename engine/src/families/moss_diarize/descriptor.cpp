// moss_diarize: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/moss_diarize/moss_diarize.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::moss_diarize_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

moss_diarize_context* as_ctx(void* ctx) { return static_cast<moss_diarize_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  moss_diarize_context_params p = moss_diarize_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  if (args.verbosity) p.verbosity = *args.verbosity;
#ifdef NDEBUG
  // The per-call diagnostics print the transcript: release builds keep it
  // off standard error.
  p.verbosity = 0;
#endif
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  return moss_diarize_init_from_file(args.model_path, p);
}

const void* capability(Capability which) {
  static const CallSettings kSettings = [] {
    CallSettings s;
    s.set_ask = [](void* ctx, const char* text) { moss_diarize_set_ask(as_ctx(ctx), text); };
    s.set_max_new_tokens = [](void* ctx, int32_t n) { moss_diarize_set_max_new_tokens(as_ctx(ctx), n); };
    return s;
  }();
  static const OneCallOps kCalls = [] {
    OneCallOps o;
    o.transcribe_text = [](void* ctx, const float* pcm, int32_t n, const char*) {
      return moss_diarize_transcribe(as_ctx(ctx), pcm, n);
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
    ops.free = [](void* ctx) { moss_diarize_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

bool route(RouteCall& c) {
  set_ask(c, nonempty_or_null(c.session.ask));
  set_max(c);
  return convert_plain_text(c.result, c.n, text_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::moss_diarize_parts

ORVIKASR_FAMILY_DESCRIPTOR(moss_diarize) {
  d.backends.push_back({{"moss-diarize", "moss_diarize", "moss-transcribe-diarize", "moss_transcribe_diarize"},
                        "moss-diarize",
                        kThreads | kVerbosity | kGpu,
                        false});
  d.detections.push_back(
      {"moss-diarize", {"moss_transcribe_diarize", "moss-transcribe-diarize", "moss_diarize", "moss-diarize"}});
  d.listed = {{108, "moss-diarize"}};
  d.route = route;
  d.builtin = builtin;
}
