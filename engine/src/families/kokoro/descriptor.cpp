// kokoro: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/kokoro/kokoro.h"
#include "families/loader_ops.h"

namespace orvikasr::family::descriptors::kokoro_parts {
namespace {

kokoro_context* as_ctx(void* ctx) { return static_cast<kokoro_context*>(ctx); }

void* open(const OpenArgs& args) {
  kokoro_context_params p = kokoro_context_default_params();
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  if (args.flash_attn) p.flash_attn = *args.flash_attn;
  return kokoro_init_from_file(args.model_path, p);
}

const void* capability(Capability which) {
  static const SetupOps kSetup = [] {
    SetupOps ops;
    ops.set_n_threads = [](void* ctx, int32_t n) { kokoro_set_n_threads(as_ctx(ctx), n); };
    return ops;
  }();
  return which == Capability::kSetup ? &kSetup : nullptr;
}

}  // namespace

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = open;
    ops.free = [](void* ctx) { kokoro_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

}  // namespace orvikasr::family::descriptors::kokoro_parts

ORVIKASR_FAMILY_DESCRIPTOR(kokoro) {
  d.backends.push_back({{"kokoro", "kokoro-tts"}, "kokoro", kGpu | kFlashAttn, false});
  d.detections.push_back({"kokoro", {"kokoro", "styletts2", "styletts2-ljspeech"}});
  d.listed = {{62, "kokoro"}};
  d.after_open = support::threads_after_open;
  d.builtin = builtin;
}
