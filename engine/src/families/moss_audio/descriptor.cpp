// moss_audio: how the session opens and drives the family.
#include <optional>
#include <string>

#include "families/family.h"
#include "families/family_support.h"
#include "families/moss_audio/moss_audio.h"
#include "output_convert.h"
#include "prompts.h"
#include "session.h"

namespace orvikasr::family::descriptors::moss_audio_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

moss_audio_context* as_ctx(void* ctx) { return static_cast<moss_audio_context*>(ctx); }

void* open_model(const OpenArgs& args) {
  moss_audio_context_params p = moss_audio_context_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  if (args.verbosity) p.verbosity = *args.verbosity;
#ifdef NDEBUG
  // The per-call diagnostics print the answer: release builds keep it off
  // standard error.
  p.verbosity = 0;
#endif
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  return moss_audio_init_from_file(args.model_path, p);
}

const void* capability(Capability which) {
  static const OneCallOps kCalls = [] {
    OneCallOps o;
    o.transcribe_text = [](void* ctx, const float* pcm, int32_t n, const char* prompt) {
      return moss_audio_process(as_ctx(ctx), pcm, n, prompt);
    };
    return o;
  }();
  switch (which) {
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
    ops.free = [](void* ctx) { moss_audio_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

// The answer's budget stays the family's own (512 tokens).
bool route(RouteCall& c) {
  const std::optional<std::string> prompt =
      family_instruction(InstructionFamily::kMossAudio, c.session.ask, c.language);
  return convert_plain_text(c.result, c.n, text_call(c, c_or_null(prompt)));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::moss_audio_parts

ORVIKASR_FAMILY_DESCRIPTOR(moss_audio) {
  d.backends.push_back({{"moss-audio", "moss_audio", "mossaudio"}, "moss-audio", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"moss-audio", {"moss_audio", "moss-audio"}});
  d.listed = {{105, "moss-audio"}};
  d.route = route;
  d.builtin = builtin;
}
