// orpheus: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/orpheus/orpheus.h"

namespace orvikasr::family::descriptors::orpheus_parts {
namespace {

using namespace orvikasr::family;

orpheus_context* as_ctx(void* ctx) { return static_cast<orpheus_context*>(ctx); }

void* open(const OpenArgs& args) {
  orpheus_context_params p = orpheus_context_default_params();
  if (args.verbosity) p.verbosity = *args.verbosity;
  if (args.use_gpu) p.use_gpu = *args.use_gpu;
  if (args.flash_attn) p.flash_attn = *args.flash_attn;
  return orpheus_init_from_file(args.model_path, p);
}

const void* capability(Capability which) {
  static const SetupOps kSetup = [] {
    SetupOps ops;
    ops.set_side_file = [](void* ctx, SideFile kind, const char* path) -> int32_t {
      return kind == SideFile::kCodec ? orpheus_set_codec_path(as_ctx(ctx), path) : -1;
    };
    ops.set_n_threads = [](void* ctx, int32_t n) { orpheus_set_n_threads(as_ctx(ctx), n); };
    return ops;
  }();
  return which == Capability::kSetup ? &kSetup : nullptr;
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = open;
    ops.free = [](void* ctx) { orpheus_free(as_ctx(ctx)); };
    ops.capability = capability;
    return ops;
  }();
  return &kOps;
}

}  // namespace
}  // namespace orvikasr::family::descriptors::orpheus_parts

ORVIKASR_FAMILY_DESCRIPTOR(orpheus) {
  d.backends.push_back({{"orpheus", "orpheus-tts"}, "orpheus", kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"orpheus", {"orpheus"}});
  d.listed = {{61, "orpheus"}};
  d.after_open = support::threads_after_open;
  d.codec = CodecTaker{true, SideFile::kCodec, true};
  d.builtin = orpheus_parts::builtin;
}
